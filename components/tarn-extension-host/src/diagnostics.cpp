// The activation records' member tables, the store's reports and queries, and the bisection
// steps the store runs under its lock.
#include "tarn/extension_host/diagnostics.hpp"

#include <algorithm>

#include "common.hpp"
#include "tarn/extension_host/utc_time.hpp"

namespace tarn::extension_host {

// Collects what is reported about each extension into one record per id and computes summaries and
// lists from those records on request. Reports other than a deactivation create the record they
// need, while register_session() discards them all and restarts the startup clock. Derived figures
// such as the average and slowness are worked out at reading time, not stored. Bisection draws its
// suspects from the activated records and writes its outcome back as a flag on each. Public store
// methods take the one mutex, and the private helpers expect it to be held already.
std::string_view state_text(ExtensionRuntimeState s) {
  switch (s) {
  case ExtensionRuntimeState::discovered:
    return "discovered";
  case ExtensionRuntimeState::loading:
    return "loading";
  case ExtensionRuntimeState::activated:
    return "activated";
  case ExtensionRuntimeState::failed:
    return "failed";
  case ExtensionRuntimeState::deactivated:
    return "deactivated";
  case ExtensionRuntimeState::disabled:
    return "disabled";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "discovered";
}

const json::RecordSpec<ExtensionRuntimeStats>& record_spec(json::Tag<ExtensionRuntimeStats>) {
  using T = ExtensionRuntimeStats;
  // Built on the first call and shared by later ones. The strings are the JSON member names, so
  // changing one changes the format.
  static const auto spec = json::RecordSpec<T>("ExtensionRuntimeStats")
                               .required("id", &T::id)
                               .required("activationTimeMs", &T::activation_time_ms)
                               .required("isSlow", &T::is_slow)
                               .required("totalProviderCalls", &T::total_provider_calls)
                               .required("totalProviderTimeMs", &T::total_provider_time_ms)
                               .required("avgProviderTimeMs", &T::avg_provider_time_ms)
                               .required("peakProviderTimeMs", &T::peak_provider_time_ms)
                               .required("errorCount", &T::error_count);
  return spec;
}

const json::RecordSpec<ExtensionActivationReport>&
record_spec(json::Tag<ExtensionActivationReport>) {
  using T = ExtensionActivationReport;
  static const auto spec = json::RecordSpec<T>("ExtensionActivationReport")
                               .required("extensionId", &T::extension_id)
                               .required("activationTimeMs", &T::activation_time_ms)
                               .optional("error", &T::error)
                               .optional("providerCount", &T::provider_count)
                               .optional("commandCount", &T::command_count);
  return spec;
}

// --- Records -----------------------------------------------------------------------------------

double ExtensionRuntimeRecord::avg_provider_time_ms() const {
  // Without the zero check, a record with no calls would give 0/0, which is NaN. Three calls
  // totalling 1600 ms average about 533.3.
  return total_provider_calls == 0 ? 0.0
                                   : static_cast<double>(total_provider_time_ms) /
                                         static_cast<double>(total_provider_calls);
}

bool ExtensionRuntimeRecord::is_slow() const {
  // Either condition is enough, and both limits are inclusive. Calls of 400 and 600 ms average
  // exactly 500, so the record is slow even if no activation time was ever reported.
  return (activation_time_ms && *activation_time_ms >= 2000) ||
         (total_provider_calls != 0 && avg_provider_time_ms() >= 500.0);
}

ExtensionRuntimeStats ExtensionRuntimeRecord::stats() const {
  // Filled by position, so the order must follow the members of ExtensionRuntimeStats. A missing
  // activation time becomes 0 and can't be told from a real 0 ms.
  return {id,
          activation_time_ms.value_or(0),
          is_slow(),
          total_provider_calls,
          total_provider_time_ms,
          avg_provider_time_ms(),
          peak_provider_time_ms,
          error_count};
}

ExtensionRuntimeRecord& DiagnosticsStore::record(const std::string& id) {
  // Finds the record or adds one in the discovered state. The reference survives later insertions
  // but not the clear() in register_session(), so use it only under the lock.
  return records_.try_emplace(id, id).first->second;
}

void DiagnosticsStore::sync_bisect_flags() {
  // All flags are cleared first, so an extension that moved to the enabled side loses its old
  // flag. Ids without a record, for instance after a new session, are skipped.
  for (auto& [id, r] : records_)
    r.disabled_by_bisect = false;
  for (const auto& id : bisect_.disabled_half())
    if (auto it = records_.find(id); it != records_.end())
      it->second.disabled_by_bisect = true;
}

// --- Reports -----------------------------------------------------------------------------------

void DiagnosticsStore::register_session(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  // The bisection state is not touched here, so it carries over from one session to the next.
  records_.clear();
  session_started_ = Clock::now();
  startup_complete_ = false;
  startup_time_ms_.reset();
  // A repeated id still yields a single fresh record.
  for (const auto& id : ids)
    records_.insert_or_assign(id, ExtensionRuntimeRecord(id));
}

std::uint64_t DiagnosticsStore::mark_startup_complete() {
  std::lock_guard lock(mutex_);
  startup_complete_ = true;
  std::uint64_t ms = 0;
  // Without a session the time stays 0. A later call measures again and replaces the stored time.
  if (session_started_) {
    const auto now = Clock::now();
    if (now > *session_started_)
      ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *session_started_).count());
  }
  startup_time_ms_ = ms;
  return ms;
}

void DiagnosticsStore::report_activated(ExtensionActivationReport report) {
  std::lock_guard lock(mutex_);
  auto& r = record(report.extension_id);
  // A failure returns before the activation fields, so the reported time is not stored and values
  // from an earlier activation stay.
  if (report.error) {
    r.state = ExtensionRuntimeState::failed;
    r.error = std::move(report.error);
    r.error_count = saturating_inc(r.error_count);
    return;
  }
  r.state = ExtensionRuntimeState::activated;
  r.activation_time_ms = report.activation_time_ms;
  r.activated_at = rfc3339_utc_now();
  // An absent count leaves the previous one in place instead of setting it to zero.
  if (report.provider_count)
    r.provider_count = *report.provider_count;
  if (report.command_count)
    r.command_count = *report.command_count;
}

void DiagnosticsStore::report_error(const std::string& id, std::string error) {
  std::lock_guard lock(mutex_);
  // Leaves the state as it is: an activated extension that reports an error remains activated. The
  // text is replaced while the count grows.
  auto& r = record(id);
  r.error = std::move(error);
  r.error_count = saturating_inc(r.error_count);
}

void DiagnosticsStore::report_deactivated(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(id); it != records_.end()) {
    it->second.state = ExtensionRuntimeState::deactivated;
    it->second.deactivated_at = rfc3339_utc_now();
  }
}

void DiagnosticsStore::report_provider_call(const std::string& id, std::uint64_t duration_ms) {
  std::lock_guard lock(mutex_);
  auto& r = record(id);
  // Calls of 100 and 300 ms leave 2 calls, 400 ms in total and a peak of 300, from which the
  // average comes out as 200.
  r.total_provider_calls = saturating_add(r.total_provider_calls, 1);
  r.total_provider_time_ms = saturating_add(r.total_provider_time_ms, duration_ms);
  r.peak_provider_time_ms = std::max(r.peak_provider_time_ms, duration_ms);
}

// --- Queries -----------------------------------------------------------------------------------

StartupSummary DiagnosticsStore::startup_summary() {
  std::lock_guard lock(mutex_);
  StartupSummary s;
  s.startup_complete = startup_complete_;
  s.startup_time_ms = startup_time_ms_;
  s.total_extensions = records_.size();
  // Points into the map, which is valid because the lock is held and nothing is added during the
  // loop.
  const std::string* slowest = nullptr;
  for (const auto& [id, r] : records_) {
    // The comparisons add 0 or 1. Slow records are counted whatever their state, so one extension
    // can raise two counters.
    s.activated_count += r.state == ExtensionRuntimeState::activated;
    s.failed_count += r.state == ExtensionRuntimeState::failed;
    s.slow_count += r.is_slow();
    if (r.activation_time_ms) {
      s.total_activation_time_ms =
          saturating_add(s.total_activation_time_ms, *r.activation_time_ms);
      // Among equal times the one visited last wins, and the map's visiting order is unspecified.
      if (!slowest || *r.activation_time_ms >= s.slowest_activation_ms) {
        slowest = &r.id;
        s.slowest_activation_ms = *r.activation_time_ms;
      }
    }
  }
  if (slowest)
    s.slowest_extension = *slowest;
  return s;
}

std::vector<ExtensionRuntimeStats> DiagnosticsStore::slow_extensions() {
  std::lock_guard lock(mutex_);
  std::vector<ExtensionRuntimeStats> out;
  for (const auto& [id, r] : records_)
    if (r.is_slow())
      out.push_back(r.stats());
  // Extensions slow only through their provider calls may have no activation time; they sort as 0,
  // at the end.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.activation_time_ms > b.activation_time_ms;
  });
  return out;
}

std::vector<ExtensionRuntimeStats> DiagnosticsStore::runtime_profile() {
  std::lock_guard lock(mutex_);
  std::vector<ExtensionRuntimeStats> out;
  for (const auto& [id, r] : records_)
    out.push_back(r.stats());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Provider time only breaks ties: of two records activated in 300 ms, the one with 900 ms of
    // provider time precedes the one with 50.
    if (a.activation_time_ms != b.activation_time_ms)
      return a.activation_time_ms > b.activation_time_ms;
    return a.total_provider_time_ms > b.total_provider_time_ms;
  });
  return out;
}

std::vector<ExtensionRuntimeRecord> DiagnosticsStore::runtime_status() {
  std::lock_guard lock(mutex_);
  std::vector<ExtensionRuntimeRecord> out;
  out.reserve(records_.size());
  // Whole records are copied so the caller can read them after the lock is released. Ids are
  // unique, so the sort below gives the same order on every call.
  for (const auto& [id, r] : records_)
    out.push_back(r);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// --- Bisection ---------------------------------------------------------------------------------

std::expected<BisectView, ExtensionHostError> DiagnosticsStore::bisect_start() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  // Only activated extensions become suspects; failed or deactivated ones are left out. The map's
  // order decides the halves.
  for (const auto& [id, r] : records_)
    if (r.state == ExtensionRuntimeState::activated)
      ids.push_back(id);
  // Returns before start(), so a bisection already under way is kept.
  if (ids.empty())
    return std::unexpected(ExtensionHostError("no activated extensions to bisect"));
  bisect_.start(std::move(ids));
  sync_bisect_flags();
  return bisect_.view();
}

BisectView DiagnosticsStore::bisect_bad() {
  std::lock_guard lock(mutex_);
  // Verdict, flags and view share one lock, so no other call sees the new halves with old flags.
  // With no active session the verdict changes nothing and the current view is returned.
  bisect_.mark_bad();
  sync_bisect_flags();
  return bisect_.view();
}

BisectView DiagnosticsStore::bisect_good() {
  std::lock_guard lock(mutex_);
  bisect_.mark_good();
  sync_bisect_flags();
  return bisect_.view();
}

void DiagnosticsStore::bisect_reset() {
  std::lock_guard lock(mutex_);
  // An empty state has no disabled half, so the sync that follows lifts the flag from every
  // record.
  bisect_ = BisectState{};
  sync_bisect_flags();
}

BisectView DiagnosticsStore::bisect_state() {
  std::lock_guard lock(mutex_);
  return bisect_.view();
}

} // namespace tarn::extension_host

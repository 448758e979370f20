// Extension activation diagnostics and the extension bisection. The web interface reports
// sessions, activations, errors, deactivations and provider-call durations; the store keeps one
// in-memory record per extension id and answers the summary, the slow list, the profile and the
// status list. The bisection halves the activated extensions until the user's answers single out
// one. Everything lives under one lock and is lost at exit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs/decode.hpp"
#include "codecs/extension_host.hpp"
#include "codecs/reply.hpp"
#include "commands/extension_platform.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/json/record.hpp"

namespace tarn::app::commands {
namespace {

using Clock = std::chrono::steady_clock;

enum class ExtensionRuntimeState : std::uint8_t {
  discovered,
  loading,
  activated,
  failed,
  deactivated,
  disabled
};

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
  return "discovered";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

struct ExtensionRuntimeRecord {
  std::string id;
  ExtensionRuntimeState state = ExtensionRuntimeState::discovered;
  std::optional<std::uint64_t> activation_time_ms;
  std::optional<std::string> activated_at;
  std::optional<std::string> deactivated_at;
  std::optional<std::string> error;
  std::uint32_t error_count = 0;
  std::uint32_t provider_count = 0;
  std::uint32_t command_count = 0;
  std::uint64_t total_provider_calls = 0;
  std::uint64_t total_provider_time_ms = 0;
  std::uint64_t peak_provider_time_ms = 0;
  bool disabled_by_bisect = false;

  explicit ExtensionRuntimeRecord(std::string record_id) : id(std::move(record_id)) {}

  double avg_provider_time_ms() const {
    return total_provider_calls == 0 ? 0.0
                                     : static_cast<double>(total_provider_time_ms) /
                                           static_cast<double>(total_provider_calls);
  }
  bool is_slow() const {
    return (activation_time_ms && *activation_time_ms >= 2000) ||
           (total_provider_calls != 0 && avg_provider_time_ms() >= 500.0);
  }
  ExtensionRuntimeStats stats() const {
    return {id,
            activation_time_ms.value_or(0),
            is_slow(),
            total_provider_calls,
            total_provider_time_ms,
            avg_provider_time_ms(),
            peak_provider_time_ms,
            error_count};
  }
};

struct ExtensionActivationReport {
  std::string extension_id;
  std::uint64_t activation_time_ms = 0;
  std::optional<std::string> error;
  std::optional<std::uint32_t> provider_count;
  std::optional<std::uint32_t> command_count;
};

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

struct BisectState {
  bool active = false;
  std::uint32_t round = 0;
  std::vector<std::string> all_extension_ids;
  std::vector<std::string> suspects;
  std::vector<std::string> confirmed_bad;
  std::vector<std::string> confirmed_good;

  std::size_t half() const { return suspects.size() / 2; }

  void start(std::vector<std::string> ids) {
    *this = BisectState{};
    active = true;
    all_extension_ids = ids;
    suspects = std::move(ids);
  }

  // The problem shows with the enabled half alone: the cause is in it.
  void mark_bad() {
    if (!active)
      return;
    if (suspects.empty()) {
      active = false;
      return;
    }
    if (suspects.size() == 1) {
      confirmed_bad.push_back(suspects.front());
      active = false;
      return;
    }
    const std::size_t h = half();
    confirmed_good.insert(confirmed_good.end(), suspects.begin() + static_cast<long>(h),
                          suspects.end());
    suspects.resize(h);
    round = saturating_inc(round);
    if (suspects.size() == 1) {
      confirmed_bad.push_back(suspects.front());
      active = false;
    }
  }

  // The problem is gone with the enabled half alone: the cause is in the disabled half.
  void mark_good() {
    if (!active)
      return;
    if (suspects.size() < 2) {
      active = false;
      return;
    }
    const std::size_t h = half();
    confirmed_good.insert(confirmed_good.end(), suspects.begin(),
                          suspects.begin() + static_cast<long>(h));
    suspects.erase(suspects.begin(), suspects.begin() + static_cast<long>(h));
    round = saturating_inc(round);
    if (suspects.size() <= 1)
      active = false;
  }

  std::vector<std::string> disabled_half() const {
    if (!active || suspects.size() < 2)
      return {};
    return {suspects.begin() + static_cast<long>(half()), suspects.end()};
  }

  BisectView view() const {
    BisectView v;
    v.active = active;
    v.round = round;
    v.total_rounds = suspects.empty() ? 0
                                      : static_cast<std::uint32_t>(std::ceil(
                                            std::log2(static_cast<double>(suspects.size())))) +
                                            1;
    v.all_extension_ids = all_extension_ids;
    if (active && !suspects.empty())
      v.enabled_ids = suspects.size() == 1
                          ? suspects
                          : std::vector<std::string>(suspects.begin(),
                                                     suspects.begin() + static_cast<long>(half()));
    else
      v.enabled_ids = all_extension_ids;
    v.disabled_ids = disabled_half();
    v.confirmed_bad = confirmed_bad;
    v.confirmed_good = confirmed_good;
    return v;
  }
};

class ExtensionDiagnosticsStore {
public:
  std::mutex mutex;
  std::unordered_map<std::string, ExtensionRuntimeRecord> records;
  std::optional<Clock::time_point> session_started;
  bool startup_complete = false;
  std::optional<std::uint64_t> startup_time_ms;
  BisectState bisect;

  ExtensionRuntimeRecord& record(const std::string& id) {
    return records.try_emplace(id, id).first->second;
  }

  void sync_bisect_flags() {
    for (auto& [id, r] : records)
      r.disabled_by_bisect = false;
    for (const auto& id : bisect.disabled_half())
      if (auto it = records.find(id); it != records.end())
        it->second.disabled_by_bisect = true;
  }
};

using Store = ExtensionDiagnosticsStore;

// Read from the payload's text where there is one, so a key repeated inside the report is refused.
Decoded<ExtensionActivationReport> decode_report(const Call& call, std::string_view key) {
  return decode_arg_record<ExtensionActivationReport>(call, key);
}

// --- Reports -----------------------------------------------------------------------------------

Reply extension_register_session(Call& call) {
  auto ids = TARN_TRY(decode_arg_string_list(call, "extensionIds"));
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  store->records.clear();
  store->session_started = Clock::now();
  store->startup_complete = false;
  store->startup_time_ms.reset();
  for (auto& id : ids)
    store->records.insert_or_assign(id, ExtensionRuntimeRecord(id));
  return reply_null();
}

Reply extension_mark_startup_complete(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  store->startup_complete = true;
  std::uint64_t ms = 0;
  if (store->session_started) {
    const auto now = Clock::now();
    if (now > *store->session_started)
      ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *store->session_started)
              .count());
  }
  store->startup_time_ms = ms;
  return reply_unsigned(ms);
}

Reply extension_report_activated(Call& call) {
  auto report = TARN_TRY(decode_report(call, "report"));
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  auto& r = store->record(report.extension_id);
  if (report.error) {
    r.state = ExtensionRuntimeState::failed;
    r.error = std::move(report.error);
    r.error_count = saturating_inc(r.error_count);
    return reply_null();
  }
  r.state = ExtensionRuntimeState::activated;
  r.activation_time_ms = report.activation_time_ms;
  r.activated_at = extension_platform::rfc3339_utc_now();
  if (report.provider_count)
    r.provider_count = *report.provider_count;
  if (report.command_count)
    r.command_count = *report.command_count;
  return reply_null();
}

Reply extension_report_error(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  auto error = TARN_TRY(decode_arg_string(call, "error"));
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  auto& r = store->record(id);
  r.error = std::move(error);
  r.error_count = saturating_inc(r.error_count);
  return reply_null();
}

Reply extension_report_deactivated(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  if (auto it = store->records.find(id); it != store->records.end()) {
    it->second.state = ExtensionRuntimeState::deactivated;
    it->second.deactivated_at = extension_platform::rfc3339_utc_now();
  }
  return reply_null();
}

Reply extension_report_provider_call(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  const auto duration = TARN_TRY(decode_arg_u64(call, "durationMs"));
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  auto& r = store->record(id);
  r.total_provider_calls = saturating_add(r.total_provider_calls, 1);
  r.total_provider_time_ms = saturating_add(r.total_provider_time_ms, duration);
  r.peak_provider_time_ms = std::max(r.peak_provider_time_ms, duration);
  return reply_null();
}

// --- Queries -----------------------------------------------------------------------------------

Reply extension_startup_summary(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  std::uint64_t activated = 0, failed = 0, slow = 0, total_ms = 0, slowest_ms = 0;
  const std::string* slowest = nullptr;
  for (const auto& [id, r] : store->records) {
    activated += r.state == ExtensionRuntimeState::activated;
    failed += r.state == ExtensionRuntimeState::failed;
    slow += r.is_slow();
    if (r.activation_time_ms) {
      total_ms = saturating_add(total_ms, *r.activation_time_ms);
      if (!slowest || *r.activation_time_ms >= slowest_ms) {
        slowest = &r.id;
        slowest_ms = *r.activation_time_ms;
      }
    }
  }
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("startupComplete").boolean(store->startup_complete);
    w.key("startupTimeMs");
    store->startup_time_ms ? w.unsigned_int(*store->startup_time_ms) : w.null();
    w.key("totalExtensions").unsigned_int(store->records.size());
    w.key("activatedCount").unsigned_int(activated);
    w.key("failedCount").unsigned_int(failed);
    w.key("slowCount").unsigned_int(slow);
    w.key("totalActivationTimeMs").unsigned_int(total_ms);
    w.key("slowestExtension");
    slowest ? w.string(*slowest) : w.null();
    w.key("slowestActivationMs").unsigned_int(slowest_ms);
    w.end_object();
  });
}

Reply extension_slow_extensions(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  std::vector<ExtensionRuntimeStats> out;
  for (const auto& [id, r] : store->records)
    if (r.is_slow())
      out.push_back(r.stats());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.activation_time_ms > b.activation_time_ms;
  });
  return json_reply_extension_runtime_stats(out);
}

Reply extension_runtime_profile(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  std::vector<ExtensionRuntimeStats> out;
  for (const auto& [id, r] : store->records)
    out.push_back(r.stats());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.activation_time_ms != b.activation_time_ms)
      return a.activation_time_ms > b.activation_time_ms;
    return a.total_provider_time_ms > b.total_provider_time_ms;
  });
  return json_reply_extension_runtime_stats(out);
}

Reply extension_runtime_status(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  std::vector<const ExtensionRuntimeRecord*> list;
  for (const auto& [id, r] : store->records)
    list.push_back(&r);
  std::stable_sort(list.begin(), list.end(),
                   [](const auto* a, const auto* b) { return a->id < b->id; });
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto* r : list) {
      w.begin_object();
      w.key("id").string(r->id);
      w.key("status").string(state_text(r->state));
      w.key("activationTimeMs");
      r->activation_time_ms ? w.unsigned_int(*r->activation_time_ms) : w.null();
      w.key("activatedAt");
      r->activated_at ? w.string(*r->activated_at) : w.null();
      w.key("deactivatedAt");
      r->deactivated_at ? w.string(*r->deactivated_at) : w.null();
      w.key("error");
      r->error ? w.string(*r->error) : w.null();
      w.key("errorCount").unsigned_int(r->error_count);
      w.key("isSlow").boolean(r->is_slow());
      w.key("disabledByBisect").boolean(r->disabled_by_bisect);
      w.key("providerCount").unsigned_int(r->provider_count);
      w.key("commandCount").unsigned_int(r->command_count);
      w.end_object();
    }
    w.end_array();
  });
}

// --- Bisection ---------------------------------------------------------------------------------

Reply extension_bisect_start(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, r] : store->records)
    if (r.state == ExtensionRuntimeState::activated)
      ids.push_back(id);
  if (ids.empty())
    return std::unexpected(std::string("no activated extensions to bisect"));
  store->bisect.start(std::move(ids));
  store->sync_bisect_flags();
  return json_reply_bisect_state(store->bisect.view());
}

Reply extension_bisect_bad(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  store->bisect.mark_bad();
  store->sync_bisect_flags();
  return json_reply_bisect_state(store->bisect.view());
}

Reply extension_bisect_good(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  store->bisect.mark_good();
  store->sync_bisect_flags();
  return json_reply_bisect_state(store->bisect.view());
}

Reply extension_bisect_reset(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  store->bisect = BisectState{};
  store->sync_bisect_flags();
  return reply_null();
}

Reply extension_bisect_state(Call& call) {
  auto store = TARN_TRY(call.state<Store>("state"));
  std::lock_guard lock(store->mutex);
  return json_reply_bisect_state(store->bisect.view());
}

} // namespace

void register_extension_diagnostics(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<ExtensionDiagnosticsStore>());
  table.async("extension_register_session", extension_register_session);
  table.async("extension_mark_startup_complete", extension_mark_startup_complete);
  table.async("extension_report_activated", extension_report_activated);
  table.async("extension_report_error", extension_report_error);
  table.async("extension_report_deactivated", extension_report_deactivated);
  table.async("extension_report_provider_call", extension_report_provider_call);
  table.async("extension_startup_summary", extension_startup_summary);
  table.async("extension_slow_extensions", extension_slow_extensions);
  table.async("extension_runtime_profile", extension_runtime_profile);
  table.async("extension_runtime_status", extension_runtime_status);
  table.async("extension_bisect_start", extension_bisect_start);
  table.async("extension_bisect_bad", extension_bisect_bad);
  table.async("extension_bisect_good", extension_bisect_good);
  table.async("extension_bisect_reset", extension_bisect_reset);
  table.async("extension_bisect_state", extension_bisect_state);
}

} // namespace tarn::app::commands

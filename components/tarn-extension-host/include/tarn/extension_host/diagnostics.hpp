// Extension activation diagnostics. The web interface reports sessions, activations, errors,
// deactivations and provider-call durations; the store keeps one in-memory record per extension
// id and answers the summary, the slow list, the profile, the status list and the bisection.
// Everything lives under one lock and is lost at exit. Counters stop at their maximum.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/extension_host/bisect.hpp"
#include "tarn/extension_host/error.hpp"
#include "tarn/json/record.hpp"

namespace tarn::extension_host {

enum class ExtensionRuntimeState : std::uint8_t {
  discovered,
  loading,
  activated,
  failed,
  deactivated,
  disabled
};
std::string_view state_text(ExtensionRuntimeState s);

// One entry of the slow-extension list and of the runtime profile.
struct ExtensionRuntimeStats {
  std::string id;
  std::uint64_t activation_time_ms = 0;
  bool is_slow = false;
  std::uint64_t total_provider_calls = 0;
  std::uint64_t total_provider_time_ms = 0;
  double avg_provider_time_ms = 0.0;
  std::uint64_t peak_provider_time_ms = 0;
  std::uint32_t error_count = 0;
};
const json::RecordSpec<ExtensionRuntimeStats>& record_spec(json::Tag<ExtensionRuntimeStats>);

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

  double avg_provider_time_ms() const;
  // Activation of 2 s or more, or provider calls of 500 ms or more on average.
  bool is_slow() const;
  ExtensionRuntimeStats stats() const;
};

// What the web interface reports when an extension has activated (or failed to).
struct ExtensionActivationReport {
  std::string extension_id;
  std::uint64_t activation_time_ms = 0;
  std::optional<std::string> error;
  std::optional<std::uint32_t> provider_count;
  std::optional<std::uint32_t> command_count;
};
const json::RecordSpec<ExtensionActivationReport>&
    record_spec(json::Tag<ExtensionActivationReport>);

struct StartupSummary {
  bool startup_complete = false;
  std::optional<std::uint64_t> startup_time_ms;
  std::uint64_t total_extensions = 0;
  std::uint64_t activated_count = 0;
  std::uint64_t failed_count = 0;
  std::uint64_t slow_count = 0;
  std::uint64_t total_activation_time_ms = 0;
  std::optional<std::string> slowest_extension;
  std::uint64_t slowest_activation_ms = 0;
};

class DiagnosticsStore {
public:
  // --- Reports
  // Starts a session: every record is replaced by a fresh one for `ids`.
  void register_session(const std::vector<std::string>& ids);
  // The milliseconds since the session began (0 without a session).
  std::uint64_t mark_startup_complete();
  void report_activated(ExtensionActivationReport report);
  void report_error(const std::string& id, std::string error);
  // An unknown id is ignored.
  void report_deactivated(const std::string& id);
  void report_provider_call(const std::string& id, std::uint64_t duration_ms);

  // --- Queries
  StartupSummary startup_summary();
  // Slowest activation first.
  std::vector<ExtensionRuntimeStats> slow_extensions();
  // Slowest activation first, then most provider time.
  std::vector<ExtensionRuntimeStats> runtime_profile();
  // Sorted by id.
  std::vector<ExtensionRuntimeRecord> runtime_status();

  // --- Bisection
  std::expected<BisectView, ExtensionHostError> bisect_start();
  BisectView bisect_bad();
  BisectView bisect_good();
  void bisect_reset();
  BisectView bisect_state();

private:
  using Clock = std::chrono::steady_clock;

  ExtensionRuntimeRecord& record(const std::string& id);
  void sync_bisect_flags();

  std::mutex mutex_;
  std::unordered_map<std::string, ExtensionRuntimeRecord> records_;
  std::optional<Clock::time_point> session_started_;
  bool startup_complete_ = false;
  std::optional<std::uint64_t> startup_time_ms_;
  BisectState bisect_;
};

} // namespace tarn::extension_host

// The extension host's records: the init-data document handed to the Node.js host (written
// compactly, members in declared order, absent optionals as null, only an identifier's uuid left
// out), the one-line port message the host answers with, and the reply writers of the
// diagnostics and bisection views.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/app/call.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"

namespace tarn::app {

struct InitDataUri {
  std::string scheme = "file";
  std::string path;
  std::string authority;
};

struct InitDataEnvironment {
  bool is_extension_development_debug = false;
  std::string app_root;
  std::string app_name;
  std::string app_host;
  std::string app_uri_scheme;
  std::string app_language;
  InitDataUri extension_telemetry_log_resource;
  bool is_extension_telemetry_logging_only = false;
  InitDataUri global_storage_home;
  InitDataUri workspace_storage_home;
  std::optional<std::string> extension_development_location_uri;
  std::optional<std::string> extension_tests_location_uri;
};

struct InitDataIdentifier {
  std::string id;
  std::optional<std::string> uuid; // left out of the JSON when absent
};

struct InitDataExtension {
  InitDataIdentifier identifier;
  InitDataUri extension_location;
  json::Value package_json; // null when the manifest could not be read
  bool is_builtin = false;
  bool is_under_development = false;
  std::string target_platform;
};

struct InitDataTelemetry {
  std::string session_id;
  std::string machine_id;
  std::string sqm_id;
  std::string dev_device_id;
  std::string first_session_date;
  bool msft_internal = false;
};

struct InitDataRemote {
  bool is_remote = false;
  std::optional<std::string> authority;
  std::optional<json::Value> connection_data;
};

struct ExtensionHostInitData {
  std::string version;
  std::optional<std::string> commit;
  std::uint32_t parent_pid = 0;
  InitDataEnvironment environment;
  std::optional<json::Value> workspace;
  std::vector<InitDataExtension> extensions;
  InitDataTelemetry telemetry_info;
  std::uint8_t log_level = 0;
  std::vector<json::Value> loggers;
  InitDataUri logs_location;
  bool auto_start = false;
  InitDataRemote remote;
  std::uint8_t ui_kind = 0;
};

const json::RecordSpec<InitDataUri>& record_spec(json::Tag<InitDataUri>);
const json::RecordSpec<InitDataEnvironment>& record_spec(json::Tag<InitDataEnvironment>);
const json::RecordSpec<InitDataIdentifier>& record_spec(json::Tag<InitDataIdentifier>);
const json::RecordSpec<InitDataExtension>& record_spec(json::Tag<InitDataExtension>);
const json::RecordSpec<InitDataTelemetry>& record_spec(json::Tag<InitDataTelemetry>);
const json::RecordSpec<InitDataRemote>& record_spec(json::Tag<InitDataRemote>);
const json::RecordSpec<ExtensionHostInitData>& record_spec(json::Tag<ExtensionHostInitData>);

// The compact JSON text of the document. Object members inside free-form values (the manifests)
// come out in ascending byte order of their keys.
std::expected<std::string, std::string>
write_extension_host_init_data(const ExtensionHostInitData&);

// The host's first standard-output line: {"port":N} (other keys ignored) or [N].
struct PortMessage {
  std::uint16_t port = 0;
  // The message, or the JSON reader's error with its position.
  static std::expected<PortMessage, std::string> read(std::string_view line);
};
const json::RecordSpec<PortMessage>& record_spec(json::Tag<PortMessage>);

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
Reply json_reply_extension_runtime_stats(const std::vector<ExtensionRuntimeStats>& stats);

// What every bisection command but the reset answers.
struct BisectView {
  bool active = false;
  std::uint32_t round = 0;
  std::uint32_t total_rounds = 0;
  std::vector<std::string> all_extension_ids;
  std::vector<std::string> enabled_ids;
  std::vector<std::string> disabled_ids;
  std::vector<std::string> confirmed_bad;
  std::vector<std::string> confirmed_good;
};
const json::RecordSpec<BisectView>& record_spec(json::Tag<BisectView>);
Reply json_reply_bisect_state(const BisectView& view);

} // namespace tarn::app

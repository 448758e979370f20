// The init-data document handed to the Node.js extension host (written compactly, members in
// declared order, absent optionals as null, only an identifier's uuid left out), and how it is
// built from the discovered extensions: fresh telemetry identity and time stamp for every build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/extensions/discovered.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/value.hpp"

namespace tarn::extension_host {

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
std::string write_extension_host_init_data(const ExtensionHostInitData& data);

// A path as the path of a "file" URI: backslashes become "/", a leading "/" is ensured.
std::string to_slash_path(std::string_view text);
// The host's description of a packaged extension; nothing for WebAssembly extensions and for
// packages with neither "main" nor "browser".
std::optional<InitDataExtension> to_init_data_extension(const extensions::DiscoveredExtension& e);
std::vector<InitDataExtension>
init_data_extensions(const std::vector<extensions::DiscoveredExtension>& records);
// A new document: fresh telemetry UUIDs and time stamp, the extensions copied, the storage and
// log folders of the user's data folder.
ExtensionHostInitData build_init_data(const std::vector<InitDataExtension>& extensions);

} // namespace tarn::extension_host

// The init-data document's member tables and its building from the discovered extensions.
#include "tarn/extension_host/init_data.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <tbb/parallel_for.h>

#include "common.hpp"
#include "tarn/extension_host/utc_time.hpp"
#include "tarn/extensions/folders.hpp"
#include "tarn/extensions/manifest.hpp"
#include "tarn/extensions/text.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "tarn/read_file.hpp"
#include "tarn/uuid.hpp"

namespace tarn::extension_host {

namespace fs = std::filesystem;
using extensions::DiscoveredExtension;
using extensions::ExtensionKind;

// This overload and the ones below give the JSON member name for each struct field. The Tag
// argument carries no data; its type alone picks the overload. A field added to a struct needs a
// row in its table too, since the key text is tied to the C++ name only here.
const json::RecordSpec<InitDataUri>& record_spec(json::Tag<InitDataUri>) {
  using T = InitDataUri;
  // Built on the first call and shared by later ones. C++ makes the initialisation of a local
  // static thread-safe, and the object lives until the program ends, so returning a reference is
  // sound.
  static const auto spec = json::RecordSpec<T>("InitDataUri")
                               .required("scheme", &T::scheme)
                               .required("path", &T::path)
                               .required("authority", &T::authority);
  return spec;
}

const json::RecordSpec<InitDataEnvironment>& record_spec(json::Tag<InitDataEnvironment>) {
  using T = InitDataEnvironment;
  static const auto spec =
      json::RecordSpec<T>("InitDataEnvironment")
          .required("isExtensionDevelopmentDebug", &T::is_extension_development_debug)
          .required("appRoot", &T::app_root)
          .required("appName", &T::app_name)
          .required("appHost", &T::app_host)
          .required("appUriScheme", &T::app_uri_scheme)
          .required("appLanguage", &T::app_language)
          .required("extensionTelemetryLogResource", &T::extension_telemetry_log_resource)
          .required("isExtensionTelemetryLoggingOnly", &T::is_extension_telemetry_logging_only)
          .required("globalStorageHome", &T::global_storage_home)
          .required("workspaceStorageHome", &T::workspace_storage_home)
          .optional("extensionDevelopmentLocationUri", &T::extension_development_location_uri)
          .optional("extensionTestsLocationUri", &T::extension_tests_location_uri);
  return spec;
}

// omit_when_absent is used in this table alone, after uuid; the optional members of the
// environment, remote and top-level tables go without it. to_init_data_extension sets only the id,
// so uuid keeps its default there.
const json::RecordSpec<InitDataIdentifier>& record_spec(json::Tag<InitDataIdentifier>) {
  using T = InitDataIdentifier;
  static const auto spec = json::RecordSpec<T>("InitDataIdentifier")
                               .required("id", &T::id)
                               .optional("uuid", &T::uuid)
                               .omit_when_absent();
  return spec;
}

const json::RecordSpec<InitDataExtension>& record_spec(json::Tag<InitDataExtension>) {
  using T = InitDataExtension;
  static const auto spec = json::RecordSpec<T>("InitDataExtension")
                               .required("identifier", &T::identifier)
                               .required("extensionLocation", &T::extension_location)
                               .required("packageJson", &T::package_json)
                               .required("isBuiltin", &T::is_builtin)
                               .required("isUnderDevelopment", &T::is_under_development)
                               .required("targetPlatform", &T::target_platform);
  return spec;
}

const json::RecordSpec<InitDataTelemetry>& record_spec(json::Tag<InitDataTelemetry>) {
  using T = InitDataTelemetry;
  static const auto spec = json::RecordSpec<T>("InitDataTelemetry")
                               .required("sessionId", &T::session_id)
                               .required("machineId", &T::machine_id)
                               .required("sqmId", &T::sqm_id)
                               .required("devDeviceId", &T::dev_device_id)
                               .required("firstSessionDate", &T::first_session_date)
                               .required("msftInternal", &T::msft_internal);
  return spec;
}

const json::RecordSpec<InitDataRemote>& record_spec(json::Tag<InitDataRemote>) {
  using T = InitDataRemote;
  static const auto spec = json::RecordSpec<T>("InitDataRemote")
                               .required("isRemote", &T::is_remote)
                               .optional("authority", &T::authority)
                               .optional("connectionData", &T::connection_data);
  return spec;
}

// The other tables describe the values nested under this one. build_init_data does not assign
// commit, workspace, loggers or remote, so those keep the defaults of the struct.
const json::RecordSpec<ExtensionHostInitData>& record_spec(json::Tag<ExtensionHostInitData>) {
  using T = ExtensionHostInitData;
  static const auto spec = json::RecordSpec<T>("ExtensionHostInitData")
                               .required("version", &T::version)
                               .optional("commit", &T::commit)
                               .required("parentPid", &T::parent_pid)
                               .required("environment", &T::environment)
                               .optional("workspace", &T::workspace)
                               .required("extensions", &T::extensions)
                               .required("telemetryInfo", &T::telemetry_info)
                               .required("logLevel", &T::log_level)
                               .required("loggers", &T::loggers)
                               .required("logsLocation", &T::logs_location)
                               .required("autoStart", &T::auto_start)
                               .required("remote", &T::remote)
                               .required("uiKind", &T::ui_kind);
  return spec;
}

std::string write_extension_host_init_data(const ExtensionHostInitData& data) {
  return json::to_json_string(data);
}

// Turns a file path into the path part of a URI value: forward slashes, with one at the front. For
// example, \\?\C:\ext loses its first four characters, becomes C:/ext and ends as /C:/ext, while
// /home/x/ext comes back unchanged.
std::string to_slash_path(std::string_view text) {
  if (text.size() > 3 && text.starts_with("\\\\?\\"))
    text.remove_prefix(4);
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  // Runs after the replacement, so a path that began with a backslash already has its leading
  // slash and gets no second one. Empty text becomes "/".
  if (!out.starts_with('/'))
    out.insert(out.begin(), '/');
  return out;
}

// Gives the entry for one discovered extension, or nothing when the extension is a wasm one or
// names neither a main nor a browser entry. A manifest that can't be read, decoded or parsed does
// not drop the entry: package_json then keeps its default and the other members are still filled
// from the scan's record.
std::optional<InitDataExtension> to_init_data_extension(const DiscoveredExtension& e) {
  if (e.kind == ExtensionKind::wasm || (!e.main && !e.browser))
    return std::nullopt;
  InitDataExtension out;
  // Read again, so checked again: a manifest that has grown past the scan's limit is not read.
  if (auto bytes =
          read_whole_file(fs::path(e.path) / "package.json", extensions::kMaxManifestBytes))
    if (auto text = extensions::decode_utf8_text(*bytes))
      if (auto v = json::parse(*text))
        out.package_json = std::move(*v);
  // The id comes from the scan, not from the manifest just read, so it keeps what discovery
  // settled on, such as the publisher "unknown" when the manifest gives none.
  out.identifier.id = e.id;
  out.extension_location = {"file", to_slash_path(e.path), ""};
  out.is_builtin = e.builtin;
  out.is_under_development = false;
  // This is the literal word as a string, not an absent value; the table lists targetPlatform as
  // required.
  out.target_platform = "undefined";
  return out;
}

std::vector<InitDataExtension> init_data_extensions(const std::vector<DiscoveredExtension>& list) {
  // Each entry reads its manifest again; they are read in parallel, kept in list order.
  std::vector<std::optional<InitDataExtension>> entries(list.size());
  // Each index writes its own slot of a vector sized beforehand, so the parallel calls need no
  // lock and finishing order does not matter.
  tbb::parallel_for(std::size_t{0}, list.size(),
                    [&](std::size_t i) { entries[i] = to_init_data_extension(list[i]); });
  std::vector<InitDataExtension> out;
  out.reserve(list.size());
  // Closes the gaps left by skipped extensions without changing the order: with five in the list
  // and the one at index 2 skipped, the result holds 0, 1, 3 and 4.
  for (auto& d : entries)
    if (d)
      out.push_back(std::move(*d));
  return out;
}

// Fills a new document from the process's current state. The ids and the date are made afresh on
// each call, so two calls with the same extensions give different documents; build once and reuse
// the result where they must agree.
ExtensionHostInitData build_init_data(const std::vector<InitDataExtension>& exts) {
  const fs::path storage = extensions::global_storage_dir();
  const fs::path data = extensions::data_dir();
  ExtensionHostInitData d;
  d.version = "1.93.0";
  // The id of the process running this function, so the document has to be built in the process
  // that is to count as the host's parent.
  d.parent_pid = static_cast<std::uint32_t>(::getpid());
  std::error_code ec;
  // The error_code form does not throw: when the current folder can't be found, for instance
  // because it was deleted, ec is set and app_root below falls back to ".".
  const fs::path cwd = fs::current_path(ec);
  auto& env = d.environment;
  env.app_root = ec ? std::string(".") : path_text(cwd);
  env.app_name = "TARN";
  env.app_host = "desktop";
  env.app_uri_scheme = "tarn";
  env.app_language = "en";
  // The path is left empty on purpose of the value itself: passing it through to_slash_path would
  // make it "/".
  env.extension_telemetry_log_resource = {"file", "", ""};
  env.global_storage_home = {"file", to_slash_path(path_text(storage)), ""};
  env.workspace_storage_home = {"file", to_slash_path(path_text(data / "workspaceStorage")), ""};
  // Copied, so the caller's list stays intact for another build.
  d.extensions = exts;
  d.telemetry_info.session_id = random_uuid_v4();
  d.telemetry_info.machine_id = random_uuid_v4();
  d.telemetry_info.sqm_id = random_uuid_v4();
  d.telemetry_info.dev_device_id = random_uuid_v4();
  d.telemetry_info.first_session_date = rfc3339_utc_now();
  d.log_level = 2;
  d.logs_location = {"file", to_slash_path(path_text(data / "logs")), ""};
  d.auto_start = true;
  d.ui_kind = 1;
  return d;
}

} // namespace tarn::extension_host

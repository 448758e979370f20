// Member tables of the extension host's records and their writers.
#include "codecs/extension_host.hpp"

#include "tarn/json/write.hpp"

namespace tarn::app {

const json::RecordSpec<InitDataUri>& record_spec(json::Tag<InitDataUri>) {
  using T = InitDataUri;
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

std::expected<std::string, std::string>
write_extension_host_init_data(const ExtensionHostInitData& data) {
  // Every member has a JSON form, so rendering cannot fail; the error side is the encoder's.
  return json::to_json_string(data);
}

const json::RecordSpec<PortMessage>& record_spec(json::Tag<PortMessage>) {
  static const auto spec =
      json::RecordSpec<PortMessage>("PortMessage").required("port", &PortMessage::port);
  return spec;
}

std::expected<PortMessage, std::string> PortMessage::read(std::string_view line) {
  auto m = json::from_text<PortMessage>(line);
  if (!m)
    return std::unexpected(m.error().message());
  return *m;
}

const json::RecordSpec<ExtensionRuntimeStats>& record_spec(json::Tag<ExtensionRuntimeStats>) {
  using T = ExtensionRuntimeStats;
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

Reply json_reply_extension_runtime_stats(const std::vector<ExtensionRuntimeStats>& stats) {
  return json::to_json_string(stats);
}

const json::RecordSpec<BisectView>& record_spec(json::Tag<BisectView>) {
  using T = BisectView;
  static const auto spec = json::RecordSpec<T>("BisectView")
                               .required("active", &T::active)
                               .required("round", &T::round)
                               .required("totalRounds", &T::total_rounds)
                               .required("allExtensionIds", &T::all_extension_ids)
                               .required("enabledIds", &T::enabled_ids)
                               .required("disabledIds", &T::disabled_ids)
                               .required("confirmedBad", &T::confirmed_bad)
                               .required("confirmedGood", &T::confirmed_good);
  return spec;
}

Reply json_reply_bisect_state(const BisectView& view) {
  return json::to_json_string(view);
}

} // namespace tarn::app

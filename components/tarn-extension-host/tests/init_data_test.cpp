// The init-data document: its exact text, URI paths, and a fresh identity for every build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "tarn/extension_host/init_data.hpp"
#include "tarn/json/read.hpp"

namespace tarn::extension_host {
namespace {

// Members left unset here show their written defaults: commit and workspace become null, loggers
// an empty list, and remote an object with isRemote false.
TEST(InitData, WritesEveryMemberInOrderAndManifestsSorted) {
  ExtensionHostInitData d;
  d.version = "1.93.0";
  d.parent_pid = 42;
  // The value holds a single backslash, which the expected text shows escaped as two.
  d.environment.app_root = "C:\\work";
  d.environment.app_name = "TARN";
  d.environment.app_host = "desktop";
  d.environment.app_uri_scheme = "tarn";
  d.environment.app_language = "en";
  // The three parts are scheme, path and authority; an empty authority is still written out.
  d.environment.global_storage_home = {"file", "/g", ""};
  d.environment.workspace_storage_home = {"file", "/w", ""};
  InitDataExtension plain;
  plain.identifier.id = "p.a";
  plain.extension_location = {"file", "/x/a", ""};
  // Keys are given out of order at both levels to show the sorting: name, version, main, z comes
  // out as main, name, version, z, and the inner b, a as a, b. The array [2,1] keeps its order.
  // The result is dereferenced unchecked, so the literal has to stay valid JSON.
  plain.package_json =
      *json::parse(R"({"name":"a","version":"1","main":"m.js","z":{"b":1,"a":[2,1]}})");
  plain.target_platform = "undefined";
  // The copy keeps the location and target platform, so the two entries differ only in what is set
  // below. An absent uuid is left out of the identifier altogether, while an empty package value
  // is written as null.
  InitDataExtension with_uuid = plain;
  with_uuid.identifier = {"p.b", "u-1"};
  with_uuid.package_json = json::Value();
  with_uuid.is_builtin = true;
  d.extensions = {plain, with_uuid};
  d.telemetry_info = {"s", "m", "q", "d", "2026-01-02T03:04:05+00:00", false};
  d.log_level = 2;
  d.logs_location = {"file", "/l", ""};
  d.auto_start = true;
  d.ui_kind = 1;
  const std::string text = write_extension_host_init_data(d);
  // Comparing the whole text pins member order and the lack of whitespace as well as the values.
  EXPECT_EQ(
      text,
      R"({"version":"1.93.0","commit":null,"parentPid":42,"environment":{"isExtensionDevelopmentDebug":false,)"
      R"("appRoot":"C:\\work","appName":"TARN","appHost":"desktop","appUriScheme":"tarn","appLanguage":"en",)"
      R"("extensionTelemetryLogResource":{"scheme":"file","path":"","authority":""},)"
      R"("isExtensionTelemetryLoggingOnly":false,"globalStorageHome":{"scheme":"file","path":"/g","authority":""},)"
      R"("workspaceStorageHome":{"scheme":"file","path":"/w","authority":""},)"
      R"("extensionDevelopmentLocationUri":null,"extensionTestsLocationUri":null},"workspace":null,)"
      R"("extensions":[{"identifier":{"id":"p.a"},"extensionLocation":{"scheme":"file","path":"/x/a","authority":""},)"
      R"("packageJson":{"main":"m.js","name":"a","version":"1","z":{"a":[2,1],"b":1}},"isBuiltin":false,)"
      R"("isUnderDevelopment":false,"targetPlatform":"undefined"},)"
      R"({"identifier":{"id":"p.b","uuid":"u-1"},"extensionLocation":{"scheme":"file","path":"/x/a","authority":""},)"
      R"("packageJson":null,"isBuiltin":true,"isUnderDevelopment":false,"targetPlatform":"undefined"}],)"
      R"("telemetryInfo":{"sessionId":"s","machineId":"m","sqmId":"q","devDeviceId":"d",)"
      R"("firstSessionDate":"2026-01-02T03:04:05+00:00","msftInternal":false},"logLevel":2,"loggers":[],)"
      R"("logsLocation":{"scheme":"file","path":"/l","authority":""},"autoStart":true,)"
      R"("remote":{"isRemote":false,"authority":null,"connectionData":null},"uiKind":1})");
}

TEST(InitData, SlashPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/data", "/home/me/data"},
      {"C:\\Users\\me\\data", "/C:/Users/me/data"},
      {"\\\\?\\C:\\Users\\me\\data", "/C:/Users/me/data"},
      {"\\\\?\\D:\\demo", "/D:/demo"},
      {"", "/"},
      {"rel/x", "/rel/x"},
      {"\\\\?\\", "/"},
      {"\\\\?", "//?"}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(to_slash_path(in), out) << in;
}

TEST(InitData, EveryBuildHasAFreshIdentity) {
  // Accepts lowercase version 4 UUIDs only: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // The fraction of a second may be missing or have 3, 6 or 9 digits, and the offset must be
  // written as +00:00, not Z.
  const std::regex date(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  auto a = build_init_data({});
  auto b = build_init_data({});
  const auto& ta = a.telemetry_info;
  const auto& tb = b.telemetry_info;
  for (const auto* s : {&ta.session_id, &ta.machine_id, &ta.sqm_id, &ta.dev_device_id,
                        &tb.session_id, &tb.machine_id, &tb.sqm_id, &tb.dev_device_id})
    EXPECT_TRUE(std::regex_match(*s, uuid)) << *s;
  EXPECT_NE(ta.session_id, tb.session_id);
  EXPECT_NE(ta.machine_id, tb.machine_id);
  EXPECT_NE(ta.sqm_id, tb.sqm_id);
  EXPECT_NE(ta.dev_device_id, tb.dev_device_id);
  // Ids must also differ within one build, so one generated value may not be reused for two
  // members.
  EXPECT_NE(ta.session_id, ta.machine_id);
  EXPECT_TRUE(std::regex_match(ta.first_session_date, date)) << ta.first_session_date;
  // The first 19 characters run from the year to the seconds. They have a fixed width, so text
  // order is time order, while the fraction after them varies in length. Equality is allowed
  // because both builds can fall within the same second.
  EXPECT_LE(ta.first_session_date.substr(0, 19), tb.first_session_date.substr(0, 19));
  EXPECT_EQ(a.parent_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(a.extensions.empty());
}

} // namespace
} // namespace tarn::extension_host

// The extension host's records and the supervisor's bounded port wait, in process: the port line
// reader, the init-data writer, URI paths, fresh telemetry identity per build, a host that never
// answers, and the WebAssembly loading thread's warnings.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "codecs/extension_host.hpp"
#include "commands/ext_host.hpp"
#include "commands/extension_platform.hpp"
#include "proc_scan.hpp"
#include "tarn/app/app.hpp"
#include "tarn/log.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
namespace platform = commands::extension_platform;

TEST(PortMessage, ReadsTheAcceptedForms) {
  // White space around the value and unknown members are accepted, and a one-element array stands
  // for the object. In the last case only the outer port counts, so the result is 2 and not the
  // nested 1. Both ends of the range, 0 and 65535, are valid.
  const std::pair<std::string, int> cases[] = {
      {R"({"port":51234})", 51234},        {R"( {"port":8123} )", 8123},
      {R"({"port":8123,"pid":7})", 8123},  {"\t{\"port\":0}\r\n", 0},
      {R"({"port":65535})", 65535},        {R"([8123])", 8123},
      {R"({"x":{"port":1},"port":2})", 2},
  };
  for (const auto& [line, port] : cases) {
    auto m = PortMessage::read(line);
    ASSERT_TRUE(m) << line << ": " << m.error();
    EXPECT_EQ(m->port, port) << line;
  }
}

TEST(PortMessage, RejectsEverythingElseWithTheReadersCause) {
  // Each cause is the start of the error text. Wrong types, values outside 0 to 65535, repeated
  // members and text after the value each have their own wording. An empty array is too short,
  // while a second element counts as trailing characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value"},
      {"port 8123", "expected value"},
      {R"({"port":"51234"})", "invalid type: string \"51234\", expected u16"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({})", "missing field `port`"},
      {R"({"port":1,"port":2})", "duplicate field `port`"},
      {R"({"port":1}{"port":2})", "trailing characters"},
      {R"({"port":1} x)", "trailing characters"},
      {R"([])", "invalid length 0, expected struct PortMessage with 1 element"},
      {R"([1,2])", "trailing characters"},
      {R"(8123)", "invalid type: integer `8123`, expected struct PortMessage"},
      {R"("8123")", "invalid type: string \"8123\", expected struct PortMessage"},
  };
  for (const auto& [line, cause] : cases) {
    auto m = PortMessage::read(line);
    ASSERT_FALSE(m) << line;
    EXPECT_TRUE(m.error().starts_with(cause)) << line << " gave: " << m.error();
    EXPECT_NE(m.error().find(" at line 1 column "), std::string::npos) << m.error();
  }
}

TEST(InitData, WritesEveryMemberInOrderAndManifestsSorted) {
  // Only some members are set here. The rest, such as commit, workspace, loggers and remote, show
  // up in the expected text with their defaults, so a changed default breaks this test too.
  ExtensionHostInitData d;
  d.version = "1.93.0";
  d.parent_pid = 42;
  d.environment.app_root = "C:\\work";
  d.environment.app_name = "TARN";
  d.environment.app_host = "desktop";
  d.environment.app_uri_scheme = "tarn";
  d.environment.app_language = "en";
  // The parts are given as scheme, path, authority, the order in which they are written.
  d.environment.global_storage_home = {"file", "/g", ""};
  d.environment.workspace_storage_home = {"file", "/w", ""};
  // Has no uuid, and its identifier is then written without that member, unlike commit or
  // workspace, which appear as null when unset.
  InitDataExtension plain;
  plain.identifier.id = "p.a";
  plain.extension_location = {"file", "/x/a", ""};
  // The keys are deliberately out of order, also inside "z". The output has them sorted at both
  // levels, while the array [2,1] keeps its order.
  plain.package_json =
      *json::parse(R"({"name":"a","version":"1","main":"m.js","z":{"b":1,"a":[2,1]}})");
  plain.target_platform = "undefined";
  // Being a copy, it keeps the location and target platform of the first extension; only the
  // identifier, manifest and builtin flag differ.
  InitDataExtension with_uuid = plain;
  with_uuid.identifier = {"p.b", "u-1"};
  with_uuid.package_json = json::Value();
  with_uuid.is_builtin = true;
  d.extensions = {plain, with_uuid};
  // Positional: session, machine, sqm and device ids, then the first session date and the internal
  // flag.
  d.telemetry_info = {"s", "m", "q", "d", "2026-01-02T03:04:05+00:00", false};
  d.log_level = 2;
  d.logs_location = {"file", "/l", ""};
  d.auto_start = true;
  d.ui_kind = 1;
  auto text = write_extension_host_init_data(d);
  ASSERT_TRUE(text);
  // The whole text is compared, so reordering the written members fails the test even if the JSON
  // means the same.
  EXPECT_EQ(
      *text,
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
    EXPECT_EQ(platform::to_slash_path(in), out) << in;
}

TEST(InitData, EveryBuildHasAFreshIdentity) {
  // Accepts only random (version 4) UUIDs: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // The fraction may be absent or have 3, 6 or 9 digits, and the offset must be written as +00:00,
  // not Z.
  const std::regex date(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  auto a = platform::build_init_data({});
  auto b = platform::build_init_data({});
  const auto& ta = a.telemetry_info;
  const auto& tb = b.telemetry_info;
  for (const auto* s : {&ta.session_id, &ta.machine_id, &ta.sqm_id, &ta.dev_device_id,
                        &tb.session_id, &tb.machine_id, &tb.sqm_id, &tb.dev_device_id})
    EXPECT_TRUE(std::regex_match(*s, uuid)) << *s;
  EXPECT_NE(ta.session_id, tb.session_id);
  EXPECT_NE(ta.machine_id, tb.machine_id);
  EXPECT_NE(ta.sqm_id, tb.sqm_id);
  EXPECT_NE(ta.dev_device_id, tb.dev_device_id);
  // The ids within one build must differ as well, so one value may not be reused for several
  // members.
  EXPECT_NE(ta.session_id, ta.machine_id);
  EXPECT_TRUE(std::regex_match(ta.first_session_date, date)) << ta.first_session_date;
  // The first 19 characters run up to the seconds and have a fixed width, so comparing them as
  // text compares the times. The fraction is cut off because its length varies. Both builds may
  // fall in the same second, hence "less or equal".
  EXPECT_LE(ta.first_session_date.substr(0, 19), tb.first_session_date.substr(0, 19));
  EXPECT_EQ(a.parent_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(a.extensions.empty());
}

// A fixture with its own HOME, resources folder and temporary folder, like a headless run.
class HostFixture : public ::testing::Test {
protected:
  // The order matters: the temporary folder is looked up before TMPDIR is redirected, and the old
  // values are saved before they are overwritten. The fixture's members already exist at this
  // point, so app was constructed under the outer environment.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarn-host.XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so root can be set from tmpl only
    // after this call.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root = tmpl;
    save("HOME");
    save("TARN_RESOURCE_DIR");
    save("TARN_NODE_BINARY");
    save("TMPDIR");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    setenv("TARN_RESOURCE_DIR", (root / "resources").c_str(), 1);
    unsetenv("TARN_NODE_BINARY");
    fs::create_directories(root / "home");
  }
  // Runs even when SetUp stopped at its assertion; saved is then empty and no variable is touched.
  // The error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    for (auto& [name, value] : saved)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Copies the value, because the pointer from getenv may not survive a later setenv. An unset
  // variable is kept as nullopt, so that TearDown removes it and does not set it to an empty
  // string.
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // child process could open it.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Declared before app, which is built from *backend and must be destroyed first.
  std::unique_ptr<desktop::Backend> backend = desktop::make_headless_backend();
  App app{*backend, true};
};

bool gone(pid_t pid) {
  // Gone, or a zombie that is no longer ours to reap.
  const char state = test::proc_state(pid);
  return state == 0 || state == 'Z';
}

TEST_F(HostFixture, SilentHostIsEndedWithItsTreeAfterTheBound) {
  // The host forks a grandchild, reports both pids on standard error and then says nothing.
  write(root / "resources/extension-host/server.cjs", R"(
    const { spawn } = require('child_process');
    const c = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
    process.stderr.write(`pids ${process.pid} ${c.pid}\n`);
    setInterval(() => {}, 1000);
  )");
  // The bound is 1500 ms, but the message below says 1 second, since it gives whole seconds
  // rounded down.
  commands::ext_host::ExtensionPlatformSupervisor sup(std::chrono::milliseconds(1500));
  auto port = sup.start(app);
  ASSERT_FALSE(port);
  // The two captured numbers are the pids that the script wrote to standard error: first the host,
  // then its child. The match therefore also proves that the host's error output is carried into
  // the message.
  const std::regex text(
      R"(^extension host did not send its port within 1 seconds \(init_data_file=.*/tarn-init-[0-9a-f-]{36}\.json\)\. stderr: pids (\d+) (\d+)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(port.error(), m, text)) << port.error();
  // The host itself must be gone by the time start returns, so it is checked without waiting.
  EXPECT_TRUE(gone(std::stoi(m[1].str())));
  // The grandchild may take a little longer to disappear, so it is polled for up to 100 times 20
  // ms, about 2 seconds.
  for (int i = 0; i < 100 && !gone(std::stoi(m[2].str())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone(std::stoi(m[2].str())));
  auto status = sup.status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  // A host ended by the supervisor because of the bound does not count as a crash.
  EXPECT_EQ(status->total_crashes, 0u);
}

// Records the ids in the order they arrive. Returned text means that loading failed, nullopt that
// it worked; only "p.bad" fails.
class FakeLoader final : public platform::WasmExtensionLoader {
public:
  std::optional<std::string> load_extension(const extensions::DiscoveredExtension& e) override {
    loaded.push_back(e.id);
    if (e.id == "p.bad")
      return std::string("trap in activate");
    return std::nullopt;
  }
  std::vector<std::string> loaded;
};

TEST_F(HostFixture, LoadingThreadWarnsOncePerFailureAndCountsEveryExtension) {
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> records;
  // Keeps the records of one target only, so that other log output cannot upset the count below.
  // The sink may be called from the loading thread, hence the lock.
  log::set_sink([&](const log::Record& r) {
    if (r.target != "tarn_lib::commands::extension_platform")
      return;
    std::lock_guard lock(mutex);
    records.emplace_back(r.level, std::string(r.message));
  });
  std::vector<extensions::DiscoveredExtension> list(3);
  list[0].id = "p.a";
  list[1].id = "p.bad";
  list[2].id = "p.c";
  auto loader = std::make_shared<FakeLoader>();
  platform::extension_platform_setup(app, list, loader, list.size());
  // The sink refers to local variables of this test, so it has to be removed before they go out of
  // scope.
  log::set_sink({});
  // Read straight after the setup call with no wait, so this relies on loading being finished when
  // that call returns. "p.c" shows that a failure does not stop the ones after it.
  EXPECT_EQ(loader->loaded, (std::vector<std::string>{"p.a", "p.bad", "p.c"}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, log::Level::warn);
  EXPECT_EQ(records[0].second, "[platform] failed to load WASM ext p.bad: trap in activate");
  EXPECT_EQ(records[1].first, log::Level::info);
  // The 3 includes "p.bad": the number covers the whole list, not just the extensions that loaded.
  EXPECT_EQ(records[1].second, "[platform] 3 WASM extensions loaded, emitting ready event");
}

} // namespace
} // namespace tarn::app

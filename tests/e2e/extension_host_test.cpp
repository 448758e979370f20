// The Node.js extension host through the headless driver, with the real Node and the real host
// script: bootstrap, the port, the session hello, activating a real extension, status, stop,
// restart, crash counting and the host ending with the application. Stub host scripts (through
// TARN_RESOURCE_DIR) give every failure of the start; every test checks that no host is left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

// A process is gone when /proc has no entry for it, or only a zombie whose threads have all
// ended (a group leader shows as a zombie while its other threads are still exiting, and only
// then can its parent collect it).
bool gone(int pid) {
  // Works from /proc instead of `waitpid`, because the hosts are children of the core and not of
  // the test, which could not wait for them.
  const std::string dir = "/proc/" + std::to_string(pid);
  const char state = proc_state(pid);
  if (state == 0)
    return true;
  if (state != 'Z')
    return false;
  // A folder that vanishes between the two looks sets `ec` and counts as gone. One task left is
  // the zombie leader itself; more than one means other threads are still exiting.
  std::error_code ec;
  const auto tasks = std::distance(fs::directory_iterator(dir + "/task", ec), {});
  return ec || tasks <= 1;
}

// Polls every 20 ms and gives false once the limit has passed. The state is looked at before the
// clock, so a process already gone gives true even with a limit of 0.
bool wait_gone(int pid, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The children of `pid` (from /proc/<pid>/task/*/children).
std::vector<int> children_of(int pid) {
  // Each thread's file lists the children started by that thread, so the files of all threads are
  // joined. A process that no longer exists gives an empty list.
  std::vector<int> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "children");
    for (int c; in >> c;)
      out.push_back(c);
  }
  return out;
}

// Stub hosts that start successfully end, like the real one, when their standard input ends.
const std::string kEndWithStdin =
    "process.stdin.on('end', () => process.exit(0)); process.stdin.resume();";

// The real host script and its node_modules lie next to the executable. Tests with stub scripts
// point TARN_RESOURCE_DIR at a folder of their own instead.
fs::path build_resources() {
  return tarn_executable().parent_path() / "resources";
}

// A private home and temporary folder for one test. `root` must stay the first member, because the
// other paths are built from it. Tests create the fixture before the driver, so the core has ended
// by the time the folders are removed.
struct Fixture {
  TempDir root;
  fs::path home = root / "home";
  fs::path tmp = root / "tmp";
  fs::path user = root / "home/.tarn/extensions";

  Fixture() {
    // Creates the home folder as well, being its parent.
    fs::create_directories(user);
    fs::create_directories(tmp);
  }
  // TARN_NODE_BINARY is removed by default, so a value in the environment of whoever runs the
  // tests cannot change which Node is found. A test that sets the variable itself passes an empty
  // `unset`.
  Driver driver(std::vector<std::pair<std::string, std::string>> env = {},
                std::vector<std::string> unset = {"TARN_NODE_BINARY"}) {
    DriverOptions o;
    o.home = home;
    o.env = std::move(env);
    // Sends the core's temporary files into this fixture's own folder, so the counts of init
    // folders below see nothing from other tests or programs.
    o.env.emplace_back("TMPDIR", tmp.string());
    o.unset_env = std::move(unset);
    return Driver(std::move(o));
  }
  // The hosts' init-data folders in the temporary folder.
  std::vector<fs::path> init_folders() const {
    // Also finds a folder whose file is already gone, which `init_files` would miss; the checks
    // that nothing is left therefore use this one.
    std::vector<fs::path> out;
    for (const auto& folder : fs::directory_iterator(tmp))
      if (folder.path().filename().string().starts_with("tarn-ext-host-"))
        out.push_back(folder.path());
    return out;
  }
  // The hosts' init-data files, each in a folder of its own in the temporary folder.
  std::vector<fs::path> init_files() const {
    std::vector<fs::path> out;
    for (const auto& folder : fs::directory_iterator(tmp))
      if (folder.path().filename().string().starts_with("tarn-ext-host-"))
        for (const auto& e : fs::directory_iterator(folder.path()))
          if (e.path().filename().string().starts_with("tarn-init-"))
            out.push_back(e.path());
    return out;
  }
};

// Talks to a host's WebSocket with a Node client: sends `first` (the hello), then each request in
// turn, printing every message received as one line and {"closed":code} at the end.
std::vector<Value> ws_exchange(const fs::path& dir, const std::string& endpoint, const Value& first,
                               const std::vector<Value>& requests) {
  // The client sends a request only after a message has arrived, so answers come back in the order
  // of the requests. Its first request waits for the reply to the hello. When none are left it
  // closes with 1000; a host that refuses the hello closes first, and its code is printed instead.
  write_file(dir / "client.cjs", R"(
    const WebSocket = require('ws');
    const [endpoint, first, requests] = [process.argv[2], process.argv[3], JSON.parse(process.argv[4])];
    const ws = new WebSocket(endpoint);
    let next = 0;
    const sendNext = () => {
      if (next < requests.length) ws.send(JSON.stringify(requests[next++]));
      else ws.close(1000);
    };
    ws.on('open', () => ws.send(first));
    ws.on('message', (d) => { console.log(d.toString()); sendNext(); });
    ws.on('close', (code) => { console.log(JSON.stringify({ closed: code })); process.exit(0); });
    ws.on('error', (e) => { console.log(JSON.stringify({ error: e.message })); process.exit(0); });
  )");
  // Single quotes keep the shell from changing anything in the JSON. A quote inside is written by
  // closing, escaping and reopening: it's becomes 'it'\''s'.
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s)
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  Value reqs = json::Array{};
  for (const auto& r : requests)
    reqs.push_back(r);
  // NODE_PATH lets the client load `ws` from the host's own modules, since the script lies in a
  // temporary folder without any. `node` itself comes from PATH. A string as `first` is sent as it
  // is, anything else as its JSON text.
  const std::string cmd =
      "NODE_PATH=" + quote((build_resources() / "extension-host/node_modules").string()) +
      " node " + quote((dir / "client.cjs").string()) + " " + quote(endpoint) + " " +
      quote(first.is_string() ? first.get<std::string>() : json::to_string(first)) + " " +
      quote(json::to_string(reqs));
  std::vector<Value> out;
  // If the client cannot be started the list is empty, which callers have to check before they use
  // its elements.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char line[65536];
  // Lines that are not JSON are skipped. A message has to fit the buffer, as a longer one would be
  // read in pieces that do not parse.
  while (fgets(line, sizeof line, p))
    if (auto v = json::parse(line))
      out.push_back(*v);
  pclose(p);
  return out;
}

// The session id is the host's admission check. It comes from the status command, so each new host
// needs a new hello.
Value hello(const std::string& session) {
  Value v = json::Object{};
  v["type"] = "hello";
  v["sessionId"] = session;
  return v;
}

// The extension id is left out when empty, as for `listExtensions`, instead of being sent as an
// empty string.
Value request(int id, const std::string& type, const std::string& ext = {}) {
  Value v = json::Object{};
  v["id"] = id;
  v["type"] = type;
  if (!ext.empty())
    v["extensionId"] = ext;
  return v;
}

TEST(ExtensionHost, BootstrapHelloActivateStatusStopRestartWithRealNode) {
  Fixture f;
  // A real extension whose activate writes into its global storage folder and its own folder.
  const fs::path ext = f.user / "demo";
  // `main` has no .js ending although the file has one, so activation must resolve it as Node
  // does. The display name differs from the name in case, which shows below which of them is
  // reported.
  write_file(ext / "package.json", R"({"name":"demo","publisher":"acme","version":"1.2.3",
    "displayName":"Demo","main":"./out/extension","activationEvents":["*"],"contributes":{"commands":[]}})");
  // Each step leaves a file behind: activation, disposal of the subscription and deactivation. The
  // process id tells where the code ran, and the storage folder is written to without being
  // created here.
  write_file(ext / "out/extension.js", R"(
    const fs = require('fs'), path = require('path');
    exports.activate = async (context) => {
      fs.writeFileSync(path.join(context.globalStoragePath, 'activated.txt'), context.extensionPath);
      fs.writeFileSync(path.join(context.extensionPath, 'pid.txt'), String(process.pid));
      context.subscriptions.push({ dispose() { fs.writeFileSync(path.join(context.extensionPath, 'disposed.txt'), 'y'); } });
    };
    exports.deactivate = () => fs.writeFileSync(path.join(__dirname, '..', 'deactivated.txt'), 'y');
  )");
  auto d = f.driver();

  auto boot = d.call("extension_platform_bootstrap");
  ASSERT_TRUE(boot) << boot.error();
  const Value& b = *boot;
  EXPECT_EQ(b.size(), 9u);
  EXPECT_EQ(b["sessionKind"], "local");
  EXPECT_EQ(b["transport"]["kind"], "websocket");
  const std::string endpoint = b["transport"]["endpoint"].get<std::string>();
  // The port varies from run to run, so only the form is checked: the loopback address, some port
  // and a bare path.
  EXPECT_TRUE(std::regex_match(endpoint, std::regex(R"(^ws://127\.0\.0\.1:\d+/$)"))) << endpoint;
  EXPECT_EQ(b["runtime"]["source"], "system");
  EXPECT_EQ(b["runtime"]["bundled"], false);
  // A Node found through PATH is given by its bare name, not as a full path.
  EXPECT_EQ(b["runtime"]["path"], "node");
  EXPECT_TRUE(b["runtime"]["version"].get<std::string>().starts_with("v"));
  EXPECT_EQ(b["serverScript"], (build_resources() / "extension-host/server.cjs").string());
  ASSERT_EQ(b["extensions"].size(), 1u);
  const Value& e = b["extensions"][0];
  // The id is publisher and name joined by a dot, the name is the display name, and `contributes`
  // is cut down to its keys: {"commands":[]} becomes ["commands"]. `main` stays as the manifest
  // wrote it, without .js.
  EXPECT_EQ(
      json::to_string(e),
      R"({"activationEvents":["*"],"browser":null,"contributes":["commands"],"id":"acme.demo",)"
      R"("kind":"node","location":")" +
          fs::canonical(ext).string() +
          R"(","main":"./out/extension","name":"Demo","version":"1.2.3","wasmBinary":null})");
  // The init data is JSON text inside the JSON answer, so it has to be parsed a second time.
  auto init = json::parse(b["initDataJson"].get<std::string>());
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["extensions"][0]["identifier"]["id"], "acme.demo");
  EXPECT_EQ(f.init_files().size(), 1u);
  // No WebAssembly extension: no ready event.
  EXPECT_FALSE(d.wait_event("tarn-wasm-extensions-ready", 300ms));

  // Bootstrapping again while the host lives gives the same endpoint; a new host would also have
  // written a second init file.
  auto again = d.call("extension_platform_bootstrap");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["transport"]["endpoint"], endpoint);
  EXPECT_EQ(f.init_files().size(), 1u); // the live host was kept: no new start

  auto status = d.call("extension_platform_status");
  ASSERT_TRUE(status) << status.error();
  // `restartCount` is 1 after the first start: the start itself is counted, and the second
  // bootstrap did not add to it.
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["restartCount"], 1);
  EXPECT_EQ((*status)["totalCrashes"], 0);
  EXPECT_EQ((*status)["extensionCount"], 1);
  EXPECT_EQ(endpoint, "ws://127.0.0.1:" + std::to_string((*status)["port"].get<int>()) + "/");
  const std::string session = (*status)["sessionId"].get<std::string>();
  // The same session id names the init file and opens the WebSocket, which is why the access
  // rights of both file and folder are checked here.
  EXPECT_TRUE(f.init_files()[0].filename() == "tarn-init-" + session + ".json");
  EXPECT_EQ(fs::status(f.init_files()[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Other users cannot list the name that carries the session id.
  EXPECT_EQ(fs::status(f.init_files()[0].parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  // A wrong hello, or a request before the hello, closes with 1008 and runs nothing.
  auto wrong = ws_exchange(f.root.path(), endpoint, hello("not-the-session"), {});
  // The list must hold something before `back` may be used. The last line is the closing code,
  // whatever came before it.
  ASSERT_FALSE(wrong.empty());
  EXPECT_EQ(json::to_string(wrong.back()), R"({"closed":1008})");
  auto early = ws_exchange(f.root.path(), endpoint, request(1, "activate", "acme.demo"), {});
  ASSERT_FALSE(early.empty());
  EXPECT_EQ(json::to_string(early.back()), R"({"closed":1008})");
  // The early request was an activation. Without this file, the extension's code did not run
  // before the connection was closed.
  EXPECT_FALSE(fs::exists(ext / "pid.txt"));

  // Four requests give six lines: the ready message, one answer for each request, and the client's
  // own close with 1000.
  auto talk = ws_exchange(f.root.path(), endpoint, hello(session),
                          {request(1, "listExtensions"), request(2, "activate", "acme.demo"),
                           request(3, "activate", "nope"), request(4, "deactivate", "acme.demo")});
  ASSERT_EQ(talk.size(), 6u) << json::to_string(Value(talk));
  EXPECT_EQ(talk[0]["type"], "ready");
  EXPECT_EQ(talk[0]["sessionId"], session);
  const int host_pid = talk[0]["pid"].get<int>();
  EXPECT_EQ(talk[1]["ok"][0]["id"], "acme.demo");
  EXPECT_TRUE(talk[2]["ok"]["activationTimeMs"].is_number()) << json::to_string(talk[2]);
  // An unknown extension gives an error answer and leaves the connection open; the next request on
  // it still succeeds.
  EXPECT_EQ(talk[3]["error"], "unknown extension nope");
  EXPECT_EQ(talk[4]["ok"], nullptr);
  EXPECT_EQ(json::to_string(talk[5]), R"({"closed":1000})");
  // The host made the storage folder under the home folder, and the extension was given its own
  // path with symbolic links resolved.
  EXPECT_EQ(read_file(f.home / ".tarn/data/User/globalStorage/acme.demo/activated.txt"),
            fs::canonical(ext).string());
  // The extension ran inside the host process itself, the one that announced its pid in the ready
  // message.
  EXPECT_EQ(read_file(ext / "pid.txt"), std::to_string(host_pid));
  // Deactivating runs the extension's own function and also disposes what it put into its
  // subscriptions; each leaves its own file.
  EXPECT_TRUE(fs::exists(ext / "deactivated.txt"));
  EXPECT_TRUE(fs::exists(ext / "disposed.txt"));
  // The host is the core's one child, so nothing started while Node was being looked up is left
  // over.
  EXPECT_EQ(children_of(d.pid()), std::vector<int>{host_pid});

  // Stop ends the host; a second stop is a no-op.
  EXPECT_EQ(*d.call("extension_platform_stop"), nullptr);
  // Checked at once, without `wait_gone`: stop must not answer until the host has ended.
  EXPECT_TRUE(gone(host_pid));
  EXPECT_EQ(*d.call("extension_platform_stop"), nullptr);
  auto stopped = d.call("extension_platform_status");
  ASSERT_TRUE(stopped);
  // After a stop the port, session and uptime are null and the counters are back at 0, while the
  // number of extensions found is kept.
  EXPECT_EQ(json::to_string(*stopped),
            R"({"extensionCount":1,"port":null,"restartCount":0,"running":false,"sessionId":null,)"
            R"("totalCrashes":0,"uptimeSecs":null})");

  // Restart: a new session, the count still 1.
  auto restarted = d.call("extension_platform_restart");
  // A restart also works when no host is running, and then simply starts one.
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ((*restarted)["running"], true);
  // The stop set the count to 0 and this start raised it to 1. The restarts below end at 1 again,
  // so the count starts over each time.
  EXPECT_EQ((*restarted)["restartCount"], 1);
  EXPECT_NE((*restarted)["sessionId"], session);
  // Uptime is in whole seconds, so a host that has just started shows 0, not null.
  EXPECT_EQ((*restarted)["uptimeSecs"], 0);
  auto restarted2 = d.call("extension_platform_restart");
  ASSERT_TRUE(restarted2) << restarted2.error();
  EXPECT_EQ((*restarted2)["restartCount"], 1);
  // The third start in a row: if the folders of stopped hosts stayed behind, three would be found
  // below, not one.
  auto restarted3 = d.call("extension_platform_restart");
  ASSERT_TRUE(restarted3) << restarted3.error();
  // Each stopped host's init folder went with it: only the live host's is left.
  ASSERT_EQ(f.init_files().size(), 1u);
  EXPECT_EQ(f.init_files()[0].filename(),
            "tarn-init-" + (*restarted3)["sessionId"].get<std::string>() + ".json");
  EXPECT_EQ(f.init_folders().size(), 1u);
  auto kids = children_of(d.pid());
  ASSERT_EQ(kids.size(), 1u);

  // A killed host shows as not running; the next start counts one crash, starts anew and removes
  // the dead host's folder.
  const std::string killed_session = (*restarted3)["sessionId"].get<std::string>();
  // The kill comes from outside, so the core is not told of it and has to find out by itself that
  // its host has died.
  ASSERT_EQ(kill(kids[0], SIGKILL), 0);
  // The status is asked for only after the process has ended; asked earlier, it could still see a
  // live host.
  ASSERT_TRUE(wait_gone(kids[0]));
  auto dead = d.call("extension_platform_status");
  ASSERT_TRUE(dead) << dead.error();
  // Asking for the status does not count the crash: `totalCrashes` is still 0 here and becomes 1
  // with the next start.
  EXPECT_EQ(json::to_string(*dead),
            R"({"extensionCount":1,"port":null,"restartCount":0,"running":false,"sessionId":null,)"
            R"("totalCrashes":0,"uptimeSecs":null})");
  // Bootstrap finds the dead host and starts another. Unlike the bootstrap with a live host, it
  // gives a new session and a new init file, and the old file is gone.
  auto reboot = d.call("extension_platform_bootstrap");
  ASSERT_TRUE(reboot) << reboot.error();
  auto after = d.call("extension_platform_status");
  EXPECT_EQ((*after)["totalCrashes"], 1);
  EXPECT_EQ((*after)["running"], true);
  EXPECT_NE((*after)["sessionId"], killed_session);
  ASSERT_EQ(f.init_files().size(), 1u);
  EXPECT_EQ(f.init_files()[0].filename(),
            "tarn-init-" + (*after)["sessionId"].get<std::string>() + ".json");

  // A stop leaves no folder at all.
  EXPECT_EQ(*d.call("extension_platform_stop"), nullptr);
  // Looks for the folders and not just the files, so an emptied folder left behind would be
  // noticed.
  EXPECT_TRUE(f.init_folders().empty());
  ASSERT_TRUE(d.call("extension_platform_bootstrap"));

  // Killing tarn ends the host: its standard input closes.
  kids = children_of(d.pid());
  // The pid has to be read before the core is killed, as the list of children disappears with it.
  ASSERT_EQ(kids.size(), 1u);
  // SIGKILL gives the core no chance to clean up or to stop the host, so the end of its standard
  // input is all that tells the host to go.
  ASSERT_EQ(kill(d.pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_gone(kids[0]));
}

// Extensions that write to standard output (which the core stops reading after the port line) do
// not end the host: their output goes to standard error.
TEST(ExtensionHost, ExtensionsWritingToStandardOutputLeaveTheHostRunning) {
  Fixture f;
  const fs::path ext = f.user / "noisy";
  write_file(ext / "package.json",
             R"({"name":"noisy","publisher":"acme","version":"1.0.0","main":"main.js"})");
  // Writes both during activation and 100 ms later from a timer, so output after the answer is
  // covered too. The file appears another 50 ms later, and can do so only if the host is still
  // alive.
  write_file(ext / "main.js", R"(
    const fs = require('fs'), path = require('path');
    exports.activate = () => {
      process.stdout.write('hello\n');
      console.log('console too');
      setTimeout(() => {
        process.stdout.write('later\n');
        // Written once a failed write would have ended the host.
        setTimeout(() => fs.writeFileSync(path.join(__dirname, 'after.txt'), 'y'), 50);
      }, 100);
    };
  )");
  auto d = f.driver();
  auto boot = d.call("extension_platform_bootstrap");
  ASSERT_TRUE(boot) << boot.error();
  const std::string endpoint = (*boot)["transport"]["endpoint"].get<std::string>();
  const std::string session =
      (*d.call("extension_platform_status"))["sessionId"].get<std::string>();
  // One request gives three lines: ready, the answer and the close.
  auto talk =
      ws_exchange(f.root.path(), endpoint, hello(session), {request(1, "activate", "acme.noisy")});
  ASSERT_EQ(talk.size(), 3u) << json::to_string(Value(talk));
  EXPECT_TRUE(talk[1]["ok"]["activationTimeMs"].is_number()) << json::to_string(talk[1]);
  const int host_pid = talk[0]["pid"].get<int>();
  // The file is due about 150 ms after activation. The long deadline matters only on a slow
  // machine or when the host has died.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(ext / "after.txt") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(ext / "after.txt"));
  // A second connection with the same session id is accepted, and the extension is still active:
  // its state belongs to the host and not to the connection.
  auto again = ws_exchange(f.root.path(), endpoint, hello(session), {request(2, "listExtensions")});
  ASSERT_EQ(again.size(), 3u) << json::to_string(Value(again));
  EXPECT_EQ(again[1]["ok"][0]["active"], true);
  EXPECT_FALSE(gone(host_pid));
  auto status = d.call("extension_platform_status");
  EXPECT_EQ((*status)["running"], true);
  // The unchanged session shows that this is the first host still running, not a replacement
  // started in the meantime.
  EXPECT_EQ((*status)["sessionId"], session);
}

// Every normal end of the core removes the init folder of the host it was running.
TEST(ExtensionHost, TheCoresEndRemovesTheHostsInitFolder) {
  // 0 stands for closing the core's input, the other way for it to end normally.
  for (const int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig == 0 ? "end of input" : "SIGTERM");
    Fixture f;
    auto d = f.driver();
    ASSERT_TRUE(d.call("extension_platform_bootstrap"));
    // One folder must exist before the end; otherwise the final check for none would pass without
    // anything having been removed.
    ASSERT_EQ(f.init_folders().size(), 1u);
    // Read while the core is alive, since its children can no longer be listed through it
    // afterwards.
    const auto kids = children_of(d.pid());
    ASSERT_EQ(kids.size(), 1u);
    if (sig == 0) {
      EXPECT_EQ(d.close(), 0);
    } else {
      ASSERT_EQ(::kill(d.pid(), sig), 0);
      // An ending by signal is reported as 128 + 15 = 143 for SIGTERM, while the end of input
      // gives 0.
      EXPECT_EQ(d.wait_exit(60s), 128 + sig);
    }
    EXPECT_TRUE(wait_gone(kids[0]));
    EXPECT_TRUE(f.init_folders().empty());
  }
}

TEST(ExtensionHost, InitDataCommandAnswersTheDocumentAsText) {
  Fixture f;
  // Three kinds of extension: one with a Node entry, a theme without any code, and a WebAssembly
  // one. Only the first belongs in the document for the Node host.
  write_file(f.user / "a/package.json",
             R"({"name":"a","version":"1","publisher":"p","main":"m.js"})");
  write_file(f.user / "a/m.js", "");
  write_file(f.user / "theme/package.json", R"({"name":"theme","publisher":"p"})"); // no entry
  write_file(f.user / "w/tarn.toml",
             "[extension]\nid='p.w'\nname='W'\nversion='1.0.0'\nwasm='w.wasm'\n");
  write_file(f.user / "w/w.wasm", "");
  auto d = f.driver();
  // Called twice so that the ids made anew for each document can be compared further down.
  auto one = d.call("extension_platform_init_data");
  auto two = d.call("extension_platform_init_data");
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(one->is_string());
  const std::string text = one->get<std::string>();
  // The text keeps the document's member order.
  std::vector<std::string> keys = {"version",   "commit",       "parentPid",     "environment",
                                   "workspace", "extensions",   "telemetryInfo", "logLevel",
                                   "loggers",   "logsLocation", "autoStart",     "remote",
                                   "uiKind"};
  // Each search begins where the previous key was found, so a key standing earlier than its
  // predecessor is not found and the test fails.
  std::size_t at = 0;
  for (const auto& k : keys) {
    const auto pos = text.find("\"" + k + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  const std::string user = fs::canonical(f.user).string();
  // The list closes right after "p.a", which shows that the theme and the WebAssembly extension
  // were left out. Inside `packageJson` the members are sorted, although the manifest has them in
  // another order; the document around it keeps its own order.
  EXPECT_NE(
      text.find(
          R"("extensions":[{"identifier":{"id":"p.a"},"extensionLocation":{"scheme":"file","path":")" +
          user +
          R"(/a","authority":""},"packageJson":{"main":"m.js","name":"a","publisher":"p","version":"1"},)"
          R"("isBuiltin":false,"isUnderDevelopment":false,"targetPlatform":"undefined"}],)"),
      std::string::npos)
      << text;
  auto v1 = json::parse(text);
  auto v2 = json::parse(two->get<std::string>());
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ((*v1)["version"], "1.93.0");
  // The parent is the core, the process that would start the host, and not the test.
  EXPECT_EQ((*v1)["parentPid"], d.pid());
  EXPECT_EQ((*v1)["logsLocation"]["path"], (f.home / ".tarn/data/logs").string());
  EXPECT_EQ((*v1)["environment"]["globalStorageHome"]["path"],
            (f.home / ".tarn/data/User/globalStorage").string());
  // All four ids differ between two calls on the same core, so none of them is kept from one
  // document to the next.
  for (const char* k : {"sessionId", "machineId", "sqmId", "devDeviceId"})
    EXPECT_NE((*v1)["telemetryInfo"][k], (*v2)["telemetryInfo"][k]) << k;
  EXPECT_TRUE(f.init_files().empty()); // the command writes no file and starts nothing
  EXPECT_TRUE(children_of(d.pid()).empty());
}

// A host that writes a standard-error line far longer than a line is kept: its first 65,536 bytes
// are kept, the rest up to its line feed dropped, and the next line read as usual.
TEST(ExtensionHost, LongStderrLineKeepsItsStart) {
  Fixture f;
  const fs::path resources = f.root / "resources";
  // 'ab' repeated 16 * 1024 * 1024 times makes a line of 32 MiB. The stub exits after the write
  // has been flushed and without sending a port, so the start fails and its error carries the
  // standard-error lines.
  write_file(resources / "extension-host/server.cjs",
             "process.stderr.write('ab'.repeat(16 * 1024 * 1024) + '\\nend\\n', () => "
             "setTimeout(() => process.exit(1), 1000));\n");
  auto d = f.driver({{"TARN_RESOURCE_DIR", resources.string()}});
  auto r = d.call("extension_platform_bootstrap");
  ASSERT_FALSE(r);
  std::string kept;
  // 32,768 pairs make the 65,536 bytes that are kept. The short line after it shows that reading
  // went on at the right place.
  for (int i = 0; i < 65536 / 2; ++i)
    kept += "ab";
  const std::string tail = " stderr: " + kept + " | end";
  // A failure prints just the first 200 characters, because the whole message is over 64 KiB long.
  EXPECT_TRUE(r.error().ends_with(tail)) << r.error().substr(0, 200);
  EXPECT_TRUE(children_of(d.pid()).empty());
}

// Host scripts that fail the start, each with the exact error and no process left behind.
TEST(ExtensionHost, StubHostsGiveEveryStartFailure) {
  // The line breaks are written as backslash and n, to be read by the stub's JavaScript; a real
  // one would break its quoted string.
  std::string many;
  for (int i = 1; i <= 250; ++i)
    many += "line" + std::to_string(i) + (i < 250 ? "\\n" : "");
  // Of 250 lines the first 200 are expected in the error and the last 50 are dropped. Matching the
  // whole message makes sure that no further line follows.
  std::string first200 = "line1";
  for (int i = 2; i <= 200; ++i)
    first200 += " \\| line" + std::to_string(i); // a regex: the bar escaped
  struct Case {
    std::string name;
    std::string script;   // after writing its pid to $STUB_PID_FILE
    std::string expected; // regex; INIT stands for the init-data file
  };
  // Stubs with `setInterval` stay alive after their bad line, so the core has to end them itself.
  // In the third case a `sleep` keeps standard output open for 600 s after the host's exit, so the
  // exit must be noticed without waiting for end of file. The last stub delays its port line by
  // 200 ms, which gives its standard-error line time to arrive first.
  const Case cases[] = {
      {"empty line", "process.stdout.write('\\n'); setInterval(() => {}, 1000);",
       R"(bad port message: EOF while parsing a value at line 1 column 0 \(got ""\)\.)"},
      {"three stderr lines then exit",
       "process.stderr.write('one\\ntwo\\r\\nthree\\n'); process.exit(3);",
       R"(extension host exited before sending port message \(init_data_file=INIT\)\. stderr: one \| two \| three)"},
      {"exit while a child holds standard output",
       "require('child_process').spawn('sleep', ['600'], {stdio: ['ignore', 'inherit', "
       "'ignore']}); process.stderr.write('bye\\n'); process.exit(3);",
       R"(extension host exited before sending port message \(init_data_file=INIT\)\. stderr: bye)"},
      {"250 stderr lines then exit", "process.stderr.write('" + many + "\\n'); process.exit(1);",
       R"(extension host exited before sending port message \(init_data_file=INIT\)\. stderr: )" +
           first200},
      {"invalid UTF-8",
       "process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x0a])); setInterval(() => {}, 1000);",
       R"(failed to read extension host port: stream did not contain valid UTF-8)"},
      {"not JSON, with stderr",
       "console.error('bad\\xff'); setTimeout(() => process.stdout.write('port: \"1\"\\n'), 200); "
       "setInterval(() => {}, 1000);",
       R"(bad port message: expected value at line 1 column 1 \(got "port: \\"1\\""\)\. stderr: bad.*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path resources = f.root / "resources";
    // The pid is written before the case's own code runs, because a failed bootstrap gives no
    // other way to learn which process to look for.
    write_file(resources / "extension-host/server.cjs",
               "require('fs').writeFileSync(process.env.STUB_PID_FILE, String(process.pid));\n" +
                   c.script);
    const fs::path pid_file = f.root / "stub.pid";
    auto d =
        f.driver({{"TARN_RESOURCE_DIR", resources.string()}, {"STUB_PID_FILE", pid_file.string()}});
    auto r = d.call("extension_platform_bootstrap");
    ASSERT_FALSE(r);
    // The failed start removed its init folder once its host had ended.
    EXPECT_TRUE(f.init_folders().empty());
    std::string pattern = c.expected;
    // Puts the real location in place of INIT: a folder ending in six random characters and a file
    // named by a 36-character session id. Cases without INIT are left as they are.
    if (const auto at = pattern.find("INIT"); at != std::string::npos)
      pattern.replace(
          at, 4, (f.tmp / "tarn-ext-host-[A-Za-z0-9]{6}/tarn-init-[0-9a-f-]{36}\\.json").string());
    EXPECT_TRUE(std::regex_match(r.error(), std::regex(pattern))) << r.error();
    ASSERT_TRUE(fs::exists(pid_file));
    // Follows the stub by its own pid and not through the core's children, so a host that the core
    // had merely lost track of would still be found.
    EXPECT_TRUE(wait_gone(std::stoi(read_file(pid_file))));
    EXPECT_TRUE(children_of(d.pid()).empty());
    auto status = d.call("extension_platform_status");
    // A failed start leaves the core in its stopped state, still answering commands.
    EXPECT_EQ((*status)["running"], false);
  }
}

TEST(ExtensionHost, PortLineWithSpacesAndCarriageReturnIsAccepted) {
  Fixture f;
  const fs::path resources = f.root / "resources";
  // Nothing listens on this port and the start still succeeds: the core takes the number from the
  // line without connecting to it.
  write_file(resources / "extension-host/server.cjs",
             "process.stdout.write(' {\"port\":8123}\\r\\n'); " + kEndWithStdin);
  auto d = f.driver({{"TARN_RESOURCE_DIR", resources.string()}});
  auto r = d.call("extension_platform_bootstrap");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["transport"]["endpoint"], "ws://127.0.0.1:8123/");
  auto kids = children_of(d.pid());
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(*d.call("extension_platform_stop"), nullptr);
  // The stub ends when its standard input closes, and stop has waited for that before answering.
  EXPECT_TRUE(gone(kids[0]));
}

TEST(ExtensionHost, NodeLookup) {
  // A minimal host that reports a port at once and then waits for the end of its input; these
  // cases are about which Node runs it.
  const std::string stub = "process.stdout.write('{\"port\":1}\\n'); " + kEndWithStdin;
  {
    SCOPED_TRACE("no Node anywhere");
    Fixture f;
    write_file(f.root / "resources/extension-host/server.cjs", stub);
    fs::create_directories(f.root / "empty-bin");
    // PATH leads to an empty folder and TARN_NODE_BINARY is unset by default, and the resources
    // hold no Node either, so each place to look comes up empty.
    auto d = f.driver({{"TARN_RESOURCE_DIR", (f.root / "resources").string()},
                       {"PATH", (f.root / "empty-bin").string()}});
    auto r = d.call("extension_platform_bootstrap");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Node runtime not found. Bundle Node with TARN or install Node.js (>=18).");
    // Without Node the start fails before any init data is written.
    EXPECT_TRUE(f.init_files().empty());
  }
  {
    SCOPED_TRACE("TARN_NODE_BINARY missing, then PATH");
    Fixture f;
    write_file(f.root / "resources/extension-host/server.cjs", stub);
    // The empty last argument keeps the variable from being unset again. Its file does not exist,
    // and the search goes on to PATH instead of failing.
    auto d = f.driver({{"TARN_RESOURCE_DIR", (f.root / "resources").string()},
                       {"TARN_NODE_BINARY", (f.root / "no-such-node").string()}},
                      {});
    auto r = d.call("extension_platform_bootstrap");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["runtime"]["source"], "system");
  }
  {
    SCOPED_TRACE("TARN_NODE_BINARY not runnable, then PATH; the host runs on PATH's Node only");
    Fixture f;
    write_file(f.root / "resources/extension-host/server.cjs", stub);
    // The file exists but has no execute permission and is not a program, so a test for existence
    // alone would choose it wrongly.
    write_file(f.root / "not-runnable", "not a program\n");
    auto d = f.driver({{"TARN_RESOURCE_DIR", (f.root / "resources").string()},
                       {"TARN_NODE_BINARY", (f.root / "not-runnable").string()}},
                      {});
    auto r = d.call("extension_platform_bootstrap");
    ASSERT_TRUE(r) << r.error();
    // The answer names the Node that really runs the host, not the unusable one from the variable.
    EXPECT_EQ(json::to_string((*r)["runtime"]["path"]), R"("node")");
    auto kids = children_of(d.pid());
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(*d.call("extension_platform_stop"), nullptr);
    EXPECT_TRUE(gone(kids[0]));
  }
  {
    SCOPED_TRACE("bundled Node that fails --version still counts");
    Fixture f;
    write_file(f.root / "resources/extension-host/server.cjs", stub);
    const fs::path node = f.root / "resources/node/node";
    // Asked for its version, this script prints one and exits with 3; called in any other way, it
    // passes its arguments on to the real Node from PATH. The printed version is still reported,
    // and the failure code does not rule the bundled Node out.
    write_file(node, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v99.0.0-test; exit 3; fi\n"
                     "exec node \"$@\"\n");
    // The file needs execute permission to count as a bundled Node that can be started.
    fs::permissions(node, fs::perms::owner_all);
    auto d = f.driver({{"TARN_RESOURCE_DIR", (f.root / "resources").string()}});
    auto r = d.call("extension_platform_bootstrap");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::to_string((*r)["runtime"]),
              R"({"bundled":true,"path":")" + node.string() +
                  R"(","source":"bundled","version":"v99.0.0-test"})");
  }
  {
    SCOPED_TRACE("script missing");
    Fixture f;
    fs::create_directories(f.root / "resources");
    // The resource folder exists but holds no host script. The error must name the full path that
    // was tried.
    auto d = f.driver({{"TARN_RESOURCE_DIR", (f.root / "resources").string()},
                       {"TARN_NODE_BINARY", "/usr/bin/node"}},
                      {});
    auto r = d.call("extension_platform_bootstrap");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "extension host script not found at " +
                             (f.root / "resources/extension-host/server.cjs").string());
  }
}

TEST(ExtensionHost, WasmExtensionsAreLoadedInTheBackgroundAndReported) {
  Fixture f;
  // Three manifests with ids p.a, p.b and p.c, each pointing to an x.wasm that is created empty
  // below.
  for (const char* id : {"a", "b", "c"})
    write_file(f.user / id / "tarn.toml", std::string("[extension]\nid='p.") + id +
                                              "'\nname='W'\nversion='1.0.0'\nwasm='x.wasm'\n");
  for (const char* id : {"a", "b", "c"})
    write_file(f.user / id / "x.wasm", "");
  auto d = f.driver();
  auto r = d.call("extension_platform_bootstrap");
  ASSERT_TRUE(r) << r.error();
  // The answer lists the WebAssembly extensions although the Node host does not run them.
  EXPECT_EQ((*r)["extensions"].size(), 3u);
  EXPECT_EQ((*r)["extensions"][0]["kind"], "wasm");
  EXPECT_EQ((*r)["extensions"][0]["wasmBinary"], "x.wasm");
  // The event arrives apart from the bootstrap's answer, so it has to be waited for. Its payload
  // is the bare number of extensions, 3, even though their binaries are empty files.
  auto ready = d.wait_event("tarn-wasm-extensions-ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload, 3);
  auto init = json::parse((*r)["initDataJson"].get<std::string>());
  // The init data for the Node host leaves them all out, unlike the list in the answer.
  EXPECT_EQ((*init)["extensions"].size(), 0u);
}

} // namespace
} // namespace tarn::test

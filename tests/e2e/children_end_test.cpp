// The core's children end with the core: a real `tarn --headless` that started clangd, an
// lldb debug adapter with its debuggee, an MCP server and Chromium is killed with SIGKILL, and
// none of them survives; a core that ends normally (at end of input, or on SIGTERM, SIGINT or
// SIGHUP) takes along a running debuggee, git's helpers, exec and terminal children, and a
// language server that ignores the end of its input with what that server started in its process
// group; the browser's profile folder goes too.
// The core's processes are found in /proc by descent and by a marker in the environment they
// inherit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/write.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

std::string everything() {
  return std::string(TARN_SOURCE_DIR) +
         "/third_party/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// The "lldb" adapter (lldb-vscode-16 found as "lldb-dap" on PATH) launching `sleep 600`.
std::expected<Value, std::string> start_lldb_on_sleep(Driver& d) {
  return d.call("dap_start_adapter",
                Value::object({{"typeName", "lldb"},
                               {"config", Value::object({{"name", "run"},
                                                         {"type", "lldb"},
                                                         {"request", "launch"},
                                                         {"program", "/bin/sleep"},
                                                         {"args", Value::array({"600"})}})}}));
}

// In `t`: bin/ with lldb-vscode-16 as the "lldb" entry and Chromium without its sandbox (the
// tests run as root), tmp/ for TMPDIR and ws/ as a workspace; the options of a core that uses
// them and carries `marker` ("NAME=value") in its environment.
DriverOptions lay_out_real_peers(const TempDir& t, const std::string& marker) {
  fs::create_directories(t / "bin");
  fs::create_symlink("/usr/bin/lldb-vscode-16", t / "bin/lldb-dap");
  write_file(t / "bin/chromium", "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox \"$@\"\n");
  fs::permissions(t / "bin/chromium", fs::perms::owner_all);
  fs::create_directories(t / "tmp");
  fs::create_directories(t / "ws");
  DriverOptions o;
  o.env = {{"PATH", (t / "bin").string() + ":" + std::getenv("PATH")},
           {"TMPDIR", (t / "tmp").string()},
           {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}};
  return o;
}

// Chromium on a blank page, clangd on the workspace and lldb running `sleep 600`; the first
// failure's text, or nothing.
std::string start_real_peers(Driver& d, const TempDir& t) {
  auto browser =
      d.call("driver.browser_tool", Value{{"run", "r"},
                                          {"tool", "browser_open"},
                                          {"arguments", Value{{"url", "about:blank"}}},
                                          {"browserExe", (t / "bin/chromium").string()}});
  if (!browser)
    return browser.error();
  const std::string root = "file://" + (t / "ws").string();
  auto server =
      d.call("lsp_start_server",
             Value::object({{"args", Value::object({{"languageId", "cpp"}, {"rootUri", root}})}}));
  if (!server)
    return server.error();
  auto adapter = start_lldb_on_sleep(d);
  return adapter ? std::string() : adapter.error();
}

TEST(ChildrenEnd, NoneSurvivesTheCoresSigkill) {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/clangd") ||
      !fs::exists("/usr/bin/lldb-vscode-16") || !fs::exists(everything()))
    GTEST_SKIP() << "chromium, clangd, lldb-vscode-16 or the MCP test server is missing";
  TempDir t;
  const std::string marker = "TARN_CHILD_MARKER=core-kill-" + std::to_string(::getpid());
  DriverOptions o = lay_out_real_peers(t, marker);
  write_file(t / "home/.config/tarn/mcp.json",
             R"({"mcpServers":{"ev":{"command":"node","args":[")" + everything() +
                 R"(","stdio"]}}})");
  o.home = t / "home";
  Driver d(std::move(o));

  ASSERT_EQ(start_real_peers(d, t), "");
  // The MCP server lives while its tool call runs (the call is never answered in time).
  d.send("driver.mcp_run",
         Value{{"root", (t / "ws").string()},
               {"calls",
                Value::array({Value{{"name", "mcp__ev__trigger-long-running-operation"},
                                    {"arguments", Value{{"duration", 600}, {"steps", 1}}}}})}});
  std::vector<Found> running;
  eventually([&] {
    running = started_by(d.pid(), marker);
    return has(running, "node") && has(running, "sleep");
  });
  for (const char* comm : {"tarn", "clangd", "lldb-dap", "sleep", "node", "chromium"})
    EXPECT_TRUE(has(running, comm)) << comm << " is not running";

  // The debuggee is lldb's: once lldb has let it run, lldb leaves it running when it loses its
  // client, and after a SIGKILL nothing of the core is left to end a grandchild in a group of
  // its own (a core that ends normally does end it, below). Every process the core started, and
  // lldb's debugger server, must end; the debuggee is ended here.
  const auto lldbs_debuggee = [](const Found& f) { return f.comm == "sleep"; };
  std::vector<UniqueFd> debuggee; // pinned, so the kill below never reaches a reused pid
  for (const auto& f : running)
    if (lldbs_debuggee(f))
      debuggee.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, f.pid, 0)));
  std::erase_if(running, lldbs_debuggee);

  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));
  // Nothing started later either.
  auto later = started_by(d.pid(), marker);
  std::erase_if(later, lldbs_debuggee);
  EXPECT_TRUE(all_end(later, std::chrono::seconds(60)));
  for (const auto& fd : debuggee)
    ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
}

// lldb lets its debuggee run on when it loses its client, and the debuggee leads a group of its
// own under lldb's debugger server: a core that ends normally ends it with the adapter's tree.
TEST(ChildrenEnd, RunningDebuggeeEndsWithACoreThatEndsNormally) {
  if (!fs::exists("/usr/bin/lldb-vscode-16"))
    GTEST_SKIP() << "lldb-vscode-16 is missing";
  TempDir t;
  const std::string marker = "TARN_CHILD_MARKER=core-end-debug-" + std::to_string(::getpid());
  fs::create_directories(t / "bin");
  fs::create_symlink("/usr/bin/lldb-vscode-16", t / "bin/lldb-dap");
  DriverOptions o;
  o.env = {{"PATH", (t / "bin").string() + ":" + std::getenv("PATH")},
           {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}};
  Driver d(std::move(o));
  auto adapter = start_lldb_on_sleep(d);
  ASSERT_TRUE(adapter) << adapter.error();
  // Once sleep sleeps, lldb has let it run past its start (where it stops it several times).
  std::vector<Found> running;
  pid_t debuggee = 0;
  eventually([&] {
    running = started_by(d.pid(), marker);
    for (const auto& f : running)
      if (f.comm == "sleep")
        debuggee = f.pid;
    return debuggee != 0 && proc_state(debuggee) == 'S';
  });
  ASSERT_NE(debuggee, 0) << "the debuggee did not start";
  ASSERT_EQ(proc_state(debuggee), 'S');
  EXPECT_TRUE(has(running, "lldb-dap"));

  EXPECT_EQ(d.close(), 0);
  EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));
}

// A listening socket on 127.0.0.1 that never answers (connections wait in its backlog).
struct SilentServer {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd.get(), 16) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
};

Value fake_server(const std::string& mode, const fs::path& log) {
  return Value::object(
      {{"args", Value::object({{"command", "/usr/bin/python3"},
                               {"args", Value::array({std::string(TARN_SOURCE_DIR) +
                                                          "/app/tests/data/fake_language_server.py",
                                                      mode, log.string()})},
                               {"rootUri", "file://" + log.parent_path().string()}})}});
}

// SIGTERM, SIGINT and SIGHUP end the core as end of input does, with status 128 + n: a language
// server with the helper in its group, an exec child with its own child, a terminal's shell, a
// git clone waiting on a silent server (with git's own helper), and a request in flight that is
// not waited for beyond the end's bound.
TEST(ChildrenEnd, EndSignalsEndTheCoreAsEndOfInputDoes) {
  SilentServer silent;
  ASSERT_NE(silent.port, 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir t;
    const std::string value =
        "core-signal-" + std::to_string(::getpid()) + "-" + std::to_string(sig);
    DriverOptions o;
    o.env = {{"TARN_CHILD_MARKER", value}};
    Driver d(std::move(o));
    ASSERT_TRUE(d.call("lsp_start_server", fake_server("deaf", t / "deaf.log")));
    auto never = d.call("lsp_start_server", fake_server("silent", t / "silent.log"));
    ASSERT_TRUE(never) << never.error();
    d.send("lsp_send_request",
           Value::object({{"serverId", (*never)["serverId"]}, {"method", "slow/never"}}));
    d.send("exec", Value::object({{"command", "/bin/sh"},
                                  {"args", Value::array({"-c", "sleep 600 & sleep 600"})},
                                  {"timeoutMs", 600000}}));
    ASSERT_TRUE(d.call("term_spawn", Value::object({{"shell", "/bin/sh"}})));
    d.send("git_clone",
           Value::object({{"url", "http://127.0.0.1:" + std::to_string(silent.port) + "/r.git"},
                          {"path", (t / "clone").string()}}));
    std::vector<Found> running;
    ASSERT_TRUE(eventually([&] {
      running = started_by(d.pid(), "TARN_CHILD_MARKER=" + value);
      return read_file(t / "silent.log").find("slow/never") != std::string::npos &&
             has(running, "git-remote-http") &&
             std::count_if(running.begin(), running.end(),
                           [](const Found& f) { return f.comm == "sleep"; }) >= 3;
    })) << running.size();
    std::erase_if(running, [&](const Found& f) { return f.pid == d.pid(); });
    ASSERT_EQ(::kill(d.pid(), sig), 0);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(60)), 128 + sig);
    EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));
  }
}

// The first signal's end waits for the request in flight (up to its bound); a second signal ends
// the core at once, with its own status.
TEST(ChildrenEnd, SecondSignalEndsTheCoreAtOnce) {
  TempDir t;
  Driver d;
  auto never = d.call("lsp_start_server", fake_server("silent", t / "silent.log"));
  ASSERT_TRUE(never) << never.error();
  d.send("lsp_send_request",
         Value::object({{"serverId", (*never)["serverId"]}, {"method", "slow/never"}}));
  ASSERT_TRUE(eventually(
      [&] { return read_file(t / "silent.log").find("slow/never") != std::string::npos; }));
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  // The core has taken the first signal once its end's timer thread runs.
  ASSERT_TRUE(eventually([&] {
    for (pid_t task : process::numbered_entries("/proc/" + std::to_string(d.pid()) + "/task"))
      if (proc_text(d.pid(), ("task/" + std::to_string(task) + "/comm").c_str()) == "tarn-end\n")
        return true;
    return false;
  }));
  ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(60)), 128 + SIGINT);
}

// Chromium, clangd and lldb's running debuggee end with a core sent SIGTERM, and the browser's
// profile folder is removed.
TEST(ChildrenEnd, RealPeersEndWithACoreSentSigterm) {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/clangd") ||
      !fs::exists("/usr/bin/lldb-vscode-16"))
    GTEST_SKIP() << "chromium, clangd or lldb-vscode-16 is missing";
  TempDir t;
  const std::string marker = "TARN_CHILD_MARKER=core-sigterm-" + std::to_string(::getpid());
  DriverOptions o = lay_out_real_peers(t, marker);
  Driver d(std::move(o));
  ASSERT_EQ(start_real_peers(d, t), "");
  std::vector<Found> running;
  ASSERT_TRUE(eventually([&] {
    running = started_by(d.pid(), marker);
    const pid_t debuggee = [&] {
      for (const auto& f : running)
        if (f.comm == "sleep")
          return f.pid;
      return pid_t{0};
    }();
    return debuggee != 0 && proc_state(debuggee) == 'S';
  }));
  for (const char* comm : {"clangd", "lldb-dap", "chromium"})
    EXPECT_TRUE(has(running, comm)) << comm << " is not running";
  auto profiles = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(t / "tmp"))
      if (e.path().filename().string().starts_with("tarn-browser-"))
        out.push_back(e.path());
    return out;
  };
  EXPECT_FALSE(profiles().empty());
  std::erase_if(running, [&](const Found& f) { return f.pid == d.pid(); });
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(60)), 128 + SIGTERM);
  EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));
  EXPECT_TRUE(profiles().empty());
}

TEST(ChildrenEnd, ServerThatIgnoresEndOfInputEndsWithTheCore) {
  TempDir t;
  const std::string marker = "TARN_CHILD_MARKER=core-exit-" + std::to_string(::getpid());
  DriverOptions o;
  o.env = {{marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}};
  Driver d(std::move(o));
  // The server keeps running after its input ends and has started a helper in its group.
  auto server = d.call(
      "lsp_start_server",
      Value::object(
          {{"args",
            Value::object({{"command", "/usr/bin/python3"},
                           {"args", Value::array({std::string(TARN_SOURCE_DIR) +
                                                      "/app/tests/data/fake_language_server.py",
                                                  "deaf", (t / "log").string()})},
                           {"rootUri", "file://" + t.path().string()}})}}));
  ASSERT_TRUE(server) << server.error();
  const auto running = started_by(d.pid(), marker);
  ASSERT_TRUE(has(running, "python3"));
  ASSERT_TRUE(has(running, "sleep"));
  EXPECT_EQ(d.close(), 0);
  EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));
}

} // namespace
} // namespace tarn::test

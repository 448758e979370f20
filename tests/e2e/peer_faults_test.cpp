// Peers that flood, stall or stop reading, through the headless driver: scripted language servers
// and debug adapters that write junk header blocks, stop reading their input, or end with a cut
// frame, and the stops that end them whatever a request holds. Each shows the core's memory
// staying flat (its VmHWM before and after), answers that come before a deadline, and no process
// left behind (found by descent and by a marker in their environment).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/write.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr long kFlatKib = 32 * 1024; // the junk of each test is 64 MiB or more

std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

std::string source(const std::string& rel) {
  return std::string(TARN_SOURCE_DIR) + "/" + rel;
}

// A core with a marker in its environment, which every process it starts inherits.
struct MarkedCore {
  TempDir dir;
  std::string marker;
  std::optional<Driver> d;
  explicit MarkedCore(const std::string& name,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
    const std::string value = name + "-" + std::to_string(::getpid());
    marker = "TARN_CHILD_MARKER=" + value;
    DriverOptions o;
    o.env = std::move(env);
    o.env.push_back({"TARN_CHILD_MARKER", value});
    d.emplace(std::move(o));
  }
  std::vector<Found> started() { return started_by(d->pid(), marker); }
  // What the core started (itself left out).
  std::vector<Found> children() {
    auto all = started();
    std::erase_if(all, [&](const Found& f) { return f.pid == d->pid(); });
    return all;
  }
  long hwm() { return proc_status_kib(d->pid(), "VmHWM"); }
};

// The bytes unread in the pipe that `pid` has as standard input.
int input_queued(pid_t pid) {
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK));
  int queued = 0;
  return fd.get() >= 0 && ::ioctl(fd.get(), FIONREAD, &queued) == 0 ? queued : -1;
}

// Whether a writer to the standard input of `pid`, which reads nothing more, is blocked: its
// pipe holds most of what a pipe takes (what the peer read before leaves part of a page unused).
bool input_full(pid_t pid) {
  return input_queued(pid) >= 48 * 1024;
}

pid_t pid_of(const std::vector<Found>& found, const std::string& comm) {
  for (const auto& f : found)
    if (f.comm == comm)
      return f.pid;
  return 0;
}

// ---- language servers

Value server_args(const std::string& mode, const fs::path& log) {
  return Value::object(
      {{"args",
        Value::object({{"command", "/usr/bin/python3"},
                       {"args", Value::array({source("app/tests/data/fake_language_server.py"),
                                              mode, log.string()})},
                       {"rootUri", "file:///tmp"}})}});
}

Value request(std::uint32_t server, const std::string& method, Value params = Value::object()) {
  return Value::object({{"serverId", server}, {"method", method}, {"params", std::move(params)}});
}

bool logged(const fs::path& log, const std::string& text) {
  return eventually([&] { return read_file(log).find(text) != std::string::npos; });
}

TEST(PeerFaults, LanguageServerJunkHeadersFailOneRequestAndCostNoMemory) {
  MarkedCore core("lsp-junk");
  Driver& d = *core.d;
  auto server = d.call("lsp_start_server", server_args("junk", core.dir / "log"));
  ASSERT_TRUE(server) << server.error();
  const std::uint32_t id = (*server)["serverId"].get<std::uint32_t>();
  ASSERT_TRUE(d.call("lsp_send_request", request(id, "warm/up")));
  const long before = core.hwm();
  // 64 MiB of header lines, then 64 MiB in one header line without its line feed: each fails the
  // request waiting for it, and the next request is answered.
  for (const char* junk : {"junk/lines", "junk/line"}) {
    EXPECT_EQ(answer(d.call("lsp_send_request", request(id, junk))), "failed to read header line")
        << junk;
    auto next = d.call("lsp_send_request", request(id, "after/junk"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)["method"], "after/junk");
  }
  EXPECT_LT(core.hwm() - before, kFlatKib);
  EXPECT_EQ(answer(d.call("lsp_stop_server", Value::object({{"serverId", id}}))), "ok:null");
  EXPECT_TRUE(all_end(core.children(), std::chrono::seconds(60)));
}

// A request waiting for an answer that never comes, and one blocked in its write to a server
// that stopped reading: the stop answers at once, the server and its group end at the stop's
// bound, and each request then fails as for a server that has exited.
TEST(PeerFaults, LanguageServerStopEndsTheServerWhateverARequestHolds) {
  MarkedCore core("lsp-stop");
  Driver& d = *core.d;
  auto silent = d.call("lsp_start_server", server_args("silent", core.dir / "silent.log"));
  ASSERT_TRUE(silent) << silent.error();
  const auto waiting = d.send("lsp_send_request", request(1, "slow/never"));
  ASSERT_TRUE(logged(core.dir / "silent.log", "slow/never"));
  const auto running = core.children();
  EXPECT_EQ(answer(d.call("lsp_stop_server", Value::object({{"serverId", 1}}))), "ok:null");
  EXPECT_EQ(answer(d.wait_answer(waiting)), "unexpected EOF while reading headers");
  EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));

  auto stuck = d.call("lsp_start_server", server_args("stuck", core.dir / "stuck.log"));
  ASSERT_TRUE(stuck) << stuck.error();
  const std::uint32_t id = (*stuck)["serverId"].get<std::uint32_t>();
  ASSERT_TRUE(eventually([&] { return has(core.children(), "sleep"); })) << [&] {
    std::string all;
    for (const auto& f : core.started())
      all += f.comm + " " + f.cmdline + "\n";
    return all;
  }();
  const pid_t server = pid_of(core.children(), "python3");
  const auto blocked = d.send(
      "lsp_send_request", request(id, "big", Value::object({{"text", std::string(1 << 20, 'x')}})));
  ASSERT_TRUE(eventually([&] { return input_full(server); })) << input_queued(server);
  const auto group = core.children();
  EXPECT_EQ(answer(d.call("lsp_stop_server", Value::object({{"serverId", id}}))), "ok:null");
  EXPECT_EQ(answer(d.wait_answer(blocked)), "failed to write to server stdin");
  EXPECT_EQ(answer(d.call("lsp_list_servers")), "ok:[]");
  EXPECT_TRUE(all_end(group, std::chrono::seconds(60)));
  EXPECT_EQ(d.close(), 0); // nothing in flight keeps the core
}

// A server that ends inside an answer while a process it started holds its pipes: the request
// waiting then fails with the cut body, and every later one with the end of the stream.
TEST(PeerFaults, LanguageServerThatEndedFailsLaterRequestsWithEndOfStream) {
  MarkedCore core("lsp-ended");
  Driver& d = *core.d;
  auto server = d.call("lsp_start_server", server_args("die-held", core.dir / "log"));
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(answer(d.call("lsp_send_request", request(1, "first"))), "failed to read message body");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(answer(d.call("lsp_send_request", request(1, "later"))),
              "unexpected EOF while reading headers");
  const auto left = core.children(); // the helper that held the pipes
  EXPECT_TRUE(has(left, "sleep"));
  EXPECT_EQ(answer(d.call("lsp_stop_server", Value::object({{"serverId", 1}}))), "ok:null");
  EXPECT_TRUE(all_end(left, std::chrono::seconds(60)));
}

// ---- debug adapters

// A PATH folder whose "debugpy-adapter" (the "python" entry) is the scripted adapter in `mode`.
struct ScriptedAdapter {
  TempDir bin;
  explicit ScriptedAdapter(const std::string& mode, const std::string& extra = "") {
    fs::create_symlink("/usr/bin/python3", bin / "python3");
    const std::string fake = source("components/tarn-dap/tests/data/fake_adapter.py");
    write_file(bin / "debugpy-adapter", "import runpy, sys\nsys.argv = ['" + fake + "', '" + mode +
                                            "', '" + (bin / "log").string() + "', '" + extra +
                                            "']\nrunpy.run_path('" + fake +
                                            "', run_name='__main__')\n");
    fs::permissions(bin / "debugpy-adapter", fs::perms::owner_all);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"PATH", bin.path().string() + ":/usr/bin:/bin"}};
  }
};

Value launch(Value config = Value::object()) {
  config["name"] = "x";
  config["type"] = "python";
  config["request"] = "launch";
  return Value::object({{"typeName", "python"}, {"config", std::move(config)}});
}

// A core whose "python" adapter is the scripted one in `mode`, and the answer to its start.
struct StartedAdapter {
  ScriptedAdapter adapter;
  MarkedCore core;
  std::expected<Value, std::string> started;
  StartedAdapter(const std::string& name, const std::string& mode)
      : adapter(mode), core(name, adapter.env()),
        started(core.d->call("dap_start_adapter", launch())) {}
};

TEST(PeerFaults, DebugAdapterJunkHeadersEndTheReaderAndCostNoMemory) {
  StartedAdapter a("dap-junk", "junk");
  ASSERT_TRUE(a.started) << a.started.error();
  MarkedCore& core = a.core;
  Driver& d = *core.d;
  const auto id = (*a.started)["adapterId"];
  const long before = core.hwm();
  const Value threads = Value::object({{"adapterId", id}, {"command", "threads"}});
  EXPECT_EQ(answer(d.call("dap_send_request", threads)), "response channel closed");
  EXPECT_EQ(answer(d.call("dap_send_request", threads)), "response channel closed");
  EXPECT_LT(core.hwm() - before, kFlatKib);
  const auto running = core.children();
  EXPECT_EQ(answer(d.call("dap_stop_adapter", Value::object({{"adapterId", id}}))), "ok:null");
  EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));
}

TEST(PeerFaults, DebugAdapterStopEndsAnAdapterThatStoppedReading) {
  StartedAdapter a("dap-stop", "deaf");
  ASSERT_TRUE(a.started) << a.started.error();
  MarkedCore& core = a.core;
  Driver& d = *core.d;
  const auto id = (*a.started)["adapterId"];
  const pid_t pid = pid_of(core.children(), "python3");
  const auto evaluate = d.send(
      "dap_send_request",
      Value::object({{"adapterId", id},
                     {"command", "evaluate"},
                     {"arguments", Value::object({{"expression", std::string(1 << 20, 'x')}})}}));
  ASSERT_TRUE(eventually([&] { return input_full(pid); })) << input_queued(pid);
  const auto running = core.children();
  EXPECT_EQ(answer(d.call("dap_stop_adapter", Value::object({{"adapterId", id}}))), "ok:null");
  EXPECT_EQ(answer(d.wait_answer(evaluate)), "response channel closed");
  EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));
  EXPECT_EQ(d.close(), 0);
}

// The launch step's write and answer share one limit: an adapter that answers "initialize" and
// then reads nothing more cannot take a large launch.
TEST(PeerFaults, DebugAdapterStartWhoseLaunchCannotBeWritten) {
  ScriptedAdapter adapter("deaf", "init");
  MarkedCore core("dap-start", adapter.env());
  Driver& d = *core.d;
  const auto start =
      d.send("dap_start_adapter",
             launch(Value::object({{"env", Value::object({{"BIG", std::string(1 << 20, 'x')}})}})));
  ASSERT_TRUE(eventually([&] { return has(core.children(), "python3"); }));
  const auto running = core.children();
  EXPECT_EQ(answer(d.wait_answer(start)), "debug adapter did not answer launch within 30 s");
  EXPECT_TRUE(all_end(running, std::chrono::seconds(60)));
}

} // namespace
} // namespace tarn::test

// The debug adapter client against a scripted adapter: skipped reverse requests and unknown
// events, event delivery, typed results, failed responses, many requests answered out of order,
// and the reader's end (huge length, a frame cut by exit, the adapter's exit while its child
// holds the output) failing waiting and later requests.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "proc_scan.hpp"
#include "tarn/dap/client.hpp"
#include "tarn/json/write.hpp"
#include "tarn/log.hpp"

namespace tarn::dap {
namespace {

namespace fs = std::filesystem;
const std::string kFake = std::string(TARN_TEST_DATA_DIR) + "/fake_adapter.py";

// Members are built in this order and rely on it: the thread starts io.run() while it is being
// constructed, so io and the work guard must already exist. Without the guard, run() would return
// as soon as it found no handlers.
struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    // Dropping the guard alone would leave run() busy as long as handlers are pending, so stop()
    // follows. The join has to come before the members go, because destroying a joinable
    // std::thread ends the program.
    work.reset();
    io.stop();
    thread.join();
  }
};

// Starts the scripted adapter with a mode and a log path, and connects a client to its pipes.
// Tests declare it after Runtime, so it is destroyed first, while the executor given to the reader
// still exists.
struct Fake {
  // The process id separates test programs running side by side, and the counter separates
  // adapters within one program: for pid 812 the first two names end in 812-0 and 812-1.
  fs::path log = fs::temp_directory_path() /
                 ("tarn-dap-fake-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::shared_ptr<DapClient> client;
  static inline int counter = 0;

  Fake(Runtime& rt, const std::string& mode, const std::string& marker = "") {
    process::Command cmd{.program = "/usr/bin/python3", .args = {kFake, mode, log.string()}};
    if (!marker.empty())
      cmd.args.push_back(marker);
    cmd.stdin_mode = process::Stdio::pipe;
    cmd.stdout_mode = process::Stdio::pipe;
    cmd.stderr_mode = process::Stdio::null;
    auto child = process::Child::spawn(cmd);
    EXPECT_TRUE(child);
    // The pipe ends are taken out of the child while it is still held here; the next line moves
    // the child itself into the client.
    UniqueFd in = child->take_stdin(), out = child->take_stdout();
    client = std::make_shared<DapClient>(std::move(*child), std::move(in), std::move(out));
    client->start_reader(rt.io.get_executor());
  }
  ~Fake() {
    // Members are destroyed after this body has run, so the reset is explicit to let go of the
    // client before its log is removed.
    client.reset();
    fs::remove(log);
  }
  // Opens the log afresh on each call and so returns the lines written up to now, which lets a
  // test poll it. A log that does not exist yet gives an empty list.
  std::vector<std::string> sent() {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }
};

// Pids of the live processes whose argv[0] is `name`.
std::vector<pid_t> running(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // A process can vanish during the scan. Its files then fail to open, both strings stay empty,
    // and the entry is passed over instead of raising an error.
    std::ifstream cmdline(e.path() / "cmdline"), stat(e.path() / "stat");
    std::string argv0, st;
    std::getline(cmdline, argv0, '\0');
    std::getline(stat, st);
    // The command name in stat stands in parentheses and may hold spaces or parentheses itself, so
    // the last one is searched for. In "812 (a) b) Z 1" that is the one after b, and two
    // characters further stands the state Z, a zombie, which does not count as live.
    const auto close = st.rfind(')');
    if (argv0 == name && close != std::string::npos && st[close + 2] != 'Z')
      out.push_back(std::stoi(pid));
  }
  return out;
}

bool ends_within(const std::string& name, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The processes are looked at before the clock, so a name that is already gone gives true
  // whatever the limit is.
  while (!running(name).empty())
    if (std::chrono::steady_clock::now() > until)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return true;
}

class Logs {
public:
  Logs() {
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(r.target) + " " + std::string(r.message));
    });
  }
  ~Logs() { log::set_sink({}); }
  bool has(const std::string& line) {
    // A record may come from the reader's thread after the request has returned, hence the
    // repeated tries. The lock is taken anew for each try; holding it across them would keep the
    // sink from adding the awaited line.
    return test::eventually([&] {
      std::lock_guard lock(mutex_);
      return std::ranges::find(lines_, line) != lines_.end();
    });
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(DapClient, SkipsWhatItCannotHandleAndDeliversEvents) {
  Logs logs;
  Runtime rt;
  Fake f(rt, "script");
  std::mutex m;
  std::vector<std::string> events;
  f.client->set_event_handler([&](DapEvent e) {
    std::string text;
    e.write(text);
    std::lock_guard lock(m);
    events.push_back(text);
  });
  auto threads = f.client->threads();
  ASSERT_TRUE(threads) << threads.error();
  EXPECT_EQ(json::to_string(Thread::write_list(*threads)), R"([{"id":1,"name":"main"}])");
  auto frames = f.client->stack_trace(1);
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->empty());
  auto eval = f.client->evaluate("1", std::nullopt);
  ASSERT_TRUE(eval);
  EXPECT_EQ(*eval, "");
  auto failed = f.client->send_request(DapCommand::restart, json::Value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DAP request failed: unknown error");
  auto bps = f.client->set_breakpoints("/a.c", {SourceBreakpoint{.line = 10, .condition = "x"}});
  ASSERT_TRUE(bps);
  EXPECT_TRUE(logs.has("tarn_dap::client unexpected reverse request from adapter (not yet "
                       "supported)"));
  {
    std::lock_guard lock(m);
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0], R"({"seq":4,"event":"output","body":{"output":"threads"}})");
  }
  // Five calls were made above, so line i holds the request with seq i + 1. The expected texts fix
  // the member order too: arguments come out sorted by key, with "condition" before "line"
  // although the struct is filled the other way round.
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], R"({"type":"request","seq":1,"command":"threads"})");
  EXPECT_EQ(
      sent[2],
      R"({"type":"request","seq":3,"command":"evaluate","arguments":{"context":"repl","expression":"1"}})");
  EXPECT_EQ(
      sent[4],
      R"({"type":"request","seq":5,"command":"setBreakpoints","arguments":{"breakpoints":[{"condition":"x","line":10}],"source":{"path":"/a.c"}}})");
}

TEST(DapClient, LaunchEnvironmentIsRedactedInTraceRecords) {
  Logs logs;
  Runtime rt;
  Fake f(rt, "script");
  ASSERT_TRUE(f.client->send_request(
      DapCommand::launch,
      json::Value::object({{"env", json::Value::object({{"TOKEN", "s3cret"}})}})));
  // Compares the same request in two places: the trace record must hide the value of TOKEN but
  // keep its name, while the adapter's log must show the value unchanged.
  EXPECT_TRUE(logs.has(R"(tarn_dap::transport DAP send: {"type":"request","seq":1,)"
                       R"("command":"launch","arguments":{"env":{"TOKEN":"<redacted>"}}})"));
  // The adapter itself gets the real value.
  EXPECT_EQ(f.sent().at(0), R"({"type":"request","seq":1,"command":"launch",)"
                            R"("arguments":{"env":{"TOKEN":"s3cret"}}})");
}

TEST(DapClient, ConcurrentRequestsAnsweredOutOfOrder) {
  Runtime rt;
  Fake f(rt, "script");
  std::vector<std::future<DapResult<DapResponse>>> futures;
  // The async policy forces real threads. Deferred tasks would each send only when get() is
  // called, one after another, and nothing would overlap.
  for (int i = 0; i < 5; ++i)
    futures.push_back(std::async(std::launch::async, [&, i] {
      return f.client->send_request(DapCommand::pause, json::Value::object({{"threadId", i}}));
    }));
  for (int i = 0; i < 5; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r) << r.error();
    // Which thread gets which seq is not fixed, so the check goes by the echoed threadId: an
    // answer handed to the wrong caller would carry another number.
    EXPECT_EQ(r->body["echo"], i);
  }
}

TEST(DapClient, ReaderEndFailsWaitingAndLaterRequests) {
  Logs logs;
  Runtime rt;
  {
    Fake f(rt, "huge");
    auto r = f.client->threads();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "response channel closed");
    EXPECT_TRUE(logs.has("tarn_dap::client DAP recv loop ended: Content-Length 100000000000 "
                         "exceeds the limit of 134217728 bytes"));
    // The log line awaited above shows that the reader has ended, so this request is made after
    // the end, whereas the first one was waiting when it came.
    auto later = f.client->threads();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "response channel closed");
  }
  Fake f(rt, "cut");
  auto r = f.client->threads();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "response channel closed");
  EXPECT_TRUE(logs.has("tarn_dap::client DAP recv loop ended: early eof"));
}

TEST(DapClient, AdapterExitEndsTheReaderWhileItsChildHoldsTheOutput) {
  Logs logs;
  Runtime rt;
  // The pid in the name keeps running() from finding the child of another test run.
  const std::string debuggee = "tarn-dap-debuggee-" + std::to_string(::getpid());
  Fake f(rt, "orphan", debuggee);
  std::mutex m;
  std::vector<std::string> events;
  f.client->set_event_handler([&](DapEvent e) {
    std::string text;
    e.write(text);
    std::lock_guard lock(m);
    events.push_back(text);
  });
  ASSERT_TRUE(f.client->threads());
  auto waiting = std::async(std::launch::async, [&] { return f.client->stack_trace(1); });
  // Waits until the log shows the second request. Otherwise the pause below could end the adapter
  // before stack_trace was sent, and the case of a request already waiting would not be tested.
  while (f.sent().size() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // The adapter exits on "pause"; its child still holds both pipes.
  auto paused = f.client->pause(1);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "response channel closed");
  auto stack = waiting.get();
  ASSERT_FALSE(stack);
  EXPECT_EQ(stack.error(), "response channel closed");
  auto later = f.client->threads();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "response channel closed");
  EXPECT_TRUE(logs.has("tarn_dap::client DAP recv loop ended: adapter process exited"));
  {
    // What the adapter wrote before it exited was still read.
    std::lock_guard lock(m);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), R"({"seq":2,"event":"output","body":{"output":"bye"}})");
  }
  // Shows that the child outlived the adapter. Were it gone already, the final check would pass
  // without the kill having done anything.
  ASSERT_FALSE(running(debuggee).empty());

  // Collected first, as when the stop comes after the adapter is gone: the kill still reaches
  // the child through the adapter's process group.
  f.client->waiter().wait();
  f.client->kill();
  EXPECT_TRUE(ends_within(debuggee, std::chrono::seconds(60)));
}

} // namespace
} // namespace tarn::dap

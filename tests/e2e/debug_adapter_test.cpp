// Typed debug adapters through the headless driver, on real adapters: lldb-vscode-16 as the
// "lldb" entry (a PATH link named lldb-dap) debugging a g++ -g program, and debugpy as the
// "python" entry (a PATH link debugpy-adapter to a two-line launcher). Also the start failures,
// the refused commands and missing arguments, that stop leaves no adapter or debuggee, and a
// scripted adapter that exits while the child it started still holds its output.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "driver.hpp"
#include "proc_scan.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Folds both outcomes into one string, so a single comparison checks success and content together:
// a null result becomes "ok:null", while an error is its bare text.
std::string answer(const std::expected<Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : r.error();
}

// Signal 0 delivers nothing and only checks that the pid can be signalled. A zombie that has not
// been reaped still counts as alive.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Polls instead of checking once, because a process may take a moment to disappear after the stop
// command has answered.
bool gone_soon(pid_t pid) {
  return eventually([&] { return !alive(pid); });
}

// A temporary PATH directory that makes registry entries real, ahead of the usual PATH.
struct AdapterPath {
  // The driver's PATH names this directory, so a test declares its AdapterPath before its Driver;
  // locals are destroyed in reverse order, and the directory then outlasts the core.
  TempDir dir;
  AdapterPath() {
    fs::create_symlink("/usr/bin/lldb-vscode-16", dir / "lldb-dap");
    fs::create_symlink("/usr/bin/python3", dir / "python3");
    // With run_name set to __main__ the module runs as if started by python -m debugpy.adapter.
    write_file(dir / "debugpy-adapter",
               "import runpy\nrunpy.run_module('debugpy.adapter', run_name='__main__')\n");
    fs::permissions(dir / "debugpy-adapter", fs::perms::owner_all);
  }
  DriverOptions options() const {
    DriverOptions o;
    // The value is spelled out rather than built from the caller's PATH, so adapters installed in
    // a developer's own directories do not change which entries are found.
    o.env.push_back({"PATH", dir.path().string() + ":/usr/bin:/bin"});
    return o;
  }
};

// Every pass scans all events received so far, so one that arrived before this call is found too.
// It also means the earliest event of that name is returned, even if a later one was wanted. Gives
// nullopt after 60 seconds.
std::optional<Event> wait_dap_event(Driver& d, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : d.events())
      if (e.name == "dap-event" && e.payload["event"]["event"] == name)
        return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(DebugAdapters, StartFailuresAndRefusals) {
  AdapterPath path;
  Driver d(path.options());
  const Value config = Value::object({{"name", "x"}, {"type", "go"}, {"request", "launch"}});
  // Type names are case-sensitive: "Node" is not registered, while "node" below is and fails only
  // when its program is looked up.
  EXPECT_EQ(answer(d.call("dap_start_adapter",
                          Value::object({{"typeName", "Node"}, {"config", config}}))),
            "debug adapter type 'Node' is not registered");
  EXPECT_EQ(
      answer(d.call("dap_start_adapter", Value::object({{"typeName", "go"}, {"config", config}}))),
      "failed to spawn debug adapter: program not found");
  EXPECT_EQ(answer(d.call("dap_start_adapter",
                          Value::object({{"typeName", "node"}, {"config", config}}))),
            "failed to spawn debug adapter: program not found");
  // A config without a type is refused while the arguments are parsed, so nothing is spawned even
  // though the lldb entry exists on this PATH.
  EXPECT_EQ(answer(d.call(
                "dap_start_adapter",
                Value::object({{"typeName", "lldb"}, {"config", Value::object({{"name", "x"}})}}))),
            "invalid args `config` for command `dap_start_adapter`: missing field `type`");
  // "Next" is not a supported command either, yet the answer names the adapter: the id is looked
  // up before the command is checked.
  EXPECT_EQ(
      answer(d.call("dap_send_request", Value::object({{"adapterId", 7}, {"command", "Next"}}))),
      "DAP adapter 7 not found");
  EXPECT_EQ(answer(d.call("dap_stop_adapter", Value::object({{"adapterId", 7}}))),
            "DAP adapter 7 not found");
}

TEST(DebugAdapters, LldbSession) {
  AdapterPath path;
  TempDir work;
  // The program reports its pid through the file named in argv[1], then loops on a volatile flag
  // that nothing clears. It therefore cannot end by itself, and its disappearance later must come
  // from the stop.
  write_file(work / "prog.cpp", R"(#include <cstdio>
#include <unistd.h>
volatile int keep_going = 1;
int main(int argc, char** argv) {
  if (FILE* f = std::fopen(argv[1], "w")) { std::fprintf(f, "%d", (int)getpid()); std::fclose(f); }
  int counter = 41;
  while (keep_going) { ++counter; usleep(10000); }
  return counter;
}
)");
  const std::string exe = (work / "prog").string();
  // Debug information without optimisation keeps counter as a real local that the variables
  // request can list.
  ASSERT_EQ(std::system(("g++ -g -O0 -o " + exe + " " + (work / "prog.cpp").string()).c_str()), 0);
  const std::string pid_file = (work / "pid").string();

  Driver d(path.options());
  auto started =
      d.call("dap_start_adapter",
             Value::object({{"typeName", "lldb"},
                            {"config", Value::object({{"name", "run"},
                                                      {"type", "lldb"},
                                                      {"request", "launch"},
                                                      {"program", exe},
                                                      {"args", Value::array({pid_file})}})}}));
  ASSERT_TRUE(started) << started.error();
  // The requests below use adapter id 1 directly, so they depend on this value.
  EXPECT_EQ((*started)["adapterId"], 1);
  const auto& caps = (*started)["capabilities"];
  EXPECT_EQ(caps.size(), 35u); // 34 flags and the filter list
  EXPECT_EQ(caps["supportsConfigurationDoneRequest"], true);
  EXPECT_EQ(caps["supportsStepBack"], false);

  pid_t debuggee = 0;
  // A missing or still empty file leaves debuggee at 0 and the poll goes on. A pid also shows that
  // the start took the program past launch into main.
  eventually([&] {
    std::ifstream in(pid_file);
    in >> debuggee;
    return debuggee > 0;
  });
  ASSERT_GT(debuggee, 0);

  // Returns the raw result and asserts nothing, so the same helper serves refusals and real
  // answers.
  auto req = [&](const char* command, Value args) {
    return d.call(
        "dap_send_request",
        Value::object({{"adapterId", 1}, {"command", command}, {"arguments", std::move(args)}}));
  };
  // The adapter exists now, so the command name itself is judged: matching is case-sensitive, and
  // initialize is refused as a command from outside.
  EXPECT_EQ(answer(req("Next", Value::object({{"threadId", 1}}))), "unsupported DAP command: Next");
  EXPECT_EQ(answer(req("initialize", Value())), "unsupported DAP command: initialize");
  EXPECT_EQ(answer(req("next", Value())), "missing threadId");
  // A value of the wrong type is reported as missing, here a string for threadId and below a
  // number for expression.
  EXPECT_EQ(answer(req("next", Value::object({{"threadId", "1"}}))), "missing threadId");
  EXPECT_EQ(answer(req("scopes", Value::object())), "missing frameId");
  EXPECT_EQ(answer(req("evaluate", Value::object({{"expression", 1}}))), "missing expression");
  EXPECT_EQ(
      answer(req("setBreakpoints", Value::object({{"source", Value::object({{"name", "a"}})}}))),
      "missing source.path");

  // An unknown argument does not make the request fail. The answer is the bare list of threads,
  // and the id taken from it serves the pause, stackTrace and continue requests.
  auto threads = req("threads", Value::object({{"ignored", 1}}));
  ASSERT_TRUE(threads) << threads.error();
  ASSERT_GE(threads->size(), 1u);
  const auto tid = (*threads)[0]["id"];
  // The null answer only says that the pause was accepted. The stop itself arrives as an event,
  // which has to be awaited before frames can be read.
  EXPECT_EQ(answer(req("pause", Value::object({{"threadId", tid}}))), "ok:null");
  auto stopped = wait_dap_event(d, "stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->payload["adapterId"], 1);
  // The event is passed on without the protocol's own "type" field.
  EXPECT_FALSE(stopped->payload["event"].contains("type"));

  auto frames = req("stackTrace", Value::object({{"threadId", tid}}));
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_GE(frames->size(), 1u);
  Value main_frame;
  // The pause may land inside usleep, leaving main below library frames, so every frame is
  // searched. A prefix is compared because the name may carry the argument list.
  for (const auto& f : *frames)
    if (f["name"].get<std::string>().starts_with("main"))
      main_frame = f;
  ASSERT_TRUE(main_frame.is_object()) << json::to_string(*frames);
  auto scopes = req("scopes", Value::object({{"frameId", main_frame["id"]}}));
  ASSERT_TRUE(scopes) << scopes.error();
  ASSERT_GE(scopes->size(), 1u);
  EXPECT_TRUE((*scopes)[0].contains("namedVariables"));
  // References chain from thread to frame to scope to variables. Frame and variable references
  // hold only while the program is stopped, so continue comes after all of these reads.
  auto vars =
      req("variables", Value::object({{"variablesReference", (*scopes)[0]["variablesReference"]}}));
  ASSERT_TRUE(vars) << vars.error();
  bool has_counter = false;
  for (const auto& v : *vars)
    has_counter = has_counter || v["name"] == "counter";
  EXPECT_TRUE(has_counter) << json::to_string(*vars);
  // The expression uses no program state, so the result is always 42. Comparing the whole text
  // also shows that result is the only field passed on.
  auto eval =
      req("evaluate", Value::object({{"expression", "40 + 2"}, {"frameId", main_frame["id"]}}));
  ASSERT_TRUE(eval) << eval.error();
  EXPECT_EQ(json::to_string(*eval), R"({"result":"42"})");
  // Resumes the program so that the stop below has to end a running debuggee, not a paused one.
  EXPECT_EQ(answer(req("continue", Value::object({{"threadId", tid}}))), "ok:null");

  EXPECT_EQ(answer(d.call("dap_stop_adapter", Value::object({{"adapterId", 1}}))), "ok:null");
  EXPECT_TRUE(gone_soon(debuggee));
  // A stopped adapter is forgotten, and its id gets the same answer as one that never existed.
  EXPECT_EQ(answer(req("threads", Value())), "DAP adapter 1 not found");
}

// Whether a live process (zombies left out) has `name` as its argv[0].
bool running(const std::string& name) {
  // Entries that are not processes, or that vanish during the scan, give empty strings and no
  // closing parenthesis, so they do not match.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream cmdline(e.path() / "cmdline"), stat(e.path() / "stat");
    std::string argv0, st;
    // The arguments in cmdline are separated by NUL bytes, so reading up to the first one gives
    // argv[0].
    std::getline(cmdline, argv0, '\0');
    std::getline(stat, st);
    // The process name stands in parentheses and may contain one itself, so the last is taken. In
    // "12 (a) b) S" it is at index 8, and the state letter follows two places on, at 10.
    const auto close = st.rfind(')');
    if (argv0 == name && close != std::string::npos && st[close + 2] != 'Z')
      return true;
  }
  return false;
}

TEST(DebugAdapters, AdapterThatExitsWhileItsChildHoldsTheOutput) {
  // The "python" entry runs a scripted adapter that starts a child keeping its output open (as a
  // debuggee does), holds "stackTrace" unanswered and exits on "pause" without answering.
  TempDir dir;
  // The test's own pid makes the name unique, so running() cannot mistake a child of another test
  // process for this one.
  const std::string child = "tarn-e2e-debuggee-" + std::to_string(::getpid());
  fs::create_symlink("/usr/bin/python3", dir / "python3");
  // The launcher replaces sys.argv before running the script, which therefore sees its mode, log
  // path and child name as ordinary arguments.
  write_file(dir / "debugpy-adapter",
             "import runpy, sys\nfake = '" + std::string(TARN_SOURCE_DIR) +
                 "/components/tarn-dap/tests/data/fake_adapter.py'\nsys.argv = [fake, 'orphan', '" +
                 (dir / "log").string() + "', '" + child +
                 "']\nrunpy.run_path(fake, run_name='__main__')\n");
  fs::permissions(dir / "debugpy-adapter", fs::perms::owner_all);
  DriverOptions o;
  o.env.push_back({"PATH", dir.path().string() + ":/usr/bin:/bin"});
  Driver d(o);
  auto started = d.call(
      "dap_start_adapter",
      Value::object(
          {{"typeName", "python"},
           {"config", Value::object({{"name", "x"}, {"type", "python"}, {"request", "launch"}})}}));
  ASSERT_TRUE(started) << started.error();
  const auto id = (*started)["adapterId"];
  // The threadId is there for stackTrace and pause, which would otherwise be refused before
  // reaching the adapter.
  auto request = [&](const char* command) {
    return Value::object(
        {{"adapterId", id}, {"command", command}, {"arguments", Value::object({{"threadId", 1}})}});
  };
  // Sent without waiting, because this request stays unanswered until the adapter exits; a
  // blocking call would never get to the pause.
  const auto waiting = d.send("dap_send_request", request("stackTrace"));
  // Three requests meet the exit differently: pause causes it, stackTrace was already pending, and
  // threads comes afterwards. All must fail with the same error instead of hanging.
  EXPECT_EQ(answer(d.call("dap_send_request", request("pause"))), "response channel closed");
  EXPECT_EQ(answer(d.wait_answer(waiting)), "response channel closed");
  EXPECT_EQ(answer(d.call("dap_send_request", request("threads"))), "response channel closed");
  // The child still holds the output open, so the errors above cannot have come from the end of
  // that output.
  EXPECT_TRUE(running(child));
  // The id outlives the adapter's exit, so stop still succeeds, and it must also end the child
  // left behind.
  EXPECT_EQ(answer(d.call("dap_stop_adapter", Value::object({{"adapterId", id}}))), "ok:null");
  eventually([&] { return !running(child); });
  EXPECT_FALSE(running(child));
}

TEST(DebugAdapters, DebugpyAnswersLaunchAfterConfigurationDone) {
  AdapterPath path;
  TempDir work;
  // CPython closes the unnamed file object as soon as the write statement ends, so the pid is on
  // disk before the endless loop starts.
  write_file(work / "prog.py",
             "import os, time\nopen(os.sys.argv[1], 'w').write(str(os.getpid()))\n"
             "while True:\n    time.sleep(0.05)\n");
  const std::string pid_file = (work / "pid").string();
  Driver d(path.options());
  // debugpy answers launch only after configurationDone, so a start that waited for the launch
  // answer first would never return. The internal console keeps the adapter from asking its client
  // to open a terminal.
  auto started =
      d.call("dap_start_adapter",
             Value::object({{"typeName", "python"},
                            {"config", Value::object({{"name", "py"},
                                                      {"type", "python"},
                                                      {"request", "launch"},
                                                      {"program", (work / "prog.py").string()},
                                                      {"args", Value::array({pid_file})},
                                                      {"console", "internalConsole"}})}}));
  ASSERT_TRUE(started) << started.error();
  pid_t debuggee = 0;
  eventually([&] {
    std::ifstream in(pid_file);
    in >> debuggee;
    return debuggee > 0;
  });
  ASSERT_GT(debuggee, 0);
  const auto id = (*started)["adapterId"];
  // The arguments key is left out altogether here, which threads accepts.
  auto threads =
      d.call("dap_send_request", Value::object({{"adapterId", id}, {"command", "threads"}}));
  ASSERT_TRUE(threads) << threads.error();
  EXPECT_GE(threads->size(), 1u);
  EXPECT_EQ(answer(d.call("dap_stop_adapter", Value::object({{"adapterId", id}}))), "ok:null");
  // The debuggee is a process of its own, so ending the adapter alone would not be enough.
  EXPECT_TRUE(gone_soon(debuggee));
}

} // namespace
} // namespace tarn::test

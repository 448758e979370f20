// The host functions of the window, progress, source-control, task, debug, environment, command,
// editor, decoration and language groups, driven by real guest components (one per group, see
// host_function_guests.hpp) and checked in their answers, their log records and the extension's
// host state; argument faults trap before the host code runs. Also the host-state operations and
// the JSON field readers directly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host_function_guests.hpp"
#include "tarn/extension_wasm/host/host_api.hpp"
#include "tarn/extension_wasm/host/host_values.hpp"
#include "tarn/extension_wasm/host/json_fields.hpp"
#include "tarn/extension_wasm/runtime.hpp"
#include "tarn/log.hpp"
#include "wasm_guest_build.hpp"

namespace tarn::extension_wasm {
namespace {

// The records of the extension_wasm target, as "<level> <message>".
class LogCapture {
public:
  // Installs a process-wide sink that holds this object's address, so the capture must outlive
  // whatever logs through it. The tests declare it before Guests, which makes the runtime go away
  // first while the sink is still in place. A second live capture would take the sink over from
  // the first.
  LogCapture() {
    log::set_sink([this](const log::Record& r) {
      if (r.target != "tarn_lib::commands::extension_wasm")
        return;
      // Indexed by the numeric value of the level, so the order has to follow the enum: 1 gives
      // "error", 3 gives "info". Slot 0 is a filler that keeps the positions aligned.
      static const char* names[] = {"", "error", "warn", "info", "debug", "trace"};
      // Guards lines_ against a take() running on another thread while a record comes in.
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(names[static_cast<int>(r.level)]) + " " +
                       std::string(r.message));
    });
  }
  // An empty sink replaces the lambda before lines_ and mu_ are destroyed, so no later record can
  // reach them.
  ~LogCapture() { log::set_sink({}); }
  // Hands over the records and leaves the list empty, so a call returns just what was logged since
  // the one before. Tests call it once after loading and ignore the result, to drop what the load
  // itself logged.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The prebuild in SetUpTestSuite and Guests::load both get their source here, so the two pass the
// builder identical text for a group.
std::string guest_source(const char* group) {
  return std::string(testing::kGuestPrelude) + group;
}

// One runtime with group guests loaded under their own ids.
class Guests {
public:
  // Failures are thrown because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  Guests() {
    auto rt = WasmExtensionRuntime::create();
    if (!rt)
      throw std::runtime_error(rt.error());
    rt_ = *rt;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarn-host-fn-XXXXXX";
    if (!::mkdtemp(tmpl))
      throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  // The directory goes in the destructor body, before the members are destroyed, so the component
  // files are deleted while this object still holds the runtime.
  ~Guests() { std::filesystem::remove_all(dir_); }

  WasmExtensionRuntime& runtime() { return *rt_; }

  std::filesystem::path path(const std::string& id) const { return dir_ / (id + ".wasm"); }

  // Builds the group, writes it as "<id>.wasm" and loads it; nullopt means success, otherwise the
  // text is the error. One group can be loaded under several ids, and the fault tests load the
  // same id again to get a fresh instance with its counters back at 1.
  std::optional<std::string> load(const std::string& id, const char* group) {
    auto bytes = wasm::testing::build_component(guest_source(group));
    auto path = this->path(id);
    wasm::testing::write_bytes(path, bytes);
    return rt_->load_extension(command_record(id, path.string()));
  }

  // The guest's execute-command export: "ok:<transcript>", "err:<text>" or "trap:<message>".
  std::string run(const std::string& id, const std::string& command, const std::string& args = "") {
    // Stays as the answer when with_extension does not run the callback, so an unknown id shows up
    // as a plain mismatch.
    std::string out = "<not loaded>";
    rt_->with_extension(id, [&](LoadedWasmExtension& ext) {
      // The call takes an index, so the export is looked up by name. The loop ends only at a
      // match, which makes the name's presence in ExtensionApi a precondition.
      std::size_t index = 0;
      while (wasm::ExtensionApi::function_name(index) != "execute-command")
        ++index;
      auto r =
          ext.api.call(*ext.store, index, {wasm::make_string(command), wasm::make_string(args)});
      // Three outcomes are kept apart: a failed call is a trap, and a completed one carries its
      // own ok (u is 0) or err case. An error that a host function returns to the guest is part of
      // the transcript, so it reads "ok:err(...)" and not "err:...".
      if (!r)
        out = "trap:" + r.error().message();
      else
        out = ((*r)->u == 0 ? "ok:" : "err:") + (*r)->items.at(0).s;
    });
    return out;
  }

  // The reference is used after with_extension has returned, so it holds only as long as this
  // instance stays loaded. After loading the id again, fetch the state again, as the fault tests
  // do.
  WasmHostState& state(const std::string& id) {
    WasmHostState* h = nullptr;
    rt_->with_extension(id, [&](LoadedWasmExtension& ext) { h = &host_state(*ext.store); });
    if (!h)
      throw std::runtime_error("not loaded: " + id);
    return *h;
  }

private:
  std::shared_ptr<WasmExtensionRuntime> rt_;
  std::filesystem::path dir_;
};

// Builds every group guest at once before the tests need them.
class HostFunctions : public ::testing::Test {
protected:
  // Runs once before the first test of the suite. Each job pairs a full guest source with the same
  // WIT text.
  static void SetUpTestSuite() {
    const auto wit = wasm::testing::world_wit();
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const char* g :
         {testing::kWindowGuest, testing::kProgressScmGuest, testing::kTasksDebugGuest,
          testing::kEnvGuest, testing::kCommandsGuest, testing::kEditorGuest,
          testing::kDecorationsGuest, testing::kLanguagesGuest})
      jobs.emplace_back(guest_source(g), wit);
    wasm::testing::prebuild_components(jobs);
  }
};

// What a call gets once an earlier call into the same instance has trapped. Tests compare with it
// to show that a trap leaves the instance closed for good, even for commands that worked before.
const std::string kCannotEnter = "trap:cannot enter component instance";

TEST_F(HostFunctions, StatusBarMessagesAndItems) {
  Guests g;
  ASSERT_EQ(g.load("w", testing::kWindowGuest), std::nullopt);
  ASSERT_EQ(g.load("other", testing::kWindowGuest), std::nullopt);
  EXPECT_EQ(g.run("w", "status"), "ok:1,2,3");
  EXPECT_EQ(g.run("other", "status"), "ok:1,2,3"); // each extension counts on its own
  auto& h = g.state("w");
  // Message 1 is gone but its number is not given out again: three ids were issued, two entries
  // remain and the counter stands at 4.
  EXPECT_EQ(h.status_bar_messages,
            (std::unordered_map<std::uint64_t, std::string>{{2, "b"}, {3, "c"}}));
  EXPECT_EQ(h.next_status_bar_message_id, 4u);

  EXPECT_EQ(g.run("w", "items"), "ok:items");
  ASSERT_EQ(h.status_bar_items.size(), 2u);
  // Records are read by field position: 0 is the id, 1 the text, 3 the optional command. An option
  // has u at 0 for none, and otherwise its value in items[0].
  auto& a = h.status_bar_items.at("a");
  EXPECT_EQ(a.items.at(0).s, "a");
  EXPECT_EQ(a.items.at(1).s, "three"); // replaced wholesale
  EXPECT_EQ(a.items.at(3).u, 0u);      // no command any more
  auto& b = h.status_bar_items.at("b");
  EXPECT_EQ(b.items.at(2).items.at(0).s, "tip");
  EXPECT_EQ(b.items.at(4).u, 2u);
  EXPECT_EQ(b.items.at(5).i, 7);
}

TEST_F(HostFunctions, InputAnswersAtOnce) {
  LogCapture logs;
  Guests g;
  ASSERT_EQ(g.load("w", testing::kWindowGuest), std::nullopt);
  logs.take();
  // Picked items in their order, unchanged; none picked and an empty list give empty lists.
  EXPECT_EQ(g.run("w", "pick"), "ok:2:A*some(first),C*none|0|0");
  EXPECT_EQ(g.run("w", "input"), "ok:none,some(),some(v)");
  EXPECT_EQ(g.run("w", "dialogs"), "ok:0,none");
  EXPECT_EQ(g.run("w", "window"), "ok:focused=1,open=0:1");
  EXPECT_EQ(g.run("w", "snippet"), "ok:ok,ok");
  // Two text forms meet in these records. Options are written as None or as Some with a quoted,
  // escaped text, even for the harmless "plain". Bare texts stay unquoted, as with the empty URI,
  // until they hold a control character: the escape byte in the second URI and the tab in the
  // snippet both switch the text to the quoted form, which keeps a record on one line.
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                             "info [wasm-ext] show_input_box: None",
                             R"(info [wasm-ext] show_input_box: Some("P\n\"q\""))",
                             R"(info [wasm-ext] show_input_box: Some("plain"))",
                             "info [wasm-ext] open_external_uri: ",
                             R"(info [wasm-ext] open_external_uri: "https://x/\u{1b}")",
                             R"(info [wasm-ext] insert_snippet in file:///x: "a\tb")",
                             "info [wasm-ext] insert_snippet in : ",
                         }));
  EXPECT_EQ(g.run("w", "logs"), "ok:logged");
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"info [wasm-ext] ", "info [wasm-ext] hi",
                                                   "error [wasm-ext] bad"}));
  // The state keeps its own list of the guest's log lines, with the level in brackets and without
  // the "[wasm-ext]" mark, next to what goes to the logger.
  EXPECT_EQ(g.state("w").log_lines,
            (std::vector<std::string>{"[info] ", "[info] hi", "[error] bad"}));
}

TEST_F(HostFunctions, WindowArgumentFaultsTrapBeforeTheHostCode) {
  LogCapture logs;
  Guests g;
  struct Case {
    std::string command, trap;
    bool logged; // the host code ran: the fault is in the return area
  } cases[] = {
      {"bad-range", "invalid option discriminant", false},
      {"bad-filter", "list pointer/length out of bounds of memory", false},
      {"bad-utf8", "", false},
      {"bad-return", "pointer not aligned", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Loaded anew for each case because the trap of the one before has closed the instance.
    ASSERT_EQ(g.load("w", testing::kWindowGuest), std::nullopt);
    logs.take();
    auto r = g.run("w", c.command);
    EXPECT_TRUE(r.starts_with("trap:")) << r;
    // A case without a trap text is held to the "trap:" prefix alone; the others must match in
    // full.
    if (!c.trap.empty()) {
      EXPECT_EQ(r, "trap:" + c.trap);
    }
    // No status message was registered in any case, so the counter is still at its start.
    EXPECT_EQ(g.state("w").next_status_bar_message_id, 1u);
    // Arguments are lifted before the host code runs and the result is stored after it. A fault in
    // the arguments therefore leaves no record, while a bad return area is noticed when one record
    // has already been written.
    EXPECT_EQ(logs.take().size(), c.logged ? 1u : 0u);
    EXPECT_EQ(g.run("w", "status"), kCannotEnter);
  }
}

TEST_F(HostFunctions, ProgressEntries) {
  Guests g;
  ASSERT_EQ(g.load("p", testing::kProgressScmGuest), std::nullopt);
  EXPECT_EQ(g.run("p", "progress"), "ok:progress");
  auto& h = g.state("p");
  ASSERT_EQ(h.progress.size(), 1u); // "u" was completed
  auto& t = h.progress.at("t");
  EXPECT_EQ(t.increment_total, 1.0); // the report before with-progress changed nothing
  EXPECT_EQ(t.message, std::optional<std::string>("")); // an empty message is a message
  EXPECT_FALSE(t.flag);
  // Starting progress under an id that is in use replaces the entry: the total falls from 1 back
  // to 0 and the message is cleared. The reference h stays usable, as the extension was not loaded
  // again.
  EXPECT_EQ(g.run("p", "progress-again"), "ok:again");
  EXPECT_EQ(h.progress.at("t").increment_total, 0.0);
  EXPECT_EQ(h.progress.at("t").message, std::nullopt);
}

TEST_F(HostFunctions, SourceControlCounterAndInputBox) {
  Guests g;
  ASSERT_EQ(g.load("s", testing::kProgressScmGuest), std::nullopt);
  EXPECT_EQ(g.run("s", "scm"), "ok:ok(1),ok(2),[],[],ok");
  auto& h = g.state("s");
  EXPECT_TRUE(h.source_controls.empty()); // an unknown handle's value is dropped
  // Two ids were issued, so the counter is at 3 although the map has no entries.
  EXPECT_EQ(h.next_source_control_id, 3u);
  // The entry is put into the state by hand so that handle 1 is known; setting an input box value
  // for an unknown handle creates nothing.
  h.source_controls[1] = SourceControl{"git", "Git", "", std::nullopt, 0};
  EXPECT_EQ(g.run("s", "input-box"), "ok:message");
  EXPECT_EQ(h.source_controls.at(1).input_box_value, "message");
}

TEST_F(HostFunctions, SourceControlFaults) {
  Guests g;
  struct Case {
    std::string command, trap;
  } cases[] = {
      {"bad-state", "unexpected discriminant: 12"},
      {"bad-location", "unexpected discriminant: 3"},
      {"bad-increment", "invalid option discriminant"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(g.load("s", testing::kProgressScmGuest), std::nullopt);
    EXPECT_EQ(g.run("s", c.command), "trap:" + c.trap);
    // The fault comes up while the arguments are being lifted, so no progress entry is left
    // behind.
    EXPECT_TRUE(g.state("s").progress.empty());
    EXPECT_EQ(g.run("s", "scm"), kCannotEnter);
  }
}

TEST_F(HostFunctions, TasksAndDebugging) {
  LogCapture logs;
  Guests g;
  ASSERT_EQ(g.load("t", testing::kTasksDebugGuest), std::nullopt);
  ASSERT_EQ(g.load("u", testing::kTasksDebugGuest), std::nullopt);
  logs.take();
  EXPECT_EQ(g.run("t", "tasks"), "ok:ok(1),ok(2),ok(0),ok,0,0");
  EXPECT_EQ(g.run("t", "debug"), "ok:ok(1),ok(2),ok(3),ok(0),ok,ok,ok,0,ok,ok");
  // The second extension gets 1 and 2 again even though the first has already used them: the
  // counters belong to the extension's state and not to the runtime.
  EXPECT_EQ(g.run("u", "tasks"), "ok:ok(1),ok(2),ok(0),ok,0,0");
  auto& h = g.state("t");
  // Two providers were registered and one remains under its own number; removal does not renumber
  // the rest.
  EXPECT_EQ(h.task_providers, (std::unordered_map<std::uint64_t, std::string>{{2, "npm"}}));
  EXPECT_EQ(h.debug_adapters,
            (std::unordered_map<std::uint64_t, std::string>{{2, "a:b:x"}, {3, "a:b:x,y"}}));
  // The first and last records come from the two "tasks" runs, the three between them from
  // "debug". The task name holds a newline and is therefore quoted, while "Launch" is not.
  auto lines = logs.take();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(info [wasm-ext] execute_task: "build\nall")",
                       "info [wasm-ext] start_debug_session: Launch",
                       "info [wasm-ext] add_breakpoints: 2 bps",
                       "info [wasm-ext] add_breakpoints: 0 bps",
                       R"(info [wasm-ext] execute_task: "build\nall")",
                   }));
}

TEST_F(HostFunctions, DebugDescriptorTexts) {
  WasmHostState h;
  EXPECT_EQ(h.register_debug_adapter_descriptor("a", "b", {}), 1u);
  // The stored text is the two names and the arguments, split by colons, with commas between the
  // arguments. Two empty names and two empty arguments give "::,", while "a", "b" and no arguments
  // give "a:b:" with the last colon kept.
  EXPECT_EQ(h.register_debug_adapter_descriptor("", "", {"", ""}), 2u);
  EXPECT_EQ(h.debug_adapters.at(1), "a:b:");
  EXPECT_EQ(h.debug_adapters.at(2), "::,");
  EXPECT_EQ(h.next_task_provider_id, 1u); // counters kept apart
}

TEST_F(HostFunctions, TaskAndDebugFaults) {
  LogCapture logs;
  Guests g;
  struct Case {
    std::string command, trap;
    // Only "bad-return" expects 1: the provider is registered first and the trap comes when the
    // result is written back, with no rollback.
    std::uint64_t providers; // the registration of a call whose return area is bad stays
  } cases[] = {
      {"bad-kind", "unexpected discriminant: 3", 0},
      {"bad-breakpoint", "invalid option discriminant", 0},
      {"bad-ids", "", 0},
      {"bad-return", "pointer not aligned", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(g.load("t", testing::kTasksDebugGuest), std::nullopt);
    logs.take();
    auto r = g.run("t", c.command);
    EXPECT_TRUE(r.starts_with("trap:")) << r;
    if (!c.trap.empty()) {
      EXPECT_EQ(r, "trap:" + c.trap);
    }
    EXPECT_EQ(g.state("t").task_providers.size(), c.providers);
    EXPECT_EQ(logs.take(), std::vector<std::string>{});
  }
}

TEST_F(HostFunctions, Environment) {
  LogCapture logs;
  Guests g;
  const char* saved = std::getenv("SHELL");
  // Copied at once, because the setenv below may invalidate the text that getenv points to. Later
  // the pointer serves only to tell whether the variable was set.
  const std::string saved_shell = saved ? saved : "";
  ::setenv("SHELL", "/bin/zsh -l", 1);
  ASSERT_EQ(g.load("e", testing::kEnvGuest), std::nullopt);
  logs.take();
  auto r = g.run("e", "env");
  // One byte longer than the length passed to gethostname and filled with zeros, so the name is
  // terminated even if it fills the buffer.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, HOST_NAME_MAX), 0);
  std::string machine = host;
  // Keeps the part before the first dot: "box.lan" gives "box". Without a dot, find gives npos and
  // substr keeps the whole name.
  machine = machine.substr(0, machine.find('.'));
  // The expected root is the folder of the running test binary, read from the Linux link
  // /proc/self/exe.
  const std::string root = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  // A random (version 4) UUID in lower case: the third group starts with the version digit 4, the
  // fourth with one of the variant digits 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string prefix =
      "ok:TARN|en|" + root + "|" + machine + "|some(/bin/zsh -l)|none|ok|ok()|";
  ASSERT_TRUE(r.starts_with(prefix)) << r;
  // What follows the fixed prefix is two ids with a bar between them. They are random, so they are
  // checked for their form and for being different, not for a value.
  auto ids = r.substr(prefix.size());
  auto bar = ids.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_TRUE(std::regex_match(ids.substr(0, bar), uuid)) << ids;
  EXPECT_TRUE(std::regex_match(ids.substr(bar + 1), uuid)) << ids;
  EXPECT_NE(ids.substr(0, bar), ids.substr(bar + 1));
  // The clipboard record gives the length of the text and not the text itself.
  EXPECT_EQ(logs.take(), std::vector<std::string>{"info [wasm-ext] clipboard write: 2 chars"});

  ::unsetenv("SHELL");
  // The variable is read at the time of the call and not kept from the load: in the same instance,
  // the field that was some(/bin/zsh -l) is now none.
  EXPECT_TRUE(g.run("e", "env").find("|none|none|") != std::string::npos);
  // If the variable was not set at the start, the unsetenv above has already brought that state
  // back.
  if (saved)
    ::setenv("SHELL", saved_shell.c_str(), 1);
  EXPECT_EQ(WasmHostState::env_machine_id(), machine);
  EXPECT_EQ(WasmHostState::env_app_root(), root);
}

TEST_F(HostFunctions, ExecuteCommand) {
  // Without bridges, so the answers after the checks do not depend on the servers installed here.
  command_bridges() = {};
  // The bridges are shared by the whole process, so the defaults are put back in a destructor,
  // which also runs when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { command_bridges() = default_command_bridges(); }
  } restore;
  Guests g;
  ASSERT_EQ(g.load("c", testing::kCommandsGuest), std::nullopt);
  // The rows follow the order of the checks. For tsserver these are the command, then an
  // "arguments" value that is an object, then its file, and last the bridge; for lsp the server
  // comes before the method. The last four rows show that command ids match exactly: "__tarn.lsp2"
  // and "__tarn" go to the general answer.
  struct Case {
    std::string id, args, want;
  } cases[] = {
      {"__tarn.tsserver", "{}", "tsserver: missing command field"},
      {"__tarn.tsserver", R"({"arguments":{"file":"/a.ts"}})", "tsserver: missing command field"},
      {"__tarn.tsserver", R"({"command":"quickinfo"})", "tsserver: missing arguments field"},
      {"__tarn.tsserver", R"({"command":"quickinfo","arguments":"x"})",
       "tsserver: missing arguments field"},
      {"__tarn.tsserver", R"({"command":"quickinfo","arguments":{"line":1}})",
       "tsserver: missing arguments.file"},
      {"__tarn.tsserver", R"({"command":"quickinfo","arguments":{"file":"/a.ts"}})",
       "tsserver not available"},
      {"__tarn.lsp", "{}", "lsp: missing server"},
      {"__tarn.lsp", R"({"method":"x"})", "lsp: missing server"},
      {"__tarn.lsp", R"({"server":"rust"})", "lsp: missing method"},
      {"__tarn.lsp", R"({"server":"rust","method":"textDocument/hover"})", "lsp: rust not found"},
      {"foo", "{}", "command not implemented: foo"},
      {"__tarn.lsp2", "{}", "command not implemented: __tarn.lsp2"},
      {"__tarn", "{}", "command not implemented: __tarn"},
      {"", "", "command not implemented: "},
  };
  for (auto& c : cases)
    EXPECT_EQ(g.run("c", "exec:" + c.id, c.args), "ok:err(" + c.want + ")") << c.id << c.args;
}

TEST_F(HostFunctions, ExecuteCommandReachesTheBridgesAfterItsChecks) {
  Guests g;
  ASSERT_EQ(g.load("c", testing::kCommandsGuest), std::nullopt);
  std::vector<std::string> seen;
  // Stands in for the real bridge and records the request text, which arrives exactly as the guest
  // sent it.
  command_bridges().lsp =
      [&](WasmHostState& h, const std::string& request) -> std::expected<std::string, std::string> {
    seen.push_back(h.extension_id + " lsp " + request);
    return "{\"result\":1}";
  };
  command_bridges().tsserver =
      [&](WasmHostState&, const std::string& file, const std::string& command,
          const std::string& arguments) -> std::expected<std::string, std::string> {
    seen.push_back("ts " + file + " " + command + " " + arguments);
    return std::unexpected("tsserver: no response for " + command);
  };
  EXPECT_EQ(g.run("c", "exec:__tarn.lsp", R"({"server":"s","method":"m"})"),
            R"(ok:ok({"result":1}))");
  // The file reaches the bridge decoded, as /a"b.ts, while the arguments object is passed on as
  // raw JSON with its escape kept.
  EXPECT_EQ(g.run("c", "exec:__tarn.tsserver",
                  R"({"command":"quickinfo","arguments":{"file":"/a\"b.ts","x":{}}})"),
            "ok:err(tsserver: no response for quickinfo)");
  // Fails in the checks, so the bridge is not called: seen holds two entries at the end, not
  // three.
  EXPECT_EQ(g.run("c", "exec:__tarn.tsserver", R"({"command":"quickinfo"})"),
            "ok:err(tsserver: missing arguments field)");
  // The recorders refer to the local seen, so the defaults have to be back before the test
  // returns.
  command_bridges() = default_command_bridges();
  EXPECT_EQ(seen, (std::vector<std::string>{R"(c lsp {"server":"s","method":"m"})",
                                            R"(ts /a"b.ts quickinfo {"file":"/a\"b.ts","x":{}})"}));
}

TEST_F(HostFunctions, BuiltInCommandsAndTheRegistry) {
  LogCapture logs;
  Guests g;
  ASSERT_EQ(g.load("c", testing::kCommandsGuest), std::nullopt);
  logs.take();
  EXPECT_EQ(g.run("c", "built-in", "editor.action.x"), "ok:ok({})");
  // Any command id, even an empty one, is answered with an empty JSON object; the call leaves a
  // log record and nothing else. The empty id shows there as two spaces before "args=".
  EXPECT_EQ(g.run("c", "built-in", ""), "ok:ok({})");
  EXPECT_EQ(
      logs.take(),
      (std::vector<std::string>{
          R"(info [wasm-ext] execute_built_in_command: editor.action.x args="{\"a\":[1,\n2]}")",
          R"(info [wasm-ext] execute_built_in_command:  args="{\"a\":[1,\n2]}")"}));
  EXPECT_EQ(g.run("c", "registry"), "ok:0,0,err(command not implemented: my.cmd)");
  EXPECT_EQ(logs.take(), std::vector<std::string>{});
}

TEST_F(HostFunctions, EditorNavigation) {
  LogCapture logs;
  Guests g;
  // Synced before the extension is loaded: a guest that comes later still sees the open document,
  // and its read answers some(abc).
  g.runtime().sync_document("file:///a.txt", "plaintext", "abc");
  ASSERT_EQ(g.load("d", testing::kEditorGuest), std::nullopt);
  logs.take();
  EXPECT_EQ(g.run("d", "editor"), "ok:ok,ok,some(abc),ok,ok,ok,ok");
  // Absent parts keep their place in the text, so the first diff, which has no names and no title,
  // reads " vs  ()".
  EXPECT_EQ(logs.take(), (std::vector<std::string>{
                             "info [wasm-ext] show_text_document_at: ",
                             "info [wasm-ext] diff_editor_open:  vs  ()",
                             "info [wasm-ext] diff_editor_open: a vs b (t)",
                         }));
  EXPECT_EQ(g.run("d", "bad-edit"), "trap:string pointer/length out of bounds of memory");
  EXPECT_EQ(logs.take(), std::vector<std::string>{});
  EXPECT_EQ(g.run("d", "editor"), kCannotEnter);
}

TEST_F(HostFunctions, DecorationTypes) {
  Guests g;
  ASSERT_EQ(g.load("x", testing::kDecorationsGuest), std::nullopt);
  ASSERT_EQ(g.load("y", testing::kDecorationsGuest), std::nullopt);
  EXPECT_EQ(g.run("x", "decorations"), "ok:1,2,3,ok,ok");
  EXPECT_EQ(g.run("y", "decorations"), "ok:1,2,3,ok,ok");
  auto& h = g.state("x");
  // Three types were created and two are left; the counter stays at 4, so a removed id is not used
  // again.
  ASSERT_EQ(h.decoration_types.size(), 2u);
  auto& plain = h.decoration_types.at(2);
  // Fields are checked by position, so a change to the record's field order in the WIT has to be
  // followed here. Each further items.at(0) goes down one level, through an option or a record, as
  // in the last field, where the text lies three levels deep.
  ASSERT_EQ(plain.items.size(), 20u);
  EXPECT_EQ(plain.items[0].items.at(0).s, "#fff");
  EXPECT_EQ(plain.items[15].items.at(0).s, "/icon.svg");
  EXPECT_EQ(plain.items[18].u, 0u);
  EXPECT_EQ(plain.items[19].items.at(0).items.at(0).items.at(0).s, "after");
  EXPECT_EQ(h.next_decoration_type_id, 4u);
}

TEST_F(HostFunctions, DecorationFaultsIssueNoId) {
  Guests g;
  struct Case {
    std::string command, trap;
  } cases[] = {
      {"bad-align", "pointer not aligned"},
      {"bad-attachment", "invalid option discriminant"},
      {"bad-hover", "invalid option discriminant"},
      {"bad-list", "list pointer/length out of bounds of memory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(g.load("x", testing::kDecorationsGuest), std::nullopt);
    EXPECT_EQ(g.run("x", c.command), "trap:" + c.trap);
    // The record is lifted in full before an id is taken, so a fault anywhere inside it leaves
    // both the counter and the map untouched.
    EXPECT_EQ(g.state("x").next_decoration_type_id, 1u);
    EXPECT_TRUE(g.state("x").decoration_types.empty());
    EXPECT_EQ(g.run("x", "decorations"), kCannotEnter);
  }
}

TEST_F(HostFunctions, LanguageConfigurations) {
  Guests g;
  g.runtime().sync_document("file:///a.txt", "plaintext", "abc");
  ASSERT_EQ(g.load("l", testing::kLanguagesGuest), std::nullopt);
  const std::string nine = "plaintext typescript javascript rust python go css html json";
  // The list of languages reads the same before and after the three registrations: a configuration
  // adds no language.
  EXPECT_EQ(g.run("l", "languages"),
            "ok:" + nine + ",ok(1),ok(2),ok(3)," + nine + ",ok,some(),ok,ok,some()");
  auto& h = g.state("l");
  ASSERT_EQ(h.language_configurations.size(), 2u);
  // Field positions again: 0 is the language, 1 the comments, 2 the list of bracket pairs, 3 the
  // word pattern. The line comment "//" sits under an option, a record and another option, hence
  // the three items.at(0).
  auto& cfg = h.language_configurations.at(3);
  EXPECT_EQ(cfg.items.at(0).s, "rust");
  EXPECT_EQ(cfg.items.at(1).items.at(0).items.at(0).items.at(0).s, "//");
  ASSERT_EQ(cfg.items.at(2).items.size(), 2u);
  EXPECT_EQ(cfg.items.at(2).items[1].items.at(1).s, "}");
  EXPECT_EQ(cfg.items.at(3).items.at(0).s, "\\w+");
  EXPECT_EQ(cfg.items.at(4).items.at(0).items.at(1).s, "^}");
  EXPECT_EQ(cfg.items.at(5).items.at(0).items.at(2).u, 7u);
  // The guest's calls left the synced document's text as it was and added no second document.
  EXPECT_EQ(h.documents.at("file:///a.txt").text, "abc");
  EXPECT_EQ(h.documents.size(), 1u);
}

TEST_F(HostFunctions, LanguageConfigurationFaults) {
  Guests g;
  struct Case {
    std::string command, trap;
  } cases[] = {
      {"bad-comments", "invalid option discriminant"},
      {"bad-rule", "invalid option discriminant"},
      {"bad-record", "pointer out of bounds"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(g.load("l", testing::kLanguagesGuest), std::nullopt);
    EXPECT_EQ(g.run("l", c.command), "trap:" + c.trap);
    EXPECT_EQ(g.state("l").next_language_configuration_id, 1u);
    EXPECT_TRUE(g.state("l").language_configurations.empty());
  }
}

// The oracle: the same guest under jco on Node with a JS host written independently of ours.
std::string quote_arg(const std::string& s) {
  // Nothing is special to the shell inside single quotes except the quote itself, so that one
  // closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the component file under Node in one process and returns what it prints, line by line. The
// caller expects one line for each run and a last one with the stored records. If the process
// cannot be started the result is empty, so the comparison fails.
std::vector<std::string>
oracle_lines(const std::filesystem::path& wasm,
             const std::vector<std::pair<std::string, std::string>>& runs) {
  const std::filesystem::path root = TARN_SOURCE_DIR;
  auto work = wasm.parent_path() / (wasm.stem().string() + "-jco");
  std::string cmd = "node " +
                    quote_arg((root / "app/tests/tools/host_functions_oracle.mjs").string()) + " " +
                    quote_arg((root / "third_party/node_modules").string()) + " " +
                    quote_arg(wasm.string()) + " " + quote_arg(work.string());
  // A run is passed as one word, "command" or "command=args": exec:foo with {} becomes
  // 'exec:foo={}'.
  for (auto& [command, args] : runs)
    cmd += " " + quote_arg(args.empty() ? command : command + "=" + args);
  std::vector<std::string> lines;
  // Error output is merged in, so a failure of the script appears among the lines of the failed
  // comparison.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p)
    return lines;
  std::string all;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    all.append(buf, n);
  ::pclose(p);
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += std::string("\\") + static_cast<char>(c);
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20)
      out += fmt::format("\\u{:04x}", c);
    else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

// Turns a WIT name into its JS form, as "line-comment" into "lineComment": a dash is dropped and
// the letter after it raised. A dash at the very end is kept.
std::string camel(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (name[i] == '-' && i + 1 < name.size())
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(name[++i])));
    else
      out += name[i];
  return out;
}

// A lifted value as JSON.stringify writes jco's JS form of it (absent options as null).
std::string js_json(const wasm::Value& v, const wasm::ValType& t) {
  using wasm::TypeKind;
  // The value does not say what it is, so the type steers the walk. Unsigned numbers, booleans,
  // enum cases and option flags are read from u, signed numbers from i.
  switch (t.kind) {
  case TypeKind::bool_:
    return v.u ? "true" : "false";
  case TypeKind::u8:
  case TypeKind::u16:
  case TypeKind::u32:
    return std::to_string(v.u);
  case TypeKind::s8:
  case TypeKind::s16:
  case TypeKind::s32:
    return std::to_string(v.i);
  case TypeKind::string:
    return json_text(v.s);
  case TypeKind::enum_:
    return json_text(t.names.at(v.u));
  case TypeKind::option:
    return v.u ? js_json(v.items.at(0), *t.elem) : "null";
  // Elements are reached through the two list helpers, which take the element type, and not
  // through items directly.
  case TypeKind::list: {
    std::string out = "[";
    for (std::size_t i = 0; i < wasm::list_length(*t.elem, v); ++i)
      out += (i ? "," : "") + js_json(wasm::list_element(*t.elem, v, i), *t.elem);
    return out + "]";
  }
  case TypeKind::record: {
    std::string out = "{";
    for (std::size_t i = 0; i < t.fields.size(); ++i)
      out += (i ? "," : "") + json_text(camel(t.fields[i].first)) + ":" +
             js_json(v.items.at(i), *t.fields[i].second);
    return out + "}";
  }
  // Written into the text instead of being skipped, so a type without a form here shows up as a
  // difference from the oracle.
  default:
    return "<unsupported>";
  }
}

// Gives the type of a host function's first parameter, the one its stored record was lifted with,
// so that js_json can put names to the fields. An unknown name throws.
const wasm::ValType& param_type(std::string_view function) {
  for (auto& hi : host_imports())
    if (hi.name == function)
      return *hi.type->params.at(0).second;
  throw std::runtime_error("no host function " + std::string(function));
}

std::string stored_json(const WasmHostState& h) {
  auto by_id = [](const std::unordered_map<std::uint64_t, wasm::Value>& m, const wasm::ValType& t) {
    // The unordered map has no fixed order, and sorting by text puts "10" before "2".
    std::map<std::string, const wasm::Value*> sorted; // as the oracle sorts: by id text
    for (auto& [id, v] : m)
      sorted[std::to_string(id)] = &v;
    std::string out = "[";
    for (auto& [id, v] : sorted)
      out +=
          std::string(out.size() > 1 ? "," : "") + "[" + json_text(id) + "," + js_json(*v, t) + "]";
    return out + "]";
  };
  // The result is compared as text, so the order of the two keys matters as well. With nothing
  // stored it is {"decorationTypes":[],"languageConfigurations":[]}.
  return "{\"decorationTypes\":" + by_id(h.decoration_types, param_type("create-decoration-type")) +
         ",\"languageConfigurations\":" +
         by_id(h.language_configurations, param_type("register-language-configuration")) + "}";
}

TEST_F(HostFunctions, JcoOracleAgreesOnAnswersAndLiftedRecords) {
  // The runs of a group go to one instance in this order and build on each other's state, as
  // "progress-again" does on "progress". The environment group has no row; its transcript holds
  // random ids.
  struct Group {
    const char* id;
    const char* source;
    std::vector<std::pair<std::string, std::string>> runs;
  } groups[] = {
      {"window",
       testing::kWindowGuest,
       {{"status", ""},
        {"pick", ""},
        {"input", ""},
        {"window", ""},
        {"snippet", ""},
        {"dialogs", ""},
        {"items", ""},
        {"logs", ""}}},
      {"progress",
       testing::kProgressScmGuest,
       {{"progress", ""}, {"progress-again", ""}, {"scm", ""}}},
      {"tasks", testing::kTasksDebugGuest, {{"tasks", ""}, {"debug", ""}}},
      {"commands",
       testing::kCommandsGuest,
       {{"exec:foo", "{}"},
        {"exec:__tarn.tsserver", "{}"},
        {"exec:__tarn.lsp", R"({"server":"rust"})"},
        {"built-in", "x"},
        {"registry", ""}}},
      {"editor", testing::kEditorGuest, {{"editor", ""}}},
      {"decorations", testing::kDecorationsGuest, {{"decorations", ""}}},
      {"languages", testing::kLanguagesGuest, {{"languages", ""}}},
  };
  Guests g;
  g.runtime().sync_document("file:///a.txt", "plaintext", "abc");
  for (auto& group : groups) {
    SCOPED_TRACE(group.id);
    ASSERT_EQ(g.load(group.id, group.source), std::nullopt);
    std::vector<std::string> ours;
    for (auto& [command, args] : group.runs) {
      auto r = g.run(group.id, command, args);
      // A good answer loses its "ok:" and becomes a JSON string, the form of an oracle line. A
      // trap or error stays as it is and shows in the mismatch.
      ours.push_back(r.starts_with("ok:") ? json_text(r.substr(3)) : r);
    }
    // Taken after all runs of the group, so it is the last line on our side too.
    ours.push_back(stored_json(g.state(group.id)));
    EXPECT_EQ(oracle_lines(g.path(group.id), group.runs), ours);
  }
}

// The operations on a bare host state.
TEST(HostStateOperations, ProgressStatusBarAndDecorations) {
  WasmHostState h;
  h.report_progress("t", 10, "m"); // unknown: nothing created
  EXPECT_TRUE(h.progress.empty());
  h.with_progress({}, "t");
  h.report_progress("t", 10, std::nullopt);
  h.report_progress("t", 10, "m");
  h.report_progress("t", -2.5, std::nullopt);
  // Increments add up, negative ones included: 10 + 10 - 2.5 = 17.5. The last report had no
  // message, so the earlier "m" stays.
  EXPECT_EQ(h.progress.at("t").increment_total, 17.5);
  EXPECT_EQ(h.progress.at("t").message, "m");
  h.complete_progress("t");
  // Completing an unknown or already completed entry does nothing.
  h.complete_progress("t");
  EXPECT_TRUE(h.progress.empty());

  // Builds the record in the order in which the state reads it: id, text, two absent options, an
  // enum case by number, and a last field left at its default.
  auto item = [](std::string id, std::string text) {
    return wasm::make_record({wasm::make_string(std::move(id)),
                              wasm::make_string(std::move(text)),
                              wasm::make_none(),
                              wasm::make_none(),
                              wasm::make_u32(0),
                              {}});
  };
  h.set_status_bar_item(item("a", "1"));
  h.set_status_bar_item(item("b", "2"));
  h.set_status_bar_item(item("a", "3"));
  // Removing an id that is not there is ignored, so both items are still present.
  h.remove_status_bar_item("zzz");
  EXPECT_EQ(h.status_bar_items.size(), 2u);
  EXPECT_EQ(h.status_bar_items.at("a").items.at(1).s, "3");
  h.remove_status_bar_item("a");
  EXPECT_EQ(h.status_bar_items.count("a"), 0u);

  EXPECT_EQ(h.create_decoration_type({}), 1u);
  EXPECT_EQ(h.create_decoration_type({}), 2u);
  h.delete_decoration_type(1);
  // Deleting type 1 does not free its number, so the next one is 3. The language configurations
  // follow the same rule below.
  EXPECT_EQ(h.create_decoration_type({}), 3u);
  EXPECT_EQ(h.register_language_configuration({}), 1u); // its own counter
  h.unregister_language_configuration(1);
  EXPECT_EQ(h.register_language_configuration({}), 2u);

  h.scm_set_input_box_value(1, "x");
  EXPECT_TRUE(h.source_controls.empty());
  // Session 0 is also what the guest sees, as ok(0) in the "debug" transcript.
  EXPECT_EQ(h.start_debug_session(wasm::make_record({wasm::make_string("n")})), 0u);
  EXPECT_TRUE(h.add_breakpoints({}).has_value());
  EXPECT_EQ(h.execute_built_in_command("", ""), "{}");
  EXPECT_TRUE(h.diff_editor_open("a", "b", "c").has_value());
  EXPECT_EQ(
      h.show_input_box(wasm::make_record(
          {wasm::make_none(), wasm::make_none(), wasm::make_none(), wasm::make_none(), {}, {}})),
      std::nullopt);
}

TEST(HostStateOperations, ChangeDocumentLanguageMatchesExactly) {
  WasmHostState h;
  h.documents["file:///A.txt"] = {"text", "plaintext"};
  // The key differs in the case of one letter, so no document matches. The call still reports
  // success, changes nothing and creates no entry.
  EXPECT_TRUE(h.change_document_language("file:///a.txt", "rust").has_value());
  EXPECT_EQ(h.documents.at("file:///A.txt").language_id, "plaintext");
  // The language id is stored as given, without a check against the known languages; even an empty
  // one is taken.
  EXPECT_TRUE(h.change_document_language("file:///A.txt", "").has_value());
  EXPECT_EQ(h.documents.at("file:///A.txt").language_id, "");
  EXPECT_EQ(h.documents.at("file:///A.txt").text, "text");
  EXPECT_EQ(h.documents.size(), 1u);
}

TEST(LogForms, DebugAndOptionForms) {
  using namespace hv;
  EXPECT_EQ(debug_text("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end. Zero has a short form of its own; the other control characters are written as their hex
  // code point in braces, without padding.
  EXPECT_EQ(debug_text(std::string("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
  // The bytes c2 85 are the UTF-8 form of the control character U+0085. The escape names the code
  // point and not the two bytes, while the printable é stays.
  EXPECT_EQ(debug_text("é\xc2\x85"), "\"é\\u{85}\"");
  EXPECT_EQ(option_form(std::nullopt), "None");
  EXPECT_EQ(option_form("x"), "Some(\"x\")");
  EXPECT_EQ(log_text("plain 'text' é"), "plain 'text' é");
  EXPECT_EQ(log_text("two\nlines"), R"("two\nlines")");
}

TEST(JsonFields, StringField) {
  struct Case {
    std::string json, key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":{"command":"inner"},"command":"outer"})", "command", "inner"},
      {R"({"command" :"x"})", "command", std::nullopt},
      {"{\"command\": \t\n\"x\"}", "command", "x"},
      {"{\"command\":\xe2\x80\x83\"x\"}", "command", "x"}, // U+2003 is white space
      {R"({"command":"\u0041\/\b"})", "command", R"(\u0041\/\b)"},
      {R"({"command":"a\"b\\c\nd"})", "command", "a\"b\\c\nd"},
      {R"({"command":""})", "command", ""},
      {R"({"command":1})", "command", std::nullopt},
      {R"({"command":"open)", "command", std::nullopt},
      {R"({"command":"open\)", "command", std::nullopt},
      {R"({"x":"say \"command\":\"no\""})", "command", std::nullopt},
      {R"({"command":"é☃"})", "command", "é☃"},
  };
  for (auto& c : cases)
    EXPECT_EQ(extract_json_string_field(c.json, c.key), c.want) << c.json;
}

TEST(JsonFields, ObjectField) {
  // The value ends where the count of braces first returns to zero, with braces in strings counted
  // too. For {"s":"}"} the count goes 1, 0, so the cut comes inside the string. For {"s":"{"} it
  // goes 1, 2, 1 and the text ends, so there is no value. The nested first row goes 1, 2, 1, 0.
  struct Case {
    std::string json;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"arguments":{"file":"a","n":{"x":1}},"z":2})", R"({"file":"a","n":{"x":1}})"},
      {R"({"arguments": {}})", "{}"},
      {R"({"arguments":"str"})", std::nullopt},
      {R"({"arguments":[{}]})", std::nullopt},
      {R"({"arguments":{"s":"}"},"t":1})", R"({"s":"})"},
      {R"({"arguments":{"s":"{"})", std::nullopt},
      {R"({"other":1})", std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(extract_json_object_field(c.json, "arguments"), c.want) << c.json;
}

// Every host function has at most one implementation: no table's entry hides another's, and the
// registered code is that one implementation.
TEST(HostCodeTables, NoNameIsServedByTwoTables) {
  for (const HostImport& hi : host_imports()) {
    const auto owners = host_code_owners(hi.name);
    EXPECT_LE(owners.size(), 1u) << hi.name << " is in "
                                 << fmt::format("{}", fmt::join(owners, ", "));
    // A stub must have no owner, and a function that is no stub must have one; with the check
    // above that makes exactly one.
    EXPECT_EQ(owners.empty(), hi.stub) << hi.name;
  }
  // A known name with its table, which shows that the lookup does find owners and names the right
  // one.
  EXPECT_EQ(host_code_owners("execute-command"), std::vector<std::string_view>{"commands"});
}

} // namespace
} // namespace tarn::extension_wasm

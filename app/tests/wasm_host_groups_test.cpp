// The host functions of source control, identity, storage and secrets, notebooks, tests, watchers
// and telemetry, messages and output channels, editors, diagnostics, file events and extension
// state: through a scripted guest component in the runtime (two extensions loaded at once where
// isolation matters), and the host-state operations directly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

// TARN_SOURCE_DIR has to be a string literal, since the compiler joins it with the text beside it.
// The definition comes ahead of the helper header so that the header can see it.
#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../components/tarn-wasm/tests/guest_build.hpp"
#include "commands/extension_wasm.hpp"
#include "tarn/log.hpp"
#include "wit/log_text.hpp"

namespace tarn::app {
namespace {

using commands::WasmExtensionRuntime;
namespace fs = std::filesystem;

// Equality is memberwise, so a test can compare a whole vector of records at once and check level,
// text, number and order together.
struct Logged {
  log::Level level;
  std::string message;
  bool operator==(const Logged&) const = default;
};
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// Logged. The level is printed as its number.
void PrintTo(const Logged& l, std::ostream* os) {
  *os << static_cast<int>(l.level) << ":" << l.message;
}

// Captures the host functions' records while alive.
class LogCapture {
public:
  // The sink keeps a raw pointer to this object, so the capture must stay where it was built until
  // its destructor has taken the sink away.
  LogCapture() {
    log::set_sink([this](const log::Record& r) {
      // Records of other targets are dropped; otherwise unrelated logging would break the exact
      // comparisons in the tests.
      if (r.target != wit::kHostLogTarget)
        return;
      std::lock_guard lock(mu_);
      records_.push_back({r.level, std::string(r.message)});
    });
  }
  // The body runs before the members are destroyed, so the sink is gone before mu_ and records_
  // are.
  ~LogCapture() { log::set_sink({}); }
  std::vector<Logged> take() {
    std::lock_guard lock(mu_);
    // Hands the records over and leaves an empty list, so the next take() sees just what was
    // logged in between. Tests also call it merely to drop the records of their setup steps.
    return std::exchange(records_, {});
  }

private:
  // Guards records_, which the sink and take() both change.
  std::mutex mu_;
  std::vector<Logged> records_;
};

// A runtime with the scripted guest written to a scratch folder.
class HostGroups : public ::testing::Test {
protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on rt_ being
  // set. Both ids are loaded from the same component file; what tells them apart afterwards is the
  // state the host keeps for each.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarn-host-groups-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto bytes = wasm::testing::build_component(
        wasm::testing::read_text(fs::path(TARN_SOURCE_DIR) / "app/tests/data/host_groups_guest.c"));
    wasm::testing::write_bytes(dir_ / "ext.wasm", bytes);
    auto rt = WasmExtensionRuntime::create();
    ASSERT_TRUE(rt) << rt.error();
    rt_ = *rt;
    load("one");
    load("two");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Also used by tests to load an id again after unloading it. A nullopt from the runtime means
  // that no error was reported. The assertion ends this helper alone, not the test that called it,
  // though the test still counts as failed.
  void load(const std::string& id) {
    ASSERT_EQ(rt_->load_extension(commands::command_record(id, (dir_ / "ext.wasm").string())),
              std::nullopt);
  }

  // Runs one op of the guest; a trap answers "trap: <message>".
  std::string run(const std::string& id, const std::string& op, const std::string& args = "") {
    // This text remains if the callback is not run, so a missing extension shows up in the
    // comparison instead of passing as an empty answer.
    std::string out = "<not loaded>";
    rt_->with_extension(id, [&](commands::LoadedWasmExtension& ext) {
      // The export is looked up by name, so the tests do not depend on its place in the interface.
      // The loop has no other end, so the table must contain "execute-command".
      std::size_t index = 0;
      while (wasm::ExtensionApi::function_name(index) != "execute-command")
        ++index;
      auto r = ext.api.call(*ext.store, index, {wasm::make_string(op), wasm::make_string(args)});
      // On success the answer's string is item 0 of the returned value. A failed call has no
      // value, so its error message takes that place.
      out = r ? (*r)->items.at(0).s : "trap: " + r.error().message();
    });
    return out;
  }

  // The id must be loaded, as the pointer is filled in by the callback. The reference outlives the
  // callback but belongs to the current load: fetch it again after an unload and reload.
  wit::WasmHostState& state(const std::string& id) {
    wit::WasmHostState* h = nullptr;
    rt_->with_extension(
        id, [&](commands::LoadedWasmExtension& ext) { h = &wit::host_state(*ext.store); });
    return *h;
  }

  fs::path dir_;
  std::shared_ptr<WasmExtensionRuntime> rt_;
};

TEST_F(HostGroups, Identity) {
  // The variable is set after SetUp has loaded both extensions, so the expected path appears only
  // if the host reads it at the time of the call. The folder is a fresh one that does not exist
  // yet.
  const std::string data = (dir_ / "data").string();
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(run("one", "id"), "one");
  EXPECT_EQ(run("two", "id"), "two");
  EXPECT_EQ(run("one", "global-storage"), data + "/tarn/global-storage/one");
  // Asking for the storage path must not create the folder.
  EXPECT_FALSE(fs::exists(data));
  // env-is-new-app-install, is-extension-active (own id), get-extension-exports
  EXPECT_EQ(run("one", "fixed", "one"), "00 none");
}

// Three stores are checked in turn: the plain one, "ws" and "gl". An absent key reads "none" and
// an empty value reads "some()", so the two stay distinct.
TEST_F(HostGroups, StorageIsPerExtensionAndEndsWithTheLoad) {
  EXPECT_EQ(run("one", "storage-get", "k"), "none");
  EXPECT_EQ(run("one", "storage-set", "k|v1"), "ok");
  EXPECT_EQ(run("one", "storage-set", "k|v2"), "ok");
  EXPECT_EQ(run("one", "storage-get", "k"), "some(v2)");
  // Keys match byte for byte: another case or a trailing space is a different key.
  EXPECT_EQ(run("one", "storage-get", "K"), "none");
  EXPECT_EQ(run("one", "storage-get", "k "), "none");
  EXPECT_EQ(run("two", "storage-get", "k"), "none");
  EXPECT_EQ(run("one", "storage-set", "|"), "ok"); // the empty key and value
  EXPECT_EQ(run("one", "storage-get", ""), "some()");
  EXPECT_EQ(run("one", "storage-delete", "k"), "ok");
  // Deleting a key that is already gone is still "ok".
  EXPECT_EQ(run("one", "storage-delete", "k"), "ok");
  EXPECT_EQ(run("one", "storage-get", "k"), "none");

  // The same key gets three different values, in two stores of "one" and in one store of "two", so
  // a mix-up between stores or extensions would show as a wrong value.
  EXPECT_EQ(run("one", "ws-set", "s|w"), "ok");
  EXPECT_EQ(run("one", "gl-set", "s|g"), "ok");
  EXPECT_EQ(run("two", "ws-set", "s|other"), "ok");
  EXPECT_EQ(run("one", "ws-get", "s"), "some(w)");
  EXPECT_EQ(run("one", "gl-get", "s"), "some(g)");
  EXPECT_EQ(run("one", "gl-get", "S"), "none");
  EXPECT_EQ(run("two", "ws-get", "s"), "some(other)");
  EXPECT_EQ(run("two", "gl-get", "s"), "none");
  EXPECT_EQ(run("one", "gl-set", "e|"), "ok");
  EXPECT_EQ(run("one", "gl-get", "e"), "some()");
  // A change of the workspace folders leaves the workspace store as it was.
  rt_->sync_workspace_folders({"/ws"});
  EXPECT_EQ(run("one", "ws-get", "s"), "some(w)");

  // Unloading drops the state, and the same id loaded again starts empty.
  ASSERT_EQ(rt_->unload_extension("one"), std::nullopt);
  load("one");
  // These keys cover what "one" still held before the unload: the empty key in the plain store,
  // "s" in both others, and "e" in the "gl" store.
  for (auto op : {"storage-get", "ws-get", "gl-get"})
    for (auto key : {"", "s", "e"})
      EXPECT_EQ(run("one", op, key), "none") << op << " " << key;
  EXPECT_EQ(run("two", "ws-get", "s"), "some(other)");
}

TEST_F(HostGroups, SecretsAreAMapOfTheirOwnForOneLoad) {
  // The outer "ok" is the result of the host call and the inner option tells whether the key
  // exists, so a missing secret is not an error.
  EXPECT_EQ(run("one", "secrets-get", "k"), "ok(none)");
  EXPECT_EQ(run("one", "secrets-store", "k|s3cr3t-value"), "ok");
  EXPECT_EQ(run("one", "secrets-get", "k"), "ok(some(s3cr3t-value))");
  EXPECT_EQ(run("one", "storage-get", "k"), "none"); // a map of its own
  // Writing the same key to plain storage must not touch the secret, just as storing the secret
  // did not fill plain storage.
  EXPECT_EQ(run("one", "storage-set", "k|plain"), "ok");
  EXPECT_EQ(run("one", "secrets-get", "k"), "ok(some(s3cr3t-value))");
  EXPECT_EQ(run("two", "secrets-get", "k"), "ok(none)");
  EXPECT_EQ(run("one", "secrets-store", "k|second"), "ok");
  EXPECT_EQ(run("one", "secrets-get", "k"), "ok(some(second))");
  EXPECT_EQ(run("one", "secrets-store", "empty|"), "ok");
  EXPECT_EQ(run("one", "secrets-get", "empty"), "ok(some())");
  EXPECT_EQ(run("one", "secrets-delete", "empty"), "ok");
  EXPECT_EQ(run("one", "secrets-delete", "empty"), "ok");
  EXPECT_EQ(run("one", "secrets-get", "empty"), "ok(none)");

  // Looks past the guest into the host state, to show that the two values under "k" lie in
  // different maps.
  EXPECT_TRUE(state("one").secrets.contains("k"));
  EXPECT_EQ(state("one").extension_storage.at("k"), "plain");

  ASSERT_EQ(rt_->unload_extension("one"), std::nullopt);
  load("one");
  EXPECT_EQ(run("one", "secrets-get", "k"), "ok(none)");
}

TEST_F(HostGroups, Notebooks) {
  LogCapture logs;
  // Handles of "one" count up from 1: "a.ipynb" gets 1 and is closed, the same name opened again
  // gets 2, and an empty name is accepted and gets 3. "two" has a counter of its own and starts at
  // 1.
  EXPECT_EQ(run("one", "notebook-open", "a.ipynb"), "ok(1)");
  EXPECT_EQ(run("one", "notebook-close", "1"), "ok");
  EXPECT_EQ(run("one", "notebook-open", "a.ipynb"), "ok(2)");
  EXPECT_EQ(run("one", "notebook-open", ""), "ok(3)");
  EXPECT_EQ(run("two", "notebook-open", "b"), "ok(1)");
  // Closing a handle twice, or one that was not issued, answers "ok" and changes nothing.
  EXPECT_EQ(run("one", "notebook-close", "1"), "ok");
  EXPECT_EQ(run("one", "notebook-close", "99"), "ok");
  EXPECT_EQ(state("one").notebooks,
            (std::unordered_map<std::uint64_t, std::string>{{2, "a.ipynb"}, {3, ""}}));
  // The insert is accepted, yet the cell count read right after it is still 0.
  EXPECT_EQ(run("one", "notebook-insert", "2"), "ok");
  EXPECT_EQ(run("one", "notebook-cells", "2"), "0");
  // Drops what was logged so far, so that the comparison below covers the execute call alone.
  logs.take();
  // Handle 7 was not issued here, and the call still succeeds with an empty result. The record
  // shows the handle, then the cell index in brackets.
  EXPECT_EQ(run("one", "notebook-execute", "7|2"), "ok(items=0)");
  EXPECT_EQ(logs.take(), (std::vector<Logged>{
                             {log::Level::info, "[wasm-ext] notebook_execute_cell: handle=7[2]"}}));
  // Three opens used up 1 to 3; the two closes and the unknown handles moved nothing.
  EXPECT_EQ(state("one").next_notebook_id, 4u);
}

TEST_F(HostGroups, SourceControls) {
  // The fields are id, label and an optional root. Creating the same id and label again gives a
  // second source control with its own handle, not the first one back.
  EXPECT_EQ(run("one", "scm-create", "git|Git|file:///r"), "ok(1)");
  EXPECT_EQ(run("one", "scm-create", "git|Git"), "ok(2)");
  EXPECT_EQ(run("two", "scm-create", "git|Git"), "ok(1)");
  EXPECT_EQ(run("one", "scm-create", "x|X"), "ok(3)");
  run("one", "scm-count", "1|42");
  // A count for an unknown handle is ignored: no entry is made for it, as the size check below
  // shows.
  run("one", "scm-count", "99|1");
  run("one", "scm-template", "1|tpl");
  // The reference stays good to the end of the test because "one" is not unloaded; the later size
  // checks read the same map through it.
  auto& scm = state("one").source_controls;
  ASSERT_EQ(scm.size(), 3u);
  EXPECT_EQ(scm.at(1).count, 42u);
  EXPECT_EQ(scm.at(1).root_uri, "file:///r");
  EXPECT_EQ(scm.at(2).root_uri, std::nullopt);
  EXPECT_EQ(scm.at(1).input_box_value, "");
  run("one", "scm-dispose", "1");
  // The second dispose finds nothing and has no effect, so three entries become two, not one.
  run("one", "scm-dispose", "1");
  EXPECT_EQ(scm.size(), 2u);
  EXPECT_EQ(run("one", "scm-create", "y|Y"), "ok(4)"); // disposing never resets the counter
  // An option discriminant of 2 traps before the host code runs: no handle is used up. (A trap
  // leaves the instance unusable, so this comes last.)
  EXPECT_EQ(run("one", "scm-create-bad"), "trap: invalid option discriminant");
  // Handles 1 to 4 were issued, so the next is still 5. Handle 1 was disposed, which leaves 2, 3
  // and 4.
  EXPECT_EQ(state("one").next_source_control_id, 5u);
  EXPECT_EQ(scm.size(), 3u);
}

TEST_F(HostGroups, TestControllersAndRuns) {
  LogCapture logs;
  EXPECT_EQ(run("one", "controller-create", "c|C"), "ok(1)");
  EXPECT_EQ(run("one", "controller-create", "c|C"), "ok(2)");
  // Disposing 1 does not free its number: the next controller gets 3.
  run("one", "controller-dispose", "1");
  EXPECT_EQ(run("one", "controller-create", "d|D"), "ok(3)");
  EXPECT_EQ(run("two", "controller-create", "c|C"), "ok(1)");
  // A run may name a controller that is already disposed, or 0 as below, which was not issued.
  // Runs have a counter of their own, so the first is 1 although three controllers exist or
  // existed.
  EXPECT_EQ(run("one", "run-create", "1|first"), "ok(1)");
  EXPECT_EQ(run("two", "run-create", "0"), "ok(1)");

  EXPECT_EQ(run("one", "controller-add", "2|t1|t2"), "ok");
  EXPECT_EQ(run("one", "controller-add", "1|t1|t2"), "ok"); // disposed: kept nowhere
  // Refers to the entry in the map, so it also shows the state after the trap at the end.
  // Controller 2 must not be disposed before then.
  auto& controller = state("one").test_controllers.at(2);
  ASSERT_EQ(controller.items.size(), 2u);
  // Items are kept as lifted records, so their fields are reached by position; field 0 is the id.
  EXPECT_EQ(controller.items[1].items[0].s, "t2");
  EXPECT_EQ(controller.items[0].items[6].items.at(0).s, "t1"); // tags

  logs.take();
  // Each report for a known run adds one entry, and a later one does not replace an earlier one
  // for the same test. Started t1, passed t1 and failed t2 make 3 results; reports and ends for
  // run 9 leave neither an entry nor a record.
  run("one", "run-started", "1|t1");
  run("one", "run-passed", "1|t1");
  run("one", "run-failed", "1|t2|boom");
  run("one", "run-passed", "9|t1"); // unknown run
  run("one", "run-end", "1");
  run("one", "run-end", "9");
  // Ending a run does not close it: this result is still added, and the second end reports 4.
  run("one", "run-skipped", "1|t3");
  run("one", "run-end", "1");
  EXPECT_EQ(logs.take(),
            (std::vector<Logged>{{log::Level::info, "[wasm-ext] test run 1 ended: 3 results"},
                                 {log::Level::info, "[wasm-ext] test run 1 ended: 4 results"}}));
  auto& results = state("one").test_runs.at(1).results;
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[1].state, wit::TestResultState::passed);
  // The passed report carried no duration, which is kept as absent and not as 0.
  EXPECT_EQ(results[1].duration, std::nullopt);
  EXPECT_EQ(results[2].message, "boom");
  EXPECT_EQ(results[2].duration, 5u);
  EXPECT_EQ(results[3].state, wit::TestResultState::skipped);
  EXPECT_EQ(state("one").test_runs.at(1).name, "first");

  // A tags list outside guest memory traps while lifting; nothing is added.
  EXPECT_EQ(run("one", "controller-add", "2|t1|t2|bad"),
            "trap: list pointer/length out of bounds of memory");
  EXPECT_EQ(controller.items.size(), 2u);
}

TEST_F(HostGroups, WatchersAndTelemetry) {
  LogCapture logs;
  // A real pattern and an empty one get the same answer, and repeating the call does not count up
  // as the notebook handles do. Neither call leaves a record, since the comparison below lists
  // telemetry alone.
  EXPECT_EQ(run("one", "watch", "**/*.ts"), "ok(0) ok(0)");
  EXPECT_EQ(run("one", "watch", ""), "ok(0) ok(0)");
  // The first field is the event name and the rest are key and value pairs; with no pairs the list
  // is logged as "[]".
  run("one", "telemetry", "open|k|v");
  run("one", "telemetry", "open");
  // The quote and the line break are escaped in the record, so one event stays on one line.
  run("one", "telemetry", "ev|a\"b|line\nbreak");
  EXPECT_EQ(logs.take(), (std::vector<Logged>{
                             {log::Level::debug, "[wasm-ext][telemetry] open: [(\"k\", \"v\")]"},
                             {log::Level::debug, "[wasm-ext][telemetry] open: []"},
                             {log::Level::debug,
                              "[wasm-ext][telemetry] ev: [(\"a\\\"b\", \"line\\nbreak\")]"}}));
}

TEST_F(HostGroups, MessagesAndOutputChannels) {
  LogCapture logs;
  // Nobody is asked: the host answers with the first action, here "Yes", and with "none" when
  // there are no actions.
  EXPECT_EQ(run("one", "warn-actions", "Save?|Yes|No"), "some(Yes)");
  EXPECT_EQ(run("one", "warn-actions", "Close"), "none");
  // The line break reaches the log as a backslash and an "n", which keeps the message to one
  // record line.
  run("one", "error-message", "two\nlines");
  run("one", "append-line", "a|first");
  // Channel names are case-sensitive, so "a" and "A" are two channels.
  run("one", "append-line", "A|other");
  // The trailing line break is escaped in the log, while the channel keeps the text unchanged.
  run("one", "append-line", "a|second\n");
  // Plain append is logged but not kept: channel "b" is missing from the map below.
  run("one", "append", "b|loose");
  EXPECT_EQ(logs.take(),
            (std::vector<Logged>{{log::Level::warn, "[wasm-ext][notification] Save?"},
                                 {log::Level::warn, "[wasm-ext][notification] Close"},
                                 {log::Level::error, "[wasm-ext][notification] two\\nlines"},
                                 {log::Level::info, "[wasm-ext][a] first"},
                                 {log::Level::info, "[wasm-ext][A] other"},
                                 {log::Level::info, "[wasm-ext][a] second\\n"},
                                 {log::Level::info, "[wasm-ext][b] loose"}}));
  auto& channels = state("one").output_channels;
  EXPECT_EQ(channels, (std::unordered_map<std::string, std::vector<std::string>>{
                          {"a", {"first", "second\n"}}, {"A", {"other"}}}));
  EXPECT_TRUE(state("two").output_channels.empty());
  run("one", "channel-clear", "a");
  // Clearing an unknown channel does not create it; the size of 2 at the end counts "a" and "A".
  run("one", "channel-clear", "zzz");
  run("one", "append-line", "a|again");
  EXPECT_EQ(channels.at("a"), std::vector<std::string>{"again"});
  EXPECT_EQ(channels.size(), 2u);
}

TEST_F(HostGroups, ActiveAndVisibleEditors) {
  // The first two answers, the active editor and the visible list, both follow active_editor_uri
  // in the host state. The remaining four stay the same whether or not it is set.
  EXPECT_EQ(run("one", "editors"), "none [] some(1) none none ok");
  for (auto id : {"one", "two"})
    state(id).active_editor_uri = "file:///w/a.ts";
  EXPECT_EQ(run("one", "editors"), "some(file:///w/a.ts) [file:///w/a.ts] some(1) none none ok");
  EXPECT_EQ(run("two", "editors"), "some(file:///w/a.ts) [file:///w/a.ts] some(1) none none ok");
  // The uri is held per extension, so resetting it for "one" changes the answers of "one" alone.
  state("one").active_editor_uri.reset();
  EXPECT_EQ(run("one", "editors"), "none [] some(1) none none ok");
}

TEST_F(HostGroups, Diagnostics) {
  run("one", "publish", "file:///a.ts|3|first");
  // A publish replaces the whole list for its uri: three "first" entries give way to two "second"
  // ones.
  run("one", "publish", "file:///a.ts|2|second");
  run("one", "publish", "/a.ts|0|x");
  run("two", "publish", "file:///a.ts|1|theirs");
  auto& mine = state("one").diagnostics;
  ASSERT_EQ(mine.size(), 2u);
  // Refers into the map entry, so it must not be used after clear-all has removed it.
  auto& list = mine.at("file:///a.ts");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].message, "second");
  EXPECT_EQ(list[1].severity, 1u);
  EXPECT_EQ(list[0].source, "src");
  EXPECT_EQ(list[1].source, std::nullopt);
  EXPECT_TRUE(mine.at("/a.ts").empty());
  // Clearing removes the key itself, unlike publishing an empty list, so the size drops from 2 to
  // 1. An unknown uri is ignored.
  run("one", "clear-diagnostics", "/a.ts");
  run("one", "clear-diagnostics", "never");
  EXPECT_EQ(mine.size(), 1u);
  run("one", "clear-all");
  EXPECT_TRUE(mine.empty());
  // clear-all of "one" leaves the list that "two" published under the same uri.
  EXPECT_EQ(state("two").diagnostics.at("file:///a.ts").at(0).message, "theirs");
}

TEST_F(HostGroups, FileEventsAreLoggedOnly) {
  LogCapture logs;
  // The path holds single backslashes and the second name a real tab. Both are escaped in the
  // record, which the raw strings below show as logged.
  run("one", "created", "C:\\w\\a.ts|tab\there");
  // Two old names and one new name: the lists are logged as given and need not have the same
  // length.
  run("one", "renamed", "old1|old2|new1");
  EXPECT_EQ(logs.take(),
            (std::vector<Logged>{
                {log::Level::info, R"([wasm-ext] files created: ["C:\\w\\a.ts", "tab\there"])"},
                {log::Level::info, R"([wasm-ext] files renamed: ["old1", "old2"] -> ["new1"])"}}));
}

// The same guest under jco transpile, with host-api answered in JavaScript by the same rules,
// reads the same answers: the lowering of every result shape used here agrees with jco's.
TEST_F(HostGroups, LoweringAgreesWithJco) {
  // The order matters, because later answers depend on earlier calls: the first storage-get reads
  // "none" and the next one finds the value, and handles count up. Names and arguments are pasted
  // into JSON without escaping, so they must contain no quotes, backslashes or control characters.
  const std::vector<std::pair<std::string, std::string>> ops = {{"storage-get", "k"},
                                                                {"storage-set", "k|v"},
                                                                {"storage-get", "k"},
                                                                {"storage-set", "|"},
                                                                {"storage-get", ""},
                                                                {"notebook-open", "a"},
                                                                {"notebook-close", "1"},
                                                                {"notebook-open", "b"},
                                                                {"notebook-execute", "2|0"},
                                                                {"notebook-cells", "2"},
                                                                {"notebook-insert", "2"},
                                                                {"scm-create", "git|Git|f"},
                                                                {"scm-create", "git|Git"},
                                                                {"controller-create", "c|C"},
                                                                {"run-create", "1|r"},
                                                                {"run-create", "1"},
                                                                {"watch", "*"},
                                                                {"warn-actions", "m|First|Second"},
                                                                {"warn-actions", "m"},
                                                                {"editors", ""},
                                                                {"ws-set", "s|w"},
                                                                {"ws-get", "s"},
                                                                {"gl-get", "s"},
                                                                {"fixed", "x"}};
  // A fresh load starts with empty stores and counters at 1, the same starting point as the fresh
  // instance on the other side.
  load("oracle");
  std::string want = "[", list = "[";
  for (auto& [op, args] : ops) {
    // The length is 1 while just the opening bracket is there, so the first entry gets no comma.
    // The text begins ["none","ok","some(v)".
    want += (want.size() > 1 ? ",\"" : "\"") + run("oracle", op, args) + "\"";
    // The conversion to std::string is needed because two character pointers cannot be added.
    list += std::string(list.size() > 1 ? "," : "") + "[\"" + op + "\",\"" + args + "\"]";
  }
  want += "]";
  list += "]";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // node reads it.
  std::ofstream(dir_ / "ops.json") << list;
  const fs::path root = TARN_SOURCE_DIR;
  // Error output is merged into the normal output, so a failing script shows its message in the
  // comparison below.
  const std::string cmd = "node " + (root / "app/tests/data/host_groups_jco.mjs").string() + " " +
                          (root / "third_party/node_modules").string() + " " +
                          (dir_ / "ext.wasm").string() + " " + (dir_ / "jco").string() + " " +
                          (dir_ / "ops.json").string() + " 2>&1";
  std::string got;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    // The buffer size does not limit the answer: longer output arrives in pieces and is joined.
    while (std::fgets(buf, sizeof buf, p))
      got += buf;
    ::pclose(p);
  }
  // The script's output ends with a line break that the expected text does not have.
  if (!got.empty() && got.back() == '\n')
    got.pop_back();
  EXPECT_EQ(got, want);
}

// The host-state operations without a guest.
TEST(HostStateOperations, HandlesAreNeverReused) {
  // A default-constructed state has its counters at 1, as the first handle of each kind shows.
  wit::WasmHostState h;
  EXPECT_EQ(h.scm_create_source_control("a", "A", std::nullopt), 1u);
  // A resource group draws its handle from the same counter.
  EXPECT_EQ(wit::WasmHostState::issue_id(h.next_source_control_id), 2u);
  EXPECT_EQ(h.scm_create_source_control("a", "A", std::nullopt), 3u);
  h.scm_dispose(3);
  EXPECT_EQ(h.scm_create_source_control("a", "A", std::nullopt), 4u);
  EXPECT_EQ(h.test_controller_create("c", "C"), 1u);
  h.test_controller_dispose(1);
  EXPECT_EQ(h.test_controller_create("c", "C"), 2u);
  // Controllers, runs and notebooks count separately: this is 1 although the source controls have
  // reached 4 and the controllers 2.
  EXPECT_EQ(h.test_run_create(1, std::nullopt), 1u);
  EXPECT_EQ(h.notebook_open_document("n"), 1u);
}

TEST(HostStateOperations, RunsAcceptResultsForUnknownControllers) {
  LogCapture logs;
  wit::WasmHostState h;
  const auto run = h.test_run_create(77, "r");
  h.test_run_errored(run, "t", "", 3);
  // run + 1 was not issued, so this result is dropped; ending that run below logs nothing.
  h.test_run_errored(run + 1, "t", "x", 3);
  ASSERT_EQ(h.test_runs.at(run).results.size(), 1u);
  EXPECT_EQ(h.test_runs.at(run).results[0].message, ""); // empty, not absent
  EXPECT_EQ(h.test_runs.at(run).controller, 77u);
  h.test_run_end(run + 1);
  EXPECT_TRUE(logs.take().empty());
}

TEST(HostStateOperations, DebugNotation) {
  EXPECT_EQ(wit::debug_list({}), "[]");
  // The explicit length keeps the zero byte, which would otherwise end the string. Quotes and
  // backslashes get a backslash, control characters and the line separator U+2028 get an escape,
  // and the printable "é" stays as it is.
  EXPECT_EQ(wit::debug_list({"a\"b\\", std::string("\0\x01", 2), "\xe2\x80\xa8", "é"}),
            R"(["a\"b\\", "\0\u{1}", "\u{2028}", "é"])");
  // Text without characters that would break the line is returned unchanged, quotes and
  // backslashes included.
  EXPECT_EQ(wit::one_line("plain \"text\" \\"), "plain \"text\" \\");
  // Once one character needs escaping, the whole text is escaped, so the quote gets a backslash
  // too.
  EXPECT_EQ(wit::one_line("a\"\nb"), "a\\\"\\nb");
  // The two bytes are U+0085, a control character outside ASCII.
  EXPECT_EQ(wit::one_line("c1 \xc2\x85"), "c1 \\u{85}");
}

TEST(HostStateOperations, MessagesWithActions) {
  wit::WasmHostState h;
  // Builds an action as the host gets it from a guest: the title, then the flag that marks the
  // close action.
  auto item = [](std::string title, bool close) {
    return wasm::make_record({wasm::make_string(std::move(title)), wasm::make_bool(close)});
  };
  // The close flag does not keep an action from being chosen; the first one is taken here as well.
  EXPECT_EQ(h.show_info_message_with_actions("m", {item("Only", true)}), "Only");
  EXPECT_EQ(h.show_error_message_with_actions("m", {item("A", false), item("B", false)}), "A");
  EXPECT_EQ(h.show_warn_message_with_actions("m", {}), std::nullopt);
}

} // namespace
} // namespace tarn::app

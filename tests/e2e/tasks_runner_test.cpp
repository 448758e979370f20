// The task runner through the headless driver with real programs.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Spawns real programs through the task commands and reads their results from the driver's events,
// then checks how tasks are found in workspace files. A spawn answers with a task id at once;
// output and exit follow as task-output and task-exit events carrying that id. output_of and
// exits_of filter the events by id, and eventually repeats such a check until it holds or time
// runs out. Ids count from 1 in a fresh driver, which is why the tests can use fixed numbers.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

// Puts success and failure into one string, so a single comparison covers both; the err: prefix
// keeps an error from looking like JSON.
std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

// Joins the pieces of one stream in event order, so a comparison does not depend on how the output
// was cut into chunks.
std::string output_of(Driver& d, std::uint64_t id, const std::string& stream) {
  std::string text;
  for (const auto& e : d.events())
    if (e.name == "task-output" && e.payload["task_id"].get<std::uint64_t>() == id &&
        e.payload["stream"].get<std::string>() == stream)
      text += e.payload["data"].get<std::string>();
  return text;
}

// An empty result means that no exit has been reported yet, which is what the waiting conditions
// test.
std::vector<Value> exits_of(Driver& d, std::uint64_t id) {
  std::vector<Value> found;
  for (const auto& e : d.events())
    if (e.name == "task-exit" && e.payload["task_id"].get<std::uint64_t>() == id)
      found.push_back(e.payload);
  return found;
}

// The condition is checked before the clock, so one that already holds returns at once; after 60
// seconds the answer is false.
template <class Pred> bool eventually(Driver& d, Pred done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    // Waiting for the name "-" serves as a pause of up to 20 ms between checks.
    d.wait_event("-", 20ms);
  }
  return true;
}

TEST(TaskRunner, ShellModeQuotesEveryArgument) {
  TempDir dir;
  Driver d;
  // printf repeats its format for each remaining argument, so every argument comes out followed by
  // one bar, even the empty one.
  auto id =
      d.call("task_spawn",
             args({{"command", "printf"},
                   {"args", json::Array{"%s|", "a b", "$(touch pwned)", "`touch x`", "it's", ""}},
                   {"cwd", dir.path().string()}}));
  ASSERT_EQ(out(id), "1");
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 1).empty(); }));
  // The two bars at the end are the one after it's and the one after the empty argument.
  EXPECT_EQ(output_of(d, 1, "stdout"), "a b|$(touch pwned)|`touch x`|it's||");
  EXPECT_EQ(json::to_string(exits_of(d, 1)[0]), R"({"exit_code":0,"task_id":1})");
  // Had the shell run either substitution, touch would have left a file in this working folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // An ended task stays listed until it is killed.
  EXPECT_EQ(out(d.call("task_list")), "[1]");
  // Killing an ended task removes it from the list, after which its id is as unknown as 9, which
  // was never given out.
  EXPECT_EQ(out(d.call("task_kill", args({{"taskId", 1}}))), "null");
  EXPECT_EQ(out(d.call("task_list")), "[]");
  EXPECT_EQ(out(d.call("task_kill", args({{"taskId", 1}}))), "err:Task 1 not found");
  EXPECT_EQ(out(d.call("task_kill", args({{"taskId", 9}}))), "err:Task 9 not found");
}

TEST(TaskRunner, DirectModeStatusesAndStreams) {
  Driver d;
  // Without a shell in between, $$ reaches sh untouched and is its own process id, so the task
  // kills itself.
  ASSERT_EQ(out(d.call("task_spawn", args({{"command", "sh"},
                                           {"args", json::Array{"-c", "kill -9 $$"}},
                                           {"shell", false}}))),
            "1");
  // The working folder does not exist, yet the task still starts and runs to its own exit status.
  ASSERT_EQ(out(d.call("task_spawn",
                       args({{"command", "sh"},
                             {"args", json::Array{"-c", "printf out; printf err >&2; exit 3"}},
                             {"shell", false},
                             {"cwd", "/nonexistent"}}))),
            "2");
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 1).empty() && !exits_of(d, 2).empty(); }));
  // Death by a signal is reported as 128 plus its number: 128 + 9 = 137.
  EXPECT_EQ(exits_of(d, 1)[0]["exit_code"], 137);
  EXPECT_EQ(exits_of(d, 2)[0]["exit_code"], 3);
  EXPECT_EQ(output_of(d, 2, "stdout"), "out");
  // The error stream gets its own wait, because its output may arrive after the exit event.
  EXPECT_TRUE(eventually(d, [&] { return output_of(d, 2, "stderr") == "err"; }));
  // In direct mode a missing program fails the spawn itself, so there is an error answer and no
  // task id.
  EXPECT_EQ(out(d.call("task_spawn", args({{"command", "nope-x"}, {"shell", false}}))),
            "err:Failed to spawn task 'nope-x': No such file or directory (os error 2)");
}

TEST(TaskRunner, SplitEuroSignAndKillWhileRunning) {
  Driver d;
  // The last byte of the euro sign is printed only after the first chunk has arrived (the task
  // waits on a FIFO that the test writes), so the bytes come in two reads.
  TempDir dir;
  const auto fifo = dir / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The command text goes to the shell as written, so its quotes and redirection work. The octal
  // bytes 342 202 254 are E2 82 AC, the euro sign in UTF-8.
  ASSERT_EQ(out(d.call("task_spawn", args({{"command", "printf '\\342\\202'; read x < '" +
                                                           fifo.string() + "'; printf '\\254'"}}))),
            "1");
  ASSERT_TRUE(eventually(d, [&] { return !output_of(d, 1, "stdout").empty(); }));
  // The line feed ends the shell's read and lets the last byte out.
  write_file(fifo, "\n");
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 1).empty(); }));
  // Each chunk is decoded by itself: E2 82 becomes one replacement character (EF BF BD) and the
  // lone AC another.
  EXPECT_EQ(output_of(d, 1, "stdout"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Killed while its output is open: the exit carries no status.
  ASSERT_EQ(
      out(d.call("task_spawn",
                 args({{"command", "sleep"}, {"args", json::Array{"1000"}}, {"shell", false}}))),
      "2");
  EXPECT_EQ(out(d.call("task_kill", args({{"taskId", 2}}))), "null");
  ASSERT_TRUE(eventually(d, [&] { return !exits_of(d, 2).empty(); }));
  EXPECT_EQ(json::to_string(exits_of(d, 2)[0]), R"({"exit_code":null,"task_id":2})");
}

} // namespace
} // namespace tarn::test

namespace tarn::test {
namespace {

TEST(TaskCommands, ParseConfigAndDetect) {
  TempDir ws;
  Driver d;
  const std::string root = ws.path().string();
  // A workspace without tasks.json gives an empty list, not an error.
  EXPECT_EQ(out(d.call("tasks_parse_config", args({{"workspace", root}}))), "[]");
  // The comma before the closing brace makes this invalid as strict JSON.
  write_file(ws / ".vscode/tasks.json", "{\"tasks\":[{\"label\":\"a\",}]}");
  EXPECT_EQ(out(d.call("tasks_parse_config", args({{"workspace", root}}))),
            "err:failed to parse tasks.json");
  // Type names are matched by case, so "Shell" counts as a custom type; a group object is reduced
  // to its kind, and absent command and args become empty.
  write_file(
      ws / ".vscode/tasks.json",
      R"({"tasks":[{"label":"b","type":"Shell","group":{"kind":"test","isDefault":true}}]})");
  EXPECT_EQ(
      out(d.call("tasks_parse_config", args({{"workspace", root}}))),
      R"x([{"args":[],"command":"","group":"test","label":"b","task_type":"Custom(\"Shell\")"}])x");

  // The script lint is listed although its value is not a string.
  write_file(ws / "package.json", R"({"scripts":{"test":"jest","build":"tsc","lint":5}})");
  // A rule with two targets gives two tasks, while the recipe line and .PHONY give none.
  write_file(ws / "Makefile", "all: build\n\tgcc -o app main.c\nbuild test: deps\n.PHONY: all\n");
  auto r = d.call("tasks_detect", args({{"workspace", root}}));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> labels;
  for (const auto& t : *r)
    labels.push_back(t["label"].get<std::string>());
  // The npm scripts come sorted by name, the make targets in file order.
  EXPECT_EQ(labels, (std::vector<std::string>{"npm: build", "npm: lint", "npm: test", "make: all",
                                              "make: build", "make: test"}));
  EXPECT_EQ(json::to_string((*r)[0]),
            R"({"command":"npm run build","label":"npm: build","source":"Npm","task_type":"Npm"})");
  // A make task's command is the bare target, whereas an npm task carries its full command line.
  EXPECT_EQ(json::to_string((*r)[3]),
            R"({"command":"all","label":"make: all","source":"Make","task_type":"Make"})");

  // A broken package.json adds no tasks and does not fail the detection of the others.
  write_file(ws / "package.json", "not json");
  write_file(ws / "Cargo.toml", "[package]\nname = \"demo\"\n[[bin]]\nname = \"tool\"\n");
  auto c = d.call("tasks_detect", args({{"workspace", root}}));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 10u); // seven Cargo tasks, then three make targets
  EXPECT_EQ((*c)[6]["label"], "cargo: run --bin tool");
  EXPECT_EQ((*c)[6]["command"], "run --bin tool");
  // A missing workspace folder also counts as one without tasks.
  EXPECT_EQ(out(d.call("tasks_detect", args({{"workspace", root + "/missing"}}))), "[]");
}

// A custom task type is shown in debug notation; Makefile lines are trimmed and split at Unicode
// white space.
TEST(TaskCommands, CustomTypesAndUnicodeWhiteSpace) {
  TempDir ws;
  Driver d;
  const std::string root = ws.path().string();
  // The raw string leaves the escapes to the JSON parser, so the type really holds a tab, a quote,
  // a backslash, U+0001 and a line feed.
  write_file(
      ws / ".vscode/tasks.json",
      R"({"tasks":[{"label":"e","type":"a\tb\"c\\d\u0001\n"},{"label":"u","type":"é\u00a0"}]})");
  auto r = d.call("tasks_parse_config", args({{"workspace", root}}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["task_type"], R"(Custom("a\tb\"c\\d\u{1}\n"))");
  // The letter é is printable and stays, while the no-break space is shown by its code.
  EXPECT_EQ((*r)[1]["task_type"], R"(Custom("é\u{a0}"))");

  // Here the compiler turns the escapes into characters: U+00A0 separates the targets a and b, and
  // U+3000 is trimmed in front of all.
  write_file(ws / "Makefile", "a\u00a0b: x\n\u3000all:\n");
  auto t = d.call("tasks_detect", args({{"workspace", root}}));
  ASSERT_TRUE(t) << t.error();
  std::vector<std::string> labels;
  for (const auto& task : *t)
    labels.push_back(task["label"].get<std::string>());
  EXPECT_EQ(labels, (std::vector<std::string>{"make: a", "make: b", "make: all"}));
}

} // namespace
} // namespace tarn::test

// The tasks.json reader over a table of inputs, and the three providers on small fixtures
// (Makefile targets also checked against make's own database).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tarn/tasks/tasks.hpp"

namespace tarn::tasks {
namespace {

namespace fs = std::filesystem;

// Checks the tasks.json reader on texts passed straight to parse_tasks_text, then the npm, make
// and cargo providers on files written to a temporary directory. The table tests loop over cases
// and print the input with a failure, so a broken case can be found without a debugger. Provider
// tests use the Workspace fixture, which creates the directory before a test and removes it
// afterwards. Many of them rewrite the same file several times, so each detect call belongs to the
// write just before it. MakeTargetsAgreeWithMake also starts a shell pipeline and needs make, awk
// and grep.
TEST(TasksJson, RejectedInputs) {
  struct Case {
    const char* text;
    const char* cause_part; // a part of the kept cause
  } cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"\xEF\xBB\xBF{}", ""},
      {"{} // c", "trailing characters"},
      {"{\"tasks\":[{\"label\":\"a\",}]}", "trailing comma"},
      {"{\"tasks\":[],}", "trailing comma"},
      {"{\"tasks\":[{\"label\":\"a\",\"label\":\"b\"}]}", "duplicate field `label`"},
      {"{\"tasks\":[{\"group\":{\"isDefault\":true}}]}",
       "data did not match any variant of untagged enum GroupSpec"},
      {"{\"tasks\":[{\"group\":5}]}", "untagged enum GroupSpec"},
      {"{\"tasks\":[{\"group\":[\"build\"]}]}", "untagged enum GroupSpec"},
      {"{\"tasks\":[{\"problemMatcher\":{\"owner\":\"x\"}}]}", "untagged enum ProblemMatcherSpec"},
      {"{\"tasks\":[{\"dependsOn\":[\"a\",{}]}]}", "untagged enum DependsOnSpec"},
      {"{\"tasks\":[{\"args\":null}]}", "invalid type"},
      {"{\"tasks\":[{\"options\":null}]}", "struct TaskOptions"},
      {"{\"tasks\":[{\"isBackground\":null}]}", "invalid type"},
      {"{\"tasks\":[{\"isBackground\":\"true\"}]}", "invalid type"},
      {"{\"version\":null}", "invalid type"},
      {"{\"tasks\":[{\"options\":{\"env\":{\"A\":1}}}]}", "invalid type"},
      {"{\"tasks\":[[\"l\",null,\"c\",[],{}]]}",
       "invalid length 5, expected struct RawTask with 12 elements"},
      {"{\"tasks\":[{\"presentation\":[\"always\"]}]}",
       "invalid length 1, expected struct RawPresentation with 7 elements"},
      {"{\"tasks\":[{\"options\":[]}]}",
       "invalid length 0, expected struct TaskOptions with 2 elements"},
      {"[\"2.0.0\",[],1]", "invalid length"},
      {"5", "struct TasksJsonFile"},
      {"{\"tasks\":[5]}", "struct RawTask"},
  };
  // An input that is wrongly accepted ends the test here, because the lines below read the error.
  // A wrong message or cause only marks the case and lets the loop go on.
  for (const auto& c : cases) {
    auto r = parse_tasks_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "failed to parse tasks.json") << c.text;
    EXPECT_NE(r.error().cause.find(c.cause_part), std::string::npos)
        << c.text << " -> " << r.error().cause;
  }
}

TEST(TasksJson, ResolvesDefaultsAndForms) {
  // An unknown key is skipped together with its nested value, and a file without "tasks" gives an
  // empty list.
  auto empty = parse_tasks_text("{\"version\":\"2.0.0\",\"unknown\":{\"x\":[1]}}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Each record exercises different rules: defaults alone, a type in the wrong case with an object
  // group, nearly every option at once, the array form at its shortest allowed length, and an
  // unknown group name.
  auto r = parse_tasks_text(R"({"tasks":[
    {"label":"only"},
    {"label":"b","type":"Shell","group":{"kind":"test","isDefault":true,"other":1}},
    {"label":"c","type":"shell","group":"build","problemMatcher":"$tsc","dependsOn":null,
     "dependsOrder":"sequence","options":{"cwd":"sub","env":{"A":"1","A":"2"},"x":0},
     "presentation":{"reveal":"NEVER","panel":"dedicated","echo":false,"zz":1}},
    ["arr",null,"cmd",[],{},null],
    {"label":"e","type":"","group":"BUILD"}
  ]})");
  ASSERT_TRUE(r) << r.error().cause;
  // Must stop the test on a mismatch, since elements 0 to 4 are indexed below.
  ASSERT_EQ(r->size(), 5u);
  // This record has no presentation, so the flags checked here are the defaults of ResolvedTask,
  // not the fallbacks in resolve.
  const auto& only = (*r)[0];
  EXPECT_EQ(to_text(only.task_type), "Shell");
  EXPECT_EQ(only.command, "");
  EXPECT_EQ(only.group, TaskGroup::None);
  EXPECT_TRUE(only.echo && only.show_reuse_message);
  EXPECT_FALSE(only.focus || only.clear || only.close || only.is_background);
  EXPECT_EQ(to_text((*r)[1].task_type), "Custom(\"Shell\")");
  EXPECT_EQ((*r)[1].group, TaskGroup::Test);
  EXPECT_TRUE((*r)[1].is_default_test);
  EXPECT_FALSE((*r)[1].is_default_build);
  const auto& c = (*r)[2];
  EXPECT_EQ(c.group, TaskGroup::Build);
  // The group was the plain string "build", which has no place for isDefault.
  EXPECT_FALSE(c.is_default_build);
  EXPECT_EQ(c.problem_matchers, std::vector<std::string>{"$tsc"});
  EXPECT_TRUE(c.depends_on.empty());
  EXPECT_TRUE(c.depends_in_sequence);
  EXPECT_EQ(c.cwd, fs::path("sub"));
  EXPECT_EQ(c.env.at("A"), "2");
  // "NEVER" is not the exact text "never", so it falls back to Always without an error.
  EXPECT_EQ(c.reveal, RevealKind::Always);
  EXPECT_EQ(c.panel, PanelKind::Dedicated);
  EXPECT_FALSE(c.echo);
  EXPECT_EQ((*r)[3].label, "arr");
  EXPECT_EQ(to_text((*r)[3].task_type), "Shell");
  EXPECT_EQ(to_text((*r)[4].task_type), "Custom(\"\")");
  // "BUILD" has a valid shape but matches neither group name, so the group stays None.
  EXPECT_EQ((*r)[4].group, TaskGroup::None);
  EXPECT_EQ(to_text(TaskType{TaskTypeKind::Custom, "a\"b\\c"}), "Custom(\"a\\\"b\\\\c\")");
}

TEST(TasksJson, CarriedTextsAreWrittenInDebugNotation) {
  struct Case {
    std::string type; // the JSON text of "type"
    std::string text; // to_text of the task type
  };
  const Case cases[] = {
      {R"("a\tb\"c\\d\u0001\n")", R"(Custom("a\tb\"c\\d\u{1}\n"))"},
      {R"("\u0000\r\u001b\u007f")", R"(Custom("\0\r\u{1b}\u{7f}"))"},
      {R"("é \u00a0\u2028")", R"(Custom("é \u{a0}\u{2028}"))"},
      {R"("it's")", R"(Custom("it's"))"},
  };
  for (const auto& c : cases) {
    // c.type already holds its JSON quotes, so it is spliced in as it stands.
    auto r = parse_tasks_text(R"({"tasks":[{"type":)" + c.type + "}]}");
    ASSERT_TRUE(r) << c.type << " " << r.error().cause;
    EXPECT_EQ(to_text(r->at(0).task_type), c.text) << c.type;
  }
  EXPECT_EQ(to_text(TaskSource{TaskSourceKind::Extension, "x\ty"}), R"(Extension("x\ty"))");
}

// Compares the whole cause, position included. Counting from 1, the 2 in the first text is
// character 42, and the last letter of null in the second is character 37. The array in the third
// opens at character 29 but is only peeked at, so the error stays at 28.
TEST(TasksJson, EnvironmentValuesFailWithTheReadersCause) {
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {R"({"tasks":[{"options":{"env":{"A":"1","B":2}}}]})",
       "invalid type: integer `2`, expected a string at line 1 column 42"},
      {R"({"tasks":[{"options":{"env":{"A":null}}}]})",
       "invalid type: null, expected a string at line 1 column 37"},
      {R"({"tasks":[{"options":{"env":["A"]}}]})",
       "invalid type: sequence, expected a map at line 1 column 28"},
      {R"({"tasks":[{"options":{"env":{"A":"1",}}}]})", "trailing comma at line 1 column 38"},
  };
  for (const auto& c : cases) {
    auto r = parse_tasks_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().cause, c.cause) << c.text;
  }
}

// The process id and the test name in the directory name keep tests from sharing files, even when
// several test processes run at once.
class Workspace : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarn-tasks-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it. Opening truncates an earlier file, and binary mode keeps \r\n as given.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

// Keeps the order of the tasks, so comparisons against a vector also check the order in which a
// provider lists them.
std::vector<std::string> labels(const std::vector<ResolvedTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks)
    out.push_back(t.label);
  return out;
}

TEST_F(Workspace, NpmScripts) {
  // No package.json has been written yet: a missing file means no tasks, not an error.
  EXPECT_TRUE(detect_npm_scripts(dir_)->empty());
  // The scripts are given out of alphabetical order and expected sorted by name. A script whose
  // value is not a text, such as lint, is still listed.
  write("package.json", R"({"scripts":{"test":"jest","build":"tsc","lint":5}})");
  auto r = detect_npm_scripts(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(labels(*r), (std::vector<std::string>{"npm: build", "npm: lint", "npm: test"}));
  EXPECT_EQ((*r)[0].command_line(), "npm run build");
  EXPECT_EQ((*r)[0].group, TaskGroup::Build);
  EXPECT_EQ((*r)[1].group, TaskGroup::None);
  EXPECT_EQ((*r)[2].group, TaskGroup::Test);
  EXPECT_EQ(to_text((*r)[2].source), "Npm");
  // Valid JSON whose "scripts" is not an object gives an empty list; only broken JSON, as in the
  // next write, is an error.
  write("package.json", R"({"scripts":[1]})");
  EXPECT_TRUE(detect_npm_scripts(dir_)->empty());
  write("package.json", "{nope");
  EXPECT_EQ(detect_npm_scripts(dir_).error().message(), "failed to parse package.json");
  // The byte 0xFF cannot occur in UTF-8, so this fails as a read error that names the path, not as
  // a parse error.
  write("package.json", "{\"a\":\"\xff\"}");
  EXPECT_EQ(detect_npm_scripts(dir_).error().message(),
            "failed to read " + (dir_ / "package.json").string());
}

TEST_F(Workspace, MakeTargets) {
  // Targets are the words before a colon, so "build test: deps" gives two. The recipe line,
  // .PHONY, the := assignment, the % pattern, the $(OUT) rule and the comment are expected to give
  // none.
  write("Makefile", "all: build\n\tgcc -o app main.c\nbuild test: deps\n.PHONY: all\nCC := "
                    "gcc\n%.o: %.c\n$(OUT): x\n# c: d\nVAR = a:b\r\n");
  auto r = detect_make_targets(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(labels(*r), (std::vector<std::string>{"make: all", "make: build", "make: test",
                                                  "make: VAR", "make: =", "make: a"}));
  EXPECT_EQ((*r)[0].command_line(), "all");
  EXPECT_EQ((*r)[0].group, TaskGroup::Build);
  EXPECT_EQ((*r)[2].group, TaskGroup::Test);
  EXPECT_EQ((*r)[0].problem_matchers, std::vector<std::string>{"$gcc"});
}

TEST_F(Workspace, MakeTargetsSplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string makefile;
    std::vector<std::string> labels;
  } cases[] = {
      {"a\u00a0b: x\n", {"make: a", "make: b"}},
      {"\u3000all\u2003check\u00a0:\u00a0deps\n", {"make: all", "make: check"}},
      {"\u00a0# c: d\n\u2028\n", {}},        // a comment and a blank line once trimmed
      {"\u00a0\tx: y\n", {"make: x"}},       // not a recipe line: the tab is not first
      {"a\u00a1b: x\n", {"make: a\u00a1b"}}, // U+00A1 is not white space
  };
  for (const auto& c : cases) {
    write("Makefile", c.makefile);
    auto r = detect_make_targets(dir_);
    ASSERT_TRUE(r);
    EXPECT_EQ(labels(*r), c.labels) << c.makefile;
  }
  // The same white space also surrounds the Cargo names here and must not become part of them or
  // hide the [[bin]] header.
  write("Cargo.toml", "\u3000name\u00a0=\u2003\"demo\"\u00a0\n[[bin]]\nname = \"t\"\u3000\n");
  EXPECT_EQ(labels(*detect_cargo_tasks(dir_)).back(), "cargo: run --bin t");
  // Index 5 follows the five tasks that need no package name: build, build --release, test, check
  // and clippy.
  EXPECT_EQ(labels(*detect_cargo_tasks(dir_)).at(5), "cargo: run");
}

TEST_F(Workspace, MakeTargetsAgreeWithMake) {
  // For a plain Makefile the targets are the ones make itself lists as explicit files.
  write("Makefile", "all: app docs\napp: main.o util.o\n\tcc -o app main.o util.o\n"
                    "docs:\n\techo docs\nclean check:\n\trm -f app\n");
  auto r = detect_make_targets(dir_);
  ASSERT_TRUE(r);
  std::set<std::string> ours;
  for (const auto& t : *r)
    ours.insert(t.command);
  // The -p option prints make's database and -n keeps the recipes from running. awk keeps the
  // Files section, and grep and cut reduce its rule lines to target names. Error output is dropped
  // because main.o and util.o do not exist and have no rule.
  std::string cmd = "make -pn -f '" + (dir_ / "Makefile").string() + "' -C '" + dir_.string() +
                    "' 2>/dev/null | awk '/^# Files/,/^# Finished/' | "
                    "grep -E '^[a-zA-Z0-9_-]+:' | cut -d: -f1 | sort -u";
  std::set<std::string> makes;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  // If the pipe cannot be opened the loop is skipped and makes stays empty, so the containment
  // checks below fail instead of passing unnoticed.
  while (p && std::fgets(buf, sizeof buf, p)) {
    std::string s(buf);
    // fgets keeps the line feed, which is removed here so that the names compare equal.
    s.pop_back();
    makes.insert(s);
  }
  if (p)
    ::pclose(p);
  // make also lists the implicit prerequisites it knows about (main.o, util.o, Makefile).
  for (const auto& t : ours)
    EXPECT_TRUE(makes.contains(t)) << t;
  // The loop above only proves that make knows each target found; this comparison also catches
  // targets that were missed.
  EXPECT_EQ(ours, (std::set<std::string>{"all", "app", "docs", "clean", "check"}));
}

TEST_F(Workspace, CargoTasks) {
  write("Cargo.toml", "[package]\nname = \"demo\"\n\n[[bin]]\nname = \"tool\"\npath = "
                      "\"src/t.rs\"\n\n[dependencies]\nname_x = 1\n");
  auto r = detect_cargo_tasks(dir_);
  ASSERT_TRUE(r);
  // Five fixed tasks, "cargo: run" for the package name and one task for the [[bin]] entry make
  // seven. The name_x key under [dependencies] must not add another.
  ASSERT_EQ(r->size(), 7u);
  EXPECT_EQ(r->back().label, "cargo: run --bin tool");
  EXPECT_EQ(r->back().command_line(), "run --bin tool");
  EXPECT_TRUE((*r)[0].is_default_build);
  EXPECT_TRUE((*r)[2].is_default_test);
  EXPECT_EQ((*r)[1].command_line(), "build --release");
  // Without a package name "cargo: run" is left out and only the five fixed tasks remain.
  write("Cargo.toml", "[package]\nversion = \"1\"\n");
  EXPECT_EQ(labels(*detect_cargo_tasks(dir_)),
            (std::vector<std::string>{"cargo: build", "cargo: build --release", "cargo: test",
                                      "cargo: check", "cargo: clippy"}));
  write("Cargo.toml", "[[bin]]\nname = 'q'\n");
  EXPECT_EQ(detect_cargo_tasks(dir_)->back().label, "cargo: run --bin 'q'");
}

} // namespace
} // namespace tarn::tasks

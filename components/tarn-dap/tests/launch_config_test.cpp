// Launch configurations: the two text passes, the strict parse, per-entry conversion with its
// warnings, and the file-level failures on small fixture files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/dap/launch_config.hpp"
#include "tarn/log.hpp"

namespace tarn::dap {
namespace {

namespace lc = launch_config;
// Ends in a slash so that file names can simply be appended; an empty name then stands for the
// directory itself, which FixtureFiles uses.
const std::string kData = std::string(TARN_TEST_DATA_DIR) + "/launch/";

// Captures warnings of the launch reader while alive.
class Warnings {
public:
  Warnings() {
    log::set_sink([this](const log::Record& r) {
      // Records of other levels or targets are dropped, so the tests can compare exact counts and
      // whole lists of warnings.
      if (r.level == log::Level::warn && r.target == "tarn_dap::launch_config") {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(r.message);
      }
    });
  }
  ~Warnings() { log::set_sink({}); }
  // Returns a copy made under the lock, so the caller can go through it while the sink stays free
  // to add lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Turns any failure of the whole text into "err", so that tables can compare plain strings. A
// single bad entry is no such failure: it is left out of the written result and reported as a
// warning.
std::string result(std::string_view text) {
  auto r = lc::parse_launch_text(text);
  if (!r)
    return "err";
  return write_launch_configs(*r);
}

TEST(LaunchConfig, TextPasses) {
  // The pass removes from the two slashes to the line end, including a carriage return, but keeps
  // the newline and the blanks before the slashes. Slashes inside a string stay. An escaped quote
  // does not end the string, while the quote after an escaped backslash does, as in the "a\\" row.
  // Block comments are left as they are.
  const std::pair<const char*, const char*> strip[] = {
      {"a // c\nb", "a \nb"},
      {"a // c\r\nb", "a \nb"},
      {"a // c", "a "},
      {"a /", "a /"},
      {"a /b", "a /b"},
      {R"("x//y" // z)", R"("x//y" )"},
      {R"("a\"//b" //c)", R"("a\"//b" )"},
      {R"("a\\" //c)", R"("a\\" )"},
      {"/* x */", "/* x */"},
      {"\"\xC3\xA9//\" // \xC3\xA9", "\"\xC3\xA9//\" "},
  };
  for (const auto& [in, want] : strip)
    EXPECT_EQ(lc::strip_line_comments(in), want) << in;
  // A comma goes when the next character after any whitespace closes an array or object; the
  // whitespace itself stays. With no closer after it, as in "[1, ", it is kept. In the last row
  // the escaped quote keeps the string open, so the comma inside survives and just the one after
  // the string is dropped.
  const std::pair<const char*, const char*> commas[] = {
      {"[1,]", "[1]"},
      {"[1, \n\t]", "[1 \n\t]"},
      {"{\"a\":1,}", "{\"a\":1}"},
      {"[,]", "[]"},
      {"[1,2]", "[1,2]"},
      {"[1, ", "[1, "},
      {R"(["a, ]"])", R"(["a, ]"])"},
      {R"(["\", ]",])", R"(["\", ]"])"},
  };
  for (const auto& [in, want] : commas)
    EXPECT_EQ(lc::drop_trailing_commas(in), want) << in;
}

TEST(LaunchConfig, EntriesAndTheirWarnings) {
  Warnings w;
  // The written form of an entry that gives just name, type and request: optional members left out
  // are still written, as null or as an empty array or map.
  const std::string good =
      R"({"name":"n","type":"t","request":"attach","program":null,"args":[],"cwd":null,)"
      R"("env":{},"console":null,"preLaunchTask":null,"postDebugTask":null})";
  // Entries may be objects or arrays with the members in fixed places. Unknown members of a
  // configuration are kept after the known ones, with sorted keys and the last duplicate winning:
  // {"b":1,"a":2,"a":3} becomes {"a":3,"b":1}. The expected text for that row cuts the closing
  // brace off `good` to append them. Unknown members of a compound, such as "zz", are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"configurations":[{"name":"n","type":"t","request":"attach"}]})",
       R"({"configs":[)" + good + R"(],"compounds":[]})"},
      {R"([null,[{"request":"attach","type":"t","name":"n","program":null}]])",
       R"({"configs":[)" + good + R"(],"compounds":[]})"},
      {R"({"configurations":[{"name":"n","type":"t","request":"attach","x":false,"y":{"b":1,"a":2,"a":3}}]})",
       R"({"configs":[)" + good.substr(0, good.size() - 1) +
           R"(,"x":false,"y":{"a":3,"b":1}}],"compounds":[]})"},
      {R"({"version":null})", R"({"configs":[],"compounds":[]})"},
      {R"({"compounds":[{"name":"c","configurations":["a"],"zz":1}]})",
       R"({"configs":[],"compounds":[{"name":"c","configurations":["a"],"stopAll":false,"preLaunchTask":null}]})"},
      {R"({"compounds":[["c",["a","b"]],["d",[],true,"t"]]})",
       R"({"configs":[],"compounds":[{"name":"c","configurations":["a","b"],"stopAll":false,"preLaunchTask":null},)"
       R"({"name":"d","configurations":[],"stopAll":true,"preLaunchTask":"t"}]})"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(result(in), want) << in;
  EXPECT_TRUE(w.lines().empty());

  // Each text is a valid file with one bad entry, which costs that entry and one warning but not
  // the file. Null is not the same as absent everywhere: "program" accepts it above, while "name"
  // and "stopAll" refuse it here.
  const std::pair<const char*, const char*> skipped[] = {
      {R"({"configurations":[{"type":"t","request":"launch"}]})",
       "skipping invalid launch configuration: missing field `name`"},
      {R"({"configurations":[{"name":"n"}]})",
       "skipping invalid launch configuration: missing field `type`"},
      {R"({"configurations":[{"name":"n","type":"t","request":"l","args":"a b"}]})",
       "skipping invalid launch configuration: invalid type: string \"a b\", expected a sequence"},
      {R"({"configurations":[{"name":"n","type":"t","request":"l","args":[1]}]})",
       "skipping invalid launch configuration: invalid type: integer `1`, expected a string"},
      {R"({"configurations":[{"name":"n","type":"t","request":"l","env":{"A":1}}]})",
       "skipping invalid launch configuration: invalid type: integer `1`, expected a string"},
      {R"({"configurations":[{"name":"n","type":"t","request":"l","env":[]}]})",
       "skipping invalid launch configuration: invalid type: sequence, expected a map"},
      {R"({"configurations":[{"name":null,"type":"t","request":"l"}]})",
       "skipping invalid launch configuration: invalid type: null, expected a string"},
      // Members are looked at in key order: "args" before the missing "name".
      {R"({"configurations":[{"args":5}]})",
       "skipping invalid launch configuration: invalid type: integer `5`, expected a sequence"},
      {R"({"configurations":[7]})",
       "skipping invalid launch configuration: invalid type: integer `7`, expected struct "
       "LaunchConfig"},
      {R"({"configurations":[[]]})",
       "skipping invalid launch configuration: invalid type: sequence, expected struct "
       "LaunchConfig"},
      {R"({"compounds":[["Five",[],false,null,1]]})",
       "skipping invalid compound configuration: invalid length 5, expected fewer elements in "
       "array"},
      {R"({"compounds":[["One"]]})",
       "skipping invalid compound configuration: invalid length 1, expected struct "
       "CompoundLaunchConfig with 4 elements"},
      {R"({"compounds":[{"name":"c"}]})",
       "skipping invalid compound configuration: missing field `configurations`"},
      {R"({"compounds":[{"name":"c","configurations":[],"stopAll":null}]})",
       "skipping invalid compound configuration: invalid type: null, expected a boolean"},
      {R"({"compounds":["c"]})",
       "skipping invalid compound configuration: invalid type: string \"c\", expected struct "
       "CompoundLaunchConfig"},
  };
  for (const auto& [in, want] : skipped) {
    // The captured list grows over the whole loop, so each row is measured against the size just
    // before it. The assertion on the count also guarantees that back() below has an element.
    const auto before = w.lines().size();
    EXPECT_EQ(result(in), R"({"configs":[],"compounds":[]})") << in;
    auto lines = w.lines();
    ASSERT_EQ(lines.size(), before + 1) << in;
    EXPECT_EQ(lines.back(), want) << in;
  }
}

TEST(LaunchConfig, FileLevelFailures) {
  // The depth counts all levels of the text. The outer object, the configurations array and the
  // entry make three, so 127 puts 124 arrays into "x" and is accepted, while 128 puts in 125 and
  // fails.
  auto nested = [](int depth) {
    return R"({"configurations":[{"name":"n","type":"t","request":"l","x":)" +
           std::string(depth - 3, '[') + std::string(depth - 3, ']') + "}]}";
  };
  EXPECT_NE(result(nested(127)), "err");
  // Here the whole text is refused. The top level is stricter than the entries: a repeated
  // "configurations" is an error, though a repeated key inside an unknown member is not, and null
  // is refused where leaving the member out is fine.
  const std::string bad[] = {
      "",
      "  \n",
      "// only",
      "{} x",
      "5",
      "\"s\"",
      R"({"configurations":null})",
      R"({"version":2})",
      R"({"configurations":[],"configurations":[]})",
      R"({"compounds":{}})",
      "[null,[],[],1]",
      "{\"a\":1 /* c */}",
      nested(128),
  };
  for (const auto& text : bad)
    EXPECT_EQ(result(text), "err") << text;
}

TEST(LaunchConfig, FixtureFiles) {
  Warnings w;
  auto file = [](const std::string& name) -> std::string {
    auto r = lc::parse_launch_json(kData + name);
    if (!r)
      return r.error().message();
    return write_launch_configs(*r);
  };
  // Slashes and a comma before a bracket inside strings come through both text passes unchanged.
  // The reader does not resolve anything: ${workspaceFolder} stays as written, and a compound may
  // name "Missing", for which there is no configuration.
  EXPECT_EQ(file("example.json"),
            R"({"configs":[{"name":"Run app","type":"lldb","request":"launch",)"
            R"("program":"${workspaceFolder}//build/app","args":["--say","a, ]","say \"//hi\""],)"
            R"("cwd":null,"env":{"A":"1","B":"2"},"console":null,"preLaunchTask":null,)"
            R"("postDebugTask":null,"stopOnEntry":false,"zz":{"a":2,"b":1}}],)"
            R"("compounds":[{"name":"Both","configurations":["Run app","Missing"],"stopAll":false,)"
            R"("preLaunchTask":null},{"name":"Pair","configurations":["a","b"],"stopAll":false,)"
            R"("preLaunchTask":null}]})");
  EXPECT_EQ(w.lines(),
            (std::vector<std::string>{
                "skipping invalid launch configuration: missing field `name`",
                "skipping invalid compound configuration: invalid length 5, expected fewer "
                "elements in array"}));
  EXPECT_EQ(file("lone_comma.json"), R"({"configs":[],"compounds":[]})");
  // The message tells the stage that failed, parsing for these files and reading for the ones
  // below. The last of those is the directory itself, reached through an empty name.
  for (const char* name : {"bom.json", "block_comment.json", "empty.json", "only_comments.json"})
    EXPECT_EQ(file(name), "failed to parse " + kData + name) << name;
  EXPECT_EQ(file("latin1.json"), "failed to read " + kData + "latin1.json");
  EXPECT_EQ(file("missing.json"), "failed to read " + kData + "missing.json");
  EXPECT_EQ(file(""), "failed to read " + kData);
  auto err = lc::parse_launch_json(kData + "missing.json");
  // The system's reason is kept in a separate field; message() above carries just the stage and
  // the path.
  EXPECT_EQ(err.error().cause, "No such file or directory (os error 2)");
  auto parse_err = lc::parse_launch_json(kData + "bom.json");
  EXPECT_TRUE(parse_err.error().cause.ends_with("at line 1 column 1")) << parse_err.error().cause;
}

TEST(LaunchConfig, OversizedFileIsUnreadable) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tarn-launch-big-" + std::to_string(::getpid()) + ".json");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Sixteen chunks of 1 MiB of blanks plus "{}" make 16777218 bytes, two more than 16 MiB. The
    // content is valid JSON, so the size is what makes the read fail.
    std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 16; ++i)
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fputs("{}", f);
    std::fclose(f);
  }
  auto r = lc::parse_launch_json(path);
  // Removed before the assertions, so that a failing test does not leave the large file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read " + path.string());
}

} // namespace
} // namespace tarn::dap

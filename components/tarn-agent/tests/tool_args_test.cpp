// Tool-call argument rules and the dispatcher's first steps.
#include "tarn/agent/tool_args.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tarn/agent/tool_context.hpp"
#include "tarn/json/read.hpp"

namespace tarn::agent {
namespace {

// The argument readers never convert between types: a missing key or a value of the wrong kind
// gives empty text, no value or false, and the caller sees no error.
TEST(ToolArgs, CommonRules) {
  const auto v =
      *json::parse(R"({"s":"x","n":5,"neg":-1,"f":2.5,"t":true,"one":1,"big":18446744073709551615,)"
                   R"("list":["a",1,"b",null],"obj":{}})");
  EXPECT_EQ(arg_text(v, "s"), "x");
  EXPECT_EQ(arg_text(v, "n"), "");
  EXPECT_EQ(arg_text(v, "missing"), "");
  EXPECT_EQ(arg_count(v, "n"), 5u);
  EXPECT_FALSE(arg_count(v, "neg"));
  EXPECT_FALSE(arg_count(v, "f"));
  EXPECT_EQ(arg_id(v, "neg"), -1);
  // 18446744073709551615 is the largest unsigned 64-bit value and does not fit a signed id;
  // negative ids, unlike negative counts, are accepted.
  EXPECT_FALSE(arg_id(v, "big"));
  EXPECT_FALSE(arg_id(v, "f"));
  EXPECT_EQ(arg_number(v, "one"), 1.0);
  EXPECT_EQ(arg_number(v, "f"), 2.5);
  EXPECT_FALSE(arg_number(v, "s"));
  EXPECT_TRUE(arg_flag(v, "t"));
  // The number 1 is not taken for true.
  EXPECT_FALSE(arg_flag(v, "one"));
  // Elements that are not strings are dropped and the rest keep their order, so a list may come
  // back shorter than it was sent.
  EXPECT_EQ(arg_texts(v, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(arg_texts(v, "obj").empty());
  const auto array = *json::parse(R"(["path"])");
  // A top-level array parses well but has no keys, so lookups act as if the argument were missing.
  EXPECT_EQ(arg_text(array, "path"), "");
}

TEST(ToolDispatch, BadArgumentsAndUnknownNames) {
  ToolContext ctx("/");
  // Empty text is not read as an empty object, so a call without arguments must send "{}".
  EXPECT_EQ(execute_agent_tool("list_dir", "", ctx).error(),
            "bad args: EOF while parsing a value at line 1 column 0");
  // The column counts from 1 and points at the stray x, the fourth character.
  EXPECT_EQ(execute_agent_tool("list_dir", "{} x", ctx).error(),
            "bad args: trailing characters at line 1 column 4");
  // Names are matched with their case.
  EXPECT_EQ(execute_agent_tool("Read_File", "{}", ctx).error(), "unknown tool: Read_File");
  EXPECT_EQ(execute_agent_tool("mcp__srv__tool", "{}", ctx).error(),
            "unknown tool: mcp__srv__tool");
}

// A workspace root reached through a link to a folder whose name is not UTF-8: the tools' texts
// name the real root with U+FFFD in place of the byte, refusals and answers alike.
TEST(ToolDispatch, AnswersAreValidUtf8) {
  const auto base =
      std::filesystem::temp_directory_path() / ("tarn-utf8-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, as create_symlink fails on an
  // existing name.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "w\xff");
  // The target is relative, so it resolves next to the link, inside base.
  std::filesystem::create_symlink("w\xff", base / "link");
  ToolContext ctx((base / "link").string());
  // Only base is made canonical, since the temporary folder may itself be reached through a link;
  // the last part is spelled out with the replacement character the answers must show.
  const std::string shown = std::filesystem::canonical(base).string() + "/w\uFFFD";
  EXPECT_EQ(execute_agent_tool("read_file", R"({"path":"/etc/hostname"})", ctx).error(),
            "JAIL: /etc/hostname nằm ngoài workspace " + shown +
                " — tool chỉ được chạm file trong workspace.");
  // The write has to reach the folder under its real bytes; only the text of the answer is
  // changed.
  EXPECT_EQ(*execute_agent_tool("apply_edit", R"({"path":"a.txt","content":"x"})", ctx),
            "đã ghi " + shown + "/a.txt");
  std::filesystem::remove_all(base);
}

TEST(ToolDispatch, TableHoldsTheTwentyFiveNames) {
  std::vector<std::string> names;
  for (const auto& e : agent_tool_table())
    names.emplace_back(e.name);
  // The comparison covers order as well as names, so adding, moving or renaming a table entry
  // means changing this list too.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "read_file",       "list_dir",         "find_files",    "apply_edit",
                       "apply_patch",     "delete_file",      "rename_file",   "run_command",
                       "git_status",      "git_diff",         "search_text",   "find_symbol",
                       "find_references", "semantic_search",  "retrieve",      "web_search",
                       "recap",           "recall",           "retain",        "memory_control",
                       "browser_open",    "browser_snapshot", "browser_click", "browser_type",
                       "browser_console"}));
  // A name whose tool is not there yet answers like an unknown name; bad arguments come first.
  ToolContext ctx("/");
  for (const auto& e : agent_tool_table()) {
    if (e.body)
      continue;
    // "{}" parses, so the call gets past the argument check and fails on the missing body.
    EXPECT_EQ(execute_agent_tool(e.name, "{}", ctx).error(),
              "unknown tool: " + std::string(e.name));
    // The same entry with broken JSON reports the JSON error, which shows that parsing happens
    // before the body is looked at.
    EXPECT_EQ(execute_agent_tool(e.name, "[", ctx).error(),
              "bad args: EOF while parsing a list at line 1 column 1");
  }
  // One character more and one less than a real name: lookup takes neither a longer name nor a
  // prefix.
  EXPECT_EQ(find_agent_tool("read_file_"), nullptr);
  EXPECT_EQ(find_agent_tool("read_fil"), nullptr);
  // Arguments nested past the reader's depth limit are bad arguments too.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Only the prefix is compared, as the rest of the message is the JSON reader's own wording.
  EXPECT_TRUE(execute_agent_tool("list_dir", deep, ctx).error().starts_with("bad args: "));
}

} // namespace
} // namespace tarn::agent

// The workspace search commands through the headless driver: replies, limits, errors and texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "driver.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Object;
using json::Value;

// Drives the search commands end to end. Each test writes small files through put, sends a command
// with JSON arguments to the driver, and compares the reply, or the error text, with literal
// expectations; the replace tests also read the files back. Calls that should succeed go through
// ok and calls that should be refused through err, so a test body deals only with the payload.
// gtest builds a new fixture for each test, so no files or driver state pass from one to the next.
// Within a test order matters: an apply changes the files that later calls would search.
class SearchCommands : public ::testing::Test {
protected:
  std::string root() const { return tree.path().string(); }
  // Replies name files by their path under the given root, so expected paths are built with this
  // rather than written relative.
  std::string at(const std::string& rel) const { return (tree / rel).string(); }
  void put(const std::string& rel, const std::string& content) { write_file(tree / rel, content); }

  // A failed call is recorded without stopping the test, because gtest's fatal ASSERT macros need
  // a function returning void. The caller then gets a default Value, so tests assert the size
  // before they index into a reply.
  Value ok(const std::string& cmd, const Value& args) {
    auto r = d.call(cmd, args);
    EXPECT_TRUE(r.has_value()) << cmd << " " << args.dump() << ": " << (r ? "" : r.error());
    return r ? *r : Value();
  }
  // An unexpected success gives an empty string, so the caller's comparison with the expected text
  // fails as well.
  std::string err(const std::string& cmd, const Value& args) {
    auto r = d.call(cmd, args);
    EXPECT_FALSE(r.has_value()) << cmd << " " << args.dump();
    return r ? std::string() : r.error();
  }

  // Declared before the driver, so it is constructed first and destroyed last: the folder object
  // outlives the driver that searches it.
  TempDir tree;
  Driver d;
};

TEST_F(SearchCommands, SearchWorkspaceReplyAndCaseModes) {
  put("a.txt", "aaaa\n");
  // Matches here do not overlap: "aaaa" gives 0-2 and 2-4. Offsets count from 0 with an exclusive
  // end, while line numbers count from 1.
  auto plain = ok("search_workspace", Object{{"root", root()}, {"query", "aa"}});
  ASSERT_EQ(plain.size(), 2u); // no options: case-insensitive, through the expression engine
  EXPECT_EQ(plain[0], (Value{{"path", at("a.txt")},
                             {"line_number", 1},
                             {"line_text", "aaaa"},
                             {"match_start", 0},
                             {"match_end", 2}}));
  // The literal case-sensitive search steps on by one position and reports overlapping occurrences
  // too: 0-2, 1-3 and 2-4, hence three hits with the second starting at 1.
  auto cs =
      ok("search_workspace",
         Object{{"root", root()}, {"query", "aa"}, {"options", Object{{"case_sensitive", true}}}});
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[1]["match_start"], 1);
  // A null options value behaves like a missing one, giving the two non-overlapping matches again.
  EXPECT_EQ(ok("search_workspace", Object{{"root", root()}, {"query", "aa"}, {"options", nullptr}})
                .size(),
            2u);
}

TEST_F(SearchCommands, SearchTextReply) {
  put("a.txt", "x foo\n");
  auto r = ok("search_text", Object{{"root", root()}, {"query", "foo"}});
  ASSERT_EQ(r.size(), 1u);
  // This reply has its own field names and gives a start and a length instead of a start and an
  // end. The column counts from 0: "x " fills 0 and 1, so "foo" is at 2.
  EXPECT_EQ(r[0], (Value{{"path", at("a.txt")},
                         {"line_number", 1},
                         {"line_content", "x foo"},
                         {"column", 2},
                         {"match_length", 3}}));
}

TEST_F(SearchCommands, RegexErrorsAndRejections) {
  put("a.txt", "x\n");
  auto e = err("search_workspace",
               Object{{"root", root()}, {"query", "("}, {"options", Object{{"is_regex", true}}}});
  EXPECT_TRUE(e.starts_with("regex error: ")) << e;
  e = err("search_text",
          Object{{"root", root()}, {"query", "("}, {"options", Object{{"is_regex", true}}}});
  EXPECT_TRUE(e.starts_with("regex error: ")) << e;
  // The limit is unsigned, so a negative number is refused while the options are decoded and never
  // reaches the search.
  EXPECT_EQ(err("search_text",
                Object{{"root", root()}, {"query", "x"}, {"options", Object{{"max_results", -1}}}}),
            "invalid args `options` for command `search_text`: invalid value: integer `-1`, "
            "expected usize");
  // Options may also come as an array read by position, but then each of the seven fields needs an
  // element, null included; two are too few.
  EXPECT_EQ(err("search_text",
                Object{{"root", root()}, {"query", "x"}, {"options", Value::array({1, true})}}),
            "invalid args `options` for command `search_text`: invalid length 2, expected struct "
            "SearchTextOptions with 7 elements");
  EXPECT_EQ(err("search_files", Object{{"root", root()}, {"pattern", "x"}, {"options", "nope"}}),
            "invalid args `options` for command `search_files`: invalid type: string \"nope\", "
            "expected struct SearchFileOptions");
  EXPECT_EQ(err("search_workspace", Object{{"root", root()}}),
            "invalid args `query` for command `search_workspace`: command search_workspace "
            "missing required key query");
  // A root that does not exist is an empty result, not an error.
  EXPECT_EQ(ok("search_workspace", Object{{"root", at("missing")}, {"query", "x"}}),
            Value::array());
}

TEST_F(SearchCommands, LimitsAndFilters) {
  // Three files of 400 hits make 1200, well over the default cap of 500 that the first check
  // expects.
  std::string many;
  for (int i = 0; i < 400; ++i)
    many += "hit\n";
  put("1/a.txt", many);
  put("2/b.txt", many);
  put("3/c.txt", many);
  EXPECT_EQ(ok("search_workspace", Object{{"root", root()}, {"query", "hit"}}).size(), 500u);
  // Zero is a real limit that yields nothing; it means neither "no limit" nor "use the default".
  EXPECT_EQ(ok("search_workspace",
               Object{{"root", root()}, {"query", "hit"}, {"options", Object{{"max_results", 0}}}})
                .size(),
            0u);
  // 5242877 filler bytes plus the four of "\nzq\n" make 5242881, so the default limit of 5242880
  // drops the file and only small.txt answers until max_file_size is raised.
  put("big.txt", std::string(5242880 - 3, 'x') + "\nzq\n"); // one byte over the limit
  put("small.txt", "zq\n");
  EXPECT_EQ(ok("search_workspace", Object{{"root", root()}, {"query", "zq"}}).size(), 1u);
  EXPECT_EQ(
      ok("search_workspace",
         Object{{"root", root()}, {"query", "zq"}, {"options", Object{{"max_file_size", 6000000}}}})
          .size(),
      2u);
  // Globs are matched against the full path, so the leading "*" has to cover everything above the
  // folder "2".
  auto filtered = ok("search_workspace",
                     Object{{"root", root()},
                            {"query", "hit"},
                            {"options", Object{{"include_patterns", Value::array({"*/2/*"})},
                                               {"max_results", 10000}}}});
  ASSERT_EQ(filtered.size(), 400u);
  EXPECT_EQ(filtered[0]["path"], at("2/b.txt"));
  // The same options by position: the first element is the result limit and the fifth the include
  // globs, with null for fields left unset. All three hits come from 3/c.txt, so hits in the
  // excluded files do not use up the limit.
  auto text = ok("search_text",
                 Object{{"root", root()},
                        {"query", "hit"},
                        {"options", Value::array({3, nullptr, nullptr, false,
                                                  Value::array({"*/3/*"}), nullptr, nullptr})}});
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(text[0]["path"], at("3/c.txt"));
}

TEST_F(SearchCommands, SearchTextLengthFloorAndHiddenFiles) {
  put(".env", "KEY=abc\n");
  auto r =
      ok("search_text", Object{{"root", root()},
                               {"query", "a[bc]+"},
                               {"options", Object{{"is_regex", true}, {"include_hidden", false}}}});
  // The hidden file is found although include_hidden is false: the flag does not keep .env out of
  // this search.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["path"], at(".env"));
  EXPECT_EQ(r[0]["column"], 4);
  // Column plus match_length is therefore not a match end for a regex: 4 + 6 = 10 lies past the
  // seven characters of "KEY=abc".
  EXPECT_EQ(r[0]["match_length"], 6); // the pattern's length, not the match's 3
}

TEST_F(SearchCommands, GroupedWithContext) {
  put("a-b.txt", "one\n");
  put("a/b.txt", "l1\nl2\none one\nl4\r\nl5\nl6\n");
  auto g =
      ok("search_workspace_grouped",
         Object{{"root", root()}, {"query", "one"}, {"options", Object{{"context_lines", 2}}}});
  ASSERT_EQ(g.size(), 2u);
  // Paths are ordered component by component: "a" sorts before "a-b.txt". Comparing whole strings
  // would put a-b.txt first, since "-" is a lower byte than "/".
  EXPECT_EQ(g[0]["file_path"], at("a/b.txt"));
  // The newline that ends the last line does not start a seventh.
  EXPECT_EQ(g[0]["line_count"], 6);
  ASSERT_EQ(g[0]["matches"].size(), 2u);
  const Value& m = g[0]["matches"][1];
  EXPECT_EQ(m["match_start"], 4);
  EXPECT_EQ(m["before_context"], (Value::array({Value{{"line_number", 1}, {"text", "l1"}},
                                                Value{{"line_number", 2}, {"text", "l2"}}})));
  EXPECT_EQ(m["after_context"], (Value::array({Value{{"line_number", 4}, {"text", "l4"}},
                                               Value{{"line_number", 5}, {"text", "l5"}}})));
  EXPECT_EQ(g[1]["file_path"], at("a-b.txt"));
  // A match on the first line has an empty array here, not a missing key.
  EXPECT_EQ(g[1]["matches"][0]["before_context"], Value::array());
}

TEST_F(SearchCommands, ReplacePreviewIgnoresFiltersAndApplyIsLiteral) {
  put("a.rs", "let a.b = 1;\naxb\n");
  put("b.txt", "a.b\n");
  auto p = ok("search_workspace_replace_preview",
              Object{{"root", root()},
                     {"query", "a.b"},
                     {"replacement", "Z"},
                     {"options",
                      Object{{"is_regex", true}, {"include_patterns", Value::array({"*.rs"})}}}});
  ASSERT_EQ(p.size(), 2u); // the include pattern has no effect on the preview
  EXPECT_EQ(p[0]["path"], at("a.rs"));
  // As a regex the dot takes any character, so both "a.b" and "axb" are edits.
  ASSERT_EQ(p[0]["edits"].size(), 2u);
  EXPECT_EQ(p[0]["edits"][1], (Value{{"line_number", 2},
                                     {"match_start", 0},
                                     {"match_end", 3},
                                     {"original", "axb"},
                                     {"replacement", "Z"}}));
  // Without options apply replaces the query as literal, case-sensitive text.
  auto a = ok("search_workspace_replace_apply",
              Object{{"root", root()}, {"query", "a.b"}, {"replacement", "Z"}});
  EXPECT_EQ(a,
            (Value{{"files_modified", 2}, {"replacements_made", 2}, {"errors", Value::array()}}));
  // "axb" is still there after a preview that listed it, so the preview wrote nothing, and the
  // apply took the dot literally.
  EXPECT_EQ(read_file(tree / "a.rs"), "let Z = 1;\naxb\n");
  EXPECT_EQ(read_file(tree / "b.txt"), "Z\n");
}

TEST_F(SearchCommands, ApplyWithPreviewOptionsKeepsEndings) {
  put("w.txt", "Foo foo\r\nfood\r\nbar\r\n");
  // The byte 0xFF cannot occur in UTF-8, so this file matches the query's letters but cannot be
  // read as text.
  put("bad.txt", "foo\xFF\n");
  auto a = ok("search_workspace_replace_apply", Object{{"root", root()},
                                                       {"query", "foo"},
                                                       {"replacement", "x"},
                                                       {"options", Object{{"whole_word", true}}}});
  EXPECT_EQ(a["files_modified"], 1);
  // "Foo" counts too: once an options object is given, case_sensitive defaults to off, whereas an
  // apply without options is case-sensitive. "food" is spared by whole_word.
  EXPECT_EQ(a["replacements_made"], 2);
  ASSERT_EQ(a["errors"].size(), 1u);
  // Each error is a pair of path and message. One unreadable file does not stop the run: w.txt is
  // rewritten and bad.txt keeps its bytes.
  EXPECT_EQ(a["errors"][0], (Value::array({at("bad.txt"), "stream did not contain valid UTF-8"})));
  EXPECT_EQ(read_file(tree / "w.txt"), "x x\r\nfood\r\nbar\r\n");
  EXPECT_EQ(read_file(tree / "bad.txt"), "foo\xFF\n");
  EXPECT_EQ(ok("search_workspace_replace_apply",
               Object{{"root", at("none")}, {"query", "x"}, {"replacement", "y"}}),
            (Value{{"files_modified", 0}, {"replacements_made", 0}, {"errors", Value::array()}}));
}

// Where the expression engine gives up at one start position of a line, only that position is
// left out: every command still finds "b" at 30-31 and rewrites both lines.
TEST_F(SearchCommands, MatchLimitAtOneStartPositionKeepsTheLine) {
  const std::string run(30, 'a');
  put("f.txt", run + "b\nb\n");
  const Object regex{{"is_regex", true}, {"case_sensitive", true}};
  // The nested repeats can split thirty a's in 2^29 ways, and each fails for want of a "c", which
  // drives a backtracking engine to its limit. The "b" alternative can still match later in the
  // line.
  const std::string query = "(?:a+)+c|b";
  auto flat =
      ok("search_workspace", Object{{"root", root()}, {"query", query}, {"options", regex}});
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0]["match_start"], 30);
  EXPECT_EQ(flat[0]["match_end"], 31);
  auto text = ok("search_text", Object{{"root", root()}, {"query", query}, {"options", regex}});
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0]["column"], 30);
  auto grouped = ok("search_workspace_grouped",
                    Object{{"root", root()}, {"query", query}, {"options", regex}});
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0]["matches"].size(), 2u);
  const Object replace{
      {"root", root()}, {"query", query}, {"replacement", "X"}, {"options", regex}};
  // The preview has to come before the apply, which removes the matches both of them look for.
  auto preview = ok("search_workspace_replace_preview", replace);
  ASSERT_EQ(preview.size(), 1u);
  ASSERT_EQ(preview[0]["edits"].size(), 2u);
  // An edit carries the whole line after replacement, not just the inserted text, so the thirty
  // a's come back in front of "X".
  EXPECT_EQ(preview[0]["edits"][0]["replacement"], run + "X");
  auto applied = ok("search_workspace_replace_apply", replace);
  EXPECT_EQ(applied["replacements_made"], 2);
  EXPECT_EQ(read_file(tree / "f.txt"), run + "X\nX\n");
}

TEST_F(SearchCommands, SearchFiles) {
  put("src/main.rs", "");
  put("src/my_app_index.ts", "");
  put("Main.java", "");
  put("lib/domain.rs", "");
  put("mi.rs", "");
  put("node_modules/main.js", "");
  put(".hidden/main.c", "");
  // "main" needs only its letters in order, so my_app_index.ts matches (m, a, i, n) and mi.rs,
  // which has no "a", does not. The hidden folder and node_modules are skipped.
  auto r = ok("search_files", Object{{"root", root()}, {"pattern", "main"}});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], (Value{{"path", at("src/main.rs")}, {"name", "main.rs"}, {"score", 2497}}));
  EXPECT_EQ(r[1]["name"], "my_app_index.ts");
  EXPECT_EQ(r[2]["score"], 2395);
  EXPECT_EQ(r[3]["score"], 1995);
  // Options by position again, four fields for this command; the leading 1 caps the reply at one
  // file.
  auto hidden = ok("search_files", Object{{"root", root()},
                                          {"pattern", "main"},
                                          {"options", Value::array({1, true, nullptr, nullptr})}});
  EXPECT_EQ(hidden.size(), 1u);
  auto all = ok(
      "search_files",
      Object{{"root", root()}, {"pattern", "main"}, {"options", Object{{"include_hidden", true}}}});
  // Only .hidden/main.c is added: include_hidden does not bring node_modules back.
  EXPECT_EQ(all.size(), 5u);
}

// The option records are read from the text the page wrote, so a key given twice is refused; an
// unknown key may repeat.
TEST_F(SearchCommands, OptionsAreReadAsWritten) {
  put("a.txt", "x\n");
  // Serialised to a quoted and escaped JSON string, so the root can be spliced into the raw
  // argument texts below.
  const std::string r = json::to_string(Value(root()));
  struct Case {
    std::string command;
    std::string args;
    std::string error; // empty: answered
  };
  // The arguments are raw text because a repeated key has to reach the reader as written. A second
  // value of null still counts as a duplicate, and an eighth array element is reported as trailing
  // characters, unlike an array that is too short.
  const Case cases[] = {
      {"search_text",
       R"({"root":)" + r + R"(,"query":"x","options":{"is_regex":true,"is_regex":false}})",
       "invalid args `options` for command `search_text`: duplicate field `is_regex`"},
      {"search_files",
       R"({"root":)" + r + R"(,"pattern":"a","options":{"max_results":1,"max_results":null}})",
       "invalid args `options` for command `search_files`: duplicate field `max_results`"},
      {"search_text",
       R"({"root":)" + r + R"(,"query":"x","options":[1,true,null,null,null,null,null,1]})",
       "invalid args `options` for command `search_text`: trailing characters"},
      {"search_text", R"({"root":)" + r + R"(,"query":"x","options":{"zz":1,"zz":2}})", ""},
      {"search_files", R"({"root":)" + r + R"(,"pattern":"a","options":null})", ""},
  };
  for (const auto& c : cases) {
    auto got = d.call_text(c.command, c.args);
    // gtest evaluates the streamed message only when the check fails, so error() is not called on
    // a result that holds a value.
    if (c.error.empty())
      EXPECT_TRUE(got) << c.args << ": " << got.error();
    else
      EXPECT_EQ(got ? std::string("answered") : got.error(), c.error) << c.args;
  }
}

// A root that is a link to a folder is searched as the folder, by every search command; a link
// below it is still not followed.
TEST_F(SearchCommands, RootThatIsALinkIsFollowed) {
  put("real/a.txt", "hello\n");
  put("elsewhere/b.txt", "hello\n");
  std::filesystem::create_directory_symlink(at("real"), at("link"));
  // This link lies below the searched root; following it would add elsewhere/b.txt as a second hit
  // to each count below.
  std::filesystem::create_directory_symlink(at("elsewhere"), at("real/inner"));
  const std::string link = at("link");
  const auto hits = ok("search_workspace", Object{{"root", link}, {"query", "hello"}});
  ASSERT_EQ(hits.size(), 1u);
  // Paths keep the root as the caller gave it; the link is not resolved to "real".
  EXPECT_EQ(hits[0]["path"], link + "/a.txt");
  EXPECT_EQ(ok("search_workspace_grouped", Object{{"root", link}, {"query", "hello"}}).size(), 1u);
  EXPECT_EQ(ok("search_text", Object{{"root", link}, {"query", "hello"}}).size(), 1u);
  EXPECT_EQ(ok("search_workspace_replace_preview",
               Object{{"root", link}, {"query", "hello"}, {"replacement", "bye"}})
                .size(),
            1u);
  // Runs last, because it replaces the "hello" that the other commands search for.
  const auto applied = ok("search_workspace_replace_apply",
                          Object{{"root", link}, {"query", "hello"}, {"replacement", "bye"}});
  EXPECT_EQ(applied["files_modified"], 1);
}

TEST_F(SearchCommands, LargestContextReachesTheEnd) {
  put("a.txt", "one\nmatch\nthree\nfour\n");
  // The count is 2^64 - 1, the largest 64-bit value. Added to line number 2 it would wrap round to
  // 1, so the range has to be clamped to the file: one line before the match and two after.
  const auto groups = ok(
      "search_workspace_grouped",
      Object{{"root", root()},
             {"query", "match"},
             {"options", Object{{"context_lines", Value(std::uint64_t{18446744073709551615u})}}}});
  ASSERT_EQ(groups.size(), 1u);
  const auto& m = groups[0]["matches"][0];
  EXPECT_EQ(m["before_context"].size(), 1u);
  EXPECT_EQ(m["after_context"].size(), 2u);
}

// A file larger than memory under a size limit that admits it: its first 8192 bytes decide it
// (here it is binary), and the core answers this and the next command.
TEST_F(SearchCommands, FileLargerThanMemoryIsSkipped) {
  put("disk.img", "hello\n");
  // Extending the file to 64 GiB fills it with NUL bytes after "hello\n", so the NULs begin at
  // offset 6, well inside the first 8192. The shift is done in 64 bits because the result does not
  // fit in 32.
  ASSERT_EQ(::truncate(at("disk.img").c_str(), std::int64_t{64} << 30), 0);
  put("a.txt", "hello\n");
  // 2^40 bytes, above the file's 2^36, so the size limit cannot be what drops the file. The one
  // hit per command is a.txt.
  const auto options = Object{{"max_file_size", Value(std::uint64_t{1099511627776u})}};
  for (const char* cmd : {"search_workspace", "search_workspace_grouped", "search_text"}) {
    const auto hits = ok(cmd, Object{{"root", root()}, {"query", "hello"}, {"options", options}});
    EXPECT_EQ(hits.size(), 1u) << cmd;
  }
  EXPECT_TRUE(d.call("uuid_v4", Object{}).has_value());
}

// Globs with "**" inside a component are stars, never dropped.
TEST_F(SearchCommands, StarsInsideAComponentAreStars) {
  put("src/main.rs", "hello\n");
  put("doc/a.md", "hello\n");
  // Sends a single glob list under the given key, so each result depends on that filter alone.
  const auto only = [&](const char* key, std::vector<std::string> globs) {
    json::Array list;
    for (auto& g : globs)
      list.push_back(g);
    return ok("search_workspace",
              Object{{"root", root()}, {"query", "hello"}, {"options", Object{{key, list}}}});
  };
  // The stars also cross "/": "**.rs" has to match the full path of src/main.rs.
  ASSERT_EQ(only("include_patterns", {"**.rs"}).size(), 1u);
  EXPECT_EQ(only("include_patterns", {"**.rs"})[0]["path"], at("src/main.rs"));
  EXPECT_EQ(only("exclude_patterns", {"***.md"}).size(), 1u);
  // The empty pattern lets files through whatever their name, leaving the include glob to decide.
  // This command calls the key "include", not "include_patterns".
  const auto files =
      ok("search_files", Object{{"root", root()},
                                {"pattern", ""},
                                {"options", Object{{"include", json::Array{"*/src/**.rs"}}}}});
  EXPECT_EQ(files.size(), 1u);
}

} // namespace
} // namespace tarn::test

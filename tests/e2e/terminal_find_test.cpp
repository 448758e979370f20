// terminal_find_in_buffer over polled sessions whose output is known: a shim named `bash` first
// on PATH is the catalogue's shell.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Searches the text of a terminal session whose content the test controls through a script named
// bash. Each test writes the script, starts a driver with its folder first on PATH and spawns the
// session, which gets handle 1; find always searches that session. buffered repeats find until the
// text has arrived, so exact positions are checked on output known to be there. Where a test types
// into the session, the script turns echo off first, or the typed text would be found as well.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(json::Object(members));
}

std::string out(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "err:" + r.error();
}

// The script needs its execute bits to be started as a shell. The bodies end in exec, so the
// session's own process becomes sleep or cat and stays alive.
void shim(const TempDir& dir, const std::string& body) {
  write_file(dir / "bash", "#!/bin/sh\n" + body + "\n");
  ::chmod((dir / "bash").c_str(), 0755);
}

// A failed call is recorded and gives an empty array, so callers can go on counting. Rows and
// columns start at 0, and end_col is the last column of the match, not the one after it.
Value find(Driver& d, const std::string& query, bool regex = false, bool whole = false,
           bool cs = false) {
  auto r = d.call("terminal_find_in_buffer", args({{"terminalId", 1},
                                                   {"query", query},
                                                   {"regex", regex},
                                                   {"wholeWord", whole},
                                                   {"caseSensitive", cs}}));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Value::array();
}

bool buffered(Driver& d, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (!find(d, text).empty())
      return true;
    d.wait_event("-", 20ms);
  }
  return false;
}

TEST(TerminalFind, UnknownSessionAndEmptyBuffer) {
  TempDir bin;
  shim(bin, "exec sleep 1000");
  Driver d({.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}}, .unset_env = {"SHELL"}});
  // An unknown session is an error even for an empty query, which finds nothing in a known one.
  EXPECT_EQ(out(d.call("terminal_find_in_buffer", args({{"terminalId", 42}, {"query", ""}}))),
            "err:Terminal TermHandle(42) not found");
  ASSERT_EQ(out(d.call("term_spawn")), "1");
  EXPECT_EQ(find(d, "").size(), 0u);
  EXPECT_EQ(find(d, "x").size(), 0u);
  // Blank cells count as spaces: 4 rows × 80 columns = 320, and the last, index 319 = 3 × 80 + 79,
  // is row 3, column 79.
  auto spaces = find(d, " ");
  ASSERT_EQ(spaces.size(), 320u);
  EXPECT_EQ(spaces[0]["start_row"], 0);
  EXPECT_EQ(spaces[319]["start_row"], 3);
  EXPECT_EQ(spaces[319]["start_col"], 79);
  d.call("term_kill", args({{"handle", 1}}));
}

TEST(TerminalFind, QueriesOverKnownOutput) {
  TempDir bin;
  shim(bin, "stty -echo; echo ready; exec cat");
  Driver d({.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}}, .unset_env = {"SHELL"}});
  ASSERT_EQ(out(d.call("term_spawn")), "1");
  // The word ready is printed after echo is off, so the text written next appears once, from cat.
  ASSERT_TRUE(buffered(d, "ready"));
  d.call("term_write",
         args({{"handle", 1}, {"data", "a log file\ncatalog\nan error\naxb\nbat\n日本 x\n"}}));
  ASSERT_TRUE(buffered(d, "日本 x"));

  // Whole-word search takes log from "a log file", columns 2 to 4, and passes over catalog.
  auto log = find(d, "log", false, true);
  ASSERT_EQ(log.size(), 1u) << json::to_string(log);
  EXPECT_EQ(log[0]["start_col"], 2);
  EXPECT_EQ(log[0]["end_col"], 4);
  EXPECT_EQ(log[0]["start_row"], log[0]["end_row"]);
  EXPECT_EQ(find(d, "ERROR").size(), 1u);
  EXPECT_EQ(find(d, "ERROR", false, false, true).size(), 0u);
  // As plain text the dot matches just a dot; as a pattern it matches the x of axb.
  EXPECT_EQ(find(d, "a.b").size(), 0u);
  EXPECT_EQ(find(d, "a.b", true).size(), 1u);
  // An invalid pattern answers with no matches instead of an error.
  EXPECT_EQ(json::to_string(find(d, "(", true)), "[]");

  auto bat = find(d, "bat");
  ASSERT_EQ(bat.size(), 1u);
  // Both alternatives occur in bat, but not as whole words, so its row must not appear.
  for (const auto& m : find(d, "a|b", true, true))
    EXPECT_NE(m["start_row"], bat[0]["start_row"]);
  auto wide = find(d, "日本");
  ASSERT_EQ(wide.size(), 1u);
  bool found = false;
  for (const auto& m : find(d, "x"))
    if (m["start_row"] == wide[0]["start_row"]) {
      // Column 7 equals the UTF-8 byte offset of x: 3 + 3 bytes for the two characters and 1 for
      // the space.
      EXPECT_EQ(m["start_col"], 7);
      EXPECT_EQ(m["end_col"], 7);
      found = true;
    }
  // Without this flag the test would pass even if no match lay on that row.
  EXPECT_TRUE(found);
  d.call("term_kill", args({{"handle", 1}}));
}

// A pattern that makes the engine give up at the early start positions of a row still finds the
// row's later match.
TEST(TerminalFind, GivingUpAtOnePositionKeepsTheRestOfTheRow) {
  TempDir bin;
  // Row 0 is 40 letters a, then "x ab": x is column 40, the space 41 and ab 42 to 43.
  shim(bin, "stty -echo; printf '%sx ab\\nab\\n' " + std::string(40, 'a') + "; exec sleep 1000");
  Driver d({.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}}, .unset_env = {"SHELL"}});
  ASSERT_EQ(out(d.call("term_spawn")), "1");
  ASSERT_TRUE(buffered(d, "x ab"));
  // The nested repetition can split the run of a in a huge number of ways before failing at x. The
  // matches at column 42 and on row 1 must survive that.
  EXPECT_EQ(find(d, "(a+)+b", true, false, true),
            *json::parse(R"([{"start_row":0,"start_col":42,"end_row":0,"end_col":43},)"
                         R"({"start_row":1,"start_col":0,"end_row":1,"end_col":1}])"));
  d.call("term_kill", args({{"handle", 1}}));
}

TEST(TerminalPolledEntries, SplitCharacterEndsOneEntryAndStartsTheNext) {
  // The second half is printed only after the first has been read, so they arrive in two reads.
  TempDir bin;
  // The octal bytes 303 and 251 are the two halves of é in UTF-8.
  shim(bin, "stty -echo; printf 'A\\303'; read x; printf '\\251B'; exec sleep 1000");
  Driver d({.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}}, .unset_env = {"SHELL"}});
  ASSERT_EQ(out(d.call("term_spawn")), "1");
  // Seeing A proves that the first half was read before the line feed releases the second.
  ASSERT_TRUE(buffered(d, "A"));
  d.call("term_write", args({{"handle", 1}, {"data", "\n"}}));
  ASSERT_TRUE(buffered(d, "B"));
  auto r = d.call("term_read", args({{"handle", 1}}));
  ASSERT_TRUE(r);
  std::string joined;
  for (const auto& l : (*r)["lines"])
    joined += l["text"].get<std::string>() + "|";
  // Each half becomes its own replacement character. The literal is split before B, since B is a
  // hex digit and would be taken into the escape.
  EXPECT_EQ(joined, "A\xEF\xBF\xBD|\xEF\xBF\xBD"
                    "B|");
  d.call("term_kill", args({{"handle", 1}}));
}

} // namespace
} // namespace tarn::test

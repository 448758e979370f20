// Output readers on captured git output and on the edge lines git will not print on demand.
#include <gtest/gtest.h>

#include "tarn/git/config.hpp"
#include "tarn/git/log.hpp"
#include "tarn/git/refs.hpp"
#include "tarn/git/remote.hpp"
#include "tarn/git/status.hpp"
#include "tarn/git/text.hpp"

namespace tarn::git {
namespace {

using S = GitFileStatus;

// The text helpers work on whole UTF-8 characters, not bytes, so a multi-byte blank goes as a unit
// and a multi-byte letter is never cut.
TEST(GitText, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xC2\xA0\t a b\xE3\x80\x80\r\n"), "a b"); // NBSP and ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x"); // zero-width space is not white space
  EXPECT_EQ(trim("\xC3\xA9 "), "\xC3\xA9");
  // The literal is broken after \x83 because a hex escape takes in all hex digits that follow, and
  // "b" is one: joined, it would read as \x83b, too large for a char. Leading blanks and runs of
  // blanks give no empty pieces.
  EXPECT_EQ(split_white(" a\xE2\x80\x83"
                        "b  c "),
            (std::vector<std::string_view>{"a", "b", "c"}));
  // A carriage return is dropped just where a line feed follows it, so the final "c\r" keeps its
  // own. The empty line between the two feeds stays as a piece, while a line feed at the end of
  // the text, as in "a\n" below, opens no further piece.
  EXPECT_EQ(split_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(parse_unsigned("+12"), 12u);
  // The second argument is the largest value accepted. 4294967296 is UINT32_MAX plus one, so it is
  // refused although it would fit in 64 bits.
  EXPECT_EQ(parse_unsigned("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), UINT64_MAX);
  // One above UINT64_MAX. Without an overflow check the sum would wrap round to 0 and look like a
  // valid number.
  EXPECT_EQ(parse_unsigned("18446744073709551616"), std::nullopt);
  // One leading plus is allowed, but digits must follow it and fill the rest of the text; trailing
  // blanks are not trimmed here.
  for (auto bad : {"", "+", "-1", "++1", "1 ", "0x1"})
    EXPECT_EQ(parse_unsigned(bad), std::nullopt) << bad;
}

TEST(GitStatusParse, RecordKinds) {
  struct Case {
    std::string line;
    // Empty when the line is to be skipped. That differs from a record read with an empty path, as
    // a bare "?" gives.
    std::vector<GitStatusEntry> want;
  };
  // Five fields, three modes and two hashes, with the closing blank. With the record type, the two
  // status letters and "N..." they make the eight fields that come before the path of a "1"
  // record.
  const std::string h = "100644 100644 100644 e69de29 e69de29 ";
  // The path takes the rest of the line, blanks included. The first status letter is the index
  // side and the second the working tree: a letter in the first decides the kind and sets staged,
  // so "MM" gives one staged entry, and with a dot there the second letter decides. A "2" record
  // has a score field before the path, and the path ends at the tab before the old name, or at the
  // line's end when there is no tab. A "2" record reads as Renamed even with the letter C.
  const std::vector<Case> cases = {
      {"1 .M N... " + h + "a file with  spaces", {{"a file with  spaces", S::Modified, false}}},
      {"1 MM N... " + h + "m", {{"m", S::Modified, true}}},
      {"1 A. N... " + h + "n", {{"n", S::Added, true}}},
      {"1 .D N... " + h + "d", {{"d", S::Deleted, false}}},
      {"1 T. N... " + h + "t", {{"t", S::Modified, true}}},
      {"1 .A N... " + h + "ia", {{"ia", S::Added, false}}},
      {"1 .R N... " + h + "ir", {{"ir", S::Renamed, false}}},
      {"1 .C N... " + h + "ic", {{"ic", S::Copied, false}}},
      {"1 C. N... " + h + "c", {{"c", S::Copied, true}}},
      {"1 .M N... 100644 100644 100644 e69de29 e69de29", {}}, // eight fields: skipped
      {"2 R. N... " + h + "R100 new\told", {{"new", S::Renamed, true}}},
      {"2 .R N... " + h + "R100 new\told", {{"new", S::Renamed, false}}},
      {"2 C. N... " + h + "C75 copy\tsrc", {{"copy", S::Renamed, true}}},
      {"2 R. N... " + h + "R100 notab", {{"notab", S::Renamed, true}}},
      {"u UU N... 100644 100644 100644 100644 e69 e69 e69 both sides",
       {{"both sides", S::Conflicted, false}}},
      {"u UU N... 100644 100644 100644 100644 e69 e69 e69", {}},
      {"? dir/x y", {{"dir/x y", S::Untracked, false}}},
      {"?", {{"", S::Untracked, false}}},
      {"! build/", {{"build/", S::Ignored, false}}},
      {"# branch.oid abc", {}},
      {"", {}},
  };
  // The line feed is added here, so the last case tests an input of one empty line, not an empty
  // input.
  for (const auto& c : cases)
    EXPECT_EQ(parse_status(c.line + "\n"), c.want) << c.line;
}

TEST(GitStatusParse, CrlfAndBadLinesKeepTheRest) {
  const std::string h = "100644 100644 100644 e69de29 e69de29 ";
  // The middle record stops after four fields. It must drop out alone, without ending the read or
  // shifting the "?" line that follows.
  const std::string lf = "1 .M N... " + h + "a\n1 .M N... x\n? b\n";
  const std::string crlf = "1 .M N... " + h + "a\r\n1 .M N... x\r\n? b\r\n";
  const std::vector<GitStatusEntry> want{{"a", S::Modified, false}, {"b", S::Untracked, false}};
  EXPECT_EQ(parse_status(lf), want);
  EXPECT_EQ(parse_status(crlf), want);
}

// Captured from git 2.39: root, side, a subject "3 files changed", a merge, an empty commit.
const char* const kDetailedLog = R"(20c30ba9b4b999d70ee16fe05440c1678a9eea80
c0abeef20caabaf6e8e0d434fbe9fe8a42dc8d5e
empty
T
t@e
2024-01-02T03:04:05+00:00
c0abeef20caabaf6e8e0d434fbe9fe8a42dc8d5e
8eded5b0b1fd56ea8a69c6e8e65d1288f62355ad 0b0b1a83de711744cdc6f3bfb0d8517488f31357
Merge branch 'side'
T
t@e
2024-01-02T03:04:05+00:00
8eded5b0b1fd56ea8a69c6e8e65d1288f62355ad
46df33e736f6f1713e84a16f6fbcacab688b7df4
3 files changed
T

2024-01-02T03:04:05+00:00

 1 file changed, 1 insertion(+)
46df33e736f6f1713e84a16f6fbcacab688b7df4

root
T
t@e
2024-01-02T03:04:05+00:00

 4 files changed, 3 insertions(+), 12 deletions(-)
)";

// A group is six lines: hash, parents, subject, author, e-mail and date. A blank line and a stat
// line may follow, so after the date the reader has to look ahead: a blank there leads to the
// stat, while anything else is already the next group's hash, as after the empty commit and the
// merge.
TEST(GitLogParse, DetailedGroupsAndStatLookAhead) {
  auto e = parse_log_detailed(kDetailedLog);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].message, "empty");
  EXPECT_EQ(e[0].parent_hashes->size(), 1u);
  EXPECT_FALSE(e[0].files_changed);
  EXPECT_EQ(e[1].parent_hashes->size(), 2u);
  // Without a stat line the counts are absent, not zero, so callers can tell "not stated" from a
  // real number.
  EXPECT_FALSE(e[1].files_changed || e[1].insertions || e[1].deletions);
  EXPECT_EQ(e[1].email, "t@e");
  // The subject reads like a stat line but is taken by its position in the group. The count of 1
  // below comes from the real stat line, not from the 3 in this text.
  EXPECT_EQ(e[2].message, "3 files changed");
  EXPECT_EQ(e[2].email, std::nullopt); // empty e-mail line
  EXPECT_EQ(e[2].files_changed, 1u);
  EXPECT_EQ(e[2].insertions, 1u);
  EXPECT_EQ(e[2].deletions, std::nullopt);
  // A root commit has an empty parents line, which gives a list that is present but empty. A
  // missing list would fail this comparison.
  EXPECT_EQ(e[3].parent_hashes, std::vector<std::string>{});
  EXPECT_EQ(e[3].files_changed, 4u);
  EXPECT_EQ(e[3].insertions, 3u);
  EXPECT_EQ(e[3].deletions, 12u);
  EXPECT_EQ(e[3].hash, "46df33e736f6f1713e84a16f6fbcacab688b7df4");
}

TEST(GitLogParse, DetailedTruncatedAndOddStatParts) {
  // Output cut in the middle of a group: the entry stays, with empty texts.
  auto cut = parse_log_detailed("h1\np1\nsubject\n");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].message, "subject");
  EXPECT_EQ(cut[0].author, "");
  EXPECT_EQ(cut[0].date, "");
  // A missing e-mail line counts as an empty one and gives no value, whereas the missing author
  // and date become empty strings.
  EXPECT_EQ(cut[0].email, std::nullopt);
  // An empty line where a hash belongs ends the list.
  EXPECT_EQ(parse_log_detailed("\nh\n").size(), 0u);
  // Unreadable numbers leave the count out; "+" is allowed once; overflow leaves it out.
  auto odd = parse_log_detailed("h\n\ns\na\ne\nd\n\n x files changed, +2 insertions(+), "
                                "99999999999 deletions(-)\n");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].files_changed, std::nullopt);
  EXPECT_EQ(odd[0].insertions, 2u);
  // 99999999999 would fit in 64 bits, so this also shows that the counts have a smaller limit.
  EXPECT_EQ(odd[0].deletions, std::nullopt);
}

// A group is five lines: hash, a second line that does not reach the entry, author, date and
// subject. The third group has two lines and is dropped, whereas parse_log_detailed keeps a group
// that is cut short.
TEST(GitLogParse, PlainGroupsOfFive) {
  auto e = parse_log("h1\ns1\nA\nD\nsub one\nh2\ns2\nB\nE\nsub two\nh3\ns3\n");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1], (GitLogEntry{"h2", "sub two", "B", "E"}));
  EXPECT_TRUE(parse_log("").empty());
  // Zero is passed on as "-0", which asks git for no commits; leaving the argument out would ask
  // for all of them.
  EXPECT_EQ(log_args(0).back(), "-0");
  // The format fixes the order of the six lines that parse_log_detailed reads by position, so the
  // two must change together.
  EXPECT_EQ(log_detailed_args(50),
            (Args{"log", "--format=%H%n%P%n%s%n%an%n%ae%n%aI", "--shortstat", "-50"}));
}

// Captured `blame --porcelain`: a commit's second group carries only its header; uncommitted
// lines; content starting with a tab or looking like a key.
const char* const kBlame = "46df33e736f6f1713e84a16f6fbcacab688b7df4 1 1 1\n"
                           "author T\nauthor-mail <t@e>\nauthor-time 1704164645\n"
                           "author-tz +0000\nsummary root\nboundary\nfilename f\n"
                           "\ta\n"
                           "0000000000000000000000000000000000000000 2 2 1\n"
                           "author Not Committed Yet\nauthor-time 1797464123\nfilename f\n"
                           "\tauthor X\n"
                           "46df33e736f6f1713e84a16f6fbcacab688b7df4 3 3 1\n"
                           "\tc\r\n"
                           "0000000000000000000000000000000000000000 4 4 1\n"
                           "\t\tt\n"
                           "abc 9 9\n" // too short to be a header: ignored
                           "\t\n";

TEST(GitBlameParse, GroupsShareTheirCommitDetails) {
  auto lines = parse_blame(kBlame);
  ASSERT_TRUE(lines);
  // Forty zeros are the hash git gives to lines that are not committed yet.
  const std::string a = "46df33e736f6f1713e84a16f6fbcacab688b7df4", z(40, '0');
  const std::vector<GitBlameLine> want{
      {a, "T", "1704164645", 1, "a"},
      {z, "Not Committed Yet", "1797464123", 2, "author X"},
      {a, "T", "1704164645", 3, "c"},
      {z, "Not Committed Yet", "1797464123", 4, "\tt"},
      {z, "Not Committed Yet", "1797464123", 4, ""},
  };
  EXPECT_EQ(*lines, want);
}

TEST(GitBlameParse, BadLineNumberFailsTheWholeRead) {
  // The line number is the third header field, here "x2". The content line before it was readable,
  // yet the result is an error and not a partial list.
  auto r = parse_blame("\tx\n46df33e 1 x2 1\n\ty\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse error: invalid line number: x2");
  auto g = parse_blame("46df33g 1 x 1\n\ty\n"); // not hex: ignored, no failure
  ASSERT_TRUE(g);
  // Content with no header before it still gives an entry, with an empty hash and line number 0.
  EXPECT_EQ((*g)[0].commit_hash, "");
  EXPECT_EQ((*g)[0].line_number, 0u);
}

// The "remotes/" prefix is removed and sets the remote flag. The "->" line is an alias for another
// branch and gives no entry, nor does the empty line, while a detached HEAD is listed as current.
TEST(GitBranchParse, PlainList) {
  auto e = branch_entries("* main\n  feature/login\n+ wt\n  remotes/origin/HEAD -> origin/main\n"
                          "  remotes/origin/dev\n* (HEAD detached at 1a2b3c4)\n\n");
  const std::vector<GitBranchEntry> want{{"main", true, false},
                                         {"feature/login", false, false},
                                         {"+ wt", false, false},
                                         {"origin/dev", false, true},
                                         {"(HEAD detached at 1a2b3c4)", true, false}};
  EXPECT_EQ(e, want);
}

TEST(GitBranchParse, TrackTexts) {
  struct Case {
    std::string_view track;
    std::uint32_t ahead, behind;
  };
  // Brackets are stripped from both ends of a part, however many there are and whichever way they
  // face. A count that cannot be read or exceeds 32 bits stays 0, and when a word is repeated the
  // last one wins, as in the final case.
  for (const auto& c : std::vector<Case>{{"[ahead 2, behind 1]", 2, 1},
                                         {"[ahead 3, behind 12]", 3, 12},
                                         {"[behind 4]", 0, 4},
                                         {"[ahead 2]", 2, 0},
                                         {"[gone]", 0, 0},
                                         {"", 0, 0},
                                         {"[ahead 99999999999]", 0, 0},
                                         {"[ahead +5, behind -1]", 5, 0},
                                         {"[[ahead 1]], ]behind 2[", 1, 2},
                                         {"[ahead 1, ahead 7]", 7, 0}})
    EXPECT_EQ(parse_track(c.track), std::make_pair(c.ahead, c.behind)) << c.track;
}

TEST(GitBranchParse, FormattedList) {
  // Six fields are parted by "|": current mark, name, upstream, track text, hash and subject. The
  // subject comes last so that it may hold a "|" itself, as "fix a|b" does. The line with three
  // fields is dropped.
  auto b = parse_branches("*|main|origin/main|[ahead 2, behind 1]|1a2b3c4|fix a|b\n"
                          " |feature/login|||5d6e7f8|\n"
                          " |origin/HEAD|||1a2b3c4|x\n"
                          " |gone|origin/gone|[gone]|1a2b3c4|y\n"
                          "too|few|fields\n");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0], (GitBranch{"main", false, true, "origin/main", 2, 1, "1a2b3c4 fix a|b"}));
  // An empty upstream field becomes no value. Hash and subject are joined with a blank, which
  // stays behind the hash when the subject is empty.
  EXPECT_EQ(b[1], (GitBranch{"feature/login", true, false, std::nullopt, 0, 0, "5d6e7f8 "}));
  EXPECT_TRUE(b[2].is_remote);
  EXPECT_EQ(b[3].upstream, "origin/gone");
  EXPECT_EQ(b[3].ahead + b[3].behind, 0u);
  // parse_branches relies on this format's field order. The length check notices added or lost
  // characters, but not two fields that trade places.
  EXPECT_EQ(kBranchFormat.size(), 9u + 91u);
}

TEST(GitTagParse, Fields) {
  // Git's line has the hash first, while GitTag starts with the name. The message takes all that
  // follows the second tab, further tabs included, and an empty one becomes no value. A line
  // without a tab is read as a hash with an empty name.
  auto t = tag_entries("1a2b3c4\tv1\tRelease one\n5d6e7f8\tv2\t\n9a9a9a9\tv3\ta\tb\nlonely\n");
  const std::vector<GitTag> want{{"v1", "1a2b3c4", "Release one"},
                                 {"v2", "5d6e7f8", std::nullopt},
                                 {"v3", "9a9a9a9", "a\tb"},
                                 {"", "lonely", std::nullopt}};
  EXPECT_EQ(t, want);
  EXPECT_EQ(kTagFormat.size(), 56u);
}

TEST(GitStashParse, GroupsOfThree) {
  // A group is selector, subject and date, and the last one, with two lines, is dropped. After "On
  // " or "WIP on " the branch runs to the first colon, so "fix: tests" stays whole; with no colon
  // the rest becomes the message and the branch stays empty. An index that is missing, not a
  // number or too large reads as 0, and an empty date line still completes its group.
  auto s = parse_stash_list("stash@{0}\nOn feature: fix: tests\n2024-01-02T03:04:05+00:00\n"
                            "stash@{12}\nWIP on main: 1a2b3c4 Add parser\nD1\n"
                            "stash@{x}\nOn main\nD2\n"
                            "stash@{}\nautostash\nD3\n"
                            "stash@{99999999999999999999}\nWIP on dev\n\n"
                            "stash@{1}\nleft over\n");
  const std::vector<GitStashEntry> want{
      {0, "feature", "fix: tests", "2024-01-02T03:04:05+00:00"},
      {12, "main", "1a2b3c4 Add parser", "D1"},
      {0, "", "main", "D2"},
      {0, "", "autostash", "D3"},
      {0, "", "dev", ""},
  };
  EXPECT_EQ(s, want);
  EXPECT_EQ(parse_stash_list("stash@{0}\n").size(), 0u);
  EXPECT_EQ(stash_selector(3), "stash@{3}");
  // Action names are matched with their case, so a capital letter makes the name unknown.
  EXPECT_EQ(stash_action("Push"), std::nullopt);
  EXPECT_EQ(stash_action("drop"), StashAction::Drop);
}

TEST(GitSubmoduleParse, MarksAndNames) {
  // The first character is the state mark and is taken off before the hash is read. The name is
  // the last part of the path, so "libs/sub" gives "sub", and a line without a path gives no
  // entry.
  auto s = parse_submodule_status(
      " 1111111 top (heads/main)\n+2222222 libs/sub (v1-1-g2222222)\n-3333333 un init\n"
      "U4444444 c\nlonely\n");
  const std::vector<GitSubmodule> want{{"top", "top", "", "1111111"},
                                       {"sub", "libs/sub", "", "2222222"},
                                       {"un", "un", "", "3333333"},
                                       {"c", "c", "", "4444444"}};
  EXPECT_EQ(s, want);
}

TEST(GitRemoteParse, LinesAndFold) {
  const std::string text = "origin\t/srv/a.git (fetch)\r\norigin\t/srv/a.git (push)\n"
                           "up\thttp://f (fetch)\nup\thttp://p1 (push)\nup\thttp://p2 (push)\n"
                           "solo\tssh://x (push)\nodd\tu ((mirror))\nshort\tu\n";
  // Of eight lines, "short" has no kind in parentheses and is left out. The doubled parentheses
  // around "mirror" are all removed.
  auto lines = parse_remote_lines(text);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], (GitRemoteEntry{"origin", "/srv/a.git", "fetch"}));
  EXPECT_EQ(lines[6], (GitRemoteEntry{"odd", "u", "mirror"}));
  // Remotes keep the order in which they first appear. A later push address replaces an earlier
  // one, so "up" ends with p2, and "solo", which has no fetch line, shows its push address as the
  // main one. A kind other than fetch or push fills no address, but the remote is still listed.
  const std::vector<GitRemote> want{{"origin", "/srv/a.git", "/srv/a.git", "/srv/a.git"},
                                    {"up", "http://f", "http://f", "http://p2"},
                                    {"solo", "ssh://x", "", "ssh://x"},
                                    {"odd", "", "", ""}};
  EXPECT_EQ(fold_remotes(text), want);
}

TEST(GitPushParse, RejectedLines) {
  // Kept lines lose their outer blanks and carriage return, while the spacing inside stays as git
  // printed it. Both forms of refusal are kept; the general error line and the capitalised
  // "Rejected" are not.
  auto r = rejected_lines("To /srv/a.git\n ! [rejected]        main -> main (fetch first)\r\n"
                          "error: failed to push some refs to '/srv/a.git'\n"
                          " ! [remote rejected] x -> x (hook)\nRejected upper\n");
  EXPECT_EQ(r, (std::vector<std::string>{"! [rejected]        main -> main (fetch first)",
                                         "! [remote rejected] x -> x (hook)"}));
}

} // namespace
} // namespace tarn::git

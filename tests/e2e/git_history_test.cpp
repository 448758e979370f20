// Git history and blame through the headless driver, on real repositories, with git's own
// numstat and line-porcelain outputs as the reference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "driver.hpp"
#include "git_support.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/value.hpp"

namespace tarn::test {
namespace {

using gitfx::error_of;
using gitfx::GitWorld;
namespace fs = std::filesystem;

// Builds repositories with git itself, asks the driver for log, graph and blame, and checks the
// JSON that comes back. Two tests use small hand-made histories whose expected values are written
// out; the third generates a long one and takes its expected values from git's machine-readable
// output, cut up with split. Requests are put together by args and sent through the fixture's ok
// when they should succeed, or straight to the driver when the error is what counts. The
// repositories must be complete before a request, since the answers reflect their state at that
// moment.
json::Value args(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members)
    o.emplace(k, v);
  return o;
}

// Gives one piece more than there are separators, so an empty string yields one empty piece and
// "a\n" yields "a" and "". Callers have to skip or drop the empty pieces.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    // On the last piece at is npos, and the oversized count makes substr run to the end of the
    // string.
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos)
      return out;
    start = at + 1;
  }
}

class GitHistoryTest : public ::testing::Test {
protected:
  // Declared before the driver, which takes its options from it; members are destroyed in reverse,
  // so the driver goes first.
  GitWorld w;
  Driver d{w.driver_options()};

  // A failed call is recorded but does not stop the test: the caller gets a default value, so a
  // size assertion should come before any indexing.
  json::Value ok(const std::string& cmd, const json::Value& a) {
    auto r = d.call(cmd, a);
    EXPECT_TRUE(r) << cmd << ": " << error_of(r);
    return r ? *r : json::Value();
  }
};

TEST_F(GitHistoryTest, LogAndGraphShapes) {
  auto repo = w.repo("r");
  const std::string p = repo.string();
  w.commit(repo, {{"one.txt", "a\nb\nc\n"}}, "root");
  w.git(repo, {"checkout", "-q", "-b", "side"});
  w.commit(repo, {{"side.txt", "s\n"}}, "side work");
  w.git(repo, {"checkout", "-q", "main"});
  w.commit(repo, {{"one.txt", "a\n"}}, "3 files changed"); // two deletions, subject like a stat
  w.git(repo, {"merge", "-q", "--no-edit", "side"});
  w.git(repo, {"commit", "-q", "--allow-empty", "-m", "empty"});
  w.git(repo,
        {"-c", "user.email=", "commit", "-q", "--allow-empty", "--author=N <>", "-m", "no mail"});

  // Newest first: 0 no mail, 1 empty, 2 the merge, 3 the deletions, 4 side work, 5 root. The graph
  // below uses the same positions.
  auto log = ok("git_log", args({{"path", p}}));
  ASSERT_EQ(log.size(), 6u);
  for (const auto& e : log) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items())
      keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"author", "date", "hash", "message"}));
  }
  EXPECT_EQ(log[0]["message"], "no mail");
  EXPECT_EQ(log[0]["author"], "N");
  EXPECT_EQ(log[5]["date"], "2024-01-02T03:04:05+00:00");

  auto graph = ok("git_log_graph", args({{"path", p}}));
  ASSERT_EQ(graph.size(), 6u);
  // The commit's author address is empty, and the key is then left out instead of holding an empty
  // string.
  EXPECT_FALSE(graph[0].contains("email"));
  EXPECT_FALSE(graph[1].contains("files_changed")); // empty commit
  EXPECT_EQ(graph[2]["parent_hashes"].size(), 2u);  // merge: no counts
  EXPECT_FALSE(graph[2].contains("files_changed") || graph[2].contains("insertions"));
  // The subject reads like a stat line. Were it taken for one, files_changed would be 3 instead of
  // 1.
  EXPECT_EQ(graph[3]["message"], "3 files changed");
  EXPECT_EQ(graph[3]["files_changed"], 1);
  EXPECT_EQ(graph[3]["deletions"], 2);
  // A count of zero has no key. Cutting "a\nb\nc\n" down to "a\n" gives deletions 2 and no
  // insertions; the root commit below is the reverse case.
  EXPECT_FALSE(graph[3].contains("insertions"));
  const auto& root = graph[5];
  EXPECT_EQ(root["parent_hashes"], json::Array{});
  EXPECT_EQ(root["files_changed"], 1);
  EXPECT_EQ(root["insertions"], 3);
  EXPECT_FALSE(root.contains("deletions"));
  EXPECT_EQ(root["email"], "test@example.com");

  // A limit of 0 means no entries, not an unlimited log.
  EXPECT_EQ(ok("git_log", args({{"path", p}, {"limit", 0}})), json::Array{});
  EXPECT_EQ(ok("git_log_graph", args({{"path", p}, {"limit", 2}})).size(), 2u);
  EXPECT_EQ(error_of(d.call("git_log", args({{"path", p}, {"limit", -1}})))
                .rfind("invalid args `limit` for command `git_log`: ", 0),
            0u);
  // A repository without commits gives git's own error, not an empty list.
  auto empty = w.repo("empty");
  EXPECT_THAT(error_of(d.call("git_log", args({{"path", empty.string()}}))),
              ::testing::StartsWith("Git error: git command failed: fatal: "));
}

TEST_F(GitHistoryTest, BlameCases) {
  auto repo = w.repo("r");
  const std::string p = repo.string();
  w.commit(repo, {{"f", "a\nb\nc\n"}, {"empty", ""}, {"crlf", "x\r\ny\r\n"}}, "first");
  w.commit(repo, {{"f", "a\nB\nc\n"}}, "second"); // first's lines in two groups around B
  // The fourth line is not committed, so blame gives it the all-zero hash. Porcelain output puts a
  // tab before each text line, so this one arrives with two: just one may be removed, and the
  // words after it must not be read as an author header.
  write_file(repo / "f", "a\nB\nc\n\tauthor tab\n");

  auto lines = ok("git_blame", args({{"path", p}, {"file", "f"}}));
  ASSERT_EQ(lines.size(), 4u);
  const std::string first = w.git_out(repo, {"rev-parse", "HEAD~1"});
  EXPECT_EQ(lines[0]["commit_hash"], first);
  EXPECT_EQ(lines[2]["commit_hash"], first);
  EXPECT_EQ(lines[2]["author"], "Test User"); // the repeated group keeps the commit's author
  EXPECT_EQ(lines[2]["date"], lines[0]["date"]);
  EXPECT_EQ(lines[2]["line_number"], 3);
  EXPECT_EQ(lines[3]["commit_hash"], std::string(40, '0'));
  EXPECT_EQ(lines[3]["line_text"], "\tauthor tab");
  // A tracked file without lines is a success with an empty array, unlike the unknown path below.
  EXPECT_EQ(ok("git_blame", args({{"path", p}, {"file", "empty"}})), json::Array{});
  auto crlf = ok("git_blame", args({{"path", p}, {"file", "crlf"}}));
  ASSERT_EQ(crlf.size(), 2u);
  // The carriage return is dropped together with the line feed.
  EXPECT_EQ(crlf[0]["line_text"], "x");
  EXPECT_THAT(error_of(d.call("git_blame", args({{"path", p}, {"file", "nope"}}))),
              ::testing::StartsWith("Git error: git command failed: fatal: no such path "));
  EXPECT_EQ(error_of(d.call("git_blame", args({{"path", p}}))),
            "invalid args `file` for command `git_blame`: command git_blame missing required key "
            "file");
}

// A generated history of 2 000 commits with merges and renames, compared with git's numstat
// and line-porcelain outputs.
TEST_F(GitHistoryTest, DifferentialOnAGeneratedHistory) {
  auto repo = w.repo("big");
  // fast-import stream: a main line with a side branch merged every 50 commits and renames.
  int mark = 0;
  // fast-import reads exactly the announced number of bytes, so the size must match the text:
  // "ab\n" becomes "data 3\nab\n".
  auto data = [](const std::string& s) { return "data " + std::to_string(s.size()) + "\n" + s; };
  std::string body;
  int last_main = 0, last_side = 0;
  for (int i = 1; i <= 2000; ++i) {
    // Commits 25, 75, 125 and so on go to side, and 50, 100, 150 and so on merge it. Commit 50 has
    // parents 49 and 25.
    const bool side = i % 50 == 25, merge = i % 50 == 0 && last_side;
    body += "commit refs/heads/" + std::string(side ? "side" : "main") + "\n";
    // One mark per commit and none for the inline files, so a commit's mark equals i.
    body += "mark :" + std::to_string(++mark) + "\n";
    body += "author A" + std::to_string(i % 7) + " <a" + std::to_string(i % 7) + "@x> " +
            std::to_string(1700000000 + i) + " +0000\n";
    body += "committer C <c@x> " + std::to_string(1700000000 + i) + " +0000\n";
    // Every third subject ends in words that look like a stat line, to catch a parser that
    // confuses the two.
    body += data("commit " + std::to_string(i) + (i % 3 ? "" : " | files changed") + "\n");
    // The first side commit, 25, starts from main's 24; later ones continue side, so 75 follows
    // 25. Commit 1 finds both marks at 0 and gets no parent.
    const int from = side ? (last_side ? last_side : last_main) : last_main;
    if (from)
      body += "from :" + std::to_string(from) + "\n";
    if (merge)
      body += "merge :" + std::to_string(last_side) + "\n";
    std::string f = "f" + std::to_string(i % 40) + ".txt";
    std::string content;
    // The text contains i, so rewriting a file replaces all its lines. Commit 41 rewrites f1.txt
    // from 2 lines to 6, which counts 6 insertions and 2 deletions.
    for (int k = 0; k < (i % 9) + 1; ++k)
      content += "line " + std::to_string(k) + " of " + std::to_string(i) + "\n";
    body += "M 644 inline " + f + "\n" + data(content);
    if (i % 10 == 0)
      body += "M 644 inline blamed.txt\n" + data([&] {
                std::string b;
                for (int k = 0; k < 30; ++k)
                  b += (k % (i / 10 % 5 + 2) == 0 ? "v" + std::to_string(i) : "l") +
                       std::to_string(k) + "\n";
                return b;
              }());
    // Commit 97 moves f18.txt, last written by commit 58, and commit 98 creates f18.txt anew.
    if (i % 97 == 0)
      body += "R f" + std::to_string((i + 1) % 40) + ".txt moved" + std::to_string(i) + ".txt\n";
    body += "\n";
    (side ? last_side : last_main) = mark;
  }
  write_file(w / "stream", body);
  auto imp = gitfx::run_program(repo, {"sh", "-c", "git fast-import --quiet < ../stream"});
  ASSERT_EQ(imp.code, 0) << imp.err;
  // fast-import fills only objects and refs. The checkout creates the working files, which blame
  // without a revision reads.
  w.git(repo, {"checkout", "-q", "main"});

  // Log graph against --numstat with NUL-separated fields.
  auto graph = ok("git_log_graph", args({{"path", repo.string()}, {"limit", 5000}}));
  // \x01 opens each commit, because the numstat lines after the header make a newline useless as a
  // separator. The limit of 5000 is above the commit count on both sides, so neither list is cut.
  auto ref =
      w.git(repo, {"log", "--format=%x01%H%x00%P%x00%s%x00%an%x00%ae%x00%aI", "--numstat", "-5000"})
          .out;
  auto commits = split(ref, '\x01');
  // The output begins with \x01, so the first piece is empty and belongs to no commit.
  commits.erase(commits.begin());
  ASSERT_EQ(graph.size(), commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    auto head_end = commits[i].find('\n');
    auto f = split(commits[i].substr(0, head_end), '\0');
    ASSERT_EQ(f.size(), 6u);
    const auto& g = graph[i];
    EXPECT_EQ(g["hash"], f[0]);
    json::Array parents;
    // The root commit has an empty parent field, which split turns into one empty piece; skipping
    // it leaves the expected empty array.
    for (auto& ph : split(f[1], ' '))
      if (!ph.empty())
        parents.emplace_back(ph);
    EXPECT_EQ(g["parent_hashes"], parents) << f[0];
    EXPECT_EQ(g["message"], f[2]);
    EXPECT_EQ(g["author"], f[3]);
    EXPECT_EQ(g["email"], f[4]);
    EXPECT_EQ(g["date"], f[5]);
    std::uint32_t files = 0, ins = 0, del = 0;
    for (const auto& line : split(commits[i].substr(head_end + 1), '\n')) {
      auto cols = split(line, '\t');
      // A numstat line has three columns: insertions, deletions, path. Blank lines have one and
      // are passed over. The generated files must stay text, as a binary file shows "-" and stoul
      // would throw.
      if (cols.size() < 3)
        continue;
      ++files;
      ins += std::stoul(cols[0]);
      del += std::stoul(cols[1]);
    }
    // These are the merges, for which git log prints no numstat by default; every other commit
    // here changes at least one file.
    if (files == 0) {
      EXPECT_FALSE(g.contains("files_changed")) << f[0];
      continue;
    }
    EXPECT_EQ(g["files_changed"], files) << f[0];
    if (ins) {
      EXPECT_EQ(g["insertions"], ins) << f[0];
    }
    // Checked in both directions: the key is there when git counts lines and absent when the sum
    // is zero.
    EXPECT_EQ(g.contains("insertions"), ins > 0) << f[0];
    EXPECT_EQ(g.contains("deletions"), del > 0) << f[0];
    if (del) {
      EXPECT_EQ(g["deletions"], del) << f[0];
    }
  }

  // Blame against --line-porcelain (every line carries its commit's details).
  auto blame = ok("git_blame", args({{"path", repo.string()}, {"file", "blamed.txt"}}));
  auto lp = w.git(repo, {"blame", "--line-porcelain", "--", "blamed.txt"}).out;
  std::vector<std::map<std::string, std::string>> want;
  std::map<std::string, std::string> cur;
  for (const auto& line : split(lp, '\n')) {
    // Just the piece after the last newline is empty; an empty source line would still carry its
    // tab.
    if (line.empty())
      continue;
    // The tab line closes a record. Clearing cur afterwards lets the next header line be taken as
    // a hash.
    if (line[0] == '\t') {
      cur["text"] = line.substr(1);
      want.push_back(cur);
      cur.clear();
    } else if (line.rfind("author ", 0) == 0) {
      cur["author"] = line.substr(7);
    } else if (line.rfind("author-time ", 0) == 0) {
      cur["time"] = line.substr(12);
    } else if (cur.empty() || !cur.contains("hash")) {
      // A record starts with its hash line. Once the hash is set, headers without a branch of
      // their own, such as committer or summary, fall through unused.
      cur["hash"] = line.substr(0, line.find(' '));
    }
  }
  ASSERT_EQ(blame.size(), want.size());
  // The fixed count keeps two equally short lists from passing as a match.
  ASSERT_EQ(want.size(), 30u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(blame[i]["commit_hash"], want[i]["hash"]) << i;
    EXPECT_EQ(blame[i]["author"], want[i]["author"]) << i;
    // Blame dates are the author time in epoch seconds, as text, while log and graph give ISO
    // dates.
    EXPECT_EQ(blame[i]["date"], want[i]["time"]) << i;
    EXPECT_EQ(blame[i]["line_text"], want[i]["text"]) << i;
    EXPECT_EQ(blame[i]["line_number"], i + 1);
  }
}

} // namespace
} // namespace tarn::test

// Git status, repository test and staging through the headless driver, on real repositories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver.hpp"
#include "git_support.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/value.hpp"

namespace tarn::test {
namespace {

using gitfx::error_of;
using gitfx::GitWorld;
using gitfx::text_of;
namespace fs = std::filesystem;

// Builds the arguments as values instead of JSON text, so paths with quotes or tabs need no
// escaping.
json::Value args(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members)
    o.emplace(k, v);
  return o;
}
json::Value strings(std::initializer_list<std::string> items) {
  json::Array a;
  for (const auto& s : items)
    a.emplace_back(s);
  return a;
}

// The JSON literal as a value (replies are compared as values: key order is not kept).
json::Value J(std::string_view text) {
  // Unchecked dereference: the text must be valid JSON.
  return *json::parse(text);
}

// git's C-style quoting of a path in non -z output (core.quotePath on).
std::string quote_path(const std::string& p) {
  // One special byte is enough to quote the whole path. A space is not special here, so "with
  // space.txt" stays bare.
  bool needs = false;
  // Read as unsigned, so bytes of 0x80 and above compare as large values instead of negative ones.
  for (unsigned char c : p)
    needs |= c < 0x20 || c == '"' || c == '\\' || c >= 0x7f;
  if (!needs)
    return p;
  std::string out = "\"";
  for (unsigned char c : p) {
    // Bytes that have a short escape come first, so a tab becomes \t and never reaches the octal
    // form below.
    switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (c < 0x20 || c >= 0x7f) {
        // Room for the backslash, three octal digits and the terminating NUL. The byte 0xC3
        // becomes \303 and 0xA9 becomes \251.
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

// The reference reader: `status --porcelain=v2 -uall -z`, kind letter and XY code per record.
std::string reference_status(GitWorld& w, const fs::path& repo) {
  // With -z git prints paths raw and ends each record with NUL. The path is therefore quoted again
  // below to match the form in the driver's reply.
  auto out = w.git(repo, {"status", "--porcelain=v2", "-uall", "-z"}).out;
  std::vector<std::string> recs;
  std::size_t start = 0;
  while (start < out.size()) {
    // Relies on the NUL that ends each record, the last included: end + 1 is then the start of the
    // next record or the end of the output.
    auto end = out.find('\0', start);
    recs.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  json::Array entries;
  // Loops by index because a rename record uses up two entries of recs.
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::string& r = recs[i];
    // The path is the last field and may itself contain spaces, so everything after the n-th space
    // is taken. An ordinary record has eight fields before the path, a rename has a score as well,
    // and an unmerged one has ten.
    auto field_from = [&](int n) { // the text after the n-th space
      std::size_t at = 0;
      for (int k = 0; k < n; ++k)
        at = r.find(' ', at) + 1;
      return r.substr(at);
    };
    std::string path, status;
    bool staged = false;
    // The two-letter code sits at offset 2: first the index state, then the work tree state. The
    // length test keeps substr within range for very short records.
    const std::string xy = r.size() > 3 ? r.substr(2, 2) : "";
    // Letters not listed, M among them, count as "modified".
    auto word = [](char c) -> std::string {
      return c == 'A'   ? "added"
             : c == 'C' ? "copied"
             : c == 'D' ? "deleted"
             : c == 'R' ? "renamed"
                        : "modified";
    };
    if (r[0] == '1') {
      path = field_from(8);
      // A dot means unchanged on that side, and the index side wins. "MM" gives a single entry,
      // staged and modified, while ".D" gives an unstaged deletion.
      staged = xy[0] != '.';
      status = word(staged ? xy[0] : xy[1]);
    } else if (r[0] == '2') {
      path = field_from(9);
      staged = xy[0] != '.';
      status = "renamed";
      ++i; // the original path follows as its own record
    } else if (r[0] == 'u') {
      path = field_from(10);
      // staged keeps its initial false for conflicts, as it does for untracked and ignored files.
      status = "conflicted";
    } else if (r[0] == '?' || r[0] == '!') {
      path = r.substr(2);
      status = r[0] == '?' ? "untracked" : "ignored";
    } else {
      continue;
    }
    json::Object e;
    e.emplace("path", quote_path(path));
    e.emplace("status", status);
    e.emplace("staged", staged);
    entries.emplace_back(std::move(e));
  }
  // Returned as text, so a comparison also covers the order of the entries.
  return json::to_string(json::Value(std::move(entries)));
}

class GitStatusTest : public ::testing::Test {
protected:
  // Declared ahead of d because d's initialiser uses it.
  GitWorld w;
  Driver d{w.driver_options()};

  // On failure the error is recorded and null is returned, so the comparison in the caller still
  // runs.
  json::Value status(const fs::path& repo) {
    auto r = d.call("git_status", args({{"path", repo.string()}}));
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : json::Value();
  }
};

TEST_F(GitStatusTest, FrameErrorsAndRepositoryTest) {
  EXPECT_EQ(error_of(d.call("git_status", json::Object{})),
            "invalid args `path` for command `git_status`: command git_status missing required "
            "key path");
  // Path checks come before git is run, so these messages have no "Git error" prefix.
  EXPECT_EQ(error_of(d.call("git_status", args({{"path", "a/../b"}}))),
            "path must not contain parent directory references (..)");
  EXPECT_EQ(error_of(d.call("git_status", args({{"path", ""}}))), "path must not be empty");
  const fs::path plain = w / "plain";
  fs::create_directories(plain);
  EXPECT_THAT(error_of(d.call("git_status", args({{"path", plain.string()}}))),
              ::testing::StartsWith("Git error: git command failed: fatal: not a git repository"));
  // git_is_repo answers false for a plain directory, a file and a missing path, where git_status
  // reports an error for the directory and the missing path.
  EXPECT_EQ(text_of(d.call("git_is_repo", args({{"path", plain.string()}}))), "false");
  write_file(plain / "f", "x");
  EXPECT_EQ(text_of(d.call("git_is_repo", args({{"path", (plain / "f").string()}}))), "false");
  auto repo = w.repo("r");
  EXPECT_EQ(text_of(d.call("git_is_repo", args({{"path", repo.string()}}))), "true");
  EXPECT_EQ(text_of(d.call("git_is_repo", args({{"path", (w / "missing").string()}}))), "false");
  EXPECT_THAT(error_of(d.call("git_status", args({{"path", (w / "missing").string()}}))),
              ::testing::StartsWith("Git error: failed to execute git: No such file or directory"));
}

TEST_F(GitStatusTest, RenameAndFreshRepository) {
  auto repo = w.repo("r", {{"a", "one\n"}});
  // The content is unchanged, so git pairs the removal with the addition: one entry, under the new
  // name only.
  w.git(repo, {"mv", "a", "b"});
  EXPECT_EQ(status(repo),
            J(R"({"branch":"main","changes":[{"path":"b","status":"renamed","staged":true}]})"));
  // Without a commit the branch is reported as "HEAD", not as the unborn main.
  auto fresh = w.repo("fresh");
  write_file(fresh / "u.txt", "u");
  EXPECT_EQ(
      status(fresh),
      J(R"({"branch":"HEAD","changes":[{"path":"u.txt","status":"untracked","staged":false}]})"));
  auto clean = w.repo("clean", {{"x", "x"}});
  EXPECT_EQ(status(clean), J(R"({"branch":"main","changes":[]})"));
}

// Real repository states, each compared with the reference reader of the -z output.
TEST_F(GitStatusTest, MatchesTheReferenceReaderOnRealStates) {
  auto repo = w.repo("r", {{"both", "1\n"},
                           {"idx", "1\n"},
                           {"wt", "1\n"},
                           {"gone", "1\n"},
                           {"src.txt", "a\nb\nc\nd\ne\nf\ng\nh\n"},
                           {"conf", "base\n"}});
  // Index and work tree changes, deletions, odd names.
  write_file(repo / "both", "2\n");
  w.git(repo, {"add", "both"});
  // Changed again after the add, so this file differs in both index and work tree, yet must appear
  // only once.
  write_file(repo / "both", "3\n");
  write_file(repo / "idx", "2\n");
  w.git(repo, {"add", "idx"});
  write_file(repo / "wt", "2\n");
  fs::remove(repo / "gone");
  write_file(repo / "with space.txt", "s");
  // The next three names hold a tab, non-ASCII bytes and a quote, which take the escaping branches
  // of quote_path.
  write_file(repo / "tab\tname", "t");
  write_file(repo / "caf\xC3\xA9.txt", "c");
  write_file(repo / "quote\"q", "q");
  // Must be listed as the file itself, not folded into "dir/", since the reference uses -uall.
  write_file(repo / "dir/nested/deep.txt", "d");
  w.git(repo, {"add", "with space.txt"});
  // Compares serialised text, so paths, states and order all have to agree. The label tells which
  // state failed.
  auto expect_same = [&](const char* what) {
    EXPECT_EQ(json::to_string(status(repo)["changes"]), reference_status(w, repo)) << what;
  };
  expect_same("mixed");
  // Copies are reported as renames.
  w.git(repo, {"config", "status.renames", "copies"});
  // Same content as src.txt. Both readers run under the changed setting, because it is stored in
  // the repository.
  write_file(repo / "copy.txt", "a\nb\nc\nd\ne\nf\ng\nh\n");
  w.git(repo, {"add", "copy.txt"});
  expect_same("copies");
  // A real merge conflict gives "u" records.
  w.git(repo, {"stash", "-u", "-q"});
  w.git(repo, {"checkout", "-q", "-b", "other"});
  w.commit(repo, {{"conf", "other\n"}}, "other side");
  w.git(repo, {"checkout", "-q", "main"});
  w.commit(repo, {{"conf", "main\n"}}, "main side");
  // Both sides changed conf from the same base, so the merge stops and exits with an error, which
  // is expected here.
  w.git(repo, {"merge", "other"}, false);
  expect_same("conflict");
  EXPECT_EQ(status(repo)["changes"],
            J(R"([{"path":"conf","status":"conflicted","staged":false}])"));
  // Ends the merge, because git will not switch to a detached HEAD while conflicts are open.
  w.git(repo, {"merge", "--abort"});
  // Detached HEAD.
  w.git(repo, {"checkout", "-q", "--detach"});
  write_file(repo / "wt", "detached\n");
  EXPECT_EQ(status(repo)["branch"], "HEAD");
  expect_same("detached");
}

TEST_F(GitStatusTest, StagingCommands) {
  auto repo = w.repo("r", {{"a", "1\n"}});
  const std::string p = repo.string();
  // A file named like an option is staged as a file.
  write_file(repo / "-n", "n");
  // Without a separator before the file list, git would read "-n" as its dry-run option and stage
  // nothing.
  EXPECT_EQ(text_of(d.call("git_add", args({{"path", p}, {"files", strings({"-n"})}}))), "null");
  EXPECT_EQ(w.git_out(repo, {"diff", "--cached", "--name-only"}), "-n");
  auto hash = d.call("git_commit", args({{"path", p}, {"message", "two\n\nlines"}}));
  ASSERT_TRUE(hash) << hash.error();
  // The reply is the full commit id, 40 hex digits, and not the summary that git commit prints.
  EXPECT_EQ(hash->get<std::string>(), w.git_out(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(hash->get<std::string>().size(), 40u);
  EXPECT_EQ(w.git_out(repo, {"log", "-1", "--format=%B"}), "two\n\nlines");
  // Git writes this refusal to standard output only.
  EXPECT_EQ(error_of(d.call("git_commit", args({{"path", p}, {"message", "m"}}))),
            "Git error: git command failed: ");
  // staged alone is not enough: worktree has to be given too, even if false.
  EXPECT_EQ(error_of(d.call("git_restore",
                            args({{"path", p}, {"files", strings({"a"})}, {"staged", true}}))),
            "invalid args `worktree` for command `git_restore`: command git_restore missing "
            "required key worktree");
  // restore --staged then --worktree from a source.
  write_file(repo / "a", "changed\n");
  w.git(repo, {"add", "a"});
  EXPECT_EQ(
      text_of(d.call(
          "git_restore",
          args({{"path", p}, {"files", strings({"a"})}, {"staged", true}, {"worktree", false}}))),
      "null");
  // The blank first column means the index matches HEAD again, while the M shows that the edit is
  // still in the work tree.
  EXPECT_EQ(w.git_out(repo, {"status", "--porcelain"}), " M a");
  // Restores both places at once. HEAD~1 is the first commit, where a is "1\n".
  EXPECT_EQ(text_of(d.call("git_restore", args({{"path", p},
                                                {"files", strings({"a"})},
                                                {"source", "HEAD~1"},
                                                {"staged", true},
                                                {"worktree", true}}))),
            "null");
  EXPECT_EQ(read_file(repo / "a"), "1\n");
  // reset unstages; clean with an empty list removes every untracked file.
  write_file(repo / "new", "x");
  w.git(repo, {"add", "new"});
  EXPECT_EQ(text_of(d.call("git_reset", args({{"path", p}, {"files", strings({"new"})}}))), "null");
  // Reset only takes the file out of the index. It stays on disk as untracked.
  EXPECT_EQ(w.git_out(repo, {"status", "--porcelain"}), "?? new");
  write_file(repo / "sub/u", "u");
  EXPECT_EQ(
      text_of(d.call("git_clean", args({{"path", p}, {"files", json::Array{}}, {"dirs", false}}))),
      "null");
  EXPECT_FALSE(fs::exists(repo / "new"));
  // With dirs false, a file inside an untracked directory survives. The next call, with dirs true,
  // removes the directory as well.
  EXPECT_TRUE(fs::exists(repo / "sub/u"));
  EXPECT_EQ(
      text_of(d.call("git_clean", args({{"path", p}, {"files", json::Array{}}, {"dirs", true}}))),
      "null");
  EXPECT_FALSE(fs::exists(repo / "sub"));
  // An unknown path fails with git's own pathspec message.
  EXPECT_THAT(error_of(d.call("git_add", args({{"path", p}, {"files", strings({"nope"})}}))),
              ::testing::StartsWith("Git error: git command failed: fatal: pathspec 'nope'"));
}

} // namespace
} // namespace tarn::test

// The git command frame: answers given before git runs (decoding, path check, name operands,
// guards). The working directory is a folder whose contents show that nothing ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver.hpp"
#include "git_support.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/value.hpp"

namespace tarn::test {
namespace {

using gitfx::error_of;
namespace fs = std::filesystem;

// Runs a table of bad requests against one driver and one empty temporary folder. A row names a
// command, gives its arguments as JSON text and states the error they must bring; the loop puts
// the folder's path into the text, sends the request and compares. Rows with two faults at once
// fix the order of the checks: a missing key is reported before a bad path, and a bad path before
// an unknown stash action. The folder is looked at once, after the last row, so the rows share it
// and none may write to it.
struct Case {
  std::string cmd;
  std::string args; // JSON object text, "$" stands for the folder
  // The full error text. Left empty, it stands for the decoder's own wording, of which only the
  // opening is compared.
  std::string answer;
};

// The argument is quoted whole, value included: flag("--exec-path=/x") ends in "git flag
// '--exec-path=/x' is not allowed". Names and git_run arguments are refused with the same text, so
// a branch called -f uses it too.
std::string flag(const std::string& arg) {
  return "Git error: git command failed: git flag '" + arg + "' is not allowed";
}

TEST(GitFrame, RefusalsBeforeGitRuns) {
  TempDir dir;
  Driver d;
  const std::string p = dir.path().string();
  // Where a row tests a name or an argument, its path is "$", a folder that exists, so the path
  // check passes and the later guard is the one that answers.
  const std::vector<Case> cases = {
      {"git_status", "{}",
       "invalid args `path` for command `git_status`: command git_status missing required key "
       "path"},
      {"git_status", R"({"path":"a/../b"})",
       "path must not contain parent directory references (..)"},
      {"git_status", R"({"path":"../x"})",
       "path must not contain parent directory references (..)"},
      {"git_is_repo", R"({"path":""})", "path must not be empty"},
      {"git_diff", R"({"path":"$","file":"f"})",
       "invalid args `staged` for command `git_diff`: command git_diff missing required key "
       "staged"},
      // Every key is decoded before the path is checked.
      {"git_add", R"({"path":"a/../b"})",
       "invalid args `files` for command `git_add`: command git_add missing required key files"},
      {"git_restore", R"({"path":"$","files":[],"staged":true})",
       "invalid args `worktree` for command `git_restore`: command git_restore missing required "
       "key worktree"},
      {"git_create_branch", R"({"path":"$","name":"-f"})", flag("-f")},
      {"git_create_branch", R"({"path":"$","name":"ok","startPoint":"--orphan"})",
       flag("--orphan")},
      {"git_delete_branch", R"({"path":"$","name":"-D"})", flag("-D")},
      {"git_rename_branch", R"({"path":"$","oldName":"a","newName":"-m"})", flag("-m")},
      {"git_checkout", R"({"path":"$","branch":"--detach"})", flag("--detach")},
      {"git_checkout_file", R"({"path":"$","treeish":"-p","files":[]})", flag("-p")},
      {"git_tag", R"({"path":"$","name":"-d"})", flag("-d")},
      {"git_fetch", R"({"path":"$","remote":"--upload-pack=x"})", flag("--upload-pack=x")},
      {"git_pull", R"({"path":"$","branch":"-x"})", flag("-x")},
      {"git_push_detailed", R"({"path":"$","remote":"-x","force":false})", flag("-x")},
      {"git_pull_detailed", R"({"path":"$","branch":"-r","rebase":true})", flag("-r")},
      {"git_pull_detailed", R"({"path":"$"})",
       "invalid args `rebase` for command `git_pull_detailed`: command git_pull_detailed missing "
       "required key rebase"},
      {"git_merge", R"({"path":"$","branch":"-s"})", flag("-s")},
      {"git_rebase", R"({"path":"$","branch":"--exec=x"})", flag("--exec=x")},
      {"git_cherry_pick", R"({"path":"$","commit":"-n"})", flag("-n")},
      {"git_cherry_pick", R"({"path":"$"})",
       "invalid args `commit` for command `git_cherry_pick`: command git_cherry_pick missing "
       "required key commit"},
      {"git_stash", R"({"path":"$","action":"Push"})", "Unknown stash action: Push"},
      {"git_stash", R"({"path":"$","action":"apply","message":"m"})",
       "Unknown stash action: apply"},
      {"git_stash", R"({"path":"a/../b","action":"Push"})",
       "path must not contain parent directory references (..)"},
      {"git_stash_drop_index", R"({"path":"$"})",
       "invalid args `index` for command `git_stash_drop_index`: command git_stash_drop_index "
       "missing required key index"},
      {"git_stash_apply", R"({"path":"$","index":-1})", ""},
      {"git_log", R"({"path":"$","limit":1.5})", ""},
      {"git_set_config", R"({"path":"$","key":"core.fsmonitor","value":"touch x"})",
       "Git error: git command failed: git config key 'core.fsmonitor' is not allowed"},
      {"git_set_config", R"({"path":"$","key":"Alias.x","value":"!touch x"})",
       "Git error: git command failed: git config key 'Alias.x' is not allowed"},
      {"git_set_config", R"({"path":"$","key":"--file=/tmp/x","value":"v"})",
       "Git error: git command failed: git config key '--file=/tmp/x' is not allowed"},
      {"git_run", R"({"path":"$","args":[]})",
       "Git error: git command failed: git subcommand '' is not allowed"},
      {"git_run", R"({"path":"$","args":["Status"]})",
       "Git error: git command failed: git subcommand 'Status' is not allowed"},
      {"git_run", R"({"path":"$","args":["log","-C","x"]})", flag("-C")},
      {"git_run", R"({"path":"$","args":["log","--exec-path=/x"]})", flag("--exec-path=/x")},
      {"git_run", R"({"path":"$","args":["fetch","--upload-pa=touch x"]})",
       flag("--upload-pa=touch x")},
      {"git_run",
       R"({"path":"$","args":["clone","-cprotocol.ext.allow=always","ext::sh -c touch% x","d"]})",
       flag("-cprotocol.ext.allow=always")},
      {"git_run", R"({"path":"$","args":["show","--output=f","HEAD"]})", flag("--output=f")},
  };
  // The checks in this loop do not end the test, so one run shows every row that fails, with its
  // command and final argument text.
  for (const auto& c : cases) {
    std::string a = c.args;
    // Only the first "$" is replaced, and no row has more than one. The path goes into the JSON
    // text as it is, before parsing, so it must hold no character that JSON needs escaped.
    if (auto at = a.find('$'); at != std::string::npos)
      a.replace(at, 1, p);
    // The parse result is used directly, so a new row's text has to be valid JSON once the path is
    // in it.
    auto r = d.call(c.cmd, *json::parse(a));
    // Two rows come here, index -1 and limit 1.5. The prefix stops at the opening backtick, so the
    // key's name is not compared.
    if (c.answer.empty()) // a decoder's invalid-value text for the key
      EXPECT_THAT(error_of(r), ::testing::StartsWith("invalid args `")) << c.cmd << " " << a;
    else
      EXPECT_EQ(error_of(r), c.answer) << c.cmd << " " << a;
  }
  // One look covers the rows together. It cannot tell which row left something behind; the answers
  // compared above do that.
  EXPECT_TRUE(fs::is_empty(dir.path())); // nothing ran there: no file, no repository
}

} // namespace
} // namespace tarn::test

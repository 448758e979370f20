// git_set_config against real repositories: keys through which git would run a program are
// refused before git runs, whether or not any list names them, and the commands that would read
// them then run nothing. Ordinary keys keep working.
#include <gtest/gtest.h>

#include "driver.hpp"
#include "git_support.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/value.hpp"

namespace tarn::test {
namespace {

using gitfx::error_of;
using gitfx::GitWorld;
namespace fs = std::filesystem;

class GitConfigKeysTest : public ::testing::Test {
protected:
  GitWorld w;
  Driver d{w.driver_options()};
  fs::path repo = w.repo("r", {{"t", "1\n"}});
  fs::path marker = w.root() / "ran";

  std::expected<json::Value, std::string> set(const std::string& key, const std::string& value) {
    json::Value a = json::Object{};
    a["path"] = repo.string();
    a["key"] = key;
    a["value"] = value;
    return d.call("git_set_config", a);
  }
  static std::string refused(const std::string& key) {
    return "Git error: git command failed: git config key '" + key + "' is not allowed";
  }
};

// The signing key command: a plain commit with signing turned on would run it.
TEST_F(GitConfigKeysTest, SigningKeyCommandNeverRuns) {
  ASSERT_TRUE(set("commit.gpgSign", "true"));
  ASSERT_TRUE(set("gpg.format", "ssh"));
  const std::string command = "touch " + marker.string();
  EXPECT_EQ(error_of(set("gpg.ssh.defaultKeyCommand", command)),
            refused("gpg.ssh.defaultKeyCommand"));
  EXPECT_EQ(w.git(repo, {"config", "--local", "--get", "gpg.ssh.defaultKeyCommand"}, false).code,
            1);
  // Something to commit, so that git gets as far as signing.
  write_file(repo / "t", "2\n");
  w.git(repo, {"add", "t"});
  json::Value commit = json::Object{{"path", repo.string()}, {"message", "m"}};
  (void)d.call("git_commit", commit); // fails to sign: there is no key
  EXPECT_FALSE(fs::exists(marker));
  // Written by other means, git does run it on the same commit.
  w.git(repo, {"config", "gpg.ssh.defaultKeyCommand", command});
  (void)d.call("git_commit", commit);
  EXPECT_TRUE(fs::exists(marker));
}

// A trailer command runs on every commit that adds the trailer.
TEST_F(GitConfigKeysTest, TrailerCommandNeverRuns) {
  EXPECT_EQ(error_of(set("trailer.t.cmd", "touch " + marker.string())), refused("trailer.t.cmd"));
  auto run = d.call("git_run", *json::parse(R"({"path":")" + repo.string() +
                                            R"(","args":["commit","--allow-empty","-m","m",)"
                                            R"("--trailer","t=1"]})"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(w.git_out(repo, {"log", "-1", "--format=%B"}), "m\n\nt: 1");
}

TEST_F(GitConfigKeysTest, ProgramKeysAreRefusedAndOrdinaryKeysWritten) {
  using namespace std::string_literals;
  const std::string before = read_file(repo / ".git/config");
  const std::vector<std::string> keys = {"gpg.ssh.defaultKeyCommand",
                                         "trailer.t.cmd",
                                         "trailer.x.command",
                                         "interactive.diffFilter",
                                         "core.alternateRefsCommand",
                                         "tar.tgz.command",
                                         "sendemail.sendmailCmd",
                                         "imap.tunnel",
                                         "core.sshCommand",
                                         "Core.FSMonitor",
                                         "core.hooksPath",
                                         "Include.path",
                                         "includeIf.gitdir:/.path",
                                         "filter.x.required",
                                         "pager.log",
                                         "alias.st",
                                         "credential.helper",
                                         "diff.x.textconv",
                                         "merge.x.driver",
                                         "web.browser",
                                         "man.x.viewer",
                                         "remote.origin.uploadpack",
                                         "protocol.ext.allow",
                                         "submodule.s.update",
                                         "init.templateDir",
                                         "uploadpack.packObjectsHook",
                                         "core.fsmonitor\0"s,
                                         "user.name\n[core]\n\tfsmonitor = touch x"s,
                                         "-f"};
  for (const auto& key : keys)
    EXPECT_EQ(error_of(set(key, "touch " + marker.string())), refused(key)) << key;
  EXPECT_EQ(read_file(repo / ".git/config"), before);
  // Nothing reads a refused key: status with an fsmonitor would have run it.
  ASSERT_TRUE(d.call("git_status", json::Object{{"path", repo.string()}}));
  EXPECT_FALSE(fs::exists(marker));

  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"user.name", "A Name"},
                                                        {"core.autocrlf", "input"},
                                                        {"commit.gpgSign", "false"},
                                                        {"branch.main.description", "text"},
                                                        {"trailer.t.ifExists", "replace"}}) {
    EXPECT_EQ(gitfx::text_of(set(key, value)), "null") << key;
    EXPECT_EQ(w.git_out(repo, {"config", "--local", "--get", key}), value) << key;
  }
}

} // namespace
} // namespace tarn::test

// The git readers under a user's own configuration: one set of repositories read through tarn
// under a plain global configuration and under ones that set git's presentation keys (each key
// alone, then all of them), compared answer for answer, byte for byte. The pass-through and the
// configuration reader still see the user's values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver.hpp"
#include "git_support.hpp"
#include "tarn/json/write.hpp"

namespace tarn::test {
namespace {

using gitfx::GitWorld;
namespace fs = std::filesystem;

const std::string kIdentity = "[user]\n\tname = Test User\n\temail = test@example.com\n";

// The presentation keys, each as it would stand in ~/.gitconfig with a value that reshapes
// what git prints. "@HOME@" becomes the configuration's own folder.
const std::vector<std::pair<std::string, std::string>> kHostileKeys = {
    {"color.ui", "[color]\n\tui = always\n"},
    {"color.diff", "[color]\n\tdiff = always\n"},
    {"color.branch", "[color]\n\tbranch = always\n"},
    {"color.status", "[color]\n\tstatus = always\n"},
    {"color.grep", "[color]\n\tgrep = always\n"},
    {"color.showBranch", "[color]\n\tshowBranch = always\n"},
    {"column.ui", "[column]\n\tui = always\n"},
    {"core.quotePath", "[core]\n\tquotePath = false\n"},
    {"log.showSignature", "[log]\n\tshowSignature = true\n"
                          "[gpg \"ssh\"]\n\tallowedSignersFile = @HOME@/allowed_signers\n"},
    {"log.decorate", "[log]\n\tdecorate = full\n"},
    {"format.pretty", "[format]\n\tpretty = format:junk %h%n%n%s\n"},
    {"diff.noprefix", "[diff]\n\tnoprefix = true\n"},
    {"diff.mnemonicPrefix", "[diff]\n\tmnemonicPrefix = true\n"},
    {"diff.relative", "[diff]\n\trelative = true\n"},
    {"diff.external", "[diff]\n\texternal = @HOME@/external-diff\n"},
    {"i18n.logOutputEncoding", "[i18n]\n\tlogOutputEncoding = ISO-8859-1\n"},
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string answer(const std::expected<json::Value, std::string>& r) {
  return r ? "ok:" + json::to_string(*r) : "err:" + r.error();
}

class GitUserConfigTest : public ::testing::Test {
protected:
  GitWorld w;
  fs::path repo, sub, merge_base, pull_base, origin;

  // A driver whose global configuration is `config` (written into a home of its own).
  std::unique_ptr<Driver> driver_with(const std::string& config, TempDir& home) {
    write_file(home / "allowed_signers", "test@example.com " + read_file(w.home() / "signing.pub"));
    write_file(home / "external-diff", "#!/bin/sh\necho EXTERNAL \"$@\"\n");
    fs::permissions(home / "external-diff", fs::perms::owner_all);
    write_file(home / ".gitconfig",
               kIdentity + replace_all(config, "@HOME@", home.path().string()));
    DriverOptions o = w.driver_options();
    o.env.emplace_back("HOME", home.path().string());
    o.env.emplace_back("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
    return std::make_unique<Driver>(o);
  }

  void SetUp() override {
    auto keygen = gitfx::run_program(w.home(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                                "", "-f", (w.home() / "signing").string()});
    ASSERT_EQ(keygen.code, 0) << keygen.err;

    origin = w.repo("origin.git");
    w.git(origin, {"config", "core.bare", "true"});
    auto lib = w.repo("lib", {{"lib.txt", "lib\n"}});

    repo = w.repo("r");
    w.commit(repo, {{"f.txt", "one\ntwo\nthree\n"}, {"\xC3\xA9.txt", "accent\n"}}, "root");
    write_file(repo / "zoe.txt", "by Zo\xC3\xAB\n");
    w.git(repo, {"add", "zoe.txt"});
    w.git(repo, {"-c", "user.name=Zo\xC3\xAB", "commit", "-q", "-m", "caf\xC3\xA9 au lait"});
    w.commit(repo, {{"sub/inner.txt", "inner\n"}}, "sub folder");
    w.git(repo,
          {"-c", "gpg.format=ssh", "-c", "user.signingKey=" + (w.home() / "signing.pub").string(),
           "commit", "-q", "-S", "--allow-empty", "-m", "signed"});
    w.git(repo, {"-c", "protocol.file.allow=always", "submodule", "--quiet", "add", lib.string(),
                 "deps/lib"});
    w.git(repo, {"commit", "-q", "-m", "submodule"});
    w.git(repo, {"tag", "v1"});
    w.git(repo, {"tag", "-a", "v2", "-m", "second tag"});
    w.git(repo, {"remote", "add", "origin", origin.string()});
    w.git(repo, {"push", "-q", "-u", "origin", "main"});
    w.git(repo, {"branch", "feature"});
    w.git(repo, {"branch", "other"});
    w.commit(repo, {{"f.txt", "one\n2\nthree\n"}}, "ahead of origin");
    write_file(repo / "f.txt", "one\n2\nthree\nstash me\n");
    w.git(repo, {"stash", "push", "-q", "-m", "kept"});
    // Work in progress: staged and unstaged changes, inside and outside "sub", and new files.
    write_file(repo / "\xC3\xA9.txt", "accent changed\n");
    w.git(repo, {"add", "\xC3\xA9.txt"});
    write_file(repo / "f.txt", "one\n2\n3\n");
    write_file(repo / "sub/inner.txt", "inner changed\n");
    write_file(repo / "\xC3\xBC-new.txt", "new\n");
    sub = repo / "sub";

    // A branch that conflicts with main on a non-ASCII name, merged in a copy per driver.
    merge_base = w.repo("m", {{"\xC3\xA9.txt", "base\n"}});
    w.git(merge_base, {"checkout", "-q", "-b", "clash"});
    w.commit(merge_base, {{"\xC3\xA9.txt", "theirs\n"}}, "theirs");
    w.git(merge_base, {"checkout", "-q", "main"});
    w.commit(merge_base, {{"\xC3\xA9.txt", "ours\n"}}, "ours");

    // A clone one commit behind its origin, pulled in a copy per driver.
    auto up = w.root() / "up.git";
    w.git(w.root(), {"clone", "-q", "--bare", merge_base.string(), up.string()});
    pull_base = w.root() / "p";
    w.git(w.root(), {"clone", "-q", up.string(), pull_base.string()});
    w.git(pull_base, {"reset", "-q", "--hard", "HEAD~1"});
  }

  // Every reader's answer for the repositories above, in a fixed order, one line each.
  std::vector<std::string> read_all(Driver& d, const std::string& copy_name) {
    const std::string p = repo.string(), s = sub.string();
    auto call = [&](const std::string& cmd, json::Object a) {
      return cmd + " " + json::to_string(json::Value(a)) + " -> " + answer(d.call(cmd, a));
    };
    std::vector<std::string> out = {
        call("git_status", {{"path", p}}),
        call("git_status", {{"path", s}}),
        call("git_is_repo", {{"path", p}}),
        call("git_diff", {{"path", p}, {"staged", false}}),
        call("git_diff", {{"path", p}, {"staged", true}}),
        call("git_diff", {{"path", p}, {"file", "f.txt"}, {"staged", false}}),
        call("git_diff", {{"path", p}, {"file", "\xC3\xA9.txt"}, {"staged", true}}),
        call("git_diff", {{"path", s}, {"staged", false}}),
        call("git_diff", {{"path", s}, {"file", "inner.txt"}, {"staged", false}}),
        call("git_show", {{"path", p}, {"file", "f.txt"}}),
        call("git_log", {{"path", p}}),
        call("git_log_graph", {{"path", p}}),
        call("git_blame", {{"path", p}, {"file", "zoe.txt"}}),
        call("git_list_submodules", {{"path", p}}),
        call("git_branches", {{"path", p}}),
        call("git_list_branches", {{"path", p}}),
        call("git_list_tags", {{"path", p}}),
        call("git_stash", {{"path", p}, {"action", "list"}}),
        call("git_stash_list_parsed", {{"path", p}}),
        call("git_remote_list", {{"path", p}}),
        call("git_get_remotes", {{"path", p}}),
    };
    // The outcome readers change their repository: each driver works on its own copies.
    const fs::path merged = w.root() / ("merge-" + copy_name);
    const fs::path pulled = w.root() / ("pull-" + copy_name);
    fs::copy(merge_base, merged, fs::copy_options::recursive);
    fs::copy(pull_base, pulled, fs::copy_options::recursive);
    auto strip = [&](std::string line, const fs::path& dir) {
      return replace_all(std::move(line), dir.string(), "<copy>");
    };
    out.push_back(
        strip(call("git_merge", {{"path", merged.string()}, {"branch", "clash"}}), merged));
    out.push_back(
        strip(call("git_pull_detailed", {{"path", pulled.string()}, {"rebase", false}}), pulled));
    return out;
  }
};

TEST_F(GitUserConfigTest, ReadersAnswerAsUnderAnEmptyConfiguration) {
  TempDir plain_home;
  auto plain = driver_with("", plain_home);
  const std::vector<std::string> want = read_all(*plain, "plain");
  // The fixture shows what each key would change.
  ASSERT_THAT(want, ::testing::Contains(::testing::HasSubstr(R"(\"\\303\\251.txt\")")));
  ASSERT_THAT(want, ::testing::Contains(::testing::HasSubstr("caf\xC3\xA9 au lait")));
  ASSERT_THAT(want, ::testing::Contains(::testing::HasSubstr("\"message\":\"signed\"")));
  ASSERT_THAT(want, ::testing::Contains(::testing::HasSubstr("+++ b/sub/inner.txt")));

  std::vector<std::pair<std::string, std::string>> configs = kHostileKeys;
  std::string all;
  for (const auto& [key, text] : kHostileKeys)
    all += text;
  configs.emplace_back("all of them", all);
  for (std::size_t c = 0; c < configs.size(); ++c) {
    SCOPED_TRACE(configs[c].first);
    TempDir home;
    auto hostile = driver_with(configs[c].second, home);
    const std::vector<std::string> got = read_all(*hostile, std::to_string(c));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(got[i], want[i]);
  }
}

TEST_F(GitUserConfigTest, PassThroughAndConfigReaderKeepTheUsersValues) {
  TempDir home;
  std::string all;
  for (const auto& [key, text] : kHostileKeys)
    all += text;
  auto d = driver_with(all, home);
  const std::string p = repo.string();
  EXPECT_EQ(answer(d->call("git_get_config", {{"path", p}, {"key", "color.ui"}})), "ok:\"always\"");
  EXPECT_EQ(answer(d->call("git_get_config", {{"path", p}, {"key", "core.quotePath"}})),
            "ok:\"false\"");
  // git_run answers what the user's git prints: colours, columns and the external diff.
  auto branches = d->call("git_run", {{"path", p}, {"args", json::Array{"branch"}}});
  ASSERT_TRUE(branches) << branches.error();
  EXPECT_THAT(branches->get<std::string>(), ::testing::HasSubstr("\x1b["));
  auto diff = d->call("git_run", {{"path", p}, {"args", json::Array{"diff"}}});
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_THAT(diff->get<std::string>(), ::testing::StartsWith("EXTERNAL "));
}

} // namespace
} // namespace tarn::test

// The argument guard and the configuration-key guard.
#include <gtest/gtest.h>

#include "tarn/git/config.hpp"
#include "tarn/git/guard.hpp"

namespace tarn::git {
namespace {

// Folds both outcomes into one string, so that a table row can state what it expects in a single
// column.
std::string verdict(const Args& args) {
  auto refusal = check_args(args);
  return refusal ? refusal->message() : "ok";
}

// Denied forms stand beside close neighbours that must pass, so a rule that grows too wide fails
// as surely as one that is too narrow. "--e", "--ex" and "--EXEC" are refused, as git accepts
// shortened long options, while the longer word "--execute" passes. Subcommands, unlike these
// flags, must match in case: "Status" is refused.
TEST(GitGuard, SubcommandsAndDeniedForms) {
  struct Case {
    Args args;
    std::string want; // "ok" or the refusal's text
  };
  // Ends inside the opening quote; each row adds the refused argument and closes it. The message
  // quotes that one argument whole, with any "=value" but without a separate value: "--conf" is
  // quoted without the "a=b" behind it.
  const std::string flag = "git command failed: git flag '";
  // Many rows depend on the subcommand. "-o" is refused for format-patch and archive but passes
  // for log and grep, and "run" is refused behind bisect but is an ordinary word behind log. Short
  // flags are also found inside a bundle, as in "-ix" and "-qu", or with their value attached, as
  // in "-Ovim". "foreach" is found even with an option in front of it.
  const std::vector<Case> cases = {
      {{}, "git command failed: git subcommand '' is not allowed"},
      {{"Status"}, "git command failed: git subcommand 'Status' is not allowed"},
      {{"-c", "x=y", "status"}, "git command failed: git subcommand '-c' is not allowed"},
      {{"status"}, "ok"},
      {{"status", "-cfoo"}, "ok"},
      {{"log", "-C", "x"}, flag + "-C' is not allowed"},
      {{"log", "--exec-path=/x"}, flag + "--exec-path=/x' is not allowed"},
      {{"log", "--EXEC"}, flag + "--EXEC' is not allowed"},
      {{"log", "--execute"}, "ok"},
      {{"diff", "--output-indicator-new=+"}, "ok"},
      {{"fetch", "--upload-pa=touch x"}, flag + "--upload-pa=touch x' is not allowed"},
      {{"fetch", "--upl"}, flag + "--upl' is not allowed"},
      {{"rebase", "--exe=true"}, flag + "--exe=true' is not allowed"},
      {{"push", "--rec=x"}, flag + "--rec=x' is not allowed"},
      {{"clone", "--conf", "a=b"}, flag + "--conf' is not allowed"},
      {{"clone", "--templ=/t"}, flag + "--templ=/t' is not allowed"},
      {{"show", "--output=f", "HEAD"}, flag + "--output=f' is not allowed"},
      {{"format-patch", "--output-dir", "d"}, flag + "--output-dir' is not allowed"},
      {{"grep", "--open-files", "x"}, flag + "--open-files' is not allowed"},
      {{"log", "--"}, "ok"},
      {{"log", "--e"}, flag + "--e' is not allowed"},
      {{"log", "--ex"}, flag + "--ex' is not allowed"},
      {{"log", "--oneline", "--cached"}, "ok"},
      {{"clone", "-cprotocol.ext.allow=always", "ext::sh -c x", "d"},
       flag + "-cprotocol.ext.allow=always' is not allowed"},
      {{"clone", "-qu", "cmd", "src"}, flag + "-qu' is not allowed"},
      {{"clone", "-q", "src", "dst"}, "ok"},
      {{"rebase", "-x", "make"}, flag + "-x' is not allowed"},
      {{"rebase", "-ix"}, flag + "-ix' is not allowed"},
      {{"rebase", "-i", "main"}, "ok"},
      {{"grep", "-Ovim", "x"}, flag + "-Ovim' is not allowed"},
      {{"grep", "-o", "x"}, "ok"},
      {{"format-patch", "-o", "dir"}, flag + "-o' is not allowed"},
      {{"archive", "-ofile.tar", "HEAD"}, flag + "-ofile.tar' is not allowed"},
      {{"log", "-o"}, "ok"},
      {{"bisect", "run", "make"}, flag + "run' is not allowed"},
      {{"bisect", "start"}, "ok"},
      {{"submodule", "foreach", "ls"}, flag + "foreach' is not allowed"},
      {{"submodule", "--quiet", "foreach", "ls"}, flag + "foreach' is not allowed"},
      {{"log", "run"}, "ok"},
      {{"log", "--\xC4\xB0"
               "XEC"},
       "ok"}, // dotted capital I lowers to "i̇", not "i"
  };
  for (const auto& c : cases) {
    // Brackets show where each argument begins and ends in a failure message: {"log", "-C", "x"}
    // prints as "[log][-C][x]".
    std::string joined;
    for (const auto& a : c.args)
      joined += "[" + a + "]";
    // Compares the full text, so a row refused for another reason than the expected one fails as
    // well.
    EXPECT_EQ(verdict(c.args), c.want) << joined;
  }
}

// Git would see an argument cut at its NUL, which the checks above never looked at: such a list is
// refused as a start of git, wherever the NUL is.
TEST(GitGuard, NulAnywhereRefusesTheStart) {
  using namespace std::string_literals;
  // The s suffix is essential: built from a plain literal, a string would end at its first NUL and
  // the byte under test would vanish. The rows put it in an option, in the subcommand, in an
  // argument of its own and in a path behind "--".
  const std::vector<Args> lists = {
      {"fetch", "--upload-pack\0"s, "touch PWNED;git-upload-pack", "bare"},
      {"log", "--output\0"s, "f", "-1"},
      {"fetch\0"s},
      {"status", "\0"s},
      {"diff", "--", "file\0.txt"s},
  };
  for (const auto& args : lists) {
    auto refusal = check_args(args);
    // ASSERT rather than EXPECT, because the lines below dereference refusal.
    ASSERT_TRUE(refusal);
    // The kind matters as well as the text: this refusal has to look like a failed start of git,
    // unlike the "git command failed" refusals in the table above.
    EXPECT_EQ(refusal->kind(), GitError::Kind::Spawn);
    EXPECT_EQ(refusal->message(), "failed to execute git: nul byte found in provided data");
  }
}

// The mixed spellings, such as "Core.FSMonitor" and "filter.x.Process", pin that case is ignored,
// as git ignores it in section and variable names. "-f" and "--add" are no keys at all; git config
// would take them for options. "core.x.fsmonitor" shows that a part in the middle does not hide a
// refused name.
TEST(GitConfigGuard, RefusedKeys) {
  for (auto key : {"core.fsmonitor",
                   "Core.FSMonitor",
                   "core.sshCommand",
                   "core.hooksPath",
                   "alias.x",
                   "Alias.x",
                   "pager.log",
                   "credential.helper",
                   "credential.https://h.helper",
                   "filter.lfs.smudge",
                   "filter.x.Process",
                   "diff.external",
                   "diff.x.textconv",
                   "merge.ours.driver",
                   "include.path",
                   "includeIf.gitdir:/x.path",
                   "protocol.allow",
                   "protocol.ext.allow",
                   "remote.origin.uploadpack",
                   "remote.origin.receivepack",
                   "submodule.s.update",
                   "uploadpack.packObjectsHook",
                   "gpg.program",
                   "gpg.ssh.program",
                   "init.templateDir",
                   "sequence.editor",
                   "-f",
                   "--add",
                   "core.x.fsmonitor"})
    EXPECT_FALSE(config_key_allowed(key)) << key;
  // Several of these share a section with a refused key, such as "remote.origin.url" and
  // "diff.renames", so those sections must not be refused as a whole.
  for (auto key : {"user.name", "core.autocrlf", "remote.origin.url", "diff.renames", "pull.rebase",
                   "branch.main.remote", "nosection"})
    EXPECT_TRUE(config_key_allowed(key)) << key;
}

// Keys git reads a program from that no list names: whole sections, and variable names that say
// they hold a command, program, helper, hook, editor, pager, driver, filter or path.
TEST(GitConfigGuard, RefusedByNameShape) {
  using namespace std::string_literals;
  // Held as std::string because some keys contain a NUL, which a const char* would cut off.
  // "filter.lfs.required" and "Include.x" name no program themselves; they are here for their
  // sections. The last rows would smuggle nothing past a check that looks at the full length of
  // the key.
  const std::vector<std::string> refused = {
      "gpg.ssh.defaultKeyCommand", "trailer.t.cmd", "trailer.t.command", "interactive.diffFilter",
      "core.alternateRefsCommand", "tar.tgz.command", "sendemail.sendmailCmd", "sendemail.x.toCmd",
      "imap.tunnel", "Include.x", "includeif.gitdir:/x.path", "filter.lfs.required", "PAGER.log",
      "credential.https://h.helper", "core.hooksPath", "x.y.someHook", "web.browser",
      "help.browser", "man.viewer", "browser.x.path", "mergetool.x.path", "sequence.editor",
      "color.pager", "sendemail.smtpServer", "core.askPass", "core.gitProxy", "core.worktree",
      "x.update", "protocol.file.allow", "diff.external", "remote.o.uploadpack",
      "remote.o.receivepack", "init.templatedir", "core.quotePath",
      // A NUL would cut the key; a line feed starts a new line of git's configuration file.
      "core.fsmonitor\0"s, "user.name\0x"s, "user.\nname"s,
      "user.name\n[core]\n\tfsmonitor=touch x"s, "\0"s, "\n"s};
  for (const auto& key : refused)
    EXPECT_FALSE(config_key_allowed(key)) << key;
  // Keys without a section ("alias", "x") reach git, which refuses them itself.
  const std::vector<std::string> allowed = {"user.email",
                                            "commit.gpgSign",
                                            "gpg.format",
                                            "user.signingKey",
                                            "core.bare",
                                            "core.filemode",
                                            "trailer.t.key",
                                            "trailer.t.ifExists",
                                            "merge.ff",
                                            "push.default",
                                            "color.ui",
                                            "alias",
                                            "x",
                                            "gpg.ssh.allowedSignersFile",
                                            "core.commandy",
                                            "core.pathname"};
  // "core.commandy" and "core.pathname" begin with a telling word but do not end with it, unlike
  // "core.alternateRefsCommand" above, and have to pass. "gpg.format" and
  // "gpg.ssh.allowedSignersFile" do the same for the gpg section, where only the keys that name a
  // program are refused.
  for (const auto& key : allowed)
    EXPECT_TRUE(config_key_allowed(key)) << key;
}

TEST(GitClone, DotDotDestinationRefusedBeforeGit) {
  // The two dots stand in the middle, alone, at the front and at the end of the path, so a check
  // of one position would not do.
  for (auto dest : {"a/../b", "..", "../x", "x/.."}) {
    // The source does not exist either, so git would fail too; the exact message below is what
    // proves that the destination was refused first.
    auto r = clone("/nonexistent", dest);
    // Stops the test on an unexpected success, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "git command failed: clone destination must not contain '..'");
  }
}

} // namespace
} // namespace tarn::git

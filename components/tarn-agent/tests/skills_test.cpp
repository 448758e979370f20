// Skills: built-in bodies and workspace SKILL.md overrides on real folders.
#include "tarn/agent/skills.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "scratch.hpp"

namespace tarn::agent {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Gives the path where a workspace overrides the named skill. It creates nothing, so tests that
// place a link there must make the parent folder themselves.
fs::path skill_file(const fs::path& root, const std::string& name) {
  return root / "agents" / "skills" / name / "SKILL.md";
}

TEST(Skills, BuiltInsWithoutAnAgentsFolder) {
  TempDir dir;
  const auto skills = load_skills(dir.path());
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills, builtin_skills());
  EXPECT_EQ(skills[0].name, "ponytail");
  EXPECT_TRUE(skills[0].body.starts_with("Laziest senior dev: do the LEAST that fully works."));
  EXPECT_EQ(skills[1].name, "tolvenar-guidelines");
  EXPECT_EQ(skills[1].body, "Read before write; test before refactor; take small reversible "
                            "steps; verify each step empirically; keep the change minimal and "
                            "observable.");
  // A root that does not exist is no error and gives the same built-ins.
  EXPECT_EQ(load_skills("/no/such/folder"), builtin_skills());
}

TEST(Skills, FrontMatterAndTrimming) {
  // The closing mark is found as a line start of three dashes, whatever follows: "----more" leaves
  // "-more" in the body and "--- word" leaves "word". Without a closing mark, or with text before
  // the first one, the whole file is the body. An empty result still replaces the built-in, and
  // trimming covers Unicode spaces such as U+2003 and U+3000.
  const struct {
    std::string file;
    std::string body;
  } cases[] = {
      {"---\nname: other\n---\n  Do it well.  \n", "Do it well."},
      {"---\nname: x\nno closing line", "---\nname: x\nno closing line"},
      {"---\nk: v\n----more\nrest", "-more\nrest"},
      {"---\nk: v\n--- word\n", "word"},
      {"plain\n---\nbody", "plain\n---\nbody"},
      {"---\nonly: front\n---\n", ""},
      {"", ""},
      {"\xE2\x80\x83 spaced \xE3\x80\x80", "spaced"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(skill_file(dir.path(), "ponytail"), c.file);
    const auto skills = load_skills(dir.path());
    // The folder picks the skill, so "name: other" in the front matter does not rename it.
    EXPECT_EQ(skills[0].name, "ponytail");
    EXPECT_EQ(skills[0].body, c.body) << c.file;
    // Overriding one skill leaves the other as built in.
    EXPECT_EQ(skills[1], builtin_skills()[1]);
  }
}

TEST(Skills, BodyIsCutTo1500Characters) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 1600; ++i)
    text += "\xC3\xA9"; // é
  write_file(skill_file(dir.path(), "tolvenar-guidelines"), text);
  const auto body = load_skills(dir.path())[1].body;
  // Each character takes two bytes, so 1,500 characters are 3,000 of the 3,200 bytes; a cut
  // counted in bytes would keep only 750 characters.
  EXPECT_EQ(body, text.substr(0, 3000));
}

// Each bad file must fall back on its own without failing the load, so two kinds are set up per
// folder and one comparison covers both skills.
TEST(Skills, UnreadableOrUnsafeFilesKeepTheBuiltIn) {
  TempDir outside;
  write_file(outside / "evil.md", "from outside");
  TempDir dir;
  // Not UTF-8.
  write_file(skill_file(dir.path(), "ponytail"), "bad \xFF byte");
  // A link leading out of the workspace.
  fs::create_directories(skill_file(dir.path(), "tolvenar-guidelines").parent_path());
  fs::create_symlink(outside / "evil.md", skill_file(dir.path(), "tolvenar-guidelines"));
  EXPECT_EQ(load_skills(dir.path()), builtin_skills());

  // A folder in place of the file; a file over 1 MiB.
  TempDir dir2;
  // This makes SKILL.md itself a folder.
  fs::create_directories(skill_file(dir2.path(), "ponytail"));
  // 1,048,577 bytes, one more than the limit.
  write_file(skill_file(dir2.path(), "tolvenar-guidelines"), std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(load_skills(dir2.path()), builtin_skills());

  // A link that stays inside is followed.
  TempDir dir3;
  write_file(dir3 / "docs" / "p.md", "inside");
  fs::create_directories(skill_file(dir3.path(), "ponytail").parent_path());
  // The target lies under the same root, so what counts is where the link ends, not that it is a
  // link.
  fs::create_symlink(dir3 / "docs" / "p.md", skill_file(dir3.path(), "ponytail"));
  EXPECT_EQ(load_skills(dir3.path())[0].body, "inside");
}

TEST(Skills, EmptyRootLooksInTheCurrentFolder) {
  TempDir dir;
  write_file(skill_file(dir.path(), "ponytail"), "from cwd");
  const auto old = fs::current_path();
  fs::current_path(dir.path());
  const auto skills = load_skills("");
  // The current folder is shared by the whole process, so it is put back before the check, and
  // before TempDir goes out of scope.
  fs::current_path(old);
  EXPECT_EQ(skills[0].body, "from cwd");
}

} // namespace
} // namespace tarn::agent

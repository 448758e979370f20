// Confined paths on real folders, links, FIFOs and sockets: what `confine` admits, and that the
// operations act beneath the root even when the tree changes after the check.
#include "tarn/workspace/files/confined.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarn::workspace {
namespace {

namespace fs = std::filesystem;

class Confined : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-confined-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl);
    ws_ = base_ / "ws";
    out_ = base_ / "out";
    fs::create_directories(ws_ / "src");
    fs::create_directories(out_);
    put(ws_ / "src/a.txt", "inside");
    put(out_ / "secret", "s");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Everything below `out`, so a test can show nothing appeared there.
  std::vector<std::string> outside_entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(out_))
      names.push_back(e.path().lexically_relative(out_).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  ConfinedPath must(std::string_view below) const {
    auto c = confine(ws_.string(), below);
    EXPECT_TRUE(c) << below;
    return c.value_or(ConfinedPath{});
  }
  fs::path base_, ws_, out_;
};

TEST_F(Confined, LinksAreFollowedOneByOne) {
  fs::create_symlink(out_ / "created.txt", ws_ / "dangle_out");
  fs::create_symlink(ws_ / "src/new.txt", ws_ / "dangle_in");
  fs::create_symlink("src/new.txt", ws_ / "dangle_in_rel");
  fs::create_symlink(out_ / "secret", ws_ / "to_out");
  fs::create_symlink(out_, ws_ / "dir_out");
  fs::create_symlink("../out/secret", ws_ / "rel_out");
  fs::create_symlink("../ws/src/a.txt", ws_ / "out_and_back");
  fs::create_symlink(ws_ / "src", ws_ / "dir_in");
  fs::create_symlink("hop2", ws_ / "hop1");
  fs::create_symlink("hop3", ws_ / "hop2");
  fs::create_symlink(out_ / "secret", ws_ / "hop3");
  fs::create_symlink("c2", ws_ / "c1");
  fs::create_symlink("src/a.txt", ws_ / "c2");
  fs::create_symlink("loop_b", ws_ / "loop_a");
  fs::create_symlink("loop_a", ws_ / "loop_b");
  fs::create_symlink(out_ / "back_in", ws_ / "via_out");
  fs::create_symlink(ws_ / "src/a.txt", out_ / "back_in");

  struct Case {
    std::string below;
    std::optional<std::pair<std::string, std::string>> want; // parent, target; none: outside
  };
  const Case cases[] = {
      {"src/a.txt", std::pair{"src", "src/a.txt"}},
      {"", std::pair{"", ""}},
      {"src/../src/./a.txt", std::pair{"src", "src/a.txt"}},
      {"new/dir/file.txt", std::pair{"new/dir", "new/dir/file.txt"}},
      // A dangling last link counts as existing: its target decides.
      {"dangle_out", std::nullopt},
      {"dangle_in", std::pair{"", "src/new.txt"}},
      {"dangle_in_rel", std::pair{"", "src/new.txt"}},
      {"to_out", std::nullopt},
      {"rel_out", std::nullopt},
      {"out_and_back", std::pair{"", "src/a.txt"}},
      // A link in a middle component.
      {"dir_out/secret", std::nullopt},
      {"dir_out/not/yet", std::nullopt},
      {"dir_in/a.txt", std::pair{"src", "src/a.txt"}},
      {"dir_in/../src/a.txt", std::pair{"src", "src/a.txt"}}, // ".." is taken as written
      // Chains.
      {"hop1", std::nullopt},
      {"c1", std::pair{"", "src/a.txt"}},
      {"loop_a", std::nullopt},
      // The folder holding the entry lies outside even though the entry leads back in.
      {"dir_out/back_in", std::nullopt},
      {"via_out", std::pair{"", "src/a.txt"}},
      {"..", std::nullopt},
      {"src/../../out/secret", std::nullopt},
      {std::string("src/a.txt\0x", 11), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = confine(ws_.string(), c.below);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.below;
    if (!r)
      continue;
    EXPECT_EQ(r->root, ws_.string()) << c.below;
    EXPECT_EQ(r->parent, c.want->first) << c.below;
    EXPECT_EQ(r->target, c.want->second) << c.below;
  }
  // The root given through a link resolves to its real path.
  fs::create_symlink(ws_, base_ / "ws_link");
  auto via = confine((base_ / "ws_link").string(), "src/a.txt");
  ASSERT_TRUE(via);
  EXPECT_EQ(via->root, ws_.string());
}

// An absolute path is taken below the root only when its components start with the root's.
TEST_F(Confined, AbsolutePathsUnderTheRoot) {
  fs::create_symlink(out_ / "secret", ws_ / "to_out");
  const fs::path root_slash = ws_.string() + "/";
  struct Case {
    fs::path root, path;
    bool within;
    std::optional<std::string> target; // none: refused
  };
  const Case cases[] = {
      {ws_, ws_ / "src/a.txt", true, "src/a.txt"},
      {root_slash, ws_ / "src/a.txt", true, "src/a.txt"},
      {ws_, ws_, true, ""},
      {root_slash, ws_, true, ""},
      {ws_, base_ / "wsx/a.txt", false, std::nullopt}, // a longer name is not below the root
      {ws_, base_, false, std::nullopt},
      {ws_, out_ / "secret", false, std::nullopt},
      {ws_, ws_ / "to_out", true, std::nullopt}, // below the root, but its link leads out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_starts_with(c.path, c.root), c.within) << c.root << " " << c.path;
    auto r = confine_path(c.root, c.path);
    ASSERT_EQ(r.has_value(), c.target.has_value()) << c.root << " " << c.path;
    if (r) {
      EXPECT_EQ(r->target, *c.target) << c.path;
    }
  }
}

TEST_F(Confined, WritesStayBeneathTheRoot) {
  fs::create_symlink(ws_ / "src/new.txt", ws_ / "dangle_in");
  // Through a dangling link inside to inside: the target is created.
  ASSERT_TRUE(write_confined(must("dangle_in"), "made", false));
  EXPECT_EQ(get(ws_ / "src/new.txt"), "made");
  EXPECT_TRUE(fs::is_symlink(ws_ / "dangle_in"));
  // Missing folders are created on request only.
  EXPECT_EQ(write_confined(must("a/b/c.txt"), "x", false).error().text(),
            "No such file or directory (os error 2)");
  ASSERT_TRUE(write_confined(must("a/b/c.txt"), "x", true));
  EXPECT_EQ(get(ws_ / "a/b/c.txt"), "x");
  // The mode of a replaced file stays.
  fs::permissions(ws_ / "src/a.txt", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_confined(must("src/a.txt"), "again", false));
  EXPECT_EQ(get(ws_ / "src/a.txt"), "again");
  EXPECT_EQ(fs::status(ws_ / "src/a.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // Checked while "sub" was a folder, then swapped for a link to the outside: the write does not
  // follow it, whichever way the link is written.
  for (const std::string& link : {out_.string(), std::string("../out")}) {
    fs::create_directories(ws_ / "sub");
    const ConfinedPath file = must("sub/created.txt");
    const ConfinedPath dir = must("sub/made");
    const ConfinedPath victim = must("sub/secret");
    fs::remove_all(ws_ / "sub");
    fs::create_symlink(link, ws_ / "sub");
    auto w = write_confined(file, "pwned", true);
    ASSERT_FALSE(w) << link;
    EXPECT_EQ(w.error().code, EXDEV) << link;
    EXPECT_FALSE(copy_confined(must("src/a.txt"), file)) << link;
    EXPECT_FALSE(make_dirs_confined(dir)) << link;
    EXPECT_FALSE(rename_entry(must("src/a.txt"), file, false, true)) << link;
    EXPECT_FALSE(remove_entry(victim, RemoveKind::file)) << link;
    EXPECT_FALSE(read_confined(victim)) << link;
    fs::remove(ws_ / "sub");
  }
  EXPECT_EQ(outside_entries(), std::vector<std::string>{"secret"});
}

TEST_F(Confined, ReadsRefuseWhatIsNotAFile) {
  ASSERT_EQ(::mkfifo((ws_ / "fifo").c_str(), 0600), 0);
  const std::string sock = (ws_ / "sock").string();
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("fifo", ws_ / "to_fifo");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((ws_ / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  }

  for (std::string_view name : {"fifo", "sock", "to_fifo", "zero"}) {
    if (name == "zero" && !root)
      continue;
    auto r = read_confined(must(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "not a regular file") << name;
    EXPECT_FALSE(copy_confined(must(name), must("copy"))) << name;
  }
  EXPECT_FALSE(fs::exists(ws_ / "copy"));
  ::close(s);

  EXPECT_EQ(*read_confined(must("src/a.txt")), "inside");
  // A folder opens; reading it fails as the system says.
  EXPECT_EQ(read_confined(must("src")).error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(read_confined(must("missing")).error().text(),
            "No such file or directory (os error 2)");
  // Checked as a file, then replaced by a FIFO: still no wait.
  const ConfinedPath checked = must("src/a.txt");
  fs::remove(ws_ / "src/a.txt");
  ASSERT_EQ(::mkfifo((ws_ / "src/a.txt").c_str(), 0600), 0);
  EXPECT_EQ(read_confined(checked).error().text(), "not a regular file");
}

TEST_F(Confined, EntriesAreNeverFollowed) {
  fs::create_symlink(ws_ / "src/a.txt", ws_ / "link");
  auto st = stat_entry(must("link"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  ASSERT_TRUE(remove_entry(must("link"), RemoveKind::file));
  EXPECT_FALSE(fs::is_symlink(ws_ / "link"));
  EXPECT_EQ(get(ws_ / "src/a.txt"), "inside");

  // A tree goes with its links, never what they point at.
  fs::create_directories(ws_ / "tree/deep");
  fs::create_symlink(out_, ws_ / "tree/deep/out");
  EXPECT_EQ(remove_entry(must("tree"), RemoveKind::folder).error().text(),
            "Directory not empty (os error 39)");
  ASSERT_TRUE(remove_entry(must("tree"), RemoveKind::tree));
  EXPECT_FALSE(fs::exists(ws_ / "tree"));
  EXPECT_EQ(outside_entries(), std::vector<std::string>{"secret"});

  put(ws_ / "b.txt", "b");
  EXPECT_EQ(rename_entry(must("b.txt"), must("src/a.txt"), true, false).error().code, EEXIST);
  ASSERT_TRUE(rename_entry(must("b.txt"), must("n/e/w.txt"), true, true));
  EXPECT_EQ(get(ws_ / "n/e/w.txt"), "b");
  ASSERT_TRUE(rename_entry(must("n/e/w.txt"), must("src/a.txt"), false, false));
  EXPECT_EQ(get(ws_ / "src/a.txt"), "b");
}

} // namespace
} // namespace tarn::workspace

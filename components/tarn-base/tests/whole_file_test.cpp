// Whole-file writes: every name the system accepts, links kept as links, targets that are not
// files left alone, and nothing left behind by a failure or by a second writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "scratch.hpp"
#include "tarn/whole_file.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(WholeFile, TemporaryNamesAreShortRandomAndNeverTheTargets) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = temp_file_name();
    EXPECT_LE(name.size(), kMaxTempNameBytes);
    EXPECT_EQ(name.find('/'), std::string::npos);
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(WholeFile, WritesEveryNameLengthTheSystemTakes) {
  TempDir t;
  for (std::size_t n = 228; n <= 255; ++n) {
    const fs::path target = t / std::string(n, 'n');
    ASSERT_TRUE(replace_file(target, "first")) << n;
    ASSERT_TRUE(replace_file(target, "second " + std::to_string(n))) << n;
    EXPECT_EQ(read_file(target), "second " + std::to_string(n));
  }
  EXPECT_EQ(names_in(t.path()).size(), 28u); // the targets, and no temporary file
  EXPECT_EQ(replace_file(t / std::string(256, 'n'), "x").error(), ENAMETOOLONG);
}

TEST(WholeFile, KeepsTheModeOfAFileItReplaces) {
  TempDir t;
  write_file(t / "kept", "old");
  ::chmod((t / "kept").c_str(), 0640);
  ASSERT_TRUE(replace_file(t / "kept", "new"));
  EXPECT_EQ(mode_of(t / "kept") & 07777, 0640u);
  // An explicit mode wins; a new file gets the creation mode less the umask.
  ASSERT_TRUE(replace_file(t / "kept", "new", {.mode = 0600}));
  EXPECT_EQ(mode_of(t / "kept") & 07777, 0600u);
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(replace_file(t / "fresh", "x", {.create_mode = 0644}));
  ::umask(mask);
  EXPECT_EQ(mode_of(t / "fresh") & 07777, 0644u);
}

TEST(WholeFile, ALinkToAFileStaysALinkAndItsFileGetsTheContent) {
  TempDir t;
  fs::create_directories(t / "real");
  write_file(t / "real/target.json", "old");
  fs::create_directories(t / "data");
  fs::create_symlink("../real/target.json", t / "data/chain2");
  fs::create_symlink("chain2", t / "data/linked.json");
  ASSERT_TRUE(replace_file(t / "data/linked.json", "new"));
  EXPECT_TRUE(fs::is_symlink(t / "data/linked.json"));
  EXPECT_EQ(read_file(t / "real/target.json"), "new");
  EXPECT_EQ(names_in(t / "data"), (std::vector<std::string>{"chain2", "linked.json"}));
  EXPECT_EQ(names_in(t / "real"), (std::vector<std::string>{"target.json"}));

  // A dangling link gets its file made where it points.
  fs::create_symlink(t / "real/new.txt", t / "data/dangling");
  ASSERT_TRUE(replace_file(t / "data/dangling", "made"));
  EXPECT_TRUE(fs::is_symlink(t / "data/dangling"));
  EXPECT_EQ(read_file(t / "real/new.txt"), "made");

  // Told to refuse links, the writer leaves the link and its file alone.
  EXPECT_EQ(replace_file(t / "data/linked.json", "no", {.link = TargetLink::refuse}).error(),
            ENODEV);
  EXPECT_EQ(read_file(t / "real/target.json"), "new");
  EXPECT_TRUE(fs::is_symlink(t / "data/linked.json"));

  // A link to a folder, and a loop, are not files.
  fs::create_symlink(t / "real", t / "data/folder");
  fs::create_symlink("loop", t / "data/loop");
  EXPECT_EQ(replace_file(t / "data/folder", "x").error(), ENODEV);
  EXPECT_EQ(replace_file(t / "data/loop", "x").error(), ELOOP);
}

TEST(WholeFile, TargetsThatAreNotFilesStayAsTheyWere) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  fs::create_directories(t / "folder");
  const test::BoundSocket sock(t / "sock");
  fs::create_symlink("/dev/null", t / "null");
  for (const char* name : {"fifo", "folder", "sock", "null"}) {
    SCOPED_TRACE(name);
    const mode_t before = mode_of(t / name);
    EXPECT_EQ(replace_file(t / name, "x").error(), ENODEV);
    EXPECT_EQ(mode_of(t / name), before);
  }
  EXPECT_EQ(mode_of("/dev/null") & S_IFMT, static_cast<mode_t>(S_IFCHR));
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"fifo", "folder", "null", "sock"}));
}

TEST(WholeFile, AnUnfinishedReplacementLeavesTheOldContent) {
  TempDir t;
  write_file(t / "f", "old");
  {
    auto r = FileReplacement::begin(t / "f");
    ASSERT_TRUE(r);
    ASSERT_TRUE(write_all(r->fd(), "half of the new"));
    EXPECT_EQ(names_in(t.path()).size(), 2u); // the target and the temporary file
  }                                           // dropped without a commit
  EXPECT_EQ(read_file(t / "f"), "old");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"f"});
  // A folder that cannot be written to fails at the start and leaves nothing.
  if (::geteuid() != 0) {
    ::chmod(t.path().c_str(), 0500);
    EXPECT_EQ(replace_file(t / "f", "new").error(), EACCES);
    ::chmod(t.path().c_str(), 0700);
  }
  EXPECT_EQ(replace_file(t / "missing/f", "x").error(), ENOENT);
  EXPECT_EQ(replace_file(t / "f/", "x").error(), EISDIR);
  EXPECT_EQ(replace_file(fs::path(std::string("a\0b", 3)), "x").error(), EINVAL);
}

TEST(WholeFile, WritersAtOnceEachLeaveAWholeFile) {
  TempDir t;
  const std::string a(100000, 'a');
  const std::string b(100000, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 200; ++i)
      if (!replace_file(t / "shared.json", content))
        ++failures;
  };
  std::thread one(writer, a);
  std::thread two(writer, b);
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = read_file(t / "shared.json");
  EXPECT_TRUE(got == a || got == b);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"shared.json"});
}

} // namespace
} // namespace tarn

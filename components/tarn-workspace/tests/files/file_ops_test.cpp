// File operations against the real file system: metadata, listings, removal that never follows a
// link, and whole-file writes that survive a failure part way.
#include "tarn/workspace/files/file_ops.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarn::workspace {
namespace {

namespace fs = std::filesystem;

// Each test works in its own fresh folder under /tmp, so fixed names such as "f.txt" cannot clash
// between tests, and the checks that count directory entries see only what the test itself caused.
class FileOps : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-fileops-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array, and root_ may be
    // taken from it only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }
  static void put(const std::string& path, const std::string& content) {
    // An ofstream does not create missing folders, so they are made first.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(FileOps, StatReportsLinksDirectoriesAndOldTimes) {
  put(p("f.txt"), "hello");
  fs::create_directory(p("dir"));
  fs::create_symlink(p("missing"), p("dangling"));
  auto f = stat_path(p("f.txt"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 5u);
  EXPECT_TRUE(f->is_file);
  EXPECT_FALSE(f->is_dir || f->is_symlink);
  auto d = stat_path(p("dir"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir);
  // A folder reports size 0, whatever the file system stores as its own size.
  EXPECT_EQ(d->size, 0u);
  auto l = stat_path(p("dangling"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->is_symlink);
  EXPECT_FALSE(l->is_dir || l->is_file);
  // path_exists follows the link and finds no target, while stat_path above described the link
  // itself.
  EXPECT_FALSE(path_exists(p("dangling")));
  // A time before 1970 reads as 0.
  struct utimbuf old {
    - 86400 * 365, -86400 * 365
  };
  // Both times become -31,536,000 seconds, 365 days before the epoch. The expected value is a
  // clamp to 0, not a negative number wrapped to a huge unsigned one.
  ASSERT_EQ(::utime(p("f.txt").c_str(), &old), 0);
  EXPECT_EQ(stat_path(p("f.txt"))->modified, 0u);
  ::chmod(p("f.txt").c_str(), 0444);
  EXPECT_TRUE(stat_path(p("f.txt"))->readonly);
  auto missing = stat_path(p("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "I/O error at " + p("nope") + ": No such file or directory (os error 2)");
}

TEST_F(FileOps, ReadDirSortsFoldersFirstThenFoldedNames) {
  put(p("list/b.txt"), "");
  put(p("list/A.txt"), "");
  fs::create_directory(p("list/src"));
  fs::create_directory(p("list/Docs"));
  fs::create_directory_symlink(p("list/src"), p("list/link"));
  auto r = read_dir(p("list"));
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (auto& e : *r)
    names.push_back(e.name);
  // "link" points at a folder but is ranked by its own type, so it sorts among the files. Counted
  // as a folder it would stand between "Docs" and "src".
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "src", "A.txt", "b.txt", "link"}));
  EXPECT_EQ((*r)[0].path, p("list") + "/Docs");
  EXPECT_TRUE((*r)[4].is_symlink);
  auto with_slash = read_dir(p("list") + "/");
  ASSERT_TRUE(with_slash);
  // The trailing slash of the argument must not be doubled in the entry paths.
  EXPECT_EQ((*with_slash)[0].path, p("list") + "/Docs");
  auto file = read_dir(p("list/b.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "I/O error at " + p("list/b.txt") + ": Not a directory (os error 20)");
}

TEST_F(FileOps, ReadTextRejectsInvalidUtf8) {
  // The byte 0xff cannot occur anywhere in UTF-8, so read_text refuses the whole file, while
  // read_bytes hands back the same three bytes.
  put(p("bad"), "ok\xff");
  auto t = read_text(p("bad"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "I/O error at " + p("bad") + ": stream did not contain valid UTF-8");
  EXPECT_EQ(*read_bytes(p("bad")), "ok\xff");
  put(p("bom"), "\xEF\xBB\xBFx\r\n");
  // The byte order mark and the CR LF come back unchanged: reading as text validates but does not
  // convert.
  EXPECT_EQ(*read_text(p("bom")), "\xEF\xBB\xBFx\r\n");
}

TEST_F(FileOps, RemoveNeverFollowsALink) {
  put(p("target/keep.txt"), "precious");
  fs::create_directory_symlink(p("target"), p("link"));
  ASSERT_TRUE(remove_path(p("link"), true));
  // symlink_status looks at the link itself. A plain exists would follow it, and would also be
  // false if the link had stayed and its target had gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("link"))));
  EXPECT_EQ(get(p("target/keep.txt")), "precious");
  // A link inside a tree is unlinked, its target left alone.
  put(p("tree/a/b.txt"), "x");
  fs::create_directory_symlink(p("target"), p("tree/a/inner"));
  // Without the recursive flag a folder with content is refused, which leaves the tree for the
  // next call to remove.
  EXPECT_FALSE(remove_path(p("tree"), false));
  ASSERT_TRUE(remove_path(p("tree"), true));
  EXPECT_FALSE(fs::exists(p("tree")));
  EXPECT_EQ(get(p("target/keep.txt")), "precious");
  // A dangling link cannot be looked up, so it is not removed.
  fs::create_symlink(p("gone"), p("dangling"));
  EXPECT_FALSE(remove_path(p("dangling"), false));
  EXPECT_FALSE(remove_path(p("missing"), false));
}

TEST_F(FileOps, RemoveEmptiesTreesDeeperThanAPathCanName) {
  // 3,000 nested folders ("d/" each: more than a path may hold), each with a file, made through
  // descriptors.
  ASSERT_TRUE(make_dir(p("deep"), false));
  // From here each step names only one component relative to fd. The full path of the deepest
  // folder would take about 6,000 bytes, while PATH_MAX on Linux is 4,096.
  int fd = ::open(p("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3000; ++i) {
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    // The child must be opened before its parent is closed, as the parent's descriptor is the only
    // way to reach it. Closing the parent each round keeps 3,000 levels from using up the
    // descriptor limit.
    const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(sub, 0);
    fd = sub;
  }
  ::close(fd);
  ASSERT_TRUE(remove_path(p("deep"), true));
  EXPECT_FALSE(fs::exists(p("deep")));
}

TEST_F(FileOps, MkdirAndRename) {
  EXPECT_TRUE(make_dir(p("a/b/c"), true));
  // With the parents flag an existing folder counts as success. Without it, an existing folder and
  // a missing parent both fail.
  EXPECT_TRUE(make_dir(p("a/b/c"), true));
  EXPECT_FALSE(make_dir(p("a/b/c"), false));
  EXPECT_FALSE(make_dir(p("x/y"), false));
  put(p("old"), "1");
  put(p("new"), "2");
  // An existing destination is replaced, and on failure the error carries the source path, as the
  // second rename shows.
  ASSERT_TRUE(rename_path(p("old"), p("new")));
  EXPECT_EQ(get(p("new")), "1");
  auto r = rename_path(p("old"), p("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path(), p("old"));
}

TEST_F(FileOps, WriteCreatesParentsKeepsModeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(write_bytes(p("new/deeper/f.txt"), "abc"));
  EXPECT_EQ(get(p("new/deeper/f.txt")), "abc");
  ::chmod(p("new/deeper/f.txt").c_str(), 0750);
  // The explicit length 4 keeps the leading NUL; built from the bare literal, the string would be
  // empty.
  ASSERT_TRUE(write_bytes(p("new/deeper/f.txt"), std::string("\0bin", 4)));
  EXPECT_EQ(get(p("new/deeper/f.txt")), std::string("\0bin", 4));
  struct stat st;
  ::stat(p("new/deeper/f.txt").c_str(), &st);
  // A newly created ordinary file rarely has execute bits, so 0750 shows that the mode was carried
  // over from the old file. The mask 07777 drops the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The iterator skips "." and "..", so 1 means f.txt alone; a temporary file left behind would
  // make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(p("new/deeper")), fs::directory_iterator()), 1);
  // Writing through a link replaces the linked file and keeps the link.
  fs::create_symlink(p("new/deeper/f.txt"), p("alias"));
  ASSERT_TRUE(write_bytes(p("alias"), "via link"));
  EXPECT_TRUE(fs::is_symlink(p("alias")));
  EXPECT_EQ(get(p("new/deeper/f.txt")), "via link");
  // A parent that is a file fails with the parent as the error's path.
  put(p("plain"), "");
  auto r = write_bytes(p("plain/f.txt"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path(), p("plain"));
}

TEST_F(FileOps, WriteCutShortByAFileSizeLimitKeepsTheOldContent) {
  const std::string target = p("keep.txt");
  const std::string old(1000, 'o');
  put(target, old);
  // The size limit and the signal disposition apply to a whole process, so they are set in a child
  // and the rest of the test run keeps its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child can write at most 4096 bytes to any file; the write of 1 MiB fails with EFBIG
    // instead of raising SIGXFSZ.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_bytes(target, std::string(1 << 20, 'n'));
    // The child reports through its exit status, since its gtest failures would not reach the
    // parent. Leaving by _exit also skips TearDown, which would delete the folder the parent still
    // has to check.
    const bool ok =
        !r && r.error().message() == "I/O error at " + target + ": File too large (os error 27)";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(get(target), old);
  // Only keep.txt may remain: the partly written data must not stay behind under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FileOps, BinarySniffReadsTheFirst8192Bytes) {
  std::string at8191(8191, 'a');
  at8191 += '\0';
  std::string at8192(8192, 'a');
  at8192 += '\0';
  put(p("a"), at8191);
  put(p("b"), at8192);
  put(p("empty"), "");
  // In "a" the NUL has index 8191, the last of the first 8192 bytes; in "b" it has index 8192, one
  // past them, and goes unseen.
  EXPECT_TRUE(*is_binary_file(p("a")));
  EXPECT_FALSE(*is_binary_file(p("b")));
  EXPECT_FALSE(*is_binary_file(p("empty")));
  auto dir = is_binary_file(root_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "I/O error at " + root_.string() + ": Is a directory (os error 21)");
  EXPECT_FALSE(is_binary_file(p("missing")));
}

} // namespace
} // namespace tarn::workspace

// Whole-file writes: every name the system accepts, links kept as links, targets that are not
// files left alone, and nothing left behind by a failure or by a second writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "as_user.hpp"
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
  // A new file in a folder that cannot be written to fails at the start and leaves nothing.
  if (::geteuid() != 0) {
    ::chmod(t.path().c_str(), 0500);
    EXPECT_EQ(replace_file(t / "g", "new").error(), EACCES);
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

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// What a rename would change decides: a file the user may not write is refused and stays as it
// was; one that a rename would take from its owner, split from its other name or move out of its
// folder's hands is written in place; any other is replaced by a new file with its mode.
TEST(WholeFile, TheTargetDecidesWhatAnOrdinaryUserMayWrite) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making files of another owner needs root";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool second_link;
    bool folder_writable;
    int error;     // of the write, 0 for success
    bool in_place; // the same file afterwards, not a new one
  };
  const Case cases[] = {
      {"own file", test::kNobody, 0640, false, true, 0, false},
      {"read-only own file", test::kNobody, 0444, false, true, EACCES, true},
      {"another user's file", 0, 0644, false, true, EACCES, true},
      {"another user's file open to all", 0, 0666, false, true, 0, true},
      {"file with two hard links", test::kNobody, 0644, true, true, 0, true},
      {"file in a folder the user may not write", test::kNobody, 0644, false, false, 0, true},
  };
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t / c.name;
    fs::create_directories(dir);
    if (c.folder_writable)
      test::give_to_nobody(dir);
    const fs::path f = dir / "f";
    write_file(f, "old content\n");
    ::chown(f.c_str(), c.owner, c.owner);
    ::chmod(f.c_str(), c.mode);
    if (c.second_link)
      fs::create_hard_link(f, dir / "g");
    const struct stat before = stat_of(f);

    EXPECT_EQ(test::as_nobody([&] {
                auto ok = replace_file(f, "new\n");
                return ok ? 0 : ok.error();
              }),
              c.error);
    const struct stat after = stat_of(f);
    EXPECT_EQ(read_file(f), c.error == 0 ? "new\n" : "old content\n");
    EXPECT_EQ(after.st_ino == before.st_ino, c.in_place);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    if (c.second_link) {
      EXPECT_EQ(read_file(dir / "g"), "new\n");
    }
    EXPECT_EQ(names_in(dir).size(), c.second_link ? 2u : 1u); // no temporary file left
  }
  // Where no file can be made, a new one is refused.
  EXPECT_EQ(test::as_nobody([&] {
              auto ok = replace_file(t / "file in a folder the user may not write" / "new", "x");
              return ok ? 0 : ok.error();
            }),
            EACCES);
}

// Root passes the permission checks but not what the file system refuses itself; a running
// program's file cannot be opened for writing and is still replaced by the rename.
TEST(WholeFile, ImmutableFilesAreRefusedAndRunningProgramsReplaced) {
  TempDir t;
  write_file(t / "frozen", "old");
  if (test::shell_output("chattr +i " + test::sh_quote((t / "frozen").string()) + " && echo ok") ==
      "ok") {
    EXPECT_EQ(replace_file(t / "frozen", "new").error(), EPERM);
    EXPECT_EQ(read_file(t / "frozen"), "old");
    test::shell_output("chattr -i " + test::sh_quote((t / "frozen").string()));
  }

  fs::copy_file("/bin/sleep", t / "prog");
  const std::string prog = (t / "prog").string();
  char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
  // Wait until the program runs from the file: then writing to it fails with ETXTBSY.
  for (;;) {
    const int fd = ::open(prog.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ETXTBSY)
      break;
    if (fd >= 0)
      ::close(fd);
    ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    std::this_thread::yield();
  }
  EXPECT_TRUE(replace_file(t / "prog", "#!/bin/sh\n"));
  EXPECT_EQ(read_file(t / "prog"), "#!/bin/sh\n");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A file with something mounted on it cannot be renamed over (EBUSY): it is written in place,
// and the mount stays.
TEST(WholeFile, ABindMountedFileIsWrittenInPlace) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a private mount namespace needs root";
  TempDir t;
  write_file(t / "source", "mounted content");
  write_file(t / "target", "underneath");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((t / "source").c_str(), (t / "target").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(100);
    auto ok = replace_file(t / "target", "written through the mount");
    struct statx sx {};
    const bool still_mounted =
        ::statx(AT_FDCWD, (t / "target").c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    ::_exit(!ok ? ok.error() : still_mounted ? 0 : 101);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(t / "source"), "written through the mount");
  EXPECT_EQ(read_file(t / "target"), "underneath");
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"source", "target"}));
}

// The access ACL of a file owned by user 65534: its owner, one more user that may read, its
// group, the mask, and nobody else (the system's binary form: a version, then tag, permission
// and id per entry).
std::string sample_acl() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry entries[] = {
      {0x01, 6, 0xffffffff}, {0x02, 4, 1234},       {0x04, 4, 0xffffffff},
      {0x10, 4, 0xffffffff}, {0x20, 0, 0xffffffff},
  };
  std::string out(reinterpret_cast<const char*>(&version), sizeof version);
  for (const Entry& e : entries) {
    out.append(reinterpret_cast<const char*>(&e.tag), 2);
    out.append(reinterpret_cast<const char*>(&e.perm), 2);
    out.append(reinterpret_cast<const char*>(&e.id), 4);
  }
  return out;
}

std::optional<std::string> xattr_of(const fs::path& p, const char* name) {
  char buf[4096];
  const ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  if (n < 0)
    return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(WholeFile, AReplacedFileKeepsItsOwnerAttributesAndAcl) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving a file to another owner needs root";
  TempDir t;
  const fs::path f = t / "kept";
  write_file(f, "old");
  ::chown(f.c_str(), test::kNobody, test::kNobody);
  ::chmod(f.c_str(), 0640);
  const std::string acl = sample_acl();
  ASSERT_EQ(::setxattr(f.c_str(), "user.origin", "kept", 4, 0), 0);
  if (::setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs on this file system";
  const struct stat before = stat_of(f);

  ASSERT_TRUE(replace_file(f, "new"));
  const struct stat after = stat_of(f);
  EXPECT_NE(after.st_ino, before.st_ino); // a new file, renamed over the old one
  EXPECT_EQ(read_file(f), "new");
  EXPECT_EQ(after.st_uid, test::kNobody);
  EXPECT_EQ(after.st_gid, test::kNobody);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(xattr_of(f, "user.origin"), "kept");
  EXPECT_EQ(xattr_of(f, "system.posix_acl_access"), acl);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"kept"});
}

// Content written in pieces goes in place the same way: nothing changes until the commit, and
// the file is cut to the new length.
TEST(WholeFile, APieceByPieceWriteInPlaceChangesNothingBeforeItsCommit) {
  TempDir t;
  write_file(t / "a", "a much longer old content");
  fs::create_hard_link(t / "a", t / "b");
  const ino_t inode = stat_of(t / "a").st_ino;
  {
    auto r = FileReplacement::begin(t / "a");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->in_place());
    ASSERT_TRUE(write_all(r->fd(), "dropped"));
  }
  EXPECT_EQ(read_file(t / "b"), "a much longer old content");
  auto r = FileReplacement::begin(t / "a");
  ASSERT_TRUE(r);
  ASSERT_TRUE(write_all(r->fd(), "new "));
  ASSERT_TRUE(write_all(r->fd(), "text"));
  ASSERT_TRUE(r->commit());
  EXPECT_EQ(read_file(t / "b"), "new text");
  EXPECT_EQ(stat_of(t / "a").st_ino, inode);
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"a", "b"}));
}

// In a folder where the user may make no file, content written in pieces is staged elsewhere
// (in the temporary folder, or in memory where that takes no file either) and copied into the
// target at the commit.
TEST(WholeFile, APieceByPieceWriteInAFolderWithoutRoomIsStagedElsewhere) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a second user needs root";
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  const fs::path f = t / "f";
  for (const std::string& staging : {std::string("/tmp"), t.path().string()}) {
    SCOPED_TRACE(staging);
    write_file(f, "old content that is longer");
    ::chown(f.c_str(), test::kNobody, test::kNobody);
    const ino_t inode = stat_of(f).st_ino;
    EXPECT_EQ(test::as_nobody([&] {
                ::setenv("TMPDIR", staging.c_str(), 1);
                auto r = FileReplacement::begin(f);
                if (!r)
                  return r.error();
                if (!r->in_place())
                  return 100;
                for (const char* piece : {"new ", "pieces"})
                  if (auto ok = write_all(r->fd(), piece); !ok)
                    return ok.error();
                auto ok = r->commit();
                return ok ? 0 : ok.error();
              }),
              0);
    EXPECT_EQ(read_file(f), "new pieces");
    EXPECT_EQ(stat_of(f).st_ino, inode);
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"f"});
  }
}

// A write that must not replace makes the file only where nothing stands, also when something
// appeared after it began.
TEST(WholeFile, ACreateOnlyWriteNeverReplaces) {
  TempDir t;
  const ReplaceOptions create_only{.overwrite = false};
  ASSERT_TRUE(replace_file(t / "new", "ours", create_only));
  EXPECT_EQ(read_file(t / "new"), "ours");
  EXPECT_EQ(replace_file(t / "new", "again", create_only).error(), EEXIST);
  EXPECT_EQ(read_file(t / "new"), "ours");
  fs::create_symlink("nowhere", t / "dangling");
  fs::create_directories(t / "folder");
  for (const char* name : {"dangling", "folder"})
    EXPECT_EQ(replace_file(t / name, "x", {.link = TargetLink::refuse, .overwrite = false}).error(),
              EEXIST)
        << name;
  EXPECT_TRUE(fs::is_symlink(t / "dangling"));

  auto r = FileReplacement::begin(t / "raced", create_only);
  ASSERT_TRUE(r);
  ASSERT_TRUE(write_all(r->fd(), "ours"));
  write_file(t / "raced", "theirs"); // made by someone else meanwhile
  EXPECT_EQ(r->commit().error(), EEXIST);
  EXPECT_EQ(read_file(t / "raced"), "theirs");
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"dangling", "folder", "new", "raced"}));
}

TEST(WholeFile, ACreateOnlyWriteRacingAnExclusiveCreatorNeverReplacesItsFile) {
  TempDir t;
  const fs::path name = t / "contended";
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0}, theirs_made{0};
  std::thread other([&] {
    while (!stop) {
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        ::unlink(name.c_str());
        continue;
      }
      (void)!::write(fd, "theirs", 6);
      ::close(fd);
      ++theirs_made;
      std::this_thread::yield();
      if (read_file(name) != "theirs")
        ++replaced;
      ::unlink(name.c_str());
    }
  });
  int ours = 0;
  for (int i = 0; i < 3000; ++i)
    if (replace_file(name, "ours", {.overwrite = false}))
      ++ours;
  stop = true;
  other.join();
  EXPECT_EQ(replaced.load(), 0);
  EXPECT_GT(ours + theirs_made.load(), 0);
  for (const auto& n : names_in(t.path()))
    EXPECT_EQ(n, "contended");
}

// The core's end removes the temporary files of writes still in flight; a write begun after it
// fails rather than leave one.
TEST(WholeFile, TheEndRemovesTemporaryFilesOfWritesInFlight) {
  TempDir t;
  write_file(t / "f", "old");
  const pid_t pid = ::fork(); // the list of open temporary files is the process's own
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = FileReplacement::begin(t / "f");
    auto s = FileReplacement::begin(t / "g");
    if (!r || !s || !write_all(r->fd(), "half") || names_in(t.path()).size() != 3)
      ::_exit(100);
    remove_open_temporaries();
    if (names_in(t.path()) != std::vector<std::string>{"f"})
      ::_exit(101);
    auto late = FileReplacement::begin(t / "h");
    ::_exit(!late && late.error() == ECANCELED ? 0 : 102);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(t / "f"), "old");
}

} // namespace
} // namespace tarn

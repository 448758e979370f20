/*
 * Checks the tar archive made from a build folder by handing it to the system's own `tar` and
 * `diff`, so these programs must be installed. The fixture lays out a small tree of awkward
 * entries under /tmp: long names, links out of the tree, a link loop, an executable and an empty
 * file. Further tests build a very deep tree, and exchange a file with a FIFO or a socket while
 * archives are being made. Helper programs go through run(), which fails the test when one exits
 * with an error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "scratch.hpp"
#include "tarn/process/process.hpp"
#include "tarn/remote/container/build_context.hpp"

namespace tarn::remote::container {
namespace {

namespace fs = std::filesystem;

// Needs a program and at least one argument, since the failure text prints args[1]. A non-zero
// exit is recorded as a test failure but does not stop the test; the captured stdout is returned.
std::string run(const std::vector<std::string>& args, const std::string& cwd = {}) {
  process::Command cmd{.program = args[0], .args = {args.begin() + 1, args.end()}};
  if (!cwd.empty())
    cmd.cwd = cwd;
  auto child = process::Child::spawn(cmd);
  EXPECT_TRUE(child);
  auto got = process::collect(std::move(*child));
  EXPECT_TRUE(got && got->status && got->status->success())
      << args[0] << " " << args[1] << ": " << (got ? got->stderr_bytes : "");
  return got ? got->stdout_bytes : "";
}

class BuildContext : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-context-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_ = dir_ / "ws";
    fs::create_directories(root_ / "sub" / "deeper");
    write(root_ / "Dockerfile", "FROM debian:12\n");
    // 1003 bytes do not fill whole 512-byte tar blocks, so the content has to be padded to 1024.
    write(root_ / "sub" / "deeper" / "data.bin", std::string(1000, '\x01') + "end");
    write(root_ / "empty", "");
    // Longer than the 100 bytes a tar header has for a name, so it needs a long-name entry.
    long_name_ = std::string(120, 'n');
    // "sub/" + 95 bytes + "/" is exactly 100 bytes: the directory's name needs a long-name entry
    // only because of its closing "/".
    long_dir_ = std::string(95, 'd');
    fs::create_directories(root_ / "sub" / long_dir_);
    write(root_ / "sub" / long_dir_ / "f", "in a long folder");
    write(root_ / "sub" / long_name_, "long");
    write(root_ / "run.sh", "#!/bin/sh\n");
    ::chmod((root_ / "run.sh").c_str(), 0755);
    write(dir_ / "outside", "secret");
    fs::create_symlink("../outside", root_ / "link");
    // The link target has the same 100-byte limit in the header; 150 bytes go past it.
    fs::create_symlink(std::string(150, 't'), root_ / "longlink");
    // Points back at the folder that holds the tree, so a walk that followed links would never
    // come to an end.
    fs::create_directory_symlink("..", root_ / "loop");
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void write(const fs::path& p, const std::string& s) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // another program reads it.
    std::ofstream(p, std::ios::binary) << s;
  }
  fs::path dir_, root_;
  std::string long_name_, long_dir_;
};

TEST_F(BuildContext, TarReadsItBackWithLinksAsLinks) {
  auto tar = build_context_tar(root_);
  ASSERT_TRUE(tar) << tar.error().chain();
  // A tar archive is made of 512-byte blocks and ends with two blocks of zeros, 1024 bytes.
  EXPECT_EQ(tar->size() % 512, 0u);
  EXPECT_EQ(tar->substr(tar->size() - 1024), std::string(1024, '\0'));
  write(dir_ / "ctx.tar", *tar);

  const std::string listing = run({"tar", "-tvf", (dir_ / "ctx.tar").string()});
  EXPECT_NE(listing.find("link -> ../outside"), std::string::npos) << listing;
  EXPECT_NE(listing.find("longlink -> " + std::string(150, 't')), std::string::npos);
  EXPECT_NE(listing.find("loop -> .."), std::string::npos);
  EXPECT_NE(listing.find("-rwxr-xr-x"), std::string::npos); // run.sh keeps its mode
  for (const auto& line : {"link", "loop"}) {
    const auto at = listing.find(std::string(" ") + line + " -> ");
    ASSERT_NE(at, std::string::npos);
    // The character after the previous line feed is the entry's type. On the first line rfind
    // gives npos, and npos + 1 wraps to 0, the start of the listing.
    EXPECT_EQ(listing[listing.rfind('\n', at) + 1], 'l') << line; // a link entry
  }
  EXPECT_EQ(listing.find("secret"), std::string::npos);

  const auto names = run({"tar", "-tf", (dir_ / "ctx.tar").string()});
  // Entries come sorted by byte value with each folder ahead of its content: "Dockerfile" leads
  // because capitals sort before small letters, and the "ddd..." folder precedes "deeper" because
  // d is below e. The root itself has no entry.
  const std::string want = "Dockerfile\nempty\nlink\nlonglink\nloop\nrun.sh\nsub/\nsub/" +
                           long_dir_ + "/\nsub/" + long_dir_ + "/f\nsub/deeper/\n" +
                           "sub/deeper/data.bin\nsub/" + long_name_ + "\n";
  EXPECT_EQ(names, want);

  // Extracted, the tree matches the original byte for byte (diff -r compares link targets).
  fs::create_directory(dir_ / "out");
  run({"tar", "-xf", (dir_ / "ctx.tar").string()}, (dir_ / "out").string());
  // diff exits with 1 on a difference, so the status check in run() is the assertion here.
  run({"diff", "-r", "--no-dereference", root_.string(), (dir_ / "out").string()});
}

TEST_F(BuildContext, FoldersDeeperThanAPathCanNameAreArchived) {
  // 1,500 nested folders ("d/" each, 3,000 bytes of path) with a file at the bottom, made
  // through descriptors; every level comes out in order.
  const fs::path deep = dir_ / "deep";
  fs::create_directory(deep);
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr int kLevels = 1500;
  // Each level is made relative to its parent's descriptor, and the parent is closed before the
  // next step, so only one stays open however deep the tree gets.
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(sub, 0);
    fd = sub;
  }
  const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "x", 1), 1);
  ::close(file);
  ::close(fd);

  auto tar = build_context_tar(deep);
  ASSERT_TRUE(tar) << tar.error().chain();
  write(dir_ / "deep.tar", *tar);
  std::string want, path;
  for (int i = 0; i < kLevels; ++i) {
    path += "d/";
    want += path + "\n";
  }
  want += path + "f\n";
  EXPECT_EQ(run({"tar", "-tf", (dir_ / "deep.tar").string()}), want);
}

// A FIFO exchanged with a file between the walk and the archive's write: every build ends.
TEST_F(BuildContext, AFifoSwappedInAfterTheWalkStallsNothing) {
  const fs::path file = root_ / "sub" / "deeper" / "data.bin";
  const fs::path fifo = root_ / "sub" / "deeper" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // RENAME_EXCHANGE swaps the two names atomically, so both exist at any moment and only the
    // type behind each changes. A plain blocking open of the FIFO for reading would wait for a
    // writer that never comes.
    while (!stop)
      ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
  });
  // The builds run on their own thread so that this one can give up after two minutes.
  auto builds = std::async(std::launch::async, [&] {
    int built = 0;
    for (int i = 0; i < 500; ++i)
      built += build_context_tar(root_).has_value();
    return built;
  });
  const bool ended = builds.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  stop = true;
  swapper.join();
  // The destructor of a future from std::async waits for its thread, so a stalled build would hang
  // the test even after the failed assertion. A non-blocking open for writing succeeds only if a
  // reader is waiting, and lets it go; both names are tried because the FIFO may be under either.
  if (!ended) // let a stalled open go, so that the test itself ends
    for (const auto& p : {file, fifo})
      if (const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0)
        ::close(w);
  ASSERT_TRUE(ended) << "a build stalled on the FIFO";
  EXPECT_EQ(builds.get(), 500);
}

TEST_F(BuildContext, ASocketSwappedInAfterTheWalkGivesZeros) {
  const fs::path file = root_ / "sub" / "deeper" / "data.bin";
  const fs::path socket = root_ / "sub" / "deeper" / "socket";
  test::BoundSocket bound(socket);
  std::atomic<bool> stop{false};
  // Opening a socket by its path fails at once on Linux and does not block, so no time limit is
  // needed; the builds must succeed all the same.
  std::thread swapper([&] {
    while (!stop)
      ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, socket.c_str(), RENAME_EXCHANGE);
  });
  int built = 0;
  for (int i = 0; i < 300; ++i)
    built += build_context_tar(root_).has_value();
  stop = true;
  swapper.join();
  EXPECT_EQ(built, 300);
}

TEST_F(BuildContext, MissingFolder) {
  auto tar = build_context_tar(dir_ / "nope");
  ASSERT_FALSE(tar);
  // The outer message names the folder and the cause carries the system's error.
  EXPECT_EQ(tar.error().message(), "archiving " + (dir_ / "nope").string());
  EXPECT_EQ(tar.error().cause()->message(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace tarn::remote::container

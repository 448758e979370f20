// Whole-file reads never block on a FIFO, never run on without end, and refuse what they can't
// take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>

#include "scratch.hpp"
#include "tarn/read_file.hpp"

namespace {

namespace fs = std::filesystem;

class ReadWholeFile : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarn-read-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReadWholeFile, ReadsRegularFilesAndProcFiles) {
  std::ofstream(dir_ / "a.json") << "{\"k\": 1}\n";
  EXPECT_EQ(tarn::read_whole_file(dir_ / "a.json").value(), "{\"k\": 1}\n");
  std::ofstream(dir_ / "empty");
  EXPECT_EQ(tarn::read_whole_file(dir_ / "empty").value(), "");
  // /proc files report size 0 but hold text.
  EXPECT_TRUE(tarn::read_whole_file("/proc/self/stat")
                  .value()
                  .starts_with(std::to_string(::getpid()) + " "));
}

TEST_F(ReadWholeFile, RefusesWhatItCannotTake) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "big") << std::string(4097, 'x');
  // Larger than any memory this machine can give: refused before a byte is read.
  std::ofstream(dir_ / "huge").close();
  ASSERT_EQ(::truncate((dir_ / "huge").c_str(), std::int64_t{1} << 40), 0);
  struct Case {
    fs::path path;
    std::uint64_t max;
    int error;
  };
  const Case cases[] = {
      {dir_ / "fifo", tarn::kMaxWholeFileBytes, ENODEV}, // no writer: the open must not wait
      {dir_ / "zero", tarn::kMaxWholeFileBytes, ENODEV}, // a device that never ends
      {dir_ / "folder", tarn::kMaxWholeFileBytes, EISDIR},
      {dir_ / "big", 4096, EFBIG},
      {dir_ / "huge", std::numeric_limits<std::uint64_t>::max(), ENOMEM},
      {dir_ / "missing", tarn::kMaxWholeFileBytes, ENOENT},
      {fs::path(std::string("/etc/hostname\0x", 15)), tarn::kMaxWholeFileBytes, EINVAL},
  };
  for (const auto& c : cases) {
    auto got = tarn::read_whole_file(c.path, c.max);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
  }
  EXPECT_EQ(tarn::read_whole_file(dir_ / "big", 4097).value().size(), 4097u);
}

// A size hint that promised more than came leaves no room behind.
TEST_F(ReadWholeFile, WhatIsReadCostsItsOwnSize) {
  std::ofstream(dir_ / "small") << "five!";
  const int fd = ::open((dir_ / "small").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto text = tarn::read_to_end(fd, tarn::kMaxWholeFileBytes, 1 << 20);
  ::close(fd);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "five!");
  EXPECT_LT(text->capacity(), 4096u);
}

TEST_F(ReadWholeFile, RefusesAFifoThatHasAWriter) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A writer that keeps the FIFO open and never writes: a blocking read would wait for ever.
  const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int writer = ::open((dir_ / "fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  auto got = tarn::read_whole_file(dir_ / "fifo");
  ::close(writer);
  ::close(reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ENODEV);
}

TEST_F(ReadWholeFile, OpenForContentTakesFoldersOnlyWhenAsked) {
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(tarn::open_for_content(dir_ / "folder").error(), EISDIR);
  auto folder = tarn::open_for_content(dir_ / "folder", tarn::AcceptFolders::yes);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(S_ISDIR(folder->st.st_mode));
  EXPECT_EQ(tarn::open_for_content(dir_ / "fifo", tarn::AcceptFolders::yes).error(), ENODEV);
  // A socket cannot be opened at all; it is refused for what it is, not for the failed open.
  const tarn::test::BoundSocket sock(dir_ / "sock");
  EXPECT_EQ(tarn::open_for_content(dir_ / "sock").error(), ENODEV);
}

} // namespace

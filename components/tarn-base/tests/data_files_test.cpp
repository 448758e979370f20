// The core's own data-folder files: the data folder may be a link, but below it a link, FIFO or
// device is refused at once and nothing outside is made or written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "scratch.hpp"
#include "tarn/data_files.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Real files, links and a FIFO in temporary folders show what open_data_file and open_data_folder
// accept. The first test opens and creates through a linked data folder and finds the results in
// the real one. The second tries paths below a real data folder, expects a given errno for each,
// then checks that nothing outside changed.
TEST(DataFiles, OpensRegularFilesBelowADataFolderThatIsALink) {
  TempDir t;
  fs::create_directories(t / "real/logs");
  fs::create_symlink(t / "real", t / "data"); // the data folder itself may be a link
  auto file = open_data_file(t / "data", "logs/a.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(::write(file->fd.get(), "line\n", 5), 5);
  EXPECT_EQ(read_file(t / "real/logs/a.log"), "line\n");
  EXPECT_TRUE(S_ISREG(file->st.st_mode));

  auto folder = open_data_folder(t / "data", "logs/new/deeper", true, 0700);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(fs::is_directory(t / "real/logs/new/deeper"));
  // Without the create argument a missing folder is an error, not made.
  EXPECT_FALSE(open_data_folder(t / "data", "logs/none", false));
}

TEST(DataFiles, RefusesWhatIsNotARegularFileWithoutFollowingOrWaiting) {
  TempDir t;
  TempDir outside;
  write_file(outside / "secret", "keep");
  fs::create_directories(t / "data/sub");
  // Nothing holds the other end of this FIFO, so an open that blocked would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((t / "data/fifo").c_str(), 0600), 0);
  fs::create_symlink(outside / "secret", t / "data/link");
  // The target does not exist: O_CREAT through this link would make a file outside.
  fs::create_symlink(outside / "made-outside", t / "data/dangling");
  fs::create_symlink(outside.path(), t / "data/folder-link");
  fs::create_symlink("/dev/zero", t / "data/zero");
  struct Case {
    const char* below;
    int flags;
    int error;
  };
  // A link gives ENODEV both as the last name and as a folder on the way. A folder gives EISDIR
  // even for O_RDONLY, which a plain open would allow.
  const Case cases[] = {
      {"fifo", O_RDONLY, ENODEV},
      {"fifo", O_WRONLY | O_CREAT | O_APPEND, ENODEV},
      {"link", O_RDONLY, ENODEV},
      {"link", O_WRONLY | O_TRUNC, ENODEV},
      {"dangling", O_WRONLY | O_CREAT, ENODEV},
      {"folder-link/secret", O_RDONLY, ENODEV},
      {"folder-link/new", O_WRONLY | O_CREAT, ENODEV},
      {"zero", O_RDONLY, ENODEV},
      {"sub", O_RDONLY, EISDIR},
      {"missing", O_RDONLY, ENOENT},
      {"../escape", O_WRONLY | O_CREAT, EXDEV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    auto file = open_data_file(t / "data", c.below, c.flags);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error);
  }
  // An open that followed "link" with O_TRUNC would have emptied this file.
  EXPECT_EQ(read_file(outside / "secret"), "keep");
  EXPECT_FALSE(fs::exists(outside / "made-outside"));
  EXPECT_FALSE(fs::exists(outside / "new"));
  // From t/data, "../escape" would land directly in t.
  EXPECT_FALSE(fs::exists(t / "escape"));
  EXPECT_EQ(open_data_folder(t / "data", "folder-link/x", true).error(), ENODEV);
  EXPECT_FALSE(fs::exists(outside / "x"));
  EXPECT_EQ(open_data_folder(t / "data", "fifo", false).error(), ENOTDIR);
}

} // namespace
} // namespace tarn

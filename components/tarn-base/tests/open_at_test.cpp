// Opens beneath a folder: the mode reaches only the opens that make a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "scratch.hpp"
#include "tarn/open_at.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn {
namespace {

TEST(OpenAt, AModeIsGivenOnlyToOpensThatMakeAFile) {
  test::TempDir t;
  std::filesystem::create_directory(t / "sub");
  UniqueFd dir(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  // O_DIRECTORY is one of the bits of O_TMPFILE; a folder open carrying a mode still opens.
  UniqueFd folder(open_at(dir.get(), "sub", O_PATH | O_DIRECTORY, 0700));
  EXPECT_GE(folder.get(), 0) << errno;
  // An unnamed file made in the folder gets the mode.
  UniqueFd unnamed(open_at(dir.get(), "sub", O_TMPFILE | O_RDWR, 0600));
  ASSERT_GE(unnamed.get(), 0) << errno;
  struct stat st {};
  ASSERT_EQ(::fstat(unnamed.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
} // namespace tarn

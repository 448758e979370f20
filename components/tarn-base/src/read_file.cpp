// Whole-file reads.
#include "tarn/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tarn/nul_text.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes) {
  if (holds_nul(path.native()))
    return std::unexpected(EINVAL); // open() would read the path only up to the NUL
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer; fstat on the open descriptor
  // then refuses it (a stat before the open could be raced by a swapped-in FIFO).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errno);
  if (S_ISDIR(st.st_mode))
    return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ENODEV);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(EFBIG);
  std::string text;
  // Files under /proc say size 0 and still hold text, so the size is a hint, not the end.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno);
    }
    if (got == 0)
      return text;
    if (text.size() + static_cast<std::uint64_t>(got) > max_bytes)
      return std::unexpected(EFBIG); // the file grew while it was read
    text.append(buf, static_cast<std::size_t>(got));
  }
}

} // namespace tarn

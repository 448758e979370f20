// Whole-file reads.
#include "tarn/read_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "tarn/nul_text.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  if (holds_nul(path.native()))
    return std::unexpected(EINVAL); // open() would read the path only up to the NUL
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(errno);
  std::string text;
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
    text.append(buf, static_cast<std::size_t>(got));
  }
}

} // namespace tarn

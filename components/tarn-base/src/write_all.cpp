// Writing a whole buffer to a descriptor (see write_all.hpp).
#include "tarn/write_all.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tarn {

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN) { // a pipe or socket that does not block: wait until it takes more
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

} // namespace tarn

// openat(2) and openat2(2) beneath a folder (see open_at.hpp).
#include "tarn/open_at.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarn {

int open_at(int dir, const char* path, int flags, mode_t mode, Lookup lookup) {
  if (lookup == Lookup::plain)
    return ::openat(dir, path, flags | O_CLOEXEC, mode);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // O_TMPFILE holds the O_DIRECTORY bit, so it is tested whole.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (lookup == Lookup::beneath_no_links)
    how.resolve |= RESOLVE_NO_SYMLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0)
      return static_cast<int>(fd);
    if ((errno == EAGAIN && attempt < 16) || errno == EINTR)
      continue;
    return -1;
  }
}

} // namespace tarn

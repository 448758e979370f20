// Opening and reading files whose content is wanted.
#include "tarn/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tarn/memory_room.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/os_error.hpp"

namespace tarn {
namespace {

// 0 when a file of this mode may be read, else the errno that refuses it.
int refusal(mode_t mode, AcceptFolders folders) {
  if (S_ISREG(mode))
    return 0;
  if (S_ISDIR(mode))
    return folders == AcceptFolders::yes ? 0 : EISDIR;
  return ENODEV;
}

} // namespace

std::expected<ContentFile, int> open_content_at(int dir, const char* path, int flags, Lookup lookup,
                                                AcceptFolders folders, mode_t mode) {
  // An O_PATH descriptor looks at the file without opening it: opening a FIFO would wait for a
  // writer, opening a socket fails, opening a device may act on it.
  UniqueFd probe(open_at(dir, path, O_PATH | (flags & O_NOFOLLOW), 0, lookup));
  if (probe.get() >= 0) {
    struct stat first {};
    if (::fstat(probe.get(), &first) != 0)
      return std::unexpected(errno);
    if (const int e = refusal(first.st_mode, folders))
      return std::unexpected(e);
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    return std::unexpected(errno);
  }
  // Without blocking, and judged again on the open descriptor: something else may have been put
  // in its place meanwhile.
  ContentFile file{UniqueFd(open_at(dir, path, flags | O_NONBLOCK | O_NOCTTY, mode, lookup)), {}};
  if (file.fd.get() < 0)
    return std::unexpected(errno == ENXIO ? ENODEV : errno); // a FIFO or socket swapped in
  if (::fstat(file.fd.get(), &file.st) != 0)
    return std::unexpected(errno);
  if (const int e = refusal(file.st.st_mode, folders))
    return std::unexpected(e);
  return file;
}

std::expected<ContentFile, int> open_for_content(const char* path, AcceptFolders folders) {
  return open_content_at(AT_FDCWD, path, O_RDONLY, Lookup::plain, folders);
}

std::expected<ContentFile, int> open_for_content(const std::filesystem::path& path,
                                                 AcceptFolders folders) {
  if (holds_nul(path.native()))
    return std::unexpected(EINVAL); // open() would read the path only up to the NUL
  return open_for_content(path.c_str(), folders);
}

std::string read_error_text(int code) {
  return code == ENODEV ? std::string(kNotRegularFileText) : os_error_text(code);
}

std::expected<std::string, int> read_to_end(int fd, std::uint64_t max_bytes,
                                            std::size_t size_hint) {
  std::string text;
  // Room for what the size says, and one byte more to see the end, where the system can give
  // it; a file larger than memory fails here, before anything is read.
  const std::uint64_t hint = std::min<std::uint64_t>(size_hint, max_bytes);
  if (hint > 0 && !reserve_checked(text, static_cast<std::size_t>(hint) + 1))
    return std::unexpected(ENOMEM);
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno);
    }
    if (got == 0)
      break;
    const std::size_t n = static_cast<std::size_t>(got);
    if (text.size() + static_cast<std::uint64_t>(n) > max_bytes)
      return std::unexpected(EFBIG);
    // A file that says nothing of its size (/proc) or grows while it is read asks again each
    // time its room doubles.
    if (text.size() + n > text.capacity() &&
        !reserve_checked(text, std::max(text.capacity() * 2, text.size() + n)))
      return std::unexpected(ENOMEM);
    text.append(buf, n);
  }
  // A size that promised more than came gives its room back.
  if (text.capacity() - text.size() > std::max<std::size_t>(4096, text.size() / 4))
    text.shrink_to_fit();
  return text;
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes) {
  auto file = open_for_content(path);
  if (!file)
    return std::unexpected(file.error());
  if (static_cast<std::uint64_t>(file->st.st_size) > max_bytes)
    return std::unexpected(EFBIG);
  // Files under /proc say size 0 and still hold text, so the size is a hint, not the end; one
  // that grows past the limit while it is read is refused too.
  return read_to_end(file->fd.get(), max_bytes, static_cast<std::size_t>(file->st.st_size));
}

} // namespace tarn

// Descriptor-relative file operations (see fd_ops.hpp).
#include "fd_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "tarn/unique_fd.hpp"

namespace tarn::workspace::detail {

int openat_beneath(int dir, const char* relative, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
    if (fd >= 0)
      return static_cast<int>(fd);
    if ((errno == EAGAIN && attempt < 16) || errno == EINTR)
      continue;
    return -1;
  }
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

std::string temp_name_for(const std::string& name) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return "." + name + ".tarn-" + suffix + ".tmp";
}

} // namespace

int replace_atomically(int dir, const std::string& name, const std::function<int(int)>& fill,
                       std::optional<mode_t> mode) {
  // Only a regular file hands on its mode and owner (a link or folder there is replaced or fails).
  struct stat st;
  const bool exists =
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  UniqueFd fd;
  std::string temp;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = temp_name_for(name);
    // 0666 lets the umask decide the mode of a new file, as a plain create would.
    fd =
        UniqueFd(openat_beneath(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
    if (fd.get() >= 0 || errno != EEXIST)
      break;
  }
  if (fd.get() < 0)
    return errno;
  auto fail = [&](int e) {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return e;
  };
  if (mode) {
    if (::fchmod(fd.get(), *mode & 07777) != 0)
      return fail(errno);
  } else if (exists) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
      return fail(errno);
    // Keeping the owner needs privileges we may not have; the mode is what matters here.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    }
  }
  if (int e = fill(fd.get()))
    return fail(e);
  if (::fsync(fd.get()) != 0)
    return fail(errno);
  if (fd.close_checked() != 0)
    return fail(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0)
    return fail(errno);
  return 0;
}

namespace {

// The names in the open directory `dir` but "." and "..".
int list_names(int dir, std::vector<std::string>& names) {
  DIR* d = ::fdopendir(::dup(dir));
  if (!d)
    return errno;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

} // namespace

// Folders below `top` are emptied on a stack of open ones rather than by recursion, so a deep
// tree cannot exhaust the stack.
int remove_contents(int top) {
  struct Level {
    UniqueFd own; // none for `top`, which the caller owns
    int fd;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> open;
  open.push_back({UniqueFd(-1), top, {}});
  if (int e = list_names(top, open.back().names))
    return e;
  while (!open.empty()) {
    Level& level = open.back();
    if (level.next == level.names.size()) {
      open.pop_back();
      if (!open.empty()) {
        // The folder just emptied is its parent's entry before `next`.
        const Level& parent = open.back();
        const std::string& name = parent.names[parent.next - 1];
        if (::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          return errno;
      }
      continue;
    }
    const int dir = level.fd;
    const std::string& name = level.names[level.next++];
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0)
        return errno;
      const int fd = sub.get();
      std::vector<std::string> names;
      if (int e = list_names(fd, names))
        return e;
      open.push_back({std::move(sub), fd, std::move(names)});
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

} // namespace tarn::workspace::detail

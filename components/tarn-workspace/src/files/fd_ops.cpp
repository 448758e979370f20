// Descriptor-relative tree removal (see fd_ops.hpp).
#include "fd_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tarn/unique_fd.hpp"

namespace tarn::workspace::detail {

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

// TAR writer for the build context: a sorted recursive walk through directory descriptors,
// lstat metadata, file contents read straight into the archive buffer.
#include "tarn/remote/container/build_context.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "tarn/os_error.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::remote::container {
namespace {

constexpr std::size_t kBlock = 512;

class TarWriter {
public:
  explicit TarWriter(std::string& out) : out_(out) {}

  // One header (and the long-name entries it needs); `size` is the data that follows.
  void header(std::string_view name, const struct stat& st, char type, std::uint64_t size,
              std::string_view link = {}) {
    if (name.size() >= 100)
      long_entry('L', name);
    if (link.size() >= 100)
      long_entry('K', link);
    char h[kBlock] = {};
    put_text(h, 0, 100, name);
    put_octal(h + 100, 8, st.st_mode & 07777);
    put_octal(h + 108, 8, st.st_uid);
    put_octal(h + 116, 8, st.st_gid);
    put_octal(h + 124, 12, size);
    put_octal(h + 136, 12, st.st_mtime < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtime));
    h[156] = type;
    put_text(h, 157, 100, link);
    std::memcpy(h + 257, "ustar  ", 8); // GNU magic and version
    put_text(h, 265, 32, user_name(st.st_uid));
    put_text(h, 297, 32, group_name(st.st_gid));
    if (type == '3' || type == '4') {
      put_octal(h + 329, 8, major(st.st_rdev));
      put_octal(h + 337, 8, minor(st.st_rdev));
    }
    finish(h);
    out_.append(h, kBlock);
  }

  // Makes room for `size` data bytes plus padding; answers where the data goes.
  char* data(std::uint64_t size) {
    const std::size_t at = out_.size();
    out_.resize(at + padded(size), '\0');
    return out_.data() + at;
  }

  void close() { out_.append(2 * kBlock, '\0'); }

private:
  static std::size_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

  static void put_text(char* h, std::size_t at, std::size_t width, std::string_view s) {
    std::memcpy(h + at, s.data(), std::min(width, s.size()));
  }
  // Octal with a closing NUL; values too wide for that use the base-256 form.
  static void put_octal(char* field, std::size_t width, std::uint64_t v) {
    const std::size_t digits = width - 1;
    if (digits < 22 && v >> (3 * digits)) {
      field[0] = static_cast<char>(0x80);
      for (std::size_t i = width - 1; i > 0; --i, v >>= 8)
        field[i] = static_cast<char>(v & 0xff);
      return;
    }
    for (std::size_t i = digits; i > 0; --i, v >>= 3)
      field[i - 1] = static_cast<char>('0' + (v & 7));
    field[digits] = '\0';
  }
  static void finish(char* h) {
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
      sum += static_cast<unsigned char>(h[i]);
    put_octal(h + 148, 7, sum);
    h[155] = ' ';
  }

  void long_entry(char type, std::string_view text) {
    char h[kBlock] = {};
    put_text(h, 0, 100, "././@LongLink");
    put_octal(h + 100, 8, 0644);
    put_octal(h + 108, 8, 0);
    put_octal(h + 116, 8, 0);
    put_octal(h + 124, 12, text.size() + 1);
    put_octal(h + 136, 12, 0);
    h[156] = type;
    std::memcpy(h + 257, "ustar  ", 8);
    put_text(h, 265, 32, "root");
    put_text(h, 297, 32, "root");
    finish(h);
    out_.append(h, kBlock);
    char* d = data(text.size() + 1);
    std::memcpy(d, text.data(), text.size());
  }

  const std::string& user_name(uid_t uid) {
    auto [it, fresh] = users_.try_emplace(uid);
    if (fresh) {
      char buf[1024];
      struct passwd pw, *res = nullptr;
      if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res)
        it->second = res->pw_name;
    }
    return it->second;
  }
  const std::string& group_name(gid_t gid) {
    auto [it, fresh] = groups_.try_emplace(gid);
    if (fresh) {
      char buf[1024];
      struct group gr, *res = nullptr;
      if (getgrgid_r(gid, &gr, buf, sizeof buf, &res) == 0 && res)
        it->second = res->gr_name;
    }
    return it->second;
  }

  std::string& out_;
  std::unordered_map<uid_t, std::string> users_;
  std::unordered_map<gid_t, std::string> groups_;
};

class Walker {
public:
  explicit Walker(TarWriter& tar) : tar_(tar) {}

  // Archives the directory open at `dir` under `prefix` ("sub/"; empty for the root, which has no
  // entry of its own). Answers the errno.
  int directory(int dir, const std::string& prefix, const struct stat& st) {
    if (!prefix.empty())
      tar_.header(prefix, st, '5', 0);
    // fdopendir takes the descriptor; give it a copy so the caller's stays usable.
    const int copy = ::dup(dir);
    if (copy < 0)
      return errno;
    DIR* d = ::fdopendir(copy);
    if (!d) {
      const int e = errno;
      ::close(copy);
      return e;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    }
    const int read_error = errno;
    ::closedir(d);
    if (read_error)
      return read_error;
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
      if (int e = entry(dir, name, prefix + name); e)
        return e;
    return 0;
  }

private:
  int entry(int dir, const std::string& name, const std::string& path) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno;
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return file(dir, name, path, st);
    case S_IFDIR: {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0)
        return errno;
      return directory(sub.get(), path + "/", st);
    }
    case S_IFLNK: {
      std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 256, '\0');
      while (true) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0)
          return errno;
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      tar_.header(path, st, '2', 0, target);
      return 0;
    }
    case S_IFIFO:
      tar_.header(path, st, '6', 0);
      return 0;
    case S_IFCHR:
      tar_.header(path, st, '3', 0);
      return 0;
    case S_IFBLK:
      tar_.header(path, st, '4', 0);
      return 0;
    default: // sockets have no archive form
      return 0;
    }
  }

  int file(int dir, const std::string& name, const std::string& path, struct stat st) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
      return errno;
    if (::fstat(fd.get(), &st) != 0)
      return errno;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    tar_.header(path, st, '0', size);
    char* d = tar_.data(size);
    // A file that shrinks while it is read keeps its header's size, padded with zeros.
    std::uint64_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd.get(), d + got, size - got);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return errno;
      }
      if (n == 0)
        break;
      got += static_cast<std::uint64_t>(n);
    }
    return 0;
  }

  TarWriter& tar_;
};

} // namespace

std::expected<std::string, Error> build_context_tar(const std::filesystem::path& folder) {
  auto fail = [&](int code) {
    return std::unexpected(Error("archiving " + folder.string(), Error(os_error_text(code))));
  };
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0)
    return fail(errno);
  struct stat st;
  if (::fstat(root.get(), &st) != 0)
    return fail(errno);
  std::string out;
  out.reserve(1 << 20);
  TarWriter tar(out);
  Walker walk(tar);
  if (int e = walk.directory(root.get(), "", st); e)
    return fail(e);
  tar.close();
  return out;
}

} // namespace tarn::remote::container

// TAR writer for the build context: a sorted walk that collects every entry with its lstat
// metadata into compact records, then the whole archive written in place into one buffer of its
// exact size, file contents read straight into it.
#include "tarn/remote/container/build_context.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tarn/huge_pages.hpp"
#include "tarn/open_at.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::remote::container {
namespace {

constexpr std::size_t kBlock = 512;

std::size_t padded(std::uint64_t n) {
  return static_cast<std::size_t>((n + kBlock - 1) / kBlock * kBlock);
}

// One archive entry found by the walk. Its path (relative, without the "/" of a directory) and a
// link's target live in the walk's text store, each followed by a NUL.
struct Entry {
  std::uint32_t path_at, path_len, name_len;
  std::uint32_t link_at, link_len;
  std::uint32_t subtree_end; // a directory: the index after the last entry below it
  char type;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  std::uint64_t size;
  std::int64_t mtime;
  dev_t rdev;
};

// Every entry below the folder with its metadata, in sorted order (a directory right before the
// entries below it), without reading file contents.
class Walk {
public:
  std::vector<Entry, HugePageAllocator<Entry>> entries;
  std::vector<char, HugePageAllocator<char>> text;

  std::string_view path(const Entry& e) const { return {text.data() + e.path_at, e.path_len}; }
  std::string_view link(const Entry& e) const { return {text.data() + e.link_at, e.link_len}; }
  const char* name(const Entry& e) const {
    return text.data() + e.path_at + (e.path_len - e.name_len);
  }

  // Answers the errno. Folders are walked with a stack of the open ones rather than by recursion:
  // the depth is the workspace's, and a deep tree must not exhaust the thread's stack.
  int collect(int root, const std::string& root_prefix) {
    struct Level {
      UniqueFd own; // the folder's descriptor; the root's is the caller's
      int fd = -1;
      std::string names; // NUL-terminated names of this folder
      std::vector<std::string_view> sorted;
      std::size_t next = 0;
      std::string prefix;
      std::size_t entry = 0; // the folder's own entry (not for the root)
    };
    std::vector<std::unique_ptr<Level>> open;
    auto enter = [&](UniqueFd own, int fd, std::string prefix, std::size_t entry) -> int {
      auto level = std::make_unique<Level>();
      level->own = std::move(own);
      level->fd = fd;
      level->prefix = std::move(prefix);
      level->entry = entry;
      if (int e = list(fd, level->names))
        return e;
      for (std::size_t at = 0; at < level->names.size();) {
        const std::size_t len = std::strlen(level->names.data() + at);
        level->sorted.emplace_back(level->names.data() + at, len);
        at += len + 1;
      }
      std::sort(level->sorted.begin(), level->sorted.end());
      open.push_back(std::move(level));
      return 0;
    };
    if (int e = enter(UniqueFd(), root, root_prefix, 0))
      return e;
    while (!open.empty()) {
      Level& level = *open.back();
      if (level.next == level.sorted.size()) {
        if (open.size() > 1)
          entries[level.entry].subtree_end = static_cast<std::uint32_t>(entries.size());
        open.pop_back();
        continue;
      }
      const std::string_view name = level.sorted[level.next++];
      const int dir = level.fd;
      const std::string& prefix = level.prefix;
      struct stat st;
      if (::fstatat(dir, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
      char type;
      switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        type = '0';
        break;
      case S_IFDIR:
        type = '5';
        break;
      case S_IFLNK:
        type = '2';
        break;
      case S_IFIFO:
        type = '6';
        break;
      case S_IFCHR:
        type = '3';
        break;
      case S_IFBLK:
        type = '4';
        break;
      default: // sockets have no archive form
        continue;
      }
      Entry e{};
      e.type = type;
      e.mode = st.st_mode;
      e.uid = st.st_uid;
      e.gid = st.st_gid;
      e.size = type == '0' ? static_cast<std::uint64_t>(st.st_size) : 0;
      e.mtime = st.st_mtime;
      e.rdev = st.st_rdev;
      e.path_at = static_cast<std::uint32_t>(text.size());
      text.insert(text.end(), prefix.begin(), prefix.end());
      text.insert(text.end(), name.begin(), name.end());
      text.push_back('\0');
      e.path_len = static_cast<std::uint32_t>(prefix.size() + name.size());
      e.name_len = static_cast<std::uint32_t>(name.size());
      if (type == '2')
        if (int err = read_link(dir, name.data(), static_cast<std::size_t>(st.st_size), e))
          return err;
      const std::size_t index = entries.size();
      entries.push_back(e);
      if (type == '5') {
        UniqueFd sub(::openat(dir, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0)
          return errno;
        std::string sub_prefix = prefix;
        sub_prefix.append(name).push_back('/');
        const int fd = sub.get();
        if (int err = enter(std::move(sub), fd, std::move(sub_prefix), index))
          return err;
      }
    }
    return 0;
  }

private:
  // The directory's names but "." and "..", each followed by a NUL. Answers the errno.
  static int list(int dir, std::string& names) {
    alignas(dirent64) char buf[16384];
    for (;;) {
      const long n = ::getdents64(dir, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return errno;
      }
      if (n == 0)
        return 0;
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buf + at);
        at += d->d_reclen;
        const char* s = d->d_name;
        if (s[0] == '.' && (s[1] == '\0' || (s[1] == '.' && s[2] == '\0')))
          continue;
        names.append(s, std::strlen(s) + 1);
      }
    }
  }

  int read_link(int dir, const char* name, std::size_t hint, Entry& e) {
    std::string target(hint > 0 ? hint : 256, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
      if (n < 0)
        return errno;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    e.link_at = static_cast<std::uint32_t>(text.size());
    e.link_len = static_cast<std::uint32_t>(target.size());
    text.insert(text.end(), target.begin(), target.end());
    text.push_back('\0');
    return 0;
  }
};

std::size_t long_entry_bytes(std::size_t len) {
  return len >= 100 ? kBlock + padded(len + 1) : 0;
}

// A directory's name ends in "/".
std::size_t header_name_len(const Entry& e) {
  return e.path_len + (e.type == '5' ? 1 : 0);
}

// The archive's exact size.
std::size_t archive_size(const Walk& walk) {
  std::size_t n = 2 * kBlock;
  for (const Entry& e : walk.entries)
    n += kBlock + long_entry_bytes(header_name_len(e)) + long_entry_bytes(e.link_len) +
         padded(e.size);
  return n;
}

// Writes headers and contents into a buffer of the archive's exact size.
class TarWriter {
public:
  explicit TarWriter(char* out) : at_(out) {}

  char* position() const { return at_; }

  // One header (and the long-name entries it needs) for an entry.
  void header(const Walk& walk, const Entry& e) {
    const std::string_view path = walk.path(e);
    const bool dir = e.type == '5';
    const std::size_t name_len = header_name_len(e);
    if (name_len >= 100) {
      char* d = long_entry('L', name_len + 1);
      std::memcpy(d, path.data(), path.size());
      if (dir)
        d[path.size()] = '/';
    }
    const std::string_view link = walk.link(e);
    if (link.size() >= 100)
      std::memcpy(long_entry('K', link.size() + 1), link.data(), link.size());
    char* h = block();
    std::memcpy(h, path.data(), std::min<std::size_t>(100, path.size()));
    if (dir && path.size() < 100)
      h[path.size()] = '/';
    put_octal(h + 100, 8, e.mode & 07777);
    put_octal(h + 108, 8, e.uid);
    put_octal(h + 116, 8, e.gid);
    put_octal(h + 124, 12, e.size);
    put_octal(h + 136, 12, e.mtime < 0 ? 0 : static_cast<std::uint64_t>(e.mtime));
    h[156] = e.type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(100, link.size()));
    std::memcpy(h + 257, "ustar  ", 8); // GNU magic and version
    put_text(h + 265, 32, user_name(e.uid));
    put_text(h + 297, 32, group_name(e.gid));
    if (e.type == '3' || e.type == '4') {
      put_octal(h + 329, 8, major(e.rdev));
      put_octal(h + 337, 8, minor(e.rdev));
    }
    finish(h);
  }

  // Room for `size` data bytes; the padding after them is zeroed, the data is the caller's.
  char* data(std::uint64_t size) {
    char* d = at_;
    at_ += padded(size);
    std::memset(d + size, 0, static_cast<std::size_t>(at_ - (d + size)));
    return d;
  }

  void close() {
    std::memset(at_, 0, 2 * kBlock);
    at_ += 2 * kBlock;
  }

private:
  char* block() {
    char* h = at_;
    std::memset(h, 0, kBlock);
    at_ += kBlock;
    return h;
  }

  static void put_text(char* field, std::size_t width, std::string_view s) {
    std::memcpy(field, s.data(), std::min(width, s.size()));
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

  // A GNU long-name ('L') or long-link ('K') entry for a text of `size` bytes with its NUL;
  // answers where the text goes (the rest of its blocks is zeroed).
  char* long_entry(char type, std::size_t size) {
    char* h = block();
    put_text(h, 100, "././@LongLink");
    put_octal(h + 100, 8, 0644);
    put_octal(h + 108, 8, 0);
    put_octal(h + 116, 8, 0);
    put_octal(h + 124, 12, size);
    put_octal(h + 136, 12, 0);
    h[156] = type;
    std::memcpy(h + 257, "ustar  ", 8);
    put_text(h + 265, 32, "root");
    put_text(h + 297, 32, "root");
    finish(h);
    char* d = data(size);
    std::memset(d, 0, size);
    return d;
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

  char* at_;
  std::unordered_map<uid_t, std::string> users_;
  std::unordered_map<gid_t, std::string> groups_;
};

// Headers and file contents. Directory descriptors are kept open along the current path.
// Answers the errno.
int write_entries(int root, const Walk& walk, TarWriter& tar, std::atomic<const char*>& done) {
  struct Open {
    UniqueFd fd;
    std::size_t end; // the index after the directory's subtree
  };
  std::vector<Open> open_dirs;
  const auto& entries = walk.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    while (!open_dirs.empty() && open_dirs.back().end <= i)
      open_dirs.pop_back();
    const int parent = open_dirs.empty() ? root : open_dirs.back().fd.get();
    tar.header(walk, e);
    if (e.type == '5') {
      UniqueFd fd(::openat(parent, walk.name(e), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0)
        return errno;
      open_dirs.push_back({std::move(fd), e.subtree_end});
      continue;
    }
    if (e.type != '0')
      continue;
    // The header keeps the metadata of the walk; a file that changed size since is cut or
    // padded with zeros to it, and anything put in its place that is not a regular file (a
    // FIFO, device, socket, link or folder) gives zeros: it is looked at before it is opened,
    // never opened blocking, and never read.
    auto file = open_content_at(parent, walk.name(e), O_RDONLY | O_NOFOLLOW, Lookup::plain);
    if (!file && file.error() != ENODEV && file.error() != EISDIR)
      return file.error();
    char* d = tar.data(e.size);
    std::uint64_t got = 0;
    while (file && got < e.size) {
      const ssize_t n = ::read(file->fd.get(), d + got, e.size - got);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return errno;
      }
      if (n == 0)
        break;
      got += static_cast<std::uint64_t>(n);
    }
    std::memset(d + got, 0, e.size - got);
    done.store(tar.position(), std::memory_order_relaxed);
  }
  return 0;
}

// Faults the fresh buffer in from its end, 2 MiB at a time, on a thread of its own while the
// archive is written from its start: the kernel's zeroing of new memory then runs beside the
// walk's reads instead of inside them. It stops where the writer has got to (or on a kernel
// without MADV_POPULATE_WRITE); faulting a page in never changes what it holds.
class Prefault {
public:
  Prefault(char* buf, std::size_t size, const std::atomic<const char*>& done) {
    if (size < (std::size_t{8} << 20))
      return;
    try {
      thread_ = std::thread([=, &done] {
        constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
        const auto first = reinterpret_cast<std::uintptr_t>(buf);
        for (std::uintptr_t end = (first + size) & ~(kHuge - 1); end >= first + 2 * kHuge;
             end -= kHuge) {
          if (reinterpret_cast<std::uintptr_t>(done.load(std::memory_order_relaxed)) + kHuge >=
                  end - kHuge ||
              ::madvise(reinterpret_cast<void*>(end - kHuge), kHuge, MADV_POPULATE_WRITE) != 0)
            return;
        }
      });
    } catch (const std::system_error&) {
      // No thread: the writer faults the pages in itself.
    }
  }
  ~Prefault() {
    if (thread_.joinable())
      thread_.join();
  }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

private:
  std::thread thread_;
};

} // namespace

std::expected<std::string, Error> build_context_tar(const std::filesystem::path& folder) {
  auto fail = [&](int code) {
    return std::unexpected(Error("archiving " + folder.string(), Error(os_error_text(code))));
  };
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0)
    return fail(errno);
  Walk walk;
  if (int e = walk.collect(root.get(), std::string()))
    return fail(e);
  const std::size_t size = archive_size(walk);
  std::string out;
  // Huge pages: touching fresh memory page by page is what costs most when the archive is big
  // (notably inside virtual machines).
  reserve_huge(out, size);
  int error = 0;
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) -> std::size_t {
    TarWriter tar(buf);
    std::atomic<const char*> done{buf};
    Prefault prefault(buf, size, done);
    error = write_entries(root.get(), walk, tar, done);
    if (error)
      return 0;
    tar.close();
    return static_cast<std::size_t>(tar.position() - buf);
  });
  if (error)
    return fail(error);
  return out;
}

} // namespace tarn::remote::container

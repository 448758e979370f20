// Whole-file writes (see whole_file.hpp).
#include "tarn/whole_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "tarn/nul_text.hpp"
#include "tarn/uuid.hpp"

namespace tarn {
namespace {

constexpr int kMaxLinks = 40;        // the kernel's own limit on links in one lookup
constexpr int kMaxNameAttempts = 64; // fresh names tried while each one is taken
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

std::unexpected<int> failure(int code) {
  return std::unexpected(code);
}

// The temporary files of replacements in progress, by folder descriptor and name, so that the
// core's end can remove them. A file is listed as it is created (under the same lock), so none
// exists unlisted.
struct OpenTemporaries {
  struct Entry {
    int dir;
    std::string name;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;
  std::uint64_t next = 1;
  bool ended = false;
};

OpenTemporaries& open_temporaries() {
  static auto* list = new OpenTemporaries(); // never destroyed: the end may come from any thread
  return *list;
}

void unlist(std::uint64_t id) {
  if (id == 0)
    return;
  OpenTemporaries& list = open_temporaries();
  const std::lock_guard lock(list.mutex);
  list.entries.erase(id);
}

// Follows the links at `name` in `dir`, one by one, to the entry they lead to: on return `dir`
// is the folder holding it and `name` its name (the entry itself may not exist yet).
std::expected<void, int> follow_links(UniqueFd& dir, std::string& name) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? std::expected<void, int>() : failure(errno);
    if (!S_ISLNK(st.st_mode))
      return {};
    if (hops == kMaxLinks)
      return failure(ELOOP);
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dir.get(), name.c_str(), buf, sizeof buf);
    if (n < 0)
      return failure(errno);
    if (static_cast<std::size_t>(n) >= sizeof buf)
      return failure(ENAMETOOLONG);
    const std::string target(buf, static_cast<std::size_t>(n));
    const auto slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
      return failure(ENODEV); // the link names a folder
    if (slash != std::string::npos) {
      const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
      UniqueFd next(::openat(dir.get(), folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (next.get() < 0)
        return failure(errno);
      dir = std::move(next);
    }
    name = std::move(base);
  }
}

// Something is mounted on the open file itself (a bind mount of a file): a rename over it fails
// with EBUSY, so it can only be written in place.
bool is_mount_point(int file, int dir) {
  struct statx sx {};
  if (::statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat f {
  }, d{};
  return ::fstat(file, &f) == 0 && ::fstat(dir, &d) == 0 && f.st_dev != d.st_dev;
}

// Copies the extended attributes (ACLs among them) of `from` to `to`; 0 or the errno of the first
// that cannot be copied. `skip_acl` leaves the access ACL out, where the caller sets the mode.
int copy_attributes(int from, int to, bool skip_acl) {
  // The system's own bounds on an attribute list and value (XATTR_LIST_MAX, XATTR_SIZE_MAX).
  std::vector<char> names(65536);
  const ssize_t n = ::flistxattr(from, names.data(), names.size());
  if (n < 0)
    return errno == ENOTSUP || errno == ENOSYS ? 0 : errno;
  std::vector<char> value(65536);
  for (ssize_t at = 0; at < n;) {
    const char* name = names.data() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    if (skip_acl && std::strcmp(name, "system.posix_acl_access") == 0)
      continue;
    const ssize_t len = ::fgetxattr(from, name, value.data(), value.size());
    if (len < 0) {
      if (errno == ENODATA)
        continue; // removed meanwhile
      return errno;
    }
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(len), 0) != 0)
      return errno;
  }
  return 0;
}

// A file without a name to stage content that is written in place at the commit: in the
// target's folder when it takes one, else in the temporary folder, else in memory. Nothing of
// it outlives the process, however that ends.
std::expected<UniqueFd, int> staging_file(int dir) {
  constexpr int kFlags = O_TMPFILE | O_RDWR | O_CLOEXEC;
  UniqueFd fd(::openat(dir, ".", kFlags, 0600));
  if (fd.get() < 0) {
    const char* tmp = std::getenv("TMPDIR");
    fd = UniqueFd(::open(tmp && *tmp && !holds_nul(tmp) ? tmp : "/tmp", kFlags, 0600));
  }
  if (fd.get() < 0)
    fd = UniqueFd(::memfd_create("tarn-write", MFD_CLOEXEC));
  if (fd.get() < 0)
    return failure(errno);
  return fd;
}

int write_at(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

// The new content of a write in place: bytes in memory, or a file read from its start.
struct Content {
  std::string_view bytes;
  int fd = -1;
};

std::expected<std::uint64_t, int> content_size(const Content& c) {
  if (c.fd < 0)
    return c.bytes.size();
  struct stat st {};
  if (::fstat(c.fd, &st) != 0)
    return failure(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

int copy_content(const Content& c, int to) {
  if (c.fd < 0)
    return write_at(to, c.bytes.data(), c.bytes.size(), 0);
  loff_t in = 0, out = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(c.fd, &in, to, &out, kCopyChunk, 0);
    if (n > 0)
      continue;
    if (n == 0)
      return 0;
    if (errno == EINTR)
      continue;
    if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
      return errno;
    break; // not a copy the kernel makes between these two files: copy by reading
  }
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    const ssize_t n = ::pread(c.fd, buf.data(), buf.size(), in);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (n == 0)
      return 0;
    if (const int e = write_at(to, buf.data(), static_cast<std::size_t>(n), out))
      return e;
    in += n;
    out += n;
  }
}

// Writes `content` over the open file `target`: its length reserved first, so that a full disk
// fails before anything changed (where the file system cannot reserve, the file is emptied first
// instead), then written from the start, cut to its length and flushed.
std::expected<void, int> write_in_place(int target, const Content& content) {
  const auto size = content_size(content);
  if (!size)
    return failure(size.error());
  const auto length = static_cast<off_t>(*size);
  if (length > 0 && ::fallocate(target, FALLOC_FL_KEEP_SIZE, 0, length) != 0) {
    if (errno != EOPNOTSUPP && errno != ENOSYS)
      return failure(errno);
    if (::ftruncate(target, 0) != 0)
      return failure(errno);
  }
  if (const int e = copy_content(content, target))
    return failure(e);
  if (::ftruncate(target, length) != 0 || ::fsync(target) != 0)
    return failure(errno);
  return {};
}

} // namespace

std::string temp_file_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 8> bytes;
  random_bytes(bytes);
  std::string name = ".tarn-";
  for (const unsigned char b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xf]);
  }
  return name + ".tmp";
}

std::expected<void, int> FileReplacement::make_temporary(const ReplaceOptions& options) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  OpenTemporaries& list = open_temporaries();
  const std::lock_guard lock(list.mutex);
  if (list.ended)
    return failure(ECANCELED);
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_file_name();
    UniqueFd fd(::openat(dir_.get(), temp.c_str(), kFlags, options.create_mode));
    if (fd.get() >= 0) {
      file_ = std::move(fd);
      listed_ = list.next++;
      list.entries.emplace(listed_, OpenTemporaries::Entry{dir_.get(), temp});
      temp_ = std::move(temp);
      return {};
    }
    if (errno != EEXIST || attempt + 1 == kMaxNameAttempts)
      return failure(errno);
  }
}

std::expected<FileReplacement, int> FileReplacement::prepare(int dir, std::string_view name,
                                                             const ReplaceOptions& options,
                                                             bool staged) {
  if (name.empty())
    return failure(EISDIR);
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return failure(EINVAL);
  FileReplacement r;
  r.overwrite_ = options.overwrite;
  r.dir_ = UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (r.dir_.get() < 0)
    return failure(errno);
  r.name_ = std::string(name);
  if (options.link == TargetLink::follow)
    if (auto ok = follow_links(r.dir_, r.name_); !ok)
      return failure(ok.error());

  // Only a regular file is replaced; what else stands there is left as it is.
  struct stat st {};
  bool exists = false;
  if (::fstatat(r.dir_.get(), r.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!options.overwrite)
      return failure(EEXIST); // whatever stands there
    if (!S_ISREG(st.st_mode))
      return failure(ENODEV);
    exists = true;
  } else if (errno != ENOENT) {
    return failure(errno);
  }

  // The target is opened for writing as a write into it would open it: what refuses that refuses
  // the whole write. A running program's file (ETXTBSY) is still replaced by the rename.
  UniqueFd attributes; // what the target's owner, mode and attributes are read from
  if (exists) {
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    r.target_ = UniqueFd(::openat(r.dir_.get(), r.name_.c_str(), kFlags));
    if (r.target_.get() < 0) {
      switch (errno) {
      case ETXTBSY:
        attributes = UniqueFd(::openat(r.dir_.get(), r.name_.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        break;
      case ENOENT: // removed meanwhile: a new file
        exists = false;
        break;
      case ELOOP:  // a link put there meanwhile
      case ENXIO:  // a FIFO or socket
      case EISDIR: // a folder
        return failure(ENODEV);
      default:
        return failure(errno);
      }
    } else {
      if (::fstat(r.target_.get(), &st) != 0)
        return failure(errno);
      if (!S_ISREG(st.st_mode))
        return failure(ENODEV);
    }
  }
  const int written = r.target_.get();
  const int from = written >= 0 ? written : attributes.get();

  bool in_place = written >= 0 && (st.st_nlink > 1 || is_mount_point(written, r.dir_.get()));
  if (!in_place) {
    if (auto made = r.make_temporary(options); !made) {
      if (written < 0 || (made.error() != EACCES && made.error() != EROFS))
        return failure(made.error());
      in_place = true; // no temporary file can be made beside the target
    }
  }
  if (!in_place && exists) {
    // The new file takes the target's owner and group where the process may give them (the
    // owner goes first: a change of owner may clear set-id bits), its mode and its attributes;
    // where it may not, the target is written in place. A running program's file is replaced
    // with what can be kept.
    struct stat made {};
    if (::fstat(r.file_.get(), &made) != 0)
      return failure(errno);
    const bool owner_kept = (made.st_uid == st.st_uid && made.st_gid == st.st_gid) ||
                            ::fchown(r.file_.get(), st.st_uid, st.st_gid) == 0;
    if (::fchmod(r.file_.get(), options.mode ? *options.mode & 07777 : st.st_mode & 07777) != 0)
      return failure(errno);
    const bool attributes_kept =
        from < 0 || copy_attributes(from, r.file_.get(), options.mode.has_value()) == 0;
    if (written >= 0 && (!owner_kept || !attributes_kept))
      in_place = true;
  } else if (!in_place && options.mode && ::fchmod(r.file_.get(), *options.mode & 07777) != 0) {
    return failure(errno);
  }

  if (in_place) {
    r.discard(); // a temporary file made before the checks
    if (options.mode && (st.st_mode & 07777) != (*options.mode & 07777) &&
        ::fchmod(written, *options.mode & 07777) != 0)
      return failure(errno);
    if (staged) {
      auto staging = staging_file(r.dir_.get());
      if (!staging)
        return failure(staging.error());
      r.file_ = std::move(*staging);
    }
    r.in_place_ = true;
  }
  return r;
}

std::expected<FileReplacement, int> FileReplacement::begin_at(int dir, std::string_view name,
                                                              const ReplaceOptions& options) {
  return prepare(dir, name, options, true);
}

std::expected<FileReplacement, int> FileReplacement::begin(const std::filesystem::path& path,
                                                           const ReplaceOptions& options) {
  if (holds_nul(path.native()))
    return failure(EINVAL); // the system would read the path only up to the NUL
  const std::string name = path.filename().string();
  if (name.empty())
    return failure(EISDIR);
  const std::filesystem::path parent = path.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return failure(errno);
  return begin_at(dir.get(), name, options);
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : dir_(std::move(other.dir_)), name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, std::string())), file_(std::move(other.file_)),
      target_(std::move(other.target_)), listed_(std::exchange(other.listed_, 0)),
      overwrite_(other.overwrite_), in_place_(std::exchange(other.in_place_, false)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    temp_ = std::exchange(other.temp_, std::string());
    file_ = std::move(other.file_);
    target_ = std::move(other.target_);
    listed_ = std::exchange(other.listed_, 0);
    overwrite_ = other.overwrite_;
    in_place_ = std::exchange(other.in_place_, false);
  }
  return *this;
}

FileReplacement::~FileReplacement() {
  discard();
}

void FileReplacement::discard() {
  file_.reset();
  if (!temp_.empty())
    ::unlinkat(dir_.get(), temp_.c_str(), 0);
  unlist(std::exchange(listed_, 0));
  temp_.clear();
}

// The temporary file becomes the target only where no entry of that name exists: a rename that
// refuses to replace, or a second link, or (on file systems with neither) an exclusive create
// that the content is copied into.
std::expected<void, int> FileReplacement::commit_new() {
  const int dir = dir_.get();
  if (::renameat2(dir, temp_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE) == 0) {
    unlist(std::exchange(listed_, 0));
    temp_.clear();
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    const int code = errno;
    discard();
    return failure(code);
  }
  if (::linkat(dir, temp_.c_str(), dir, name_.c_str(), 0) == 0) {
    discard();
    return {};
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
    const int code = errno;
    discard();
    return failure(code);
  }
  UniqueFd source(::openat(dir, temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (source.get() < 0 || ::fstat(source.get(), &st) != 0) {
    const int code = errno;
    discard();
    return failure(code);
  }
  UniqueFd made(::openat(dir, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         st.st_mode & 07777));
  if (made.get() < 0) {
    const int code = errno;
    discard();
    return failure(code);
  }
  const int code = copy_content({.fd = source.get()}, made.get());
  if (code != 0 || ::fsync(made.get()) != 0) {
    const int e = code != 0 ? code : errno;
    ::unlinkat(dir, name_.c_str(), 0); // the file this write made, not yet complete
    discard();
    return failure(e);
  }
  discard();
  return {};
}

std::expected<void, int> FileReplacement::commit() {
  if (in_place_) {
    if (file_.get() < 0 || target_.get() < 0)
      return failure(EBADF);
    auto ok = write_in_place(target_.get(), {.fd = file_.get()});
    file_.reset();
    target_.reset();
    in_place_ = false;
    return ok;
  }
  if (temp_.empty())
    return failure(EBADF);
  if (::fsync(file_.get()) != 0 || file_.close_checked() != 0) {
    const int code = errno;
    discard();
    return failure(code);
  }
  if (!overwrite_)
    return commit_new();
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
    int code = errno;
    if (code == EBUSY && target_.get() >= 0) {
      // Mounted on since the checks: the content goes into the file in place.
      UniqueFd source(::openat(dir_.get(), temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      auto ok =
          source.get() < 0 ? failure(errno) : write_in_place(target_.get(), {.fd = source.get()});
      discard();
      return ok;
    }
    discard();
    return failure(code);
  }
  unlist(std::exchange(listed_, 0));
  temp_.clear();
  target_.reset();
  return {};
}

std::expected<void, int> replace_file_at(int dir, std::string_view name, std::string_view content,
                                         const ReplaceOptions& options) {
  auto r = FileReplacement::prepare(dir, name, options, false);
  if (!r)
    return failure(r.error());
  if (r->in_place_) {
    auto ok = write_in_place(r->target_.get(), {.bytes = content});
    r->target_.reset();
    r->in_place_ = false;
    return ok;
  }
  if (auto ok = write_all(r->fd(), content); !ok)
    return ok;
  return r->commit();
}

std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view content,
                                      const ReplaceOptions& options) {
  if (holds_nul(path.native()))
    return failure(EINVAL);
  const std::string name = path.filename().string();
  if (name.empty())
    return failure(EISDIR);
  const std::filesystem::path parent = path.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return failure(errno);
  return replace_file_at(dir.get(), name, content, options);
}

void remove_open_temporaries() {
  OpenTemporaries& list = open_temporaries();
  const std::lock_guard lock(list.mutex);
  list.ended = true;
  for (const auto& [id, entry] : list.entries)
    ::unlinkat(entry.dir, entry.name.c_str(), 0);
  list.entries.clear();
}

} // namespace tarn

// Whole-file writes (see whole_file.hpp).
#include "tarn/whole_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "tarn/nul_text.hpp"
#include "tarn/uuid.hpp"

namespace tarn {
namespace {

constexpr int kMaxLinks = 40;        // the kernel's own limit on links in one lookup
constexpr int kMaxNameAttempts = 64; // fresh names tried while each one is taken

std::unexpected<int> failure(int code) {
  return std::unexpected(code);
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

std::expected<FileReplacement, int> FileReplacement::begin_at(int dir, std::string_view name,
                                                              const ReplaceOptions& options) {
  if (name.empty())
    return failure(EISDIR);
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return failure(EINVAL);
  FileReplacement r;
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
    if (!S_ISREG(st.st_mode))
      return failure(ENODEV);
    exists = true;
  } else if (errno != ENOENT) {
    return failure(errno);
  }

  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; r.file_.get() < 0; ++attempt) {
    std::string temp = temp_file_name();
    r.file_ = UniqueFd(::openat(r.dir_.get(), temp.c_str(), kFlags, options.create_mode));
    if (r.file_.get() >= 0)
      r.temp_ = std::move(temp);
    else if (errno != EEXIST || attempt + 1 == kMaxNameAttempts)
      return failure(errno);
  }
  if (exists && !options.mode) {
    // Keeping the owner needs privileges we may not have; the mode is what matters here. The
    // owner goes first: a change of owner may clear set-id bits.
    if (::fchown(r.file_.get(), st.st_uid, st.st_gid) != 0) {
    }
    if (::fchmod(r.file_.get(), st.st_mode & 07777) != 0)
      return failure(errno);
  } else if (options.mode && ::fchmod(r.file_.get(), *options.mode & 07777) != 0) {
    return failure(errno);
  }
  return r;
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
      temp_(std::exchange(other.temp_, std::string())), file_(std::move(other.file_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    temp_ = std::exchange(other.temp_, std::string());
    file_ = std::move(other.file_);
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
  temp_.clear();
}

std::expected<void, int> FileReplacement::commit() {
  if (temp_.empty())
    return failure(EBADF);
  if (::fsync(file_.get()) != 0 || file_.close_checked() != 0) {
    const int code = errno;
    discard();
    return failure(code);
  }
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
    const int code = errno;
    discard();
    return failure(code);
  }
  temp_.clear();
  return {};
}

std::expected<void, int> replace_file_at(int dir, std::string_view name, std::string_view content,
                                         const ReplaceOptions& options) {
  auto r = FileReplacement::begin_at(dir, name, options);
  if (!r)
    return failure(r.error());
  if (auto ok = write_all(r->fd(), content); !ok)
    return ok;
  return r->commit();
}

std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view content,
                                      const ReplaceOptions& options) {
  auto r = FileReplacement::begin(path, options);
  if (!r)
    return failure(r.error());
  if (auto ok = write_all(r->fd(), content); !ok)
    return ok;
  return r->commit();
}

} // namespace tarn

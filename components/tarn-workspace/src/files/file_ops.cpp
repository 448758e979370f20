// File-system operations behind the file commands (see file_ops.hpp).
#include "tarn/workspace/files/file_ops.hpp"
#include "fd_ops.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/utf8.hpp"
#include "tarn/whole_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tarn::workspace {
namespace {

// The code arrives by value, so callers read errno straight after the failing call, before a
// closing descriptor can change it.
WorkspaceError io_at(std::string_view path, int code) {
  return WorkspaceError::io_errno(std::string(path), code);
}

// Owns a file descriptor.
using Fd = ::tarn::UniqueFd;

// Times before 1970 become 0, because casting -1 to the unsigned result would give
// 18446744073709551615.
std::uint64_t unix_seconds(std::int64_t sec) {
  return sec < 0 ? 0 : static_cast<std::uint64_t>(sec);
}

// The three exclusive type flags from a mode that was read without following links.
void type_flags(mode_t mode, bool& is_dir, bool& is_file, bool& is_symlink) {
  is_symlink = S_ISLNK(mode);
  is_dir = S_ISDIR(mode);
  // Whatever is neither a link nor a folder counts as a file, so sockets, pipes and devices do
  // too.
  is_file = !is_symlink && !is_dir;
}

// mkdir -p: succeeds when the directory exists; returns an errno.
int make_dirs(const std::string& path) {
  std::error_code ec;
  // The bool result is ignored because it is false when the folder was already there, which is a
  // success here; only `ec` tells a failure.
  std::filesystem::create_directories(path, ec);
  if (ec)
    return ec.value();
  return 0;
}

} // namespace

// Follows links, so a link whose target is gone answers false, as does any other stat failure. A
// path holding a NUL is turned away first, since c_str() would end at the NUL and test a shorter
// path.
bool path_exists(std::string_view path) {
  if (holds_nul(path))
    return false;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// An existing destination file is replaced in one step, and a move to another file system fails
// with EXDEV since there is no copy fallback. Errors name `from` even when `to` is the cause.
WsResult<void> rename_path(std::string_view from, std::string_view to) {
  for (auto p : {from, to})
    if (auto e = nul_path_error(p))
      return std::unexpected(std::move(*e));
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0)
    return std::unexpected(io_at(from, errno));
  return {};
}

WsResult<void> remove_path(std::string_view path_view, bool recursive) {
  if (auto e = nul_path_error(path_view))
    return std::unexpected(std::move(*e));
  const std::string path(path_view);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(io_at(path, errno));
  struct stat own;
  // lstat describes the entry itself, so a link to a folder takes the unlink branch below and the
  // folder behind it keeps its contents.
  if (::lstat(path.c_str(), &own) != 0)
    return std::unexpected(io_at(path, errno));
  if (S_ISLNK(own.st_mode) || !S_ISDIR(own.st_mode)) {
    // A link is removed itself, whatever it points at.
    if (::unlink(path.c_str()) != 0)
      return std::unexpected(io_at(path, errno));
    return {};
  }
  if (recursive) {
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link since the lstat.
    // remove_contents only borrows the descriptor; `dir` keeps ownership and closes it at the end
    // of this block, before the rmdir.
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
      return std::unexpected(io_at(path, errno));
    if (int e = detail::remove_contents(dir.get()))
      return std::unexpected(io_at(path, e));
  }
  // Without `recursive` this fails on a folder that still has entries. The same failure can follow
  // a recursive run if something was created inside after the emptying.
  if (::rmdir(path.c_str()) != 0)
    return std::unexpected(io_at(path, errno));
  return {};
}

WsResult<void> make_dir(std::string_view path_view, bool recursive) {
  if (auto e = nul_path_error(path_view))
    return std::unexpected(std::move(*e));
  const std::string path(path_view);
  // The recursive form accepts a folder that already exists, while the plain mkdir below reports
  // EEXIST and needs the parent to be there. A recursive failure names the full path, even when an
  // ancestor was the one that failed.
  if (recursive) {
    if (int e = make_dirs(path))
      return std::unexpected(io_at(path, e));
    return {};
  }
  if (::mkdir(path.c_str(), 0777) != 0)
    return std::unexpected(io_at(path, errno));
  return {};
}

WsResult<FileStat> stat_path(std::string_view path_view) {
  if (auto e = nul_path_error(path_view))
    return std::unexpected(std::move(*e));
  const std::string path(path_view);
  struct statx sx;
  // AT_SYMLINK_NOFOLLOW makes the answer describe a link rather than its target, which type_flags
  // needs to report is_symlink at all.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0)
    return std::unexpected(io_at(path, errno));
  FileStat s;
  type_flags(sx.stx_mode, s.is_dir, s.is_file, s.is_symlink);
  s.size = s.is_dir ? 0 : sx.stx_size;
  s.modified = unix_seconds(sx.stx_mtime.tv_sec);
  // Not every file system records a creation time; the returned mask tells whether the field was
  // filled, and 0 stands for unknown.
  s.created = (sx.stx_mask & STATX_BTIME) ? unix_seconds(sx.stx_btime.tv_sec) : 0;
  // Looks at the write bits of owner, group and others, not at what the caller may do: 0444 is
  // read-only, 0644 is not.
  s.readonly = (sx.stx_mode & 0222) == 0;
  return s;
}

// Works in two passes: the names are collected first, then each is examined relative to the same
// open folder, so renaming the folder meanwhile does not disturb the lookups.
WsResult<std::vector<DirEntryInfo>> read_dir(std::string_view path_view) {
  if (auto e = nul_path_error(path_view))
    return std::unexpected(std::move(*e));
  const std::string path(path_view);
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return std::unexpected(io_at(path, errno));
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and `dir`
  // stays open for the fstatat calls.
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (!d)
    return std::unexpected(io_at(path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(d);
  if (err)
    return std::unexpected(io_at(path, err));
  // Keeps a root or trailing slash from being doubled: "/" and "etc" give "/etc", "/tmp" and "a"
  // give "/tmp/a".
  const bool needs_sep = !path.empty() && path.back() != '/';
  std::vector<DirEntryInfo> out;
  out.reserve(names.size());
  for (const auto& raw : names) {
    struct stat st;
    // The lookup needs the raw bytes of the name; the converted text is only for the answer.
    if (::fstatat(dir.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) // removed since the listing was read
        continue;
      return std::unexpected(io_at(path, errno));
    }
    DirEntryInfo info;
    info.name = utf8_lossy(raw);
    info.path = utf8_lossy(path + (needs_sep ? "/" : "") + raw);
    type_flags(st.st_mode, info.is_dir, info.is_file, info.is_symlink);
    info.size = info.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    info.modified = unix_seconds(st.st_mtim.tv_sec);
    out.push_back(std::move(info));
  }
  // Folds ASCII letters only. The unsigned cast places bytes from 0x80 up after ASCII; as signed
  // chars they would compare as negative and come first.
  auto folded_less = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      auto lower = [](char c) {
        return static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
      };
      return lower(x) < lower(y);
    });
  };
  // Folders come first, then names without regard to case. "README" and "readme" compare equal, so
  // their relative order is unspecified.
  std::sort(out.begin(), out.end(), [&](const DirEntryInfo& a, const DirEntryInfo& b) {
    if (a.is_dir != b.is_dir)
      return a.is_dir;
    return folded_less(a.name, b.name);
  });
  return out;
}

WsResult<std::string> read_bytes(std::string_view path_view) {
  if (auto e = nul_path_error(path_view))
    return std::unexpected(std::move(*e));
  const std::string path(path_view);
  auto file = open_for_content(path.c_str());
  if (!file)
    return std::unexpected(WorkspaceError::io(path, IoError::from_open_errno(file.error())));
  // Files under /proc say size 0 and still hold text, so the size is a hint, not the end; a file
  // larger than the memory the system can give fails before it is read.
  auto bytes = read_to_end(file->fd.get(), std::numeric_limits<std::uint64_t>::max(),
                           static_cast<std::size_t>(file->st.st_size));
  if (!bytes)
    return std::unexpected(io_at(path, bytes.error()));
  return std::move(*bytes);
}

// The NUL check and open errors come from read_bytes. Content that is not UTF-8 is refused as a
// whole, with a custom error whose code 0 keeps the "(os error N)" suffix out of its text.
WsResult<std::string> read_text(std::string_view path) {
  auto bytes = read_bytes(path);
  if (!bytes)
    return bytes;
  if (!valid_utf8(*bytes))
    return std::unexpected(WorkspaceError::io(
        std::string(path), IoError::custom("stream did not contain valid UTF-8")));
  return bytes;
}

WsResult<void> write_bytes(std::string_view path_view, std::string_view content,
                           bool create_parents) {
  if (auto e = nul_path_error(path_view))
    return std::unexpected(std::move(*e));
  const std::string path(path_view);
  // A bare name such as "a.txt" has an empty parent, so there is nothing to create. A failure to
  // create folders is reported against the parent, not the file.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && create_parents)
    if (int e = make_dirs(parent))
      return std::unexpected(io_at(parent, e));
  // A link is followed to the file it leads to, which is replaced in its own folder; the link
  // stays a link.
  if (auto ok = replace_file(path, content); !ok)
    return std::unexpected(WorkspaceError::io(path, IoError::from_open_errno(ok.error())));
  return {};
}

// Judges by a zero byte in a single read of up to 8192 bytes, so a later zero goes unnoticed. An
// empty file searches 0 bytes and is not binary; UTF-16 text with ASCII letters is.
WsResult<bool> is_binary_file(std::string_view path_view) {
  if (auto e = nul_path_error(path_view))
    return std::unexpected(std::move(*e));
  const std::string path(path_view);
  auto file = open_for_content(path.c_str());
  if (!file)
    return std::unexpected(WorkspaceError::io(path, IoError::from_open_errno(file.error())));
  char buf[8192];
  ssize_t n;
  do
    n = ::read(file->fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  // Must come before the cast below, which would turn -1 into a huge length for memchr.
  if (n < 0)
    return std::unexpected(io_at(path, errno));
  return std::memchr(buf, 0, static_cast<size_t>(n)) != nullptr;
}

} // namespace tarn::workspace

// The archive operations behind the ZIP commands: pack a folder, list an archive, extract one
// entry. Packing writes to a temporary file beside the target and renames it into place only when
// the archive is complete, so a failure never leaves a broken archive (or destroys an old one).
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/try.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/whole_file.hpp"
#include "tarn/workspace/archive/zip.hpp"
#include "tarn/workspace/files/path_guard.hpp"
#include "zip_format.hpp"

namespace tarn::workspace {
namespace {

constexpr std::size_t kCopyChunk = 8192;

std::string os_cause(int code) {
  return IoError::from_errno(code).text();
}

using Fd = ::tarn::UniqueFd;

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf))
    return {};
  return buf;
}

// The real path of an open file, through /proc.
std::string fd_path(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0)
    return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool inside(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty())
    return false;
  if (path == root)
    return true;
  const std::string prefix = root == "/" ? root : root + "/";
  return path.rfind(prefix, 0) == 0;
}

std::string name_text(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i)
      out.push_back('/');
    out += zipfmt::utf8_lossy(
        {reinterpret_cast<const std::uint8_t*>(parts[i].data()), parts[i].size()});
  }
  return out;
}

struct Packer {
  ZipWriter& writer;
  DosTime when;
  std::string root_real; // the source folder (or file) after following links
  dev_t skip_dev = 0;    // the archive being written
  ino_t skip_ino = 0;
  std::optional<std::pair<dev_t, ino_t>> old_target; // an archive being replaced

  bool skipped(const struct stat& st) const {
    if (st.st_dev == skip_dev && st.st_ino == skip_ino)
      return true;
    return old_target && old_target->first == st.st_dev && old_target->second == st.st_ino;
  }

  std::expected<void, std::string> add_file(const std::string& path, const std::string& name,
                                            bool nofollow) {
    // Opened before the entry starts, so that a file which turns out to lie outside the source
    // folder (a swapped link) leaves no trace in the archive.
    // Without blocking, and left out unless it is still a regular file: a FIFO put in its place
    // since the walk looked must not hold the archive.
    int raw = ::open(path.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0));
    const int open_errno = errno;
    Fd fd(raw);
    if (raw >= 0 && !inside(fd_path(raw), root_real))
      return {};
    if (struct stat st{}; raw >= 0 && (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode)))
      return {};
    if (auto r = writer.start_file(name, when); !r)
      return std::unexpected("Failed to start file: " + r.error().message());
    if (raw < 0)
      return std::unexpected("Failed to open file: " + os_cause(open_errno));
    std::uint8_t buf[kCopyChunk];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected("Failed to write to zip: " + os_cause(errno));
      }
      if (n == 0)
        return {};
      if (auto w = writer.write(buf, static_cast<std::size_t>(n)); !w)
        return std::unexpected("Failed to write to zip: " + w.error());
    }
  }

  std::expected<void, std::string> add_dir(const std::string& name) {
    if (auto r = writer.add_directory(name, when); !r)
      return std::unexpected("Failed to add directory: " + r.error().message());
    return {};
  }

  // One walked path below the root: `parts` is its relative name.
  std::expected<void, std::string> visit(const std::string& path, std::vector<std::string>& parts) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0)
      return {}; // vanished
    const std::string name = name_text(parts);
    if (S_ISLNK(lst.st_mode)) {
      // Links are not followed into. One that resolves outside the source folder is left out, so
      // nothing from outside enters the archive; a dangling one is a directory entry as before.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0)
        return add_dir(name);
      if (!inside(real_path(path), root_real) || skipped(st))
        return {};
      if (S_ISREG(st.st_mode))
        return add_file(path, name, false);
      if (!S_ISDIR(st.st_mode))
        return {}; // a FIFO, socket or device has no content to pack
      return add_dir(name);
    }
    if (skipped(lst))
      return {};
    if (S_ISREG(lst.st_mode))
      return add_file(path, name, true);
    if (!S_ISDIR(lst.st_mode))
      return {};
    TARN_TRY(add_dir(name));
    return descend(path, parts);
  }

  // Lists the folder completely before visiting its children, so at most one folder handle is
  // open at a time; children come in the order the file system lists them.
  std::expected<void, std::string> descend(const std::string& dir,
                                           std::vector<std::string>& parts) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
          names.push_back(std::move(n));
      }
      ::closedir(d);
    }
    for (const std::string& n : names) {
      parts.push_back(n);
      auto r = visit(dir == "/" ? "/" + n : dir + "/" + n, parts);
      parts.pop_back();
      if (!r)
        return r;
    }
    return {};
  }
};

} // namespace

std::expected<void, std::string> zip_create_folder(const std::string& source_dir,
                                                   const std::string& zip_path) {
  if (holds_nul(source_dir) || holds_nul(zip_path))
    return std::unexpected("Failed to create zip: " + std::string(kPathNulText));
  struct stat target {};
  std::optional<std::pair<dev_t, ino_t>> old_target;
  if (::stat(zip_path.c_str(), &target) == 0)
    old_target = std::pair{target.st_dev, target.st_ino};
  auto out = FileReplacement::begin(zip_path);
  if (!out)
    return std::unexpected("Failed to create zip: " + IoError::from_open_errno(out.error()).text());

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ZipWriter writer(out->fd());
  Packer packer{writer, dos_time_from_unix(now), {}, 0, 0, old_target};
  struct stat self {};
  ::fstat(out->fd(), &self);
  packer.skip_dev = self.st_dev;
  packer.skip_ino = self.st_ino;

  struct stat root {};
  if (::stat(source_dir.c_str(), &root) == 0) {
    packer.root_real = real_path(source_dir);
    std::vector<std::string> parts;
    if (S_ISREG(root.st_mode)) {
      if (!packer.skipped(root))
        TARN_TRY(packer.add_file(source_dir, "", false));
    } else if (S_ISDIR(root.st_mode)) {
      TARN_TRY(packer.descend(source_dir, parts));
    } else {
      return std::unexpected("Failed to create zip: " + std::string(kNotRegularFileText));
    }
  }
  if (auto r = writer.finish(); !r)
    return std::unexpected("Failed to finish zip: " + r.error().message());
  if (auto ok = out->commit(); !ok)
    return std::unexpected("Failed to finish zip: " +
                           ZipError::io(IoError::from_open_errno(ok.error()).text()).message());
  return {};
}

std::expected<std::vector<ZipEntry>, std::string> zip_list_entries(const std::string& path) {
  auto source = open_zip_file(path);
  if (!source)
    return std::unexpected("Failed to open zip: " + source.error());
  auto reader = ZipReader::open(std::move(*source));
  if (!reader)
    return std::unexpected("Failed to read zip: " + reader.error().message());
  for (std::size_t i = 0; i < reader->entries().size(); ++i)
    if (auto e = reader->open_entry(i); !e)
      return std::unexpected("Failed to read zip entry: " + e.error().message());
  return reader->entries();
}

std::expected<std::vector<std::uint8_t>, std::string>
zip_extract_entry(const std::string& zip_path, const std::string& entry_name) {
  if (entry_name.find("..") != std::string::npos ||
      (!entry_name.empty() && (entry_name[0] == '/' || entry_name[0] == '\\')))
    return std::unexpected(
        std::string("Invalid zip entry name: must not contain '..' or start with '/'"));
  auto source = open_zip_file(zip_path);
  if (!source)
    return std::unexpected("Failed to open zip: " + source.error());
  auto reader = ZipReader::open(std::move(*source));
  if (!reader)
    return std::unexpected("Failed to read zip: " + reader.error().message());
  auto index = reader->find(entry_name);
  if (!index)
    return std::unexpected("Entry not found: " + ZipError{ZipError::Kind::not_found, {}}.message());
  auto start = reader->open_entry(*index);
  if (!start)
    return std::unexpected("Entry not found: " + start.error().message());
  const ZipEntry& entry = reader->entries()[*index];
  if (entry.size > kZipExtractLimit)
    return std::unexpected("Zip entry too large: " + std::to_string(entry.size) +
                           " bytes (limit: " + std::to_string(kZipExtractLimit) + " bytes)");
  auto bytes = reader->read_entry(*index, *start, kZipExtractLimit + 1);
  if (!bytes)
    return std::unexpected("Failed to read entry: " + bytes.error());
  // An entry that decompresses past the limit despite its recorded size is refused the same way.
  if (bytes->size() > kZipExtractLimit)
    return std::unexpected("Zip entry too large: " + std::to_string(bytes->size()) +
                           " bytes (limit: " + std::to_string(kZipExtractLimit) + " bytes)");
  return std::move(*bytes);
}

} // namespace tarn::workspace

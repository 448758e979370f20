// The core's own files below its data folders (see data_files.hpp).
#include "tarn/data_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tarn/nul_text.hpp"
#include "tarn/open_at.hpp"

namespace tarn {
namespace {

// A link met on the way (RESOLVE_NO_SYMLINKS, O_NOFOLLOW) is what the refusal is about.
int refusal_of(int code) {
  // ENODEV is the code that read_error_text words as not a regular file; other codes pass
  // unchanged.
  return code == ELOOP ? ENODEV : code;
}

std::expected<UniqueFd, int> open_base(const std::filesystem::path& base) {
  if (base.empty() || holds_nul(base.native()))
    return std::unexpected(EINVAL);
  // Links in the base path itself are followed; only what lies below it is held to the no-links
  // lookup.
  UniqueFd fd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(errno);
  return fd;
}

} // namespace

// Walks `below` one part at a time, each looked up from the folder opened before it, so a link at
// any level is refused. An empty `below` gives the base itself.
std::expected<UniqueFd, int> open_data_folder(const std::filesystem::path& base,
                                              std::string_view below, bool create, mode_t mode) {
  if (below.find('\0') != std::string_view::npos)
    return std::unexpected(EINVAL);
  auto at = open_base(base);
  if (!at)
    return at;
  std::size_t i = 0;
  while (i < below.size()) {
    std::size_t j = below.find('/', i);
    if (j == std::string_view::npos)
      j = below.size();
    const std::string part(below.substr(i, j - i));
    i = j + 1;
    // Extra slashes give empty parts: "a//b/" visits a, then b. A ".." is not skipped, and the
    // beneath lookup refuses it.
    if (part.empty() || part == ".")
      continue;
    // EEXIST passes whatever stands at the name, since the open that follows demands a real
    // folder.
    if (create && ::mkdirat(at->get(), part.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    UniqueFd next(
        open_at(at->get(), part.c_str(), O_PATH | O_DIRECTORY, 0, Lookup::beneath_no_links));
    if (next.get() < 0)
      return std::unexpected(refusal_of(errno));
    *at = std::move(next);
  }
  return at;
}

std::expected<ContentFile, int> open_data_file_at(int dir, std::string_view below, int flags,
                                                  mode_t mode) {
  if (below.empty())
    return std::unexpected(EISDIR);
  if (below.find('\0') != std::string_view::npos)
    return std::unexpected(EINVAL);
  // A link as the last part is refused by its mode in the O_PATH probe; one further up fails with
  // ELOOP, which refusal_of turns into the same ENODEV.
  auto file = open_content_at(dir, std::string(below).c_str(), flags | O_NOFOLLOW,
                              Lookup::beneath_no_links, AcceptFolders::no, mode);
  if (!file)
    return std::unexpected(refusal_of(file.error()));
  return file;
}

std::expected<ContentFile, int> open_data_file(const std::filesystem::path& base,
                                               std::string_view below, int flags, mode_t mode) {
  auto dir = open_base(base);
  if (!dir)
    return std::unexpected(dir.error());
  return open_data_file_at(dir->get(), below, flags, mode);
}

} // namespace tarn

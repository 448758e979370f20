// Whole-file writes: the one way the core replaces what a file holds. The new content goes to a
// temporary file of its own in the target's folder, which is flushed and renamed over the target,
// so a reader sees the old file or the new one and a failure leaves the old content.
//
// The temporary name is short, random and never built from the target's name, so every name the
// system accepts can be written and two writers (two cores on one data folder) never share one.
// It is created exclusively without following a link or blocking, so nothing planted under some
// name is written through, and it is removed on every failure. A target that exists and is not a
// regular file (a FIFO, socket, device or folder) is refused and left as it was. Failures are
// errno values; ENODEV stands for "not a regular file" (read_error_text gives the texts).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/unique_fd.hpp"
#include "tarn/write_all.hpp"

namespace tarn {

inline constexpr std::size_t kMaxTempNameBytes = 32;

// A fresh temporary name: ".tarn-" + 16 random hexadecimal digits + ".tmp" (26 bytes).
std::string temp_file_name();

enum class TargetLink {
  follow, // the file the link leads to (which may not exist yet) is written; the link stays
  refuse, // a link counts as not a regular file: for the core's own files and checked paths
};

struct ReplaceOptions {
  // The written file's permission bits, whatever the target had.
  std::optional<mode_t> mode;
  // The bits of a file that did not exist, less the umask; an existing file keeps its own bits
  // (and its owner, where that is allowed).
  mode_t create_mode = 0666;
  TargetLink link = TargetLink::follow;
};

// One replacement in progress: fill the temporary file through fd(), then commit(). Dropped
// without a commit, the temporary file is removed and the target stays as it was.
class FileReplacement {
public:
  // Replaces `name` in the open folder `dir` (any descriptor of it, O_PATH included).
  static std::expected<FileReplacement, int> begin_at(int dir, std::string_view name,
                                                      const ReplaceOptions& options = {});
  // Replaces the file `path` names; the folders on the way are looked up as the system does.
  static std::expected<FileReplacement, int> begin(const std::filesystem::path& path,
                                                   const ReplaceOptions& options = {});

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) noexcept;
  ~FileReplacement();

  // The temporary file, open for reading and writing.
  int fd() const { return file_.get(); }
  // Flushes the temporary file to disk and renames it over the target.
  std::expected<void, int> commit();

private:
  FileReplacement() = default;
  void discard();

  UniqueFd dir_;
  std::string name_;
  std::string temp_;
  UniqueFd file_;
};

// The whole replacement with `content`.
std::expected<void, int> replace_file_at(int dir, std::string_view name, std::string_view content,
                                         const ReplaceOptions& options = {});
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view content,
                                      const ReplaceOptions& options = {});

} // namespace tarn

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
//
// The target decides what a write may do, as writing into it would: an existing file is first
// opened for writing (no truncation), and when that is refused (its permission, a read-only
// mount, an immutable file) the write fails with that errno and nothing changes. Where a rename
// would change what the target is (a second hard link, an owner or group the process cannot give
// a new file, a mount on the file, extended attributes or ACLs that cannot be copied, a folder
// where no temporary file can be made) the content is written in place through that descriptor
// instead: room for the new length is taken first, then the file is written, cut to its length
// and flushed. Only that write gives up being atomic. Otherwise the new file keeps the target's
// mode, owner, ACLs and extended attributes.
//
// A write that must not replace (`overwrite` false) creates the file in one atomic step (a
// rename that refuses an existing name, else a hard link, else an exclusive create): EEXIST
// when anything stands at the name, also when it appeared after the write began.
//
// Temporary files still open are listed, so that the core's end removes them
// (remove_open_temporaries).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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
  // False: only a file that does not exist yet is written (EEXIST otherwise).
  bool overwrite = true;
};

// One replacement in progress: fill the file behind fd() from its start, then commit(). Dropped
// without a commit, nothing is changed and the temporary file is removed.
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

  // Where the new content goes, open for reading and writing: the temporary file, or for a write
  // in place a file without a name that commit() copies into the target.
  int fd() const { return file_.get(); }
  // Whether the target is written in place rather than replaced.
  bool in_place() const { return in_place_; }
  // Flushes the new content to disk and puts it in the target's place.
  std::expected<void, int> commit();

private:
  friend std::expected<void, int> replace_file_at(int, std::string_view, std::string_view,
                                                  const ReplaceOptions&);
  FileReplacement() = default;
  static std::expected<FileReplacement, int> prepare(int dir, std::string_view name,
                                                     const ReplaceOptions& options, bool staged);
  std::expected<void, int> make_temporary(const ReplaceOptions& options);
  std::expected<void, int> commit_new();
  void discard();

  UniqueFd dir_;
  std::string name_;
  std::string temp_;         // the temporary file's name; empty for a write in place
  UniqueFd file_;            // the temporary file, or the staging file of a write in place
  UniqueFd target_;          // the existing target, open for writing
  std::uint64_t listed_ = 0; // the temporary file's entry among the open ones
  bool overwrite_ = true;
  bool in_place_ = false;
};

// The whole replacement with `content`.
std::expected<void, int> replace_file_at(int dir, std::string_view name, std::string_view content,
                                         const ReplaceOptions& options = {});
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view content,
                                      const ReplaceOptions& options = {});

// Removes every temporary file of a replacement still in progress; replacements begun afterwards
// fail with ECANCELED. For the core's end: nothing it made stays behind in a user's folder.
void remove_open_temporaries();

} // namespace tarn

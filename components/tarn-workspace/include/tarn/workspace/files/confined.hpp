// Paths confined to a root folder, for callers that must never touch anything outside it (the
// agent's tools, the extension host's file functions, the browser's file pages).
//
// `confine` resolves a path below a root the way the kernel will, link by link, and admits it
// only when the folder holding its last component and the file it names (its final link followed,
// whether or not that file exists yet) both lie inside the root. The operations below then act
// through descriptors opened beneath the root with openat2 and RESOLVE_BENEATH, so a link swapped
// in after the check cannot lead outside either: the open fails instead. Reads open without
// blocking and refuse what is not a regular file or a folder before reading anything.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/read_file.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/whole_file.hpp"
#include "tarn/workspace/files/path_guard.hpp"

namespace tarn::workspace {

// The refusal of a FIFO, socket or device where a file's content is wanted.
inline constexpr std::string_view kNotRegularFile = kNotRegularFileText;

// A path admitted by `confine`. The relative forms are below the root, their components joined
// by "/", and "" is the root itself; their existing part holds no link.
struct ConfinedPath {
  std::string root;   // the root's real path (as given when it cannot be resolved)
  std::string parent; // the folder holding the last component
  std::string name;   // the last component as written; empty for the root itself
  std::string target; // what the path names: its final link followed
};

// Resolves `below` ("/"-separated, relative to `root`; "." is skipped and ".." steps back) inside
// `root`. Nothing when it climbs above the root, leads outside it through a link, meets a chain
// of more than 40 links, or when either text holds a NUL byte.
std::optional<ConfinedPath> confine(std::string_view root, std::string_view below);

// True when the components of `path` start with those of `root` (a trailing separator of the root
// ignored). Lexical only: nothing is resolved.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);
// An absolute, lexically normalised `path` confined below `root`: nothing when its components do
// not start with the root's, otherwise `confine` of the rest.
std::optional<ConfinedPath> confine_path(const std::filesystem::path& root,
                                         const std::filesystem::path& path);

// `relative` opened beneath `root` with openat2 and RESOLVE_BENEATH (O_CLOEXEC added); a way out
// of the root fails with EXDEV. The errno on failure.
std::expected<UniqueFd, int> open_beneath(std::string_view root, std::string_view relative,
                                          int flags, mode_t mode = 0);

// What a confined path names, opened for reading without blocking and without following a final
// link, with its status: a regular file or a folder (reading a folder fails as the system says);
// anything else fails with "not a regular file".
struct ReadableFile {
  UniqueFd fd;
  struct stat st {};
};
std::expected<ReadableFile, IoError> open_for_reading(const ConfinedPath& path);
// The same for a path below `root` that a walk of the root found ("/"-separated, no links
// expected on the way: one put there meanwhile fails the open if it leads outside).
std::expected<ReadableFile, IoError> open_for_reading(std::string_view root,
                                                      std::string_view relative);
// A file that a walk of `root` reported by its full path (the root's text, "/", the part below
// the root; or the root itself when the root is a file): the folder holding it, opened beneath
// the root, and its name. EXDEV when the path is not of that form or leads outside by now.
struct FoundFile {
  UniqueFd dir;
  std::string name;
};
std::expected<FoundFile, int> open_found_file(std::string_view root, std::string_view path);
// The whole content of such a file, opened beneath the root without following a final link or
// blocking; what is not a regular file fails with "not a regular file", a file over `max_bytes`
// with EFBIG.
std::expected<std::string, IoError> read_found_file(std::string_view root, std::string_view path,
                                                    std::uint64_t max_bytes = kMaxWholeFileBytes);
// The same for a FoundFile already open.
std::expected<std::string, IoError> read_found_file(const FoundFile& file,
                                                    std::uint64_t max_bytes = kMaxWholeFileBytes);

// The whole content of what a confined path names, opened as above.
std::expected<std::string, IoError> read_confined(const ConfinedPath& path);
std::expected<std::string, IoError> read_confined(std::string_view root, std::string_view relative);

// Replaces what a confined path names by the whole-file writer (whole_file.hpp): the content
// goes to a new file in the same folder, which is flushed and renamed over it, keeping an
// existing file's mode, owner and attributes, so a failure leaves the old content; a file the
// process may not write is refused with the system's text, and one that a rename would change
// (hard links, another owner, a mount) is written in place. What stands there and is not a
// regular file (a link put there since the check included) fails with "not a regular file" and
// stays as it was. Missing folders on the way are created when asked; otherwise a missing folder
// is the system's error. With `overwrite` false only a new file is made: anything at the name,
// also what appeared after the check, fails with EEXIST and is left untouched.
std::expected<void, IoError> write_confined(const ConfinedPath& path, std::string_view content,
                                            bool create_parents, bool overwrite = true);
// The same for content written in pieces: fill the replacement's fd(), then commit().
std::expected<FileReplacement, IoError> begin_write_confined(const ConfinedPath& path,
                                                             bool create_parents);
// The same with the content of the regular file `from` names, and its permission bits.
std::expected<void, IoError> copy_confined(const ConfinedPath& from, const ConfinedPath& to);
// Creates what a confined path names as a folder, with every missing folder above it.
std::expected<void, IoError> make_dirs_confined(const ConfinedPath& path);
// The status of what a confined path names (its final link followed).
std::expected<struct statx, IoError> stat_confined(const ConfinedPath& path, unsigned mask);
// The folder a confined path names, opened for listing.
std::expected<UniqueFd, IoError> open_dir_confined(const ConfinedPath& path);

// Operations on the entry itself (the last component as written; a link is never followed).
// The entry's own status.
std::expected<struct stat, IoError> stat_entry(const ConfinedPath& path);
enum class RemoveKind { file, folder, tree };
// Unlinks a file or link, removes an empty folder, or removes a folder with everything in it
// (links inside are unlinked, never followed).
std::expected<void, IoError> remove_entry(const ConfinedPath& path, RemoveKind kind);
// Moves the entry `from` to `to`; with `no_replace` an existing entry at `to` fails with EEXIST,
// otherwise it is replaced. `create_parents` first creates the missing folders above `to`.
std::expected<void, IoError> rename_entry(const ConfinedPath& from, const ConfinedPath& to,
                                          bool no_replace, bool create_parents);

} // namespace tarn::workspace

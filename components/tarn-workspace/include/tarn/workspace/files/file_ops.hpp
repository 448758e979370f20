// File-system operations behind the file commands: existence, rename, remove, mkdir, metadata,
// directory listings, whole-file reads and atomic whole-file writes, and the binary sniff. Paths
// are native (POSIX) paths used exactly as passed; failures are WorkspaceError::Io at the path the
// operation was given.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/workspace/files/path_guard.hpp"

namespace tarn::workspace {

template <class T> using WsResult = std::expected<T, WorkspaceError>;

struct FileStat {
  std::uint64_t size = 0;
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  std::uint64_t modified = 0;
  std::uint64_t created = 0;
  bool readonly = false;
};

struct DirEntryInfo {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

// Whether the path can be looked up, following symbolic links.
bool path_exists(std::string_view path);

// One rename(2); replaces an existing file at `to`. The error's path is `from`.
WsResult<void> rename_path(std::string_view from, std::string_view to);

// Removes a file or a directory (with its contents when recursive). The path must resolve
// (a dangling link fails), but a symbolic link is itself unlinked and never followed.
WsResult<void> remove_path(std::string_view path, bool recursive);

WsResult<void> make_dir(std::string_view path, bool recursive);

// Metadata of the path itself (a final link is reported, not followed).
WsResult<FileStat> stat_path(std::string_view path);

// The entries but "." and "..": directories first, then by ASCII-case-folded name.
WsResult<std::vector<DirEntryInfo>> read_dir(std::string_view path);

WsResult<std::string> read_bytes(std::string_view path);
// As read_bytes, failing with "stream did not contain valid UTF-8" for invalid text.
WsResult<std::string> read_text(std::string_view path);

// Creates missing parent folders (unless told not to: a missing parent is then the system's
// error), then replaces the file's content atomically: the bytes go to a temporary file of its
// own in the same folder, which is flushed and renamed over the target, keeping the target's
// permission bits. A target that is a link is followed to its file, which is replaced in its own
// folder (the link stays); one that is not a regular file fails with "not a regular file" and is
// left as it was. On failure the old content stays and the temporary file is removed.
WsResult<void> write_bytes(std::string_view path, std::string_view content,
                           bool create_parents = true);

// True when the first read of up to 8192 bytes holds a NUL byte.
WsResult<bool> is_binary_file(std::string_view path);

} // namespace tarn::workspace

// Opening and reading files whose content is wanted.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarn/open_at.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn {

// The cause given for a FIFO, socket or device where a file's content is wanted.
inline constexpr std::string_view kNotRegularFileText = "not a regular file";

// The most read_whole_file takes in by default: the files it reads are settings, manifests,
// grammars and the like, so a bigger one is a mistake or a hostile workspace, not data.
inline constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{1} << 30;

// A file opened for reading, with the status of the open descriptor.
struct ContentFile {
  UniqueFd fd;
  struct stat st {};
};

enum class AcceptFolders : bool { no, yes };

// What `path` names (links followed), opened for reading without blocking, or the errno of the
// failure: EINVAL for a path holding a NUL byte (never opened), ENODEV for what is not a regular
// file (kNotRegularFileText: a FIFO would block a read for ever, a device like /dev/zero never
// ends, and opening one may act on it), EISDIR for a folder unless folders are accepted. The type
// is judged before the open and again on the open descriptor, so nothing swapped in meanwhile is
// read. Regular files of size 0 that grow when read (/proc files) are accepted.
std::expected<ContentFile, int> open_for_content(const char* path,
                                                 AcceptFolders folders = AcceptFolders::no);
std::expected<ContentFile, int> open_for_content(const std::filesystem::path& path,
                                                 AcceptFolders folders = AcceptFolders::no);

// The general form: `path` opened relative to the open folder `dir` under `lookup`, with `flags`
// (O_NONBLOCK and O_NOCTTY added; O_NOFOLLOW refuses a final link; O_CREAT makes a missing file
// with `mode`), judged as above before and after the open.
std::expected<ContentFile, int> open_content_at(int dir, const char* path, int flags, Lookup lookup,
                                                AcceptFolders folders = AcceptFolders::no,
                                                mode_t mode = 0);

// The cause of a failure of open_for_content or read_whole_file as the system writes it:
// "not a regular file" for ENODEV, "No such file or directory (os error 2)" and the like otherwise.
std::string read_error_text(int code);

// What is left to read of an open file, or the errno of the failure: EFBIG once more than
// `max_bytes` came, ENOMEM when the system cannot give the room it needs (memory_room.hpp).
// `size_hint` (a file's size) is room taken first, so a file larger than memory fails before
// anything is read; a buffer left larger than its content gives the rest back.
std::expected<std::string, int> read_to_end(int fd, std::uint64_t max_bytes = kMaxWholeFileBytes,
                                            std::size_t size_hint = 0);

// The file's bytes, or the errno of the failure: those of open_for_content, and EFBIG for a file
// over `max_bytes`. No more than `max_bytes` + 1 bytes are read.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes = kMaxWholeFileBytes);

} // namespace tarn

// Reads a whole file into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tarn {

// The most read_whole_file takes in by default: the files it reads are settings, manifests,
// grammars and the like, so a bigger one is a mistake or a hostile workspace, not data.
inline constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{1} << 30;

// The file's bytes, or the errno of the failure: EINVAL for a path holding a NUL byte (never
// opened), EISDIR for a folder, ENODEV for what is not a regular file (a FIFO would block the
// read for ever and a device like /dev/zero never ends), EFBIG for a file over `max_bytes`.
// The open never waits for a FIFO's writer, and no more than `max_bytes` + 1 bytes are read.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes = kMaxWholeFileBytes);

} // namespace tarn

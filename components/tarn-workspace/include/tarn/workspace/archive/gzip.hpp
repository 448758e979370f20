// Single-member gzip (RFC 1952) over zlib's raw deflate: a fixed header (no name, no time, OS 255)
// on encode; a strict header, CRC-32 and length check and a 100 MiB output cap on decode.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarn::workspace {

inline constexpr std::size_t kGzipOutputLimit = 104857600;

// Errors: "Compression error: <cause>" or "Compression finish error: <cause>".
std::expected<std::vector<std::uint8_t>, std::string>
gzip_encode(std::span<const std::uint8_t> data);

// Decodes the first member; bytes after its trailer are ignored. Errors: "Decompression error: "
// + cause, or "Decompressed data exceeds 100 MB limit". `limit` exists for tests and fuzzing.
std::expected<std::vector<std::uint8_t>, std::string>
gzip_decode(std::span<const std::uint8_t> data, std::size_t limit = kGzipOutputLimit);

} // namespace tarn::workspace

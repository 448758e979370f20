// Digests for the hash commands: MD5 and SHA-256 of byte arrays and of files (streamed through one
// 64 KiB buffer), and the SipHash-1-3 content fingerprint of a file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tarn::workspace {

std::string md5_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::span<const std::uint8_t> data);

// SipHash-1-3 under the given 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

enum class FileDigest { md5, sha256 };

// Streams the file through the digest. Errors are the command texts ("Failed to open file: ...",
// "Failed to read file: ...").
std::expected<std::string, std::string> file_digest_hex(const std::string& path, FileDigest kind);

struct FileHashes {
  std::string path;
  std::string sha256;
  std::string md5;
  std::uint64_t size = 0;
};

// Both digests in one read, with the length seen when the file was opened.
std::expected<FileHashes, std::string> file_hashes(const std::string& path);

// The content fingerprint: SipHash-1-3, zero key, over the 8-byte little-endian length followed by
// the bytes, as lowercase hex without leading zeros.
std::expected<std::string, std::string> file_fingerprint(const std::string& path);

} // namespace tarn::workspace

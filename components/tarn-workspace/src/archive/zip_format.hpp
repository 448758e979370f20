// Record layouts and little-endian helpers shared by the ZIP reader and writer.
#pragma once

#include "tarn/utf8.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace tarn::workspace::zipfmt {

// Gives the constants and byte readers with which ZIP records are taken apart. The signatures are
// written as le32 returns them, so the bytes 50 4b 03 04 compare equal to 0x04034b50.
inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEocdSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// These sizes cover the fixed part of each record. Names, extra fields and comments follow it,
// with their lengths stored inside the fixed part.
inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEocdSize = 22;
inline constexpr std::size_t kZip64EocdSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagLzmaEos = 0x0002;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodDeflate64 = 9;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodLzma = 14;
inline constexpr std::uint16_t kMethodZstd = 93;
inline constexpr std::uint16_t kMethodXz = 95;

// The readers check no bounds, so the caller must have 2, 4 or 8 bytes at p. They work bytewise,
// so p needs no alignment.
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
// The low half comes first, and it is widened before the shift by 32.
inline std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32);
}

// UTF-8 with every maximal invalid sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::span<const std::uint8_t> s) {
  return ::tarn::utf8_lossy(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

} // namespace tarn::workspace::zipfmt

// Record layouts and little-endian helpers shared by the ZIP reader and writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarn::workspace::zipfmt {

// Gives names to the ZIP signatures, fixed record sizes, flag bits and method numbers, and turns
// raw bytes into integers and clean UTF-8. The sizes cover only the fixed part of each record, so
// variable fields such as names come on top. The le helpers do no bounds check: the caller must
// have 2, 4 or 8 readable bytes at p.
inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEocdSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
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

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign bit
// of an int. Bytes 50 4b 03 04 give 0x04034b50, which is kLocalSig.
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32);
}

// UTF-8 with every maximal invalid sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::span<const std::uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // A need of 0 marks a byte that cannot start a sequence: a stray continuation byte, the
    // overlong leads C0 and C1, or F5 and above.
    std::size_t need = 0;
    // These bounds apply to the second byte only. The narrowed ones below shut out overlong forms
    // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0)
        lo = 0xa0;
      if (b == 0xed)
        hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0)
        lo = 0x90;
      if (b == 0xf4)
        hi = 0x8f;
    }
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= n || s[j] < (k == 0 ? lo : 0x80) || s[j] > (k == 0 ? hi : 0xbf))
        ok = false;
      if (!ok)
        break;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(s.data() + i), j - i);
      i = j;
    } else {
      out += "\xEF\xBF\xBD";
      // On failure j rests on the offending byte, which is then read again as a possible start: E2
      // 82 41 becomes one U+FFFD followed by 'A'.
      i = std::max(j, i + 1);
    }
  }
  return out;
}

} // namespace tarn::workspace::zipfmt

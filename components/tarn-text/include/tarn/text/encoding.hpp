// The encoding guess of a byte string and the file summary built on it: line, word and character
// counts of the text read as UTF-8, the byte-order mark and the line-ending kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/text/line_ending.hpp"

namespace tarn::text {

enum class TextEncoding : std::uint8_t {
  Utf8 = 0,
  Utf8Bom = 1,
  Utf16Le = 2,
  Utf16Be = 3,
  Iso8859_1 = 4,
  Iso8859_2 = 5,
  Iso8859_15 = 6,
  Windows1250 = 7,
  Windows1251 = 8,
  Windows1252 = 9,
  ShiftJis = 10,
  EucJp = 11,
  Gbk = 12,
  Gb18030 = 13,
  Big5 = 14,
  EucKr = 15,
  Koi8R = 16,
  MacRoman = 17,
  Ascii = 18,
};

std::string_view encoding_name(TextEncoding e);

// BOMs, UTF-16 zero-byte patterns, ASCII, well-formed UTF-8, then Shift JIS and GBK by lead and
// trail bytes; ISO 8859-1 when nothing fits.
TextEncoding detect_encoding(std::string_view bytes);

struct FileSummary {
  std::uint64_t line_count = 0;
  std::uint64_t word_count = 0;
  std::uint64_t char_count = 0;
  bool has_bom = false;
  std::string likely_encoding;
  std::string line_endings;
};

// Summarises a file's bytes: a UTF-8 BOM is dropped, the rest decoded as UTF-8 (lossily).
FileSummary summarize(std::string_view bytes);

} // namespace tarn::text

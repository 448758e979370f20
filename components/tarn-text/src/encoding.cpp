// Encoding guess and file summary (see encoding.hpp).
#include "tarn/text/encoding.hpp"

#include "tarn/text/buffer.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::text {

// Guesses the encoding of raw bytes and summarizes a file from them. The guess tries byte order
// marks, the position of zero bytes, plain ASCII, well-formed UTF-8 and then two counting
// heuristics, falling back to ISO 8859-1. The summary makes that guess first, decodes the bytes
// into a line buffer, counts over it and turns the enum values into display names.
std::string_view encoding_name(TextEncoding e) {
  static constexpr std::string_view kNames[] = {
      "UTF-8",      "UTF-8 with BOM", "UTF-16 LE",    "UTF-16 BE",    "ISO 8859-1",
      "ISO 8859-2", "ISO 8859-15",    "Windows 1250", "Windows 1251", "Windows 1252",
      "Shift JIS",  "EUC-JP",         "GBK",          "GB18030",      "Big5",
      "EUC-KR",     "KOI8-R",         "Mac Roman",    "ASCII",
  };
  // The enum value is the index, so the table must follow the order of the enumerators.
  return kNames[static_cast<size_t>(e)];
}

namespace {

unsigned char at(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool looks_shift_jis(std::string_view b) {
  size_t valid = 0, invalid = 0;
  for (size_t i = 0; i < b.size();) {
    const unsigned char c = at(b, i);
    if (c < 0x80) {
      ++i;
    } else if (c == 0x80 || c == 0xA0 || c >= 0xF0) {
      ++invalid;
      ++i;
    } else if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF)) {
      if (i + 1 >= b.size()) {
        ++invalid;
        break;
      }
      const unsigned char t = at(b, i + 1);
      if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC)) {
        ++valid;
        i += 2;
      } else {
        // Moves one byte only, so the rejected second byte is examined again as a possible first
        // byte.
        ++invalid;
        ++i;
      }
    } else { // 0xA1 to 0xDF: single-byte katakana
      ++valid;
      ++i;
    }
  }
  // The division is integral: 7 valid characters tolerate 1 invalid (7 / 4 = 1), 3 tolerate none.
  // Without valid > 0, pure ASCII would pass as 0 <= 0.
  return valid > 0 && invalid <= valid / 4;
}

bool looks_gbk(std::string_view b) {
  size_t valid = 0, invalid = 0;
  for (size_t i = 0; i < b.size();) {
    const unsigned char c = at(b, i);
    if (c < 0x80) {
      ++i;
    } else if (c == 0x80 || c == 0xFF) {
      ++invalid;
      ++i;
    } else {
      if (i + 1 >= b.size()) {
        ++invalid;
        break;
      }
      const unsigned char t = at(b, i + 1);
      if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
        ++valid;
        i += 2;
      } else {
        ++invalid;
        ++i;
      }
    }
  }
  return valid > 0 && invalid <= valid / 4;
}

} // namespace

TextEncoding detect_encoding(std::string_view b) {
  const size_t n = b.size();
  if (n >= 3 && at(b, 0) == 0xEF && at(b, 1) == 0xBB && at(b, 2) == 0xBF)
    return TextEncoding::Utf8Bom;
  if (n >= 2) {
    if (at(b, 0) == 0xFE && at(b, 1) == 0xFF)
      return TextEncoding::Utf16Be;
    if (at(b, 0) == 0xFF && at(b, 1) == 0xFE)
      return TextEncoding::Utf16Le;
    size_t even = 0, odd = 0;
    for (size_t i = 0; i < n; ++i)
      if (b[i] == 0)
        ++(i % 2 == 0 ? even : odd);
    // ASCII characters in UTF-16 have a zero byte, at even offsets in big endian and odd ones in
    // little endian. For 20 bytes q is 3, so 4 zeros of one parity decide. This precedes the ASCII
    // test, which zero bytes would pass.
    const size_t q = n / 6;
    if (even > q && odd == 0)
      return TextEncoding::Utf16Be;
    if (even == 0 && odd > q)
      return TextEncoding::Utf16Le;
  }
  bool ascii = true;
  for (unsigned char c : b)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii)
    return TextEncoding::Ascii;
  if (is_valid_utf8(b))
    return TextEncoding::Utf8;
  // Must precede the GBK test, which accepts the same two-byte sequences.
  if (looks_shift_jis(b))
    return TextEncoding::ShiftJis;
  if (looks_gbk(b))
    return TextEncoding::Gbk;
  return TextEncoding::Iso8859_1;
}

FileSummary summarize(std::string_view bytes) {
  const TextEncoding enc = detect_encoding(bytes);
  // Dropped before decoding so that the mark is not counted as a character; enc still records it.
  if (enc == TextEncoding::Utf8Bom)
    bytes.remove_prefix(3);
  const TextBuffer buffer = TextBuffer::from_text(decode_utf8_lossy(bytes));
  FileSummary s;
  s.line_count = buffer.line_count();
  s.char_count = buffer.char_count();
  for (size_t i = 0; i < buffer.line_count(); ++i)
    for (const auto& t : tokenize_line(buffer.line_text(i)))
      if (t.kind == CharClass::Word)
        ++s.word_count;
  s.has_bom = enc == TextEncoding::Utf8Bom;
  s.likely_encoding = encoding_name(enc);
  s.line_endings = line_ending_name(buffer.line_ending());
  return s;
}

} // namespace tarn::text

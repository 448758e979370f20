// UTF-8 decoding and character classes (see unicode.hpp).
#include "tarn/text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "tarn/utf8.hpp"

namespace tarn::text {
namespace {

// Length of the well-formed sequence at s[i], or 0 with `bad` set to the length of the maximal
// ill-formed subpart there.
size_t utf8_seq(std::string_view s, size_t i, size_t& bad, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Grows with each accepted byte, so a failure reports how much to skip. In E2 82 41 the 82 is
  // accepted and 41 is not: bad is 2, and decoding resumes at 41.
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  // Bounds for the second byte alone. The narrower ones below exclude overlong forms (after E0 and
  // F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0)
      lo = 0xA0;
    if (c == 0xED)
      hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0)
      lo = 0x90;
    if (c == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size())
      return 0;
    unsigned char t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF))
      return 0;
    cp = (cp << 6) | (t & 0x3F);
    bad = k + 1;
  }
  return len;
}

} // namespace

// Needs i < s.size(). The result is at least 1 even for ill-formed input, so loops that add it to
// their index move forward. On failure cp holds a partial value until it is replaced here.
std::size_t decode_char_at(std::string_view s, std::size_t i, char32_t& cp) {
  size_t bad;
  size_t n = utf8_seq(s, i, bad, cp);
  if (n != 0)
    return n;
  cp = 0xFFFD;
  return bad;
}

std::u32string to_chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t bad;
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i, bad, cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      i += bad;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars)
    append_utf8(out, c);
  return out;
}

// Counts the bytes that are not continuation bytes, so E2 82 AC counts once. This equals the
// length of to_chars for well-formed text; a stray continuation byte adds nothing here but yields
// U+FFFD there.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80)
      ++n;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space_end(std::string_view text) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    // U8_PREV moves i, so end follows only once the character proves to be white space. A negative
    // c marks an ill-formed sequence, which is kept and stops the trimming.
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(b, 0, i, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c)))
      break;
    end = i;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_white_space(std::string_view text) {
  // With the end trimmed first, text of nothing but white space is already empty and the loop
  // below does not run. The result is a view into the caller's bytes.
  text = trim_white_space_end(text);
  const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t n = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < n) {
    std::int32_t i = start;
    UChar32 c;
    U8_NEXT(b, i, n, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c)))
      break;
    start = i;
  }
  return text.substr(static_cast<std::size_t>(start));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t n = decode_char_at(text, i, c);
    if (is_white_space(c)) {
      // start is where the current word begins. In " a  b" the second of the two middle spaces
      // finds i equal to start, so neighbouring separators yield no empty word.
      if (i > start)
        words.push_back(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (start < text.size())
    words.push_back(text.substr(start));
  return words;
}

bool is_word_char(char32_t c) {
  if (c == '_')
    return true;
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC))
    return true;
  // Numbers are not all alphabetic, so digits of other scripts and signs such as superscript two
  // are admitted by category.
  const int8_t t = u_charType(cp);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

} // namespace tarn::text

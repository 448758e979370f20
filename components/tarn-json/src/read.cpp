// The JSON text reader: one pass over the bytes, no allocation per character. Error texts and
// positions are the ones every reader of JSON text in the system reports.
#include "tarn/json/read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tarn/json/convert.hpp"
#include "tarn/json/object_text.hpp"
#include "tarn/json/text_reader.hpp"

namespace tarn::json {

namespace {

// Bytes that end a run of plain string content: the quote, the backslash and control characters.
constexpr auto kStringStop = [] {
  // Indexed by the unsigned byte. Entries from 0x80 up stay false, so a search that must also stop
  // there tests for them itself.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Takes both letter cases; -1 marks a byte that is not a hexadecimal digit.
int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

#if !defined(__SSE2__)
// Multiplying by kOnes repeats a byte in all eight lanes: kOnes * 0x22 is 0x2222222222222222.
// kHighs picks out the top bit of each lane.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is a quote, a backslash, a control character, or (with `high`)
// a byte above 0x7F. Exact for "any"; it need not say which.
template <bool high> bool has_string_stop(std::uint64_t w) {
  // After the XOR, a lane is zero exactly where the byte matched.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  // (x - kOnes) & ~x raises the top bit of a zero lane, and the last term does so for a byte below
  // 0x20. A borrow can also mark the lane above a hit, which is why the result tells whether there
  // is a stop but not where.
  std::uint64_t t =
      ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
  if constexpr (high)
    t |= w;
  return (t & kHighs) != 0;
}
#endif

// The first byte in [p, e) that is a quote, a backslash, a control character or (with `high`) a
// byte above 0x7F; `e` when there is none.
template <bool high> const char* find_string_stop(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  // A block is loaded while 16 bytes remain, so the load stays inside [p, e); the byte loop below
  // handles the tail.
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
    if constexpr (high) {
      // As signed bytes, controls and bytes above 0x7F are both below the space.
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_set1_epi8(' ')));
    } else {
      // SSE2 has no unsigned less-than for bytes: max(v, 0x1F) equals 0x1F exactly when v is at
      // most 0x1F.
      const __m128i limit = _mm_set1_epi8(0x1F);
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit));
    }
    // Bit i of the mask stands for byte i, so the count of trailing zeros is the offset of the
    // first stop: mask 0b1000 gives p + 3.
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (bits != 0)
      return p + __builtin_ctz(bits);
    p += 16;
  }
#else
  while (e - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The word test cannot give the position, so the byte loop below goes over these eight bytes
    // again.
    if (has_string_stop<high>(w))
      break;
    p += 8;
  }
#endif
  for (; p != e; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kStringStop[c] || (high && c >= 0x80))
      return p;
  }
  return e;
}

// Length of the well-formed UTF-8 sequence of two to four bytes at `s` (no overlongs, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(const unsigned char* s, const unsigned char* e) {
  const unsigned char c = *s;
  std::size_t n;
  // Bounds for the second byte alone; some lead bytes narrow them, while later bytes may be
  // anything from 0x80 to 0xBF.
  unsigned lo = 0x80, hi = 0xBF;
  // `n` counts the bytes after the lead. 0xC0 and 0xC1 are left out because they could only start
  // overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    // After 0xE0 a second byte below 0xA0 would be overlong (under U+0800); after 0xED one above
    // 0x9F would give a surrogate.
    if (c == 0xE0)
      lo = 0xA0;
    else if (c == 0xED)
      hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    // After 0xF0 a second byte below 0x90 would be overlong (under U+10000); after 0xF4 one above
    // 0x8F would pass U+10FFFF.
    if (c == 0xF0)
      lo = 0x90;
    else if (c == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  // The lead byte counts in e - s, so a sequence with n further bytes needs a distance of at least
  // n + 1. This check must come before s[1] is read.
  if (static_cast<std::size_t>(e - s) <= n)
    return 0;
  if (s[1] < lo || s[1] > hi)
    return 0;
  for (std::size_t i = 2; i <= n; ++i)
    if ((s[i] & 0xC0) != 0x80)
      return 0;
  return n + 1;
}

// Does not check the code point: callers must have combined or replaced surrogates first. U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lines count from 1; the column is the number of bytes, not characters, between the last newline
// and `pos`. Counting from the start of the text on an error spares the reader from tracking lines
// as it goes.
TextError at(const char* begin, const char* pos, std::string cause) {
  std::size_t line = 1, column = 0;
  for (const char* q = begin; q < pos; ++q) {
    if (*q == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return TextError{std::move(cause), line, column};
}

} // namespace

std::string TextError::message() const {
  return cause + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// For use once the offending byte has been stepped over: the column is then that byte's own,
// counted from 1.
TextError TextReader::error(std::string cause) const {
  return at(begin_, p_, std::move(cause));
}

// For use while the offending byte is still ahead: it is counted in, unless the text has ended. In
// `[1 2]` the reader stands on the 2 at offset 3 and reports column 4.
TextError TextReader::peek_error(std::string cause) const {
  return at(begin_, p_ == end_ ? p_ : p_ + 1, std::move(cause));
}

TextError TextReader::depth_error() const {
  return peek_error("recursion limit exceeded");
}

// The caller has taken the first letter. A wrong byte is consumed before the error, so `nulx`
// fails at column 4. What follows the word is left to the next read.
std::expected<void, TextError> TextReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (p_ == end_)
      return std::unexpected(error("EOF while parsing a value"));
    const char got = *p_++;
    if (got != want)
      return std::unexpected(error("expected ident"));
  }
  return {};
}

// With fewer than four bytes left the error is placed at the end of the text, whatever those bytes
// are. "00e9" gives 0xE9.
std::expected<unsigned, TextError> TextReader::hex4() {
  if (end_ - p_ < 4) {
    p_ = end_;
    return std::unexpected(error("EOF while parsing a string"));
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_val(static_cast<unsigned char>(*p_++));
    if (v < 0)
      return std::unexpected(error("invalid escape"));
    n = (n << 4) | static_cast<unsigned>(v);
  }
  return n;
}

std::optional<unsigned> TextReader::trailing_surrogate() {
  if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u')
    return std::nullopt;
  unsigned n = 0;
  for (int i = 2; i < 6; ++i) {
    const int v = hex_val(static_cast<unsigned char>(p_[i]));
    if (v < 0)
      return std::nullopt;
    n = (n << 4) | static_cast<unsigned>(v);
  }
  if (n < 0xDC00 || n > 0xDFFF)
    return std::nullopt;
  p_ += 6;
  return n;
}

// After the backslash. `keep`: append the unescaped character to scratch_; otherwise only check
// its syntax and step over it: a skipped "\u" escape takes any four hexadecimal digits, whatever
// code point or surrogate pairing they form.
std::expected<void, TextError> TextReader::parse_escape(bool keep) {
  // A backslash at the very end of the text is an unfinished string, not a bad escape.
  if (p_ == end_)
    return std::unexpected(error("EOF while parsing a string"));
  const char c = *p_++;
  char out;
  switch (c) {
  case '"':
    out = '"';
    break;
  case '\\':
    out = '\\';
    break;
  case '/':
    out = '/';
    break;
  case 'b':
    out = '\b';
    break;
  case 'f':
    out = '\f';
    break;
  case 'n':
    out = '\n';
    break;
  case 'r':
    out = '\r';
    break;
  case 't':
    out = '\t';
    break;
  case 'u': {
    auto n1 = hex4();
    if (!n1)
      return std::unexpected(std::move(n1.error()));
    // When skipping, a pair needs no special care: its second half is met as an escape of its own.
    if (!keep)
      return {};
    unsigned cp = *n1;
    // In lossy mode a lone half becomes U+FFFD instead of an error; a high half is joined with a
    // low one if that follows directly.
    if (lossy_surrogates_ && cp >= 0xD800 && cp <= 0xDFFF) {
      const auto low = cp <= 0xDBFF ? trailing_surrogate() : std::nullopt;
      // Each half carries ten bits: D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 = U+1F600.
      cp = low ? (((cp - 0xD800) << 10) | (*low - 0xDC00)) + 0x10000 : 0xFFFD;
      append_utf8(scratch_, cp);
      return {};
    }
    // A low half cannot come first; in strict mode this ends the read.
    if (cp >= 0xDC00 && cp <= 0xDFFF)
      return std::unexpected(error("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ == end_)
        return std::unexpected(error("EOF while parsing a string"));
      if (*p_ != '\\') {
        ++p_;
        return std::unexpected(error("unexpected end of hex escape"));
      }
      ++p_;
      if (p_ == end_)
        return std::unexpected(error("EOF while parsing a string"));
      if (*p_ != 'u') {
        ++p_;
        return std::unexpected(error("unexpected end of hex escape"));
      }
      ++p_;
      auto n2 = hex4();
      if (!n2)
        return std::unexpected(std::move(n2.error()));
      if (*n2 < 0xDC00 || *n2 > 0xDFFF)
        return std::unexpected(error("lone leading surrogate in hex escape"));
      cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
    }
    append_utf8(scratch_, cp);
    return {};
  }
  default:
    return std::unexpected(error("invalid escape"));
  }
  if (keep)
    scratch_.push_back(out);
  return {};
}

// After the opening quote. `kKeep`: give the unescaped text; otherwise only check the string's
// syntax and step over it (giving nothing), with the same syntax errors at the same places.
template <bool kKeep>
std::expected<std::string_view, TextError> TextReader::scan_string(const char* start) {
  // While no escape has been met, the result can be a view of the input. `start` marks the
  // beginning of the run not yet copied to scratch_.
  bool copied = false;
  bool bad_utf8 = false;
  while (true) {
    // Plain ASCII eight bytes at a time, then byte by byte up to the next stop; other bytes are
    // checked one UTF-8 sequence at a time. Invalid UTF-8 is reported at the closing quote, so
    // that an earlier syntax error wins.
    while (true) {
      p_ = find_string_stop<true>(p_, end_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80)
        break;
      // p_ stands on a byte above 0x7F, so this either steps over a whole sequence or marks it as
      // bad.
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        // Moving on by one byte keeps the scan going to the closing quote, where the mark is
        // looked at.
        bad_utf8 = true;
        ++p_;
      } else {
        p_ += n;
      }
    }
    if (p_ == end_)
      return std::unexpected(error("EOF while parsing a string"));
    const char c = *p_;
    // Three kinds of stop are left at this point: the quote, the backslash and control characters.
    if (c == '"') {
      std::string_view s;
      if constexpr (kKeep) {
        // Without escapes the view points into the input text; with them it points into scratch_
        // and lasts until that buffer is used again.
        if (!copied) {
          s = std::string_view(start, static_cast<std::size_t>(p_ - start));
        } else {
          // Adds the run after the last escape; earlier runs are there already.
          scratch_.append(start, p_);
          s = scratch_;
        }
      }
      ++p_;
      // Checked after the quote is consumed, so the error position includes it.
      if (bad_utf8)
        return std::unexpected(error("invalid unicode code point"));
      return s;
    }
    if (c == '\\') {
      if constexpr (kKeep) {
        // scratch_ may still hold an earlier string, so it is cleared at the first escape. For
        // `a\nb`, "a" is appended here, parse_escape adds the newline, and "b" follows at the
        // quote.
        if (!copied) {
          scratch_.clear();
          copied = true;
        }
        scratch_.append(start, p_);
      }
      ++p_;
      if (auto ok = parse_escape(kKeep); !ok)
        return std::unexpected(std::move(ok.error()));
      // The next run begins after the escape, whose own bytes must not be copied.
      start = p_;
      continue;
    }
    ++p_; // a control character
    return std::unexpected(
        error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// The scan goes on from p_, so bytes between `start` and p_ must already be known as plain
// content; they become part of the result unchecked.
std::expected<std::string_view, TextError> TextReader::parse_string_full(const char* start) {
  return scan_string<true>(start);
}

std::expected<void, TextError> TextReader::skip_string() {
  if (auto ok = scan_string<false>(p_); !ok)
    return std::unexpected(std::move(ok.error()));
  return {};
}

// Gives the number's value once its bytes [start, p_) are known to be well formed.
std::expected<void, TextError> TextReader::number_value(bool positive, const char* start,
                                                        bool is_float, std::uint64_t significand,
                                                        Value& out) {
  if (!is_float) {
    // Zero and up stay in the unsigned class, which covers the full 64 bits.
    if (positive) {
      out = significand;
      return {};
    }
    // 2^63 itself is allowed because it is the magnitude of INT64_MIN. Subtracting in unsigned
    // arithmetic avoids signed overflow: for 5 it gives 2^64 - 5, which casts to -5. Zero is kept
    // out so that "-0" keeps its sign as a float.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out = static_cast<std::int64_t>(0 - significand);
      return {};
    }
    // "-0" and negatives beyond the signed range are floats.
  }
  // `start` is the first digit, so for a negative number the sign is one byte before it.
  const char* num = positive ? start : start - 1;
  double d = 0;
  // from_chars leaves `d` untouched when the result is out of range, hence the second try below.
  auto r = std::from_chars(num, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: let strtod say which.
    std::string copy(num, p_);
    // strtod needs a terminated string, hence the copy. It gives infinity for 1e400 and zero for
    // 1e-400.
    d = std::strtod(copy.c_str(), nullptr);
  }
  // Overflow is an error, while a value too small for a double is accepted as what strtod gave.
  if (std::isinf(d))
    return std::unexpected(error("number out of range"));
  out = d;
  return {};
}

// Starts on the first digit, with any minus sign already taken by the caller. A null `out` asks
// for a syntax check without a value.
std::expected<void, TextError> TextReader::parse_number(bool positive, Value* out) {
  const char* start = p_;
  if (p_ == end_)
    return std::unexpected(error("EOF while parsing a value"));
  const char first = *p_++;
  std::uint64_t significand = 0;
  bool is_float = false;
  bool nonzero = false;
  // A zero may not be followed by another digit: `01` fails on the 1.
  if (first == '0') {
    if (p_ != end_ && *p_ >= '0' && *p_ <= '9')
      return std::unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    nonzero = true;
    significand = static_cast<std::uint64_t>(first - '0');
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tests whether significand * 10 + digit still fits, without overflowing itself.
      // 18446744073709551615 passes, since its last step compares 1844674407370955161 with the
      // same number; ending in 6 the limit is one lower and the number turns into a float.
      if (!is_float && significand > (UINT64_MAX - digit) / 10)
        is_float = true; // too long for 64 bits: a float
      if (!is_float)
        significand = significand * 10 + digit;
      // Digits are still consumed after the switch to float, as number_value reads the value again
      // from the text.
      ++p_;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      // `nonzero` tells 0.0 from 0.01, which decides below whether a huge exponent overflows.
      if (*p_ != '0')
        nonzero = true;
      ++p_;
    }
    // At least one digit must follow the point: `1.` at the end of the text is an EOF error, `1.x`
    // an invalid number.
    if (p_ == digits) {
      if (p_ == end_)
        return std::unexpected(peek_error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool positive_exp = true;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
      positive_exp = *p_ == '+';
      ++p_;
    }
    // An exponent needs at least one digit after its optional sign.
    if (p_ == end_)
      return std::unexpected(error("EOF while parsing a value"));
    const char d0 = *p_++;
    if (d0 < '0' || d0 > '9')
      return std::unexpected(error("invalid number"));
    std::int64_t exp = d0 - '0';
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const int digit = *p_ - '0';
      ++p_;
      // Keeps `exp` within 32 bits: 2147483647 passes, while 2147483648 stops at its last digit,
      // as 214748364 exceeds the limit of 214748363.
      if (exp > (INT32_MAX - digit) / 10) {
        // An exponent beyond 32 bits: out of range, or zero when it shrinks the value. A number
        // that is only checked reads either way.
        if (out && nonzero && positive_exp)
          return std::unexpected(error("number out of range"));
        // The remaining digits belong to this number and must be consumed, or the next read would
        // start in the middle of it.
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
          ++p_;
        // Reached with a zero significand or a negative exponent; the sign survives, so
        // -0e9999999999 is -0.0.
        if (out)
          *out = positive ? 0.0 : -0.0;
        return {};
      }
      exp = exp * 10 + digit;
    }
  }
  // Only checked: its syntax is all there is to check, a number beyond the range included.
  if (!out)
    return {};
  return number_value(positive, start, is_float, significand, *out);
}

// Leading whitespace is skipped, and the first byte decides the class. On failure `out` may hold a
// partly read value, so callers must not use it.
std::expected<void, TextError> TextReader::parse_value(Value& out) {
  const int c = peek_ws();
  switch (c) {
  case -1:
    return std::unexpected(peek_error("EOF while parsing a value"));
  case 'n':
    ++p_;
    out = nullptr;
    return parse_ident("ull");
  case 't':
    ++p_;
    out = true;
    return parse_ident("rue");
  case 'f':
    ++p_;
    out = false;
    return parse_ident("alse");
  case '-': {
    ++p_;
    // Plain negative integers inside the signed range here; "-0" is a float.
    const char* at = p_;
    std::uint64_t n;
    // 2^63 is included for INT64_MIN, as in number_value.
    if (plain_unsigned(n) && n != 0 && n <= (std::uint64_t{1} << 63)) {
      out = static_cast<std::int64_t>(0 - n);
      return {};
    }
    // A number refused above, such as 0 or one beyond 2^63, has already been stepped over, so
    // parse_number has to start again from the first digit.
    p_ = at;
    return parse_number(false, &out);
  }
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '5':
  case '6':
  case '7':
  case '8':
  case '9': {
    std::uint64_t n;
    if (plain_unsigned(n)) {
      out = n;
      return {};
    }
    return parse_number(true, &out);
  }
  case '"': {
    ++p_;
    auto s = parse_string();
    if (!s)
      return std::unexpected(std::move(s.error()));
    // Copied, since the view may point into scratch_, which later strings overwrite.
    out = std::string(*s);
    return {};
  }
  case '[': {
    // enter() can refuse a further level, so it is asked before the bracket is consumed and before
    // the recursion.
    if (auto ok = enter(); !ok)
      return ok;
    ++p_;
    if (auto ok = parse_array(out); !ok)
      return ok;
    // parse_array stops in front of the closing bracket; end_seq is what consumes it.
    leave();
    return end_seq();
  }
  case '{': {
    if (auto ok = enter(); !ok)
      return ok;
    ++p_;
    if (auto ok = parse_object(out); !ok)
      return ok;
    // As for arrays, the closing brace is still ahead here and is taken by end_map.
    leave();
    return end_map();
  }
  default:
    return std::unexpected(peek_error("expected value"));
  }
}

// Called after the opening bracket. Returns with p_ on the `]`, which the caller must consume.
std::expected<void, TextError> TextReader::parse_array(Value& out) {
  out = Value(Value::value_t::array);
  auto& a = out.get_ref<Array&>();
  bool first = true;
  while (true) {
    auto more = seq_has_next(first);
    if (!more)
      return std::unexpected(std::move(more.error()));
    if (!*more)
      return {};
    // The element is built in its final place. The reference to it stays good during the recursion
    // because this array does not grow until parse_value returns.
    a.emplace_back();
    if (auto ok = parse_value(a.back()); !ok)
      return ok;
  }
}

// Called after the opening brace; leaves the closing one to the caller.
std::expected<void, TextError> TextReader::parse_object(Value& out) {
  out = Value(Value::value_t::object);
  auto& o = out.get_ref<Object&>();
  bool first = true;
  while (true) {
    auto more = map_has_next_key(first);
    if (!more)
      return std::unexpected(std::move(more.error()));
    if (!*more)
      return {};
    // map_has_next_key leaves p_ on the key's opening quote, while parse_string expects to start
    // after it.
    ++p_;
    auto k = parse_string();
    if (!k)
      return std::unexpected(std::move(k.error()));
    // The value is read straight into its node, whose key is built in place; keys mostly come
    // in byte order, so the end is tried first. A repeated key keeps its last value.
    const std::size_t before = o.size();
    // The key is copied into the node before the value is read, because its view may point into
    // scratch_, which a string in the value could overwrite.
    const auto it =
        o.emplace_hint(o.end(), std::piecewise_construct,
                       std::forward_as_tuple(k->data(), k->size()), std::forward_as_tuple());
    // emplace_hint returns just an iterator, so a changed size is what tells a new key from a
    // repeated one.
    const bool inserted = o.size() != before;
    if (auto ok = colon(); !ok)
      return ok;
    // Drops the earlier value before the next one is read: {"a":1,"a":2} ends with 2.
    if (!inserted)
      it->second = nullptr;
    if (auto ok = parse_value(it->second); !ok)
      return ok;
  }
}

// After the opening quote of a member's key: the key and the colon.
std::expected<void, TextError> TextReader::skip_key() {
  if (auto ok = skip_string(); !ok)
    return ok;
  return colon();
}

std::expected<void, TextError> TextReader::skip_value() {
  // Iterative: open containers are kept on a stack of their opening bytes, with no depth limit.
  // Every syntax error fails as parse_value fails on the same text, at the same place; what reading
  // checks beyond the syntax (the code points of "\u" escapes, the range of numbers) is not
  // checked here.
  std::vector<char> stack;
  // Each turn reads one value or enters a container. For `[1,{"a":2}]` the stack grows to `[`,
  // then `[{`, and the two closing bytes empty it again.
  while (true) {
    // One value.
    switch (peek_ws()) {
    case -1:
      return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n':
      ++p_;
      if (auto ok = parse_ident("ull"); !ok)
        return ok;
      break;
    case 't':
      ++p_;
      if (auto ok = parse_ident("rue"); !ok)
        return ok;
      break;
    case 'f':
      ++p_;
      if (auto ok = parse_ident("alse"); !ok)
        return ok;
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // Plain integers (the common case) need no further check.
      const bool positive = *p_ != '-';
      if (!positive)
        ++p_;
      const char* at = p_;
      if (std::uint64_t n; plain_unsigned(n))
        break;
      // Goes back to the first digit, so that the full check covers the whole number.
      p_ = at;
      if (auto ok = parse_number(positive, nullptr); !ok)
        return ok;
      break;
    }
    case '"':
      ++p_;
      if (auto ok = skip_string(); !ok)
        return ok;
      break;
    case '[': {
      ++p_;
      // An empty list is complete at once and is not put on the stack; this is also why `[`
      // followed by `]` is no trailing comma.
      const int c = peek_ws();
      if (c == -1)
        return std::unexpected(peek_error("EOF while parsing a list"));
      if (c != ']') {
        stack.push_back('[');
        continue; // its first element
      }
      ++p_;
      break;
    }
    case '{': {
      ++p_;
      const int c = peek_ws();
      if (c == -1)
        return std::unexpected(peek_error("EOF while parsing an object"));
      if (c == '}') {
        ++p_;
        break;
      }
      if (c != '"')
        return std::unexpected(peek_error("key must be a string"));
      ++p_;
      // The key and colon are consumed before the next turn, so the outer loop begins at a value
      // in objects as well as in lists.
      if (auto ok = skip_key(); !ok)
        return ok;
      stack.push_back('{');
      continue; // its first member's value
    }
    default:
      return std::unexpected(peek_error("expected value"));
    }
    // A value is complete: close the containers it completes, then step to the next element or
    // member.
    while (true) {
      // Tested before whitespace is skipped, so p_ ends right after the value's last byte;
      // for_each_member relies on this to cut out the exact text.
      if (stack.empty())
        return {};
      const int c = peek_ws();
      if (stack.back() == '[') {
        // A closed container is itself a finished value of the one around it, so the loop goes on
        // with the new top of the stack.
        if (c == ']') {
          ++p_;
          stack.pop_back();
          continue;
        }
        if (c == -1)
          return std::unexpected(peek_error("EOF while parsing a list"));
        if (c != ',')
          return std::unexpected(peek_error("expected `,` or `]`"));
        ++p_;
        // Checked here so that `[1,]` is reported as a trailing comma rather than as a missing
        // value.
        const int next = peek_ws();
        if (next == ']')
          return std::unexpected(peek_error("trailing comma"));
        if (next == -1)
          return std::unexpected(peek_error("EOF while parsing a value"));
        break;
      }
      // The innermost open container is an object from here on.
      if (c == '}') {
        ++p_;
        stack.pop_back();
        continue;
      }
      if (c == -1)
        return std::unexpected(peek_error("EOF while parsing an object"));
      if (c != ',')
        return std::unexpected(peek_error("expected `,` or `}`"));
      ++p_;
      const int next = peek_ws();
      if (next == '}')
        return std::unexpected(peek_error("trailing comma"));
      if (next == -1)
        return std::unexpected(peek_error("EOF while parsing a value"));
      if (next != '"')
        return std::unexpected(peek_error("key must be a string"));
      ++p_;
      // Leaves p_ at the member's value, which the outer loop reads next.
      if (auto ok = skip_key(); !ok)
        return ok;
      break;
    }
  }
}

// Reads the scalar found so that the cause can show it, and places the error after it: `12` where
// a string is expected fails at column 2. A malformed scalar gives its own syntax error instead.
// Whitespace must have been skipped already.
TextError TextReader::invalid_type(std::string_view expected) {
  const int c = peek();
  Value v;
  switch (c) {
  case 'n':
  case 't':
  case 'f': {
    ++p_;
    auto ok = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    if (!ok)
      return std::move(ok.error());
    v = c == 'n' ? Value(nullptr) : Value(c == 't');
    break;
  }
  case '-':
    ++p_;
    if (auto ok = parse_number(false, &v); !ok)
      return std::move(ok.error());
    break;
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '5':
  case '6':
  case '7':
  case '8':
  case '9':
    if (auto ok = parse_number(true, &v); !ok)
      return std::move(ok.error());
    break;
  case '"': {
    ++p_;
    auto s = parse_string();
    if (!s)
      return std::move(s.error());
    v = std::string(*s);
    break;
  }
  case '[':
    // describe() gives just "sequence" for an array, so an empty one is enough. The bracket is not
    // consumed, and the error is placed before it.
    v = Value::array();
    break;
  case '{':
    v = Value::object();
    break;
  default:
    return peek_error("expected value");
  }
  // The json:: prefix is needed: inside the class, the plain name would find this member function
  // instead of the free one.
  return error(json::invalid_type(v, expected));
}

// `expected` is used just for the error text. The number's class and range are not checked against
// it.
std::expected<void, TextError> TextReader::number_for(std::string_view expected, Value& out) {
  const int c = peek_ws();
  if (c == -1)
    return std::unexpected(peek_error("EOF while parsing a value"));
  if (c == '-') {
    ++p_;
    return parse_number(false, &out);
  }
  if (c >= '0' && c <= '9')
    return parse_number(true, &out);
  return std::unexpected(invalid_type(expected));
}

// The view is that of parse_string: with escapes in the text it lasts until scratch_ is used
// again.
std::expected<std::string_view, TextError> TextReader::string_for_full(std::string_view expected) {
  const int c = peek_ws();
  if (c == -1)
    return std::unexpected(peek_error("EOF while parsing a value"));
  if (c == '"') {
    ++p_;
    return parse_string();
  }
  return std::unexpected(invalid_type(expected));
}

// A misspelt word such as `tru` is a syntax error from parse_ident; other classes go to
// invalid_type.
std::expected<bool, TextError> TextReader::bool_for(std::string_view expected) {
  const int c = peek_ws();
  if (c == -1)
    return std::unexpected(peek_error("EOF while parsing a value"));
  if (c == 't') {
    ++p_;
    if (auto ok = parse_ident("rue"); !ok)
      return std::unexpected(std::move(ok.error()));
    return true;
  }
  if (c == 'f') {
    ++p_;
    if (auto ok = parse_ident("alse"); !ok)
      return std::unexpected(std::move(ok.error()));
    return false;
  }
  return std::unexpected(invalid_type(expected));
}

// True leaves p_ at the next element, false leaves it on the `]` for end_seq. Start with `first`
// set to true; it is cleared when the first element is found.
std::expected<bool, TextError> TextReader::seq_has_next_full(bool& first) {
  const int c = peek_ws();
  if (c == -1)
    return std::unexpected(peek_error("EOF while parsing a list"));
  if (c == ']')
    return false;
  // No check of the byte itself: in `[,1]` the comma is refused by the reading of the element.
  if (first) {
    first = false;
    return true;
  }
  if (c == ',') {
    ++p_;
    const int d = peek_ws();
    if (d == ']')
      return std::unexpected(peek_error("trailing comma"));
    if (d == -1)
      return std::unexpected(peek_error("EOF while parsing a value"));
    return true;
  }
  return std::unexpected(peek_error("expected `,` or `]`"));
}

// Works as the list form does, but true also promises that p_ stands on the key's opening quote,
// which the caller must step over.
std::expected<bool, TextError> TextReader::map_has_next_key_full(bool& first) {
  const int c = peek_ws();
  if (c == -1)
    return std::unexpected(peek_error("EOF while parsing an object"));
  if (c == '}')
    return false;
  if (first) {
    first = false;
    if (c == '"')
      return true;
    return std::unexpected(peek_error("key must be a string"));
  }
  if (c == ',') {
    ++p_;
    const int d = peek_ws();
    if (d == '"')
      return true;
    // `{"a":1,}` gets its own cause, apart from a key of the wrong class.
    if (d == '}')
      return std::unexpected(peek_error("trailing comma"));
    if (d == -1)
      return std::unexpected(peek_error("EOF while parsing a value"));
    return std::unexpected(peek_error("key must be a string"));
  }
  return std::unexpected(peek_error("expected `,` or `}`"));
}

// Whitespace before the colon is accepted; whitespace after it is left to the read of the value.
std::expected<void, TextError> TextReader::colon_full() {
  const int c = peek_ws();
  if (c == ':') {
    ++p_;
    return {};
  }
  if (c == -1)
    return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

// Also serves a caller that stops before the list is used up: a comma with another element after
// it is "trailing characters", one right before `]` a "trailing comma".
std::expected<void, TextError> TextReader::end_seq_full() {
  const int c = peek_ws();
  if (c == ']') {
    ++p_;
    return {};
  }
  if (c == ',') {
    ++p_;
    if (peek_ws() == ']')
      return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c == -1)
    return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("trailing characters"));
}

// Unlike in end_seq_full, a comma is reported as trailing whatever comes after it, and is not
// consumed.
std::expected<void, TextError> TextReader::end_map_full() {
  const int c = peek_ws();
  if (c == '}') {
    ++p_;
    return {};
  }
  if (c == ',')
    return std::unexpected(peek_error("trailing comma"));
  if (c == -1)
    return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("trailing characters"));
}

// Whitespace after the value is accepted; one more byte of other content is an error.
std::expected<void, TextError> TextReader::end() {
  if (peek_ws() != -1)
    return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Places a cause about a list's content past the `]`, or past a comma and the whitespace after it.
// The given cause is kept even when the text that follows is malformed.
TextError TextReader::seq_error(std::string cause) {
  const int c = peek_ws();
  if (c == ']') {
    ++p_;
  } else if (c == ',') {
    ++p_;
    // Called for its side effect of moving p_ over the whitespace.
    peek_ws();
  }
  return error(std::move(cause));
}

// The same for objects: past the `}` if it comes next, otherwise at the next byte that is not
// whitespace.
TextError TextReader::map_error(std::string cause) {
  if (peek_ws() == '}')
    ++p_;
  return error(std::move(cause));
}

// The whole text must be one value: `1 2` is read as 1 and then refused by end().
std::expected<Value, TextError> parse(std::string_view text, Surrogates surrogates) {
  TextReader r(text, surrogates);
  Value v;
  if (auto ok = r.parse_value(v); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = r.end(); !ok)
    return std::unexpected(std::move(ok.error()));
  return v;
}

namespace {

// Calls `visit(key, value_text)` for each member of one well-formed JSON object, in written order.
// False when the text is not one well-formed object.
template <class Visit> bool for_each_member(std::string_view object_text, Visit&& visit) {
  // Values are skipped rather than built, so the ranges of numbers and the pairing of surrogates
  // inside them are not checked.
  TextReader r(object_text);
  if (r.peek_ws() != '{')
    return false;
  r.eat();
  for (bool first = true;;) {
    auto more = r.map_has_next_key(first);
    if (!more)
      return false;
    if (!*more)
      break;
    r.eat(); // the key's opening quote
    auto name = r.parse_string();
    if (!name)
      return false;
    std::string key(*name); // the reader's unescaped text lasts only until the next string
    if (!r.colon())
      return false;
    // Skips the whitespace after the colon, so that the text handed over begins at the value's
    // first byte.
    r.peek_ws();
    const std::size_t start = r.offset();
    if (!r.skip_value())
      return false;
    // Members are visited before the rest of the object has been checked, so what a visitor
    // gathered must be dropped when the result is false; both callers do this.
    visit(key, object_text.substr(start, r.offset() - start));
  }
  // Text after the closing brace, other than whitespace, also makes the result false.
  return r.end_map() && r.end();
}

} // namespace

// Gives the value as written, quotes and escapes included, as a view into `object_text`, which
// must outlive it. With a repeated key the last one wins, as in parse_object: {"a":1,"a":[2]}
// gives `[2]`. Empty for an absent key as well as for malformed text.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  std::optional<std::string_view> found;
  if (!for_each_member(object_text, [&](const std::string& name, std::string_view value) {
        if (name == key)
          found = value;
      }))
    return std::nullopt;
  return found;
}

std::optional<std::string> repeated_key(std::string_view object_text) {
  std::vector<std::string> seen;
  std::optional<std::string> repeated;
  if (!for_each_member(object_text, [&](const std::string& name, std::string_view) {
        // The walk cannot be cut short from here; the remaining members are still read, as
        // malformed text further on must give an empty result.
        if (repeated)
          return;
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
          repeated = name;
        else
          seen.push_back(name);
      }))
    return std::nullopt;
  return repeated;
}

} // namespace tarn::json

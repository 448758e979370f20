// The JSON text reader's building blocks: whitespace, literals, numbers, strings, containers, the
// recursion limit and error positions. parse() and the record readers of record.hpp drive it;
// error texts and positions match what the rest of the system (and its peers) expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tarn/json/read.hpp"
#include "tarn/json/value.hpp"

namespace tarn::json {

class TextReader {
public:
  explicit TextReader(std::string_view text, Surrogates surrogates = Surrogates::strict)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
        lossy_surrogates_(surrogates == Surrogates::lossy) {}

  // Skips space, tab, line feed and carriage return; gives the next byte or -1 at the end.
  [[gnu::always_inline]] int peek_ws() {
    // Compact text has no whitespace between tokens: answer that case first.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ')
      return static_cast<unsigned char>(*p_);
    while (p_ != end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
        return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }
  int peek() const { return p_ != end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() { ++p_; }
  // Bytes read so far.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // An error placed after the bytes read so far.
  TextError error(std::string cause) const;
  // An error placed on the next byte (the one just peeked).
  TextError peek_error(std::string cause) const;

  // Before eating '[' or '{': counts the container against the recursion limit.
  std::expected<void, TextError> enter() {
    if (--remaining_depth_ == 0)
      return std::unexpected(peek_error("recursion limit exceeded"));
    return {};
  }
  void leave() { ++remaining_depth_; }

  // Any value, with the recursion limit. Objects keep the last value of a repeated key.
  std::expected<void, TextError> parse_value(Value& out);
  // Checks one value's syntax only and steps over it: every syntax error fails as parse_value
  // would on the same text (same causes, same positions). The recursion limit does not apply, any
  // "\u" with four hexadecimal digits reads (a lone surrogate included), and so does a number
  // beyond the floating-point range.
  std::expected<void, TextError> skip_value();
  // After the opening quote: the unescaped text (valid only until the next string is read).
  [[gnu::always_inline]] std::expected<std::string_view, TextError> parse_string() {
    // Short plain ASCII (most keys and many values) is answered here; anything else, or a longer
    // text, is read again from its start by the full reader.
    const char* q = p_;
    const char* stop = end_ - q > 16 ? q + 16 : end_;
    for (; q != stop; ++q) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        const std::string_view s(p_, static_cast<std::size_t>(q - p_));
        p_ = q + 1;
        return s;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80)
        break;
    }
    return parse_string_full();
  }
  // After the '-' of a negative number, or on the first digit. Without `out` only the number's
  // syntax is checked (with the same errors) and it is stepped over, whatever its magnitude.
  std::expected<void, TextError> parse_number(bool positive, Value* out);
  // The common case of a number read into a typed member, without a Value: on a digit, a plain
  // unsigned integer (no leading zero, no fraction or exponent, fits 64 bits) is read into `out`.
  // Anything else answers false with nothing consumed, for the general path to read.
  [[gnu::always_inline]] bool plain_unsigned(std::uint64_t& out) {
    const char* q = p_;
    if (end_ - q >= 8) {
      // Eight bytes at once: count the leading digits, then combine up to seven of them without
      // a branch per digit. (Bytes after the first non-digit never reach the result.)
      constexpr std::uint64_t kZeros = 0x3030303030303030ull;
      constexpr std::uint64_t kHigh4 = 0xF0F0F0F0F0F0F0F0ull;
      constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
      std::uint64_t w;
      std::memcpy(&w, q, 8);
      const std::uint64_t x =
          ((w & kHigh4) ^ kZeros) | (((w + 0x0606060606060606ull) & kHigh4) ^ kZeros);
      const std::uint64_t non_digit = (((x & kLow7) + kLow7) | x) & ~kLow7;
      if (non_digit != 0) {
        const unsigned n = static_cast<unsigned>(__builtin_ctzll(non_digit)) / 8;
        // One branch for every refusal (no digit, a leading zero, a fraction or an exponent
        // next): the digit count itself varies too much to predict.
        const char f = q[n];
        if ((n == 0) | ((n > 1) & (*q == '0')) | (f == '.') | ((f | 0x20) == 'e'))
          return false;
        out = combine_digits(w, n);
        p_ = q + n;
        return true;
      }
    }
    if (q == end_ || *q < '1' || *q > '9') {
      // A lone "0" is plain too.
      if (q != end_ && *q == '0' && (q + 1 == end_ || !plain_follower(q[1]))) {
        p_ = q + 1;
        out = 0;
        return true;
      }
      return false;
    }
    std::uint64_t n = static_cast<std::uint64_t>(*q++ - '0');
    // Up to 19 digits cannot overflow; longer numbers take the general path.
    const char* stop = end_ - q > 18 ? q + 18 : end_;
    while (q != stop && *q >= '0' && *q <= '9')
      n = n * 10 + static_cast<std::uint64_t>(*q++ - '0');
    if (q != end_ && plain_follower(*q))
      return false;
    p_ = q;
    out = n;
    return true;
  }
  // In a list, where seq_has_next would look next: reads every following element written
  // compactly as a plain unsigned integer no larger than `max` ("[1,2,3"), handing them to
  // `push(values, count)` a few at a time.
  // Stops at anything else (whitespace, the closing bracket, any other value) having consumed whole
  // elements only, so that the general steps read on from exactly where they would have been.
  template <class Push>
  [[gnu::always_inline]] void plain_unsigned_run(bool& first, std::uint64_t max, Push&& push) {
    if (first) {
      const char* at = p_;
      std::uint64_t n;
      if (p_ == end_ || static_cast<unsigned char>(*p_ - '0') > 9 || !plain_unsigned(n) ||
          n > max) {
        p_ = at;
        return;
      }
      push(&n, 1u);
      first = false;
    }
    while (true) {
#if defined(__SSE2__)
      // Sixteen bytes at a time: every element that starts with a comma and ends at the next comma
      // or at the first byte that is neither, inside the block, is read without a step that waits
      // on the one before.
      while (end_ - p_ >= 16 && *p_ == ',') {
        const char* base = p_;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base));
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        const auto digits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
        const auto commas =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
        const unsigned other = ~(digits | commas);
        const unsigned stop = static_cast<unsigned>(__builtin_ctz(other)); // at most 16
        unsigned starts = commas & ((1u << stop) - 1);
        std::uint64_t values[8]; // an element takes at least two of the sixteen bytes
        unsigned count = 0;
        while (starts != 0) {
          const unsigned c = static_cast<unsigned>(__builtin_ctz(starts));
          starts &= starts - 1;
          const unsigned e = starts != 0 ? static_cast<unsigned>(__builtin_ctz(starts)) : stop;
          const unsigned len = e - c - 1;
          const char* s = base + c + 1;
          // Not whole in this block, empty, a leading zero, or a fraction or exponent next: the
          // element is left to the steps below.
          if (e == 16 || len == 0 || (len > 1 && *s == '0') || len > 8 || end_ - s < 8 ||
              (e == stop && (base[e] == '.' || (base[e] | 0x20) == 'e')))
            break;
          std::uint64_t w;
          std::memcpy(&w, s, 8);
          const std::uint64_t n = combine_digits(w, len);
          if (n > max)
            break;
          values[count++] = n;
          p_ = base + e;
        }
        if (count != 0)
          push(values, count);
        if (p_ == base || *p_ != ',')
          break;
      }
#endif
      // One element by itself (near the end of the text, or one the block above left).
      const char* at = p_;
      if (end_ - p_ < 2 || *p_ != ',')
        return;
      ++p_;
      std::uint64_t n;
      if (static_cast<unsigned char>(*p_ - '0') > 9 || !plain_unsigned(n) || n > max) {
        p_ = at;
        return;
      }
      push(&n, 1u);
    }
  }
  // The rest of "null", "true" or "false" after its first byte was eaten.
  std::expected<void, TextError> parse_ident(std::string_view rest);

  // The value that stands where `expected` was wanted, described in an "invalid type" error
  // (containers are not read).
  TextError invalid_type(std::string_view expected);
  // A number where one is wanted (integer or float), or the matching error.
  std::expected<void, TextError> number_for(std::string_view expected, Value& out);
  // A string where one is wanted, or the matching error.
  [[gnu::always_inline]] std::expected<std::string_view, TextError>
  string_for(std::string_view expected) {
    if (peek_ws() == '"') {
      ++p_;
      return parse_string();
    }
    return string_for_full(expected);
  }
  std::expected<bool, TextError> bool_for(std::string_view expected);

  // Container steps, after the opening bracket was eaten. `first` starts true. The common cases
  // are answered inline; anything else goes to the full step, which sees the same bytes.
  [[gnu::always_inline]] std::expected<bool, TextError> seq_has_next(bool& first) {
    const int c = peek_ws();
    if (c == ']')
      return false;
    if (first) {
      if (c != -1) {
        first = false;
        return true;
      }
    } else if (c == ',' && end_ - p_ > 1) {
      const auto d = static_cast<unsigned char>(p_[1]);
      if (d > ' ' && d != ']') {
        ++p_;
        return true;
      }
    }
    return seq_has_next_full(first);
  }
  // True when a key follows; the key's opening quote is not yet eaten.
  [[gnu::always_inline]] std::expected<bool, TextError> map_has_next_key(bool& first) {
    const int c = peek_ws();
    if (c == '}')
      return false;
    if (first) {
      if (c == '"') {
        first = false;
        return true;
      }
    } else if (c == ',' && end_ - p_ > 1 && p_[1] == '"') {
      ++p_;
      return true;
    }
    return map_has_next_key_full(first);
  }
  [[gnu::always_inline]] std::expected<void, TextError> colon() {
    if (peek_ws() == ':') {
      ++p_;
      return {};
    }
    return colon_full();
  }
  [[gnu::always_inline]] std::expected<void, TextError> end_seq() {
    if (peek_ws() == ']') {
      ++p_;
      return {};
    }
    return end_seq_full();
  }
  [[gnu::always_inline]] std::expected<void, TextError> end_map() {
    if (peek_ws() == '}') {
      ++p_;
      return {};
    }
    return end_map_full();
  }
  // Only whitespace may follow the value.
  std::expected<void, TextError> end();

  // Places an error that has no position of its own (a record's "missing field", "invalid
  // length", "duplicate field") where the closing step of its container leaves the reader.
  TextError seq_error(std::string cause);
  TextError map_error(std::string cause);

private:
  // The value of the first n (1 to 8) bytes of w, all digits, the first in the lowest byte; the
  // other bytes never reach the result.
  [[gnu::always_inline]] static std::uint64_t combine_digits(std::uint64_t w, unsigned n) {
    std::uint64_t d = (w - 0x3030303030303030ull) << (64 - 8 * n);
    d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFull;
    d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFull;
    return (d * 10000 + (d >> 32)) & 0xFFFFFFFFull;
  }
  // Bytes after which a number is not a plain integer: digits, fraction, exponent.
  static bool plain_follower(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E';
  }
  std::expected<std::string_view, TextError> parse_string_full();
  std::expected<std::string_view, TextError> string_for_full(std::string_view expected);
  std::expected<bool, TextError> seq_has_next_full(bool& first);
  std::expected<bool, TextError> map_has_next_key_full(bool& first);
  std::expected<void, TextError> colon_full();
  std::expected<void, TextError> end_seq_full();
  std::expected<void, TextError> end_map_full();
  std::expected<void, TextError> parse_array(Value& out);
  std::expected<void, TextError> parse_object(Value& out);
  template <bool kKeep> std::expected<std::string_view, TextError> scan_string();
  std::expected<void, TextError> skip_string();
  std::expected<void, TextError> skip_key();
  std::expected<void, TextError> parse_escape(bool keep);
  std::expected<unsigned, TextError> hex4();
  // After a leading surrogate's four digits, in lossy mode: its trailing half when one follows
  // (consumed), or nothing (nothing consumed).
  std::optional<unsigned> trailing_surrogate();
  std::expected<void, TextError> number_value(bool positive, const char* start, bool is_float,
                                              std::uint64_t significand, Value& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = 128;
  bool lossy_surrogates_ = false;
  std::string scratch_;
};

} // namespace tarn::json

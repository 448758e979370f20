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
  [[gnu::always_inline]] std::expected<void, TextError> enter() {
    if (--remaining_depth_ == 0) [[unlikely]]
      return std::unexpected(depth_error());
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
    // Short plain ASCII (most keys and many values) is answered here. Anything else goes on in the
    // full reader from the first byte that is not plain ASCII content (the plain bytes before it
    // need no second look).
    const char* start = p_;
#if defined(__SSE2__)
    if (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // As signed bytes, control characters and bytes above 0x7F are both below the space.
      const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                     _mm_cmplt_epi8(v, _mm_set1_epi8(' ')));
      const auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
      if (bits == 0) {
        p_ += 16;
        return parse_string_full(start);
      }
      const auto n = static_cast<unsigned>(__builtin_ctz(bits));
      p_ += n;
      if (*p_ != '"')
        return parse_string_full(start);
      ++p_;
      return std::string_view(start, n);
    }
#endif
    for (const char* q = p_; q != end_; ++q) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        p_ = q + 1;
        return std::string_view(start, static_cast<std::size_t>(q - start));
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) {
        p_ = q;
        break;
      }
    }
    return parse_string_full(start);
  }
  // Where map_has_next_key would look next: when the text there is the next member's separator
  // (none for the first member), then `key_colon` (a key's plain printable ASCII between its two
  // quotes and the colon after them, so that these bytes can only spell that key) written
  // compactly, steps over all of it and answers true: the same as map_has_next_key, reading the
  // key and colon() would do. Otherwise nothing is consumed.
  [[gnu::always_inline]] bool eat_member_key(bool& first, std::string_view key_colon) {
    const std::size_t n = key_colon.size();
    const char* at = p_;
    if (!first) {
      if (at == end_ || *at != ',')
        return false;
      ++at;
    }
    if (n == 0 || static_cast<std::size_t>(end_ - at) < n || !same_bytes(at, key_colon.data(), n))
      return false;
    p_ = at + n;
    first = false;
    return true;
  }
  // The common cases of map_has_next_key without building its result: 1 when a key follows (its
  // opening quote not yet eaten), 0 on the closing brace (not eaten), -1 where map_has_next_key
  // must decide (nothing consumed then).
  [[gnu::always_inline]] int next_key_quick(bool& first) {
    const int c = peek_ws();
    if (c == '}')
      return 0;
    if (first) {
      if (c == '"') {
        first = false;
        return 1;
      }
    } else if (c == ',' && end_ - p_ > 1 && p_[1] == '"') {
      ++p_;
      return 1;
    }
    return -1;
  }
  // colon()'s common case: true when the colon was eaten; false with nothing consumed.
  [[gnu::always_inline]] bool colon_quick() {
    if (peek_ws() == ':') {
      ++p_;
      return true;
    }
    return false;
  }
  // Whether the n bytes at a and b are equal; keys are short, so this stays inline.
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
      std::uint64_t x, y;
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
          return false;
      }
      std::memcpy(&x, a + n - 8, 8);
      std::memcpy(&y, b + n - 8, 8);
      return x == y;
    }
    if (n >= 4) {
      std::uint32_t x, y, u, v;
      std::memcpy(&x, a, 4);
      std::memcpy(&y, b, 4);
      std::memcpy(&u, a + n - 4, 4);
      std::memcpy(&v, b + n - 4, 4);
      return x == y && u == v;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i])
        return false;
    return true;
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
  // compactly as a plain unsigned integer no larger than `max` ("[1,2,3"), handing them to `sink`:
  // sink.room() gives room for at least eight values, sink.commit(n) takes the n written there.
  // Stops at anything else (whitespace, the closing bracket, any other value) having consumed whole
  // elements only, so that the general steps read on from exactly where they would have been.
  template <class U, class Sink>
  [[gnu::always_inline]] void plain_unsigned_run(bool& first, std::uint64_t max, Sink& sink) {
    if (first) {
      const char* at = p_;
      std::uint64_t n;
      if (p_ == end_ || static_cast<unsigned char>(*p_ - '0') > 9 || !plain_unsigned(n) ||
          n > max) {
        p_ = at;
        return;
      }
      *sink.room() = static_cast<U>(n);
      sink.commit(1);
      first = false;
    }
    while (true) {
#if defined(__SSE2__)
      // Sixteen bytes at a time, starting on a comma: the elements that lie whole inside the block
      // are found from its masks of digits and commas, and read without a step that waits on the
      // one before. Anything the masks cannot vouch for is left to the element steps below.
      // (Twenty-four bytes must remain: an element's digits are loaded eight bytes at a time.)
      while (end_ - p_ >= 24 && *p_ == ',') {
        const char* base = p_;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base));
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        const auto digits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
        const auto zeros =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())));
        const auto all_commas =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
        // The first byte that is neither digit nor comma, or 16.
        const auto stop = static_cast<unsigned>(__builtin_ctz(~(digits | all_commas)));
        const unsigned commas = all_commas & ((1u << stop) - 1);
        const unsigned bounds = commas | (1u << stop);
        unsigned starts = commas;
        // The last element may go on past the block, or be followed by a fraction or exponent.
        if (stop == 16 || base[stop] == '.' || (base[stop] | 0x20) == 'e')
          starts &= ~(1u << (31 - __builtin_clz(commas)));
        // An empty element (",," or ",]") or one with a leading zero, and all after it.
        const unsigned refused = (commas & (bounds >> 1)) | (commas & (zeros >> 1) & (digits >> 2));
        if (refused != 0)
          starts &= (refused & (0u - refused)) - 1;
        U* to = sink.room();
        unsigned count = 0;
        const char* next = base;
        while (starts != 0) {
          const auto c = static_cast<unsigned>(__builtin_ctz(starts));
          starts &= starts - 1;
          const unsigned e = c + 1 + static_cast<unsigned>(__builtin_ctz(bounds >> (c + 1)));
          const unsigned len = e - c - 1;
          if (len > 8)
            break;
          std::uint64_t w;
          std::memcpy(&w, base + c + 1, 8);
          // List elements are mostly short: up to four digits take half the steps.
          const std::uint64_t n = len <= 4 ? combine_digits4(w, len) : combine_digits(w, len);
          if (n > max)
            break;
          to[count++] = static_cast<U>(n);
          next = base + e;
        }
        sink.commit(count);
        p_ = next;
        if (count == 0 || *p_ != ',')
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
      *sink.room() = static_cast<U>(n);
      sink.commit(1);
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
  // The same for the first n (1 to 4) bytes.
  [[gnu::always_inline]] static std::uint32_t combine_digits4(std::uint64_t w, unsigned n) {
    std::uint32_t d = (static_cast<std::uint32_t>(w) - 0x30303030u) << (32 - 8 * n);
    d = (d * 10 + (d >> 8)) & 0x00FF00FFu;
    return (d * 100 + (d >> 16)) & 0xFFFFu;
  }
  // Bytes after which a number is not a plain integer: digits, fraction, exponent.
  static bool plain_follower(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E';
  }
  // The rest of a string that opened at `start`: the bytes from there to the reader are plain
  // ASCII content.
  std::expected<std::string_view, TextError> parse_string_full(const char* start);
  TextError depth_error() const;
  std::expected<std::string_view, TextError> string_for_full(std::string_view expected);
  std::expected<bool, TextError> seq_has_next_full(bool& first);
  std::expected<bool, TextError> map_has_next_key_full(bool& first);
  std::expected<void, TextError> colon_full();
  std::expected<void, TextError> end_seq_full();
  std::expected<void, TextError> end_map_full();
  std::expected<void, TextError> parse_array(Value& out);
  std::expected<void, TextError> parse_object(Value& out);
  template <bool kKeep> std::expected<std::string_view, TextError> scan_string(const char* start);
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

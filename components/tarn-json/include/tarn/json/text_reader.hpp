// The JSON text reader's building blocks: whitespace, literals, numbers, strings, containers, the
// recursion limit and error positions. parse() and the record readers of record.hpp drive it;
// error texts and positions match what the rest of the system (and its peers) expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tarn/json/read.hpp"
#include "tarn/json/value.hpp"

namespace tarn::json {

class TextReader {
public:
  explicit TextReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips space, tab, line feed and carriage return; gives the next byte or -1 at the end.
  int peek_ws() {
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
  // Checks one value's syntax and steps over it; no recursion limit.
  std::expected<void, TextError> skip_value();
  // After the opening quote: the unescaped text (valid only until the next string is read).
  std::expected<std::string_view, TextError> parse_string();
  // After the '-' of a negative number, or on the first digit.
  std::expected<void, TextError> parse_number(bool positive, Value& out);
  // The common case of a number read into a typed member, without a Value: on a digit, a plain
  // unsigned integer (no leading zero, no fraction or exponent, fits 64 bits) is read into `out`.
  // Anything else answers false with nothing consumed, for the general path to read.
  bool plain_unsigned(std::uint64_t& out) {
    const char* q = p_;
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
  // The rest of "null", "true" or "false" after its first byte was eaten.
  std::expected<void, TextError> parse_ident(std::string_view rest);

  // The value that stands where `expected` was wanted, described in an "invalid type" error
  // (containers are not read).
  TextError invalid_type(std::string_view expected);
  // A number where one is wanted (integer or float), or the matching error.
  std::expected<void, TextError> number_for(std::string_view expected, Value& out);
  // A string where one is wanted, or the matching error.
  std::expected<std::string_view, TextError> string_for(std::string_view expected);
  std::expected<bool, TextError> bool_for(std::string_view expected);

  // Container steps, after the opening bracket was eaten. `first` starts true.
  std::expected<bool, TextError> seq_has_next(bool& first);
  // True when a key follows; the key's opening quote is not yet eaten.
  std::expected<bool, TextError> map_has_next_key(bool& first);
  std::expected<void, TextError> colon();
  std::expected<void, TextError> end_seq();
  std::expected<void, TextError> end_map();
  // Only whitespace may follow the value.
  std::expected<void, TextError> end();

  // Places an error that has no position of its own (a record's "missing field", "invalid
  // length", "duplicate field") where the closing step of its container leaves the reader.
  TextError seq_error(std::string cause);
  TextError map_error(std::string cause);

private:
  // Bytes after which a number is not a plain integer: digits, fraction, exponent.
  static bool plain_follower(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E';
  }
  std::expected<void, TextError> parse_array(Value& out);
  std::expected<void, TextError> parse_object(Value& out);
  std::expected<void, TextError> skip_string();
  std::expected<void, TextError> skip_number();
  std::expected<void, TextError> parse_escape(bool keep);
  std::expected<unsigned, TextError> hex4();
  std::expected<void, TextError> number_value(bool positive, const char* start, bool is_float,
                                              std::uint64_t significand, Value& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = 128;
  std::string scratch_;
};

} // namespace tarn::json

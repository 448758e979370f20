// UTF-8 checks shared by every component: strict validity (no overlong forms, no surrogates,
// nothing above U+10FFFF) and lossy decoding that replaces each maximal ill-formed subsequence
// with one U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

bool valid_utf8(std::string_view bytes);
// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// Length of the UTF-8 sequence that lead byte `b` starts, from its high bits alone (1 for an
// ASCII or stray byte); callers that need validity check it apart.
constexpr std::size_t utf8_sequence_length(unsigned char b) {
  return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// Where strict decoding stops: the bytes before `valid_up_to` are valid; `error_len` is the length
// of the maximal ill-formed subpart there (1 to 3), or empty when the input ends inside a
// character that could still have completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {len} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string description() const;
};
std::optional<Utf8Error> utf8_error(std::string_view bytes);

} // namespace tarn

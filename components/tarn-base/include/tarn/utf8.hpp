// UTF-8 checks shared by every component: strict validity (no overlong forms, no surrogates,
// nothing above U+10FFFF) and lossy decoding that replaces each maximal ill-formed subsequence
// with one U+FFFD.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarn {

bool valid_utf8(std::string_view bytes);
// The strict check with the cause a failed text conversion reports: "invalid utf-8 sequence of
// {n} bytes from index {i}" ({n}: the bytes read before the sequence proved bad) or "incomplete
// utf-8 byte sequence from index {i}" (the input ends inside a character).
std::expected<void, std::string> check_utf8(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

} // namespace tarn

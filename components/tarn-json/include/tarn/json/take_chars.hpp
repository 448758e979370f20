// Cutting a text to a number of characters without splitting one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::json {

// The first `n` characters (Unicode scalar values, one to four UTF-8 bytes each) of `text`; the
// whole text when it has no more than `n`. Never ends inside a character. A byte that cannot start
// a character counts as one character of its own.
std::string take_chars(std::string_view text, std::size_t n);

} // namespace tarn::json

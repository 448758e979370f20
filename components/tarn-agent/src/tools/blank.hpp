// Blank text: empty or only Unicode White_Space.
#pragma once

#include <string_view>

#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::agent {

inline bool is_blank(std::string_view s) {
  return valid_utf8(s) && text::trim_white_space(s).empty();
}

} // namespace tarn::agent

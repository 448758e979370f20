// UTF-8 validity check shared by the stores.
#pragma once

#include <string_view>

namespace tarn::db {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

} // namespace tarn::db

#include <string>

namespace tarn::db {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace tarn::db

// Whether Oniguruma (UTF-8, Oniguruma syntax, capture groups on) accepts a regex, without
// exposing Oniguruma's header (it clashes with the C library's <regex.h>).
#pragma once

#include <string>
#include <string_view>

namespace tarn::textmate {

// Empty when the pattern compiles; Oniguruma's error text otherwise.
std::string regex_compile_error(std::string_view pattern);

} // namespace tarn::textmate

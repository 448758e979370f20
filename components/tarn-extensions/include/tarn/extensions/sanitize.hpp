// Extension ids as folder names: only letters and digits in the Unicode sense (Alphabetic, or
// Nd, Nl, No), "-", "." and "_" are kept; an empty result, "." or a result holding ".." is
// refused with "invalid extension id: {id as given}".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tarn/extensions/error.hpp"

namespace tarn::extensions {

std::expected<std::string, Error> sanitize_extension_id(std::string_view id);

} // namespace tarn::extensions

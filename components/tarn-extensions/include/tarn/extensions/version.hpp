// Extension versions as lists of unsigned 32-bit parts, split at "." and "-"; a piece that is
// not a plain decimal (an optional "+", digits, at most 4294967295) counts as 0 in its place.
// Missing parts compare as 0, so 1.2 equals 1.2.0 and 2.0.0-beta equals 2.0.0.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarn::extensions {

std::vector<std::uint32_t> parse_version_parts(std::string_view version);
// True when `a` is strictly newer than `b`.
bool compare_versions(std::string_view a, std::string_view b);

} // namespace tarn::extensions

// The debug notation of a text, as error messages and log records show it.
#pragma once

#include <string>
#include <string_view>

namespace tarn::text {

// The text between double quotes: `"` and `\` get a backslash before them; NUL, tab, carriage
// return and line feed are written \0 \t \r \n; every other control, format, private-use,
// unassigned or separator character (the space excepted) and every mark that extends the
// character before it is written \u{hex} (lowercase, no leading zeros). Everything else stands as
// it is; ill-formed UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view text);

} // namespace tarn::text

// Texts of the host functions' log records: the log target, the debug notation of texts and
// lists, and the one-line form of guest-supplied text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::extension_wasm {

inline constexpr std::string_view kHostLogTarget = "tarn_lib::commands::extension_wasm";

// A text in debug notation (text::debug_quote): in double quotes, with `"` and `\` escaped, NUL,
// tab, CR and LF as \0 \t \r \n, and other control, unprintable or combining characters as
// \u{hex}.
std::string debug_quote(std::string_view text);
// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items);
// The text unchanged, or, when it holds a control character (C0, DEL, C1, a line or paragraph
// separator), escaped as debug_quote escapes it without the quotes, so one record stays one line.
std::string one_line(std::string_view text);

} // namespace tarn::extension_wasm

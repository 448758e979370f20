// Line-ending kinds of a text: detection from a bounded sample, conversion, and the two
// white-space clean-ups (final newline, trailing white space). Everything works on bytes: CR and
// LF never occur inside a multi-byte UTF-8 sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::text {

enum class LineEnding : std::uint8_t { Lf = 0, CrLf = 1, Cr = 2, Mixed = 3 };

// "LF", "CRLF", "CR", "Mixed".
std::string_view line_ending_name(LineEnding e);
// "\n" for Lf, "\r" for Cr, "\r\n" for CrLf and Mixed.
std::string_view line_ending_break_text(LineEnding e);

// Classifies the first 10000 bytes: Lf when there are no endings, Mixed when the less frequent
// kinds make up a fifth or more of them, else the most frequent kind.
LineEnding detect_line_ending(std::string_view text);

// Replaces every CR LF, lone LF and lone CR by the target's break text.
std::string convert_line_endings(std::string_view text, LineEnding target);

// Appends one LF unless the text is empty or already ends in LF.
std::string ensure_final_newline(std::string_view text);

// Splits at LF (a CR before it dropped), strips trailing Unicode white space from each line and
// joins the lines with LF, with nothing after the last.
std::string trim_trailing_whitespace(std::string_view text);

} // namespace tarn::text

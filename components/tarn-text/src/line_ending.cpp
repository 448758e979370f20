// Line-ending detection, conversion and white-space clean-ups (see line_ending.hpp).
#include "tarn/text/line_ending.hpp"

#include <algorithm>

#include "tarn/text/unicode.hpp"

namespace tarn::text {

// Names, detects and rewrites line breaks, and tidies the ends of lines and texts. Detection
// counts the three break styles in a sample and picks the dominant one or Mixed; conversion copies
// the text and puts the target's break in place of each one found. The clean-ups work on their own
// and return new strings, leaving the input untouched.
std::string_view line_ending_name(LineEnding e) {
  switch (e) {
  case LineEnding::Lf:
    return "LF";
  case LineEnding::CrLf:
    return "CRLF";
  case LineEnding::Cr:
    return "CR";
  case LineEnding::Mixed:
    return "Mixed";
  }
  return "LF";
}

std::string_view line_ending_break_text(LineEnding e) {
  switch (e) {
  case LineEnding::Lf:
    return "\n";
  case LineEnding::Cr:
    return "\r";
  case LineEnding::CrLf:
  // Mixed is no break of its own, so converting to it writes CRLF throughout.
  case LineEnding::Mixed:
    return "\r\n";
  }
  return "\n";
}

LineEnding detect_line_ending(std::string_view text) {
  // Breaks after the first 10000 bytes have no influence on the result.
  const std::string_view sample = text.substr(0, std::min<size_t>(text.size(), 10000));
  std::size_t lf = 0, crlf = 0, cr = 0;
  for (size_t i = 0; i < sample.size(); ++i) {
    if (sample[i] == '\n') {
      ++lf;
    } else if (sample[i] == '\r') {
      if (i + 1 < sample.size() && sample[i + 1] == '\n') {
        ++crlf;
        ++i;
      } else {
        ++cr;
      }
    }
  }
  const std::size_t total = lf + crlf + cr;
  if (total == 0)
    return LineEnding::Lf;
  const std::size_t max = std::max({lf, crlf, cr});
  // Mixed means that at least a fifth of the breaks differ from the commonest kind: 8 LF and 2
  // CRLF give 5 * 2 >= 10, while 9 and 1 give 5 < 10. Past this test one kind holds over four
  // fifths, so the comparisons below never meet a tie.
  if (5 * (total - max) >= total)
    return LineEnding::Mixed;
  if (crlf != 0 && crlf >= cr && crlf >= lf)
    return LineEnding::CrLf;
  if (cr != 0 && cr >= lf)
    return LineEnding::Cr;
  return LineEnding::Lf;
}

std::string convert_line_endings(std::string_view text, LineEnding target) {
  const std::string_view brk = line_ending_break_text(target);
  std::string out;
  out.reserve(text.size());
  size_t run = 0; // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r')
      continue;
    out.append(text.substr(run, i - run));
    out.append(brk);
    // Takes CRLF as one break; otherwise its LF would produce a second one.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      ++i;
    run = i + 1;
  }
  out.append(text.substr(run));
  return out;
}

std::string ensure_final_newline(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n')
    out += '\n';
  return out;
}

std::string trim_trailing_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Walk back over white-space characters (decoding UTF-8 backwards).
    size_t keep = line.size();
    while (keep > 0) {
      size_t lead = keep - 1;
      // Steps back over continuation bytes to the lead byte, at most 4 bytes in all. For U+3000
      // (E3 80 80) it moves two bytes back. Ill-formed bytes decode to U+FFFD, which is not white
      // space, and end the trimming.
      while (lead > 0 && (static_cast<unsigned char>(line[lead]) & 0xC0) == 0x80 && keep - lead < 4)
        --lead;
      std::u32string cs = to_chars(line.substr(lead, keep - lead));
      if (cs.size() != 1 || !is_white_space(cs[0]))
        break;
      keep = lead;
    }
    // Breaks go between lines only and as LF, so "a \r\nb \n" becomes "a\nb", without its last
    // break.
    if (!first)
      out += '\n';
    out.append(line.substr(0, keep));
    first = false;
    start = next;
  }
  return out;
}

} // namespace tarn::text

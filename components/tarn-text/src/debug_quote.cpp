// The debug notation of texts, shared by every message and log record that shows a text quoted.
#include "tarn/text/debug_quote.hpp"

#include <unicode/uchar.h>

#include "tarn/text/unicode.hpp"

namespace tarn::text {
namespace {

// Whether a character stands as itself inside the quotes: not a control, format, private-use,
// unassigned or separator character (the space excepted), and not a mark that extends the
// character before it (it would join the quotation mark or be invisible).
bool shown_as_is(char32_t c) {
  if (c == ' ')
    return true;
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_SURROGATE:
  case U_PRIVATE_USE_CHAR:
  case U_UNASSIGNED:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR:
  case U_SPACE_SEPARATOR:
    return false;
  default:
    return !u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
  }
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0)
    shift -= 4;
  for (; shift >= 0; shift -= 4)
    out += kHex[(c >> shift) & 0xF];
  out += '}';
}

} // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) { // printable ASCII
      if (b == '"' || b == '\\')
        out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t c;
    const std::size_t n = decode_char_at(text, i, c);
    switch (c) {
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      if (!shown_as_is(c))
        append_hex_escape(out, c);
      else if (c == 0xFFFD)
        out += "\xEF\xBF\xBD"; // also for ill-formed bytes, which decode to it
      else
        out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

} // namespace tarn::text

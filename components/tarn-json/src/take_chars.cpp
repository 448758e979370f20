// take_chars: walks UTF-8 sequences by their lead bytes.
#include "tarn/json/take_chars.hpp"

namespace tarn::json {

namespace {

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if (lead >= 0xF0 && lead <= 0xF7)
    return 4;
  if (lead >= 0xE0)
    return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0)
    return 2;
  return 1; // a stray continuation byte
}

} // namespace

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
    if (pos + len > text.size())
      break; // a truncated last character is left out whole
    // Only continuation bytes may follow the lead; otherwise count the lead byte alone.
    for (std::size_t i = 1; i < len; ++i)
      if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    pos += len;
  }
  return std::string(text.substr(0, pos));
}

} // namespace tarn::json

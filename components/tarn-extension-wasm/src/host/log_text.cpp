/*
 * Prepares text for log records: debug_list joins quoted items inside brackets, and one_line
 * changes a text only when it holds a control character or line separator.
 */
#include "tarn/extension_wasm/host/log_text.hpp"

#include "tarn/text/debug_quote.hpp"

namespace tarn::extension_wasm {

std::string debug_quote(std::string_view text) {
  return tarn::text::debug_quote(text);
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i)
      out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

std::string one_line(std::string_view text) {
  bool control = false;
  for (std::size_t i = 0; i < text.size() && !control; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    // The two-byte case is U+0080 to U+009F, the three-byte case U+2028 and U+2029.
    control = c < 0x20 || c == 0x7f || (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) ||
              (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9));
  }
  if (!control)
    return std::string(text);
  // debug_quote wraps its result in one quote at each end; both are cut off again.
  std::string quoted = debug_quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

} // namespace tarn::extension_wasm

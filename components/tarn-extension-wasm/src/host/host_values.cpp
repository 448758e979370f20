#include "tarn/extension_wasm/host/host_values.hpp"

#include "tarn/text/debug_quote.hpp"

namespace tarn::extension_wasm::hv {
namespace {

// The code point starting at `i` (bytes are valid UTF-8: the entry frame checked them), and the
// index after it.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

bool is_control(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

} // namespace

std::string debug_text(std::string_view text) {
  return tarn::text::debug_quote(text);
}

std::string option_form(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_text(*text) + ")" : "None";
}

std::string log_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_control(next_code_point(text, i)))
      return debug_text(text);
  return std::string(text);
}

} // namespace tarn::extension_wasm::hv

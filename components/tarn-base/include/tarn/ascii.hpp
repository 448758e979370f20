// ASCII-only text helpers for protocol and file names, where Unicode case rules must not apply.
#pragma once

#include <string_view>

namespace tarn {

// Equal when the texts match with A-Z folded to a-z; other bytes compare exactly.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

} // namespace tarn

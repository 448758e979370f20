// ripgrep as the search tests' oracle: whether it is installed, and a literal escaped for its
// expression syntax.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace tarn::test {

inline bool have_rg() {
  return std::system("rg --version > /dev/null 2>&1") == 0;
}

inline std::string rg_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos)
      out += '\\';
    out += c;
  }
  return out;
}

} // namespace tarn::test

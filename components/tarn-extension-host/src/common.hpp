// Small helpers shared by the component's sources: a path as UTF-8 text, ASCII trimming, a
// presence check that never throws, and counters that stop at their maximum instead of wrapping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "tarn/utf8.hpp"

namespace tarn::extension_host {

// The log targets of the supervisor and of the platform's bootstrap.
inline constexpr std::string_view kHostLogTarget = "tarn_lib::commands::ext_host";
inline constexpr std::string_view kPlatformLogTarget = "tarn_lib::commands::extension_platform";

inline std::string path_text(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

inline bool something_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

inline std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos)
    return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

inline std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

} // namespace tarn::extension_host

/*
 * Splits versions at dots and hyphens into numbers and compares them position by position, with no
 * special rank for a suffix.
 */
#include "tarn/extensions/version.hpp"

#include <algorithm>
#include <charconv>

namespace tarn::extensions {
namespace {

// A piece counts as 0 unless it is all digits after one optional plus; 4294967296 overflows and is
// 0 too.
std::uint32_t part_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+')
    piece.remove_prefix(1);
  if (piece.empty() ||
      !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return ec == std::errc() && end == piece.data() + piece.size() ? value : 0;
}

} // namespace

std::vector<std::uint32_t> parse_version_parts(std::string_view version) {
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = version.find_first_of(".-", start);
    // With no separator left, end is npos and the count is large enough for substr to take the
    // rest.
    parts.push_back(part_value(version.substr(start, end - start)));
    if (end == std::string_view::npos)
      return parts;
    start = end + 1;
  }
}

// True only when a is strictly newer; missing parts count as 0, so "1.0" and "1.0.0" tie.
bool compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parse_version_parts(a);
  const auto pb = parse_version_parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint32_t x = i < pa.size() ? pa[i] : 0;
    const std::uint32_t y = i < pb.size() ? pb[i] : 0;
    if (x != y)
      return x > y;
  }
  return false;
}

} // namespace tarn::extensions

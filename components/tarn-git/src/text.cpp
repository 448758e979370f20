// Line, white-space and number rules of the output readers.
#include "tarn/git/text.hpp"

#include "tarn/text/unicode.hpp"

namespace tarn::git {
namespace {

// Decodes the well-formed character at s[i]; 0 when there is none.
std::size_t char_at(std::string_view s, std::size_t i, char32_t& cp) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative and
  // be taken for ASCII.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size())
    return 0;
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. C2 A0 starts as
  // 0x02 and becomes 0x02 << 6 | 0x20 = 0xA0, the no-break space.
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return len;
}

// Length of the white-space character starting at s[i], or 0.
std::size_t white_at(std::string_view s, std::size_t i) {
  char32_t cp;
  std::size_t len = char_at(s, i, cp);
  // cp is set only when len is nonzero, so the length has to be tested first.
  return len && text::is_white_space(cp) ? len : 0;
}

// Length of the white-space character ending at s[end-1], or 0.
std::size_t white_before(std::string_view s, std::size_t end) {
  // Three bytes are enough, as no Unicode white space takes four in UTF-8.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      continue; // a continuation byte: the character starts further back
    // The character must end exactly at end; a shorter one followed by stray continuation bytes
    // does not count.
    return white_at(s, start) == len ? len : 0;
  }
  return 0;
}

} // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = white_at(s, i);
    if (!len)
      break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t len = white_before(s, end);
    if (!len)
      break;
    end -= len;
  }
  return s.substr(0, end);
}

// start is npos between words. Inside a word the scan moves bytewise, which cannot match by
// mistake because white_at returns 0 on a continuation byte. Leading, trailing and repeated white
// space yields no empty words.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    if (std::size_t len = white_at(s, i)) {
      if (start != std::string_view::npos)
        words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += len;
    } else {
      if (start == std::string_view::npos)
        start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos)
    words.push_back(s.substr(start));
  return words;
}

// Gives at most n parts, the last holding the unsplit rest: "a b c" with n = 2 gives "a" and "b
// c". There is always at least one part, even for empty input, and SIZE_MAX means no limit.
std::vector<std::string_view> split_n(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    std::size_t at = s.find(sep);
    if (at == std::string_view::npos)
      break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s[0] == '+')
    s.remove_prefix(1);
  if (s.empty())
    return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + d <= max without overflowing. With max 4294967295 and n 429496729, a 5
    // passes, since 4294967290 / 10 is 429496729, but a 6 is refused. max must be at least 9, or
    // max - d could wrap.
    if (n > (max - d) / 10)
      return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

} // namespace tarn::git

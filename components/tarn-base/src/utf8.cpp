// UTF-8 validity and lossy decoding.
#include "tarn/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tarn {
namespace {

// Length of the valid UTF-8 sequence at `p` (1 to 4), or 0 when the bytes there do not start
// one. `n` is the number of bytes available.
std::size_t valid_sequence(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF)
    return n >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3)
      return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80)
      return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4)
      return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal prefix of an invalid sequence at `p` that could have started a valid
// one (at least 1): the unit that becomes one U+FFFD.
std::size_t invalid_run(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else
    return 1;
  std::size_t i = 1;
  if (i < n && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i < need && i < n && (p[i] & 0xC0) == 0x80)
      ++i;
  }
  return i;
}

// The first index at or after `i` that holds a byte above 0x7F, or `n`: ASCII is checked a
// word at a time, as most text is ASCII.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  for (; i + 16 <= n; i += 16) {
    std::uint64_t a, b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    if ((a | b) & 0x8080808080808080ull)
      break;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull)
      break;
  }
  while (i < n && p[i] < 0x80)
    ++i;
  return i;
}

} // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view bytes) {
  return !utf8_error(bytes);
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0, run = 0;
  out.reserve(out.size() + n + n / 8);
  while (i < n) {
    i = skip_ascii(p, i, n);
    if (i >= n)
      break;
    std::size_t len = valid_sequence(p + i, n - i);
    if (len) {
      i += len;
      continue;
    }
    out.append(bytes.data() + run, i - run);
    out.append("\xEF\xBF\xBD");
    i += invalid_run(p + i, n - i);
    run = i;
  }
  out.append(bytes.data() + run, n - run);
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i = skip_ascii(p, i, n);
    if (i >= n)
      break;
    if (std::size_t len = valid_sequence(p + i, n - i)) {
      i += len;
      continue;
    }
    const std::size_t run = invalid_run(p + i, n - i);
    // A run that reaches the end of the input and is shorter than its lead byte asks for is an
    // unfinished character, not a bad one.
    if (i + run == n && p[i] >= 0xC2 && p[i] <= 0xF4)
      return Utf8Error{i, std::nullopt};
    return Utf8Error{i, run};
  }
  return std::nullopt;
}

std::string Utf8Error::description() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

} // namespace tarn

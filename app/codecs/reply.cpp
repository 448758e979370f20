// Shared reply writers.
#include "codecs/reply.hpp"

#include "tarn/huge_pages.hpp"
#include "tarn/memory_room.hpp"
#include "tarn/os_error.hpp"
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarn::app {

Reply json_reply_string_list(const std::vector<std::string>& items) {
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& s : items)
      w.string(s);
    w.end_array();
  });
}

namespace {

// Each byte value as its decimal digits followed by a comma, padded to four bytes, with the
// length that counts. fetch_url renders whole response bodies this way, so the loop copies four
// bytes per input byte and never branches on the digit count.
struct ByteText {
  char text[4];
  std::uint8_t size;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    char digits[3];
    int n = 0;
    unsigned x = v;
    do {
      digits[n++] = static_cast<char>('0' + x % 10);
      x /= 10;
    } while (x);
    std::uint8_t k = 0;
    while (n)
      t[v].text[k++] = digits[--n];
    t[v].text[k++] = ',';
    t[v].size = k;
  }
  return t;
}

constexpr auto kByteTexts = make_byte_texts();

} // namespace

Reply reply_bytes(std::string_view bytes) {
  std::string out;
  if (bytes.empty())
    return std::string("[]");
  // The reply is up to four times the bytes: asked for before it is made.
  if (!can_hold(std::uint64_t{bytes.size()} * 4 + 2))
    return std::unexpected(os_error_text(ENOMEM));
  // Four bytes per input byte plus the brackets is the worst case ("255,"); the padding bytes of
  // the last copy stay inside that bound.
  out.resize_and_overwrite(bytes.size() * 4 + 2, [&](char* p, std::size_t n) {
    if (n >= (std::size_t{4} << 20))
      advise_huge_pages(p, n);
    char* w = p;
    *w++ = '[';
    for (unsigned char b : bytes) {
      std::memcpy(w, kByteTexts[b].text, 4);
      w += kByteTexts[b].size;
    }
    w[-1] = ']'; // the last comma becomes the closing bracket
    return static_cast<std::size_t>(w - p);
  });
  return out;
}

void write_string_pair(json::Writer& w, const std::string& first, const std::string& second) {
  w.begin_array().string(first).string(second).end_array();
}

void write_string_pairs(json::Writer& w,
                        const std::vector<std::pair<std::string, std::string>>& pairs) {
  w.begin_array();
  for (const auto& [a, b] : pairs)
    write_string_pair(w, a, b);
  w.end_array();
}

} // namespace tarn::app

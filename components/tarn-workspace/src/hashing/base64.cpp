// Strict RFC 4648 Base64. Decoding checks, in order: a stray trailing character, each full group
// before the last, then the last group's symbols, its length, its padding and its unused bits.
#include "tarn/workspace/hashing/base64.hpp"

#include "tarn/huge_pages.hpp"
#include <array>

namespace tarn::workspace {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(std::string_view symbols) {
  Table t{};
  for (auto& v : t)
    v = kInvalid;
  for (std::size_t i = 0; i < symbols.size(); ++i)
    t[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet) {
  const char* sym = (alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe).data();
  std::string out;
  // Written through a pointer into storage sized once: large bodies (proxy replies) go through
  // here, and a push_back per character costs several times the encoding itself. The length is
  // our own: the size the library hands the callback may be the grown capacity (GCC 12).
  const std::size_t length = (data.size() + 2) / 3 * 4;
  out.resize_and_overwrite(length, [&](char* p, std::size_t n) {
    if (n >= (std::size_t{4} << 20))
      advise_huge_pages(p, n);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
      const std::uint32_t v =
          (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
      p[0] = sym[v >> 18];
      p[1] = sym[(v >> 12) & 63];
      p[2] = sym[(v >> 6) & 63];
      p[3] = sym[v & 63];
      p += 4;
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
      std::uint32_t v = std::uint32_t{data[i]} << 16;
      if (rest == 2)
        v |= std::uint32_t{data[i + 1]} << 8;
      p[0] = sym[v >> 18];
      p[1] = sym[(v >> 12) & 63];
      p[2] = rest == 2 ? sym[(v >> 6) & 63] : kPad;
      p[3] = kPad;
    }
    return length;
  });
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                                    Base64Alphabet alphabet) {
  const Table& table = alphabet == Base64Alphabet::standard ? kStandardTable : kUrlSafeTable;
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

  // A single stray character at the end (a line feed, say) is reported as such.
  if (rem == 1 && at(len - 1) != kPad && table[at(len - 1)] == kInvalid)
    return std::unexpected(invalid_symbol(len - 1, at(len - 1)));

  // Every full group except the last one, which may carry padding.
  std::size_t body = len - rem;
  if (rem == 0 && body >= 4)
    body -= 4;

  std::vector<std::uint8_t> out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t m = table[at(i + k)];
      if (m == kInvalid)
        return std::unexpected(invalid_symbol(i + k, at(i + k)));
      v = (v << 6) | m;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }

  // The last group: at most four characters.
  std::size_t morsels = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  std::uint32_t bits = 0;
  for (std::size_t i = body; i < len; ++i) {
    const unsigned char b = at(i);
    const std::size_t index = i - body;
    if (b == kPad) {
      if (index < 2)
        return std::unexpected(invalid_symbol(i, b));
      if (pads == 0)
        first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0)
      return std::unexpected(invalid_symbol(first_pad, kPad));
    const std::uint8_t m = table[b];
    if (m == kInvalid)
      return std::unexpected(invalid_symbol(i, b));
    last_symbol = b;
    bits |= std::uint32_t{m} << (18 - 6 * morsels);
    ++morsels;
  }
  if (len > 0 && morsels < 2)
    return std::unexpected("Invalid input length: " + std::to_string(body + morsels));
  if ((pads + morsels) % 4 != 0)
    return std::unexpected(std::string("Invalid padding"));

  const std::size_t tail_bytes = morsels * 6 / 8;
  const std::uint32_t used_mask =
      tail_bytes == 0 ? 0 : (0xffffffu << (8 * (3 - tail_bytes))) & 0xffffffu;
  if ((bits & ~used_mask & 0xffffffu) != 0)
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(body + morsels - 1) + ".");
  for (std::size_t k = 0; k < tail_bytes; ++k)
    out.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * k)));
  return out;
}

} // namespace tarn::workspace

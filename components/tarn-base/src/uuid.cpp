// Random bytes and version-4 UUIDs from the kernel's random source.
#include "tarn/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarn {

// Sixteen random bytes become a 36-character lower-case UUID: random_uuid_v4 fills an array
// through random_bytes, then format_uuid_v4 overwrites the version and variant bits.
std::string format_uuid_v4(std::array<unsigned char, 16> b) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Byte 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xf]);
  }
  return s;
}

void random_bytes(std::span<unsigned char> out) {
  // getrandom may fill less than asked, so the next pass continues at got; an empty span makes no
  // call.
  for (std::size_t got = 0; got < out.size();) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      std::fputs("panic: no random source\n", stderr);
      std::abort();
    }
  }
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b;
  random_bytes(b);
  return format_uuid_v4(b);
}

} // namespace tarn

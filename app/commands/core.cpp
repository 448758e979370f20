// Commands answered by the command layer itself.
#include <openssl/rand.h>

#include "tarn/app/command_table.hpp"
#include "codecs/reply.hpp"

namespace tarn::app::commands {
namespace {

// A version-4 UUID from the OS random source, lower-case hex in 8-4-4-4-12 groups.
Reply uuid_v4(Call&) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1)
    return std::unexpected(std::string("random source failed"));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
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
  return reply_string(s);
}

} // namespace

void register_core(CommandTable& table, App&) { table.sync("uuid_v4", uuid_v4); }

} // namespace tarn::app::commands

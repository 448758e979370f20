// Commands answered by the command layer itself.
#include <array>
#include <openssl/rand.h>

#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/uuid.hpp"

namespace tarn::app::commands {
namespace {

// A version-4 UUID from the OS random source, lower-case hex in 8-4-4-4-12 groups.
Reply uuid_v4(Call&) {
  std::array<unsigned char, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    return std::unexpected(std::string("random source failed"));
  return reply_string(format_uuid_v4(b));
}

} // namespace

void register_core(CommandTable& table, App&) {
  table.sync("uuid_v4", uuid_v4);
}

} // namespace tarn::app::commands

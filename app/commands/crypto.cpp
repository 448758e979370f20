// Hash, Base64 and random-bytes commands. Paths are used as given (relative to the working
// directory); none of these commands keeps state.
#include <openssl/rand.h>

#include <algorithm>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/workspace/hashing/base64.hpp"
#include "tarn/workspace/hashing/hashing.hpp"

namespace tarn::app::commands {
namespace {

namespace ws = tarn::workspace;

// Handlers here decode their arguments, hand them to the workspace hashing and Base64 helpers or
// to OpenSSL's generator, and wrap the result as a reply. The in-memory hashes take bytes under
// "data", while the file commands take a "path" and leave the reading to the helper. The public
// Base64 commands only choose an alphabet; the work sits in encode_with and decode_with, so a
// change there reaches both variants.
constexpr std::size_t kMaxRandomBytes = 65536;

Reply md5_hash(Call& call) {
  auto data = TARN_TRY(decode_arg_bytes(call, "data"));
  return reply_string(ws::md5_hex(data));
}

Reply sha256_hash(Call& call) {
  auto data = TARN_TRY(decode_arg_bytes(call, "data"));
  return reply_string(ws::sha256_hex(data));
}

Reply md5_file(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  return reply_string(TARN_TRY(ws::file_digest_hex(path, ws::FileDigest::md5)));
}

Reply sha256_file(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  return reply_string(TARN_TRY(ws::file_digest_hex(path, ws::FileDigest::sha256)));
}

Reply file_hashes(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto h = TARN_TRY(ws::file_hashes(path));
  // The callback borrows h by reference, so it has to run before this function returns.
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("path").string(h.path);
    w.key("sha256").string(h.sha256);
    w.key("md5").string(h.md5);
    w.key("size").unsigned_int(h.size);
    w.end_object();
  });
}

Reply file_hash(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  // Uses a different helper from md5_file and sha256_file, so do not treat its string as
  // interchangeable with theirs.
  return reply_string(TARN_TRY(ws::file_fingerprint(path)));
}

Reply encode_with(Call& call, ws::Base64Alphabet alphabet) {
  auto data = TARN_TRY(decode_arg_bytes(call, "data"));
  return reply_string(ws::base64_encode(data, alphabet));
}

Reply decode_with(Call& call, ws::Base64Alphabet alphabet) {
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  auto bytes = ws::base64_decode(text, alphabet);
  // Checked by hand, unlike the other helper results, so that the error can be given its prefix.
  if (!bytes)
    return std::unexpected("Base64 decode error: " + bytes.error());
  return reply_bytes(*bytes);
}

Reply base64_encode(Call& call) {
  return encode_with(call, ws::Base64Alphabet::standard);
}
Reply base64_decode(Call& call) {
  return decode_with(call, ws::Base64Alphabet::standard);
}
Reply base64_encode_urlsafe(Call& call) {
  return encode_with(call, ws::Base64Alphabet::url_safe);
}
Reply base64_decode_urlsafe(Call& call) {
  return decode_with(call, ws::Base64Alphabet::url_safe);
}

// OpenSSL's generator is per thread, seeded from the kernel's getrandom and reseeded by itself.
Reply random_bytes(Call& call) {
  auto length = TARN_TRY(decode_arg_usize(call, "length"));
  // A longer request is shortened without an error: 100000 yields 65536 bytes, 16 yields 16, so a
  // caller must look at the size it got. Capping before the allocation keeps a huge length from
  // reserving memory, and keeps the size within int for the cast below.
  std::vector<std::uint8_t> out(std::min(length, kMaxRandomBytes));
  // Length 0 skips the generator and replies with no bytes. RAND_bytes signals success only with
  // 1, so any other result discards the buffer.
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return std::unexpected(std::string("random source failed"));
  return reply_bytes(out);
}

} // namespace

void register_crypto(CommandTable& table, App&) {
  table.sync("md5_hash", md5_hash);
  table.sync("sha256_hash", sha256_hash);
  table.sync("md5_file", md5_file);
  table.sync("sha256_file", sha256_file);
  table.sync("file_hashes", file_hashes);
  table.sync("file_hash", file_hash);
  table.sync("base64_encode", base64_encode);
  table.sync("base64_decode", base64_decode);
  table.sync("base64_encode_urlsafe", base64_encode_urlsafe);
  table.sync("base64_decode_urlsafe", base64_decode_urlsafe);
  table.sync("random_bytes", random_bytes);
}

} // namespace tarn::app::commands

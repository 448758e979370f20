// ZIP and gzip commands: pack a folder, list an archive, read one entry; gzip members of bytes
// and of text (carried as standard Base64). Paths are used as given.
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/hashing/base64.hpp"
#include "tarn/workspace/archive/gzip.hpp"
#include "tarn/workspace/archive/zip.hpp"

namespace tarn::app::commands {
namespace {

namespace ws = tarn::workspace;

// The member's bytes as text; invalid UTF-8 fails with the strict check's cause.
std::expected<std::string, std::string> utf8_text(std::vector<std::uint8_t>&& bytes) {
  // The bytes are copied, since a vector cannot hand its buffer to a string; for a moment both
  // hold the full content.
  std::string text(bytes.begin(), bytes.end());
  // A returned value means the check failed. The text is accepted whole or not at all, with no
  // replacement characters put in.
  if (auto e = utf8_error(text))
    return std::unexpected("UTF-8 decode error: " + e->description());
  return text;
}

Reply zip_create(Call& call) {
  // The arguments are decoded in turn and the first failure returns at once, so nothing is packed
  // unless both are present and readable.
  auto source_dir = TARN_TRY(decode_arg_string(call, "sourceDir"));
  auto zip_path = TARN_TRY(decode_arg_string(call, "zipPath"));
  TARN_TRY(ws::zip_create_folder(source_dir, zip_path));
  return reply_null();
}

Reply zip_list(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  // The listing is complete before the writer starts, so a failure answers with an error and never
  // with half an array.
  auto entries = TARN_TRY(ws::zip_list_entries(path));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : entries) {
      w.begin_object();
      w.key("name").string(e.name);
      w.key("size").unsigned_int(e.size);
      w.key("is_dir").boolean(e.is_dir());
      // Written as null for each entry, so the key is there but carries no time.
      w.key("modified").null();
      w.end_object();
    }
    w.end_array();
  });
}

Reply zip_extract_file(Call& call) {
  auto zip_path = TARN_TRY(decode_arg_string(call, "zipPath"));
  auto entry_name = TARN_TRY(decode_arg_string(call, "entryName"));
  // An entry may hold binary data, so it is answered as numbers without a UTF-8 check: an entry
  // containing "Hi" gives [72,105].
  return reply_bytes(TARN_TRY(ws::zip_extract_entry(zip_path, entry_name)));
}

Reply gzip_compress(Call& call) {
  auto data = TARN_TRY(decode_arg_bytes(call, "data"));
  return reply_bytes(TARN_TRY(ws::gzip_encode(data)));
}

Reply gzip_decompress(Call& call) {
  auto data = TARN_TRY(decode_arg_bytes(call, "data"));
  return reply_bytes(TARN_TRY(ws::gzip_decode(data)));
}

Reply gzip_compress_text(Call& call) {
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  // The span only borrows the buffer of text, which must therefore stay alive and unchanged until
  // the call returns.
  auto member =
      TARN_TRY(ws::gzip_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  // Compressed bytes are rarely valid UTF-8, so they travel as Base64, at about four characters
  // for three bytes.
  return reply_string(ws::base64_encode(member, ws::Base64Alphabet::standard));
}

Reply gzip_decompress_text(Call& call) {
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  // Undoes gzip_compress_text in reverse order, with the same alphabet. Each of the three stages
  // can fail: Base64, gzip, then the UTF-8 check, which matters because the member may have been
  // made from arbitrary bytes.
  auto member = ws::base64_decode(text, ws::Base64Alphabet::standard);
  if (!member)
    return std::unexpected("Base64 decode error: " + member.error());
  auto bytes = TARN_TRY(ws::gzip_decode(*member));
  return reply_string(TARN_TRY(utf8_text(std::move(bytes))));
}

} // namespace

// The App goes unused: these handlers work from their Call alone and keep no state between calls.
void register_archive(CommandTable& table, App&) {
  table.sync("zip_create", zip_create);
  table.sync("zip_list", zip_list);
  table.sync("zip_extract_file", zip_extract_file);
  table.sync("gzip_compress", gzip_compress);
  table.sync("gzip_decompress", gzip_decompress);
  table.sync("gzip_compress_text", gzip_compress_text);
  table.sync("gzip_decompress_text", gzip_decompress_text);
}

} // namespace tarn::app::commands

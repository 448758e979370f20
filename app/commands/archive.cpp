// ZIP and gzip commands: pack a folder, list an archive, read one entry; gzip members of bytes
// and of text (carried as standard Base64). Paths are used as given.
#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/workspace/archive/gzip.hpp"
#include "tarn/workspace/archive/zip.hpp"
#include "tarn/workspace/hashing/base64.hpp"

namespace tarn::app::commands {
namespace {

namespace ws = tarn::workspace;

// Strict UTF-8: the error names the valid prefix and the bad sequence's length, or says the
// input stops inside a character.
std::expected<std::string, std::string> utf8_text(std::vector<std::uint8_t>&& bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf)
      need = 1;
    else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      lo = b == 0xe0 ? 0xa0 : 0x80;
      hi = b == 0xed ? 0x9f : 0xbf;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      lo = b == 0xf0 ? 0x90 : 0x80;
      hi = b == 0xf4 ? 0x8f : 0xbf;
    }
    if (need == 0)
      return std::unexpected("UTF-8 decode error: invalid utf-8 sequence of 1 bytes from index " +
                             std::to_string(i));
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n)
        return std::unexpected("UTF-8 decode error: incomplete utf-8 byte sequence from index " +
                               std::to_string(i));
      const std::uint8_t c = bytes[i + k];
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf))
        return std::unexpected("UTF-8 decode error: invalid utf-8 sequence of " +
                               std::to_string(k) + " bytes from index " + std::to_string(i));
    }
    i += need + 1;
  }
  return std::string(bytes.begin(), bytes.end());
}

Reply zip_create(Call& call) {
  auto source_dir = TARN_TRY(decode_arg_string(call, "sourceDir"));
  auto zip_path = TARN_TRY(decode_arg_string(call, "zipPath"));
  TARN_TRY(ws::zip_create_folder(source_dir, zip_path));
  return reply_null();
}

Reply zip_list(Call& call) {
  auto path = TARN_TRY(decode_arg_string(call, "path"));
  auto entries = TARN_TRY(ws::zip_list_entries(path));
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& e : entries) {
      w.begin_object();
      w.key("name").string(e.name);
      w.key("size").unsigned_int(e.size);
      w.key("is_dir").boolean(e.is_dir());
      w.key("modified").null();
      w.end_object();
    }
    w.end_array();
  });
}

Reply zip_extract_file(Call& call) {
  auto zip_path = TARN_TRY(decode_arg_string(call, "zipPath"));
  auto entry_name = TARN_TRY(decode_arg_string(call, "entryName"));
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
  auto member =
      TARN_TRY(ws::gzip_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  return reply_string(ws::base64_encode(member, ws::Base64Alphabet::standard));
}

Reply gzip_decompress_text(Call& call) {
  auto text = TARN_TRY(decode_arg_string(call, "text"));
  auto member = ws::base64_decode(text, ws::Base64Alphabet::standard);
  if (!member)
    return std::unexpected("Base64 decode error: " + member.error());
  auto bytes = TARN_TRY(ws::gzip_decode(*member));
  return reply_string(TARN_TRY(utf8_text(std::move(bytes))));
}

} // namespace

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

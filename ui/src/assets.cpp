// Lookup and decompression of the embedded web files.
#include "tarn/ui/assets.hpp"

#include <brotli/decode.h>

namespace tarn::ui {
namespace generated {
// The arrays are declared without a bound, so each span below takes its length from the matching
// count, which must not exceed the array.
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
} // namespace generated

std::span<const EmbeddedFile> embedded_files() {
  return {generated::kFiles, generated::kFileCount};
}

std::span<const std::string_view> script_hashes() {
  return {generated::kScriptHashes, generated::kScriptHashCount};
}

std::optional<std::string> read_embedded(std::string_view path) {
  for (const auto& f : embedded_files()) {
    // The match is exact: "/" does not find "/index.html".
    if (f.path != path)
      continue;
    std::string out(f.size, '\0');
    // Passed in as the buffer's capacity, overwritten with the bytes decoded.
    std::size_t out_size = out.size();
    const auto rc = BrotliDecoderDecompress(
        f.compressed.size(), reinterpret_cast<const std::uint8_t*>(f.compressed.data()),
        &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    // A short result fails too, so callers can't tell a bad stream from an unknown path.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != f.size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

} // namespace tarn::ui

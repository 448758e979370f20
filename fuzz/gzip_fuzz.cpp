// Fuzzes the gzip decoder: any input either fails with one of its causes or decodes within the
// output limit (1 MiB here, to keep runs fast), and what decodes re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn/workspace/archive/gzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarn::workspace;
  constexpr std::size_t kLimit = 1 << 20;
  auto out = gzip_decode({data, size}, kLimit);
  if (!out) {
    const std::string_view e = out.error();
    if (e != "Decompressed data exceeds 100 MB limit" && e.rfind("Decompression error: ", 0) != 0)
      std::abort();
    return 0;
  }
  if (out->size() > kLimit)
    std::abort();
  auto again = gzip_decode(gzip_encode(*out).value(), kLimit);
  if (!again || *again != *out)
    std::abort();
  return 0;
}

// Fuzzes the TextMate grammar reader: any text either reads or fails with a positioned error,
// and a grammar that reads can be prepared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn/textmate/grammar/raw.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto g = tarn::textmate::read_raw_grammar(text);
  if (!g) {
    if (g.error().line == 0)
      std::abort();
    (void)g.error().message();
    return 0;
  }
  auto prepared = tarn::textmate::prepare_grammar(*g, std::nullopt);
  if (!prepared.repository.contains("$self") || !prepared.repository.contains("$base"))
    std::abort();
  return 0;
}

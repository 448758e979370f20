// Fuzzes the JSON text reader: plain values, records (with skipped members, defaults, nested
// lists), and the write-then-read round trip of every value that reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "demo_records.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tarn::json;

  auto v = parse(text);
  if (v) {
    // What we write must read back to the same value.
    const auto compact = to_string(*v);
    auto again = parse(compact);
    if (!again || *again != *v)
      std::abort();
    auto pretty = parse(to_pretty_string(*v));
    if (!pretty || *pretty != *v)
      std::abort();
    (void)from_value<demo::Outer>(*v);
  } else {
    // Every error has a position inside the text (column 0 only on an empty line).
    if (v.error().line == 0)
      std::abort();
    (void)v.error().message();
  }

  auto rec = from_text<demo::Outer>(text);
  if (rec) {
    auto back = from_text<demo::Outer>(to_json_string(*rec));
    if (!back)
      std::abort();
  }
  (void)from_text<std::vector<std::string>>(text);
  return 0;
}

// Fuzzes the JSON text reader: plain values, records (with skipped members, defaults, nested
// lists), skipping against reading, and the write-then-read round trip of every value that reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "demo_records.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/text_reader.hpp"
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

  // Skipping the text (as an undeclared member is skipped) checks its syntax only: what reads
  // also skips, and a syntax error fails exactly as reading does. The nesting limit, the code
  // points of "\u" escapes and the range of numbers are not checked, so after such a failure of
  // reading the skip may read on.
  {
    TextReader r(text);
    auto skipped = r.skip_value();
    if (skipped)
      skipped = r.end();
    const bool beyond_syntax = !v && (v.error().cause == "recursion limit exceeded" ||
                                      v.error().cause == "number out of range" ||
                                      v.error().cause == "lone leading surrogate in hex escape" ||
                                      v.error().cause == "unexpected end of hex escape");
    if (v) {
      if (!skipped)
        std::abort();
    } else if (!beyond_syntax) {
      if (skipped || skipped.error().message() != v.error().message())
        std::abort();
    }
  }

  auto rec = from_text<demo::Outer>(text);
  if (rec) {
    auto back = from_text<demo::Outer>(to_json_string(*rec));
    if (!back)
      std::abort();
  }
  (void)from_text<std::vector<std::string>>(text);

  // Integer lists are read a block at a time; lists of optional integers element by element.
  // Without null (which only the second takes) both give the same values or the same error.
  if (text.find('n') == std::string_view::npos) {
    auto block = from_text<std::vector<std::uint16_t>>(text);
    auto each = from_text<std::vector<std::optional<std::uint16_t>>>(text);
    if (block.has_value() != each.has_value())
      std::abort();
    if (block) {
      if (block->size() != each->size())
        std::abort();
      for (std::size_t i = 0; i < block->size(); ++i)
        if ((*block)[i] != *(*each)[i])
          std::abort();
    } else if (block.error().message() != each.error().message()) {
      std::abort();
    }
  }
  return 0;
}

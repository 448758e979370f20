// libFuzzer target for the simple TextMate reader and tokenizer: the input is a grammar text, a
// NUL byte, then the source. Reading any grammar either fails cleanly or builds one, and
// tokenizing any source with it ends (bounded searches, bounded include walks) with tokens that
// cover every line exactly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarn/syntax/textmate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const auto grammar_text = input.substr(0, cut);
  const auto source = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  auto grammar = tarn::syntax::textmate::Grammar::from_json(grammar_text);
  if (!grammar)
    return 0;
  for (const auto& line : grammar->tokenize_lines(source)) {
    std::size_t at = 0;
    for (const auto& t : line.tokens) {
      if (t.start != at || t.end <= t.start || t.scopes.empty() || t.scopes.size() > 2)
        __builtin_trap();
      at = t.end;
    }
  }
  return 0;
}

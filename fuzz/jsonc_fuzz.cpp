// libFuzzer target for the JSON-with-comments reader and editor. Besides finding crashes and
// hangs it checks three properties: comment removal keeps every line feed, a readable object
// can always be edited, and the edited text reads back as the edited document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/settings/jsonc.hpp"

namespace {

std::size_t line_feeds(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    n += c == '\n';
  return n;
}

void check_edit(std::string_view text, const tarn::json::Value& doc,
                const std::vector<std::string>& path) {
  const tarn::json::Value value = tarn::json::Value::array({1, "x"});
  auto edited = tarn::settings::modify_jsonc(text, path, value);
  tarn::json::Value want = doc;
  tarn::json::Value* cur = &want;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!cur->is_object()) {
      if (edited)
        __builtin_trap(); // a path through a non-object must fail
      return;
    }
    cur = &(*cur)[path[i]];
  }
  *cur = value;
  if (!edited)
    __builtin_trap();
  auto back = tarn::settings::parse_jsonc(*edited);
  if (!back || *back != want)
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (line_feeds(tarn::settings::strip_jsonc_comments(text)) != line_feeds(text))
    __builtin_trap();
  auto doc = tarn::settings::parse_jsonc(text);
  if (!doc || !doc->is_object())
    return 0;
  check_edit(text, *doc, {"fuzz"});
  if (!doc->empty()) {
    const std::string first = doc->begin().key();
    check_edit(text, *doc, {first});
    check_edit(text, *doc, {first, "fuzz"});
  }
  return 0;
}

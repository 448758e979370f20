// The two readers of one field of compact JSON text that the host functions and the bridges use:
// string values with their escapes, and object values cut at the matching brace.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/extension_wasm/host/json_fields.hpp"

namespace tarn::extension_wasm {
namespace {

TEST(WasmJsonHelpers, StringFieldExtractor) {
  struct Case {
    std::string_view text, key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"command":"run"})", "command", "run"},
      // First match anywhere: nested, and even inside a string value.
      {R"({"args":{"command":"inner"},"command":"outer"})", "command", "inner"},
      // An escaped quote before the colon is no match.
      {R"({"note":"\"command\":\"x\"","command":"y"})", "command", "y"},
      {R"({"note":"say \"command\":\"x\" now"})", "command", std::nullopt},
      {R"({"s":"a \"command\":\"x\"","command":"y"})", "s", "a \"command\":\"x\""},
      {R"({"command" :"run"})", "command", std::nullopt}, // space before the colon
      {"{\"command\": \t\n\r\v\f\"run\"}", "command", "run"},
      {"{\"command\":\u00a0\u2003\u3000\"run\"}", "command", "run"}, // Unicode white space
      {"{\"command\":\u200b\"run\"}", "command", std::nullopt},      // not White_Space
      {R"({"command":""})", "command", ""},
      {R"({"command":"a\\b\"c\nd\re\tf"})", "command", "a\\b\"c\nd\re\tf"},
      {R"({"command":"\u00e9\/\b\f"})", "command", R"(\u00e9\/\b\f)"},
      {R"({"command":"\é"})", "command", "\\é"},
      {R"({"command":"ünï ✓"})", "command", "ünï ✓"},
      {R"({"command":run})", "command", std::nullopt},
      {R"({"command":1})", "command", std::nullopt},
      {R"({"command":"open)", "command", std::nullopt},
      {R"({"command":"open\)", "command", std::nullopt},
      {R"({"command":)", "command", std::nullopt},
      {R"({"other":"x"})", "command", std::nullopt},
      {"", "command", std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(extract_json_string_field(c.text, c.key), c.want) << c.text;
}

TEST(WasmJsonHelpers, ObjectFieldExtractor) {
  struct Case {
    std::string_view text, key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"args":{"a":1}})", "args", R"({"a":1})"},
      {R"({"x":{"args":{"deep":{}}},"args":{"top":1}})", "args", R"({"deep":{}})"},
      {"{\"args\":\n  {\"a\" : [1, {}]}  }", "args", "{\"a\" : [1, {}]}"},
      // Braces inside strings count: cut where the count first returns to zero...
      {R"({"args":{"s":"}"},"t":1})", "args", R"({"s":"})"},
      // ...or none when it never does.
      {R"({"args":{"s":"{"}})", "args", R"({"s":"{"}})"},
      {R"({"args":{"s":"{"})", "args", std::nullopt},
      {R"({"args":"text"})", "args", std::nullopt},
      {R"({"args":[{"a":1}]})", "args", std::nullopt},
      {R"({"args" :{}})", "args", std::nullopt},
      {R"({"args":{"é":"✓"}})", "args", R"({"é":"✓"})"},
      {R"({"args":{)", "args", std::nullopt},
      {R"({"args":)", "args", std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(extract_json_object_field(c.text, c.key), c.want) << c.text;
}

} // namespace
} // namespace tarn::extension_wasm

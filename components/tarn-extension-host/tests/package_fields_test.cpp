// The one-pass reader of package.json's discovery members against the JSON reader's parse() on
// the same texts: the same texts accepted, the same errors (cause and position) for the others,
// and the members as a lookup in the parsed value gives them.
#include <gtest/gtest.h>

#include <set>

#include "../src/package_fields.hpp"
#include "tarn/json/read.hpp"

namespace tarn::extension_host {
namespace {

// The members as discovery took them from a parsed value: a member of the wrong type is absent.
PackageFields from_value(const json::Value& top) {
  PackageFields f;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!top.is_object())
      return std::nullopt;
    auto it = top.find(key);
    if (it == top.end() || !it->is_string())
      return std::nullopt;
    return it->get<std::string>();
  };
  f.name = text("name");
  f.publisher = text("publisher");
  f.display_name = text("displayName");
  f.version = text("version");
  f.main = text("main");
  f.browser = text("browser");
  if (top.is_object()) {
    if (auto it = top.find("activationEvents"); it != top.end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string())
          f.activation_events.push_back(e.get<std::string>());
    if (auto it = top.find("contributes"); it != top.end() && it->is_object())
      for (const auto& [key, value] : it->items())
        f.contributes_keys.push_back(key);
  }
  return f;
}

std::string describe(const PackageFields& f) {
  auto opt = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; };
  std::string out = opt(f.name) + " " + opt(f.publisher) + " " + opt(f.display_name) + " " +
                    opt(f.version) + " " + opt(f.main) + " " + opt(f.browser) + " [";
  for (const auto& e : f.activation_events)
    out += e + ",";
  out += "] {";
  for (const auto& k : f.contributes_keys)
    out += k + ",";
  return out + "}";
}

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(PackageFields, AgreesWithTheParsedDocument) {
  const std::string texts[] = {
      // Members, their types, repeats and nesting.
      R"({"name":"x"})",
      R"({"name":"x","publisher":"p","displayName":"X","version":"1.2.3","main":"./out/a",)"
      R"("browser":"b.js","activationEvents":["*","onLanguage:go"],"contributes":{"b":1,"a":[]}})",
      R"({"name":1,"publisher":null,"displayName":{},"version":[],"main":true,"browser":2.5})",
      R"({"name":"first","name":"second"})",
      R"({"name":"first","name":7})",
      R"({"activationEvents":["a",1,null,["b"],{"c":"d"},"e"]})",
      R"({"activationEvents":["a"],"activationEvents":"b"})",
      R"({"activationEvents":"*","activationEvents":["z"]})",
      R"({"contributes":{"z":{},"a":{"name":"inner"},"m":1,"a":2}})",
      R"({"contributes":{"a":1},"contributes":[]})",
      R"({"x":{"name":"nested","activationEvents":["no"]},"name":"top"})",
      R"({"contributes":{"commands":{"name":"no"}},"name":"n"})",
      R"( { "name" : "spaced" , "main" : "m" } )",
      R"({"name":"esc\u00e9\n\"q\"","main":"\ud83d\ude00"})",
      R"({"name":"n","big":1e308,"neg":-0,"int":-9223372036854775808,"u":18446744073709551615})",
      R"(["name","x"])",
      R"("name")",
      R"(42)",
      R"(null)",
      R"({})",
      "{\"name\":\"x\"}\n",
      // Depth: 127 levels read, 128 do not, in a member of no interest as anywhere else.
      R"({"name":"d","deep":)" + nested(126) + "}",
      R"({"name":"d","deep":)" + nested(127) + "}",
      nested(128),
      // Malformed texts, each with its cause and position.
      "",
      " ",
      "{",
      R"({"name")",
      R"({"name":)",
      R"({"name":"x")",
      R"({"name":"x",})",
      R"({"name":"x"}})",
      R"({"name":"x"} x)",
      R"({name:"x"})",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":1e400})",
      R"({"a":tru})",
      R"({"a":"\ud800"})",
      R"({"a":"\x"})",
      "{\"a\":\"\x01\"}",
      R"({"a":"unterminated)",
      R"({"a":{"b":}})",
      R"({"contributes":{"k" 1}})",
      R"({"activationEvents":["a",]})",
      R"([1,2)",
      R"({"a":[}]})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size() > 200 ? text.substr(0, 60) + "..." : text);
    const auto parsed = json::parse(text);
    const auto read = read_package_fields(text);
    ASSERT_EQ(read.has_value(), parsed.has_value())
        << (read ? parsed.error().message() : read.error().message());
    if (!parsed) {
      EXPECT_EQ(read.error().message(), parsed.error().message());
      continue;
    }
    EXPECT_EQ(describe(*read), describe(from_value(*parsed)));
  }
}

} // namespace
} // namespace tarn::extension_host

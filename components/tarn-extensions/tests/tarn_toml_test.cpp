// The tarn.toml reader: tables or array forms, defaults, and refusals that name the key path.
#include <gtest/gtest.h>

#include "tarn/extensions/tarn_toml.hpp"

namespace tarn::extensions {
namespace {

// Passes TOML texts to `TarnTomlManifest::deserialize` and checks either the fields it fills or
// the error text it returns. Accepted texts cover tables, positional arrays and a mix of both.
// Refusals come in three kinds: a wrong shape, reported with its key path; a syntax error,
// reported with its position; and nesting beyond 256 levels. The text below serves the first test
// and includes keys and a table the manifest does not know, which must not make it fail.
constexpr const char* kFull = R"(
[extension]
id = "acme.tools.lint"
name = "Lint"
version = "1.2.0-beta"
description = 'lints'
wasm = "lint.wasm"
extra = 3

[activation]
events = ["onLanguage:rust"]

[contributes]
languages = ["rust"]

[[contributes.commands]]
id = "lint.run"
title = "Run"
unused = true

[[contributes.commands]]
id = "lint.fix"
title = "Fix"

[other]
x = 1
)";

TEST(TarnToml, ReadsTheWholeManifest) {
  auto m = TarnTomlManifest::deserialize(kFull);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->extension.id, "acme.tools.lint");
  EXPECT_EQ(m->extension.description, "lints");
  EXPECT_EQ(m->extension.wasm, "lint.wasm");
  // Activation and contributions are optional, so their presence is asserted before they are
  // dereferenced.
  ASSERT_TRUE(m->activation);
  EXPECT_EQ(m->activation->events, std::vector<std::string>{"onLanguage:rust"});
  ASSERT_TRUE(m->contributes);
  ASSERT_EQ(m->contributes->commands.size(), 2u);
  EXPECT_EQ(m->contributes->commands[1].title, "Fix");
}

TEST(TarnToml, MinimalAndArrayForms) {
  // A table that is left out stays unset, which differs from an empty one: `activation = []` below
  // gives an activation with no events.
  auto m =
      TarnTomlManifest::deserialize("[extension]\nid='a'\nname='A'\nversion='1'\nwasm='a.wasm'\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->activation);
  EXPECT_FALSE(m->contributes);
  EXPECT_FALSE(m->extension.description);

  // The array form goes by position: id, name, version, description, wasm, with further elements
  // ignored. For contributions the languages come first and the commands second, and each command
  // may be an array or a table.
  auto arrays = TarnTomlManifest::deserialize(R"(
extension = ["a", "A", "1", "d", "a.wasm", "ignored"]
activation = []
contributes = [["x"], [["c", "C"], {id = "d", title = "D"}]]
)");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->extension.wasm, "a.wasm");
  EXPECT_TRUE(arrays->activation->events.empty());
  ASSERT_EQ(arrays->contributes->commands.size(), 2u);
  EXPECT_EQ(arrays->contributes->commands[0].title, "C");
  EXPECT_EQ(arrays->contributes->commands[1].id, "d");
}

// The path leads to the value at fault, with list indexes counted from zero. For a missing field
// it names the table that lacks it, and at the top level there is no path. In the four-element
// array 'w' falls into the description's place, so the fifth element is the one missing.
TEST(TarnToml, RefusalsNameTheKeyPath) {
  // Complete on its own, so a refusal can come only from the text appended to it.
  const std::string head = "[extension]\nid='a'\nname='A'\nversion='1'\nwasm='a.wasm'\n";
  struct Case {
    std::string toml;
    const char* error;
  } cases[] = {
      {"", "missing field `extension`"},
      {"[extension]\nid='a'\nname='A'\nversion='1'\n", "missing field `wasm` for key `extension`"},
      {"[extension]\nid='a'\nname='A'\nversion=1.0\nwasm='w'\n",
       "invalid type: float, expected a string for key `extension.version`"},
      {"extension = ['a','A','1','w']",
       "invalid length 4, expected struct TarnTomlExtension with 5 elements for key `extension`"},
      {head + "[activation]\nevents='x'\n",
       "invalid type: string, expected a sequence for key `activation.events`"},
      {head + "[contributes]\nlanguages=['x', 2]\n",
       "invalid type: integer, expected a string for key `contributes.languages[1]`"},
      {head + "[[contributes.commands]]\nid='c'\n",
       "missing field `title` for key `contributes.commands[0]`"},
      {head + "[contributes]\ncommands=['c']\n",
       "invalid type: string, expected struct TarnTomlCommand for key `contributes.commands[0]`"},
      {"extension = 3",
       "invalid type: integer, expected struct TarnTomlExtension for key `extension`"},
  };
  for (const auto& c : cases) {
    auto m = TarnTomlManifest::deserialize(c.toml);
    ASSERT_FALSE(m) << c.toml;
    EXPECT_EQ(m.error(), c.error) << c.toml;
  }
}

TEST(TarnToml, SyntaxErrorsCarryTheirPosition) {
  auto dup = TarnTomlManifest::deserialize("[extension]\nid='a'\nid='b'\n");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("at line 3"), std::string::npos) << dup.error();
  auto open = TarnTomlManifest::deserialize("[extension]\nid='a\n");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("at line 2"), std::string::npos) << open.error();
}

TEST(TarnToml, NestingIsBoundedBeforeTheReaderRuns) {
  // A key of n parts is 2n - 1 characters long: `dotted(3)` gives "a.a.a".
  auto dotted = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i)
      key += ".a";
    return key;
  };
  // Two levels give "{ b = { b = 1 } }"; each adds one key to the depth.
  auto inline_tables = [](std::size_t n) {
    std::string open, close;
    for (std::size_t i = 0; i < n; ++i) {
      open += "{ b = ";
      close += " }";
    }
    return open + "1" + close;
  };
  const std::string extension = "[extension]\nid='a'\nname='A'\nversion='1'\nwasm='a.wasm'\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error; // empty: read as a manifest
  };
  // Levels add up across headers, dotted keys, inline tables and arrays: a header of 255 parts
  // plus its key makes 256 and passes, one part more fails at the key. An array of tables counts
  // one extra level, so 256 parts are already too many there. The position is where the limit is
  // crossed: in the inline table case 6 + 399 + 5 characters come before the inner key, hence
  // column 411.
  const Case cases[] = {
      {"header of 255 parts and a key", extension + "[" + dotted(255) + "]\nx = 1\n", ""},
      {"header of 256 parts and a key", extension + "[" + dotted(256) + "]\nx = 1\n",
       "nested deeper than 256 levels at line 7 column 1"},
      {"header of 257 parts", extension + "[" + dotted(257) + "]\nx = 1\n",
       "nested deeper than 256 levels at line 6 column 2"},
      {"header of 100,000 parts", "[" + dotted(100000) + "]\n",
       "nested deeper than 256 levels at line 1 column 2"},
      {"dotted key below a header", extension + "[t.u]\n" + dotted(255) + " = 1\n",
       "nested deeper than 256 levels at line 7 column 1"},
      {"array of tables", extension + "[[" + dotted(256) + "]]\n",
       "nested deeper than 256 levels at line 6 column 3"},
      // Values at the top, before the first header.
      {"dotted keys inside inline tables",
       "x = { " + dotted(200) + " = { " + dotted(100) + " = 1 } }\n" + extension,
       "nested deeper than 256 levels at line 1 column 411"},
      {"inline tables", "x = " + inline_tables(255) + "\n" + extension, ""},
      {"arrays", "x = " + std::string(255, '[') + std::string(255, ']') + "\n" + extension, ""},
      {"too many arrays", "x = " + std::string(256, '[') + std::string(256, ']') + "\n" + extension,
       "nested deeper than 256 levels at line 1 column 260"},
      {"strings, arrays and comments hide nothing",
       extension +
           "x = [\n 'a.b.c', \"\"\"\n[a.b]\\\"\"\"\"\", # [c.d]\n [1.5, 2.5], { y.z = 1 },\n]\n",
       ""},
  };
  for (const auto& c : cases) {
    auto m = TarnTomlManifest::deserialize(c.text);
    if (c.error.empty())
      EXPECT_TRUE(m) << c.name << ": " << m.error();
    else
      EXPECT_EQ(m ? std::string("read") : m.error(), c.error) << c.name;
  }
}

} // namespace
} // namespace tarn::extensions

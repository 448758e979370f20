// The theme file reader: strict JSON first (compared with Node's JSON.parse), then the lenient
// reading of name, type, colours and rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tarn/json/write.hpp"
#include "tarn/theme/theme.hpp"

namespace tarn::theme {
namespace {

// Runs theme texts through read_theme and parse_theme_text and checks the values, defaults and
// error texts that come back. Most tests go through small helpers: read_ok reports a failed read
// but still returns a default theme so that the test can go on, read_err reduces a result to one
// string, and rules_of wraps a tokenColors fragment into a whole theme. The parity test needs
// `node` on the PATH and a writable temporary folder; the others work in memory and share no
// state.
ColorTheme read_ok(std::string_view text) {
  auto t = read_theme(text);
  EXPECT_TRUE(t) << text << ": " << (t ? "" : t.error().message() + " / " + t.error().cause());
  return t ? *t : ColorTheme{};
}

// Gives only the message, so a test that needs the cause calls read_theme itself.
std::string read_err(std::string_view text) {
  auto t = read_theme(text);
  return t ? "ok" : t.error().message();
}

// Node's verdict (true: accepted) for each text, from one node process.
std::vector<bool> node_accepts(const std::vector<std::string>& texts) {
  // All texts travel in one JSON array, so the writer escapes their quotes and control characters
  // and none of them reaches the shell.
  json::Value arr = json::Value::array();
  for (const auto& t : texts)
    arr.push_back(t);
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes that run at the same time from sharing the file.
  const auto input = dir / ("tarn-theme-parity-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(input) << json::to_string(arr);
  // Prints one digit per text, in array order. The shell takes the script in single quotes, so it
  // must not contain one itself. Under `node -e` the first extra argument is process.argv[1].
  const std::string cmd =
      "node -e 'const a=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
      "let o=\"\";for(const t of a){try{JSON.parse(t);o+=\"1\"}catch(e){o+=\"0\"}}"
      "process.stdout.write(o)' " +
      input.string();
  std::string out;
  // When node can't be started, `out` stays empty, and the caller notices that the count of
  // verdicts is wrong.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(input);
  std::vector<bool> verdicts;
  for (char c : out)
    verdicts.push_back(c == '1');
  return verdicts;
}

TEST(ThemeJson, ParityWithNode) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // Texts on which both readers agree.
  const std::vector<std::string> same = {
      "{}",
      "[]",
      "42",
      "\"s\"",
      "null",
      " \t\r\n{} \t\r\n",
      R"({"a":1,"a":2})",
      R"({"a":[1,2.5,-3e2,true,false,null,"\u00e9\n"]})",
      deep_ok,
      "",
      " ",
      "{",
      "{}x",
      "{} {}",
      "{\"a\":1,}",
      "[1,]",
      "// c\n{}",
      "/* c */{}",
      "{'a':1}",
      "{a:1}",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "0x10",
      "NaN",
      "Infinity",
      "\"\\x41\"",
      "\"a\tb\"",
      "\"\\u12\"",
      "\xEF\xBB\xBF{}",
      "{}\x0b",
      "\x0c{}",
      "\xC2\xA0{}",
      "[1 2]",
      "{\"a\" 1}",
      "tru",
      "nul",
      "\"\\ud83d\\ude00\"",
      "1e5",
      "-0",
      "[-0.0e-0]",
  };
  // Texts the shared reader refuses on purpose while Node accepts them: nesting beyond 127,
  // numbers out of the 64-bit float range, and escapes of a lone surrogate.
  const std::vector<std::string> stricter = {
      too_deep, "1e400", "[-1e400]", "\"\\ud800\"", "\"\\udc00x\"", "\"\\ud800\\u0041\"",
  };
  // One node run covers both lists; the verdicts for `stricter` start at index same.size().
  std::vector<std::string> all = same;
  all.insert(all.end(), stricter.begin(), stricter.end());
  const auto node = node_accepts(all);
  // Must stop the test here, because the loops below index `node`.
  ASSERT_EQ(node.size(), all.size()) << "node did not run";
  for (std::size_t i = 0; i < same.size(); ++i)
    EXPECT_EQ(parse_theme_text(same[i]).has_value(), node[i]) << same[i];
  // Node's acceptance is checked too, so a text that both readers refuse can't pass as a
  // deliberate difference.
  for (std::size_t i = 0; i < stricter.size(); ++i) {
    EXPECT_TRUE(node[same.size() + i]) << stricter[i];
    EXPECT_FALSE(parse_theme_text(stricter[i]).has_value()) << stricter[i];
  }
}

TEST(ThemeReader, JsonFailures) {
  for (std::string_view text : {"{} // c", "{\"name\":\"a\",}", "{} {}", "{", ""})
    EXPECT_EQ(read_err(text), "invalid JSON") << text;
  // Columns count from 1: the x in "{} x" is at offset 3, hence column 4.
  const auto e = read_theme("{} x").error();
  EXPECT_EQ(e.cause(), "trailing characters at line 1 column 4");
  EXPECT_EQ(read_err("{} \n\t"), "ok");
}

TEST(ThemeReader, RootAndHeader) {
  // A root that is not an object is no error; it gives the same defaults as "{}".
  for (std::string_view text : {"{}", "[]", "42", "\"theme\"", "null"}) {
    const ColorTheme t = read_ok(text);
    EXPECT_EQ(t.name, "Untitled") << text;
    EXPECT_EQ(t.ui_theme, UiTheme::Dark) << text;
    EXPECT_EQ(t.workbench_colors.count_set(), 0u) << text;
    EXPECT_TRUE(t.token_colors.empty()) << text;
  }
  // An empty string is still a name and is kept. The default stands in only for a missing or
  // non-string name, and of two equal keys the last wins.
  EXPECT_EQ(read_ok(R"({"name":""})").name, "");
  EXPECT_EQ(read_ok(R"({"name":3})").name, "Untitled");
  EXPECT_EQ(read_ok(R"({"name":"a","name":"b"})").name, "b");
  // The match is exact and minds case, so "Light" falls back to Dark. So do "hc-black" and
  // "hc-light", although ui_theme_text gives those very words: its output is not valid input for
  // "type".
  const std::pair<std::string_view, UiTheme> kinds[] = {
      {R"({"type":"light"})", UiTheme::Light},
      {R"({"type":"hc"})", UiTheme::HighContrast},
      {R"({"type":"hcDark"})", UiTheme::HighContrast},
      {R"({"type":"hcLight"})", UiTheme::HighContrastLight},
      {R"({"type":"Light"})", UiTheme::Dark},
      {R"({"type":"dark"})", UiTheme::Dark},
      {R"({"type":"vs"})", UiTheme::Dark},
      {R"({"type":"hc-black"})", UiTheme::Dark},
      {R"({"type":"hc-light"})", UiTheme::Dark},
      {R"({"type":1})", UiTheme::Dark},
  };
  for (const auto& [text, kind] : kinds)
    EXPECT_EQ(read_ok(text).ui_theme, kind) << text;
  EXPECT_EQ(ui_theme_text(UiTheme::Light), "vs");
  EXPECT_EQ(ui_theme_text(UiTheme::Dark), "vs-dark");
  EXPECT_EQ(ui_theme_text(UiTheme::HighContrast), "hc-black");
  EXPECT_EQ(ui_theme_text(UiTheme::HighContrastLight), "hc-light");
}

TEST(ThemeReader, Colors) {
  // A valid rule stands beside each bad "colors" value to show that nothing is salvaged: one bad
  // colour under a known key fails the whole theme.
  const std::string rules = R"("tokenColors":[{"scope":"a","settings":{"foreground":"#fff000"}}])";
  for (std::string_view colors : {"null", "\"#ffffff\"", "5", "true", R"({"editorBackground":5})",
                                  R"({"focusBorder":"#444"})"}) {
    const auto r = read_theme("{\"colors\":" + std::string(colors) + "," + rules + "}");
    ASSERT_FALSE(r) << colors;
    EXPECT_EQ(r.error().message(), "failed to parse colors") << colors;
  }
  EXPECT_EQ(read_theme(R"({"colors":{"focusBorder":"#444"}})").error().cause(),
            "hex color must be 7 (#rrggbb) or 9 (#rrggbbaa) characters, got 4");
  // An explicit null is not the same as a missing key, which reads without error.
  EXPECT_EQ(read_theme(R"({"colors":null})").error().cause(),
            "invalid type: null, expected struct WorkbenchColors");
  // "x.y" is not a known key, so its value is never checked as a colour. Index 0 is
  // editorBackground, and six digits give alpha 255.
  const ColorTheme t = read_ok(R"({"colors":{"editorBackground":"#102030","x.y":"bad"}})");
  EXPECT_EQ(t.workbench_colors.at(0), (Color{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(read_ok(R"({"colors":{}})").workbench_colors.count_set(), 0u);
  EXPECT_EQ(read_ok(R"({"colors":["#102030"]})").workbench_colors.at(0),
            (Color{0x10, 0x20, 0x30, 255}));
}

// A failed read is reported by read_ok and gives an empty list here.
std::vector<TokenColorRule> rules_of(std::string_view token_colors) {
  return read_ok("{\"tokenColors\":" + std::string(token_colors) + "}").token_colors;
}

using Scopes = std::vector<std::string>;

TEST(ThemeReader, RuleScopes) {
  // A string is split at commas and each part trimmed, with empty parts kept: "a,,b" gives three
  // scopes. Strings in an array are taken as they stand and other elements skipped, so [1,2] gives
  // no scope at all. Any other value, or none, gives one empty scope. The U+3000 literal is broken
  // in two because the letter a would otherwise continue the hex escape.
  const std::pair<std::string_view, Scopes> cases[] = {
      {R"([{"scope":" source.js , meta.tag "}])", {"source.js", "meta.tag"}},
      {R"([{"scope":"a,,b"}])", {"a", "", "b"}},
      {R"([{"scope":"a,"}])", {"a", ""}},
      {R"([{"scope":""}])", {""}},
      {R"([{"scope":"source.js string"}])", {"source.js string"}},
      // U+3000 and U+00A0 are White_Space and are trimmed.
      {"[{\"scope\":\"\xE3\x80\x80"
       "a\xC2\xA0,b\"}]",
       {"a", "b"}},
      {R"([{"scope":[" a ","b,c",3,null]}])", {" a ", "b,c"}},
      {R"([{"scope":[1,2]}])", {}},
      {R"([{"scope":null}])", {""}},
      {R"([{"scope":{}}])", {""}},
      {R"([{"settings":{}}])", {""}},
      {"[7]", {""}},
  };
  for (const auto& [text, want] : cases) {
    const auto r = rules_of(text);
    ASSERT_EQ(r.size(), 1u) << text;
    EXPECT_EQ(r[0].scope, want) << text;
  }
}

TEST(ThemeReader, RuleSettings) {
  const Color red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  auto r = rules_of(R"([{"name":"n","scope":"s","settings":{"foreground":"#FF0000",)"
                    R"("background":"#0000ff","fontStyle":"Bold  ITALIC"}}])");
  EXPECT_EQ(r[0].name, "n");
  EXPECT_EQ(r[0].foreground, red);
  EXPECT_EQ(r[0].background, blue);
  EXPECT_EQ(r[0].font_style, FONT_STYLE_BOLD | FONT_STYLE_ITALIC);
  // Without "settings" the rule object itself is the style source.
  r = rules_of(R"([{"foreground":"#ff0000","fontStyle":"underline"}])");
  EXPECT_EQ(r[0].foreground, red);
  EXPECT_EQ(r[0].font_style, FONT_STYLE_UNDERLINE);
  // A "settings" that is not an object hides the rule's own style keys.
  for (std::string_view s : {"null", "\"x\"", "[]"}) {
    r = rules_of("[{\"settings\":" + std::string(s) + ",\"foreground\":\"#ff0000\"}]");
    EXPECT_FALSE(r[0].foreground) << s;
    EXPECT_EQ(r[0].font_style, 0) << s;
  }
  // Bad colours are dropped; the rest of the rule still reads.
  r = rules_of(R"([{"settings":{"foreground":"red","background":"#0000ff","fontStyle":"bold"}},)"
               R"({"settings":{"foreground":"#fff"}},{"settings":{"foreground":5}}])");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].foreground);
  EXPECT_EQ(r[0].background, blue);
  EXPECT_EQ(r[0].font_style, FONT_STYLE_BOLD);
  // "#fff" costs only this colour, whereas a short form under "colors" fails the theme.
  EXPECT_FALSE(r[1].foreground);
  EXPECT_FALSE(r[2].foreground);
  // The name is the element's own, never the style source's.
  r = rules_of(R"([{"settings":{"name":"inner"}},{"name":5},7])");
  for (const auto& rule : r)
    EXPECT_FALSE(rule.name);
  // r[2] comes from the bare 7: an element that is not an object still makes a rule.
  EXPECT_EQ(r[2].scope, Scopes{""});
  EXPECT_EQ(r[2].font_style, 0);

  // The numbers are sums of bits: bold 1, italic 2, underline 4, strikethrough 8. "underline
  // strikethrough underline" gives 4 | 8 = 12, the repeat adding nothing. Words are split at white
  // space only, so "bold,italic" is one unknown word and gives 0, and an unknown word leaves its
  // neighbours in force.
  const std::pair<std::string_view, int> styles[] = {
      {"Bold  ITALIC", 3},
      {"bold,italic", 0},
      {"underline strikethrough underline", 12},
      {"", 0},
      {"normal", 0},
      {"\tbold\n\xE3\x80\x80italic\xC2\xA0underline", 7},
      {"BOLD", 1},
      {"b\xC3\xB6ld italic", 2},
  };
  for (const auto& [words, bits] : styles) {
    // Built through the JSON writer because some of the words hold raw tabs and newlines, which a
    // JSON string must escape.
    json::Value rule = json::Value::object();
    rule["fontStyle"] = std::string(words);
    json::Value arr = json::Value::array({rule});
    EXPECT_EQ(rules_of(json::to_string(arr))[0].font_style, bits) << words;
  }
  EXPECT_EQ(rules_of(R"([{"fontStyle":3}])")[0].font_style, 0);
}

TEST(ThemeReader, RuleList) {
  // A tokenColors value that is not an array gives no rules and no error.
  EXPECT_TRUE(rules_of(R"({"scope":"a"})").empty());
  EXPECT_TRUE(rules_of(R"("a")").empty());
  const auto r = rules_of(R"([{"scope":"a"},null,{"scope":"c"}])");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].scope, Scopes{"a"});
  // The null keeps its place, so rule positions match the array's.
  EXPECT_EQ(r[1].scope, Scopes{""});
  EXPECT_EQ(r[2].scope, Scopes{"c"});
}

} // namespace
} // namespace tarn::theme

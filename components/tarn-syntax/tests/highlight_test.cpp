// Rust highlighting: the built-in query, capture-name mapping, event ordering and the split into
// per-line tokens.
#include <gtest/gtest.h>

#include "tarn/syntax/highlight.hpp"

namespace tarn::syntax {
namespace {

namespace hl = highlight;

std::string render(const std::vector<SyntaxToken>& tokens) {
  std::string s;
  for (const auto& t : tokens)
    s += std::to_string(t.line) + ":" + std::to_string(t.start) + "+" + std::to_string(t.length) +
         " " + std::string(token_kind_name(t.scope)) + ";";
  return s;
}

std::string tok(std::string_view source) {
  auto r = hl::tokenize("rust", source);
  return r ? render(*r) : "err:" + r.error();
}

TEST(Highlight, BuiltinQuery) {
  // The query is the documented 763-byte text with three node names substituted.
  std::string original(hl::kRustHighlightQuery);
  for (auto [from, to] : {std::pair<std::string, std::string>{"(self) @", "\"self\" @"},
                          {"(crate)", "\"crate\""},
                          {"(mutable_specifier)", "\"mut\""}}) {
    const auto at = original.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    original.replace(at, from.size(), to);
  }
  EXPECT_EQ(original.size(), 763u);
  EXPECT_EQ(original.front(), '\n');
  const auto* config = hl::shared_rust_config();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(
      config->capture_names,
      (std::vector<std::string>{"comment", "string", "number", "constant.builtin",
                                "variable.builtin", "type.builtin", "type", "property", "function",
                                "function.call", "function.macro", "attribute", "keyword"}));
  EXPECT_EQ(hl::shared_rust_config(), config); // built once
  // The documented text itself does not compile against this grammar.
  EXPECT_FALSE(
      hl::rust_highlight_config(treesitter::language(treesitter::Grammar::rust), original));
}

TEST(Highlight, CaptureNameMapping) {
  using TK = TokenKind;
  const std::pair<const char*, std::optional<TK>> cases[] = {
      {"keyword.control.flow.x", TK::keywordControl},
      {"constant.builtin", TK::constant},
      {"function.macro", TK::function},
      {"xyz", std::nullopt},
      {"", std::nullopt},
      {"typed", TK::type},
      {"boolean", TK::boolean},
      {"boolean.true", TK::constant},
      {"self", TK::selfKeyword},
      {"variable.self", TK::selfKeyword},
      {"variable.self.x", TK::variable},
      {"operator.logical", TK::operatorLogical},
      {"operator.logical.x", TK::operator_},
      {"class.superclass.x", TK::class_},
      {"type.builtin.primitive", TK::typePrimitive},
      {"type.builtin.primitive.x", TK::typeBuiltin},
      {"field", TK::property},
      {"constructor", std::nullopt},
      {"float", std::nullopt},
      {"identifier", std::nullopt},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(token_kind_from_capture_name(name), want) << name;
  EXPECT_EQ(token_kind_name(TokenKind::embedded), "embedded");
  EXPECT_EQ(token_kind_name(TokenKind::operator_), "operator");
  EXPECT_EQ(token_kind_name(TokenKind::class_), "class");
}

TEST(Highlight, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"fn main() {}", "0:0+2 keyword;0:3+4 function;"},
      // Comment over an empty line: no token for line 3, line 4 keeps its number.
      {"a;\nb;\nlet /* x\n\n y */", "2:0+3 keyword;2:4+4 comment;4:0+5 comment;"},
      // CRLF: the pieces of a multi-line span keep their carriage return.
      {"/* a\r\n b */\r\n", "0:0+5 comment;1:0+5 comment;"},
      {"let s = \"\xc3\xa9\";", "0:0+3 keyword;0:8+4 string;"},
      {"#[doc = \"x\"]\nfn f() {}", "0:0+12 attribute;0:8+3 string;1:0+2 keyword;1:3+1 function;"},
      {"fn f(&mut self) -> crate::T { g(1.5); m!(x) }",
       "0:0+2 keyword;0:3+1 function;0:6+3 keyword;0:10+4 variableBuiltin;0:19+5 keyword;"
       "0:26+1 type;0:30+1 functionCall;0:32+3 number;0:38+1 function;"},
      // An unterminated block comment is no comment node: the parser recovers around it.
      {"fn a() {}\n/* never closed\nfn", "0:0+2 keyword;0:3+1 function;"},
  };
  for (const auto& [src, want] : cases)
    EXPECT_EQ(tok(src), want) << src;
}

TEST(Highlight, OtherLanguagesGiveNothing) {
  for (const char* lang : {"Rust", "typescript", ""}) {
    auto r = hl::tokenize(lang, "fn main() {}");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty()) << lang;
  }
}

TEST(Highlight, EventsToTokens) {
  const std::vector<std::string> names = {"comment", "macro", "constructor", "string"};
  const std::string src = "ab\ncd\r\nef";
  const std::vector<hl::HighlightEvent> events = {
      hl::HighlightSource{0, 1}, hl::HighlightStart{0},     hl::HighlightSource{1, 9},
      hl::HighlightEnd{},        hl::HighlightStart{2},     hl::HighlightSource{0, 2},
      hl::HighlightEnd{},        hl::HighlightStart{9},     hl::HighlightSource{0, 1},
      hl::HighlightStart{1},     hl::HighlightSource{3, 4},
  };
  const auto lines = hl::events_to_tokens(events, src, names);
  ASSERT_EQ(lines.size(), 3u);
  // Capture 9 is out of range: the kind stays as it was (none after the end).
  EXPECT_EQ(render(lines[0]), "0:1+1 comment;");
  EXPECT_EQ(render(lines[1]), "1:0+3 comment;1:0+1 macro;");
  EXPECT_EQ(render(lines[2]), "2:0+2 comment;");
}

TEST(Highlight, LargeInputIsLinearInLines) {
  // Many lines with a token each: line numbers come from the line-start table.
  std::string src;
  for (int i = 0; i < 20000; ++i)
    src += "let x = 1;\n";
  auto r = hl::tokenize("rust", src);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 40000u);
  EXPECT_EQ(r->back(), (SyntaxToken{19999, 8, 1, TokenKind::number}));
}

} // namespace
} // namespace tarn::syntax

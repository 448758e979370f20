// Real grammars of tm-grammars on real files: contiguous tokens on UTF-8 boundaries, binary
// tokens that agree with the text tokens, output unchanged by a reload, and the scopes the
// grammars are written for at a few known places.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tarn/read_file.hpp"
#include "tarn/textmate/grammar/grammar.hpp"

namespace tarn::textmate {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Grammar> load_real(const std::string& name,
                                   const std::shared_ptr<GrammarRegistry>& registry) {
  const fs::path file = fs::path(TARN_NODE_MODULES) / "tm-grammars" / "grammars" / (name + ".json");
  auto text = read_whole_file(file);
  EXPECT_TRUE(text) << file;
  auto raw = read_raw_grammar(text ? *text : "");
  EXPECT_TRUE(raw) << name;
  registry->add_grammar(*raw, std::nullopt);
  return std::make_shared<Grammar>(raw->scope_name, std::move(*raw),
                                   std::unordered_map<std::string, std::uint32_t>{}, 0, registry);
}

std::vector<std::string> lines_of(const std::string& text, std::size_t max_lines) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (out.size() < max_lines && std::getline(in, line))
    out.push_back(line);
  return out;
}

bool utf8_boundary(std::string_view s, std::uint64_t at) {
  return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// Tokenizes a file in both forms; checks the invariants and answers the text-form listing.
std::string check_file(Grammar& g, const std::vector<std::string>& lines) {
  std::string listing;
  StateStackPtr text_state, binary_state;
  for (const auto& line : lines) {
    auto t = g.tokenize_line(line, text_state, false, std::nullopt);
    text_state = t.end_stack;
    auto tokens =
        std::move(t.tokens).get_result(t.end_stack->content_name_scopes.get(), t.line_length);
    auto b = g.tokenize_line(line, binary_state, true, std::nullopt);
    binary_state = b.end_stack;
    auto binary = std::move(b.tokens).get_binary_result(b.end_stack->content_name_scopes.get(),
                                                        b.line_length);
    EXPECT_EQ(tokens.front().start_index, 0u);
    std::set<std::uint64_t> starts;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      starts.insert(tokens[i].start_index);
      EXPECT_LT(tokens[i].start_index, tokens[i].end_index);
      EXPECT_TRUE(utf8_boundary(line, tokens[i].start_index)) << line;
      if (i + 1 < tokens.size()) {
        EXPECT_EQ(tokens[i].end_index, tokens[i + 1].start_index) << line;
      }
      listing += std::to_string(tokens[i].start_index) + ":" + tokens[i].scopes.back() + " ";
    }
    EXPECT_GE(tokens.back().end_index, line.size()) << line;
    EXPECT_EQ(binary.size() % 2, 0u);
    for (std::size_t i = 0; i < binary.size(); i += 2)
      EXPECT_TRUE(starts.contains(binary[i])) << line << " binary start " << binary[i];
    listing += "\n";
  }
  return listing;
}

struct Sample {
  std::string grammar;
  fs::path file;
  std::vector<std::pair<std::string, std::string>> expect; // line text fragment, scope fragment
};

TEST(RealTokenize, RealGrammarsOnRealFiles) {
  const fs::path nm = TARN_NODE_MODULES;
  const fs::path data = TARN_TEST_DATA_DIR;
  const std::vector<Sample> samples = {
      {"json",
       nm / "tm-grammars" / "package.json",
       {{"\"name\"", "support.type.property-name.json"}}},
      {"javascript", nm / "tm-grammars" / "index.js", {}},
      {"typescript", nm / "tm-grammars" / "index.d.ts", {{"export", "keyword.control.export.ts"}}},
      {"tsx", nm / "tm-grammars" / "index.d.ts", {}},
      {"python", "/usr/lib/python3.11/textwrap.py", {{"def ", "storage.type.function.python"}}},
      {"rust", data / "sample.rs", {{"pub fn", "keyword.other.fn.rust"}}},
      {"go", data / "sample.go", {{"func (g", "keyword.function.go"}}},
      {"css", data / "sample.css", {{"color:", "support.type.property-name.css"}}},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.grammar);
    auto registry = std::make_shared<GrammarRegistry>(TextMateTheme::startup());
    auto g = load_real(s.grammar, registry);
    auto text = read_whole_file(s.file);
    ASSERT_TRUE(text) << s.file;
    const auto lines = lines_of(*text, 3000);
    const std::string first = check_file(*g, lines);
    // A reload gives a fresh grammar with empty caches; the tokens stay the same.
    auto again = load_real(s.grammar, registry);
    EXPECT_EQ(check_file(*again, lines), first);
    // Known places: the first line holding the fragment has a token with the scope.
    for (const auto& [fragment, scope] : s.expect) {
      bool found_line = false;
      StateStackPtr state;
      for (const auto& line : lines) {
        auto t = g->tokenize_line(line, state, false, std::nullopt);
        state = t.end_stack;
        auto tokens =
            std::move(t.tokens).get_result(t.end_stack->content_name_scopes.get(), t.line_length);
        if (line.find(fragment) == std::string::npos)
          continue;
        found_line = true;
        bool found_scope = false;
        for (const auto& tok : tokens)
          for (const auto& sc : tok.scopes)
            found_scope = found_scope || sc.find(scope) != std::string::npos;
        EXPECT_TRUE(found_scope) << line << " lacks " << scope;
        break;
      }
      EXPECT_TRUE(found_line) << fragment;
    }
  }
}

// The scopes of the first token of line `at` whose text is `text`, tokenizing `lines` in order.
std::vector<std::string> scopes_of(Grammar& g, const std::vector<std::string>& lines,
                                   std::size_t at, std::string_view text) {
  StateStackPtr state;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto t = g.tokenize_line(lines[i], state, false, std::nullopt);
    state = t.end_stack;
    if (i != at)
      continue;
    for (const auto& tok :
         std::move(t.tokens).get_result(t.end_stack->content_name_scopes.get(), t.line_length))
      if (lines[i].substr(tok.start_index, tok.end_index - tok.start_index) == text)
        return tok.scopes;
  }
  return {};
}

// A capture that real grammars re-tokenize with its own patterns (a C++ class or struct name, the
// attributes of an HTML <svg> start tag) lies in its entry's scopes: the captures around it (the
// head, the start tag) name only the text outside it.
TEST(RealTokenize, NestedCapturesOfRealGrammars) {
  auto registry = std::make_shared<GrammarRegistry>(TextMateTheme::startup());
  // The published C++ grammar writes applyEndPatternLast as 1, which the strict reader refuses.
  auto cpp_text =
      read_whole_file(fs::path(TARN_NODE_MODULES) / "tm-grammars" / "grammars" / "cpp.json");
  ASSERT_TRUE(cpp_text);
  for (std::size_t at; (at = cpp_text->find("\"applyEndPatternLast\": 1")) != std::string::npos;)
    cpp_text->replace(at, 24, "\"applyEndPatternLast\": true");
  auto raw = read_raw_grammar(*cpp_text);
  ASSERT_TRUE(raw) << raw.error().message();
  registry->add_grammar(*raw, std::nullopt);
  Grammar cpp(raw->scope_name, std::move(*raw), {}, 0, registry);
  auto html = load_real("html", registry);

  const std::vector<std::string> cpp_lines = {"namespace demo {",
                                              "  struct Vector_base",
                                              "  {",
                                              "    typedef typename Alloc::pointer pointer;",
                                              "  };",
                                              "  class Widget : public Base",
                                              "  {",
                                              "  };",
                                              "}"};
  const std::vector<std::string> ns = {"source.cpp", "meta.block.namespace.cpp",
                                       "meta.body.namespace.cpp"};
  const auto in_ns = [&](std::vector<std::string> more) {
    std::vector<std::string> out = ns;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  EXPECT_EQ(scopes_of(cpp, cpp_lines, 1, "Vector_base"),
            in_ns({"meta.block.struct.cpp", "entity.name.type.struct.cpp"}));
  EXPECT_EQ(scopes_of(cpp, cpp_lines, 1, "struct"),
            in_ns({"meta.block.struct.cpp", "meta.head.struct.cpp", "storage.type.struct.cpp"}));
  EXPECT_EQ(scopes_of(cpp, cpp_lines, 5, "Widget"),
            in_ns({"meta.block.class.cpp", "entity.name.type.class.cpp"}));
  EXPECT_EQ(scopes_of(cpp, cpp_lines, 5, "public"),
            in_ns({"meta.block.class.cpp", "meta.head.class.cpp",
                   "storage.type.modifier.access.public.cpp"}));

  const std::vector<std::string> tag = {R"(<svg width="24" class='icon'>)"};
  const std::vector<std::string> svg = {"text.html.basic", "meta.element.structure.svg.html"};
  const auto in_svg = [&](std::vector<std::string> more) {
    std::vector<std::string> out = svg;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  EXPECT_EQ(scopes_of(*html, tag, 0, "svg"),
            in_svg({"meta.tag.structure.svg.start.html", "entity.name.tag.html"}));
  EXPECT_EQ(scopes_of(*html, tag, 0, "width"),
            in_svg({"meta.attribute.width.html", "entity.other.attribute-name.html"}));
  EXPECT_EQ(scopes_of(*html, tag, 0, "icon"),
            in_svg({"meta.attribute.class.html", "string.quoted.single.html"}));
  EXPECT_EQ(scopes_of(*html, tag, 0, ">"),
            in_svg({"meta.tag.structure.svg.start.html", "punctuation.definition.tag.end.html"}));
}

// Scans that reuse earlier answers on the same line give what fresh scans give, at every
// position of every line.
TEST(RealTokenize, ReusedSearchAnswersEqualFreshOnes) {
  auto registry = std::make_shared<GrammarRegistry>(TextMateTheme::startup());
  auto g = load_real("typescript", registry);
  auto plain = load_real("typescript", registry); // its own caches: every scan searches afresh
  auto text = read_whole_file(fs::path(TARN_NODE_MODULES) / "tm-grammars" / "index.d.ts");
  ASSERT_TRUE(text);
  auto root = g->rule(g->root_rule_id());
  auto plain_root = plain->rule(plain->root_rule_id());
  std::uint64_t line_id = 1u << 20;
  for (const auto& line : lines_of(*text, 400)) {
    const std::string t = line + "\n";
    ++line_id;
    for (std::size_t pos = 0; pos < t.size(); ++pos) {
      auto reused = g->scan(*root, 1, std::nullopt, false, false, false, t, pos, line_id);
      auto fresh = plain->scan(*plain_root, 1, std::nullopt, false, false, false, t, pos, 0);
      ASSERT_EQ(reused.has_value(), fresh.has_value()) << line << " at " << pos;
      if (!reused)
        continue;
      ASSERT_EQ(reused->rule_id, fresh->rule_id) << line << " at " << pos;
      ASSERT_EQ(reused->captures.size(), fresh->captures.size());
      for (std::size_t i = 0; i < fresh->captures.size(); ++i) {
        ASSERT_EQ(reused->captures[i].present, fresh->captures[i].present);
        ASSERT_EQ(reused->captures[i].start, fresh->captures[i].start);
        ASSERT_EQ(reused->captures[i].end, fresh->captures[i].end);
      }
    }
  }
}

// Every token of a file in both forms: offsets, all scopes and the binary metadata.
std::string full_listing(Grammar& g, const std::vector<std::string>& lines) {
  std::string out;
  StateStackPtr text_state, binary_state;
  for (const auto& line : lines) {
    auto t = g.tokenize_line(line, text_state, false, std::nullopt);
    text_state = t.end_stack;
    for (const auto& tok :
         std::move(t.tokens).get_result(t.end_stack->content_name_scopes.get(), t.line_length)) {
      out += std::to_string(tok.start_index) + "-" + std::to_string(tok.end_index);
      for (const auto& sc : tok.scopes)
        out += " " + sc;
      out += ";";
    }
    auto b = g.tokenize_line(line, binary_state, true, std::nullopt);
    binary_state = b.end_stack;
    for (auto v : std::move(b.tokens).get_binary_result(b.end_stack->content_name_scopes.get(),
                                                        b.line_length))
      out += " " + std::to_string(v);
    out += "\n";
  }
  return out;
}

struct StrategyGuard {
  ~StrategyGuard() {
    set_scan_strategy(ScanStrategy::adaptive);
    set_capture_free_search(true);
    set_regex_filters(true);
  }
};

// The set search, the regex-by-regex search with its per-line answers and the measured choice
// between them tokenize every line alike, short lines and lines far longer than usual, whether
// matches are found with the regexes as they are or with their capture-free copies, and whether
// regexes are left unsearched where their filters rule them out or searched everywhere.
TEST(RealTokenize, SearchStrategiesGiveTheSameTokens) {
  const fs::path nm = TARN_NODE_MODULES;
  const fs::path data = TARN_TEST_DATA_DIR;
  std::string numbers = "var unicodeStart = [";
  for (int i = 0; i < 250; ++i)
    numbers += std::to_string(170 + i * 7) + ", ";
  numbers += "65500]; var s = \"x[0]\" + /[a-z]+/g.source; // done";
  const std::vector<std::string> long_lines = {
      numbers, "  " + numbers, "let t = `" + std::string(1500, 'y') + " ${a[1]} `; f(a)(b)[c];"};
  struct Case {
    std::string grammar;
    fs::path file;
    bool with_long_lines;
  };
  const std::vector<Case> cases = {
      {"javascript", nm / "tm-grammars" / "index.js", true},
      {"typescript", nm / "tm-grammars" / "index.d.ts", true},
      {"python", "/usr/lib/python3.11/textwrap.py", false},
      {"rust", data / "sample.rs", false},
      {"json", nm / "tm-grammars" / "package.json", false},
  };
  StrategyGuard guard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grammar);
    auto text = read_whole_file(c.file);
    ASSERT_TRUE(text) << c.file;
    auto lines = lines_of(*text, 1500);
    if (c.with_long_lines)
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2),
                   long_lines.begin(), long_lines.end());
    std::string expected;
    struct Setting {
      ScanStrategy strategy;
      bool capture_free;
      bool filters;
    };
    for (auto [strategy, capture_free, filters] :
         {Setting{ScanStrategy::set, false, true}, Setting{ScanStrategy::set, true, true},
          Setting{ScanStrategy::one_by_one, false, true},
          Setting{ScanStrategy::one_by_one, true, true},
          Setting{ScanStrategy::one_by_one, true, false},
          Setting{ScanStrategy::adaptive, true, true},
          Setting{ScanStrategy::adaptive, true, false}}) {
      set_scan_strategy(strategy);
      set_capture_free_search(capture_free);
      set_regex_filters(filters);
      auto registry = std::make_shared<GrammarRegistry>(TextMateTheme::startup());
      auto g = load_real(c.grammar, registry);
      // Two passes: the measured choice settles on its first lines.
      std::string listing = full_listing(*g, lines);
      EXPECT_EQ(full_listing(*g, lines), listing);
      if (expected.empty())
        expected = listing;
      else
        EXPECT_EQ(listing, expected)
            << "strategy " << static_cast<int>(strategy) << ", capture-free " << capture_free
            << ", filters " << filters;
    }
  }
}

} // namespace
} // namespace tarn::textmate

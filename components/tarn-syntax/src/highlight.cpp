// Rust highlighting (see highlight.hpp).
#include "tarn/syntax/highlight.hpp"

#include "tarn/log.hpp"
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace tarn::syntax {
namespace {

// Classifies Rust source text by running a tree-sitter query over its syntax tree. tokenize calls
// highlight, which has collect_captures parse the text and list the captured ranges, then writes
// them as a flat stream of start, source and end events. events_to_tokens cuts that stream at line
// feeds and maps capture names to kinds through the table below. Captures travel as numeric
// indexes, so the name list must come from the query that produced them. The compiled query is
// shared, while tokenize makes a parser and a cursor for each call.
struct KindRow {
  std::string_view name;
  std::array<std::string_view, 2> exact;
  // Leading text that selects the kind when no exact name in the whole table fits. Unfilled slots
  // here and in exact are empty views, which the lookup skips.
  std::array<std::string_view, 2> prefixes;
};

// Indexed by TokenKind.
constexpr KindRow kKinds[kTokenKindCount] = {
    {"comment", {"comment"}, {"comment"}},
    {"commentDoc", {"comment.doc", "comment.documentation"}, {"comment.doc"}},
    {"commentBlock", {"comment.block"}, {"comment.block"}},
    {"string", {"string"}, {"string"}},
    {"stringEscape", {"string.escape", "constant.character.escape"}, {"string.escape"}},
    {"stringRegex", {"string.regex", "string.regexp"}, {"string.regex"}},
    {"stringTemplate",
     {"string.template", "string.interpolated"},
     {"string.template", "string.interpolated"}},
    {"number", {"number", "constant.numeric"}, {"number", "constant.numeric"}},
    {"numberFloat",
     {"number.float", "constant.numeric.float"},
     {"number.float", "constant.numeric.float"}},
    {"numberHex", {"number.hex", "constant.numeric.hex"}, {"number.hex", "constant.numeric.hex"}},
    {"boolean", {"boolean", "constant.language.boolean"}, {}},
    {"keyword", {"keyword"}, {"keyword"}},
    {"keywordControl", {"keyword.control", "keyword.control.flow"}, {"keyword.control"}},
    {"keywordOperator", {"keyword.operator"}, {"keyword.operator"}},
    {"keywordImport",
     {"keyword.import", "keyword.control.import"},
     {"keyword.import", "keyword.control.import"}},
    {"keywordReturn",
     {"keyword.return", "keyword.control.return"},
     {"keyword.return", "keyword.control.return"}},
    {"keywordType", {"keyword.type"}, {"keyword.type"}},
    {"keywordModifier", {"keyword.modifier", "keyword.storage.modifier"}, {"keyword.modifier"}},
    {"operator", {"operator"}, {"operator"}},
    {"operatorAssignment", {"operator.assignment"}, {}},
    {"operatorComparison", {"operator.comparison"}, {}},
    {"operatorArithmetic", {"operator.arithmetic"}, {}},
    {"operatorLogical", {"operator.logical"}, {}},
    {"punctuation", {"punctuation"}, {"punctuation"}},
    {"punctuationBracket", {"punctuation.bracket"}, {"punctuation.bracket"}},
    {"punctuationDelimiter",
     {"punctuation.delimiter", "punctuation.separator"},
     {"punctuation.delimiter", "punctuation.separator"}},
    {"punctuationAccessor", {"punctuation.accessor"}, {"punctuation.accessor"}},
    {"function", {"function"}, {"function"}},
    {"functionCall", {"function.call"}, {"function.call"}},
    {"functionDefinition", {"function.definition"}, {"function.definition"}},
    {"functionBuiltin", {"function.builtin"}, {"function.builtin"}},
    {"method", {"method"}, {"method"}},
    {"methodCall", {"method.call"}, {"method.call"}},
    {"methodDefinition", {"method.definition"}, {"method.definition"}},
    {"variable", {"variable"}, {"variable"}},
    {"variableParameter", {"parameter", "variable.parameter"}, {"parameter", "variable.parameter"}},
    {"variableProperty",
     {"variable.member", "variable.property"},
     {"variable.member", "variable.property"}},
    {"variableBuiltin", {"variable.builtin"}, {"variable.builtin"}},
    {"variableReadonly", {"variable.readonly"}, {"variable.readonly"}},
    {"class", {"class"}, {"class"}},
    {"classInherited", {"class.inherited", "class.superclass"}, {}},
    {"interface", {"interface"}, {"interface"}},
    {"struct", {"struct"}, {"struct"}},
    {"enum", {"enum"}, {"enum"}},
    {"enumMember", {"enumMember", "enum.member"}, {"enumMember", "enum.member"}},
    {"type", {"type"}, {"type"}},
    {"typePrimitive", {"type.primitive", "type.builtin.primitive"}, {"type.primitive"}},
    {"typeBuiltin", {"type.builtin"}, {"type.builtin"}},
    {"typeParameter", {"typeParameter", "type.parameter"}, {"typeParameter", "type.parameter"}},
    {"namespace", {"namespace"}, {"namespace"}},
    {"module", {"module"}, {"module"}},
    {"property", {"field", "property"}, {"field", "property"}},
    {"attribute", {"attribute"}, {"attribute"}},
    {"decorator", {"decorator"}, {"decorator"}},
    {"label", {"label"}, {"label"}},
    {"tag", {"tag"}, {"tag"}},
    {"tagName", {"tag.name"}, {"tag.name"}},
    {"tagAttribute", {"tag.attribute"}, {"tag.attribute"}},
    {"macro", {"macro"}, {"macro"}},
    {"macroCall", {"macro.call"}, {"macro.call"}},
    {"lifetime", {"lifetime"}, {"lifetime"}},
    {"selfKeyword", {"self", "variable.self"}, {}},
    {"constant", {"constant", "constant.language"}, {"boolean", "constant"}},
    {"invalid", {"invalid"}, {"invalid"}},
    {"deprecated", {"deprecated"}, {"deprecated"}},
    {"embedded", {"embedded"}, {"embedded"}},
};

// Capture-name heads that produce events; other captures are skipped entirely.
constexpr std::string_view kHighlightHeads[] = {
    "keyword",     "string",      "comment",   "function",   "method",    "type",
    "constructor", "variable",    "parameter", "identifier", "number",    "float",
    "operator",    "punctuation", "bracket",   "delimiter",  "boolean",   "constant",
    "property",    "field",       "tag",       "label",      "attribute",
};

// Parsing and querying of one call stop after this long: ordinary files take milliseconds, while
// hostile text (deep nesting, long runs of unclosed brackets) could hold the caller for minutes.
constexpr auto kHighlightBudget = std::chrono::seconds(2);

// Tests only the part before the first dot, so "function.macro" passes through "function"; a name
// without a dot is its own head.
bool highlighted_head(std::string_view name) {
  const auto head = name.substr(0, name.find('.'));
  return std::find(std::begin(kHighlightHeads), std::end(kHighlightHeads), head) !=
         std::end(kHighlightHeads);
}

} // namespace

// The enum value is the row number, so rows must stay in the order of TokenKind.
std::string_view token_kind_name(TokenKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

// An exact name anywhere in the table wins over prefixes, and among prefixes the longest wins. For
// "string.regexp.group" no exact name fits, "string" scores 6 and "string.regex" scores 12, so the
// result is stringRegex.
std::optional<TokenKind> token_kind_from_capture_name(std::string_view name) {
  for (std::size_t i = 0; i < kTokenKindCount; ++i)
    for (auto e : kKinds[i].exact)
      if (!e.empty() && e == name)
        return static_cast<TokenKind>(i);
  std::optional<TokenKind> best;
  // The strict comparison below keeps the earlier row when two prefixes are equally long. Prefixes
  // are compared as plain text, without regard to dots.
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < kTokenKindCount; ++i)
    for (auto p : kKinds[i].prefixes)
      if (!p.empty() && p.size() > best_len && name.starts_with(p)) {
        best = static_cast<TokenKind>(i);
        best_len = p.size();
      }
  return best;
}

namespace highlight {

// The three node names in parentheses stand where older grammars had the anonymous tokens "self",
// "crate" and "mut"; the grammar in use has them as named nodes only.
const std::string_view kRustHighlightQuery = R"(
(line_comment) @comment
(block_comment) @comment
(string_literal) @string
(raw_string_literal) @string
(char_literal) @string
(integer_literal) @number
(float_literal) @number
(boolean_literal) @constant.builtin
(self) @variable.builtin
(primitive_type) @type.builtin
(type_identifier) @type
(field_identifier) @property
(function_item name: (identifier) @function)
(call_expression function: (identifier) @function.call)
(macro_invocation macro: (identifier) @function.macro)
(attribute_item) @attribute
[
  "as" "async" "await" "break" "const" "continue" (crate) "dyn" "else" "enum"
  "extern" "fn" "for" "if" "impl" "in" "let" "loop" "match" "mod" "move" (mutable_specifier)
  "pub" "ref" "return" "static" "struct" "trait" "type" "unsafe" "use" "where" "while"
] @keyword
)";

// The Parse text also covers a run that used up its time budget, since collect_captures reports
// both in the same way.
std::string HighlightError::message() const {
  if (kind == Kind::Parse)
    return "tree-sitter parse failed";
  return "highlight query error: " + query_error;
}

// On failure the error carries tree-sitter's numeric code and the byte offset within the query
// text, not within any source.
std::expected<HighlightConfig, HighlightError> rust_highlight_config(const TSLanguage* language,
                                                                     std::string_view query) {
  uint32_t offset = 0;
  TSQueryError error = TSQueryErrorNone;
  treesitter::Query q(
      ts_query_new(language, query.data(), static_cast<uint32_t>(query.size()), &offset, &error));
  if (!q)
    return std::unexpected(HighlightError{HighlightError::Kind::Query,
                                          "error " + std::to_string(static_cast<int>(error)) +
                                              " at byte " + std::to_string(offset)});
  HighlightConfig config;
  config.language = language;
  const auto count = ts_query_capture_count(q.get());
  // Capture ids run from 0 to count - 1 and are appended in that order, so capture_names[i] names
  // the index i that matches report later.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    const char* name = ts_query_capture_name_for_id(q.get(), i, &len);
    config.capture_names.emplace_back(name, len);
  }
  config.query = std::move(q);
  return config;
}

// The static is initialised on the first call, and concurrent first callers wait for it. A failure
// is kept too: the query is not compiled again and later calls also return nullptr. The pointer
// refers to the static, so callers must not free it.
const HighlightConfig* shared_rust_config() {
  static const std::optional<HighlightConfig> config = []() -> std::optional<HighlightConfig> {
    auto c =
        rust_highlight_config(treesitter::language(treesitter::Grammar::rust), kRustHighlightQuery);
    if (!c)
      return std::nullopt;
    return std::move(*c);
  }();
  return config ? &*config : nullptr;
}

// Returns start byte, end byte and capture index for each capture, in the order the cursor
// delivers the matches. The triples hold plain numbers because nodes refer to the tree, which is
// released on return.
std::expected<std::vector<CaptureTriple>, HighlightError>
collect_captures(TSParser* parser, TSQueryCursor* cursor, const HighlightConfig& config,
                 std::string_view source) {
  // Tree-sitter refuses a grammar with an incompatible ABI version. No source text can cause that,
  // so it panics instead of returning an error.
  if (!ts_parser_set_language(parser, config.language))
    log::panic("language version mismatch");
  treesitter::Budget budget(kHighlightBudget);
  treesitter::Tree tree = budget.parse(parser, source);
  if (!tree)
    return std::unexpected(HighlightError{HighlightError::Kind::Parse, {}});
  std::vector<CaptureTriple> triples;
  // The cursor comes from the caller and keeps a range set for an earlier text, so the range is
  // set anew.
  ts_query_cursor_set_byte_range(cursor, 0, static_cast<uint32_t>(source.size()));
  budget.exec(cursor, config.query.get(), ts_tree_root_node(tree.get()));
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor, &match))
    for (uint16_t i = 0; i < match.capture_count; ++i) {
      // The captures array belongs to the cursor and is valid only until the next match is
      // fetched, so its values are copied out here.
      const auto& c = match.captures[i];
      triples.push_back({ts_node_start_byte(c.node), ts_node_end_byte(c.node), c.index});
    }
  // The loop ends in the same way whether the matches ran out or the query was cut short, so the
  // budget has to be asked. The triples gathered so far are then dropped, and the caller gets an
  // error instead of a partial result.
  if (budget.spent())
    return std::unexpected(HighlightError{HighlightError::Kind::Parse, {}});
  return triples;
}

// For the text "fn f" with "fn" captured as keyword and "f" as function, the stream is start,
// source 0-2, end, then the gap as source 2-3, then start, source 3-4, end. A gap lies outside any
// start and end, so events_to_tokens makes no token of it.
std::expected<std::vector<HighlightEvent>, HighlightError> highlight(TSParser* parser,
                                                                     TSQueryCursor* cursor,
                                                                     const HighlightConfig& config,
                                                                     std::string_view source) {
  auto collected = collect_captures(parser, cursor, config, source);
  if (!collected)
    return std::unexpected(std::move(collected.error()));
  auto& triples = *collected;
  using Triple = CaptureTriple;
  // With equal starts the longer range goes first, so an enclosing capture precedes one nested at
  // its beginning: 0-9 comes before 0-4. The sort is stable, so captures of the same range keep
  // the order in which they were collected.
  std::stable_sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  // Drops neighbours that repeat both range and index; two different captures of one range both
  // stay.
  triples.erase(std::unique(triples.begin(), triples.end(),
                            [](const Triple& a, const Triple& b) {
                              return a.start == b.start && a.end == b.end && a.index == b.index;
                            }),
                triples.end());

  std::vector<HighlightEvent> events;
  events.reserve(triples.size() * 3 + 1);
  std::size_t pos = 0;
  for (const auto& t : triples) {
    // The index is checked before it is used for the lookup. A skipped capture does not move pos,
    // so its text is treated as if it had not been captured.
    if (t.index >= config.capture_names.size() || !highlighted_head(config.capture_names[t.index]))
      continue;
    if (pos < t.start)
      events.emplace_back(HighlightSource{pos, t.start});
    events.emplace_back(HighlightStart{t.index});
    events.emplace_back(HighlightSource{t.start, std::min<std::size_t>(t.end, source.size())});
    events.emplace_back(HighlightEnd{});
    pos = t.end;
  }
  // The tail after the last capture. A text without captures becomes one source event, and an
  // empty text gives no events.
  if (pos < source.size())
    events.emplace_back(HighlightSource{pos, source.size()});
  return events;
}

// The outer index of the result is the zero-based line. Lines without tokens are empty entries,
// but the list ends at the last line that has one, so it can be shorter than the text. Columns and
// lengths count bytes, not characters.
std::vector<std::vector<SyntaxToken>> events_to_tokens(const std::vector<HighlightEvent>& events,
                                                       std::string_view source,
                                                       const std::vector<std::string>& names) {
  // Offsets of the line feeds: the line of a byte is the number of them before it.
  std::vector<std::size_t> feeds;
  for (const char *p = source.data(), *end = p + source.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', end - p))); ++p)
    feeds.push_back(static_cast<std::size_t>(p - source.data()));

  std::vector<std::vector<SyntaxToken>> lines;
  constexpr int kNone = -1;
  int kind = kNone; // a TokenKind, or none
  for (const auto& e : events) {
    if (const auto* s = std::get_if<HighlightStart>(&e)) {
      if (s->capture < names.size()) {
        // A name that fits no row, such as "delimiter", clears the kind, so its text yields no
        // token.
        const auto k = token_kind_from_capture_name(names[s->capture]);
        kind = k ? static_cast<int>(*k) : kNone;
      }
      continue;
    }
    if (std::holds_alternative<HighlightEnd>(e)) {
      kind = kNone;
      continue;
    }
    const auto& src = std::get<HighlightSource>(e);
    if (kind == kNone || src.start >= src.end)
      continue;
    auto it = std::lower_bound(feeds.begin(), feeds.end(), src.start);
    std::size_t line = static_cast<std::size_t>(it - feeds.begin());
    std::size_t piece = it == feeds.begin() ? 0 : *(it - 1) + 1; // start of the line
    std::size_t col = src.start - piece;
    std::size_t at = src.start;
    while (true) {
      const std::size_t stop = (it != feeds.end() && *it < src.end) ? *it : src.end;
      // Blank lines, and ranges that start at a feed or end just after one, leave empty pieces
      // that make no token.
      if (stop > at) {
        if (lines.size() <= line)
          lines.resize(line + 1);
        lines[line].push_back({static_cast<uint32_t>(line), static_cast<uint32_t>(col),
                               static_cast<uint32_t>(stop - at), static_cast<TokenKind>(kind)});
      }
      if (stop == src.end)
        break;
      at = stop + 1; // past the line feed
      ++it;
      ++line;
      col = 0;
    }
  }
  return lines;
}

// Joins the lines into one list, ordered by line. Any language id other than exactly "rust" gives
// an empty list, which counts as success.
std::expected<std::vector<SyntaxToken>, std::string> tokenize(std::string_view language,
                                                              std::string_view source) {
  if (language != "rust")
    return std::vector<SyntaxToken>{};
  const auto* config = shared_rust_config();
  if (!config)
    return std::unexpected(std::string("rust highlight config unavailable"));
  // Parser and cursor change state during a run, so they are not shared between calls as the
  // constant config is.
  auto parser = treesitter::make_parser();
  auto cursor = treesitter::make_query_cursor();
  auto events = highlight(parser.get(), cursor.get(), *config, source);
  // The events hold only offsets and capture indexes, so the native objects can be released before
  // the tokens are built.
  parser.reset();
  cursor.reset();
  if (!events)
    return std::unexpected(events.error().message());
  const auto lines = events_to_tokens(*events, source, config->capture_names);
  std::vector<SyntaxToken> out;
  for (const auto& l : lines)
    out.insert(out.end(), l.begin(), l.end());
  return out;
}

} // namespace highlight
} // namespace tarn::syntax

// Rust highlighting through tree-sitter: one built-in query, its captures turned into colour
// classes (TokenKind) and per-line spans (SyntaxToken). Stateless per call: the parse tree lives
// for one call; only the compiled query is built once per process.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/treesitter/treesitter.hpp"

namespace tarn::syntax {

// The 66 colour classes; the name is what replies carry as "scope".
enum class TokenKind : std::uint8_t {
  comment,
  commentDoc,
  commentBlock,
  string,
  stringEscape,
  stringRegex,
  stringTemplate,
  number,
  numberFloat,
  numberHex,
  boolean,
  keyword,
  keywordControl,
  keywordOperator,
  keywordImport,
  keywordReturn,
  keywordType,
  keywordModifier,
  operator_,
  operatorAssignment,
  operatorComparison,
  operatorArithmetic,
  operatorLogical,
  punctuation,
  punctuationBracket,
  punctuationDelimiter,
  punctuationAccessor,
  function,
  functionCall,
  functionDefinition,
  functionBuiltin,
  method,
  methodCall,
  methodDefinition,
  variable,
  variableParameter,
  variableProperty,
  variableBuiltin,
  variableReadonly,
  class_,
  classInherited,
  interface,
  struct_,
  enum_,
  enumMember,
  type,
  typePrimitive,
  typeBuiltin,
  typeParameter,
  namespace_,
  module,
  property,
  attribute,
  decorator,
  label,
  tag,
  tagName,
  tagAttribute,
  macro,
  macroCall,
  lifetime,
  selfKeyword,
  constant,
  invalid,
  deprecated,
  embedded,
};
inline constexpr std::size_t kTokenKindCount = 66;

std::string_view token_kind_name(TokenKind kind);
// Exact capture names first, then the longest byte prefix of the table; none when neither fits.
std::optional<TokenKind> token_kind_from_capture_name(std::string_view name);

struct SyntaxToken {
  std::uint32_t line = 0;
  std::uint32_t start = 0;  // bytes from the line's start
  std::uint32_t length = 0; // bytes, at least 1; never crosses a line feed
  TokenKind scope = TokenKind::comment;
  bool operator==(const SyntaxToken&) const = default;
};

namespace highlight {

// The built-in Rust highlight query.
extern const std::string_view kRustHighlightQuery;

struct HighlightConfig {
  const TSLanguage* language = nullptr;
  treesitter::Query query;
  std::vector<std::string> capture_names; // index i names capture i
};

struct HighlightError {
  enum class Kind { Query, Parse };
  Kind kind = Kind::Parse;
  std::string query_error; // Query: the compiler's complaint
  std::string message() const;
};

struct HighlightSource {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const HighlightSource&) const = default;
};
struct HighlightStart {
  std::uint32_t capture = 0;
  bool operator==(const HighlightStart&) const = default;
};
struct HighlightEnd {
  bool operator==(const HighlightEnd&) const = default;
};
using HighlightEvent = std::variant<HighlightSource, HighlightStart, HighlightEnd>;

std::expected<HighlightConfig, HighlightError> rust_highlight_config(const TSLanguage* language,
                                                                     std::string_view query);

// The process-wide configuration for the built-in query, built once; nullptr when building failed
// (the failure is remembered, not retried).
const HighlightConfig* shared_rust_config();

// One capture of a query match: the node's byte span and the capture index.
struct CaptureTriple {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t index = 0;
  bool operator==(const CaptureTriple&) const = default;
};

// Parses `source` and lists every capture of every match, in the order the query run reports
// them. Parsing and querying together get two seconds; past that the answer is a Parse error.
std::expected<std::vector<CaptureTriple>, HighlightError>
collect_captures(TSParser* parser, TSQueryCursor* cursor, const HighlightConfig& config,
                 std::string_view source);

// Parses `source` and turns the query's captures into events: ordered by start, enclosing spans
// first, duplicates removed, captures of unknown kinds skipped.
std::expected<std::vector<HighlightEvent>, HighlightError> highlight(TSParser* parser,
                                                                     TSQueryCursor* cursor,
                                                                     const HighlightConfig& config,
                                                                     std::string_view source);

// The captured stretches as per-line token lists (index = line), split at line feeds.
std::vector<std::vector<SyntaxToken>> events_to_tokens(const std::vector<HighlightEvent>& events,
                                                       std::string_view source,
                                                       const std::vector<std::string>& names);

// The whole road for one call: "rust" only (any other language gives no tokens).
std::expected<std::vector<SyntaxToken>, std::string> tokenize(std::string_view language,
                                                              std::string_view source);

} // namespace highlight
} // namespace tarn::syntax

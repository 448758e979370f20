// When clauses: the context a resolve call carries (key -> boolean, text or number), and the
// tokenizer and evaluator of the clause language ("editorTextFocus && !editorReadonly",
// "focusedView == 'x'", "name =~ /re/i", "a in list", "n >= 2").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarn/json/value.hpp"

namespace tarn::keymap::context {

class ContextValue {
public:
  using Bool = bool;
  using String = std::string;
  using Number = double;

  ContextValue(bool b) : v_(b) {}
  ContextValue(std::string s) : v_(std::move(s)) {}
  ContextValue(const char* s) : v_(std::string(s)) {}
  ContextValue(double n) : v_(n) {}

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const double* as_number() const { return std::get_if<double>(&v_); }

  // "true"/"false"; the text itself; numbers in shortest round-trip digits without exponent
  // ("2", "0.5", "-3"), "NaN", "inf", "-inf".
  std::string to_text() const;
  // The "in" test: this is a text that holds `needle`.
  bool contains_text(std::string_view needle) const;

private:
  std::variant<bool, std::string, double> v_;
};

// Number text forms shared by the tokenizer and the comparisons: optional sign, then decimal
// digits with at most one point (and an optional exponent), or inf / infinity / nan in any case.
std::optional<double> parse_number(std::string_view text);
std::string number_to_text(double v);

class WhenContext {
public:
  WhenContext() = default;

  void set(std::string key, ContextValue value);
  const ContextValue* find(std::string_view key) const;
  bool empty() const { return values_.empty(); }

  bool is_truthy(std::string_view key) const;
  bool value_equals(std::string_view key, std::string_view operand) const;
  // The key's number, when it holds one.
  std::optional<double> number_of(std::string_view key) const;

private:
  std::unordered_map<std::string, ContextValue> values_;
};

// Booleans, numbers and texts become entries; null, arrays and objects are left out.
WhenContext when_context_from_json(const std::unordered_map<std::string, json::Value>& members);

struct WhenToken {
  enum class Kind {
    Ident,
    Str,
    Num,
    Regex,
    And,
    Or,
    Not,
    Eq,
    NotEq,
    Match,
    In,
    Lt,
    Gt,
    LtEq,
    GtEq,
    LParen,
    RParen,
    True,
    False,
  };
  Kind kind;
  std::string text;  // Ident, Str, Regex
  double number = 0; // Num
};

std::vector<WhenToken> tokenize_when(std::string_view clause);

// One evaluation of a clause over a token list.
class WhenParser {
public:
  // Parentheses deeper than this make the opening one a false primary.
  static constexpr int kMaxDepth = 256;

  WhenParser(std::vector<WhenToken> tokens, const WhenContext& context)
      : tokens_(std::move(tokens)), context_(context) {}

  bool parse_or();
  bool parse_and();
  bool parse_unary();
  bool parse_primary();
  std::string read_operand_text();
  double read_operand_number();

private:
  const WhenToken* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  const WhenToken* next() { return pos_ < tokens_.size() ? &tokens_[pos_++] : nullptr; }
  bool matches(std::string_view key, const std::string& pattern) const;
  bool contained_in(std::string_view key, std::string_view container) const;

  std::vector<WhenToken> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  const WhenContext& context_;
};

// Never fails: an empty clause is true, malformed shapes take the value the grammar gives them.
bool evaluate_when(std::string_view clause, const WhenContext& context);

} // namespace tarn::keymap::context

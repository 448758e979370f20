// When-clause context, tokenizer and evaluator.
#include "tarn/keymap/context.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "tarn/ascii.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::keymap::context {

namespace {

// Decides whether a when-clause holds for a set of named values. evaluate_when trims the clause,
// tokenize_when turns it into a flat token list, and WhenParser walks that list once, working out
// the truth value as it reads instead of building a tree. Names are looked up in a WhenContext of
// booleans, numbers and strings, which when_context_from_json can fill. Syntax errors are not
// reported: a malformed clause still yields true or false. The tokenizer and the comparisons share
// parse_number, so a number in a clause and one in a string operand follow the same format.
constexpr double kEpsilon = 2.220446049250313e-16;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `s` is decimal digits with at most one point and at least one digit, then an optional
// exponent with at least one digit. No sign (the caller took it), no hexadecimal, no spaces.
bool is_decimal_body(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i]))
    ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i]))
      ++i, ++digits;
  }
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and the
  // empty text do not.
  if (digits == 0)
    return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i]))
      ++i;
    // Refuses an exponent without digits, such as "1e" or "2e+".
    if (i == exp_start)
      return false;
  }
  return i == s.size();
}

// Correctly rounded conversion of an already checked decimal text, independent of the process
// locale; overflow gives an infinity and underflow zero.
double decimal_value(const std::string& text) {
  // Created once, on the first call, and kept for the life of the process. Initialization of a
  // local static is thread-safe.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// Each character listed here has its own case in tokenize_when. That must stay so: the default
// case there would otherwise take an empty word and never move on. "." and "-" are not listed, so
// "a.b-c" is one word and "-5" one number.
bool ends_word(char32_t c) {
  switch (c) {
  case U' ':
  case U'\t':
  case U'!':
  case U'"':
  case U'\'':
  case U'&':
  case U'(':
  case U')':
  case U'/':
  case U'<':
  case U'=':
  case U'>':
  case U'|':
    return true;
  default:
    return false;
  }
}

bool is_ascii_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

WhenToken simple(WhenToken::Kind kind) {
  return WhenToken{kind, {}, 0};
}

// Keywords are case-sensitive and come first, then numbers, and whatever is left is an identifier.
// A context key spelled like a number, such as "inf" or "1e3", can therefore not be named by a
// bare word.
WhenToken word_token(std::string word) {
  using K = WhenToken::Kind;
  if (word == "in")
    return simple(K::In);
  if (word == "not")
    return simple(K::Not);
  if (word == "true")
    return simple(K::True);
  if (word == "false")
    return simple(K::False);
  if (auto n = parse_number(word))
    return WhenToken{K::Num, {}, *n};
  return WhenToken{K::Ident, std::move(word), 0};
}

} // namespace

// Takes one optional sign, then inf, infinity or nan in either case, or a plain decimal. Text that
// does not fit as a whole gives nullopt: "+-5", "0x10" and " 5" are all refused.
std::optional<double> parse_number(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (tarn::ascii_iequal(body, "inf") || tarn::ascii_iequal(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (tarn::ascii_iequal(body, "nan"))
    return std::numeric_limits<double>::quiet_NaN();
  // This check has to precede the conversion, because strtod would also take hexadecimal, leading
  // spaces and a valid prefix of longer text.
  if (!is_decimal_body(body))
    return std::nullopt;
  std::string checked = negative ? "-" : "";
  checked += body;
  return decimal_value(checked);
}

// Without a precision, to_chars writes the shortest digits that read back to the same double, here
// never with an exponent: 5.0 becomes "5" and 1e21 becomes a 1 followed by 21 zeros. NaN and the
// infinities are handled first to fix their spelling.
std::string number_to_text(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v < 0 ? "-inf" : "inf";
  // Fixed notation of the smallest subnormal needs about 330 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string ContextValue::to_text() const {
  if (const bool* b = as_bool())
    return *b ? "true" : "false";
  if (const std::string* s = as_string())
    return *s;
  // Relies on a value that is neither boolean nor string being a number, as the pointer is not
  // checked.
  return number_to_text(*as_number());
}

// A plain substring search, so "js" is found in "json", and an empty needle is found in any
// string. Booleans and numbers contain nothing.
bool ContextValue::contains_text(std::string_view needle) const {
  const std::string* s = as_string();
  return s && s->find(needle) != std::string::npos;
}

// A second set for the same key replaces the earlier value.
void WhenContext::set(std::string key, ContextValue value) {
  values_.insert_or_assign(std::move(key), std::move(value));
}

// Gives null for an unset key. The pointer refers to the stored value, which stays owned by the
// context.
const ContextValue* WhenContext::find(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? nullptr : &it->second;
}

// An unset key is false, as are an empty string and zero. The strings "false" and "0" are true,
// because only emptiness counts.
bool WhenContext::is_truthy(std::string_view key) const {
  const ContextValue* v = find(key);
  if (!v)
    return false;
  if (const bool* b = v->as_bool())
    return *b;
  if (const std::string* s = v->as_string())
    return !s->empty();
  return *v->as_number() != 0; // NaN counts as true
}

bool WhenContext::value_equals(std::string_view key, std::string_view operand) const {
  const ContextValue* v = find(key);
  // An unset key behaves like false and like the empty string, so "x == false" holds and "x !=
  // 'a'" holds too when x is not set.
  if (!v)
    return operand == "false" || operand.empty();
  // A boolean equals only the words "true" and "false". Against other text, such as "1", this
  // gives false and "!=" gives true.
  if (const bool* b = v->as_bool()) {
    if (operand == "true")
      return *b;
    if (operand == "false")
      return !*b;
    return false;
  }
  if (const std::string* s = v->as_string())
    return *s == operand;
  const auto y = parse_number(operand);
  // Tolerates tiny rounding differences: 0.1 + 0.2 against 0.3 differs by about 5.6e-17 and counts
  // as equal. Neighbouring doubles from 1 upwards are at least kEpsilon apart, so there the strict
  // "<" demands the very same value. NaN equals nothing.
  return y && std::fabs(*v->as_number() - *y) < kEpsilon;
}

// Does not convert: a string "5" or a boolean gives nullopt, just like an unset key.
std::optional<double> WhenContext::number_of(std::string_view key) const {
  const ContextValue* v = find(key);
  if (!v || !v->as_number())
    return std::nullopt;
  return *v->as_number();
}

// Null, array and object members are left out, so clauses see those keys as unset. Integers are
// stored as doubles.
WhenContext when_context_from_json(const std::unordered_map<std::string, json::Value>& members) {
  WhenContext ctx;
  for (const auto& [key, value] : members) {
    if (value.is_boolean())
      ctx.set(key, value.get<bool>());
    else if (value.is_number())
      ctx.set(key, value.get<double>());
    else if (value.is_string())
      ctx.set(key, value.get<std::string>());
  }
  return ctx;
}

// Works on decoded characters, not bytes, and returns tokens in clause order. Every case moves i
// forward, which is what ends the loop.
std::vector<WhenToken> tokenize_when(std::string_view clause) {
  using K = WhenToken::Kind;
  const std::u32string c = text::to_chars(clause);
  const std::u32string_view all = c;
  const std::size_t n = c.size();
  std::vector<WhenToken> tokens;
  std::size_t i = 0;
  // Looking ahead past the end gives 0, which matches no operator, so the two-character checks
  // need no bounds test.
  auto at = [&](std::size_t k) -> char32_t { return k < n ? c[k] : 0; };
  while (i < n) {
    const char32_t ch = c[i];
    switch (ch) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\r':
      ++i;
      break;
    case U'!':
      if (at(i + 1) == U'=') {
        tokens.push_back(simple(K::NotEq));
        i += 2;
      } else {
        tokens.push_back(simple(K::Not));
        ++i;
      }
      break;
    case U'"':
    case U'\'': {
      // The string ends at the same kind of quote that opened it, so "it's" in double quotes keeps
      // its apostrophe. There are no escapes. Without a closing quote the rest of the clause is
      // the string.
      const std::size_t close = all.find(ch, i + 1);
      const std::size_t end = close == std::u32string_view::npos ? n : close;
      tokens.push_back(WhenToken{K::Str, text::to_utf8(all.substr(i + 1, end - i - 1)), 0});
      i = close == std::u32string_view::npos ? n : close + 1;
      break;
    }
    // A single "&", "|" or "=" starts no operator: it is passed over and gives no token.
    case U'&':
      if (at(i + 1) == U'&') {
        tokens.push_back(simple(K::And));
        i += 2;
      } else {
        ++i;
      }
      break;
    case U'|':
      if (at(i + 1) == U'|') {
        tokens.push_back(simple(K::Or));
        i += 2;
      } else {
        ++i;
      }
      break;
    case U'=':
      if (at(i + 1) == U'=') {
        tokens.push_back(simple(K::Eq));
        i += 2;
      } else if (at(i + 1) == U'~') {
        tokens.push_back(simple(K::Match));
        i += 2;
      } else {
        ++i;
      }
      break;
    case U'<':
    case U'>': {
      const bool with_eq = at(i + 1) == U'=';
      if (ch == U'<')
        tokens.push_back(simple(with_eq ? K::LtEq : K::Lt));
      else
        tokens.push_back(simple(with_eq ? K::GtEq : K::Gt));
      i += with_eq ? 2 : 1;
      break;
    }
    case U'(':
      tokens.push_back(simple(K::LParen));
      ++i;
      break;
    case U')':
      tokens.push_back(simple(K::RParen));
      ++i;
      break;
    case U'/': {
      // The pattern runs to the next unescaped "/"; the escapes stay in it.
      std::size_t j = i + 1;
      // A backslash takes the next character with it, so /a\/b/ does not end at the inner slash.
      // The step of 2 may carry j beyond n when a backslash comes last, which is why end is
      // clamped below.
      while (j < n && c[j] != U'/')
        j += c[j] == U'\\' ? 2 : 1;
      const std::size_t end = j < n ? j : n;
      std::string pattern = text::to_utf8(all.substr(i + 1, end - i - 1));
      i = end;
      std::string flags;
      if (i < n) {
        ++i; // the closing "/"
        while (i < n && is_ascii_letter(c[i]))
          flags.push_back(static_cast<char>(c[i++]));
      }
      // Flags become an RE2 inline group: /abc/i turns into (?i)abc. A letter RE2 does not know as
      // a flag makes the pattern invalid, and matches then gives false.
      if (!flags.empty())
        pattern = "(?" + flags + ")" + pattern;
      tokens.push_back(WhenToken{K::Regex, std::move(pattern), 0});
      break;
    }
    default: {
      std::size_t j = i;
      while (j < n && !ends_word(c[j]))
        ++j;
      tokens.push_back(word_token(text::to_utf8(all.substr(i, j - i))));
      i = j;
      break;
    }
    }
  }
  return tokens;
}

// Lowest precedence: "a || b && c" is read as a || (b && c).
bool WhenParser::parse_or() {
  bool value = parse_and();
  while (peek() && peek()->kind == WhenToken::Kind::Or) {
    ++pos_;
    const bool rhs = parse_and(); // every part is evaluated
    value = value || rhs;
  }
  return value;
}

bool WhenParser::parse_and() {
  bool value = parse_unary();
  while (peek() && peek()->kind == WhenToken::Kind::And) {
    ++pos_;
    // Evaluating and reading tokens are one act here. Folding this call into "value &&
    // parse_unary()" would leave the right side unread whenever value is false, and the parser
    // would go on from the wrong token.
    const bool rhs = parse_unary();
    value = value && rhs;
  }
  return value;
}

// Inverts a whole comparison, because parse_primary reads the operator too: "!a == b" means !(a ==
// b). Two negations cancel out, and "not" gives the same token as "!".
bool WhenParser::parse_unary() {
  bool invert = false;
  while (peek() && peek()->kind == WhenToken::Kind::Not) {
    ++pos_;
    invert = !invert;
  }
  return parse_primary() != invert;
}

// Reads one operand along with any comparison that follows it. Only an identifier can stand left
// of an operator; a quoted string counts by being non-empty, and a number, a stray operator or the
// end of the tokens gives false.
bool WhenParser::parse_primary() {
  using K = WhenToken::Kind;
  const WhenToken* t = next();
  if (!t)
    return false;
  switch (t->kind) {
  case K::LParen: {
    // Bounds the recursion through parse_or, so deeply nested parentheses cannot exhaust the
    // stack. Beyond the limit the group counts as false.
    if (depth_ >= kMaxDepth)
      return false;
    ++depth_;
    const bool value = parse_or();
    --depth_;
    // The closing parenthesis is optional: "(a || b" gives the same as "(a || b)".
    if (peek() && peek()->kind == K::RParen)
      ++pos_;
    return value;
  }
  case K::True:
    return true;
  case K::Str:
    return !t->text.empty();
  case K::Ident:
    break;
  default:
    return false;
  }
  const std::string& key = t->text;
  const WhenToken* op = peek();
  if (!op)
    return context_.is_truthy(key);
  switch (op->kind) {
  case K::Eq:
    ++pos_;
    return context_.value_equals(key, read_operand_text());
  case K::NotEq:
    ++pos_;
    return !context_.value_equals(key, read_operand_text());
  case K::Match: {
    ++pos_;
    const WhenToken* p = next();
    // With another kind of operand the pattern is empty, which matches whatever value the key has.
    const bool usable = p && (p->kind == K::Str || p->kind == K::Regex);
    return matches(key, usable ? p->text : std::string());
  }
  case K::In: {
    ++pos_;
    const WhenToken* p = next();
    const bool usable = p && (p->kind == K::Ident || p->kind == K::Str);
    return contained_in(key, usable ? std::string_view(p->text) : std::string_view());
  }
  case K::Lt:
  case K::Gt:
  case K::LtEq:
  case K::GtEq: {
    const K kind = op->kind;
    ++pos_;
    // Read before the key is checked, so that the operand is consumed even if the comparison fails
    // for lack of a number.
    const double y = read_operand_number();
    const auto x = context_.number_of(key);
    // Without a numeric value all four comparisons are false, so for an unset x both "x < 5" and
    // "x >= 5" fail.
    if (!x)
      return false;
    switch (kind) {
    case K::Lt:
      return *x < y;
    case K::Gt:
      return *x > y;
    case K::LtEq:
      return *x <= y;
    default:
      return *x >= y;
    }
  }
  default:
    // Leaves the operator in place for the callers: in "a && b", parse_and picks up the "&&".
    return context_.is_truthy(key);
  }
}

// Consumes one token. A bare word stands for its own text and is not looked up, so "lang == cpp"
// compares with "cpp". Numbers are rewritten by number_to_text, so 5.0 is compared with a string
// value as "5".
std::string WhenParser::read_operand_text() {
  using K = WhenToken::Kind;
  const WhenToken* t = next();
  if (!t)
    return {};
  switch (t->kind) {
  case K::Ident:
  case K::Str:
    return t->text;
  case K::Num:
    return number_to_text(t->number);
  case K::True:
    return "true";
  case K::False:
    return "false";
  default:
    return {};
  }
}

// Consumes one token, and anything that is not a number counts as 0. Quoted numbers work: "x >
// '10'" compares with 10.
double WhenParser::read_operand_number() {
  using K = WhenToken::Kind;
  const WhenToken* t = next();
  if (!t)
    return 0;
  if (t->kind == K::Num)
    return t->number;
  if (t->kind == K::Ident || t->kind == K::Str)
    return parse_number(t->text).value_or(0);
  return 0;
}

// Searches anywhere in the value unless the pattern is anchored. Numbers and booleans are matched
// by their text, so 10 matches /^1/. An unset key or an invalid pattern gives false.
bool WhenParser::matches(std::string_view key, const std::string& pattern) const {
  if (context_.empty())
    return false;
  const ContextValue* v = context_.find(key);
  if (!v)
    return false;
  RE2::Options options;
  // Keeps RE2 from logging a bad pattern, which could otherwise happen at every evaluation.
  options.set_log_errors(false);
  const RE2 re(pattern, options); // compiled anew for every evaluation
  if (!re.ok())
    return false;
  return RE2::PartialMatch(v->to_text(), re);
}

bool WhenParser::contained_in(std::string_view key, std::string_view container) const {
  const ContextValue* v = context_.find(key);
  // An unset key is searched for by its own name: with foo unset and list holding "foo,bar", "foo
  // in list" is true. If foo is set to "baz", the search is for "baz" and fails.
  const std::string needle = v ? v->to_text() : std::string(key);
  const ContextValue* c = context_.find(container);
  return c && c->contains_text(needle);
}

bool evaluate_when(std::string_view clause, const WhenContext& context) {
  const std::u32string chars = text::to_chars(clause);
  std::u32string_view s = chars;
  while (!s.empty() && text::is_white_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && text::is_white_space(s.back()))
    s.remove_suffix(1);
  // A blank clause holds everywhere. This has to be settled here, since the parser gives false for
  // an empty token list.
  if (s.empty())
    return true;
  WhenParser parser(tokenize_when(text::to_utf8(s)), context);
  // Reads one complete expression from the first token on, starting at the lowest precedence.
  return parser.parse_or();
}

} // namespace tarn::keymap::context

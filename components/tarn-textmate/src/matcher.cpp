// Scope selector tokens, the recursive-descent reader and the matchers.
#include "tarn/textmate/matcher.hpp"

#include "tarn/log.hpp"
#include "tarn/textmate/onig.hpp"
#include "tarn/textmate/theme/trie.hpp"

namespace tarn::textmate {
namespace {

constexpr std::string_view kTarget = "tarn_textmate::matcher";

bool name_like(const std::string& token) {
  return !(token.size() == 1 && (token[0] == ',' || token[0] == '|' || token[0] == '-' ||
                                 token[0] == '(' || token[0] == ')'));
}

class Reader {
public:
  explicit Reader(std::string_view text) : tokens_(text) { token_ = tokens_.next_token(); }

  const std::optional<std::string>& token() const { return token_; }
  bool is(std::string_view t) const { return token_ && *token_ == t; }
  void advance() { token_ = tokens_.next_token(); }

  std::vector<std::unique_ptr<ScopeMatcher>> conjunction_operands() {
    std::vector<std::unique_ptr<ScopeMatcher>> ops;
    while (auto m = operand())
      ops.push_back(std::move(m));
    return ops;
  }

  std::unique_ptr<ScopeMatcher> operand() {
    if (!token_)
      return nullptr;
    if (is("-")) {
      advance();
      return std::make_unique<NegationMatcher>(operand());
    }
    if (is("(")) {
      advance();
      std::vector<std::unique_ptr<ConjunctionMatcher>> alts;
      alts.push_back(std::make_unique<ConjunctionMatcher>(conjunction_operands()));
      while (is("|") || is(",")) {
        while (is("|") || is(","))
          advance();
        alts.push_back(std::make_unique<ConjunctionMatcher>(conjunction_operands()));
      }
      if (is(")"))
        advance();
      return std::make_unique<AlternationMatcher>(std::move(alts));
    }
    if (name_like(*token_)) {
      std::vector<std::string> names;
      while (token_ && name_like(*token_)) {
        names.push_back(std::move(*token_));
        advance();
      }
      return std::make_unique<PathMatcher>(std::move(names));
    }
    return nullptr;
  }

private:
  SelectorTokenizer tokens_;
  std::optional<std::string> token_;
};

} // namespace

std::optional<std::string> SelectorTokenizer::next_token() {
  static const onig::FixedRegex pattern(R"(([LR]:|[\w\.:][\w\.:\-]*|[,|\-()]))");
  thread_local auto region = onig::new_region();
  thread_local auto param = onig::new_match_param();
  if (pos_ >= text_.size() ||
      !onig::search(pattern.get(), text_, pos_, region.get(), param.get())) {
    pos_ = text_.size();
    return std::nullopt;
  }
  const auto b = static_cast<std::size_t>(region->beg[0]);
  const auto e = static_cast<std::size_t>(region->end[0]);
  pos_ = e;
  return std::string(text_.substr(b, e - b));
}

bool PathMatcher::matches(ScopeNames scopes) const {
  if (scopes.size() < names_.size())
    return false;
  std::size_t pos = 0;
  for (const auto& name : names_) {
    while (pos < scopes.size() && (scopes[pos].empty() || !scope_name_matches(scopes[pos], name)))
      ++pos;
    if (pos == scopes.size())
      return false;
    ++pos;
  }
  return true;
}

std::string PathMatcher::describe() const {
  std::string s = "(path";
  for (const auto& n : names_)
    s += " " + n;
  return s + ")";
}

std::string NegationMatcher::describe() const {
  return operand_ ? "(not " + operand_->describe() + ")" : "(not)";
}

bool ConjunctionMatcher::matches(ScopeNames scopes) const {
  for (const auto& op : operands_)
    if (!op->matches(scopes))
      return false;
  return true;
}

std::string ConjunctionMatcher::describe() const {
  std::string s = "(and";
  for (const auto& op : operands_)
    s += " " + op->describe();
  return s + ")";
}

bool AlternationMatcher::matches(ScopeNames scopes) const {
  for (const auto& alt : alternatives_)
    if (alt->matches(scopes))
      return true;
  return false;
}

std::string AlternationMatcher::describe() const {
  std::string s = "(or";
  for (const auto& alt : alternatives_)
    s += " " + alt->describe();
  return s + ")";
}

std::vector<SelectorAlternative> parse_selector(std::string_view text) {
  Reader r(text);
  std::vector<SelectorAlternative> out;
  while (true) {
    std::int8_t priority = 0;
    if (r.token() && r.token()->size() == 2 && (*r.token())[1] == ':') {
      const char p = (*r.token())[0];
      if (p == 'L')
        priority = -1;
      else if (p == 'R')
        priority = 1;
      else
        log::debug(kTarget, "unknown priority `{}` in scope selector", *r.token());
      r.advance();
    }
    auto matcher = std::make_shared<const ConjunctionMatcher>(r.conjunction_operands());
    out.push_back({std::move(matcher), priority});
    if (!r.is(","))
      break;
    r.advance();
  }
  return out;
}

} // namespace tarn::textmate

// Scope selector tokens, the reader and the matchers, all walking with explicit stacks.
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

// Reads operands with an explicit stack of the negations and groups still open, so that a
// selector of any nesting depth is read without recursion.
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

  // One operand, or none (nothing consumed) at a token that cannot start one.
  std::unique_ptr<ScopeMatcher> operand() {
    // An open "-" waits for its operand; an open "(" collects its alternatives.
    struct Open {
      bool group = false;
      std::vector<std::unique_ptr<ConjunctionMatcher>> alternatives;
      std::vector<std::unique_ptr<ScopeMatcher>> operands; // of the current alternative
    };
    std::vector<Open> open;
    while (true) {
      std::unique_ptr<ScopeMatcher> read;
      if (is("-")) {
        advance();
        open.push_back({});
        continue;
      }
      if (is("(")) {
        advance();
        open.push_back({true, {}, {}});
        continue;
      }
      if (token_ && name_like(*token_)) {
        std::vector<std::string> names;
        while (token_ && name_like(*token_)) {
          names.push_back(std::move(*token_));
          advance();
        }
        read = std::make_unique<PathMatcher>(std::move(names));
      }
      // Hand what was read (possibly none) to the innermost open construct, closing those it
      // completes.
      while (true) {
        if (open.empty())
          return read;
        Open& top = open.back();
        if (!top.group) {
          read = std::make_unique<NegationMatcher>(std::move(read));
          open.pop_back();
          continue;
        }
        if (read) {
          top.operands.push_back(std::move(read));
          break; // the group's next operand
        }
        top.alternatives.push_back(std::make_unique<ConjunctionMatcher>(std::move(top.operands)));
        top.operands.clear();
        if (is("|") || is(",")) {
          while (is("|") || is(","))
            advance();
          break; // the group's next alternative
        }
        if (is(")"))
          advance(); // a missing ")" is accepted
        read = std::make_unique<AlternationMatcher>(std::move(top.alternatives));
        open.pop_back();
      }
    }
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

ScopeMatcher::~ScopeMatcher() {
  // Operands are released one by one from a list, so a deep tree never recurses here.
  std::vector<std::unique_ptr<ScopeMatcher>> pending = std::move(operands_);
  while (!pending.empty()) {
    std::unique_ptr<ScopeMatcher> m = std::move(pending.back());
    pending.pop_back();
    for (auto& op : m->operands_)
      pending.push_back(std::move(op));
    m->operands_.clear();
  }
}

bool ScopeMatcher::path_matches(ScopeNames scopes) const {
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

// A path's names must match scopes in their order, each strictly inside the one before; whether
// such a choice exists does not depend on the side it is sought from, so the chain is asked from
// its innermost entry outwards, the last name first.
bool ScopeMatcher::path_matches(const ScopePath* innermost) const {
  const ScopePath* p = innermost;
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    p = ScopePath::nearest_matching(p, *it);
    if (!p)
      return false;
    p = p->parent().get();
  }
  return true;
}

bool ScopeMatcher::matches(ScopeNames scopes) const {
  return evaluate(scopes);
}

bool ScopeMatcher::matches(const ScopePath* innermost) const {
  return evaluate(innermost);
}

template <typename Scopes> bool ScopeMatcher::evaluate(const Scopes& scopes) const {
  if (kind_ == Kind::path)
    return path_matches(scopes);
  // Each frame is a matcher and the number of its operands already answered; `value` is the
  // answer of the last matcher finished. No callback runs inside, so one list per thread serves.
  struct Frame {
    const ScopeMatcher* m;
    std::size_t next;
  };
  thread_local std::vector<Frame> stack;
  stack.clear();
  stack.push_back({this, 0});
  bool value = false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const ScopeMatcher& m = *f.m;
    const ScopeMatcher* child = nullptr;
    switch (m.kind_) {
    case Kind::path:
      value = m.path_matches(scopes);
      break;
    case Kind::negation:
      if (m.operands_.empty())
        value = false;
      else if (f.next == 0)
        child = m.operands_[f.next++].get();
      else
        value = !value;
      break;
    case Kind::conjunction:
    case Kind::alternation: {
      // A conjunction stops at the first false operand, an alternation at the first true one.
      const bool stop_on = m.kind_ == Kind::alternation;
      if (f.next > 0 && value == stop_on)
        break;
      if (f.next == m.operands_.size())
        value = !stop_on;
      else
        child = m.operands_[f.next++].get();
      break;
    }
    }
    if (child)
      stack.push_back({child, 0});
    else
      stack.pop_back();
  }
  return value;
}

std::string ScopeMatcher::describe() const {
  struct Frame {
    const ScopeMatcher* m;
    std::size_t next;
  };
  std::string s;
  std::vector<Frame> stack{{this, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const ScopeMatcher& m = *f.m;
    if (f.next == 0) {
      switch (m.kind_) {
      case Kind::path:
        s += "(path";
        for (const auto& n : m.names_)
          s += " " + n;
        break;
      case Kind::negation:
        s += "(not";
        break;
      case Kind::conjunction:
        s += "(and";
        break;
      case Kind::alternation:
        s += "(or";
        break;
      }
    }
    if (f.next < m.operands_.size()) {
      s += ' ';
      const ScopeMatcher* child = m.operands_[f.next++].get();
      stack.push_back({child, 0});
      continue;
    }
    s += ')';
    stack.pop_back();
  }
  return s;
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

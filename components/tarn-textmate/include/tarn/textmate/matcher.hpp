// Scope selectors: the expression language of injection selectors, read into alternatives with
// priorities, each a shared matcher over a list of scope names. Selectors nest as deep as their
// text makes them; reading, matching, describing and releasing a matcher tree never recurse.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/textmate/scope_path.hpp"

namespace tarn::textmate {

using ScopeNames = std::span<const std::string_view>;

class ScopeMatcher {
public:
  enum class Kind { path, negation, conjunction, alternation };

  virtual ~ScopeMatcher();
  ScopeMatcher(const ScopeMatcher&) = delete;
  ScopeMatcher& operator=(const ScopeMatcher&) = delete;

  Kind kind() const { return kind_; }
  // Over scope names listed outermost first.
  bool matches(ScopeNames scopes) const;
  // The same answer over the names of a chain, given by its innermost entry (null for none): each
  // of a path's names costs a bounded step (`ScopePath::nearest_matching`), not the depth.
  bool matches(const ScopePath* innermost) const;
  // A compact form of the matcher tree, for diagnostics and tests:
  // (path a b), (not X) / (not), (and X Y), (or X Y).
  std::string describe() const;

protected:
  ScopeMatcher(Kind kind, std::vector<std::string> names,
               std::vector<std::unique_ptr<ScopeMatcher>> operands)
      : kind_(kind), names_(std::move(names)), operands_(std::move(operands)) {}

private:
  bool path_matches(ScopeNames scopes) const;
  bool path_matches(const ScopePath* innermost) const;
  template <typename Scopes> bool evaluate(const Scopes& scopes) const;

  Kind kind_;
  std::vector<std::string> names_;                      // a path's names
  std::vector<std::unique_ptr<ScopeMatcher>> operands_; // a negation's operand (if any), a
                                                        // conjunction's operands, an
                                                        // alternation's conjunctions
};

class PathMatcher final : public ScopeMatcher {
public:
  explicit PathMatcher(std::vector<std::string> names)
      : ScopeMatcher(Kind::path, std::move(names), {}) {}
};

class NegationMatcher final : public ScopeMatcher {
public:
  explicit NegationMatcher(std::unique_ptr<ScopeMatcher> operand)
      : ScopeMatcher(Kind::negation, {}, one(std::move(operand))) {}

private:
  static std::vector<std::unique_ptr<ScopeMatcher>> one(std::unique_ptr<ScopeMatcher> operand) {
    std::vector<std::unique_ptr<ScopeMatcher>> v;
    if (operand)
      v.push_back(std::move(operand));
    return v;
  }
};

class ConjunctionMatcher final : public ScopeMatcher {
public:
  explicit ConjunctionMatcher(std::vector<std::unique_ptr<ScopeMatcher>> operands)
      : ScopeMatcher(Kind::conjunction, {}, std::move(operands)) {}
};

class AlternationMatcher final : public ScopeMatcher {
public:
  explicit AlternationMatcher(std::vector<std::unique_ptr<ConjunctionMatcher>> alternatives)
      : ScopeMatcher(Kind::alternation, {}, upcast(std::move(alternatives))) {}

private:
  static std::vector<std::unique_ptr<ScopeMatcher>>
  upcast(std::vector<std::unique_ptr<ConjunctionMatcher>> alternatives) {
    std::vector<std::unique_ptr<ScopeMatcher>> v;
    v.reserve(alternatives.size());
    for (auto& a : alternatives)
      v.push_back(std::move(a));
    return v;
  }
};

// Cuts a selector text into tokens ("L:", names, ",", "|", "-", "(", ")"); other characters are
// skipped.
class SelectorTokenizer {
public:
  explicit SelectorTokenizer(std::string_view text) : text_(text) {}
  std::optional<std::string> next_token();

private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct SelectorAlternative {
  std::shared_ptr<const ConjunctionMatcher> matcher;
  std::int8_t priority = 0; // -1 for "L:", 1 for "R:"
};

// Never empty: an empty or unreadable text gives one empty conjunction with priority 0.
std::vector<SelectorAlternative> parse_selector(std::string_view text);

} // namespace tarn::textmate

// Scope selectors: the expression language of injection selectors, read into alternatives with
// priorities, each a shared matcher over a list of scope names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::textmate {

using ScopeNames = std::span<const std::string_view>;

class ScopeMatcher {
public:
  virtual ~ScopeMatcher() = default;
  virtual bool matches(ScopeNames scopes) const = 0;
  // A compact form of the matcher tree, for diagnostics and tests:
  // (path a b), (not X) / (not), (and X Y), (or X Y).
  virtual std::string describe() const = 0;
};

class PathMatcher final : public ScopeMatcher {
public:
  explicit PathMatcher(std::vector<std::string> names) : names_(std::move(names)) {}
  bool matches(ScopeNames scopes) const override;
  std::string describe() const override;

private:
  std::vector<std::string> names_;
};

class NegationMatcher final : public ScopeMatcher {
public:
  explicit NegationMatcher(std::unique_ptr<ScopeMatcher> operand) : operand_(std::move(operand)) {}
  bool matches(ScopeNames scopes) const override { return operand_ && !operand_->matches(scopes); }
  std::string describe() const override;

private:
  std::unique_ptr<ScopeMatcher> operand_;
};

class ConjunctionMatcher final : public ScopeMatcher {
public:
  explicit ConjunctionMatcher(std::vector<std::unique_ptr<ScopeMatcher>> operands)
      : operands_(std::move(operands)) {}
  bool matches(ScopeNames scopes) const override;
  std::string describe() const override;

private:
  std::vector<std::unique_ptr<ScopeMatcher>> operands_;
};

class AlternationMatcher final : public ScopeMatcher {
public:
  explicit AlternationMatcher(std::vector<std::unique_ptr<ConjunctionMatcher>> alternatives)
      : alternatives_(std::move(alternatives)) {}
  bool matches(ScopeNames scopes) const override;
  std::string describe() const override;

private:
  std::vector<std::unique_ptr<ConjunctionMatcher>> alternatives_;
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

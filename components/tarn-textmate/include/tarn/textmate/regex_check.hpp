// Whether Oniguruma (UTF-8, Oniguruma syntax, capture groups on) accepts a regex, without
// exposing Oniguruma's header (it clashes with the C library's <regex.h>).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::textmate {

// Empty when the pattern compiles; Oniguruma's error text otherwise.
std::string regex_compile_error(std::string_view pattern);

// A pattern compiled as the tokenizer compiles it, searched with the same retry limits: for
// checking what is read from patterns against Oniguruma's own answers.
class RegexProbe {
public:
  explicit RegexProbe(std::string_view pattern);
  ~RegexProbe();
  bool compiled() const;
  // Where the leftmost match from `start` begins; nullopt for no match (or an exhausted search).
  std::optional<std::size_t> search(std::string_view text, std::size_t start) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace tarn::textmate

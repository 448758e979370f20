// Thin RAII layer over Oniguruma (UTF-8, Oniguruma syntax): compiled patterns, reusable regions
// and bounded searches. Compiling goes through one process-wide mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <oniguruma.h>

namespace tarn::textmate::onig {

struct RegexDeleter {
  void operator()(OnigRegex r) const { onig_free(r); }
};
struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};
struct MatchParamDeleter {
  void operator()(OnigMatchParam* p) const { onig_free_match_param(p); }
};

using RegexPtr = std::unique_ptr<std::remove_pointer_t<OnigRegex>, RegexDeleter>;
using RegionPtr = std::unique_ptr<OnigRegion, RegionDeleter>;
using MatchParamPtr = std::unique_ptr<OnigMatchParam, MatchParamDeleter>;

// Retry limits of every bounded search: a pathological pattern gives up instead of running for
// ever, and the give-up counts as no match.
inline constexpr unsigned long kRetryLimitInMatch = 1'000'000;
inline constexpr unsigned long kRetryLimitInSearch = 10'000'000;

// Compiles a pattern; the error text of Oniguruma on failure.
struct Compiled {
  RegexPtr regex;
  std::string error;
};
Compiled compile(std::string_view pattern, OnigOptionType options = ONIG_OPTION_CAPTURE_GROUP);

RegionPtr new_region();
// A match parameter with the retry limits set.
MatchParamPtr new_match_param();

// Searches `text` from byte `start`; fills `region` and answers true on a match. An exhausted or
// failed search is no match.
bool search(OnigRegex regex, std::string_view text, std::size_t start, OnigRegion* region,
            OnigMatchParam* param, OnigOptionType options = ONIG_OPTION_NONE);

// The same, answering Oniguruma's return code (>= 0 match, ONIG_MISMATCH, or an error).
int search_rc(OnigRegex regex, std::string_view text, std::size_t start, OnigRegion* region,
              OnigMatchParam* param, OnigOptionType options = ONIG_OPTION_NONE);

// A pattern compiled once per process on first use; aborts when a fixed pattern does not compile.
class FixedRegex {
public:
  explicit FixedRegex(std::string_view pattern);
  OnigRegex get() const { return regex_.get(); }

private:
  RegexPtr regex_;
};

} // namespace tarn::textmate::onig

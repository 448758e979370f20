// Oniguruma set-up, compiling under one lock, and bounded searches.
#include "tarn/textmate/onig.hpp"
#include "tarn/textmate/regex_check.hpp"

#include <mutex>

#include "tarn/log.hpp"

namespace tarn::textmate::onig {
namespace {

// A local static is built on first use, so a pattern compiled during static initialization
// elsewhere still finds a constructed mutex.
std::mutex& compile_mutex() {
  static std::mutex m;
  return m;
}

void ensure_initialized() {
  // The initializer runs once, and threads arriving meanwhile wait for it to finish.
  static const bool done = [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
    return true;
  }();
  (void)done;
}

} // namespace

// On success the regex is set and the error empty; on failure the regex is null and the error
// holds Oniguruma's message. The pattern is passed by its bounds and needs no terminator.
Compiled compile(std::string_view pattern, OnigOptionType options) {
  ensure_initialized();
  Compiled out;
  OnigRegex raw = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc;
  {
    std::lock_guard lock(compile_mutex());
    rc = onig_new(&raw, p, p + pattern.size(), options, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA,
                  &info);
  }
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    const int n = onig_error_code_to_str(buf, rc, &info);
    out.error.assign(reinterpret_cast<const char*>(buf), n > 0 ? n : 0);
    if (raw)
      onig_free(raw);
    return out;
  }
  out.regex.reset(raw);
  return out;
}

RegionPtr new_region() {
  return RegionPtr(onig_region_new());
}

// The retry limits bound backtracking per match attempt and per whole search; exceeding one ends
// the search with a negative code.
MatchParamPtr new_match_param() {
  MatchParamPtr p(onig_new_match_param());
  onig_initialize_match_param(p.get());
  onig_set_retry_limit_in_match_of_match_param(p.get(), kRetryLimitInMatch);
  onig_set_retry_limit_in_search_of_match_param(p.get(), kRetryLimitInSearch);
  return p;
}

int search_rc(OnigRegex regex, std::string_view text, std::size_t start, OnigRegion* region,
              OnigMatchParam* param, OnigOptionType options) {
  // A start equal to the size is let through, since an empty match can still succeed at the end.
  if (start > text.size())
    return ONIG_MISMATCH;
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = s + text.size();
  // The whole text is passed along with the start, so look-behinds see what precedes it and region
  // offsets count from the beginning of the text.
  return onig_search_with_param(regex, s, end, s + start, end, region, options, param);
}

// Any negative code reads as no match, including a retry limit reached; callers that must tell
// these apart need search_rc.
bool search(OnigRegex regex, std::string_view text, std::size_t start, OnigRegion* region,
            OnigMatchParam* param, OnigOptionType options) {
  return search_rc(regex, text, start, region, param, options) >= 0;
}

FixedRegex::FixedRegex(std::string_view pattern) {
  auto c = compile(pattern, ONIG_OPTION_CAPTURE_GROUP);
  if (!c.regex)
    log::panic("fixed pattern does not compile: " + c.error);
  regex_ = std::move(c.regex);
}

} // namespace tarn::textmate::onig

namespace tarn::textmate {

std::string regex_compile_error(std::string_view pattern) {
  auto c = onig::compile(pattern);
  // An empty result means the pattern compiled, so a failure without a message still returns
  // "error".
  return c.regex ? std::string() : (c.error.empty() ? std::string("error") : c.error);
}

struct RegexProbe::Impl {
  onig::RegexPtr regex;
  onig::RegionPtr region = onig::new_region();
  onig::MatchParamPtr param = onig::new_match_param();
};

RegexProbe::RegexProbe(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  // The error text is dropped; a failed compile leaves a null regex, which compiled() reports and
  // search() checks.
  impl_->regex = onig::compile(pattern).regex;
}
RegexProbe::~RegexProbe() = default;

bool RegexProbe::compiled() const {
  return !!impl_->regex;
}

// Each search overwrites the probe's own region despite being const, so one probe must not be
// searched from two threads at once.
std::optional<std::size_t> RegexProbe::search(std::string_view text, std::size_t start) const {
  if (!impl_->regex ||
      !onig::search(impl_->regex.get(), text, start, impl_->region.get(), impl_->param.get()))
    return std::nullopt;
  return static_cast<std::size_t>(impl_->region->beg[0]);
}

} // namespace tarn::textmate

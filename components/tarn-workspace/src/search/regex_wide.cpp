// PCRE2's 32-bit library behind byte offsets (see regex_wide.hpp).
#include "regex_wide.hpp"

// Must come before the include: pcre2.h uses the width to map unsuffixed names such as pcre2_match
// to the 32-bit library.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <algorithm>
#include <cstring>

namespace tarn::workspace::detail {
namespace {

constexpr std::uint32_t kMaxGroups = 256; // ovector pairs kept per match
// Programs past this many code units compile slowly with the JIT; the interpreter serves them.
constexpr std::size_t kJitUnits = 1 << 20;

// The header holds PCRE2's objects as void*, so files including it need neither pcre2.h nor a
// width.
pcre2_code* as_code(void* c) {
  return static_cast<pcre2_code*>(c);
}

} // namespace

std::expected<std::unique_ptr<WideCode>, int>
WideCode::compile(std::string_view pattern, std::uint32_t options, std::uint32_t nest_limit) {
  // Widens one char to one code unit, which is correct only because the pattern is ASCII.
  std::vector<PCRE2_UCHAR> wide(pattern.begin(), pattern.end());
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_parens_nest_limit(cc, nest_limit);
  // Fixes the line ending to "\n", whatever default PCRE2 was built with.
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(wide.data(), wide.size(), options, &err, &off, cc);
  pcre2_compile_context_free(cc);
  if (!code)
    return std::unexpected(err);
  std::size_t size = 0;
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  // The size is in bytes, so the limit of 1 << 20 units is 4 MiB. The JIT's result can be ignored,
  // as pcre2_match interprets a program that has no JIT code.
  if (size / sizeof(PCRE2_UCHAR) < kJitUnits)
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::unique_ptr<WideCode>(new WideCode(code));
}

WideCode::~WideCode() {
  pcre2_code_free(as_code(code_));
}

std::uint32_t WideCode::capture_count() const {
  std::uint32_t count = 0;
  pcre2_pattern_info(as_code(code_), PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

int WideCode::group_number(const std::string& name) const {
  std::vector<PCRE2_UCHAR> wide(name.begin(), name.end()); // group names are ASCII
  wide.push_back(0);
  const int n = pcre2_substring_number_from_name(as_code(code_), wide.data());
  // Folds PCRE2's negative codes, for an unknown name or one that is not unique, into -1.
  return n < 0 ? -1 : n;
}

WideScratch::WideScratch(std::uint32_t match_limit, std::uint32_t depth_limit) {
  match_data_ = pcre2_match_data_create(kMaxGroups, nullptr);
  auto* mc = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mc, match_limit);
  pcre2_set_depth_limit(mc, depth_limit);
  // Grows on demand from 32 KiB to 4 MiB. The match context only refers to it, so it must live as
  // long as matching does.
  auto* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
  pcre2_jit_stack_assign(mc, nullptr, stack);
  match_context_ = mc;
  jit_stack_ = stack;
}

WideScratch::~WideScratch() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(match_context_));
  pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(jit_stack_));
}

void WideScratch::load(std::string_view subject) {
  // After any load offsets_ holds at least the end offset, so empty means nothing was read yet.
  // Without that test a first, empty subject would equal the initial subject_ and leave no
  // offsets.
  if (!offsets_.empty() && subject == subject_)
    return;
  subject_.assign(subject);
  units_.clear();
  offsets_.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(subject.data());
  for (std::size_t i = 0; i < subject.size();) {
    const unsigned char b = s[i];
    // The lead byte gives the length, and each later byte adds six bits: E2 82 AC starts as 2 and
    // becomes 0x20AC. "a" followed by it gives offsets 0, 1, 4.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < subject.size(); ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    units_.push_back(cp);
    offsets_.push_back(i);
    i += len;
  }
  // Lets a match ending at the end of the subject map back to bytes.
  offsets_.push_back(subject.size());
}

std::size_t WideScratch::unit_at(std::size_t byte) const {
  // With offsets 0, 1, 4, byte 4 gives unit 2, the end.
  return static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), byte) -
                                  offsets_.begin());
}

// Call load first; group then reads the match data this fills.
int WideScratch::match(const WideCode& code, std::size_t at, std::uint32_t options) {
  return pcre2_match(as_code(code.code_), units_.data(), units_.size(), unit_at(at),
                     options | PCRE2_NO_UTF_CHECK, static_cast<pcre2_match_data*>(match_data_),
                     static_cast<pcre2_match_context*>(match_context_));
}

int WideScratch::first_match_start(const WideCode& code, std::size_t at, std::uint32_t options,
                                   std::size_t& start) {
  int workspace[4096];
  // Overwrites the match data, whose pairs are then alternative matches from one start, not
  // groups.
  const int rc = pcre2_dfa_match(
      as_code(code.code_), units_.data(), units_.size(), unit_at(at), options | PCRE2_NO_UTF_CHECK,
      static_cast<pcre2_match_data*>(match_data_),
      static_cast<pcre2_match_context*>(match_context_), workspace, std::size(workspace));
  // Zero also means a match, with more ends than the ovector holds; pair 0 is still set.
  if (rc >= 0)
    start = offsets_[pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(match_data_))[0]];
  return rc;
}

std::optional<std::pair<std::size_t, std::size_t>> WideScratch::group(int n) const {
  auto* md = static_cast<pcre2_match_data*>(match_data_);
  if (n < 0 || static_cast<std::uint32_t>(n) >= pcre2_get_ovector_count(md))
    return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  if (ov[2 * n] == PCRE2_UNSET)
    return std::nullopt;
  return std::make_pair(offsets_[ov[2 * n]], offsets_[ov[2 * n + 1]]);
}

} // namespace tarn::workspace::detail

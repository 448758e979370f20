// The search's regular expressions on PCRE2: compiling the front end's translation (after the
// size limit), matching with a start position that reaches the match limit left out, capture
// groups and replacement templates, and the byte statistics the prefilters use.
#include "tarn/workspace/search/search_regex.hpp"

#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include "regex_states.hpp"
#include "regex_syntax.hpp"
#include "regex_wide.hpp"
#include "tarn/nul_text.hpp"

namespace tarn::workspace {
namespace {

using detail::RegexForm;
using detail::RegexNode;

constexpr std::uint32_t kNestLimit = 250;
constexpr std::uint32_t kMatchLimit = 1000000;
constexpr std::uint32_t kDepthLimit = 100000;
constexpr std::uint32_t kMaxGroups = 256;   // ovector pairs kept per match
constexpr std::size_t kDfaWorkspace = 4096; // ints of the states matcher's workspace
constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
constexpr int kTooLarge = 120; // PCRE2: "regular expression is too large"

bool is_syntax_meta(char c) {
  switch (c) {
  case '\\':
  case '.':
  case '+':
  case '*':
  case '?':
  case '(':
  case ')':
  case '|':
  case '[':
  case ']':
  case '{':
  case '}':
  case '^':
  case '$':
  case '#':
  case '&':
  case '-':
  case '~':
    return true;
  default:
    return false;
  }
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::size_t utf8_len(unsigned char c) {
  return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0)
    return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

} // namespace

// A compiled form: on PCRE2's 8-bit library, or on the 32-bit one when its program is too large
// for the 8-bit one.
struct SearchRegex::Code {
  pcre2_code* code = nullptr;
  std::unique_ptr<detail::WideCode> wide;
  ~Code() { pcre2_code_free(code); }
};

// The automata of the states matcher: for a line, and for a whole buffer (its candidate lines).
struct SearchRegex::States {
  std::unique_ptr<RE2> line, buffer;
  bool exact = true;
};

namespace {

std::shared_ptr<const SearchRegex::States> compile_states(const detail::RegexNode& tree,
                                                          bool with_buffer) {
  auto line = detail::states_pattern(tree, false);
  if (!line)
    return nullptr;
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_never_capture(true);
  options.set_max_mem(std::int64_t{32} << 20);
  auto states = std::make_shared<SearchRegex::States>();
  states->line = std::make_unique<RE2>(line->text, options);
  if (!states->line->ok())
    return nullptr;
  states->exact = line->exact;
  if (with_buffer)
    if (auto buffer = detail::states_pattern(tree, true)) {
      states->buffer = std::make_unique<RE2>(buffer->text, options);
      if (!states->buffer->ok())
        states->buffer.reset();
    }
  return states;
}

std::expected<std::shared_ptr<const SearchRegex::Code>, std::string>
compile_form(std::string_view pattern, bool case_insensitive, RegexForm form,
             std::vector<std::uint32_t>* required = nullptr, std::string* literal_run = nullptr,
             bool* case_flag = nullptr, RegexNode* tree = nullptr) {
  auto translated = detail::translate_regex(pattern, form, case_insensitive);
  if (!translated)
    return std::unexpected(translated.error());
  // The limit is the one the line-oriented searchers apply to their own compiled programs, so
  // that the same expressions are refused.
  if (form == RegexForm::Line && !detail::fits_size_limit(translated->tree))
    return std::unexpected(detail::size_limit_message());
  if (required)
    *required = std::move(translated->required);
  if (literal_run)
    *literal_run = std::move(translated->literal_run);
  if (case_flag)
    *case_flag = translated->case_flag;
  if (tree)
    *tree = std::move(translated->tree);
  const std::string& text = translated->pcre2;
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK | PCRE2_NEVER_BACKSLASH_C;
  options |= form == RegexForm::Line ? PCRE2_DOLLAR_ENDONLY : PCRE2_MULTILINE;
  if (case_insensitive)
    options |= PCRE2_CASELESS;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_parens_nest_limit(cc, kNestLimit + 10);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options,
                                   &err, &off, cc);
  pcre2_compile_context_free(cc);
  auto c = std::make_shared<SearchRegex::Code>();
  if (!code && err == kTooLarge) {
    // Within the size limit, but past what 16-bit offsets reach: the line form goes to the
    // 32-bit library; the candidate form is left out (lines are then matched one by one).
    if (form == RegexForm::Candidate)
      return std::shared_ptr<const SearchRegex::Code>();
    auto wide = detail::WideCode::compile(text, options, kNestLimit + 10);
    if (!wide)
      return std::unexpected(wide.error() == kTooLarge ? detail::size_limit_message()
                                                       : pcre2_message(wide.error()));
    c->wide = std::move(*wide);
    return std::shared_ptr<const SearchRegex::Code>(std::move(c));
  }
  if (!code)
    return std::unexpected(pcre2_message(err));
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  c->code = code;
  return std::shared_ptr<const SearchRegex::Code>(std::move(c));
}

} // namespace

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (is_syntax_meta(c))
      out += '\\';
    out += c;
  }
  return out;
}

SearchRegex::Scratch::Scratch() {
  match_data_ = pcre2_match_data_create(kMaxGroups, nullptr);
  auto* mc = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mc, kMatchLimit);
  pcre2_set_depth_limit(mc, kDepthLimit);
  auto* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
  pcre2_jit_stack_assign(mc, nullptr, stack);
  match_context_ = mc;
  jit_stack_ = stack;
}

SearchRegex::Scratch::~Scratch() {
  delete static_cast<detail::WideScratch*>(wide_);
  pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(match_context_));
  pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(jit_stack_));
}

std::expected<SearchRegex, std::string>
SearchRegex::compile(std::string_view pattern, bool case_insensitive, bool with_candidate) {
  SearchRegex r;
  RegexNode tree;
  auto line = compile_form(pattern, case_insensitive, RegexForm::Line, &r.required_,
                           &r.literal_run_, &r.case_flag_, &tree);
  if (!line)
    return std::unexpected(line.error());
  r.line_ = *line;
  r.states_ = compile_states(tree, with_candidate);
  if (r.states_ && r.states_->buffer)
    return r; // the automaton finds the candidate lines
  if (with_candidate) {
    auto cand = compile_form(pattern, case_insensitive, RegexForm::Candidate);
    if (!cand)
      return std::unexpected(cand.error());
    r.candidate_ = *cand;
  }
  return r;
}

namespace {

bool limit_reached(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

// One subject on the 8-bit library.
class Narrow {
public:
  Narrow(const pcre2_code* code, std::string_view subject, void* match_data, void* match_context)
      : code_(code), subject_(subject), md_(static_cast<pcre2_match_data*>(match_data)),
        mc_(static_cast<pcre2_match_context*>(match_context)) {}

  int match(std::size_t at, std::uint32_t options) {
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject_.data()), subject_.size(), at,
                       options | PCRE2_NO_UTF_CHECK, md_, mc_);
  }
  std::pair<std::size_t, std::size_t> found() const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
    return {static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1])};
  }
  // Where the next match of any kind starts (nullopt: none; kUnknown: cannot tell).
  std::optional<std::size_t> first_match_start(std::size_t at) {
    int workspace[kDfaWorkspace];
    const int rc = pcre2_dfa_match(code_, reinterpret_cast<PCRE2_SPTR>(subject_.data()),
                                   subject_.size(), at, PCRE2_NO_UTF_CHECK | PCRE2_DFA_SHORTEST,
                                   md_, mc_, workspace, kDfaWorkspace);
    if (rc == PCRE2_ERROR_NOMATCH)
      return std::nullopt;
    if (rc < 0)
      return kUnknown;
    return static_cast<std::size_t>(pcre2_get_ovector_pointer(md_)[0]);
  }

private:
  const pcre2_code* code_;
  std::string_view subject_;
  pcre2_match_data* md_;
  pcre2_match_context* mc_;
};

// One subject on the 32-bit library.
class Wide {
public:
  Wide(const detail::WideCode& code, std::string_view subject, detail::WideScratch& scratch)
      : code_(code), scratch_(scratch) {
    scratch_.load(subject);
  }

  int match(std::size_t at, std::uint32_t options) { return scratch_.match(code_, at, options); }
  std::pair<std::size_t, std::size_t> found() const { return *scratch_.group(0); }
  std::optional<std::size_t> first_match_start(std::size_t at) {
    std::size_t start = 0;
    const int rc = scratch_.first_match_start(code_, at, PCRE2_DFA_SHORTEST, start);
    if (rc == PCRE2_ERROR_NOMATCH)
      return std::nullopt;
    if (rc < 0)
      return kUnknown;
    return start;
  }

private:
  const detail::WideCode& code_;
  detail::WideScratch& scratch_;
};

// The next match at or after `start`, a start position where the match limit is reached left out.
template <class Engine>
std::optional<std::pair<std::size_t, std::size_t>> find_with(Engine& e, std::string_view subject,
                                                             std::size_t start) {
  int rc = e.match(start, 0);
  if (rc >= 0)
    return e.found();
  if (!limit_reached(rc))
    return std::nullopt;
  // Some start position at or after `start` reached the limit. The matcher that keeps sets of
  // states instead of backtracking (it never runs away, but prefers the longest match) tells
  // where the next match of any kind starts: no position before it can match, so only there is
  // the backtracking matcher asked again. Where that reaches the limit, the position is left out.
  for (std::size_t at = start; at <= subject.size();) {
    const auto next = e.first_match_start(at);
    if (!next)
      return std::nullopt;
    if (*next == kUnknown)
      break;
    if (e.match(*next, PCRE2_ANCHORED) >= 0)
      return e.found();
    at = SearchRegex::next_char(subject, *next);
  }
  // Where the states matcher cannot tell (its workspace or limits ran out): every position in
  // turn, anchored.
  for (std::size_t at = start;; at = SearchRegex::next_char(subject, at)) {
    if (e.match(at, PCRE2_ANCHORED) >= 0)
      return e.found();
    if (at >= subject.size())
      return std::nullopt;
  }
}

} // namespace

detail::WideScratch& SearchRegex::wide_scratch(Scratch& scratch) {
  if (!scratch.wide_)
    scratch.wide_ = new detail::WideScratch(kMatchLimit, kDepthLimit);
  return *static_cast<detail::WideScratch*>(scratch.wide_);
}

std::optional<std::pair<std::size_t, std::size_t>> SearchRegex::find_at(std::string_view subject,
                                                                        std::size_t start,
                                                                        Scratch& scratch,
                                                                        bool groups) const {
  scratch.from_states_ = false;
  if (states_) {
    const auto answer = [&](std::size_t s, std::size_t e) {
      scratch.from_states_ = true;
      scratch.start_ = s;
      scratch.end_ = e;
      return std::make_optional(std::make_pair(s, e));
    };
    // The backtracking matcher, anchored at a start the automaton gave.
    const auto at_start =
        [&](auto& engine, std::size_t s,
            std::size_t e) -> std::optional<std::optional<std::pair<std::size_t, std::size_t>>> {
      const int rc = engine.match(s, PCRE2_ANCHORED);
      if (rc >= 0) {
        // Where the automaton holds the whole expression its match stands, so that the groups
        // asked for belong to the match the search reported; a backtracking match that ends
        // elsewhere ("(a?|b)+") gives none.
        if (states_->exact && engine.found().second != e)
          return answer(s, e);
        return std::make_optional(engine.found());
      }
      if (limit_reached(rc) && states_->exact)
        return answer(s, e); // the automaton's match stands; its groups are unknown
      return std::nullopt;   // no match starts there after all, or the limit: on to the next
    };
    const auto search = [&](auto& engine) -> std::optional<std::pair<std::size_t, std::size_t>> {
      const re2::StringPiece text(subject.data(), subject.size());
      for (std::size_t at = start; at <= subject.size();) {
        re2::StringPiece m;
        if (!states_->line->Match(text, at, subject.size(), RE2::UNANCHORED, &m, 1))
          return std::nullopt;
        const auto s = static_cast<std::size_t>(m.data() - subject.data());
        const std::size_t e = s + m.size();
        if (states_->exact && !groups)
          return answer(s, e);
        if (auto found = at_start(engine, s, e))
          return *found;
        at = next_char(subject, s);
      }
      return std::nullopt;
    };
    if (line_->wide) {
      Wide e(*line_->wide, subject, wide_scratch(scratch));
      return search(e);
    }
    Narrow e(line_->code, subject, scratch.match_data_, scratch.match_context_);
    return search(e);
  }
  if (line_->wide) {
    Wide e(*line_->wide, subject, wide_scratch(scratch));
    return find_with(e, subject, start);
  }
  Narrow e(line_->code, subject, scratch.match_data_, scratch.match_context_);
  return find_with(e, subject, start);
}

bool SearchRegex::has_candidate() const {
  return candidate_ != nullptr || (states_ && states_->buffer);
}

std::optional<std::size_t> SearchRegex::find_candidate(std::string_view buffer, std::size_t start,
                                                       Scratch& scratch, bool& limit_hit) const {
  limit_hit = false;
  if (states_ && states_->buffer) {
    re2::StringPiece m;
    if (!states_->buffer->Match(re2::StringPiece(buffer.data(), buffer.size()), start,
                                buffer.size(), RE2::UNANCHORED, &m, 1))
      return std::nullopt;
    return static_cast<std::size_t>(m.data() - buffer.data());
  }
  auto* md = static_cast<pcre2_match_data*>(scratch.match_data_);
  int rc = pcre2_match(candidate_->code, reinterpret_cast<PCRE2_SPTR>(buffer.data()), buffer.size(),
                       start, PCRE2_NO_UTF_CHECK, md,
                       static_cast<pcre2_match_context*>(scratch.match_context_));
  limit_hit = limit_reached(rc);
  if (rc < 0)
    return std::nullopt;
  return static_cast<std::size_t>(pcre2_get_ovector_pointer(md)[0]);
}

std::optional<std::pair<std::size_t, std::size_t>> SearchRegex::group(Scratch& scratch,
                                                                      int n) const {
  if (scratch.from_states_)
    return n == 0 ? std::make_optional(std::make_pair(scratch.start_, scratch.end_)) : std::nullopt;
  if (line_->wide) {
    if (n < 0 || static_cast<std::uint32_t>(n) > line_->wide->capture_count() || !scratch.wide_)
      return std::nullopt;
    return wide_scratch(scratch).group(n);
  }
  auto* md = static_cast<pcre2_match_data*>(scratch.match_data_);
  if (n < 0 || static_cast<std::uint32_t>(n) >= pcre2_get_ovector_count(md))
    return std::nullopt;
  std::uint32_t count = 0;
  pcre2_pattern_info(line_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  if (static_cast<std::uint32_t>(n) > count)
    return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  if (ov[2 * n] == PCRE2_UNSET)
    return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(ov[2 * n]),
                        static_cast<std::size_t>(ov[2 * n + 1]));
}

int SearchRegex::group_number(std::string_view name) const {
  if (holds_nul(name)) // no group name holds a NUL; PCRE2 would look up the part before it
    return -1;
  std::string n(name);
  if (line_->wide)
    return line_->wide->group_number(n);
  int r = pcre2_substring_number_from_name(line_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return r < 0 ? -1 : r;
}

std::string regex_replace_all(const SearchRegex& re, std::string_view line,
                              std::string_view replacement, SearchRegex::Scratch& scratch) {
  const bool templated = replacement.find('$') != std::string_view::npos;
  std::string out;
  std::size_t copied = 0;
  re.for_each_match(
      line, scratch,
      [&](std::size_t s, std::size_t e) {
        out.append(line.substr(copied, s - copied));
        copied = e;
        if (!templated) {
          out.append(replacement);
          return true;
        }
        auto put_group = [&](int n) {
          if (auto g = re.group(scratch, n))
            out.append(line.substr(g->first, g->second - g->first));
        };
        auto put_name = [&](std::string_view name) {
          bool digits = !name.empty();
          for (char c : name)
            digits = digits && c >= '0' && c <= '9';
          if (digits) {
            if (name.size() <= 9)
              put_group(std::stoi(std::string(name)));
          } else {
            put_group(re.group_number(name));
          }
        };
        for (std::size_t i = 0; i < replacement.size();) {
          char c = replacement[i];
          if (c != '$' || i + 1 >= replacement.size()) {
            out.push_back(c);
            ++i;
            continue;
          }
          char d = replacement[i + 1];
          if (d == '$') {
            out.push_back('$');
            i += 2;
          } else if (d == '{') {
            std::size_t close = replacement.find('}', i + 2);
            if (close == std::string_view::npos) {
              out.push_back('$');
              ++i;
            } else {
              put_name(replacement.substr(i + 2, close - i - 2));
              i = close + 1;
            }
          } else {
            std::size_t j = i + 1;
            while (j < replacement.size() &&
                   (is_ascii_alnum(replacement[j]) || replacement[j] == '_'))
              ++j;
            if (j == i + 1) {
              out.push_back('$');
              ++i;
            } else {
              put_name(replacement.substr(i + 1, j - i - 1));
              i = j;
            }
          }
        }
        return true;
      },
      true);
  out.append(line.substr(std::min(copied, line.size())));
  return out;
}

std::size_t SearchRegex::next_char(std::string_view s, std::size_t i) {
  if (i >= s.size())
    return i + 1;
  return i + std::min(utf8_len(static_cast<unsigned char>(s[i])), s.size() - i);
}

namespace {

// Bytes ordered from most to least frequent in source text ("_" among the commonest, as in C
// code); bytes not listed count as rare.
constexpr std::string_view kCommonByteOrder =
    " et_aoinsrlcdhup\n\tmf.(),;=gb/*-yvxwk\"'0:1>{}[]2<#&ETSARNICOLDPMF3-84x9+5676!\\|%@$?^`~";

} // namespace

int common_byte_rank(unsigned char c) {
  auto pos = kCommonByteOrder.find(static_cast<char>(c));
  return pos == std::string_view::npos ? -1 : static_cast<int>(kCommonByteOrder.size() - pos);
}

// Letters whose case partners include non-ASCII characters (k: U+212A, s: U+017F) never serve
// when matching ignores case.
std::optional<std::pair<unsigned char, unsigned char>>
required_byte_pair(const SearchRegex& re, bool caseless, int excluded) {
  std::optional<std::pair<unsigned char, unsigned char>> out;
  int best = std::numeric_limits<int>::max();
  for (std::uint32_t cp : re.required_chars()) {
    unsigned char a, b;
    if (cp >= 0x80) {
      if (caseless)
        continue;
      a = b = static_cast<unsigned char>(cp < 0x800     ? 0xC0 | (cp >> 6)
                                         : cp < 0x10000 ? 0xE0 | (cp >> 12)
                                                        : 0xF0 | (cp >> 18));
    } else {
      a = b = static_cast<unsigned char>(cp);
      if (caseless && std::isalpha(a)) {
        a = static_cast<unsigned char>(std::tolower(a));
        b = static_cast<unsigned char>(std::toupper(a));
        if (a == 'k' || a == 's')
          continue;
      }
    }
    if (a == excluded || b == excluded)
      continue;
    const int rank = std::max(common_byte_rank(a), common_byte_rank(b));
    if (rank < best) {
      best = rank;
      out = std::make_pair(a, b);
    }
  }
  return out;
}

} // namespace tarn::workspace

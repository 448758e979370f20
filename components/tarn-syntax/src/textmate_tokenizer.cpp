// The simple TextMate line tokenizer (see textmate.hpp).
//
// Per call, each expression is compiled once when first tried (a failed compile is remembered),
// searched anchored at the position (the leftmost match starts there exactly when an anchored
// match exists, and it is the same match), and at most once per position. The result of one rule
// list at one include depth depends only on the list, the depth and the position, so it is
// memoized per position: an include walk costs at most (lists x 9) list walks per position even
// for a grammar that includes "$self" many times. Once 10 searches of one line have ended at the
// backtracking limit, the rest of that line is not searched: it becomes gap text, so a
// catastrophic expression costs a line at most ten limits, not one at every position.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <limits>
#include <memory>

#include "tarn/syntax/textmate.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::syntax::textmate {
namespace {

constexpr std::size_t kMaxIncludeDepth = 8;
constexpr std::uint32_t kParensNestLimit = 250;
constexpr std::uint32_t kMatchLimit = 1'000'000;
// Searches of one line that may end at a backtracking limit before the rest of the line is gap.
constexpr std::size_t kLimitedSearchesPerLine = 10;
// The backtracking frames of one search, in KiB. A frame holds room for every capture group of
// the expression, so a search that backtracks deep through an expression of thousands of groups
// would otherwise take gigabytes; past this it fails and counts as no match. An expression of a
// few groups reaches the match limit long before.
constexpr std::uint32_t kHeapLimitKiB = 256 * 1024;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

// One rule as the walk sees it.
struct FlatRule {
  bool include = false;
  int target = -1; // include: index of the rule list, -1 for none
  int regex = -1;  // expression slot, -1 for a rule that never matches
  const std::optional<std::string>* name = nullptr;
};

struct Regex {
  const std::string* source = nullptr;
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  bool tried = false;      // compiled (or failed to) already
  std::uint64_t stamp = 0; // position of the cached search
  std::size_t length = 0;  // its match length, 0 for no match
};

struct Hit {
  std::size_t length = 0; // 0: no match
  const std::optional<std::string>* name = nullptr;
};

struct Memo {
  std::uint64_t stamp = 0;
  Hit hit;
};

// Everything one tokenize call prepares; dropped when the call ends.
class Walker {
public:
  explicit Walker(const Grammar& g) {
    lists_.push_back(&g.patterns);
    std::map<std::string_view, int> index;
    for (const auto& [key, list] : g.repository) {
      index.emplace(key, static_cast<int>(lists_.size()));
      lists_.push_back(&list);
    }
    flat_.resize(lists_.size());
    for (std::size_t l = 0; l < lists_.size(); ++l) {
      for (const auto& rule : *lists_[l]) {
        FlatRule f;
        f.name = &rule.name;
        if (rule.kind == Rule::Kind::Include) {
          f.include = true;
          switch (rule.target.kind) {
          case IncludeTarget::Kind::SelfGrammar:
          case IncludeTarget::Kind::BaseGrammar:
            f.target = 0;
            break;
          case IncludeTarget::Kind::Repository:
            if (auto it = index.find(rule.target.name); it != index.end())
              f.target = it->second;
            break;
          case IncludeTarget::Kind::External:
            break;
          }
        } else if (!rule.expression.empty()) {
          f.regex = static_cast<int>(regexes_.size());
          regexes_.push_back(Regex{&rule.expression, nullptr, false, 0, 0});
        }
        flat_[l].push_back(f);
      }
    }
    memo_.resize(lists_.size());
    compile_ctx_.reset(pcre2_compile_context_create(nullptr));
    pcre2_set_parens_nest_limit(compile_ctx_.get(), kParensNestLimit);
    match_ctx_.reset(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(match_ctx_.get(), kMatchLimit);
    pcre2_set_heap_limit(match_ctx_.get(), kHeapLimitKiB);
    match_data_.reset(pcre2_match_data_create(1, nullptr));
  }

  // Starts a new line: no search of it has reached a limit yet.
  void start_line() { limited_ = 0; }
  // Whether enough searches of this line reached a backtracking limit to stop searching it.
  bool line_exhausted() const { return limited_ >= kLimitedSearchesPerLine; }

  // Starts a new position: the rest of the line from `pos`.
  void at(std::string_view rest, bool trusted_utf8) {
    ++stamp_;
    rest_ = rest;
    trusted_ = trusted_utf8;
  }

  Hit match_list(int list, std::size_t depth) {
    if (depth > kMaxIncludeDepth || flat_[list].empty())
      return {};
    auto& slots = memo_[static_cast<std::size_t>(list)];
    if (!slots) // only lists that a walk reaches get memo slots
      slots = std::make_unique<std::array<Memo, kMaxIncludeDepth + 1>>();
    auto& memo = (*slots)[depth];
    if (memo.stamp == stamp_)
      return memo.hit;
    Hit hit;
    for (const auto& rule : flat_[list]) {
      if (rule.include) {
        if (rule.target >= 0)
          hit = match_list(rule.target, depth + 1);
      } else if (rule.regex >= 0) {
        if (const auto n = search(regexes_[rule.regex]))
          hit = {n, rule.name};
      }
      if (hit.length)
        break;
    }
    memo = {stamp_, hit};
    return hit;
  }

private:
  // Length of the match at the start of the rest, 0 for an empty match, no match, a failed
  // compile or a search that hit its limit.
  std::size_t search(Regex& re) {
    if (re.stamp == stamp_)
      return re.length;
    re.stamp = stamp_;
    re.length = 0;
    if (!re.tried) {
      re.tried = true;
      int err = 0;
      PCRE2_SIZE offset = 0;
      re.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.source->data()),
                                  re.source->size(), PCRE2_UTF | PCRE2_UCP, &err, &offset,
                                  compile_ctx_.get()));
    }
    if (!re.code)
      return 0;
    const std::uint32_t opts = PCRE2_ANCHORED | (trusted_ ? PCRE2_NO_UTF_CHECK : 0);
    const int rc = pcre2_match(re.code.get(), reinterpret_cast<PCRE2_SPTR>(rest_.data()),
                               rest_.size(), 0, opts, match_data_.get(), match_ctx_.get());
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
      ++limited_;
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH)
      return 0; // a limit, a UTF error or no memory: no match
    if (rc >= 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match_data_.get());
      if (ov[0] == 0 && ov[1] > 0 && ov[1] <= rest_.size())
        re.length = ov[1];
    }
    return re.length;
  }

  std::vector<const std::vector<Rule>*> lists_; // 0: the top-level rules, then the repository
  std::vector<std::vector<FlatRule>> flat_;
  std::vector<Regex> regexes_;
  std::vector<std::unique_ptr<std::array<Memo, kMaxIncludeDepth + 1>>> memo_; // per list, per depth
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> compile_ctx_;
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> match_ctx_;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match_data_;
  std::uint64_t stamp_ = 0;
  std::string_view rest_;
  bool trusted_ = false;
  std::size_t limited_ = 0; // searches of the current line that ended at a limit
};

bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Tokens of one line, merged as they are produced: a token whose scopes equal its predecessor's
// extends it.
std::vector<Token> tokenize(Walker& w, const std::string& scope_name, std::string_view line) {
  std::vector<Token> out;
  const std::optional<std::string>* last_name = nullptr; // scope of the last token
  bool last_has = false;
  const bool valid = tarn::valid_utf8(line);
  const auto push = [&](std::size_t start, std::size_t end,
                        const std::optional<std::string>* name) {
    const bool has = name && name->has_value();
    if (!out.empty() && has == last_has && (!has || **name == **last_name)) {
      out.back().end = end;
      return;
    }
    Token t{start, end, {scope_name}};
    if (has)
      t.scopes.push_back(**name);
    out.push_back(std::move(t));
    last_name = name;
    last_has = has;
  };
  std::size_t pos = 0;
  w.start_line();
  while (pos < line.size()) {
    if (w.line_exhausted()) {
      push(pos, line.size(), nullptr);
      break;
    }
    // The UTF check is skipped only where it is known to pass: a valid line cut at a character
    // start (an expression may end a match inside a character, for example with \C).
    w.at(line.substr(pos), valid && !continuation_byte(line[pos]));
    const Hit hit = w.match_list(0, 0);
    if (hit.length) {
      push(pos, pos + hit.length, hit.name);
      pos += hit.length;
    } else {
      char32_t cp;
      const auto n = text::decode_char_at(line, pos, cp);
      push(pos, pos + n, nullptr);
      pos += n;
    }
  }
  return out;
}

} // namespace

std::vector<Token> Grammar::tokenize_line(std::string_view line) const {
  Walker w(*this);
  return tokenize(w, scope_name, line);
}

std::vector<TokenizedLine> Grammar::tokenize_lines(std::string_view source) const {
  std::vector<TokenizedLine> out;
  Walker w(*this);
  std::size_t pos = 0;
  while (pos < source.size()) {
    const auto nl = source.find('\n', pos);
    const auto end = nl == std::string_view::npos ? source.size() : nl;
    auto line = source.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back({out.size(), tokenize(w, scope_name, line)});
    pos = nl == std::string_view::npos ? source.size() : nl + 1;
  }
  return out;
}

} // namespace tarn::syntax::textmate

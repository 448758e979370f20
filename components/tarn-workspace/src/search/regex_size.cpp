// The automaton compiler's size count (see regex_size.hpp). Compilation is simulated, not done:
// only instruction counts are kept, and it stops at the first failed check, so a repetition count
// in the billions costs no more than the limit allows.
#include "regex_size.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "tarn/utf8.hpp"

namespace tarn::workspace::detail {
namespace {

constexpr std::size_t kInstBytes = 32;
constexpr std::size_t kRangeBytes = 8; // two characters per range in the character program

// One byte range of a UTF-8 sequence, and a sequence of up to four.
struct ByteRange {
  std::uint8_t first, last;
};
struct Utf8Seq {
  std::array<ByteRange, 4> ranges;
  std::size_t length = 0;
};

std::size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The UTF-8 sequences of a range of scalar values, in the order the compiler takes them: the
// range is cut at the surrogates, at each encoding length, and where its ends do not share
// their leading bytes, until every piece is a product of byte ranges.
void append_sequences(char32_t first, char32_t last, std::vector<Utf8Seq>& out) {
  std::vector<std::pair<char32_t, char32_t>> stack{{first, last}};
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    while (true) {
      if (s < 0xE000 && e > 0xD7FF && s <= 0xD7FF && e >= 0xE000) {
        stack.push_back({0xE000, e});
        e = 0xD7FF;
        continue;
      }
      if (s > e)
        break;
      bool cut = false;
      for (char32_t max : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
        if (s <= max && max < e) {
          stack.push_back({max + 1, e});
          e = max;
          cut = true;
          break;
        }
      }
      if (cut)
        continue;
      if (e <= 0x7F) {
        Utf8Seq q;
        q.ranges[0] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(e)};
        q.length = 1;
        out.push_back(q);
        break;
      }
      for (int i = 1; i < 4 && !cut; ++i) {
        const char32_t m = (char32_t{1} << (6 * i)) - 1;
        if ((s & ~m) == (e & ~m))
          continue;
        if ((s & m) != 0) {
          stack.push_back({(s | m) + 1, e});
          e = s | m;
          cut = true;
        } else if ((e & m) != m) {
          stack.push_back({e & ~m, e});
          e = (e & ~m) - 1;
          cut = true;
        }
      }
      if (cut)
        continue;
      std::string a, b;
      append_utf8(a, s);
      append_utf8(b, e);
      Utf8Seq q;
      q.length = a.size();
      for (std::size_t i = 0; i < q.length; ++i)
        q.ranges[i] = {static_cast<std::uint8_t>(a[i]), static_cast<std::uint8_t>(b[i])};
      out.push_back(q);
      break;
    }
  }
}

// The compiler's suffix cache: direct-mapped, FNV-1a over (target instruction, byte range).
class SuffixCache {
public:
  static constexpr std::size_t kSlots = 1000;
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  // The instruction cached for the key, or nullopt after recording `pc` for it.
  std::optional<std::uint64_t> get(std::uint64_t from, ByteRange r, std::uint64_t pc) {
    std::size_t& pos = sparse_[hash(from, r)];
    if (pos < dense_.size()) {
      const Entry& e = dense_[pos];
      if (e.from == from && e.first == r.first && e.last == r.last)
        return e.pc;
    }
    pos = dense_.size();
    dense_.push_back({from, r.first, r.last, pc});
    return std::nullopt;
  }
  void clear() { dense_.clear(); }

private:
  struct Entry {
    std::uint64_t from;
    std::uint8_t first, last;
    std::uint64_t pc;
  };
  static std::size_t hash(std::uint64_t from, ByteRange r) {
    constexpr std::uint64_t kPrime = 1099511628211ull;
    std::uint64_t h = 14695981039346656037ull;
    h = (h ^ from) * kPrime;
    h = (h ^ r.first) * kPrime;
    h = (h ^ r.last) * kPrime;
    return static_cast<std::size_t>(h % kSlots);
  }
  std::array<std::size_t, kSlots> sparse_{};
  std::vector<Entry> dense_;
};

enum class Compiled { Fail, Nothing, Something };

class Program {
public:
  enum class Kind { Chars, Forward, Reverse };
  Program(Kind kind, std::size_t limit) : kind_(kind), limit_(limit) {}

  bool run(const RegexNode& root) {
    if (kind_ == Kind::Chars)
      insts_ = 1; // the capture slot saved before the expression
    else if (kind_ == Kind::Forward && !anchored_start(root))
      insts_ = 2; // ".*?" over bytes: a split and a byte range
    return c(root) != Compiled::Fail;
  }

private:
  bool bytes() const { return kind_ != Kind::Chars; }
  bool within() const { return insts_ * kInstBytes + extra_ <= limit_; }

  Compiled empty() {
    extra_ += kInstBytes;
    return Compiled::Nothing;
  }

  static bool anchored_start(const RegexNode& n) {
    switch (n.kind) {
    case RegexNode::Kind::Look:
      return n.start_of_text;
    case RegexNode::Kind::Group:
      return anchored_start(n.children[0]);
    case RegexNode::Kind::Concat:
      return !n.children.empty() && anchored_start(n.children[0]);
    case RegexNode::Kind::Alternation:
      return std::all_of(n.children.begin(), n.children.end(),
                         [](const RegexNode& c) { return anchored_start(c); });
    case RegexNode::Kind::Repeat:
      return n.op == RegexNode::Op::OneOrMore || (n.op == RegexNode::Op::Count && n.min > 0)
                 ? anchored_start(n.children[0])
                 : false;
    default:
      return false;
    }
  }

  Compiled c(const RegexNode& n) {
    if (!within())
      return Compiled::Fail;
    switch (n.kind) {
    case RegexNode::Kind::Empty:
      return empty();
    case RegexNode::Kind::Literal:
      insts_ += bytes() ? utf8_length(n.literal) : 1;
      return Compiled::Something;
    case RegexNode::Kind::Class:
      return char_class(*n.ranges);
    case RegexNode::Kind::Look:
      ++insts_;
      return Compiled::Something;
    case RegexNode::Kind::Group:
      return group(n);
    case RegexNode::Kind::Concat:
      if (kind_ == Kind::Reverse)
        return concat(n.children.rbegin(), n.children.rend(), 1);
      return concat(n.children.begin(), n.children.end(), 1);
    case RegexNode::Kind::Alternation:
      return alternation(n);
    case RegexNode::Kind::Repeat:
      return repeat(n);
    }
    return Compiled::Fail;
  }

  Compiled group(const RegexNode& n) {
    if (!n.capture || bytes())
      return c(n.children[0]);
    ++insts_;
    if (c(n.children[0]) == Compiled::Fail)
      return Compiled::Fail;
    ++insts_;
    return Compiled::Something;
  }

  // Each element `times` times in a row; nothing at all counts as one empty expression.
  template <class It> Compiled concat(It first, It last, std::uint64_t times) {
    bool any = false;
    for (std::uint64_t k = 0; k < times; ++k) {
      for (It it = first; it != last; ++it) {
        const Compiled r = c(*it);
        if (r == Compiled::Fail)
          return r;
        any = any || r == Compiled::Something;
      }
    }
    return any ? Compiled::Something : empty();
  }

  Compiled alternation(const RegexNode& n) {
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i + 1 < n.children.size())
        ++insts_; // split
      if (c(n.children[i]) == Compiled::Fail)
        return Compiled::Fail;
    }
    return Compiled::Something;
  }

  // A split, then the expression; the split goes again when the expression compiles to nothing.
  Compiled optional(const RegexNode& e) {
    ++insts_;
    const Compiled r = c(e);
    if (r == Compiled::Nothing)
      --insts_;
    return r;
  }

  Compiled repeat(const RegexNode& n) {
    const RegexNode& e = n.children[0];
    switch (n.op) {
    case RegexNode::Op::ZeroOrOne:
    case RegexNode::Op::ZeroOrMore:
      return optional(e);
    case RegexNode::Op::OneOrMore: {
      const Compiled r = c(e);
      if (r == Compiled::Something)
        ++insts_;
      return r;
    }
    case RegexNode::Op::Count:
      break;
    }
    const RegexNode* one = &e;
    if (const Compiled r = concat(one, one + 1, n.min); r == Compiled::Fail)
      return r;
    if (!n.max)
      return optional(e) == Compiled::Fail ? Compiled::Fail : Compiled::Something;
    for (std::uint64_t k = n.min; k < *n.max; ++k) {
      const Compiled r = optional(e);
      if (r != Compiled::Something)
        return r;
    }
    return Compiled::Something;
  }

  Compiled char_class(const CodeRanges& ranges) {
    if (!bytes()) {
      ++insts_;
      if (!(ranges.size() == 1 && ranges[0].first == ranges[0].last))
        extra_ += kRangeBytes * ranges.size();
      return Compiled::Something;
    }
    const std::vector<Utf8Seq>& seqs = sequences(ranges);
    cache_.clear();
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      if (i + 1 < seqs.size())
        ++insts_; // split to the next sequence
      const Utf8Seq& q = seqs[i];
      std::uint64_t from = SuffixCache::kNone;
      for (std::size_t k = 0; k < q.length; ++k) {
        // The forward program builds each sequence from its last byte, sharing suffixes.
        const ByteRange r = kind_ == Kind::Forward ? q.ranges[q.length - 1 - k] : q.ranges[k];
        if (auto hit = cache_.get(from, r, insts_)) {
          from = *hit;
          continue;
        }
        from = insts_++;
      }
    }
    return Compiled::Something;
  }

  const std::vector<Utf8Seq>& sequences(const CodeRanges& ranges) {
    auto [it, added] = sequences_.try_emplace(&ranges);
    if (added)
      for (const CodeRange& r : ranges)
        append_sequences(r.first, r.last, it->second);
    return it->second;
  }

  Kind kind_;
  std::size_t limit_;
  std::size_t insts_ = 0;
  std::size_t extra_ = 0;
  SuffixCache cache_;
  std::map<const CodeRanges*, std::vector<Utf8Seq>> sequences_;
};

} // namespace

const std::string& size_limit_message() {
  static const std::string text =
      "Compiled regex exceeds size limit of " + std::to_string(kRegexSizeLimit) + " bytes.";
  return text;
}

bool fits_size_limit(const RegexNode& root, std::size_t limit) {
  for (auto kind : {Program::Kind::Chars, Program::Kind::Forward, Program::Kind::Reverse})
    if (!Program(kind, limit).run(root))
      return false;
  return true;
}

} // namespace tarn::workspace::detail

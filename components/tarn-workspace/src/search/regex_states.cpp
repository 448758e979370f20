// Writing the expression tree for RE2 (see regex_states.hpp).
#include "regex_states.hpp"

#include <cstdio>

namespace tarn::workspace::detail {
namespace {

// Walks the expression tree once, depth first, and appends RE2 syntax to a single string that all
// nested calls share. The recursion returns false as soon as a depth or repetition limit is
// passed; the half-written text is then dropped and the caller gets nullopt. A separate flag
// records whether the text still matches exactly what the tree does, and the buffer setting
// changes nothing but how line and text edges are written.
constexpr std::uint32_t kMaxRepeat = 1000; // RE2's largest count
constexpr int kMaxDepth = 900;             // within RE2's own nesting limit

// Every character goes out as a hex escape, so "." becomes \x{2E} and no RE2 metacharacter needs
// special handling.
void put_char(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  out += buf;
}

class Writer {
public:
  explicit Writer(bool buffer) : buffer_(buffer) {}

  bool write(const RegexNode& n, int depth) {
    if (depth > kMaxDepth)
      return false;
    switch (n.kind) {
    case RegexNode::Kind::Empty:
      out_ += "(?:)";
      return true;
    case RegexNode::Kind::Literal:
      put_char(out_, n.literal);
      return true;
    case RegexNode::Kind::Class:
      write_class(n);
      return true;
    case RegexNode::Kind::Look:
      write_look(n);
      return true;
    case RegexNode::Kind::Group:
      // Captures are dropped, since the caller needs only where a match starts.
      out_ += "(?:";
      if (!write(n.children[0], depth + 1))
        return false;
      out_ += ")";
      return true;
    case RegexNode::Kind::Concat:
      out_ += "(?:";
      for (const RegexNode& c : n.children)
        if (!write(c, depth + 1))
          return false;
      out_ += ")";
      return true;
    case RegexNode::Kind::Alternation:
      out_ += "(?:";
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        if (i)
          out_ += "|";
        if (!write(n.children[i], depth + 1))
          return false;
      }
      out_ += ")";
      return true;
    case RegexNode::Kind::Repeat:
      return write_repeat(n, depth);
    }
    return false;
  }

  std::string out_;
  // Starts true and is only ever cleared, so one omitted assertion anywhere marks the whole
  // pattern.
  bool exact_ = true;

private:
  void write_class(const RegexNode& n) {
    std::string items;
    for (const CodeRange& r : *n.ranges) {
      // Surrogates never occur in UTF-8 text.
      char32_t a = r.first, b = r.last;
      if (a >= 0xD800 && b <= 0xDFFF)
        continue;
      if (a < 0xD800 && b >= 0xD800 && b <= 0xDFFF)
        b = 0xD7FF;
      if (a >= 0xD800 && a <= 0xDFFF)
        a = 0xE000;
      // A range spanning the surrogates is split: D000 to E001 is written as D000-D7FF, then
      // E000-E001 below.
      if (a < 0xD800 && b > 0xDFFF) {
        put_char(items, a);
        items += '-';
        put_char(items, 0xD7FF);
        a = 0xE000;
      }
      put_char(items, a);
      if (b != a) {
        items += '-';
        put_char(items, b);
      }
    }
    // With no items left, the negation of every code point is written, a class that matches
    // nothing.
    out_ += items.empty() ? "[^\\x00-\\x{10FFFF}]" : "[" + items + "]";
  }

  void write_look(const RegexNode& n) {
    using A = RegexNode::Assertion;
    switch (n.assertion) {
    case A::LineStart:
    case A::TextStart:
      out_ += buffer_ ? "(?m:^)" : "\\A";
      return;
    case A::LineEnd:
    case A::TextEnd:
      // In a buffer a line may end in CR LF; the CR is taken along (only the start counts).
      out_ += buffer_ ? "\\r?(?m:$)" : "\\z";
      return;
    case A::AsciiWord:
      out_ += "\\b";
      return;
    case A::Word:
    case A::NotWord:
      exact_ = false; // left out: the automaton then matches more
      return;
    }
  }

  bool write_repeat(const RegexNode& n, int depth) {
    const bool counted = n.op == RegexNode::Op::Count;
    if (counted && (n.min > kMaxRepeat || (n.max && *n.max > kMaxRepeat)))
      return false;
    // The group makes the quantifier cover the whole child, and gives it an operand even when a
    // word boundary wrote nothing.
    out_ += "(?:";
    if (!write(n.children[0], depth + 1))
      return false;
    out_ += ")";
    switch (n.op) {
    case RegexNode::Op::ZeroOrOne:
      out_ += "?";
      break;
    case RegexNode::Op::ZeroOrMore:
      out_ += "*";
      break;
    case RegexNode::Op::OneOrMore:
      out_ += "+";
      break;
    case RegexNode::Op::Count:
      // Minimum 2 gives {2,} without a maximum, {2} with maximum 2, and {2,5} with maximum 5.
      out_ += "{" + std::to_string(n.min);
      if (!n.max)
        out_ += ",";
      else if (*n.max != n.min)
        out_ += "," + std::to_string(*n.max);
      out_ += "}";
      break;
    }
    if (!n.greedy)
      out_ += "?";
    return true;
  }

  bool buffer_;
};

} // namespace

std::optional<StatesPattern> states_pattern(const RegexNode& root, bool buffer) {
  Writer w(buffer);
  if (!w.write(root, 0))
    return std::nullopt;
  return StatesPattern{std::move(w.out_), w.exact_};
}

} // namespace tarn::workspace::detail

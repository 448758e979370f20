// Front end of the search's regular expressions and the PCRE2 calls behind them.
#include "tarn/workspace/search/search_regex.hpp"

#include <optional>

#include <limits>

#include <cctype>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "tarn/nul_text.hpp"
#include <cstdio>
#include <vector>

namespace tarn::workspace {
namespace {

constexpr std::size_t kSizeLimit = 10485760;
constexpr std::uint32_t kNestLimit = 250;
constexpr std::uint32_t kMatchLimit = 1000000;
constexpr std::uint32_t kDepthLimit = 100000;
constexpr std::uint32_t kMaxRepeat = 65535;
constexpr std::uint32_t kMaxGroups = 256; // ovector pairs kept per match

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

std::string hex_char(std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", cp);
  return buf;
}

std::size_t utf8_len(unsigned char c) {
  return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto u = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  len = std::min(utf8_len(static_cast<unsigned char>(s[i])), s.size() - i);
  switch (len) {
  case 1:
    return u(i);
  case 2:
    return ((u(i) & 0x1F) << 6) | (u(i + 1) & 0x3F);
  case 3:
    return ((u(i) & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
  default:
    return ((u(i) & 0x07) << 18) | ((u(i + 1) & 0x3F) << 12) | ((u(i + 2) & 0x3F) << 6) |
           (u(i + 3) & 0x3F);
  }
}

// ASCII-only POSIX classes, written as explicit ranges (PCRE2's would follow UCP).
std::optional<std::string> posix_class(std::string_view name) {
  if (name == "alnum")
    return "0-9A-Za-z";
  if (name == "alpha")
    return "A-Za-z";
  if (name == "ascii")
    return "\\x{0}-\\x{7F}";
  if (name == "blank")
    return "\\t ";
  if (name == "cntrl")
    return "\\x{0}-\\x{1F}\\x{7F}";
  if (name == "digit")
    return "0-9";
  if (name == "graph")
    return "!-~";
  if (name == "lower")
    return "a-z";
  if (name == "print")
    return " -~";
  if (name == "punct")
    return "!-/:-@\\[-`{-~";
  if (name == "space")
    return "\\t\\n\\x{B}\\f\\r ";
  if (name == "upper")
    return "A-Z";
  if (name == "word")
    return "0-9A-Za-z_";
  if (name == "xdigit")
    return "0-9A-Fa-f";
  return std::nullopt;
}

class Translator {
public:
  Translator(std::string_view p, RegexForm form) : p_(p), form_(form) {}

  std::expected<std::string, std::string> run() {
    flags_.push_back(Flags{});
    groups_.push_back(Group{0, false});
    while (i_ < p_.size()) {
      if (x_mode() && skip_space())
        continue;
      char c = p_[i_];
      switch (c) {
      case '\\': {
        auto r = escape(false);
        if (!r)
          return std::unexpected(r.error());
        break;
      }
      case '.':
        atom(".", false);
        ++i_;
        break;
      case '^':
        atom(form_ == RegexForm::Candidate ? "^" : "^", true);
        ++i_;
        break;
      case '$':
        atom(form_ == RegexForm::Candidate ? "(?=\\r?$)" : "$", true);
        ++i_;
        break;
      case '(': {
        auto r = open_group();
        if (!r)
          return std::unexpected(r.error());
        break;
      }
      case ')': {
        if (groups_.size() <= 1)
          return std::unexpected(error("unopened group"));
        Group g = groups_.back();
        groups_.pop_back();
        flags_.pop_back();
        out_ += ')';
        atom_start_ = g.out_start;
        can_repeat_ = true;
        assertion_ = false;
        last_quant_ = false;
        ++i_;
        break;
      }
      case '|':
        if (groups_.size() == 1)
          alternation_ = true;
        out_ += '|';
        can_repeat_ = false;
        ++i_;
        break;
      case '*':
      case '+':
      case '?': {
        auto r = quantifier(std::string(1, c), 1);
        if (!r)
          return std::unexpected(r.error());
        break;
      }
      case '{': {
        auto r = counted();
        if (!r)
          return std::unexpected(r.error());
        break;
      }
      case '[': {
        auto r = char_class();
        if (!r)
          return std::unexpected(r.error());
        break;
      }
      default: {
        std::size_t len;
        std::uint32_t cp = decode_at(p_, i_, len);
        i_ += len;
        literal(cp);
      }
      }
    }
    if (groups_.size() > 1)
      return std::unexpected(error("unclosed group"));
    return out_;
  }

private:
  struct Flags {
    bool x = false;
  };
  struct Group {
    std::size_t out_start;
    bool unused;
  };

  std::string error(std::string_view what) const { return std::string(what); }
  bool x_mode() const { return flags_.back().x; }

  bool skip_space() {
    char c = p_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i_;
      return true;
    }
    if (c == '#') {
      while (i_ < p_.size() && p_[i_] != '\n')
        ++i_;
      return true;
    }
    return false;
  }

  void atom(std::string_view text, bool is_assertion) {
    atom_start_ = out_.size();
    out_ += text;
    can_repeat_ = true;
    assertion_ = is_assertion;
    last_quant_ = false;
  }

  void literal(std::uint32_t cp) {
    note_literal(cp);
    if (cp < 0x80 && !is_ascii_alnum(static_cast<char>(cp))) {
      if (cp < 0x20 || cp == 0x7F)
        atom(hex_char(cp), false);
      else
        atom(std::string("\\") + static_cast<char>(cp), false);
    } else if (cp < 0x80) {
      atom(std::string(1, static_cast<char>(cp)), false);
    } else {
      atom(hex_char(cp), false);
    }
  }

  // Characters every match must contain: literals at the top level of a pattern without a
  // top-level alternation, unless a quantifier lets them repeat zero times.
  void note_literal(std::uint32_t cp) {
    if (groups_.size() == 1) {
      required_.push_back(cp);
      required_atom_ = out_.size();
    } else {
      required_atom_ = std::string::npos;
    }
  }

public:
  const std::vector<std::uint32_t>& required() const { return required_; }
  bool alternation() const { return alternation_; }
  bool case_flag() const { return case_flag_; }

private:
  // Wraps the last atom (with any quantifier it has) so that another quantifier applies to it
  // as a whole, as the accepted syntax nests repetitions.
  void wrap_last() {
    out_.insert(atom_start_, "(?:");
    out_ += ')';
  }

  std::expected<void, std::string> quantifier(const std::string& q, std::size_t consumed) {
    if (!can_repeat_)
      return std::unexpected(error("repetition operator missing expression"));
    if (last_quant_ || assertion_)
      wrap_last();
    const bool optional = q[0] == '*' || q[0] == '?' || q.starts_with("{0");
    if (optional && required_atom_ == atom_start_ && !required_.empty() && !last_quant_)
      required_.pop_back();
    required_atom_ = std::string::npos;
    i_ += consumed;
    out_ += q;
    if (i_ < p_.size() && p_[i_] == '?') {
      out_ += '?';
      ++i_;
    }
    last_quant_ = true;
    assertion_ = false;
    return {};
  }

  std::optional<std::uint32_t> decimal(std::size_t& j) {
    std::size_t start = j;
    std::uint64_t v = 0;
    while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(p_[j] - '0');
      if (v > 0xFFFFFFFFull)
        return std::nullopt;
      ++j;
    }
    if (j == start)
      return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }

  std::expected<void, std::string> counted() {
    if (!can_repeat_)
      return std::unexpected(error("repetition operator missing expression"));
    std::size_t j = i_ + 1;
    auto ws = [&] {
      while (x_mode() && j < p_.size() && (p_[j] == ' ' || p_[j] == '\t' || p_[j] == '\n'))
        ++j;
    };
    ws();
    auto lo = decimal(j);
    if (!lo)
      return std::unexpected(error("repetition quantifier expects a valid decimal"));
    ws();
    std::optional<std::uint32_t> hi = lo;
    bool open_ended = false;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      ws();
      if (j < p_.size() && p_[j] == '}') {
        open_ended = true;
      } else {
        hi = decimal(j);
        if (!hi)
          return std::unexpected(error("repetition quantifier expects a valid decimal"));
        ws();
      }
    }
    if (j >= p_.size() || p_[j] != '}')
      return std::unexpected(error("unclosed counted repetition"));
    ++j;
    if (!open_ended && *hi < *lo)
      return std::unexpected(error("invalid repetition count range, the start must be <= the end"));
    if (*lo > kMaxRepeat || (!open_ended && *hi > kMaxRepeat))
      return std::unexpected(error("repetition count exceeds the size limit"));
    std::string q = "{" + std::to_string(*lo);
    if (open_ended)
      q += ",";
    else if (*hi != *lo)
      q += "," + std::to_string(*hi);
    q += "}";
    return quantifier(q, j - i_);
  }

  std::expected<void, std::string> open_group() {
    if (groups_.size() > kNestLimit)
      return std::unexpected(error("exceed the maximum nesting depth of 250"));
    std::size_t start = out_.size();
    Flags inner = flags_.back();
    if (p_.substr(i_).starts_with("(?P<") || p_.substr(i_).starts_with("(?<")) {
      std::size_t j = i_ + (p_[i_ + 2] == 'P' ? 4 : 3);
      if (p_[i_ + 2] == '<' && j < p_.size() && (p_[j] == '=' || p_[j] == '!'))
        return std::unexpected(
            error("look-around, including look-ahead and look-behind, is not supported"));
      std::size_t e = p_.find('>', j);
      if (e == std::string_view::npos)
        return std::unexpected(error("unclosed capture group name"));
      std::string_view name = p_.substr(j, e - j);
      if (name.empty())
        return std::unexpected(error("empty capture group name"));
      for (std::size_t k = 0; k < name.size(); ++k) {
        char c = name[k];
        bool ok = c == '_' || is_ascii_alnum(c);
        if (!ok || (k == 0 && c >= '0' && c <= '9'))
          return std::unexpected(error("invalid capture group character"));
      }
      out_ += "(?<" + std::string(name) + ">";
      i_ = e + 1;
    } else if (p_.substr(i_).starts_with("(?")) {
      std::size_t j = i_ + 2;
      if (j < p_.size() && (p_[j] == '=' || p_[j] == '!'))
        return std::unexpected(
            error("look-around, including look-ahead and look-behind, is not supported"));
      std::string pcre_flags;
      bool negate = false, any = false;
      while (j < p_.size() && p_[j] != ':' && p_[j] != ')') {
        char f = p_[j];
        if (f == '-') {
          if (negate)
            return std::unexpected(error("duplicate flag"));
          negate = true;
          pcre_flags += '-';
        } else if (f == 'i' || f == 's' || f == 'U' || f == 'm') {
          if (f == 'i')
            case_flag_ = true;
          // Every match is within one line, so multi-line mode changes nothing there; the
          // candidate form is multi-line already.
          if (f != 'm' || form_ == RegexForm::Line)
            pcre_flags += f;
          any = true;
        } else if (f == 'x') {
          inner.x = !negate;
          any = true;
        } else if (f == 'u') {
          if (negate)
            return std::unexpected(error("pattern can match invalid UTF-8"));
          any = true;
        } else {
          return std::unexpected(error("unrecognized flag"));
        }
        ++j;
      }
      if (j >= p_.size())
        return std::unexpected(error("unclosed group"));
      if (!pcre_flags.empty() && pcre_flags.back() == '-')
        pcre_flags.pop_back();
      if (negate && p_[j - 1] == '-')
        return std::unexpected(error("expected flag but got end of flags"));
      if (p_[j] == ')') {
        if (!any)
          return std::unexpected(error("empty flag"));
        // Flags for the rest of the enclosing group.
        if (!pcre_flags.empty())
          out_ += "(?" + pcre_flags + ")";
        flags_.back() = inner;
        i_ = j + 1;
        return {};
      }
      out_ += "(?" + pcre_flags + ":";
      i_ = j + 1;
    } else {
      out_ += '(';
      ++i_;
    }
    groups_.push_back(Group{start, false});
    flags_.push_back(inner);
    can_repeat_ = false;
    last_quant_ = false;
    return {};
  }

  // Reads an escape at i_ ("\..."). Outside a class it emits an atom; inside one it fills
  // `cls_text` (a class item) and, for single characters, `cp`.
  std::expected<void, std::string> escape(bool in_class, std::string* cls_text = nullptr,
                                          std::optional<std::uint32_t>* cp = nullptr) {
    if (i_ + 1 >= p_.size())
      return std::unexpected(
          error("incomplete escape sequence, reached end of pattern prematurely"));
    char c = p_[i_ + 1];
    i_ += 2;
    auto emit_char = [&](std::uint32_t v) -> std::expected<void, std::string> {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return std::unexpected(error("invalid Unicode scalar value"));
      if (in_class) {
        *cls_text = hex_char(v);
        *cp = v;
      } else {
        note_literal(v);
        atom(hex_char(v), false);
      }
      return {};
    };
    auto emit_class = [&](std::string text) {
      if (in_class)
        *cls_text = std::move(text);
      else
        atom(text, false);
    };
    switch (c) {
    case 'd':
    case 'D':
    case 'w':
    case 'W':
    case 's':
    case 'S':
      emit_class(std::string("\\") + c);
      return {};
    case 'p':
    case 'P': {
      std::string text = std::string("\\") + c;
      if (i_ < p_.size() && p_[i_] == '{') {
        std::size_t e = p_.find('}', i_);
        if (e == std::string_view::npos)
          return std::unexpected(error("unclosed Unicode class literal"));
        std::string name(p_.substr(i_ + 1, e - i_ - 1));
        for (char& ch : name)
          if (ch == '=')
            ch = ':';
        text += "{" + name + "}";
        i_ = e + 1;
      } else if (i_ < p_.size()) {
        std::size_t len;
        decode_at(p_, i_, len);
        text += std::string(p_.substr(i_, len));
        i_ += len;
      } else {
        return std::unexpected(
            error("incomplete escape sequence, reached end of pattern prematurely"));
      }
      emit_class(text);
      return {};
    }
    case 'n':
      return emit_char('\n');
    case 't':
      return emit_char('\t');
    case 'r':
      return emit_char('\r');
    case 'f':
      return emit_char('\f');
    case 'v':
      return emit_char('\v');
    case 'a':
      return emit_char('\a');
    case 'x':
    case 'u':
    case 'U': {
      std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      std::string hex;
      if (i_ < p_.size() && p_[i_] == '{') {
        std::size_t e = p_.find('}', i_);
        if (e == std::string_view::npos)
          return std::unexpected(error("unclosed hexadecimal literal"));
        hex = std::string(p_.substr(i_ + 1, e - i_ - 1));
        i_ = e + 1;
        if (hex.empty() || hex.size() > 8)
          return std::unexpected(error("invalid hexadecimal digit"));
      } else {
        if (i_ + digits > p_.size())
          return std::unexpected(
              error("incomplete escape sequence, reached end of pattern prematurely"));
        hex = std::string(p_.substr(i_, digits));
        i_ += digits;
      }
      std::uint32_t v = 0;
      for (char h : hex) {
        int d = h >= '0' && h <= '9'   ? h - '0'
                : h >= 'a' && h <= 'f' ? h - 'a' + 10
                : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                       : -1;
        if (d < 0)
          return std::unexpected(error("invalid hexadecimal digit"));
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      return emit_char(v);
    }
    case 'b':
    case 'B':
    case 'A':
    case 'z':
      if (in_class)
        return std::unexpected(error("unrecognized escape sequence"));
      if (form_ == RegexForm::Candidate && c == 'A')
        atom("^", true);
      else if (form_ == RegexForm::Candidate && c == 'z')
        atom("(?=\\r?$)", true);
      else
        atom(std::string("\\") + c, true);
      return {};
    default:
      break;
    }
    if (c >= '0' && c <= '9')
      return std::unexpected(error("backreferences are not supported"));
    if (c == 'k')
      return std::unexpected(error("backreferences are not supported"));
    if (is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80)
      return std::unexpected(error("unrecognized escape sequence"));
    if (c == ' ' || c == '\t' || c == '\n') {
      // escaped white space (meaningful in verbose mode)
      return emit_char(static_cast<unsigned char>(c));
    }
    return emit_char(static_cast<unsigned char>(c));
  }

  std::expected<void, std::string> char_class() {
    std::string cls = "[";
    std::size_t j = i_ + 1;
    if (j < p_.size() && p_[j] == '^') {
      cls += '^';
      ++j;
    }
    i_ = j;
    auto r = class_items(cls, true);
    if (!r)
      return std::unexpected(r.error());
    cls += ']';
    atom(cls, false);
    return {};
  }

  // Items up to and including the closing "]". Nested positive classes are flattened.
  std::expected<void, std::string> class_items(std::string& cls, bool top) {
    bool first = true;
    std::int64_t prev_cp = -1; // last single character, for ranges
    while (true) {
      if (i_ >= p_.size())
        return std::unexpected(error("unclosed character class"));
      char c = p_[i_];
      if (c == ']' && !first) {
        ++i_;
        return {};
      }
      first = false;
      if ((c == '&' || c == '~') && i_ + 1 < p_.size() && p_[i_ + 1] == c)
        return std::unexpected(error("character class set operations are not supported"));
      if (c == '-' && i_ + 1 < p_.size() && p_[i_ + 1] == '-')
        return std::unexpected(error("character class set operations are not supported"));
      if (c == '[') {
        if (p_.substr(i_).starts_with("[:")) {
          std::size_t e = p_.find(":]", i_ + 2);
          if (e != std::string_view::npos) {
            std::string_view name = p_.substr(i_ + 2, e - i_ - 2);
            if (name.starts_with('^'))
              return std::unexpected(error("negated ASCII classes are not supported"));
            auto ranges = posix_class(name);
            if (!ranges)
              return std::unexpected(error("invalid ASCII character class"));
            cls += *ranges;
            i_ = e + 2;
            prev_cp = -1;
            continue;
          }
        }
        ++i_;
        if (i_ < p_.size() && p_[i_] == '^')
          return std::unexpected(error("negated nested classes are not supported"));
        auto r = class_items(cls, false);
        if (!r)
          return std::unexpected(r.error());
        prev_cp = -1;
        continue;
      }
      if (c == '-' && prev_cp >= 0 && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        // a range from the previous single character
        ++i_;
        std::optional<std::uint32_t> hi;
        std::string hi_text;
        if (p_[i_] == '\\') {
          auto r = escape(true, &hi_text, &hi);
          if (!r)
            return std::unexpected(r.error());
          if (!hi)
            return std::unexpected(error("invalid range boundary, must be a literal"));
        } else if (p_[i_] == '[') {
          return std::unexpected(error("invalid range boundary, must be a literal"));
        } else {
          std::size_t len;
          hi = decode_at(p_, i_, len);
          i_ += len;
        }
        if (static_cast<std::int64_t>(*hi) < prev_cp)
          return std::unexpected(error("invalid range, the start must be <= the end"));
        cls += "-" + hex_char(*hi);
        prev_cp = -1;
        continue;
      }
      if (c == '\\') {
        std::string text;
        std::optional<std::uint32_t> cp;
        auto r = escape(true, &text, &cp);
        if (!r)
          return std::unexpected(r.error());
        cls += text;
        prev_cp = cp ? static_cast<std::int64_t>(*cp) : -1;
        continue;
      }
      if (x_mode() && (c == ' ' || c == '\t' || c == '\n')) {
        ++i_;
        continue;
      }
      std::size_t len;
      std::uint32_t cp = decode_at(p_, i_, len);
      i_ += len;
      cls += hex_char(cp);
      prev_cp = cp;
    }
    (void)top;
  }

  std::string_view p_;
  RegexForm form_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<Flags> flags_;
  std::vector<Group> groups_;
  std::size_t atom_start_ = 0;
  bool can_repeat_ = false;
  bool assertion_ = false;
  bool last_quant_ = false;
  std::vector<std::uint32_t> required_;
  std::size_t required_atom_ = std::string::npos;
  bool alternation_ = false;
  bool case_flag_ = false;
};

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0)
    return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

} // namespace

struct SearchRegex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

std::expected<std::shared_ptr<const SearchRegex::Code>, std::string>
compile_form(std::string_view pattern, bool case_insensitive, RegexForm form,
             std::vector<std::uint32_t>* required = nullptr, bool* case_flag = nullptr) {
  Translator tr(pattern, form);
  auto text = tr.run();
  if (!text)
    return std::unexpected(text.error());
  if (required && !tr.alternation())
    *required = tr.required();
  if (case_flag)
    *case_flag = tr.case_flag();
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK | PCRE2_NEVER_BACKSLASH_C;
  options |= form == RegexForm::Line ? PCRE2_DOLLAR_ENDONLY : PCRE2_MULTILINE;
  if (case_insensitive)
    options |= PCRE2_CASELESS;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_parens_nest_limit(cc, kNestLimit + 10);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text->data()), text->size(),
                                   options, &err, &off, cc);
  pcre2_compile_context_free(cc);
  std::string limit_message =
      "Compiled regex exceeds size limit of " + std::to_string(kSizeLimit) + " bytes.";
  if (!code) {
    if (err == PCRE2_ERROR_PATTERN_TOO_LARGE || err == 120 /* regular expression is too large */)
      return std::unexpected(limit_message);
    return std::unexpected(pcre2_message(err));
  }
  std::size_t size = 0;
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  if (size > kSizeLimit) {
    pcre2_code_free(code);
    return std::unexpected(limit_message);
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto c = std::make_shared<SearchRegex::Code>();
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

std::expected<std::string, std::string> translate_regex(std::string_view pattern, RegexForm form) {
  return Translator(pattern, form).run();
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
  pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(match_context_));
  pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(jit_stack_));
}

std::expected<SearchRegex, std::string>
SearchRegex::compile(std::string_view pattern, bool case_insensitive, bool with_candidate) {
  SearchRegex r;
  auto line = compile_form(pattern, case_insensitive, RegexForm::Line, &r.required_, &r.case_flag_);
  if (!line)
    return std::unexpected(line.error());
  r.line_ = *line;
  if (with_candidate) {
    auto cand = compile_form(pattern, case_insensitive, RegexForm::Candidate);
    if (!cand)
      return std::unexpected(cand.error());
    r.candidate_ = *cand;
  }
  return r;
}

namespace {

int run_match(const pcre2_code* code, std::string_view subject, std::size_t start,
              std::uint32_t options, void* match_data, void* match_context) {
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                     options | PCRE2_NO_UTF_CHECK, static_cast<pcre2_match_data*>(match_data),
                     static_cast<pcre2_match_context*>(match_context));
}

bool limit_reached(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

} // namespace

std::optional<std::pair<std::size_t, std::size_t>> SearchRegex::find_at(std::string_view subject,
                                                                        std::size_t start,
                                                                        Scratch& scratch,
                                                                        OnLimit on_limit) const {
  auto* md = static_cast<pcre2_match_data*>(scratch.match_data_);
  const auto found = [&]() {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    return std::make_pair(static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1]));
  };
  const auto attempt = [&](std::size_t at, std::uint32_t options) {
    return run_match(line_->code, subject, at, options, md, scratch.match_context_);
  };
  int rc = attempt(start, 0);
  if (rc >= 0)
    return found();
  if (on_limit == OnLimit::Stop || !limit_reached(rc))
    return std::nullopt;
  // Some start position at or after `start` reached the limit. Try the positions one at a time
  // (anchored) until the one that reaches it, leave that one out, and search on from the next.
  for (std::size_t at = start;;) {
    rc = attempt(at, PCRE2_ANCHORED);
    if (rc >= 0)
      return found();
    if (at == subject.size())
      return std::nullopt;
    at = next_char(subject, at);
    if (limit_reached(rc)) {
      rc = attempt(at, 0);
      if (rc >= 0)
        return found();
      if (!limit_reached(rc))
        return std::nullopt;
    }
  }
}

std::optional<std::size_t> SearchRegex::find_candidate(std::string_view buffer, std::size_t start,
                                                       Scratch& scratch, bool& limit_hit) const {
  auto* md = static_cast<pcre2_match_data*>(scratch.match_data_);
  int rc = pcre2_match(candidate_->code, reinterpret_cast<PCRE2_SPTR>(buffer.data()), buffer.size(),
                       start, PCRE2_NO_UTF_CHECK, md,
                       static_cast<pcre2_match_context*>(scratch.match_context_));
  limit_hit = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
              rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
  if (rc < 0)
    return std::nullopt;
  return static_cast<std::size_t>(pcre2_get_ovector_pointer(md)[0]);
}

std::optional<std::pair<std::size_t, std::size_t>> SearchRegex::group(Scratch& scratch,
                                                                      int n) const {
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
  int r = pcre2_substring_number_from_name(line_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return r < 0 ? -1 : r;
}

std::string regex_replace_all(const SearchRegex& re, std::string_view line,
                              std::string_view replacement, SearchRegex::Scratch& scratch) {
  const bool templated = replacement.find('$') != std::string_view::npos;
  std::string out;
  std::size_t copied = 0;
  re.for_each_match(line, scratch, [&](std::size_t s, std::size_t e) {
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
        while (j < replacement.size() && (is_ascii_alnum(replacement[j]) || replacement[j] == '_'))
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
  });
  out.append(line.substr(std::min(copied, line.size())));
  return out;
}

std::size_t SearchRegex::next_char(std::string_view s, std::size_t i) {
  if (i >= s.size())
    return i + 1;
  return i + std::min(utf8_len(static_cast<unsigned char>(s[i])), s.size() - i);
}

namespace {

// Bytes ordered from most to least frequent in source text; bytes not listed count as rare.
constexpr std::string_view kCommonByteOrder =
    " etaoinsrlcdhup\n\tm_f.(),;=gb/*-yvxwk\"'0:1>{}[]2<#&ETSARNICOLDPMF3-84x9+5676!\\|%@$?^`~";

} // namespace

int common_byte_rank(unsigned char c) {
  auto pos = kCommonByteOrder.find(static_cast<char>(c));
  return pos == std::string_view::npos ? -1 : static_cast<int>(kCommonByteOrder.size() - pos);
}

// Letters whose case partners include non-ASCII characters (k: U+212A, s: U+017F, i: U+0130)
// never serve when matching ignores case.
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
        if (a == 'k' || a == 's' || a == 'i')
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

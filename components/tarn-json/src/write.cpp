// Compact and pretty JSON output, string escapes and the float layout.
#include "tarn/json/write.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarn::json {

namespace {

// The bytes of the word that are below 0x20, '"' or '\\', as their high bits. The word-wide "has
// a byte less than" and "has a zero byte" tests: a borrow can mark a byte above a true one, never
// one below it, so the lowest mark is always exact.
std::uint64_t escape_marks(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHigh;
}

bool needs_escape(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '"' || c == '\\';
}

// The letter of the two-character escape of `c` (\n, \t, ...), or 0 where only \u00XX will do.
char short_escape(char c) {
  switch (c) {
  case '"':
  case '\\':
    return c;
  case '\b':
    return 'b';
  case '\t':
    return 't';
  case '\n':
    return 'n';
  case '\f':
    return 'f';
  case '\r':
    return 'r';
  default:
    return 0;
  }
}

// Writes the escape of `c` at `p`; returns its end.
char* put_escape(char* p, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  if (const char letter = short_escape(c)) {
    *p = letter;
    return p + 1;
  }
  const auto u = static_cast<unsigned char>(c);
  std::memcpy(p, "u00", 3);
  p[3] = kHex[u >> 4];
  p[4] = kHex[u & 0xf];
  return p + 5;
}

// How many bytes from `in` need no escape, copied to `p`. Whole blocks are stored as they are
// read, the one that holds an escape too: `p` must have room for six bytes per byte left (the
// longest escape), which a block's store never passes.
std::size_t copy_clean(const char* in, const char* end, char* p) {
  const char* const start = in;
#if defined(__SSE2__)
  for (; end - in >= 16; in += 16, p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    // Below 0x20 as an unsigned byte: its minimum with 0x1F is itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                       control);
    if (const auto bits = static_cast<unsigned>(_mm_movemask_epi8(marks)))
      return static_cast<std::size_t>(in - start) + static_cast<std::size_t>(std::countr_zero(bits));
  }
#endif
  if constexpr (std::endian::native == std::endian::little)
    for (; end - in >= 8; in += 8, p += 8) {
      std::uint64_t w;
      std::memcpy(&w, in, 8);
      std::memcpy(p, &w, 8);
      if (const std::uint64_t marks = escape_marks(w))
        return static_cast<std::size_t>(in - start) +
               static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    }
  for (; in != end && !needs_escape(*in); ++in, ++p)
    *p = *in;
  return static_cast<std::size_t>(in - start);
}

// Every byte of `s` escaped, at `p`, which has room for six bytes per byte of `s`; returns the end.
char* escape_into(char* p, std::string_view s) {
  const char* in = s.data();
  const char* const end = in + s.size();
  for (;;) {
    const std::size_t clean = copy_clean(in, end, p);
    in += clean;
    p += clean;
    if (in == end)
      return p;
    p = put_escape(p, *in++);
  }
}

// How much of a text one step escapes: the room it asks for is its worst case, so a long text
// never asks for six times its size at once.
constexpr std::size_t kEscapeStep = 1024;

} // namespace

void write_string(std::string& out, std::string_view s) {
  // Room for a text without escapes, its quotes and the worst case of one step: a long string (a
  // terminal's read) grows the output once, not by doubling from a few bytes.
  out.reserve(out.size() + s.size() + 2 + 5 * std::min(s.size(), kEscapeStep));
  out.push_back('"');
  while (!s.empty()) {
    const std::string_view step = s.substr(0, kEscapeStep);
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 6 * step.size(), [&](char* p, std::size_t) {
      return static_cast<std::size_t>(escape_into(p + at, step) - p);
    });
    s.remove_prefix(step.size());
  }
  out.push_back('"');
}

void write_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out by exponent.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  // The exponent is parsed within the buffer's bounds (it is not NUL-terminated).
  const char* exp_begin = sci.data() + e_pos + 1;
  if (*exp_begin == '+')
    ++exp_begin;
  int exp = 0;
  std::from_chars(exp_begin, sci.data() + sci.size(), exp);
  bool neg = false;
  if (!mant.empty() && mant.front() == '-') {
    neg = true;
    mant.remove_prefix(1);
  }
  std::string digits; // significant digits without the point
  for (char c : mant)
    if (c != '.')
      digits.push_back(c);
  if (neg)
    out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(exp < 0 ? -exp : exp);
}

namespace {

void write_number(std::string& out, const Value& v) {
  char buf[24];
  if (v.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else if (v.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else {
    write_float(out, v.get<double>());
  }
}

void newline_indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

} // namespace

void write_compact(std::string& out, const Value& v) {
  switch (v.type()) {
  case Value::value_t::null:
  case Value::value_t::discarded: out += "null"; break;
  case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
  case Value::value_t::number_unsigned:
  case Value::value_t::number_integer:
  case Value::value_t::number_float: write_number(out, v); break;
  case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
  case Value::value_t::binary: out += "null"; break;
  case Value::value_t::array: {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_ref<const Array&>()) {
      if (!first)
        out.push_back(',');
      first = false;
      write_compact(out, e);
    }
    out.push_back(']');
    break;
  }
  case Value::value_t::object: {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.get_ref<const Object&>()) {
      if (!first)
        out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      write_compact(out, e);
    }
    out.push_back('}');
    break;
  }
  }
}

void write_pretty(std::string& out, const Value& v, int level) {
  if (v.is_array()) {
    const auto& a = v.get_ref<const Array&>();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first)
        out.push_back(',');
      first = false;
      newline_indent(out, level + 1);
      write_pretty(out, e, level + 1);
    }
    newline_indent(out, level);
    out.push_back(']');
    return;
  }
  if (v.is_object()) {
    const auto& o = v.get_ref<const Object&>();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : o) {
      if (!first)
        out.push_back(',');
      first = false;
      newline_indent(out, level + 1);
      write_string(out, k);
      out += ": ";
      write_pretty(out, e, level + 1);
    }
    newline_indent(out, level);
    out.push_back('}');
    return;
  }
  write_compact(out, v);
}

std::string to_string(const Value& v) {
  std::string out;
  out.reserve(128);
  write_compact(out, v);
  return out;
}

std::string to_pretty_string(const Value& v) {
  std::string out;
  out.reserve(128);
  write_pretty(out, v);
  return out;
}

void Writer::separate() {
  if (!first_)
    out_.push_back(',');
  first_ = false;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_ = true;
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  first_ = false;
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_ = true;
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_ = false;
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  write_string(out_, k);
  out_.push_back(':');
  first_ = true; // the value that follows takes no comma
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::string(std::string_view s) {
  separate();
  write_string(out_, s);
  return *this;
}
Writer& Writer::unsigned_int(std::uint64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::signed_int(std::int64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::floating(double d) {
  separate();
  write_float(out_, d);
  return *this;
}
Writer& Writer::value(const Value& v) {
  separate();
  write_compact(out_, v);
  return *this;
}
Writer& Writer::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  return *this;
}

} // namespace tarn::json

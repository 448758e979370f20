// Regex source analysis: the "\z" rewrite, anchor detection and variants, back-references.
#include "tarn/textmate/rule/regex_source.hpp"

#include "tarn/utf8.hpp"

namespace tarn::textmate {
namespace {

// Follows the backslash already copied into a variant, so a switched-off anchor becomes an escaped
// literal U+FFFF, matching only where the text holds that character.
constexpr std::string_view kNoAnchor = "\xEF\xBF\xBF"; // U+FFFF

bool has_backslash_digit(std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == '\\' && s[i + 1] >= '0' && s[i + 1] <= '9')
      return true;
  return false;
}

} // namespace

RegexSource regex_source_new(std::string_view text, std::int32_t rule_id) {
  RegexSource out;
  out.rule_id = rule_id;
  if (text.empty())
    return out;
  // One "\z" grows from 2 to 14 bytes, so the spare 16 cover one rewrite without reallocating.
  out.source.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      // Taking both characters of an escape together keeps the "z" after an escaped backslash from
      // being read as "\z". A lone backslash at the end has no partner and is copied as it stands.
      ++i;
      if (next == 'z') {
        // "$" also matches before a newline; the two look-arounds reject positions next to one.
        out.source += "$(?!\\n)(?<!\\n)";
        continue;
      }
      if (next == 'A' || next == 'G')
        out.has_anchor = true;
      out.source.push_back(c);
      out.source.push_back(next);
      continue;
    }
    out.source.push_back(c);
  }
  out.has_back_references = has_backslash_digit(out.source);
  if (out.has_anchor)
    out.anchor_variants = build_anchor_variants(out.source);
  return out;
}

// For "\Ga", g_only and both keep the text, while neither and a_only get U+FFFF in place of "G".
AnchorVariants build_anchor_variants(std::string_view s) {
  AnchorVariants v;
  auto all = [&](std::string_view t) {
    v.neither += t;
    v.a_only += t;
    v.g_only += t;
    v.both += t;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n =
        std::min(tarn::utf8_sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
    const std::string_view ch = s.substr(i, n);
    i += n;
    all(ch);
    if (ch == "\\" && i < s.size()) {
      const std::size_t m =
          std::min(tarn::utf8_sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
      const std::string_view next = s.substr(i, m);
      i += m;
      if (next == "A") {
        v.neither += kNoAnchor;
        v.g_only += kNoAnchor;
        v.a_only += next;
        v.both += next;
      } else if (next == "G") {
        v.neither += kNoAnchor;
        v.a_only += kNoAnchor;
        v.g_only += next;
        v.both += next;
      } else {
        all(next);
      }
    }
  }
  return v;
}

// The rule compiler drops capture entries numbered above this count, which leaves out group 0:
// "(a)(?:b)(?<n>c)" gives 2.
std::size_t count_capture_groups(std::string_view p) {
  std::size_t count = 0;
  int class_depth = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      // An escaped parenthesis opens no group, and an escaped bracket neither opens nor closes a
      // class.
      ++i;
      continue;
    }
    // Classes nest, so in "[a[(]]" depth reaches 2 and the parenthesis stays literal.
    if (class_depth > 0) {
      if (c == '[')
        ++class_depth;
      else if (c == ']')
        --class_depth;
      continue;
    }
    if (c == '[') {
      class_depth = 1;
      // Stepping over "^" lets the next check see a leading "]" in negated classes too: "[^](](x)"
      // counts 1.
      if (i + 1 < p.size() && p[i + 1] == '^')
        ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') // a leading "]" is literal
        ++i;
      continue;
    }
    if (c != '(')
      continue;
    if (i + 1 < p.size() && p[i + 1] == '?') {
      // Named groups (?<name>...) and (?'name'...) capture; look-behinds do not.
      if (i + 2 < p.size() && (p[i + 2] == '<' || p[i + 2] == '\'') &&
          !(i + 3 < p.size() && (p[i + 3] == '=' || p[i + 3] == '!')))
        ++count;
      continue;
    }
    ++count;
  }
  return count;
}

} // namespace tarn::textmate

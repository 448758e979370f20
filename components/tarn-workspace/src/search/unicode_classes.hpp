// The Unicode sets of the search expressions: the classes \d, \s and \w and the properties of
// \p{...}. Names and values are accepted in the forms the common line-oriented searchers accept
// (case, spaces, "_" and "-" ignored, an "is" prefix dropped; general categories, scripts, binary
// properties, and name=value for the general category, scripts, script extensions, age and the
// three break properties). Members follow the Unicode version of the expression engine, so a set
// here and the engine's own property tests agree: PCRE2 gives the members of what it names, ICU
// the others and the name tables.
#pragma once

#include <unicode/uniset.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::workspace::detail {

// A character set and how a PCRE2 bracket class can name it.
struct CharSet {
  std::shared_ptr<const icu::UnicodeSet> members;
  // Bracket-class items naming exactly the members ("\p{Lu}") or exactly their complement
  // ("\P{Lu}"); nullopt where only explicit ranges of the members can.
  std::optional<std::string> items;
  std::optional<std::string> complement_items;
};

enum class PerlClass { Digit, Space, Word };

// \d: Decimal_Number; \s: White_Space; \w: Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation and Join_Control.
const CharSet& perl_class(PerlClass c);

// The set of \p{spec}: `spec` is the text between the braces (or the one letter of \pL): a name
// ("Greek", "Letter", "White_Space") or a property and a value ("gc=Nd", "sc:Greek"), where
// "gc!=Nd" names the set of "gc=Nd" with `negated` set. The error is "Unicode property not found"
// or "Unicode property value not found".
struct PropertyClass {
  CharSet set;
  bool negated = false;
};
std::expected<PropertyClass, std::string> property_class(std::string_view spec);

// The complement of a set.
CharSet complement(const CharSet& s);

// The set as case-insensitive matching sees it: with every character that simple case folding
// relates to a member. (Negate after folding: a negated class excludes every case of a member.)
CharSet case_fold(const CharSet& s);

// `s` with every character that simple case folding relates to one of its members.
icu::UnicodeSet case_closure(const icu::UnicodeSet& s);

// The members of `s` as explicit bracket-class ranges ("\x{41}-\x{5A}\x{61}").
std::string range_items(const icu::UnicodeSet& s);

} // namespace tarn::workspace::detail

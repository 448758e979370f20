// Unicode sets and property names of the search expressions (see unicode_classes.hpp).
//
// Matching goes by PCRE2's tables, so what PCRE2 names takes its members from PCRE2 itself. ICU
// supplies the name tables and the sets PCRE2 has no name for; it may know a newer Unicode
// version, so its sets are cut back to PCRE2's: a character that version does not assign has the
// values of an unassigned one (general category Cn, script Unknown, no binary property), and
// scripts that version does not know are unknown.
#include "unicode_classes.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace tarn::workspace::detail {
namespace {

constexpr std::string_view kPropertyNotFound = "Unicode property not found";
constexpr std::string_view kValueNotFound = "Unicode property value not found";

// Loose matching of names and values: ASCII only, case folded, spaces, "_" and "-" dropped, an
// "is" prefix dropped ("isc", which would turn into "c", stays).
std::string normalize(std::string_view name) {
  const bool is_prefix =
      name.size() >= 2 && (name[0] == 'i' || name[0] == 'I') && (name[1] == 's' || name[1] == 'S');
  std::string out;
  for (char c : name.substr(is_prefix ? 2 : 0)) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ' || b == '_' || b == '-' || b >= 0x80)
      continue;
    out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
  }
  if (is_prefix && out == "c")
    out = "isc";
  return out;
}

// Binary properties a \p{...} may name.
const std::set<std::string, std::less<>> kBinaryProperties = {
    "ASCII_Hex_Digit",
    "Alphabetic",
    "Bidi_Control",
    "Bidi_Mirrored",
    "Case_Ignorable",
    "Cased",
    "Changes_When_Casefolded",
    "Changes_When_Casemapped",
    "Changes_When_Lowercased",
    "Changes_When_Titlecased",
    "Changes_When_Uppercased",
    "Dash",
    "Default_Ignorable_Code_Point",
    "Deprecated",
    "Diacritic",
    "Emoji",
    "Emoji_Component",
    "Emoji_Modifier",
    "Emoji_Modifier_Base",
    "Emoji_Presentation",
    "Extended_Pictographic",
    "Extender",
    "Grapheme_Base",
    "Grapheme_Extend",
    "Grapheme_Link",
    "Hex_Digit",
    "Hyphen",
    "IDS_Binary_Operator",
    "IDS_Trinary_Operator",
    "ID_Continue",
    "ID_Start",
    "Ideographic",
    "Join_Control",
    "Logical_Order_Exception",
    "Lowercase",
    "Math",
    "Noncharacter_Code_Point",
    "Other_Alphabetic",
    "Other_Default_Ignorable_Code_Point",
    "Other_Grapheme_Extend",
    "Other_ID_Continue",
    "Other_ID_Start",
    "Other_Lowercase",
    "Other_Math",
    "Other_Uppercase",
    "Pattern_Syntax",
    "Pattern_White_Space",
    "Prepended_Concatenation_Mark",
    "Quotation_Mark",
    "Radical",
    "Regional_Indicator",
    "Sentence_Terminal",
    "Soft_Dotted",
    "Terminal_Punctuation",
    "Unified_Ideograph",
    "Uppercase",
    "Variation_Selector",
    "White_Space",
    "XID_Continue",
    "XID_Start",
};

// ICU's own properties, which are not Unicode's and so are not names here.
const std::set<std::string, std::less<>> kIcuOnlyProperties = {
    "Case_Sensitive",
    "NFD_Inert",
    "NFKD_Inert",
    "NFC_Inert",
    "NFKC_Inert",
    "Segment_Starter",
    "alnum",
    "blank",
    "graph",
    "print",
    "xdigit",
    "Basic_Emoji",
    "Emoji_Keycap_Sequence",
    "RGI_Emoji_Modifier_Sequence",
    "RGI_Emoji_Flag_Sequence",
    "RGI_Emoji_Tag_Sequence",
    "RGI_Emoji_ZWJ_Sequence",
    "RGI_Emoji",
    "General_Category_Mask",
};

// Unicode's contributory properties, which ICU does not carry: short and long names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kContributory = {{
    {"OAlpha", "Other_Alphabetic"},
    {"ODI", "Other_Default_Ignorable_Code_Point"},
    {"OGr_Ext", "Other_Grapheme_Extend"},
    {"OIDC", "Other_ID_Continue"},
    {"OIDS", "Other_ID_Start"},
    {"OLower", "Other_Lowercase"},
    {"OMath", "Other_Math"},
    {"OUpper", "Other_Uppercase"},
}};

constexpr std::array<std::string_view, 25> kUnicodeVersions = {
    "1.1", "2.0", "2.1", "3.0", "3.1", "3.2",  "4.0",  "4.1",  "5.0",  "5.1",  "5.2",  "6.0", "6.1",
    "6.2", "6.3", "7.0", "8.0", "9.0", "10.0", "11.0", "12.0", "12.1", "13.0", "14.0", "15.0"};

// Special general-category names that are not categories.
constexpr std::int32_t kAny = -1, kAssigned = -2, kAscii = -3;

using Names = std::unordered_map<std::string, std::int32_t>;

struct Tables {
  std::string engine_version; // "14.0"
  icu::UnicodeSet newer;      // assigned by ICU's Unicode version, not by the engine's
  std::unordered_map<std::string, std::string> properties;   // normalized alias: long name
  std::unordered_map<std::string, UProperty> icu_properties; // long name: ICU property
  Names gencats;
  Names scripts;
  std::map<UProperty, Names> break_values; // Grapheme_Cluster_Break, Sentence_Break, Word_Break
  std::unordered_map<std::string, std::string> ages; // normalized alias: "6.0"
  std::vector<std::vector<UChar32>> fold_orbits;     // characters simple case folding relates
  std::unordered_map<UChar32, std::size_t> orbit_of; // a character's index in fold_orbits
};

bool version_le(std::string_view a, std::string_view b) {
  int am = 0, an = 0, bm = 0, bn = 0;
  std::sscanf(std::string(a).c_str(), "%d.%d", &am, &an);
  std::sscanf(std::string(b).c_str(), "%d.%d", &bm, &bn);
  return am < bm || (am == bm && an <= bn);
}

std::string engine_unicode_version() {
  char buf[32] = {};
  pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, buf);
  int major = 0, minor = 0;
  std::sscanf(buf, "%d.%d", &major, &minor);
  return std::to_string(major) + "." + std::to_string(minor);
}

icu::UnicodeSet from_pattern(const std::u16string& pattern) {
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeSet s(icu::UnicodeString(pattern.data(), static_cast<int32_t>(pattern.size())), ec);
  return U_SUCCESS(ec) ? s : icu::UnicodeSet();
}

void add_property_names(Tables& t, UProperty p) {
  const char* long_name = u_getPropertyName(p, U_LONG_PROPERTY_NAME);
  if (!long_name || kIcuOnlyProperties.contains(long_name))
    return;
  t.icu_properties.emplace(long_name, p);
  for (int choice = 0;; ++choice) {
    const char* name = u_getPropertyName(p, static_cast<UPropertyNameChoice>(choice));
    if (!name) {
      if (choice == U_SHORT_PROPERTY_NAME)
        continue;
      break;
    }
    t.properties.emplace(normalize(name), long_name);
  }
}

void add_value_names(Names& into, UProperty p, std::int32_t value) {
  for (int choice = 0;; ++choice) {
    const char* name = u_getPropertyValueName(p, value, static_cast<UPropertyNameChoice>(choice));
    if (!name) {
      if (choice == U_SHORT_PROPERTY_NAME)
        continue;
      break;
    }
    into.emplace(normalize(name), value);
  }
}

void build_properties(Tables& t) {
  for (int p = UCHAR_BINARY_START; p < UCHAR_BINARY_LIMIT; ++p)
    add_property_names(t, static_cast<UProperty>(p));
  for (int p = UCHAR_INT_START; p < UCHAR_INT_LIMIT; ++p)
    add_property_names(t, static_cast<UProperty>(p));
  for (int p = UCHAR_STRING_START; p < UCHAR_STRING_LIMIT; ++p)
    add_property_names(t, static_cast<UProperty>(p));
  add_property_names(t, UCHAR_NUMERIC_VALUE);
  add_property_names(t, UCHAR_SCRIPT_EXTENSIONS);
  for (const auto& [short_name, long_name] : kContributory) {
    t.properties.emplace(normalize(short_name), long_name);
    t.properties.emplace(normalize(long_name), long_name);
  }
}

void build_values(Tables& t, const std::set<std::int32_t>& scripts_in_use) {
  for (std::int32_t gc = 0; gc < U_CHAR_CATEGORY_COUNT; ++gc)
    add_value_names(t.gencats, UCHAR_GENERAL_CATEGORY_MASK, U_MASK(gc));
  for (std::int32_t mask : {U_GC_L_MASK, U_GC_LC_MASK, U_GC_M_MASK, U_GC_N_MASK, U_GC_P_MASK,
                            U_GC_S_MASK, U_GC_Z_MASK, U_GC_C_MASK})
    add_value_names(t.gencats, UCHAR_GENERAL_CATEGORY_MASK, mask);
  t.gencats["any"] = kAny;
  t.gencats["assigned"] = kAssigned;
  t.gencats["ascii"] = kAscii;
  for (std::int32_t code : scripts_in_use)
    add_value_names(t.scripts, UCHAR_SCRIPT, code);
  for (UProperty p : {UCHAR_GRAPHEME_CLUSTER_BREAK, UCHAR_SENTENCE_BREAK, UCHAR_WORD_BREAK})
    for (std::int32_t v = 0; v <= u_getIntPropertyMaxValue(p); ++v)
      add_value_names(t.break_values[p], p, v);
  for (std::string_view v : kUnicodeVersions) {
    if (!version_le(v, t.engine_version))
      break;
    std::string alias = "V" + std::string(v);
    alias[alias.find('.')] = '_';
    t.ages.emplace(normalize(v), std::string(v));
    t.ages.emplace(normalize(alias), std::string(v));
  }
}

// One pass over the code points: the characters newer than the engine, the scripts it knows
// (Unknown is none) and the case-folding orbits.
std::set<std::int32_t> scan_code_points(Tables& t) {
  icu::UnicodeSet known = from_pattern(
      u"[:age=" + std::u16string(t.engine_version.begin(), t.engine_version.end()) + u":]");
  t.newer = from_pattern(u"[:Assigned:]");
  t.newer.removeAll(known);
  std::set<std::int32_t> scripts;
  std::map<UChar32, std::vector<UChar32>> folds_to;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (t.newer.contains(c))
      continue;
    UErrorCode ec = U_ZERO_ERROR;
    const UScriptCode sc = uscript_getScript(c, &ec);
    if (U_SUCCESS(ec) && sc != USCRIPT_UNKNOWN)
      scripts.insert(sc);
    const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (f != c && !t.newer.contains(f))
      folds_to[f].push_back(c);
  }
  for (auto& [target, sources] : folds_to) {
    sources.push_back(target);
    for (UChar32 c : sources)
      t.orbit_of.emplace(c, t.fold_orbits.size());
    t.fold_orbits.push_back(std::move(sources));
  }
  return scripts;
}

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    t.engine_version = engine_unicode_version();
    const auto scripts = scan_code_points(t);
    build_properties(t);
    build_values(t, scripts);
    return t;
  }();
  return t;
}

// The set cut back to the engine's Unicode version; `unassigned_member`: the value the set
// stands for is the one unassigned characters have.
icu::UnicodeSet capped(icu::UnicodeSet s, bool unassigned_member = false) {
  const Tables& t = tables();
  if (unassigned_member)
    s.addAll(t.newer);
  else
    s.removeAll(t.newer);
  return s;
}

icu::UnicodeSet int_property_set(UProperty p, std::int32_t value) {
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeSet s;
  s.applyIntPropertyValue(p, value, ec);
  return s;
}

icu::UnicodeSet gc_set(std::int32_t mask) {
  return int_property_set(UCHAR_GENERAL_CATEGORY_MASK, mask);
}

icu::UnicodeSet binary_set(UProperty p) {
  return int_property_set(p, 1);
}

// Whether PCRE2 knows the item ("\p{Hyphen}" it does not).
bool pcre2_knows(const std::string& item) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  std::lock_guard lock(mutex);
  auto [it, added] = known.emplace(item, false);
  if (added) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(item.data()), item.size(),
                                     PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    it->second = code != nullptr;
    pcre2_code_free(code);
  }
  return it->second;
}

CharSet make_set(icu::UnicodeSet members, std::optional<std::string> items = std::nullopt,
                 std::optional<std::string> complement_items = std::nullopt) {
  return CharSet{std::make_shared<const icu::UnicodeSet>(std::move(members)), std::move(items),
                 std::move(complement_items)};
}

// The members of a class item as PCRE2 itself tests them, every code point tried once (about a
// million single-character matches, kept for the life of the process).
const icu::UnicodeSet& pcre2_members(const std::string& item) {
  static std::mutex mutex;
  static std::map<std::string, icu::UnicodeSet> known;
  std::lock_guard lock(mutex);
  auto [it, added] = known.try_emplace(item);
  if (!added)
    return it->second;
  const std::string pattern = "[" + item + "]";
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &err, &offset, nullptr);
  if (!code)
    return it->second;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c == 0xD800)
      c = 0xE000;
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(buf), static_cast<PCRE2_SIZE>(len), 0,
                    PCRE2_NO_UTF_CHECK, md, nullptr) > 0)
      it->second.add(c);
  }
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  return it->second;
}

// A set PCRE2 names with \p{name} and \P{name} when it knows the name; its members are then
// PCRE2's own. `members` serves where PCRE2 does not know the name.
CharSet named_set(icu::UnicodeSet members, const std::string& pcre2_name) {
  const std::string item = "\\p{" + pcre2_name + "}";
  if (!pcre2_knows(item))
    return make_set(std::move(members));
  return make_set(pcre2_members(item), item, "\\P{" + pcre2_name + "}");
}

// Unicode's contributory properties, from the properties they contribute to minus the rest of
// those, as PCRE2 has them: ICU's newer Unicode moved some characters into them.
icu::UnicodeSet contributory_set(std::string_view name) {
  const auto minus = [](const char* of, std::initializer_list<const char*> less) {
    icu::UnicodeSet s = pcre2_members(of);
    for (const char* l : less)
      s.removeAll(pcre2_members(l));
    return s;
  };
  if (name == "Other_Alphabetic")
    return minus("\\p{Alphabetic}", {"\\p{L}", "\\p{Nl}"});
  if (name == "Other_Lowercase")
    return minus("\\p{Lowercase}", {"\\p{Ll}"});
  if (name == "Other_Uppercase")
    return minus("\\p{Uppercase}", {"\\p{Lu}"});
  if (name == "Other_Math")
    return minus("\\p{Math}", {"\\p{Sm}"});
  if (name == "Other_Grapheme_Extend")
    return minus("\\p{Grapheme_Extend}", {"\\p{Mn}", "\\p{Me}"});
  if (name == "Other_ID_Start")
    return minus("\\p{ID_Start}", {"\\p{L}", "\\p{Nl}"});
  if (name == "Other_ID_Continue")
    return minus("\\p{ID_Continue}", {"\\p{ID_Start}", "\\p{Mn}", "\\p{Mc}", "\\p{Nd}", "\\p{Pc}"});
  if (name == "Other_Default_Ignorable_Code_Point")
    return minus("\\p{Default_Ignorable_Code_Point}", {"\\p{Cf}", "\\p{Variation_Selector}"});
  return {};
}

// Properties PCRE2 knows but gets wrong: its Bidi_Mirrored leaves out the characters that have
// no mirror glyph of their own.
const std::set<std::string, std::less<>> kPcre2Incomplete = {"Bidi_Mirrored"};

CharSet binary_class(const std::string& name) {
  const Tables& t = tables();
  auto it = t.icu_properties.find(name);
  if (it == t.icu_properties.end())
    return make_set(capped(contributory_set(name)));
  if (kPcre2Incomplete.contains(name))
    return make_set(capped(binary_set(it->second)));
  return named_set(capped(binary_set(it->second)), name);
}

std::string value_name(UProperty p, std::int32_t value) {
  const char* n = u_getPropertyValueName(p, value, U_LONG_PROPERTY_NAME);
  return n ? n : "";
}

CharSet gencat_class(std::int32_t mask) {
  switch (mask) {
  case kAny:
    return make_set(icu::UnicodeSet(0, 0x10FFFF));
  case kAscii:
    return make_set(icu::UnicodeSet(0, 0x7F));
  case kAssigned:
    return make_set(pcre2_members("\\P{Cn}"), "\\P{Cn}", "\\p{Cn}");
  default:
    break;
  }
  const bool has_unassigned = (mask & U_GC_CN_MASK) != 0;
  const char* short_name =
      u_getPropertyValueName(UCHAR_GENERAL_CATEGORY_MASK, mask, U_SHORT_PROPERTY_NAME);
  return named_set(capped(gc_set(mask), has_unassigned), short_name ? short_name : "");
}

CharSet script_class(UProperty p, std::int32_t code) {
  const std::string prefix = p == UCHAR_SCRIPT ? "sc:" : "scx:";
  return named_set(capped(int_property_set(p, code)), prefix + value_name(UCHAR_SCRIPT, code));
}

CharSet age_class(const std::string& version) {
  const std::string pattern = "[:age=" + version + ":]";
  return make_set(capped(from_pattern(std::u16string(pattern.begin(), pattern.end()))));
}

CharSet break_class(UProperty p, std::int32_t value) {
  return make_set(capped(int_property_set(p, value), value == 0 /* Other */));
}

template <class Map>
auto find(const Map& m, const std::string& key) -> decltype(&m.begin()->second) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::expected<CharSet, std::string> named_class(std::string_view name) {
  const Tables& t = tables();
  const std::string norm = normalize(name);
  // "cf", "sc" and "lc" also abbreviate properties that are no sets (Case_Folding, Script,
  // Lowercase_Mapping); as names they mean the general categories Cf, Sc and LC.
  if (norm != "cf" && norm != "sc" && norm != "lc") {
    if (auto* canon = find(t.properties, norm)) {
      if (!kBinaryProperties.contains(*canon))
        return std::unexpected(std::string(kPropertyNotFound));
      return binary_class(*canon);
    }
  }
  if (auto* mask = find(t.gencats, norm))
    return gencat_class(*mask);
  if (auto* code = find(t.scripts, norm))
    return script_class(UCHAR_SCRIPT, *code);
  return std::unexpected(std::string(kPropertyNotFound));
}

std::expected<CharSet, std::string> value_class(std::string_view property, std::string_view value) {
  const Tables& t = tables();
  const auto* canon = find(t.properties, normalize(property));
  if (!canon)
    return std::unexpected(std::string(kPropertyNotFound));
  const std::string v = normalize(value);
  const auto not_found = [] { return std::unexpected(std::string(kValueNotFound)); };
  if (*canon == "General_Category") {
    if (auto* mask = find(t.gencats, v))
      return gencat_class(*mask);
    return not_found();
  }
  if (*canon == "Script" || *canon == "Script_Extensions") {
    if (auto* code = find(t.scripts, v))
      return script_class(*canon == "Script" ? UCHAR_SCRIPT : UCHAR_SCRIPT_EXTENSIONS, *code);
    return not_found();
  }
  if (*canon == "Age") {
    if (auto* version = find(t.ages, v))
      return age_class(*version);
    return not_found();
  }
  for (const auto& [p, names] : t.break_values) {
    if (*canon != u_getPropertyName(p, U_LONG_PROPERTY_NAME))
      continue;
    if (auto* code = find(names, v))
      return break_class(p, *code);
    return not_found();
  }
  return not_found();
}

void append_hex(std::string& out, UChar32 c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  out += buf;
}

} // namespace

const CharSet& perl_class(PerlClass c) {
  const auto native = [](std::string items, std::optional<std::string> complement_items) {
    return make_set(pcre2_members(items), items, std::move(complement_items));
  };
  static const CharSet digit = native("\\p{Nd}", "\\P{Nd}");
  static const CharSet space = native("\\p{White_Space}", "\\P{White_Space}");
  // The ASCII word characters first: PCRE2 finds them in its bitmap without a property lookup.
  static const CharSet word =
      native("0-9A-Z_a-z\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}", std::nullopt);
  switch (c) {
  case PerlClass::Digit:
    return digit;
  case PerlClass::Space:
    return space;
  default:
    return word;
  }
}

std::expected<PropertyClass, std::string> property_class(std::string_view spec) {
  const auto wrap = [](std::expected<CharSet, std::string> set,
                       bool negated) -> std::expected<PropertyClass, std::string> {
    if (!set)
      return std::unexpected(set.error());
    return PropertyClass{std::move(*set), negated};
  };
  std::size_t at = spec.find("!=");
  if (at != std::string_view::npos)
    return wrap(value_class(spec.substr(0, at), spec.substr(at + 2)), true);
  at = spec.find(':');
  if (at == std::string_view::npos)
    at = spec.find('=');
  if (at != std::string_view::npos)
    return wrap(value_class(spec.substr(0, at), spec.substr(at + 1)), false);
  return wrap(named_class(spec), false);
}

CharSet complement(const CharSet& s) {
  icu::UnicodeSet members(*s.members);
  members.complement();
  return make_set(std::move(members), s.complement_items, s.items);
}

CharSet case_fold(const CharSet& s) {
  icu::UnicodeSet extra = case_closure(*s.members);
  extra.removeAll(*s.members);
  if (extra.isEmpty())
    return s;
  std::optional<std::string> items;
  if (s.items)
    items = *s.items + range_items(extra); // PCRE2 folds listed characters, never \p items
  extra.addAll(*s.members);
  return make_set(std::move(extra), std::move(items));
}

icu::UnicodeSet case_closure(const icu::UnicodeSet& s) {
  const Tables& t = tables();
  icu::UnicodeSet out(s);
  if (s.size() <= 64) {
    for (int32_t i = 0; i < s.getRangeCount(); ++i)
      for (UChar32 c = s.getRangeStart(i); c <= s.getRangeEnd(i); ++c)
        if (auto it = t.orbit_of.find(c); it != t.orbit_of.end())
          for (UChar32 o : t.fold_orbits[it->second])
            out.add(o);
    return out;
  }
  for (const auto& orbit : t.fold_orbits) {
    bool any = false;
    for (UChar32 c : orbit)
      any = any || s.contains(c);
    if (any)
      for (UChar32 c : orbit)
        out.add(c);
  }
  return out;
}

std::string range_items(const icu::UnicodeSet& s) {
  // Surrogates never occur in UTF-8 text, and PCRE2 refuses them in a class.
  icu::UnicodeSet chars(s);
  chars.remove(0xD800, 0xDFFF);
  std::string out;
  for (int32_t i = 0; i < chars.getRangeCount(); ++i) {
    append_hex(out, chars.getRangeStart(i));
    if (chars.getRangeEnd(i) != chars.getRangeStart(i)) {
      out += '-';
      append_hex(out, chars.getRangeEnd(i));
    }
  }
  return out;
}

} // namespace tarn::workspace::detail

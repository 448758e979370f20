// Member tables of the grammar records and grammar preparation.
#include "tarn/textmate/grammar/raw.hpp"

namespace tarn::textmate {

// Describes to the JSON layer how locations, rules and grammars map onto their structs, and gives
// a grammar the two repository entries that stand for itself and its base. Text goes through
// read_raw_grammar into a RawGrammar, and prepare_grammar then works on a copy of such a value.
// Each spec is a function-local static, built on the first call and returned by reference
// afterwards, so concurrent first calls are safe.
const json::RecordSpec<Location>& record_spec(json::Tag<Location>) {
  static const auto spec = json::RecordSpec<Location>("Location")
                               .required("filename", &Location::filename)
                               .required("line", &Location::line)
                               .required("char", &Location::character);
  return spec;
}

const json::RecordSpec<RawRule>& record_spec(json::Tag<RawRule>) {
  using R = RawRule;
  // Every field may be absent or null, also from the end of the array form.
  static const auto spec = json::RecordSpec<R>("RawRule")
                               .with_default("include", &R::include)
                               .with_default("name", &R::name)
                               .with_default("contentName", &R::content_name)
                               .with_default("match", &R::match)
                               .with_default("captures", &R::captures)
                               .with_default("begin", &R::begin)
                               .with_default("beginCaptures", &R::begin_captures)
                               .with_default("end", &R::end)
                               .with_default("endCaptures", &R::end_captures)
                               .with_default("while", &R::while_)
                               .with_default("whileCaptures", &R::while_captures)
                               .with_default("patterns", &R::patterns)
                               .with_default("repository", &R::repository)
                               .with_default("applyEndPatternLast", &R::apply_end_pattern_last)
                               .with_default("$vscodeTextmateLocation", &R::location);
  return spec;
}

const json::RecordSpec<RawGrammar>& record_spec(json::Tag<RawGrammar>) {
  using G = RawGrammar;
  // The scope name is the one required member: the registry stores grammars under it, and
  // prepare_grammar names the self rule with it.
  static const auto spec = json::RecordSpec<G>("RawGrammar")
                               .required("scopeName", &G::scope_name)
                               .with_default("repository", &G::repository)
                               .with_default("patterns", &G::patterns)
                               .with_default("injections", &G::injections)
                               .with_default("injectionSelector", &G::injection_selector)
                               .with_default("fileTypes", &G::file_types)
                               .with_default("name", &G::name)
                               .with_default("firstLineMatch", &G::first_line_match)
                               .with_default("$vscodeTextmateLocation", &G::location);
  return spec;
}

// Malformed text comes back as the error value; a grammar read here has not yet been given "$self"
// and "$base" by prepare_grammar.
std::expected<RawGrammar, json::TextError> read_raw_grammar(std::string_view text) {
  return json::from_text<RawGrammar>(text);
}

// The input stays untouched, so a shared immutable grammar can be passed. Existing repository
// entries called "$self" or "$base" are replaced.
RawGrammar prepare_grammar(const RawGrammar& grammar, const std::optional<RawRule>& base) {
  RawGrammar out = grammar;
  RawRule self;
  self.location = grammar.location;
  self.name = grammar.scope_name;
  self.patterns = grammar.patterns;
  // Without a base the grammar is its own: for "source.a", both entries carry that name and its
  // patterns. This line must precede the next, which moves self away.
  out.repository.insert_or_assign("$base", base ? *base : self);
  out.repository.insert_or_assign("$self", std::move(self));
  return out;
}

} // namespace tarn::textmate

// Simple TextMate grammar: record tables of the raw grammar and the rule model built from it.
#include "tarn/syntax/textmate.hpp"

namespace tarn::syntax::textmate {

// The tag argument has no name and no use in the body; its type alone selects this overload among
// the record_spec functions. The function-local static is built once, on the first call, and stays
// alive until the program ends, so callers may keep the returned reference.
const json::RecordSpec<RawCaptureName>& record_spec(json::Tag<RawCaptureName>) {
  static const auto spec =
      json::RecordSpec<RawCaptureName>("RawCaptureName").optional("name", &RawCaptureName::name);
  return spec;
}

// The text keys stay optional because Rule::from_raw_pattern chooses the rule kind by which keys
// are present, and a key holding an empty string still counts as present.
const json::RecordSpec<RawPattern>& record_spec(json::Tag<RawPattern>) {
  static const auto spec = json::RecordSpec<RawPattern>("RawPattern")
                               .optional("match", &RawPattern::match)
                               .optional("begin", &RawPattern::begin)
                               .optional("end", &RawPattern::end)
                               .optional("while", &RawPattern::while_)
                               .optional("name", &RawPattern::name)
                               .optional("contentName", &RawPattern::content_name)
                               .with_default("captures", &RawPattern::captures)
                               .with_default("beginCaptures", &RawPattern::begin_captures)
                               .with_default("endCaptures", &RawPattern::end_captures)
                               .with_default("whileCaptures", &RawPattern::while_captures)
                               .with_default("patterns", &RawPattern::patterns)
                               .optional("include", &RawPattern::include);
  return spec;
}

// This table has no "while" key, so a repository entry's own keys can't give a BeginWhile rule;
// one can only come from its "patterns" list.
const json::RecordSpec<RawRepo>& record_spec(json::Tag<RawRepo>) {
  static const auto spec = json::RecordSpec<RawRepo>("RawRepo")
                               .with_default("patterns", &RawRepo::patterns)
                               .optional("match", &RawRepo::match)
                               .optional("begin", &RawRepo::begin)
                               .optional("end", &RawRepo::end)
                               .optional("name", &RawRepo::name)
                               .with_default("captures", &RawRepo::captures)
                               .with_default("beginCaptures", &RawRepo::begin_captures)
                               .with_default("endCaptures", &RawRepo::end_captures)
                               .optional("include", &RawRepo::include);
  return spec;
}

const json::RecordSpec<RawGrammar>& record_spec(json::Tag<RawGrammar>) {
  static const auto spec = json::RecordSpec<RawGrammar>("RawGrammar")
                               .optional("scopeName", &RawGrammar::scope_name)
                               .with_default("fileTypes", &RawGrammar::file_types)
                               .with_default("patterns", &RawGrammar::patterns)
                               .with_default("repository", &RawGrammar::repository);
  return spec;
}

// Doesn't fail: text that fits no special form becomes External and keeps its whole text.
// "#string" gives Repository with the name "string", while "a.b#string" is External, since only a
// leading # counts.
IncludeTarget IncludeTarget::parse(std::string_view text) {
  if (text == "$self")
    return {Kind::SelfGrammar, {}};
  if (text == "$base")
    return {Kind::BaseGrammar, {}};
  // The empty check has to come first, because front() on an empty view is undefined.
  if (!text.empty() && text.front() == '#')
    return {Kind::Repository, std::string(text.substr(1))};
  return {Kind::External, std::string(text)};
}

namespace {

// Sets only the kind and the target. The tokenizer reads the target for Include rules and the
// expression for the other kinds.
Rule include_rule(const std::string& text) {
  Rule r;
  r.kind = Rule::Kind::Include;
  r.target = IncludeTarget::parse(text);
  return r;
}

// Takes both expressions by value and moves them in, so the rule owns its text and doesn't depend
// on the raw record's lifetime. A Match rule passes an empty second.
Rule expression_rule(Rule::Kind kind, std::string expression, std::string second,
                     const std::optional<std::string>& name) {
  Rule r;
  r.kind = kind;
  r.expression = std::move(expression);
  r.end_or_while = std::move(second);
  r.name = name;
  return r;
}

} // namespace

// The first test that holds decides, so the order is the precedence: a pattern with both "include"
// and "match" becomes an include, and its name is dropped.
Rule Rule::from_raw_pattern(const RawPattern& raw) {
  if (raw.include)
    return include_rule(*raw.include);
  if (raw.match)
    return expression_rule(Kind::Match, *raw.match, {}, raw.name);
  // Tested before begin/end, so a pattern that has "begin", "while" and "end" becomes BeginWhile
  // and its end expression is ignored.
  if (raw.begin && raw.while_)
    return expression_rule(Kind::BeginWhile, *raw.begin, *raw.while_, raw.name);
  if (raw.begin && raw.end)
    return expression_rule(Kind::BeginEnd, *raw.begin, *raw.end, raw.name);
  // Reached, for example, by a "begin" with neither "end" nor "while". The tokenizer gives an
  // empty expression no regex slot, so the rule never matches.
  return expression_rule(Kind::Match, {}, {}, raw.name); // inert
}

std::string GrammarError::message() const {
  return "invalid JSON grammar: " + detail;
}

Grammar Grammar::from_raw(const RawGrammar& raw) {
  Grammar g;
  // The tokenizer puts this string first in the scopes of each token, so a missing scopeName shows
  // up there as an empty scope.
  g.scope_name = raw.scope_name.value_or(std::string{});
  g.file_types = raw.file_types;
  g.patterns.reserve(raw.patterns.size());
  // The order must be kept: at one position the tokenizer takes the first rule that matches.
  for (const auto& p : raw.patterns)
    g.patterns.push_back(Rule::from_raw_pattern(p));
  // Includes are stored by name and looked up when a tokenizer walk is prepared, so an entry may
  // refer to itself, to a later entry or to a missing one.
  for (const auto& [key, repo] : raw.repository) {
    std::vector<Rule> list;
    // The entry's own keys give at most one rule (a begin without end gives none), then its
    // patterns follow as rules of their own.
    if (repo.include)
      list.push_back(include_rule(*repo.include));
    else if (repo.match)
      list.push_back(expression_rule(Rule::Kind::Match, *repo.match, {}, repo.name));
    else if (repo.begin && repo.end)
      list.push_back(expression_rule(Rule::Kind::BeginEnd, *repo.begin, *repo.end, repo.name));
    for (const auto& p : repo.patterns)
      list.push_back(Rule::from_raw_pattern(p));
    // An entry with no rules is stored too; an include of it then finds an empty list and gives no
    // match.
    g.repository.emplace(key, std::move(list));
  }
  return g;
}

// Only reading the JSON can fail here. Expressions aren't compiled at this point, so a malformed
// one still loads and later counts as no match.
std::expected<Grammar, GrammarError> Grammar::from_json(std::string_view text) {
  auto raw = json::from_text<RawGrammar>(text);
  if (!raw)
    return std::unexpected(GrammarError{raw.error().message()});
  return from_raw(*raw);
}

} // namespace tarn::syntax::textmate

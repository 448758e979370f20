// Language and editor services: the language table and detection, folding ranges, bracket pairs,
// colour detection, the simple TextMate tokenizer, tree-sitter highlighting and key-binding
// listings and resolution over the default keymap. All synchronous; tables are built once.
#include <algorithm>
#include <string>

#include "codecs/decode.hpp"
#include "codecs/keybindings.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/keymap/keymap.hpp"
#include "tarn/syntax/editor.hpp"
#include "tarn/syntax/highlight.hpp"
#include "tarn/syntax/languages.hpp"
#include "tarn/syntax/textmate.hpp"
#include "tarn/text/unicode.hpp"

namespace tarn::app::commands {
namespace {


namespace km = tarn::keymap;

// Answers the synchronous commands for key bindings and for language and editor queries. Handlers
// decode the named arguments they take, ask the keymap or syntax library for a result, and stream
// that result as JSON through a Writer; a failed decode returns before any lookup is made. They
// keep nothing between calls themselves, so the commands need no order. A lookup without a match
// answers null in some handlers and an error in others, and callers have to treat the two
// differently. The registration function at the end ties the handlers to their command names.
Reply command_or_null(std::optional<std::string_view> command) {
  return command ? reply_string(*command) : reply_null();
}

// Walks the bindings of the Keymap object itself, while keymap_get_defaults asks the library for
// ready-made entries. Both go through write_keybinding_entries, so the two replies share one JSON
// shape.
Reply keymap_get_all(Call&) {
  const auto entries = km::collect_keybinding_entries(km::init_default_keymap().all_bindings());
  // The lambda captures locals by reference. That holds because the reply text is complete before
  // the handler returns; the other reply_with calls rely on the same thing.
  return reply_with([&](json::Writer& w) { write_keybinding_entries(w, entries); });
}

Reply keymap_get_defaults(Call&) {
  const auto entries = km::default_keybinding_entries();
  return reply_with([&](json::Writer& w) { write_keybinding_entries(w, entries); });
}

// Resolves one key text under a context. One chord and two chords use different lookups; any other
// count, zero as well as three or more, answers null. Only a text that does not parse is an error.
Reply keymap_resolve(Call& call) {
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto members = TARN_TRY(decode_arg_json_map(call, "context"));
  // The context was decoded just above, so a call with both a bad context and a bad key reports
  // the context.
  auto chords = km::parse_key_sequence(key);
  if (!chords)
    return std::unexpected("invalid key string: " + chords.error().message());
  const auto ctx = km::context::when_context_from_json(members);
  const km::Keymap& keymap = km::init_default_keymap();
  // The size tests also guard the indexing: [0] and [1] are read only when the sequence holds
  // exactly one or two chords.
  if (chords->size() == 1)
    return command_or_null(km::find_binding_for_chord(keymap.bindings(), (*chords)[0], ctx));
  if (chords->size() == 2)
    return command_or_null(
        km::find_binding_for_sequence(keymap.bindings(), (*chords)[0], (*chords)[1], ctx));
  return reply_null();
}

// Takes the two chords as separate texts, where keymap_resolve splits a single one. The error says
// which text failed, and the first is named when both are bad.
Reply keymap_resolve_chord(Call& call) {
  auto first_text = TARN_TRY(decode_arg_string(call, "first"));
  auto second_text = TARN_TRY(decode_arg_string(call, "second"));
  auto members = TARN_TRY(decode_arg_json_map(call, "context"));
  auto first = km::parse_key_sequence(first_text);
  if (!first)
    return std::unexpected("invalid first key: " + first.error().message());
  auto second = km::parse_key_sequence(second_text);
  if (!second)
    return std::unexpected("invalid second key: " + second.error().message());
  // A text may parse to no chords at all, and front() on an empty sequence is undefined, so this
  // test must stay ahead of the lookup.
  if (first->empty() || second->empty())
    return reply_null();
  const auto ctx = km::context::when_context_from_json(members);
  // Only the first chord of each text counts.
  return command_or_null(
      km::init_default_keymap().resolve_sequence(first->front(), second->front(), ctx));
}



namespace lang = tarn::syntax::languages;
namespace ed = tarn::syntax::editor;
namespace tm = tarn::syntax::textmate;

// Caps a size at the largest unsigned 32-bit value: 12 stays 12, and 5000000000 becomes
// 4294967295. Larger sizes saturate instead of wrapping round to a small number that looks
// plausible.
std::uint64_t clamp_u32(std::size_t n) {
  return std::min<std::size_t>(n, UINT32_MAX);
}

// Writes one complete array value, so the writer must stand where a value is expected, such as
// right after key(). An empty list gives [].
void write_string_list(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items)
    w.string(s);
  w.end_array();
}

Reply syntax_get_languages(Call&) {
  const auto& table = lang::builtin_language_configs();
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& c : table) {
      w.begin_object();
      w.key("id").string(c.id);
      w.key("name").string(c.name);
      w.key("extensions");
      write_string_list(w, c.extensions);
      w.key("filenames");
      write_string_list(w, c.filenames);
      w.end_object();
    }
    w.end_array();
  });
}

// An unknown id is an error, not null. The same keys are written for every language, with null for
// a missing comment form, so a reader never has to test whether a key exists.
Reply syntax_get_language_config(Call& call) {
  auto id = TARN_TRY(decode_arg_string(call, "languageId"));
  const auto* c = lang::find_language(id);
  if (!c)
    return std::unexpected("Unknown language ID '" + id + "'");
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("line_comment");
    if (c->line_comment)
      w.string(*c->line_comment);
    else
      w.null();
    w.key("block_comment");
    if (c->block_comment)
      write_string_pair(w, c->block_comment->first, c->block_comment->second);
    else
      w.null();
    w.key("brackets");
    write_string_pairs(w, c->brackets);
    w.key("auto_closing_pairs").begin_array();
    for (const auto& p : c->auto_closing_pairs) {
      w.begin_object();
      w.key("open").string(p.open);
      w.key("close").string(p.close);
      w.key("not_in");
      write_string_list(w, p.not_in);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  });
}

// A path without a match is an error here, whereas syntax_detect_from_content answers null in that
// case.
Reply syntax_detect_language(Call& call) {
  auto filename = TARN_TRY(decode_arg_string(call, "filename"));
  if (auto id = lang::detect_language_from_path(filename))
    return reply_string(*id);
  return std::unexpected("No language detected for '" + filename + "'");
}

// None of the three arguments is required. They go to the detector together, so which of them
// decides the answer is settled there.
Reply syntax_detect_from_content(Call& call) {
  auto filename = TARN_TRY(decode_arg_opt_string(call, "filename"));
  auto content = TARN_TRY(decode_arg_opt_string(call, "content"));
  auto supported = TARN_TRY(decode_arg_opt_string_list(call, "supported"));
  if (auto id = lang::detect_language_from_content(filename, content, supported))
    return reply_string(*id);
  return reply_null();
}

Reply editor_compute_folding_ranges(Call& call) {
  auto content = TARN_TRY(decode_arg_string(call, "content"));
  TARN_TRY(decode_arg_string(call, "language")); // required, otherwise unused
  const auto ranges = ed::compute_folding_ranges(content);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& r : ranges) {
      w.begin_object();
      w.key("start_line").unsigned_int(r.start_line);
      w.key("end_line").unsigned_int(r.end_line);
      // The range carries no kind at this point, but the key is still written so that the objects
      // keep one shape.
      w.key("kind").null();
      w.end_object();
    }
    w.end_array();
  });
}

Reply editor_compute_bracket_pairs(Call& call) {
  auto content = TARN_TRY(decode_arg_string(call, "content"));
  const auto pairs = ed::compute_bracket_pairs(content);
  return reply_with([&](json::Writer& w) {
    // A size estimate, not a limit: 100 pairs reserve 100 * 56 + 2 = 5602 bytes, and the buffer
    // still grows if the text turns out longer.
    w.buffer().reserve(pairs.size() * 56 + 2);
    w.begin_array();
    for (const auto& p : pairs) {
      w.begin_object();
      // The bracket is a single character value, so it is wrapped in a one-element UTF-32 string
      // before it can be encoded as UTF-8.
      w.key("open").string(text::to_utf8(std::u32string(1, p.open)));
      w.key("close").string(text::to_utf8(std::u32string(1, p.close)));
      w.key("nesting_level").unsigned_int(p.nesting_level);
      w.key("color_index").unsigned_int(p.color_index);
      w.end_object();
    }
    w.end_array();
  });
}

Reply editor_detect_colors(Call& call) {
  TARN_TRY(decode_arg_string(call, "lineText")); // required, otherwise unused
  return std::string("[]");
}

// Parses the grammar text again on every call and keeps nothing. Tokens come grouped by line with
// a list of scopes each, unlike the flat list with one scope per token that syntax_tokenize sends.
Reply textmate_tokenize_lines(Call& call) {
  auto grammar_json = TARN_TRY(decode_arg_string(call, "grammarJson"));
  auto source = TARN_TRY(decode_arg_string(call, "source"));
  auto grammar = tm::Grammar::from_json(grammar_json);
  if (!grammar)
    return std::unexpected("parse grammar: " + grammar.error().message());
  const auto lines = grammar->tokenize_lines(source);
  return reply_with([&](json::Writer& w) {
    w.begin_array();
    for (const auto& l : lines) {
      w.begin_object();
      w.key("line").unsigned_int(clamp_u32(l.line));
      w.key("tokens").begin_array();
      for (const auto& t : l.tokens) {
        w.begin_object();
        // Start and end are capped separately, so a token wholly beyond the limit shrinks to an
        // empty one instead of ending before it starts.
        w.key("start").unsigned_int(clamp_u32(t.start));
        w.key("end").unsigned_int(clamp_u32(t.end));
        w.key("scopes");
        write_string_list(w, t.scopes);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
  });
}

// An error from the tokenizer becomes the command's error before any JSON is written, so a caller
// gets the full token list or none.
Reply syntax_tokenize(Call& call) {
  auto language = TARN_TRY(decode_arg_string(call, "language"));
  auto source = TARN_TRY(decode_arg_string(call, "source"));
  const auto tokens = TARN_TRY(tarn::syntax::highlight::tokenize(language, source));
  return reply_with([&](json::Writer& w) {
    // Again only an estimate: 1000 tokens reserve 48002 bytes.
    w.buffer().reserve(tokens.size() * 48 + 2);
    w.begin_array();
    for (const auto& t : tokens) {
      w.begin_object();
      w.key("line").unsigned_int(t.line);
      w.key("start").unsigned_int(t.start);
      w.key("length").unsigned_int(t.length);
      w.key("scope").string(tarn::syntax::token_kind_name(t.scope));
      w.end_object();
    }
    w.end_array();
  });
}

} // namespace

// The names are what callers send, so renaming one here breaks them. App is left unnamed because
// these handlers need no shared state.
void register_editor_language(CommandTable& table, App&) {
  table.sync("keymap_get_all", keymap_get_all);
  table.sync("keymap_get_defaults", keymap_get_defaults);
  table.sync("keymap_resolve", keymap_resolve);
  table.sync("keymap_resolve_chord", keymap_resolve_chord);
  table.sync("syntax_get_languages", syntax_get_languages);
  table.sync("syntax_get_language_config", syntax_get_language_config);
  table.sync("syntax_detect_language", syntax_detect_language);
  table.sync("syntax_detect_from_content", syntax_detect_from_content);
  table.sync("editor_compute_folding_ranges", editor_compute_folding_ranges);
  table.sync("editor_compute_bracket_pairs", editor_compute_bracket_pairs);
  table.sync("editor_detect_colors", editor_detect_colors);
  table.sync("textmate_tokenize_lines", textmate_tokenize_lines);
  table.sync("syntax_tokenize", syntax_tokenize);
}

} // namespace tarn::app::commands

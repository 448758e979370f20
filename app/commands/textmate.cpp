// The textmate commands: grammar loading, line and document tokenizing with saved states, state
// release and theme installation for the incremental TextMate tokenizer.
#include "commands/textmate.hpp"

#include <limits>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "codecs/textmate.hpp"
#include "tarn/app/command_table.hpp"

namespace tarn::app::commands {

// The registry starts with the built-in start-up theme, so grammars can be loaded and lines
// tokenized before textmate_update_theme is ever called.
TextMateStore::TextMateStore()
    : registry_(std::make_shared<textmate::GrammarRegistry>(textmate::TextMateTheme::startup())) {}

std::expected<std::vector<std::string>, std::string>
TextMateStore::update_theme(const std::vector<textmate::ThemeSettingPayload>& settings,
                            const std::optional<std::vector<std::string>>& color_map) {
  // The theme is built in full before the registry is touched, which is why an error can leave the
  // old one in place. Loaded grammars hold this same registry pointer, so the grammar table needs
  // no change.
  auto theme = textmate::TextMateTheme::from_raw(settings, color_map);
  if (!theme)
    return std::unexpected(theme.error().message());
  registry_->set_theme(std::move(*theme));
  return registry_->color_map();
}

std::expected<void, std::string> TextMateStore::load_grammar(
    const std::string& scope_name, std::string_view grammar_json, std::uint32_t initial_language_id,
    std::optional<std::unordered_map<std::string, std::uint32_t>> embedded_languages,
    std::optional<std::vector<std::string>> injection_scope_names) {
  // Parsing comes first, so bad JSON returns before the registry or the grammar table changes.
  auto raw = textmate::read_raw_grammar(grammar_json);
  if (!raw)
    return std::unexpected("parse grammar JSON: " + raw.error().message());
  // This must come before the grammar is built: it reads *raw, which the constructor call below
  // moves from. In the reverse order the registry would receive an emptied grammar.
  registry_->add_grammar(*raw, std::move(injection_scope_names));
  auto grammar = std::make_shared<textmate::Grammar>(
      scope_name, std::move(*raw),
      std::move(embedded_languages).value_or(std::unordered_map<std::string, std::uint32_t>{}),
      initial_language_id, registry_);
  // The lock covers only the table change, so building a large grammar does not hold up lookups.
  // Loading a scope name again replaces its entry, while a tokenizing call that already holds the
  // old grammar finishes with it.
  std::unique_lock lock(grammars_mutex_);
  grammars_.insert_or_assign(scope_name, std::move(grammar));
  return {};
}

// Returns a shared pointer, so the grammar stays alive after the lock is released even if
// load_grammar replaces it. An unknown name gives null, which both tokenizers turn into "grammar
// not loaded: ...".
std::shared_ptr<textmate::Grammar> TextMateStore::grammar(const std::string& scope_name) const {
  std::shared_lock lock(grammars_mutex_);
  auto it = grammars_.find(scope_name);
  return it == grammars_.end() ? nullptr : it->second;
}

// Ids start at 1, so 0 is never issued and can mean "no state". At the largest 64-bit value the
// counter stays put and hands out that id again; wrapping round would reach 0 and then low ids
// that may still be in use.
std::uint64_t TextMateStore::next_stack_id() {
  std::lock_guard lock(next_stack_mutex_);
  const std::uint64_t id = next_stack_;
  if (next_stack_ != std::numeric_limits<std::uint64_t>::max())
    ++next_stack_;
  return id;
}

// Gives the state a new id and keeps it until release_stack is called with that id. The id is
// taken before stacks_mutex_ is locked, so the two mutexes are never held together.
std::uint64_t TextMateStore::register_stack(textmate::StateStackPtr stack) {
  const std::uint64_t id = next_stack_id();
  textmate::StateStackPtr replaced;
  {
    std::unique_lock lock(stacks_mutex_);
    // For a fresh id this creates an empty slot and `replaced` stays null; for the repeated id at
    // the ceiling it takes over the older state.
    auto& slot = stacks_[id];
    replaced = std::move(slot);
    slot = std::move(stack);
  }
  return id; // `replaced` (only at the counter's ceiling) is dropped outside the lock
}

// No id and an unknown or released id both give null, so tokenizing with a stale id is no error:
// the line starts as if no previous state had been passed.
textmate::StateStackPtr TextMateStore::find_stack(std::optional<std::uint64_t> id) const {
  if (!id)
    return nullptr;
  std::shared_lock lock(stacks_mutex_);
  auto it = stacks_.find(*id);
  return it == stacks_.end() ? nullptr : it->second;
}

// An unknown id is ignored, so releasing twice does no harm. The state is moved out and destroyed
// only after the unlock, which keeps a long chain of states from being freed while others wait. A
// tokenizing call that fetched the state earlier still holds its own pointer.
void TextMateStore::release_stack(std::uint64_t id) {
  textmate::StateStackPtr released;
  std::unique_lock lock(stacks_mutex_);
  if (auto it = stacks_.find(id); it != stacks_.end()) {
    released = std::move(it->second);
    stacks_.erase(it);
  }
  lock.unlock();
}

std::expected<TextMateStore::LineResult, std::string>
TextMateStore::tokenize_line(const std::string& scope_name, std::string_view line_text,
                             std::optional<std::uint64_t> prev_stack, bool binary,
                             std::optional<std::uint64_t> time_limit_ms) {
  // Holding the pointer for the whole call keeps the grammar valid while another thread reloads
  // the same scope name.
  auto g = grammar(scope_name);
  if (!g)
    return std::unexpected("grammar not loaded: " + scope_name);
  auto start = find_stack(prev_stack);
  auto outcome = g->tokenize_line(line_text, start, binary, time_limit_ms);
  LineResult r;
  // This raw pointer belongs to end_stack, so the tokens must be turned into their result before
  // end_stack is moved into register_stack below.
  const auto* scopes = outcome.end_stack->content_name_scopes.get();
  // Only one of the two token lists is filled; the other stays empty, so the reply writer has to
  // use the same flag.
  if (binary)
    r.binary_tokens = std::move(outcome.tokens).get_binary_result(scopes, outcome.line_length);
  else
    r.tokens = std::move(outcome.tokens).get_result(scopes, outcome.line_length);
  r.stopped_early = outcome.stopped_early;
  // The state is registered even when the line stopped early, and the previous one is not
  // released. In a fresh store the first line returns 1; passing 1 for the second returns 2, and
  // both stay stored until the caller releases them.
  r.rule_stack = register_stack(std::move(outcome.end_stack));
  return r;
}

// Tokenizes the lines in order, each starting from the end state of the one before, always in
// binary form. The states stay in memory through `state`, so a release by another call does not
// break the chain. Three lines in a fresh store, with no other call running, get ids 1, 2 and 3,
// and final_stack is 3. An empty list registers nothing and leaves final_stack at 0, which
// find_stack later treats like no state.
std::expected<TextMateStore::DocumentResult, std::string> TextMateStore::tokenize_document(
    const std::string& scope_name, const std::vector<std::string>& lines,
    std::optional<std::uint64_t> start_stack, std::optional<std::uint64_t> time_limit_ms) {
  auto g = grammar(scope_name);
  if (!g)
    return std::unexpected("grammar not loaded: " + scope_name);
  auto state = find_stack(start_stack);
  DocumentResult doc;
  doc.lines.reserve(lines.size());
  for (const auto& line : lines) {
    // The time limit is passed anew for each line; it is not a budget for the document.
    auto outcome = g->tokenize_line(line, state, true, time_limit_ms);
    LineResult r;
    r.binary_tokens =
        std::move(outcome.tokens)
            .get_binary_result(outcome.end_stack->content_name_scopes.get(), outcome.line_length);
    r.stopped_early = outcome.stopped_early;
    // Copied before the next line moves the pointer away; the other way round `state` would be
    // null and each following line would start afresh.
    state = outcome.end_stack;
    r.rule_stack = register_stack(std::move(outcome.end_stack));
    doc.final_stack = r.rule_stack;
    doc.lines.push_back(std::move(r));
  }
  return doc;
}

namespace {

// Used for the single binary reply and for each line of a document, so both have the same shape.
void write_binary_fields(json::Writer& w, const TextMateStore::LineResult& r) {
  w.begin_object();
  w.key("tokens");
  w.begin_array();
  for (std::uint32_t n : r.binary_tokens)
    w.unsigned_int(n);
  w.end_array();
  w.key("ruleStack");
  w.unsigned_int(r.rule_stack);
  w.key("stoppedEarly");
  w.boolean(r.stopped_early);
  w.end_object();
}

constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;

// The flag picks both the form the store produces and the way it is written here. Keeping the two
// together matters because the unused token list is empty.
Reply textmate_tokenize_line_common(Call& call, bool binary) {
  auto store = TARN_TRY(call.state<TextMateStore>("state"));
  auto scope_name = TARN_TRY(decode_arg_string(call, "scopeName"));
  auto line_text = TARN_TRY(decode_arg_string(call, "lineText"));
  auto prev_stack = TARN_TRY(decode_arg_opt_u64(call, "prevStack"));
  auto time_limit = TARN_TRY(decode_arg_opt_u64(call, "timeLimitMs"));
  auto r = TARN_TRY(store->tokenize_line(scope_name, line_text, prev_stack, binary, time_limit));
  if (binary)
    return reply_with([&](json::Writer& w) { write_binary_fields(w, r); });
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("tokens");
    w.begin_array();
    for (const auto& t : r.tokens) {
      w.begin_object();
      w.key("startIndex");
      // Indexes are 64-bit and are capped, not cut: 4294967296 is sent as 4294967295, where a
      // plain cast to 32 bits would give 0.
      w.unsigned_int(std::min(t.start_index, kU32Max));
      w.key("endIndex");
      w.unsigned_int(std::min(t.end_index, kU32Max));
      w.key("scopes");
      w.begin_array();
      for (const auto& s : t.scopes)
        w.string(s);
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.key("ruleStack");
    w.unsigned_int(r.rule_stack);
    w.key("stoppedEarly");
    w.boolean(r.stopped_early);
    w.end_object();
  });
}

Reply textmate_tokenize_line(Call& call) {
  return textmate_tokenize_line_common(call, false);
}
Reply textmate_tokenize_line_binary(Call& call) {
  return textmate_tokenize_line_common(call, true);
}

// Each line carries its own ruleStack, and finalStack repeats the last of them. The caller
// therefore has one id per line to release, not just the final one.
Reply textmate_tokenize_document(Call& call) {
  auto store = TARN_TRY(call.state<TextMateStore>("state"));
  auto scope_name = TARN_TRY(decode_arg_string(call, "scopeName"));
  auto lines = TARN_TRY(decode_arg_string_list(call, "lines"));
  auto start_stack = TARN_TRY(decode_arg_opt_u64(call, "startStack"));
  auto time_limit = TARN_TRY(decode_arg_opt_u64(call, "timeLimitMs"));
  auto doc = TARN_TRY(store->tokenize_document(scope_name, lines, start_stack, time_limit));
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("lines");
    w.begin_array();
    for (const auto& l : doc.lines)
      write_binary_fields(w, l);
    w.end_array();
    w.key("finalStack");
    w.unsigned_int(doc.final_stack);
    w.end_object();
  });
}

// Replies null whether or not the id was known, so the caller cannot tell a repeated release from
// a first one.
Reply textmate_release_stack(Call& call) {
  auto store = TARN_TRY(call.state<TextMateStore>("state"));
  auto id = TARN_TRY(decode_arg_u64(call, "stackId"));
  store->release_stack(id);
  return reply_null();
}

// Both optional arguments keep absence apart from an empty value up to the store; there a missing
// embedded-language map becomes an empty one, while the injection list goes on to the registry as
// it is.
Reply textmate_load_grammar(Call& call) {
  auto store = TARN_TRY(call.state<TextMateStore>("state"));
  auto scope_name = TARN_TRY(decode_arg_string(call, "scopeName"));
  auto grammar_json = TARN_TRY(decode_arg_string(call, "grammarJson"));
  auto initial_language_id = TARN_TRY(decode_arg_u32(call, "initialLanguageId"));
  auto embedded = TARN_TRY(decode_arg_opt_u32_map(call, "embeddedLanguages"));
  auto injections = TARN_TRY(decode_arg_opt_string_list(call, "injectionScopeNames"));
  TARN_TRY(store->load_grammar(scope_name, grammar_json, initial_language_id, std::move(embedded),
                               std::move(injections)));
  return reply_null();
}

Reply textmate_update_theme(Call& call) {
  auto store = TARN_TRY(call.state<TextMateStore>("state"));
  auto settings = TARN_TRY(decode_arg_theme_settings(call, "settings"));
  auto color_map = TARN_TRY(decode_arg_opt_string_list(call, "colorMap"));
  // The reply is the list read back from the registry after the installation, not an echo of the
  // colorMap argument.
  auto colors = TARN_TRY(store->update_theme(settings, color_map));
  return json_reply_string_list(colors);
}

} // namespace

// One store serves all calls, which is why its tables are guarded by locks. It is managed before
// the commands are added, as each of them looks it up by type.
void register_textmate(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<TextMateStore>());
  table.sync("textmate_load_grammar", textmate_load_grammar);
  table.sync("textmate_tokenize_line", textmate_tokenize_line);
  table.sync("textmate_tokenize_line_binary", textmate_tokenize_line_binary);
  table.sync("textmate_tokenize_document", textmate_tokenize_document);
  table.sync("textmate_release_stack", textmate_release_stack);
  table.sync("textmate_update_theme", textmate_update_theme);
}

} // namespace tarn::app::commands

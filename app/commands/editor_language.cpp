// Editor language commands: key-binding listings and resolution over the default keymap.
#include "codecs/decode.hpp"
#include "codecs/keybindings.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/keymap/keymap.hpp"

namespace tarn::app::commands {
namespace {

namespace km = tarn::keymap;

Reply command_or_null(std::optional<std::string_view> command) {
  return command ? reply_string(*command) : reply_null();
}

Reply keymap_get_all(Call&) {
  const auto entries = km::collect_keybinding_entries(km::init_default_keymap().all_bindings());
  return reply_with([&](json::Writer& w) { write_keybinding_entries(w, entries); });
}

Reply keymap_get_defaults(Call&) {
  const auto entries = km::default_keybinding_entries();
  return reply_with([&](json::Writer& w) { write_keybinding_entries(w, entries); });
}

Reply keymap_resolve(Call& call) {
  auto key = TARN_TRY(decode_arg_string(call, "key"));
  auto members = TARN_TRY(decode_arg_json_map(call, "context"));
  auto chords = km::parse_key_sequence(key);
  if (!chords)
    return std::unexpected("invalid key string: " + chords.error().message());
  const auto ctx = km::context::when_context_from_json(members);
  const km::Keymap& keymap = km::init_default_keymap();
  if (chords->size() == 1)
    return command_or_null(km::find_binding_for_chord(keymap.bindings(), (*chords)[0], ctx));
  if (chords->size() == 2)
    return command_or_null(
        km::find_binding_for_sequence(keymap.bindings(), (*chords)[0], (*chords)[1], ctx));
  return reply_null();
}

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
  if (first->empty() || second->empty())
    return reply_null();
  const auto ctx = km::context::when_context_from_json(members);
  // Only the first chord of each text counts.
  return command_or_null(
      km::init_default_keymap().resolve_sequence(first->front(), second->front(), ctx));
}

} // namespace

void register_editor_language(CommandTable& table, App&) {
  table.sync("keymap_get_all", keymap_get_all);
  table.sync("keymap_get_defaults", keymap_get_defaults);
  table.sync("keymap_resolve", keymap_resolve);
  table.sync("keymap_resolve_chord", keymap_resolve_chord);
}

} // namespace tarn::app::commands

// Key bindings and their resolution: which command a chord, or a two-chord sequence, runs in a
// when-clause context. Later bindings win; a binding whose command starts with "-" cancels the
// named command for the earlier bindings of the same keys. Also owns the built-in default table
// and the process-wide keymap built from it on first use.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/keymap/chord.hpp"
#include "tarn/keymap/context.hpp"

namespace tarn::keymap {

using context::WhenContext;

struct Keybinding {
  std::vector<KeyChord> chords; // one or two, in the order pressed
  std::string command;          // "-cmd" cancels cmd
  std::optional<std::string> when;
};

struct KeybindingSource {
  enum class Kind { Default, User, Extension };
  Kind kind = Kind::Default;
  std::string extension_id; // Extension only

  static KeybindingSource builtin() { return {}; }
  static KeybindingSource user() { return {Kind::User, {}}; }
  static KeybindingSource extension(std::string id) { return {Kind::Extension, std::move(id)}; }

  // "default", "user", "extension:<id>"
  std::string to_text() const;
};

struct SourcedKeybinding {
  Keybinding binding;
  KeybindingSource source;
};

// Bindings in load order with their sources at the same index.
class Keymap {
public:
  void add(Keybinding binding, KeybindingSource source);
  void load_defaults();

  const std::vector<Keybinding>& bindings() const { return bindings_; }
  std::optional<std::string_view> resolve_sequence(const KeyChord& first, const KeyChord& second,
                                                   const WhenContext& ctx) const;
  std::vector<SourcedKeybinding> all_bindings() const;

private:
  std::vector<Keybinding> bindings_;
  std::vector<KeybindingSource> sources_;
};

// The winning one-chord (two-chord) binding's command, scanning from the last binding back.
std::optional<std::string_view> find_binding_for_chord(std::span<const Keybinding> bindings,
                                                       const KeyChord& chord,
                                                       const WhenContext& ctx);
std::optional<std::string_view> find_binding_for_sequence(std::span<const Keybinding> bindings,
                                                          const KeyChord& first,
                                                          const KeyChord& second,
                                                          const WhenContext& ctx);

// The built-in table, built anew on every call, in table order.
std::vector<Keybinding> default_keybindings();

// The process-wide default keymap: built once on the first call (other callers wait), read
// without a lock afterwards.
const Keymap& init_default_keymap();

// One listed binding, as the listing commands answer it.
struct KeybindingEntry {
  std::string key;
  std::string command;
  std::optional<std::string> when;
  std::string source;
};

// The listing of a keymap: cancelling bindings left out, keys in the key-string form.
std::vector<KeybindingEntry> collect_keybinding_entries(const std::vector<SourcedKeybinding>& all);
// The listing of the built-in table: every row, keys in the display form.
std::vector<KeybindingEntry> default_keybinding_entries();

} // namespace tarn::keymap

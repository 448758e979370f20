// Binding resolution, listings and the process-wide default keymap.
#include "tarn/keymap/keymap.hpp"

#include <algorithm>
#include <unordered_set>

namespace tarn::keymap {

namespace {

// A leading '-' marks an entry that removes a command instead of naming one. An empty command is
// an ordinary entry, while a bare "-" cancels bindings whose command is empty.
bool is_cancelling(const std::string& command) {
  return !command.empty() && command[0] == '-';
}

// One backward pass: keys first, then the clause, then the cancellations seen so far.
template <class KeysMatch>
std::optional<std::string_view> resolve(std::span<const Keybinding> bindings,
                                        const WhenContext& ctx, KeysMatch&& keys_match) {
  // Holds views into the command strings of the span, so nothing is copied; the strings must stay
  // put for the whole pass.
  std::unordered_set<std::string_view> cancelled;
  // Walking from the back makes the latest entry win. With one chord bound to "a", then "b", then
  // "-b", the pass stores "b", skips the binding to "b" and returns "a".
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    const Keybinding& b = *it;
    if (!keys_match(b.chords))
      continue;
    if (b.when && !context::evaluate_when(*b.when, ctx))
      continue;
    if (is_cancelling(b.command)) {
      // Reaches only entries that stand earlier in the list: a binding added again after its
      // cancellation is returned before the pass gets here. A cancellation whose clause is false
      // was skipped above and removes nothing.
      cancelled.insert(std::string_view(b.command).substr(1));
      continue;
    }
    if (!cancelled.empty() && cancelled.contains(b.command))
      continue;
    // The view points into the binding's own string, so it dangles once that binding is destroyed
    // or moved, for example when a later add() makes the vector grow.
    return std::string_view(b.command);
  }
  return std::nullopt;
}

} // namespace

std::string KeybindingSource::to_text() const {
  switch (kind) {
  case Kind::Default:
    return "default";
  case Kind::User:
    return "user";
  case Kind::Extension:
    return "extension:" + extension_id;
  }
  // Reached only if kind holds a value outside the listed enumerators.
  return "default";
}

// The two vectors are parallel: index i in both describes one binding, so they must grow together
// and in the same order.
void Keymap::add(Keybinding binding, KeybindingSource source) {
  bindings_.push_back(std::move(binding));
  sources_.push_back(std::move(source));
}

// Appends, so the defaults override whatever was added before them. Load them first if later
// bindings are to win.
void Keymap::load_defaults() {
  for (auto& b : default_keybindings())
    add(std::move(b), KeybindingSource::builtin());
}

std::optional<std::string_view> Keymap::resolve_sequence(const KeyChord& first,
                                                         const KeyChord& second,
                                                         const WhenContext& ctx) const {
  return find_binding_for_sequence(bindings_, first, second, ctx);
}

std::vector<SourcedKeybinding> Keymap::all_bindings() const {
  // Taking the shorter length keeps the shared index within both vectors.
  const std::size_t n = std::min(bindings_.size(), sources_.size());
  std::vector<SourcedKeybinding> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({bindings_[i], sources_[i]});
  return out;
}

std::optional<std::string_view> find_binding_for_chord(std::span<const Keybinding> bindings,
                                                       const KeyChord& chord,
                                                       const WhenContext& ctx) {
  // The size test comes first so that chords[0] exists; it also keeps a two-chord binding from
  // firing on its first chord alone.
  return resolve(bindings, ctx, [&](const std::vector<KeyChord>& chords) {
    return chords.size() == 1 && chords[0] == chord;
  });
}

std::optional<std::string_view> find_binding_for_sequence(std::span<const Keybinding> bindings,
                                                          const KeyChord& first,
                                                          const KeyChord& second,
                                                          const WhenContext& ctx) {
  return resolve(bindings, ctx, [&](const std::vector<KeyChord>& chords) {
    return chords.size() == 2 && chords[0] == first && chords[1] == second;
  });
}

const Keymap& init_default_keymap() {
  // A function-local static is the once-only guard: concurrent first callers wait for one build.
  static const Keymap keymap = [] {
    Keymap k;
    k.load_defaults();
    return k;
  }();
  return keymap;
}

// Leaves out the cancelling entries but still lists the bindings they cancel; clauses are copied,
// not evaluated.
std::vector<KeybindingEntry> collect_keybinding_entries(const std::vector<SourcedKeybinding>& all) {
  std::vector<KeybindingEntry> entries;
  entries.reserve(all.size());
  for (const auto& [b, source] : all) {
    if (is_cancelling(b.command))
      continue;
    entries.push_back({format_chords(b.chords), b.command, b.when, source.to_text()});
  }
  return entries;
}

std::vector<KeybindingEntry> default_keybinding_entries() {
  std::vector<KeybindingEntry> entries;
  entries.reserve(300);
  // Joins the chords by hand because display_chord, unlike format_chords, prints the Win modifier
  // as "Meta".
  for (auto& b : default_keybindings()) {
    std::string key;
    for (std::size_t i = 0; i < b.chords.size(); ++i) {
      if (i)
        key += ' ';
      key += display_chord(b.chords[i]);
    }
    entries.push_back({std::move(key), std::move(b.command), std::move(b.when), "default"});
  }
  return entries;
}

} // namespace tarn::keymap

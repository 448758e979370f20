// The package manifest ("package.json") of an extension as the installer reads it: a strict,
// one-pass reader straight from text (duplicate keys, array forms and the depth limit included),
// the typed contributes section, and the rule that names an extension.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/extensions/error.hpp"
#include "tarn/json/record.hpp"

namespace tarn::extensions {

// The largest manifest (package.json, tarn.toml) an install or a scan reads; a larger one is
// refused unread.
inline constexpr std::uint64_t kMaxManifestBytes = 8388608;
inline constexpr std::string_view kManifestTooLarge = "manifest larger than 8388608 bytes";

// How an extension runs: in the Node.js extension host, or as a WebAssembly component.
enum class ExtensionKind { node, wasm };

std::string_view to_string(ExtensionKind kind);

struct ContributedCommand {
  std::string command;
  std::string title;
  std::optional<std::string> category;
};

struct ContributedTheme {
  std::string label;
  std::string ui_theme;
  std::string path;
};

struct ContributedGrammar {
  std::optional<std::string> language;
  std::string scope_name;
  std::string path;
};

struct ContributedLanguage {
  std::string id;
  std::vector<std::string> aliases;
  std::vector<std::string> extensions;
  std::optional<std::string> configuration;
};

struct ExtensionContributes {
  std::vector<ContributedCommand> commands;
  std::vector<json::Value> keybindings;
  json::Value menus;
  std::vector<ContributedTheme> themes;
  std::vector<ContributedLanguage> languages;
  std::vector<ContributedGrammar> grammars;
  std::vector<json::Value> snippets;
  json::Value views;
  json::Value configuration;
  std::vector<json::Value> debuggers;
  std::vector<json::Value> task_definitions;
};

struct EngineRequirement {
  std::optional<std::string> vscode;
};

struct ExtensionManifest {
  std::string id;
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  std::optional<std::string> publisher;
  std::optional<std::string> main;
  std::optional<std::string> browser;
  std::optional<std::string> wasm_binary;
  ExtensionKind kind = ExtensionKind::node;
  std::string path;
  std::string source;
  bool builtin = false;
  std::vector<std::string> activation_events;
  ExtensionContributes contributes;
  std::vector<std::string> contributes_keys;
  EngineRequirement engines;

  // Reads one manifest from text whose byte-order mark the caller has removed. The error's
  // message() ends with " at line L column C".
  static std::expected<ExtensionManifest, json::TextError> deserialize(std::string_view text);

  // `id` when not empty; else publisher "." name when a publisher is present (even empty);
  // else the name.
  std::string extension_id() const;
};

// The installer's entry: deserialize, then fill an empty `id` by the id rule. A failure is
// "failed to parse extension manifest JSON" caused by the reader's error.
std::expected<ExtensionManifest, Error> parse_manifest(std::string_view text);

const json::RecordSpec<ContributedCommand>& record_spec(json::Tag<ContributedCommand>);
const json::RecordSpec<ContributedTheme>& record_spec(json::Tag<ContributedTheme>);
const json::RecordSpec<ContributedGrammar>& record_spec(json::Tag<ContributedGrammar>);
const json::RecordSpec<ContributedLanguage>& record_spec(json::Tag<ContributedLanguage>);
const json::RecordSpec<ExtensionContributes>& record_spec(json::Tag<ExtensionContributes>);
const json::RecordSpec<EngineRequirement>& record_spec(json::Tag<EngineRequirement>);
const json::RecordSpec<ExtensionManifest>& record_spec(json::Tag<ExtensionManifest>);

} // namespace tarn::extensions

namespace tarn::json {

// "node" or "wasm"; also the one-key object form {"node": null}.
template <> struct Codec<extensions::ExtensionKind> {
  static ValueResult read_value(const Value& v, extensions::ExtensionKind& out, std::string_view);
  static TextResult read_text(TextReader& r, extensions::ExtensionKind& out, std::string_view);
  static void write(Writer& w, extensions::ExtensionKind x);
};

} // namespace tarn::json

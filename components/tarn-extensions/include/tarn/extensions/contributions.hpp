// The contribution records of a manifest's "contributes" object, read from a parsed JSON value,
// and their lenient collection for the contributions view: a point (or a group of a keyed
// point) that does not read is left out silently; the other points are still collected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::extensions {

struct KeybindingContribution {
  std::string command;
  // `linux` is a predefined macro in GNU mode.
  std::optional<std::string> key, mac, linux_key, win, when;
};

struct LanguageContribution {
  std::string id;
  std::vector<std::string> aliases, extensions, filenames;
  std::optional<std::string> configuration, first_line;
};

struct GrammarContribution {
  std::string scope_name;
  std::string path;
  std::optional<std::string> language;
  std::optional<std::unordered_map<std::string, std::string>> embedded_languages;
};

struct ThemeContribution {
  std::string label;
  std::optional<std::string> ui_theme;
  std::string path;
};

struct IconThemeContribution {
  std::string id, label, path;
};

struct CommandContribution {
  std::string command, title;
  std::optional<std::string> category, icon;
};

struct SnippetContribution {
  std::string path;
  std::optional<std::string> language;
};

struct ViewContribution {
  std::string id, name;
  std::optional<std::string> when;
};

struct ViewContainerContribution {
  std::string id, title;
  std::optional<std::string> icon;
};

struct MenuContribution {
  std::string command;
  std::optional<std::string> group, when;
};

struct ConfigurationContribution {
  std::optional<std::string> title;
  json::Value properties;
};

struct DebuggerContribution {
  std::string type, label;
  std::optional<std::string> program, runtime;
  std::vector<std::string> languages;
};

struct TaskDefinitionContribution {
  std::string type;
  json::Value properties;
};

struct ProblemMatcherContribution {
  std::string name;
  std::optional<std::string> owner;
  json::Value pattern;
};

struct TerminalProfileContribution {
  std::string id, title;
  std::optional<std::string> icon;
};

struct TerminalContribution {
  std::vector<TerminalProfileContribution> profiles;
};

template <class R> using Grouped = std::unordered_map<std::string, std::vector<R>>;

// One collected point. The alternatives are in collection order; kind() is the manifest key.
struct ContributionPoint {
  std::variant<std::vector<CommandContribution>, std::vector<KeybindingContribution>,
               std::vector<LanguageContribution>, std::vector<GrammarContribution>,
               std::vector<ThemeContribution>, std::vector<IconThemeContribution>,
               std::vector<SnippetContribution>, Grouped<ViewContribution>,
               Grouped<ViewContainerContribution>, Grouped<MenuContribution>,
               std::vector<ConfigurationContribution>, std::vector<DebuggerContribution>,
               std::vector<TaskDefinitionContribution>, std::vector<ProblemMatcherContribution>,
               std::vector<TerminalProfileContribution>>
      content;

  std::string_view kind() const;
};

// The points of `manifest`'s "contributes" object, in the fixed order of the manifest keys
// "commands", "keybindings", "languages", "grammars", "themes", "iconThemes", "snippets",
// "views", "viewsContainers", "menus", "configuration", "debuggers", "taskDefinitions",
// "problemMatchers", "terminal". Never fails.
std::vector<ContributionPoint> collect_contributions(const json::Value& manifest);

#define TARN_EXTENSIONS_SPEC(R) const json::RecordSpec<R>& record_spec(json::Tag<R>);
TARN_EXTENSIONS_SPEC(KeybindingContribution)
TARN_EXTENSIONS_SPEC(LanguageContribution)
TARN_EXTENSIONS_SPEC(GrammarContribution)
TARN_EXTENSIONS_SPEC(ThemeContribution)
TARN_EXTENSIONS_SPEC(IconThemeContribution)
TARN_EXTENSIONS_SPEC(CommandContribution)
TARN_EXTENSIONS_SPEC(SnippetContribution)
TARN_EXTENSIONS_SPEC(ViewContribution)
TARN_EXTENSIONS_SPEC(ViewContainerContribution)
TARN_EXTENSIONS_SPEC(MenuContribution)
TARN_EXTENSIONS_SPEC(ConfigurationContribution)
TARN_EXTENSIONS_SPEC(DebuggerContribution)
TARN_EXTENSIONS_SPEC(TaskDefinitionContribution)
TARN_EXTENSIONS_SPEC(ProblemMatcherContribution)
TARN_EXTENSIONS_SPEC(TerminalProfileContribution)
TARN_EXTENSIONS_SPEC(TerminalContribution)
#undef TARN_EXTENSIONS_SPEC

} // namespace tarn::extensions

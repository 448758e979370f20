/*
 * Turns the "contributes" object of a parsed manifest into typed points for the contributions
 * view, and defines the record specs that say how the records are read. collect_contributions
 * walks fifteen fixed keys and hands the value found under each to a reader: a list reader, a
 * grouped reader, or a small one for the terminal. A reader answers with no value when its input
 * does not fit, and add_point then appends nothing, so a bad point never stops the ones after it.
 * The key table, the variant's alternatives and the add_point indexes share one numbering and must
 * change together.
 */
#include "tarn/extensions/contributions.hpp"

#include <array>

namespace tarn::extensions {
namespace {

// Manifest keys in collection order, one per alternative of ContributionPoint::content.
constexpr std::array<std::string_view, 15> kPointKeys = {
    "commands",      "keybindings", "languages",       "grammars",        "themes",
    "iconThemes",    "snippets",    "views",           "viewsContainers", "menus",
    "configuration", "debuggers",   "taskDefinitions", "problemMatchers", "terminal"};

// List mode: an array whose every element reads, or one record object. Empty lists add nothing.
template <class R> std::optional<std::vector<R>> read_list(const json::Value& v) {
  // One element that does not read costs the whole list: of three commands with one lacking its
  // title, none is collected. An empty array is dropped too, so a list point always holds at least
  // one record.
  if (v.is_array()) {
    auto list = json::from_value<std::vector<R>>(v);
    if (!list || list->empty())
      return std::nullopt;
    // The result wraps the vector; moving the vector out builds the optional without copying the
    // records.
    return std::move(*list);
  }
  // The short form: {"command": "a", "title": "b"} under "commands" gives a list of one. An array
  // never gets here, so at this level it always means a list of records, not one record in array
  // form.
  if (v.is_object()) {
    auto one = json::from_value<R>(v);
    if (!one)
      return std::nullopt;
    std::vector<R> list;
    list.push_back(std::move(*one));
    return list;
  }
  // A string, number, boolean or null under the key counts as not readable.
  return std::nullopt;
}

// Keyed mode: each group on its own; a group that does not read is left out.
template <class R> std::optional<Grouped<R>> read_grouped(const json::Value& v) {
  // The grouped points have no short form: an array here is refused, as there would be no group
  // names to file its records under.
  if (!v.is_object())
    return std::nullopt;
  Grouped<R> groups;
  for (const auto& [key, group] : v.get_ref<const json::Object&>()) {
    // Unlike read_list, a lone record object is not accepted as a group; the group is skipped and
    // its neighbours are kept.
    if (!group.is_array())
      continue;
    // Within a group the rule is again all or nothing. An empty array does read, so {"a": []}
    // yields a point with one empty group, where read_list would yield no point.
    if (auto list = json::from_value<std::vector<R>>(group))
      groups.emplace(key, std::move(*list));
  }
  // Reached with an empty object as well as when every group was left out; both count as no point.
  if (groups.empty())
    return std::nullopt;
  return groups;
}

template <std::size_t I, class Reader>
void add_point(std::vector<ContributionPoint>& out, const json::Object& contributes, Reader read) {
  auto it = contributes.find(std::string(kPointKeys[I]));
  if (it == contributes.end())
    return;
  if (auto content = read(it->second)) {
    ContributionPoint point;
    // A new point starts out holding alternative 0, so the index has to be set here; kind() later
    // derives the key from it.
    point.content.template emplace<I>(std::move(*content));
    out.push_back(std::move(point));
  }
}

} // namespace

// Maps the active alternative back to its key: grouped menus are alternative 9, and kPointKeys[9]
// is "menus". The view refers to a string literal, so it may outlive the point.
std::string_view ContributionPoint::kind() const {
  return kPointKeys[content.index()];
}

std::vector<ContributionPoint> collect_contributions(const json::Value& manifest) {
  std::vector<ContributionPoint> out;
  if (!manifest.is_object())
    return out;
  const auto& top = manifest.get_ref<const json::Object&>();
  auto it = top.find("contributes");
  // A missing "contributes" and one that is not an object both give the empty list, as does a
  // manifest that is not an object.
  if (it == top.end() || !it->second.is_object())
    return out;
  const auto& c = it->second.get_ref<const json::Object&>();

  // The call order is the order of the result, and absent points leave no gap: a manifest with
  // just "menus" and "commands" gives commands first, then menus, wherever they stood in the text.
  add_point<0>(out, c, read_list<CommandContribution>);
  add_point<1>(out, c, read_list<KeybindingContribution>);
  add_point<2>(out, c, read_list<LanguageContribution>);
  add_point<3>(out, c, read_list<GrammarContribution>);
  add_point<4>(out, c, read_list<ThemeContribution>);
  add_point<5>(out, c, read_list<IconThemeContribution>);
  add_point<6>(out, c, read_list<SnippetContribution>);
  add_point<7>(out, c, read_grouped<ViewContribution>);
  add_point<8>(out, c, read_grouped<ViewContainerContribution>);
  add_point<9>(out, c, read_grouped<MenuContribution>);
  add_point<10>(out, c, read_list<ConfigurationContribution>);
  add_point<11>(out, c, read_list<DebuggerContribution>);
  add_point<12>(out, c, read_list<TaskDefinitionContribution>);
  add_point<13>(out, c, read_list<ProblemMatcherContribution>);
  // Terminal mode: one record; an empty profile list still counts.
  add_point<14>(
      out, c, [](const json::Value& v) -> std::optional<std::vector<TerminalProfileContribution>> {
        // The wrapper record is read and then discarded, so the point carries the bare profile
        // list. A profile that does not read fails the wrapper and leaves the point out.
        auto terminal = json::from_value<TerminalContribution>(v);
        if (!terminal)
          return std::nullopt;
        return std::move(terminal->profiles);
      });
  return out;
}

// Optional members take their default (no value) when missing from a short array form, so
// only the required members can make an array too short.
const json::RecordSpec<KeybindingContribution>& record_spec(json::Tag<KeybindingContribution>) {
  using R = KeybindingContribution;
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe, and the returned reference stays valid. The other specs below work the same way.
  static const auto spec = json::RecordSpec<R>("KeybindingContribution")
                               .required("command", &R::command)
                               .with_default("key", &R::key)
                               .with_default("mac", &R::mac)
                               .with_default("linux", &R::linux_key)
                               .with_default("win", &R::win)
                               .with_default("when", &R::when);
  return spec;
}

const json::RecordSpec<LanguageContribution>& record_spec(json::Tag<LanguageContribution>) {
  using R = LanguageContribution;
  // Missing lists become empty vectors, while a missing configuration or first line stays
  // distinguishable as no value.
  static const auto spec = json::RecordSpec<R>("LanguageContribution")
                               .required("id", &R::id)
                               .with_default("aliases", &R::aliases)
                               .with_default("extensions", &R::extensions)
                               .with_default("filenames", &R::filenames)
                               .with_default("configuration", &R::configuration)
                               .with_default("firstLine", &R::first_line);
  return spec;
}

const json::RecordSpec<GrammarContribution>& record_spec(json::Tag<GrammarContribution>) {
  using R = GrammarContribution;
  static const auto spec = json::RecordSpec<R>("GrammarContribution")
                               .required("scopeName", &R::scope_name)
                               .required("path", &R::path)
                               .with_default("language", &R::language)
                               .with_default("embeddedLanguages", &R::embedded_languages);
  return spec;
}

const json::RecordSpec<ThemeContribution>& record_spec(json::Tag<ThemeContribution>) {
  using R = ThemeContribution;
  // The required path comes after an optional member, so an array form must reach its third place:
  // a label and a UI theme alone are too short.
  static const auto spec = json::RecordSpec<R>("ThemeContribution")
                               .required("label", &R::label)
                               .with_default("uiTheme", &R::ui_theme)
                               .required("path", &R::path);
  return spec;
}

const json::RecordSpec<IconThemeContribution>& record_spec(json::Tag<IconThemeContribution>) {
  using R = IconThemeContribution;
  static const auto spec = json::RecordSpec<R>("IconThemeContribution")
                               .required("id", &R::id)
                               .required("label", &R::label)
                               .required("path", &R::path);
  return spec;
}

const json::RecordSpec<CommandContribution>& record_spec(json::Tag<CommandContribution>) {
  using R = CommandContribution;
  static const auto spec = json::RecordSpec<R>("CommandContribution")
                               .required("command", &R::command)
                               .required("title", &R::title)
                               .with_default("category", &R::category)
                               .with_default("icon", &R::icon);
  return spec;
}

const json::RecordSpec<SnippetContribution>& record_spec(json::Tag<SnippetContribution>) {
  using R = SnippetContribution;
  static const auto spec = json::RecordSpec<R>("SnippetContribution")
                               .required("path", &R::path)
                               .with_default("language", &R::language);
  return spec;
}

const json::RecordSpec<ViewContribution>& record_spec(json::Tag<ViewContribution>) {
  using R = ViewContribution;
  static const auto spec = json::RecordSpec<R>("ViewContribution")
                               .required("id", &R::id)
                               .required("name", &R::name)
                               .with_default("when", &R::when);
  return spec;
}

const json::RecordSpec<ViewContainerContribution>&
record_spec(json::Tag<ViewContainerContribution>) {
  using R = ViewContainerContribution;
  static const auto spec = json::RecordSpec<R>("ViewContainerContribution")
                               .required("id", &R::id)
                               .required("title", &R::title)
                               .with_default("icon", &R::icon);
  return spec;
}

const json::RecordSpec<MenuContribution>& record_spec(json::Tag<MenuContribution>) {
  using R = MenuContribution;
  static const auto spec = json::RecordSpec<R>("MenuContribution")
                               .required("command", &R::command)
                               .with_default("group", &R::group)
                               .with_default("when", &R::when);
  return spec;
}

const json::RecordSpec<ConfigurationContribution>&
record_spec(json::Tag<ConfigurationContribution>) {
  using R = ConfigurationContribution;
  // No member is required, so an empty object still reads and gives a "configuration" point with
  // one record, whereas an empty array gives no point.
  static const auto spec = json::RecordSpec<R>("ConfigurationContribution")
                               .with_default("title", &R::title)
                               .with_default("properties", &R::properties);
  return spec;
}

const json::RecordSpec<DebuggerContribution>& record_spec(json::Tag<DebuggerContribution>) {
  using R = DebuggerContribution;
  static const auto spec = json::RecordSpec<R>("DebuggerContribution")
                               .required("type", &R::type)
                               .required("label", &R::label)
                               .with_default("program", &R::program)
                               .with_default("runtime", &R::runtime)
                               .with_default("languages", &R::languages);
  return spec;
}

const json::RecordSpec<TaskDefinitionContribution>&
record_spec(json::Tag<TaskDefinitionContribution>) {
  using R = TaskDefinitionContribution;
  static const auto spec = json::RecordSpec<R>("TaskDefinitionContribution")
                               .required("type", &R::type)
                               .with_default("properties", &R::properties);
  return spec;
}

const json::RecordSpec<ProblemMatcherContribution>&
record_spec(json::Tag<ProblemMatcherContribution>) {
  using R = ProblemMatcherContribution;
  // The pattern is held as a raw JSON value, so its shape is not checked here and whoever uses it
  // must inspect its kind first.
  static const auto spec = json::RecordSpec<R>("ProblemMatcherContribution")
                               .required("name", &R::name)
                               .with_default("owner", &R::owner)
                               .with_default("pattern", &R::pattern);
  return spec;
}

const json::RecordSpec<TerminalProfileContribution>&
record_spec(json::Tag<TerminalProfileContribution>) {
  using R = TerminalProfileContribution;
  static const auto spec = json::RecordSpec<R>("TerminalProfileContribution")
                               .required("id", &R::id)
                               .required("title", &R::title)
                               .with_default("icon", &R::icon);
  return spec;
}

const json::RecordSpec<TerminalContribution>& record_spec(json::Tag<TerminalContribution>) {
  using R = TerminalContribution;
  // With the profile list optional, an empty "terminal" object reads as a terminal without
  // profiles.
  static const auto spec =
      json::RecordSpec<R>("TerminalContribution").with_default("profiles", &R::profiles);
  return spec;
}

} // namespace tarn::extensions

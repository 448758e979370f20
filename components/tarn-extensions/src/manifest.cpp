/*
 * Turns the text of a package.json into an ExtensionManifest. Each record_spec overload is a table
 * that ties JSON keys to struct members and says which keys must be present; the tables are
 * function-local statics, built on first use and shared afterwards. ExtensionManifest::deserialize
 * hands the text to the JSON layer, and parse_manifest adds error wording and fills in an empty
 * id. The codec at the end reads ExtensionKind from a parsed value or directly from text, and both
 * readers are meant to accept the same forms.
 */
#include "tarn/extensions/manifest.hpp"

namespace tarn::extensions {
namespace {

// The match is exact and case-sensitive, so "Node" gives nothing and the codec reports an unknown
// variant.
std::optional<ExtensionKind> kind_named(std::string_view name) {
  if (name == "node")
    return ExtensionKind::node;
  if (name == "wasm")
    return ExtensionKind::wasm;
  return std::nullopt;
}

// The accepted names are spelled out in the message, so a new kind has to be added here as well as
// in kind_named and to_string.
std::string unknown_variant(std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, expected `node` or `wasm`";
}

} // namespace

// Values other than wasm come out as "node", so a new enumerator would be written as "node" until
// it gets its own case here.
std::string_view to_string(ExtensionKind kind) {
  return kind == ExtensionKind::wasm ? "wasm" : "node";
}

// The returned reference stays good for the rest of the program, and C++ guarantees that the
// static is built once even if threads race to the first call.
const json::RecordSpec<ContributedCommand>& record_spec(json::Tag<ContributedCommand>) {
  using R = ContributedCommand;
  static const auto spec = json::RecordSpec<R>("ContributedCommand")
                               .required("command", &R::command)
                               .required("title", &R::title)
                               .with_default("category", &R::category);
  return spec;
}

// No key has a default here, so a theme that lacks any of the three does not parse.
const json::RecordSpec<ContributedTheme>& record_spec(json::Tag<ContributedTheme>) {
  using R = ContributedTheme;
  static const auto spec = json::RecordSpec<R>("ContributedTheme")
                               .required("label", &R::label)
                               .required("uiTheme", &R::ui_theme)
                               .required("path", &R::path);
  return spec;
}

// JSON keys keep the camel case of package.json while members use snake case, so the strings must
// follow the file format and not the member names.
const json::RecordSpec<ContributedGrammar>& record_spec(json::Tag<ContributedGrammar>) {
  using R = ContributedGrammar;
  static const auto spec = json::RecordSpec<R>("ContributedGrammar")
                               .with_default("language", &R::language)
                               .required("scopeName", &R::scope_name)
                               .required("path", &R::path);
  return spec;
}

// Only the id is demanded; a language may leave out the details and have them filled in by the
// defaults.
const json::RecordSpec<ContributedLanguage>& record_spec(json::Tag<ContributedLanguage>) {
  using R = ContributedLanguage;
  static const auto spec = json::RecordSpec<R>("ContributedLanguage")
                               .required("id", &R::id)
                               .with_default("aliases", &R::aliases)
                               .with_default("extensions", &R::extensions)
                               .with_default("configuration", &R::configuration);
  return spec;
}

// Each key has a default, so an empty "contributes" object is accepted.
const json::RecordSpec<ExtensionContributes>& record_spec(json::Tag<ExtensionContributes>) {
  using R = ExtensionContributes;
  static const auto spec = json::RecordSpec<R>("ExtensionContributes")
                               .with_default("commands", &R::commands)
                               .with_default("keybindings", &R::keybindings)
                               .with_default("menus", &R::menus)
                               .with_default("themes", &R::themes)
                               .with_default("languages", &R::languages)
                               .with_default("grammars", &R::grammars)
                               .with_default("snippets", &R::snippets)
                               .with_default("views", &R::views)
                               .with_default("configuration", &R::configuration)
                               .with_default("debuggers", &R::debuggers)
                               .with_default("taskDefinitions", &R::task_definitions);
  return spec;
}

const json::RecordSpec<EngineRequirement>& record_spec(json::Tag<EngineRequirement>) {
  using R = EngineRequirement;
  static const auto spec =
      json::RecordSpec<R>("EngineRequirement").with_default("vscode", &R::vscode);
  return spec;
}

// Only "name" must be present: {"name": "demo"} parses, with an empty id and the kind `node`. Code
// that needs an id or a version must therefore handle the empty case, as parse_manifest does for
// the id and validate_vsix for the version.
const json::RecordSpec<ExtensionManifest>& record_spec(json::Tag<ExtensionManifest>) {
  using R = ExtensionManifest;
  static const auto spec = json::RecordSpec<R>("ExtensionManifest")
                               .with_default("id", &R::id)
                               .required("name", &R::name)
                               .with_default("displayName", &R::display_name)
                               .with_default("version", &R::version)
                               .with_default("description", &R::description)
                               .with_default("publisher", &R::publisher)
                               .with_default("main", &R::main)
                               .with_default("browser", &R::browser)
                               .with_default("wasmBinary", &R::wasm_binary)
                               .with_default("kind", &R::kind, ExtensionKind::node)
                               .with_default("path", &R::path)
                               .with_default("source", &R::source)
                               .with_default("builtin", &R::builtin)
                               .with_default("activationEvents", &R::activation_events)
                               .with_default("contributes", &R::contributes)
                               .with_default("contributesKeys", &R::contributes_keys)
                               .with_default("engines", &R::engines);
  return spec;
}

// Returns the fields just as parsed. An id absent from the text stays empty, so direct callers
// have to fill it themselves, as install_vsix does.
std::expected<ExtensionManifest, json::TextError>
ExtensionManifest::deserialize(std::string_view text) {
  return json::from_text<ExtensionManifest>(text);
}

// An explicit id wins. Otherwise publisher "pub" and name "demo" give "pub.demo", and with no
// publisher the result is "demo" alone.
std::string ExtensionManifest::extension_id() const {
  if (!id.empty())
    return id;
  if (publisher)
    return *publisher + "." + name;
  return name;
}

// The parser's message is nested as the cause under a fixed outer one. After success the id can be
// empty only if the name is empty and there is no publisher.
std::expected<ExtensionManifest, Error> parse_manifest(std::string_view text) {
  auto manifest = ExtensionManifest::deserialize(text);
  if (!manifest)
    return std::unexpected(
        Error("failed to parse extension manifest JSON", Error(manifest.error().message())));
  if (manifest->id.empty())
    manifest->id = manifest->extension_id();
  return std::move(*manifest);
}

} // namespace tarn::extensions

namespace tarn::json {

using extensions::ExtensionKind;

// Accepts a plain string such as "wasm" or an object with one key, such as {"wasm": null}. `out`
// is assigned only once the input has been fully checked, so a failure leaves it unchanged.
ValueResult Codec<ExtensionKind>::read_value(const Value& v, ExtensionKind& out, std::string_view) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    auto kind = extensions::kind_named(s);
    if (!kind)
      return std::unexpected(extensions::unknown_variant(s));
    out = *kind;
    return {};
  }
  if (v.is_object()) {
    const auto& o = v.get_ref<const Object&>();
    // Neither an empty object nor one with two keys names a single variant; the test also makes it
    // valid to dereference begin() below.
    if (o.size() != 1)
      return std::unexpected(invalid_type(v, "variant identifier"));
    const auto& [name, unit] = *o.begin();
    auto kind = extensions::kind_named(name);
    if (!kind)
      return std::unexpected(extensions::unknown_variant(name));
    // These variants carry no data, so null is the only value allowed: {"node": 1} fails. The name
    // is checked first, so {"x": 1} is reported as an unknown variant.
    if (!unit.is_null())
      return std::unexpected(invalid_type(unit, "unit"));
    out = *kind;
    return {};
  }
  return std::unexpected(std::string("expected value"));
}

// Follows read_value form by form, but works directly on the text and so reports errors through
// the reader. `out` again changes only on success.
TextResult Codec<ExtensionKind>::read_text(TextReader& r, ExtensionKind& out, std::string_view) {
  const int c = r.peek_ws();
  if (c == -1)
    return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (c == '"') {
    // The opening quote is consumed first because parse_string starts at the character after it.
    r.eat();
    auto s = r.parse_string();
    if (!s)
      return std::unexpected(std::move(s.error()));
    auto kind = extensions::kind_named(*s);
    if (!kind)
      return std::unexpected(r.error(extensions::unknown_variant(*s)));
    out = *kind;
    return {};
  }
  if (c != '{')
    return std::unexpected(r.peek_error("expected value"));
  // The one-key object form: {"node": null}.
  if (auto ok = r.enter(); !ok)
    return ok;
  r.eat();
  if (r.peek_ws() != '"')
    return std::unexpected(r.invalid_type("variant identifier"));
  r.eat();
  auto s = r.parse_string();
  if (!s)
    return std::unexpected(std::move(s.error()));
  auto kind = extensions::kind_named(*s);
  if (!kind)
    return std::unexpected(r.error(extensions::unknown_variant(*s)));
  if (auto ok = r.colon(); !ok)
    return ok;
  // The first letter alone tells whether the value can be null. It is then consumed, and
  // parse_ident checks the remaining "ull", so "nul" fails there.
  if (r.peek_ws() != 'n')
    return std::unexpected(r.invalid_type("unit"));
  r.eat();
  if (auto ok = r.parse_ident("ull"); !ok)
    return ok;
  const int end = r.peek_ws();
  if (end == -1)
    return std::unexpected(r.peek_error("EOF while parsing an object"));
  // Only one key is allowed, so a comma after the null is refused here along with anything else
  // that is not the closing brace.
  if (end != '}')
    return std::unexpected(r.peek_error("expected value"));
  r.eat();
  // Balances the enter call made before the opening brace was consumed.
  r.leave();
  out = *kind;
  return {};
}

// Writes the string form whichever form was read, so {"node": null} comes back out as "node".
void Codec<ExtensionKind>::write(Writer& w, ExtensionKind x) {
  w.string(extensions::to_string(x));
}

} // namespace tarn::json

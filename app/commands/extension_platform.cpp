// The extension platform's discovery and `list_available_extensions`.
#include "commands/extension_platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include <tbb/parallel_for.h>

#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/resources.hpp"
#include "tarn/extensions/folders.hpp"
#include "tarn/extensions/tarn_toml.hpp"
#include "tarn/extensions/text.hpp"
#include "tarn/extensions/version.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands::extension_platform {
namespace {

namespace fs = std::filesystem;
using extensions::DiscoveredExtension;
using extensions::ExtensionKind;

constexpr std::string_view kDefaultDisabled = "ms-python.vscode-pylance";
constexpr std::string_view kAlwaysDisabled[] = {"GitHub.copilot", "GitHub.copilot-chat",
                                                "sswg.swift-lang", "vscode.github-authentication",
                                                "vscode.microsoft-authentication"};
// Folders that an interrupted install or uninstall may leave behind; never extensions.
constexpr std::string_view kStagingPrefixes[] = {".tarn-staging~", ".tarn-old~"};

std::string path_text(const fs::path& p) {
  return utf8_lossy(p.native());
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos)
    return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::set<std::string, std::less<>> skip_set() {
  std::string_view text = kDefaultDisabled;
  const char* env = std::getenv("TARN_DISABLE_EXTENSION_IDS");
  if (env && valid_utf8(env))
    text = env;
  std::set<std::string, std::less<>> skip;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (auto piece = trim(text.substr(start, comma - start)); !piece.empty())
      skip.emplace(piece);
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  for (auto id : kAlwaysDisabled)
    skip.emplace(id);
  return skip;
}

// True when `path` lies in `dir` or is `dir`, compared by whole components.
bool starts_with_dir(const fs::path& path, const fs::path& dir) {
  auto d = dir.begin();
  for (auto p = path.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) // a trailing separator
      return true;
    if (p == path.end() || *p != *d)
      return false;
  }
  return true;
}

// A file named by a manifest exists only when it lies inside its extension: an absolute name, or
// one whose resolved path leaves the resolved extension folder, counts as missing.
bool exists_inside(const fs::path& folder, const std::string& name) {
  const fs::path relative(name);
  if (relative.is_absolute())
    return false;
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec)
    return false;
  const fs::path target = fs::canonical(folder / relative, ec);
  if (ec)
    return false;
  return starts_with_dir(target, root);
}

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

const std::string* string_member(const json::Value& top, const char* key) {
  if (!top.is_object())
    return nullptr;
  auto it = top.find(key);
  if (it == top.end() || !it->is_string())
    return nullptr;
  return &it->get_ref<const std::string&>();
}

} // namespace

fs::path builtin_extensions_dir(const App& app) {
  auto dir = resolve_resource_path(app, "extensions");
#ifdef TARN_DEV_SOURCE_DIR
  if (!dir || !something_at(*dir))
    return fs::path(TARN_DEV_SOURCE_DIR) / ".." / "extensions";
#endif
  return dir ? *dir : fs::path("extensions");
}

std::vector<fs::path> extension_search_paths(const App& app) {
  std::vector<fs::path> candidates = {extensions::extensions_dir(), builtin_extensions_dir(app)};
#ifdef TARN_DEV_SOURCE_DIR
  std::error_code cwd_ec;
  fs::path cwd = fs::current_path(cwd_ec);
  if (cwd_ec)
    cwd = ".";
  const fs::path source(TARN_DEV_SOURCE_DIR);
  candidates.push_back(source / ".." / "extensions-rust");
  candidates.push_back(cwd / "dist" / "extensions");
  candidates.push_back(cwd / "extensions");
  candidates.push_back(source / ".." / "extensions");
#endif
  std::vector<fs::path> paths;
  for (auto& candidate : candidates) {
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    fs::path p = ec ? candidate : std::move(canonical);
    if (std::find(paths.begin(), paths.end(), p) == paths.end())
      paths.push_back(std::move(p));
  }
  return paths;
}

std::pair<std::string, bool> classify_extension_location(const App& app, const fs::path& folder) {
  if (starts_with_dir(folder, builtin_extensions_dir(app)))
    return {"builtin", true};
  if (starts_with_dir(folder, extensions::extensions_dir()))
    return {"user", false};
  return {"external", false};
}

std::expected<DiscoveredExtension, std::string> read_tarn_toml_extension(const App& app,
                                                                         const fs::path& folder) {
  const fs::path file = folder / "tarn.toml";
  auto text = extensions::read_text_file(file);
  if (!text)
    return std::unexpected("read " + path_text(file) + ": " + text.error().message());
  auto manifest = extensions::TarnTomlManifest::deserialize(*text);
  if (!manifest)
    return std::unexpected("parse " + path_text(file) + ": " + manifest.error());
  const auto& ext = manifest->extension;
  if (!exists_inside(folder, ext.wasm))
    return std::unexpected("wasm binary '" + ext.wasm + "' not found for extension " + ext.id);

  DiscoveredExtension d;
  if (const auto dot = ext.id.find('.'); dot != std::string::npos) {
    d.publisher = ext.id.substr(0, dot);
    d.name = ext.id.substr(dot + 1);
  } else {
    d.publisher = "unknown";
    d.name = ext.id;
  }
  d.id = ext.id;
  d.display_name = ext.name;
  d.version = ext.version;
  d.path = path_text(folder);
  d.kind = ExtensionKind::wasm;
  d.wasm_binary = ext.wasm;
  std::tie(d.source, d.builtin) = classify_extension_location(app, folder);
  if (manifest->activation)
    d.activation_events = manifest->activation->events;
  if (const auto& c = manifest->contributes) {
    if (!c->languages.empty())
      d.contributes_keys.push_back("languages");
    if (!c->commands.empty())
      d.contributes_keys.push_back("commands");
  }
  return d;
}

std::expected<DiscoveredExtension, std::string>
read_package_json_extension(const App& app, const fs::path& folder) {
  const fs::path file = folder / "package.json";
  auto text = extensions::read_text_file(file);
  if (!text)
    return std::unexpected("read " + path_text(file) + ": " + text.error().outermost());
  auto top = json::parse(*text);
  if (!top)
    return std::unexpected("parse " + path_text(file) + ": " + top.error().message());

  // A member of the wrong JSON type counts as absent.
  DiscoveredExtension d;
  const std::string* name = string_member(*top, "name");
  if (!name)
    return std::unexpected("manifest missing 'name' in " + path_text(file));
  const std::string* publisher = string_member(*top, "publisher");
  const std::string* display_name = string_member(*top, "displayName");
  const std::string* version = string_member(*top, "version");
  const std::string* main = string_member(*top, "main");
  const std::string* browser = string_member(*top, "browser");
  d.publisher = publisher ? *publisher : "unknown";
  d.name = *name;
  d.display_name = display_name ? *display_name : *name;
  d.version = version ? *version : "0.0.0";
  if (main)
    d.main = *main;
  if (browser)
    d.browser = *browser;

  if (const std::string* entry = main ? main : browser) {
    fs::path js(*entry);
    js.replace_extension("js");
    if (!exists_inside(folder, *entry) && !exists_inside(folder, js.string()))
      return std::unexpected("entry '" + *entry + "' missing for extension " + d.publisher + "." +
                             d.name);
  }

  if (auto it = top->find("activationEvents"); it != top->end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string())
        d.activation_events.push_back(e.get<std::string>());
  if (auto it = top->find("contributes"); it != top->end() && it->is_object())
    for (const auto& [key, value] : it->items()) // std::map: byte order of the keys
      d.contributes_keys.push_back(key);

  d.id = d.publisher + "." + d.name;
  d.path = path_text(folder);
  d.kind = ExtensionKind::node;
  std::tie(d.source, d.builtin) = classify_extension_location(app, folder);
  return d;
}

std::vector<DiscoveredExtension> scan_extensions(const App& app,
                                                 const std::vector<fs::path>& search_paths) {
  const auto skip = skip_set();
  // The extension folders in search order, then in listing order.
  std::vector<fs::path> folders;
  for (const auto& dir : search_paths) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
      continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec)
        break;
      std::error_code entry_ec;
      // A link to a folder is not an extension folder.
      if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec) || entry_ec)
        continue;
      const std::string file_name = it->path().filename().string();
      if (std::any_of(std::begin(kStagingPrefixes), std::end(kStagingPrefixes),
                      [&](std::string_view p) { return file_name.starts_with(p); }))
        continue;
      folders.push_back(dir / it->path().filename());
    }
  }
  // Manifests are read in parallel; the newest-version rule then runs in search order, so the
  // first of two equal versions is still the one kept.
  std::vector<std::optional<DiscoveredExtension>> records(folders.size());
  tbb::parallel_for(std::size_t{0}, folders.size(), [&](std::size_t i) {
    const fs::path& folder = folders[i];
    auto record = something_at(folder / "tarn.toml") ? read_tarn_toml_extension(app, folder)
                                                     : read_package_json_extension(app, folder);
    if (record)
      records[i] = std::move(*record);
  });
  std::map<std::string, DiscoveredExtension> found; // keyed and ordered by id bytes
  for (auto& record : records) {
    if (!record || skip.contains(record->id) || record->id.starts_with("anysphere.cursor") ||
        record->id.starts_with("cursor."))
      continue;
    auto [pos, inserted] = found.try_emplace(record->id, *record);
    if (!inserted && extensions::compare_versions(record->version, pos->second.version))
      pos->second = std::move(*record);
  }
  std::vector<DiscoveredExtension> out;
  out.reserve(found.size());
  for (auto& [id, record] : found)
    out.push_back(std::move(record));
  return out;
}

} // namespace tarn::app::commands::extension_platform

namespace tarn::app::commands {
namespace {

Reply list_available_extensions(Call& call) {
  const App& app = call.app();
  const auto records =
      extension_platform::scan_extensions(app, extension_platform::extension_search_paths(app));
  return json::to_json_string(records);
}

} // namespace

void register_extension_platform(CommandTable& table, App&) {
  table.async("list_available_extensions", list_available_extensions);
}

} // namespace tarn::app::commands

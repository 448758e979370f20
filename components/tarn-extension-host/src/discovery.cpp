// Extension discovery: the search folders' listings, the two manifest readers with their checks
// that a named entry lies inside its extension, and the newest-version rule of the scan. A
// manifest over 8 MiB is not read at all (it is logged and its folder dropped); a package.json is
// read for its few members without a tree of the rest, and manifests over 1 MiB are parsed one at
// a time, so a scan's memory stays near what the folders' manifests give.
#include "tarn/extension_host/discovery.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <tbb/parallel_for.h>

#include "common.hpp"
#include "package_fields.hpp"
#include "tarn/extensions/folders.hpp"
#include "tarn/extensions/manifest.hpp"
#include "tarn/extensions/tarn_toml.hpp"
#include "tarn/extensions/text.hpp"
#include "tarn/extensions/version.hpp"
#include "tarn/log.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"

namespace tarn::extension_host {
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

std::set<std::string, std::less<>> skip_set(const PlatformConfig& config) {
  const std::string_view text =
      config.disabled_ids ? std::string_view(*config.disabled_ids) : kDefaultDisabled;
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
// one whose resolved path leaves the resolved extension folder, counts as missing. `root` is the
// resolved extension folder.
bool exists_inside_root(const fs::path& root, const std::string& name) {
  const fs::path relative(name);
  // A name holding a NUL would be looked up cut short: it names no file.
  if (relative.is_absolute() || holds_nul(name))
    return false;
  // The common name ("out/extension.js") is followed one component at a time from the resolved
  // folder: with no link, "." or ".." on the way its resolved path is that walk, inside the
  // folder. Anything else is resolved in full.
  fs::path walked = root;
  bool plain = true;
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "..") {
      plain = false;
      break;
    }
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0)
      return false; // missing, or a file on the way
    if (S_ISLNK(st.st_mode)) {
      plain = false;
      break;
    }
  }
  if (plain)
    return true;
  std::error_code ec;
  const fs::path target = fs::canonical(root / relative, ec);
  if (ec)
    return false;
  return starts_with_dir(target, root);
}

bool exists_inside(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  return !ec && exists_inside_root(root, name);
}

// Manifests past this size are parsed one at a time across the process, and the memory a parse
// took is handed back to the system once its results are gone: the scan reads folders in
// parallel, a large manifest's parse costs many times its text, and each of the scan's threads
// has a malloc arena of its own that would keep that memory.
constexpr std::size_t kLargeManifestBytes = 1 << 20;

std::mutex& large_manifest_mutex() {
  static std::mutex m;
  return m;
}

class LargeParse {
public:
  LargeParse() = default;
  explicit LargeParse(std::mutex& m) : lock_(m) {}
  LargeParse(LargeParse&&) = default;
  LargeParse& operator=(LargeParse&&) = delete;
  ~LargeParse() {
    if (lock_.owns_lock())
      ::malloc_trim(0);
  }

private:
  std::unique_lock<std::mutex> lock_;
};

// A manifest's text, as extensions::read_text_file gives it, read only when it is at most
// kMaxManifestBytes long (on the descriptor read, whatever a listing said). The parse of a large
// one is held from here until this is dropped, after the text and what was parsed from it.
struct ManifestText {
  LargeParse large;
  std::string text;
};
std::expected<ManifestText, extensions::Error> read_manifest(const fs::path& file) {
  auto bytes = read_whole_file(file, extensions::kMaxManifestBytes);
  if (!bytes && bytes.error() == EFBIG) {
    const std::string text = std::string(extensions::kManifestTooLarge) + ": " + path_text(file);
    log::warn(kPlatformLogTarget, "{}", text);
    return std::unexpected(extensions::Error(text));
  }
  if (!bytes)
    return std::unexpected(extensions::Error("failed to read " + file.string(),
                                             extensions::Error(read_error_text(bytes.error()))));
  auto text = extensions::decode_utf8_text(*bytes);
  if (!text)
    return std::unexpected(std::move(text.error()));
  if (text->size() > kLargeManifestBytes)
    return ManifestText{LargeParse(large_manifest_mutex()), std::move(*text)};
  return ManifestText{LargeParse(), std::move(*text)};
}

// The two folders that classify an extension's location, looked up once per scan.
struct Locations {
  fs::path builtin;
  fs::path user;
  explicit Locations(const PlatformConfig& config)
      : builtin(builtin_extensions_dir(config)), user(extensions::extensions_dir()) {}
};

std::pair<std::string, bool> classify_in(const Locations& l, const fs::path& folder) {
  if (starts_with_dir(folder, l.builtin))
    return {"builtin", true};
  if (starts_with_dir(folder, l.user))
    return {"user", false};
  return {"external", false};
}

std::expected<DiscoveredExtension, std::string> tarn_toml_record(const Locations& loc,
                                                                 const fs::path& folder,
                                                                 const fs::path& file,
                                                                 std::string_view text) {
  auto manifest = extensions::TarnTomlManifest::deserialize(text);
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
  std::tie(d.source, d.builtin) = classify_in(loc, folder);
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

std::expected<DiscoveredExtension, std::string> read_tarn_toml_in(const Locations& loc,
                                                                  const fs::path& folder) {
  const fs::path file = folder / "tarn.toml";
  auto text = read_manifest(file);
  if (!text)
    return std::unexpected("read " + path_text(file) + ": " + text.error().message());
  return tarn_toml_record(loc, folder, file, text->text);
}

std::expected<DiscoveredExtension, std::string> package_json_record(const Locations& loc,
                                                                    const fs::path& folder,
                                                                    const fs::path& file,
                                                                    std::string_view text) {
  auto fields = read_package_fields(text);
  if (!fields)
    return std::unexpected("parse " + path_text(file) + ": " + fields.error().message());

  // A member of the wrong JSON type counts as absent.
  DiscoveredExtension d;
  if (!fields->name)
    return std::unexpected("manifest missing 'name' in " + path_text(file));
  d.publisher = fields->publisher.value_or("unknown");
  d.name = *fields->name;
  d.display_name = fields->display_name.value_or(*fields->name);
  d.version = fields->version.value_or("0.0.0");
  d.main = fields->main;
  d.browser = fields->browser;

  if (const auto& entry = d.main ? d.main : d.browser) {
    fs::path js(*entry);
    js.replace_extension("js");
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec || (!exists_inside_root(root, *entry) && !exists_inside_root(root, js.string())))
      return std::unexpected("entry '" + *entry + "' missing for extension " + d.publisher + "." +
                             d.name);
  }

  d.activation_events = std::move(fields->activation_events);
  d.contributes_keys = std::move(fields->contributes_keys);

  d.id = d.publisher + "." + d.name;
  d.path = path_text(folder);
  d.kind = ExtensionKind::node;
  std::tie(d.source, d.builtin) = classify_in(loc, folder);
  return d;
}

std::expected<DiscoveredExtension, std::string> read_package_json_in(const Locations& loc,
                                                                     const fs::path& folder) {
  const fs::path file = folder / "package.json";
  auto text = read_manifest(file);
  if (!text)
    return std::unexpected("read " + path_text(file) + ": " + text.error().outermost());
  return package_json_record(loc, folder, file, text->text);
}

} // namespace

std::pair<std::string, bool> classify_extension_location(const PlatformConfig& config,
                                                         const fs::path& folder) {
  return classify_in(Locations(config), folder);
}

std::expected<DiscoveredExtension, std::string>
read_package_json_extension(const PlatformConfig& config, const fs::path& folder) {
  return read_package_json_in(Locations(config), folder);
}

std::vector<DiscoveredExtension> scan_extensions(const PlatformConfig& config,
                                                 const std::vector<fs::path>& search_paths) {
  const Locations loc(config);
  const auto skip = skip_set(config);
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
    auto record = something_at(folder / "tarn.toml") ? read_tarn_toml_in(loc, folder)
                                                     : read_package_json_in(loc, folder);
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

} // namespace tarn::extension_host

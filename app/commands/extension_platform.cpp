// The extension platform: discovery, the init data, the Node.js and host-script lookups, the
// platform status, the bootstrap with its WebAssembly loading thread, and the commands
// `list_available_extensions`, `extension_platform_init_data` and `extension_platform_bootstrap`.
#include "commands/extension_platform.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <tbb/parallel_for.h>

#include "codecs/reply.hpp"
#include "commands/ext_host.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/resources.hpp"
#include "tarn/extensions/folders.hpp"
#include "tarn/extensions/tarn_toml.hpp"
#include "tarn/extensions/text.hpp"
#include "tarn/extensions/version.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/write.hpp"
#include "tarn/log.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/process/process.hpp"
#include "tarn/utf8.hpp"
#include "tarn/uuid.hpp"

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

namespace {

// The two folders that classify an extension's location, looked up once per scan.
struct Locations {
  fs::path builtin;
  fs::path user;
  explicit Locations(const App& app)
      : builtin(builtin_extensions_dir(app)), user(extensions::extensions_dir()) {}
};

std::pair<std::string, bool> classify_in(const Locations& l, const fs::path& folder) {
  if (starts_with_dir(folder, l.builtin))
    return {"builtin", true};
  if (starts_with_dir(folder, l.user))
    return {"user", false};
  return {"external", false};
}

std::expected<DiscoveredExtension, std::string> read_tarn_toml_in(const Locations& loc,
                                                                  const fs::path& folder);
std::expected<DiscoveredExtension, std::string> read_package_json_in(const Locations& loc,
                                                                     const fs::path& folder);

} // namespace

std::pair<std::string, bool> classify_extension_location(const App& app, const fs::path& folder) {
  return classify_in(Locations(app), folder);
}

std::expected<DiscoveredExtension, std::string> read_tarn_toml_extension(const App& app,
                                                                         const fs::path& folder) {
  return read_tarn_toml_in(Locations(app), folder);
}

std::expected<DiscoveredExtension, std::string>
read_package_json_extension(const App& app, const fs::path& folder) {
  return read_package_json_in(Locations(app), folder);
}

namespace {

std::expected<DiscoveredExtension, std::string> read_tarn_toml_in(const Locations& loc,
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

std::expected<DiscoveredExtension, std::string> read_package_json_in(const Locations& loc,
                                                                     const fs::path& folder) {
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
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec || (!exists_inside_root(root, *entry) && !exists_inside_root(root, js.string())))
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
  std::tie(d.source, d.builtin) = classify_in(loc, folder);
  return d;
}

} // namespace

std::vector<DiscoveredExtension> scan_extensions(const App& app,
                                                 const std::vector<fs::path>& search_paths) {
  const Locations loc(app);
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

// --- Identifiers and time stamps ----------------------------------------------------------------

std::string uuid_v4() {
  return random_uuid_v4();
}

std::string rfc3339_utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) // a clock before 1970 reads as the epoch
    ts = {};
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (const long ns = ts.tv_nsec; ns != 0) {
    char frac[32];
    if (ns % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03ld", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      std::snprintf(frac, sizeof frac, ".%06ld", ns / 1'000);
    else
      std::snprintf(frac, sizeof frac, ".%09ld", ns);
    out += frac;
  }
  return out + "+00:00";
}

// --- Init data ----------------------------------------------------------------------------------

std::string to_slash_path(std::string_view text) {
  if (text.size() > 3 && text.starts_with("\\\\?\\"))
    text.remove_prefix(4);
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  if (!out.starts_with('/'))
    out.insert(out.begin(), '/');
  return out;
}

std::optional<InitDataExtension> to_init_data_extension(const DiscoveredExtension& e) {
  if (e.kind == ExtensionKind::wasm || (!e.main && !e.browser))
    return std::nullopt;
  InitDataExtension out;
  if (auto text = extensions::read_text_file(fs::path(e.path) / "package.json"))
    if (auto v = json::parse(*text))
      out.package_json = std::move(*v);
  out.identifier.id = e.id;
  out.extension_location = {"file", to_slash_path(e.path), ""};
  out.is_builtin = e.builtin;
  out.is_under_development = false;
  out.target_platform = "undefined";
  return out;
}

std::vector<InitDataExtension> init_data_extensions(const std::vector<DiscoveredExtension>& list) {
  // Each entry reads its manifest again; they are read in parallel, kept in list order.
  std::vector<std::optional<InitDataExtension>> entries(list.size());
  tbb::parallel_for(std::size_t{0}, list.size(),
                    [&](std::size_t i) { entries[i] = to_init_data_extension(list[i]); });
  std::vector<InitDataExtension> out;
  out.reserve(list.size());
  for (auto& d : entries)
    if (d)
      out.push_back(std::move(*d));
  return out;
}

ExtensionHostInitData build_init_data(const std::vector<InitDataExtension>& exts) {
  const fs::path storage = extensions::global_storage_dir();
  const fs::path data = extensions::data_dir();
  ExtensionHostInitData d;
  d.version = "1.93.0";
  d.parent_pid = static_cast<std::uint32_t>(::getpid());
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  auto& env = d.environment;
  env.app_root = ec ? std::string(".") : path_text(cwd);
  env.app_name = "TARN";
  env.app_host = "desktop";
  env.app_uri_scheme = "tarn";
  env.app_language = "en";
  env.extension_telemetry_log_resource = {"file", "", ""};
  env.global_storage_home = {"file", to_slash_path(path_text(storage)), ""};
  env.workspace_storage_home = {"file", to_slash_path(path_text(data / "workspaceStorage")), ""};
  d.extensions = exts;
  d.telemetry_info.session_id = uuid_v4();
  d.telemetry_info.machine_id = uuid_v4();
  d.telemetry_info.sqm_id = uuid_v4();
  d.telemetry_info.dev_device_id = uuid_v4();
  d.telemetry_info.first_session_date = rfc3339_utc_now();
  d.log_level = 2;
  d.logs_location = {"file", to_slash_path(path_text(data / "logs")), ""};
  d.auto_start = true;
  d.ui_kind = 1;
  return d;
}

// --- Node.js and the host script ----------------------------------------------------------------

namespace {

// One `path --version` run serves both the probe and the version: nullopt when it could not be
// started (or did not end within its bound), else the trimmed output when usable.
std::optional<std::optional<std::string>> run_node_version(const std::string& path) {
  process::Command cmd;
  cmd.program = path;
  cmd.args = {"--version"};
  cmd.stdout_mode = process::Stdio::pipe;
  cmd.stderr_mode = process::Stdio::null;
  // A program that never answers must not hold the platform's start forever.
  auto r = process::run(cmd, {.timeout = std::chrono::seconds(20)});
  if (!r || !r->status)
    return std::nullopt;
  const auto text = trim(r->stdout_bytes);
  if (text.empty() || !valid_utf8(text))
    return std::optional<std::string>();
  return std::optional<std::string>(std::string(text));
}

} // namespace

bool probe_node_version(const std::string& path) {
  return run_node_version(path).has_value();
}

std::optional<std::string> node_version(const std::string& path) {
  auto r = run_node_version(path);
  return r ? *r : std::nullopt;
}

namespace {

// The bundled candidates in lookup order, those with nothing at their path left out.
std::vector<std::string> bundled_node_candidates(const App& app) {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("TARN_NODE_BINARY"); env && valid_utf8(env))
    candidates.emplace_back(env);
  for (const char* rel : {"node/node", "bin/node", "node"})
    if (auto p = resolve_resource_path(app, rel))
      candidates.push_back(p->string());
#ifdef TARN_DEV_SOURCE_DIR
  candidates.push_back((fs::path(TARN_DEV_SOURCE_DIR) / "bin" / "node").string());
#endif
  std::erase_if(candidates, [](const std::string& c) {
    return c.empty() || !valid_utf8(c) || !something_at(c);
  });
  return candidates;
}

} // namespace

std::string likely_node_runtime_path(const App& app) {
  auto candidates = bundled_node_candidates(app);
  return candidates.empty() ? std::string("node") : std::move(candidates.front());
}

std::expected<NodeRuntime, std::string> find_node_runtime(const App& app) {
  for (const auto& c : bundled_node_candidates(app))
    if (auto v = run_node_version(c))
      return NodeRuntime{c, std::move(*v), "bundled", true};
  // Then the executable search path; "node.exe" and "node" are one name here.
  if (auto v = run_node_version("node"))
    return NodeRuntime{"node", std::move(*v), "system", false};
  return std::unexpected(std::string(kNodeNotFound));
}

fs::path extension_host_script_path(const App& app) {
  auto p = resolve_resource_path(app, "extension-host/server.cjs");
  if (p && something_at(*p))
    return *p;
#ifdef TARN_DEV_SOURCE_DIR
  return fs::path(TARN_DEV_SOURCE_DIR) / "extension-host" / "server.cjs";
#else
  return p ? *p : fs::path("extension-host/server.cjs");
#endif
}

// --- Platform status and bootstrap --------------------------------------------------------------

std::expected<std::string, std::string>
platform_status(const App& app, ext_host::ExtensionPlatformSupervisor& sup) {
  auto s = sup.status();
  if (!s)
    return std::unexpected(s.error());
  const auto count = scan_extensions(app, extension_search_paths(app)).size();
  std::string out;
  json::Writer w(out);
  w.begin_object(); // keys in byte order
  w.key("extensionCount").unsigned_int(std::min<std::size_t>(count, UINT32_MAX));
  w.key("port");
  s->port ? w.unsigned_int(*s->port) : w.null();
  w.key("restartCount").unsigned_int(s->restart_count);
  w.key("running").boolean(s->running);
  w.key("sessionId");
  s->session_id ? w.string(*s->session_id) : w.null();
  w.key("totalCrashes").unsigned_int(s->total_crashes);
  w.key("uptimeSecs");
  s->uptime_secs ? w.unsigned_int(*s->uptime_secs) : w.null();
  w.end_object();
  return out;
}

namespace {

constexpr std::string_view kPlatformTarget = "tarn_lib::commands::extension_platform";

void write_optional(json::Writer& w, const std::optional<std::string>& s) {
  s ? w.string(*s) : w.null();
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list)
    w.string(s);
  w.end_array();
}

} // namespace

void extension_platform_setup(App& app, std::vector<DiscoveredExtension> list,
                              std::shared_ptr<WasmExtensionLoader> loader, std::size_t count) {
  for (const auto& e : list)
    if (auto error = loader->load_extension(e))
      log::warn(kPlatformTarget, "[platform] failed to load WASM ext {}: {}", e.id, *error);
  log::info(kPlatformTarget, "[platform] {} WASM extensions loaded, emitting ready event", count);
  app.emit_event_json("tarn-wasm-extensions-ready", std::to_string(count));
}

std::expected<std::string, std::string> bootstrap(App& app,
                                                  ext_host::ExtensionPlatformSupervisor& sup,
                                                  std::shared_ptr<WasmExtensionLoader> loader) {
  const auto records = scan_extensions(app, extension_search_paths(app));
  auto init_json = write_extension_host_init_data(build_init_data(init_data_extensions(records)));
  if (!init_json)
    return std::unexpected(init_json.error());
  // The start looks the runtime up (a live host keeps the one it runs on) and takes this scan for
  // the init data, so neither Node's version run nor the scan is repeated.
  auto started = sup.start_scanned(app, &records);
  if (!started)
    return std::unexpected(started.error());
  const auto* runtime = &started->runtime;
  const auto port = &started->port;

  std::vector<DiscoveredExtension> wasm;
  for (const auto& e : records)
    if (e.kind == ExtensionKind::wasm && e.wasm_binary)
      wasm.push_back(e);
  if (!wasm.empty()) {
    const std::size_t n = wasm.size();
    log::info(kPlatformTarget, "[platform] loading {} WASM extensions in background", n);
    std::thread([&app, list = std::move(wasm), loader = std::move(loader), n]() mutable {
      pthread_setname_np(pthread_self(), "wasm-ext-setup");
      extension_platform_setup(app, std::move(list), std::move(loader), n);
    }).detach();
  }

  std::string out;
  json::Writer w(out);
  w.begin_object(); // keys in byte order
  w.key("builtinExtensionsDir").string(path_text(builtin_extensions_dir(app)));
  w.key("extensions").begin_array();
  for (const auto& e : records) {
    w.begin_object();
    w.key("activationEvents");
    write_strings(w, e.activation_events);
    w.key("browser");
    write_optional(w, e.browser);
    w.key("contributes");
    write_strings(w, e.contributes_keys);
    w.key("id").string(e.id);
    w.key("kind").string(e.kind == ExtensionKind::wasm ? "wasm" : "node");
    w.key("location").string(e.path);
    w.key("main");
    write_optional(w, e.main);
    w.key("name").string(e.display_name);
    w.key("version").string(e.version);
    w.key("wasmBinary");
    write_optional(w, e.wasm_binary);
    w.end_object();
  }
  w.end_array();
  w.key("globalStorageDir").string(path_text(extensions::global_storage_dir()));
  w.key("initDataJson").string(*init_json);
  w.key("runtime").begin_object();
  w.key("bundled").boolean(runtime->bundled);
  w.key("path").string(runtime->path);
  w.key("source").string(runtime->source);
  w.key("version");
  write_optional(w, runtime->version);
  w.end_object();
  w.key("serverScript").string(path_text(extension_host_script_path(app)));
  w.key("sessionKind").string("local");
  w.key("transport").begin_object();
  w.key("endpoint").string("ws://127.0.0.1:" + std::to_string(*port) + "/");
  w.key("kind").string("websocket");
  w.end_object();
  w.key("userExtensionsDir").string(path_text(extensions::extensions_dir()));
  w.end_object();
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

Reply extension_platform_init_data(Call& call) {
  const App& app = call.app();
  const auto records =
      extension_platform::scan_extensions(app, extension_platform::extension_search_paths(app));
  auto text = write_extension_host_init_data(
      extension_platform::build_init_data(extension_platform::init_data_extensions(records)));
  if (!text)
    return std::unexpected(text.error());
  return reply_string(*text);
}

// Stands in for the WebAssembly runtime in a build without it: every load fails.
class NoWasmRuntime final : public extension_platform::WasmExtensionLoader {
public:
  std::optional<std::string> load_extension(const extensions::DiscoveredExtension&) override {
    return std::string("WebAssembly runtime not built");
  }
};

Reply extension_platform_bootstrap(Call& call) {
  using ext_host::ExtensionPlatformSupervisor;
  auto sup = TARN_TRY(call.state<ExtensionPlatformSupervisor>("supervisor"));
  std::shared_ptr<extension_platform::WasmExtensionLoader> loader =
      call.app().states().try_get<extension_platform::WasmExtensionLoader>();
  if (!loader)
    loader = std::make_shared<NoWasmRuntime>();
  return extension_platform::bootstrap(call.app(), *sup, std::move(loader));
}

} // namespace

void register_extension_platform(CommandTable& table, App&) {
  table.async("list_available_extensions", list_available_extensions);
  table.async("extension_platform_init_data", extension_platform_init_data);
  table.async("extension_platform_bootstrap", extension_platform_bootstrap);
}

} // namespace tarn::app::commands

// Extension package commands: the installed list, the two install roads and uninstall, the
// marketplace search, and the contributions view of one extension's manifest.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include <tbb/parallel_for.h>

#include "codecs/decode.hpp"
#include "codecs/extensions.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/resources.hpp"
#include "tarn/ascii.hpp"
#include "tarn/extension_host/discovery.hpp"
#include "tarn/extensions/contributions.hpp"
#include "tarn/extensions/folders.hpp"
#include "tarn/extensions/install/download.hpp"
#include "tarn/extensions/install/vsix.hpp"
#include "tarn/extensions/marketplace/search.hpp"
#include "tarn/extensions/sanitize.hpp"
#include "tarn/json/read.hpp"
#include "tarn/log.hpp"
#include "tarn/memory_room.hpp"
#include "tarn/nul_text.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"

namespace tarn::app::commands::extensions {

namespace ext = tarn::extensions;

// One point of the view: its manifest key, its number of items and one display text per item.
struct ContributionPointSummary {
  // Copied out of the point as an owned string, so the summary does not depend on the point it was
  // made from.
  std::string kind;
  // May differ from the length of details. A menu with three items adds 3 here but one text, and a
  // record without a title adds 1 here but no text.
  std::uint64_t count = 0;
  std::vector<std::string> details;
};

namespace {

// Fills the summary from a flat list: one text per record, in list order. The count is assigned
// rather than added, so this expects a fresh summary and must run at most once on it.
template <class R, class F>
void add_details(ContributionPointSummary& s, const std::vector<R>& list, F text) {
  s.count = list.size();
  for (const auto& r : list)
    s.details.push_back(text(r));
}

// Fills the summary from grouped records by adding up the groups. Groups of 2 and 3 records give a
// count of 5 and five texts. The group's name is dropped, and an empty group leaves no trace.
template <class R, class F>
void add_grouped(ContributionPointSummary& s, const ext::Grouped<R>& groups, F text) {
  for (const auto& [group, list] : groups) {
    s.count += list.size();
    for (const auto& r : list)
      s.details.push_back(text(r));
  }
}

} // namespace

// Turns one contribution point into the row shown to the caller. Each alternative of the content
// variant has its own case that picks which field serves as the display text.
ContributionPointSummary contribution_point_summary(const ext::ContributionPoint& point) {
  ContributionPointSummary s;
  s.kind = std::string(point.kind());
  // The case numbers are positions in the variant, so they must follow its declaration. Inserting
  // or reordering alternatives shifts them, and where two neighbours both have the field used here
  // the compiler would not notice. An index without a case keeps the kind, a count of 0 and no
  // texts.
  switch (point.content.index()) {
  case 0:
    // The lambdas return by value, so the text stored in the summary is a copy and the point stays
    // unchanged.
    add_details(s, std::get<0>(point.content), [](auto& r) { return r.title; });
    break;
  case 1:
    add_details(s, std::get<1>(point.content), [](auto& r) { return r.command; });
    break;
  case 2:
    add_details(s, std::get<2>(point.content), [](auto& r) { return r.id; });
    break;
  case 3:
    add_details(s, std::get<3>(point.content), [](auto& r) { return r.scope_name; });
    break;
  case 4:
    add_details(s, std::get<4>(point.content), [](auto& r) { return r.label; });
    break;
  case 5:
    add_details(s, std::get<5>(point.content), [](auto& r) { return r.label; });
    break;
  case 6:
    add_details(s, std::get<6>(point.content), [](auto& r) { return r.path; });
    break;
  case 7:
    add_grouped(s, std::get<7>(point.content), [](auto& r) { return r.id; });
    break;
  case 8:
    add_grouped(s, std::get<8>(point.content), [](auto& r) { return r.title; });
    break;
  case 9: // one detail per menu, also for a menu without items
    for (const auto& [menu, items] : std::get<9>(point.content)) {
      // The count covers the items while the text names the menu, so two menus with 4 and 0 items
      // give a count of 4 and two texts.
      s.count += items.size();
      s.details.push_back(menu);
    }
    break;
  case 10: // records without a title count but give no text
    for (const auto& r : std::get<10>(point.content)) {
      ++s.count;
      if (r.title)
        s.details.push_back(*r.title);
    }
    break;
  case 11:
    add_details(s, std::get<11>(point.content), [](auto& r) { return r.label; });
    break;
  case 12:
    add_details(s, std::get<12>(point.content), [](auto& r) { return r.type; });
    break;
  case 13:
    add_details(s, std::get<13>(point.content), [](auto& r) { return r.name; });
    break;
  case 14:
    add_details(s, std::get<14>(point.content), [](auto& r) { return r.title; });
    break;
  }
  return s;
}

// The Tag argument carries only the type, which lets each record type have its own overload under
// this one name. The three strings are the JSON keys, so renaming one changes the answer the
// caller sees.
const json::RecordSpec<ContributionPointSummary>& record_spec(json::Tag<ContributionPointSummary>) {
  using R = ContributionPointSummary;
  // Built on the first call and shared afterwards. The language makes this initialisation safe
  // when several threads arrive at once.
  static const auto spec = json::RecordSpec<R>("ContributionPointSummary")
                               .required("kind", &R::kind)
                               .required("count", &R::count)
                               .required("details", &R::details);
  return spec;
}

} // namespace tarn::app::commands::extensions

namespace tarn::app::commands::extensions {

// Describes a freshly installed extension; both install roads build their answer here. An empty
// display name falls back to the plain name. The folder goes through utf8_lossy because a path on
// disk need not be valid UTF-8, while the answer is JSON text.
InstalledExtensionInfo installed_extension_info(const ext::ExtensionManifest& manifest,
                                                const std::filesystem::path& folder) {
  return InstalledExtensionInfo{
      .id = manifest.extension_id(),
      .name = manifest.display_name.empty() ? manifest.name : manifest.display_name,
      .version = manifest.version,
      .path = utf8_lossy(folder.string()),
  };
}

} // namespace tarn::app::commands::extensions

namespace tarn::app::commands {
namespace {

namespace fs = std::filesystem;
namespace ext = tarn::extensions;
namespace mp = tarn::extensions::marketplace;
using extensions::installed_extension_info;

constexpr const char* kLog = "tarn_lib::commands::extensions";

// Lists the extension folders, then reads their manifests in parallel. A folder whose manifest
// gives no extension is left out silently, so one broken package does not fail the whole list. The
// order is that of the directory iterator, which is not sorted.
Reply list_installed_extensions(Call& call) {
  const fs::path dir = ext::extensions_dir();
  std::error_code ec;
  // No extensions folder means nothing is installed yet, which is an empty list and not an error.
  if (!fs::exists(dir, ec))
    return std::string("[]");
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected("readdir: " + os_error_text(ec.value()));
  std::vector<fs::path> folders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return std::unexpected("readdir: " + os_error_text(ec.value()));
    const std::string name = it->path().filename().string();
    // Entries carrying the staging or retired prefix are not reported as installed extensions.
    if (!name.starts_with(ext::kStagingPrefix) && !name.starts_with(ext::kRetiredPrefix))
      folders.push_back(it->path());
  }
  // Manifests are read in parallel; the answer keeps the listing's order.
  const auto config = extension_platform_config(call.app());
  // One slot per folder, sized before the loop starts. Each task writes only its own index, so no
  // lock is needed and the vector never moves while tasks run.
  std::vector<std::optional<InstalledExtensionInfo>> read(folders.size());
  tbb::parallel_for(std::size_t{0}, folders.size(), [&](std::size_t i) {
    if (auto found = tarn::extension_host::read_package_json_extension(config, folders[i]))
      read[i] = InstalledExtensionInfo{found->id, found->display_name, found->version, found->path};
  });
  std::vector<InstalledExtensionInfo> list;
  // Drops the slots that stayed empty and keeps the others in folder order: slots A, none, C
  // become A, C.
  for (auto& r : read)
    if (r)
      list.push_back(std::move(*r));
  return json::to_json_string(list);
}

// Installs from a .vsix file on disk. The answer describes the folder named after the sanitized id
// inside the extensions folder.
Reply install_extension(Call& call) {
  const auto vsix_path = TARN_TRY(decode_arg_string(call, "vsixPath"));
  // The operating system's path calls stop at a NUL byte, so a path holding one would name a
  // different file than the text says. It is refused before the disk is touched.
  if (holds_nul(vsix_path))
    return std::unexpected("install: failed to open .vsix file: " + std::string(kPathNulText));
  std::error_code ec;
  // Tested ahead of the install so that a missing file gets its own message instead of an
  // "install: " error.
  if (!fs::exists(vsix_path, ec))
    return std::unexpected("VSIX not found: " + vsix_path);
  const fs::path dir = ext::extensions_dir();
  auto manifest = ext::install_vsix(vsix_path, dir);
  if (!manifest)
    return std::unexpected("install: " + manifest.error().message());
  // The id was checked by the install itself.
  const std::string id = ext::sanitize_extension_id(manifest->extension_id()).value_or("");
  const fs::path folder = dir / id;
  log::info(kLog, "installed extension {} to {}", id, folder.string());
  return json_reply_installed_extension(installed_extension_info(*manifest, folder));
}

// Unpacks, validates and installs a package file that the caller owns; it does not delete the
// file. Nothing is installed unless the verdict is still valid after the id check. Without an
// expected id, that check is skipped.
Reply install_from_package(const fs::path& temp, const std::optional<std::string>& expected_id) {
  auto package = ext::unpack_vsix(temp);
  if (!package)
    return std::unexpected("unpack vsix: " + package.error().message());
  auto verdict = ext::validate_vsix(*package);
  // The expected id is held against the id the installed package will be discovered under.
  if (expected_id && !package->refusal) {
    const std::string discovered = ext::discovered_id(*package);
    // ASCII case is ignored, so "Foo.Bar" satisfies an expected "foo.bar".
    if (!tarn::ascii_iequal(discovered, *expected_id)) {
      verdict.errors.push_back("package id '" + discovered + "' does not match expected '" +
                               *expected_id + "'");
      // The test below looks at this flag and not at the error list, so adding the error alone
      // would let the package through.
      verdict.valid = false;
    }
  }
  if (!verdict.valid) {
    std::string joined;
    // Joins all the errors into one line; errors "a" and "b" become "a; b".
    for (const auto& e : verdict.errors)
      joined += (joined.empty() ? "" : "; ") + e;
    return std::unexpected("vsix validation failed: " + joined);
  }
  auto installed = ext::install_unpacked(*package, ext::extensions_dir());
  if (!installed)
    return std::unexpected("install: " + installed.error().message());
  log::info(kLog, "installed extension {} to {}", package->manifest.extension_id(),
            installed->folder.string());
  return json_reply_installed_extension(
      installed_extension_info(installed->manifest, installed->folder));
}

// Downloads to a temporary file and hands it to install_from_package. Keeping the install in a
// separate function means each of its early returns comes back here, so the file is removed on
// success and failure alike.
Reply install_extension_from_url(Call& call) {
  const auto url = TARN_TRY(decode_arg_string(call, "url"));
  const auto expected_id = TARN_TRY(decode_arg_opt_string(call, "expectedId"));
  log::info(kLog, "downloading extension from {}", url);
  auto temp = ext::download_vsix(url);
  if (!temp)
    return std::unexpected(temp.error());
  Reply reply = install_from_package(*temp, expected_id);
  // With an error code the removal does not throw, and a failed removal leaves the reply as it
  // was.
  std::error_code ec;
  fs::remove(*temp, ec);
  return reply;
}

Reply uninstall_extension(Call& call) {
  const auto id = TARN_TRY(decode_arg_string(call, "extensionId"));
  // The id is sanitized before it is joined to the folder; only the sanitized form is used as a
  // path. The caller's own text is kept for the message and the log.
  auto sanitized = ext::sanitize_extension_id(id);
  if (!sanitized)
    return std::unexpected(sanitized.error().message());
  const fs::path dir = ext::extensions_dir();
  std::error_code ec;
  // symlink_status looks at the entry itself and does not follow it, so a link whose target is
  // gone still counts as installed and can be uninstalled.
  if (!fs::exists(fs::symlink_status(dir / *sanitized, ec)))
    return std::unexpected("not installed: " + id);
  if (auto ok = ext::uninstall(dir, *sanitized); !ok)
    return std::unexpected("remove: " + ok.error().message());
  log::info(kLog, "uninstalled {}", id);
  return reply_null();
}

// Answers one page of results with a fixed size of 20. The client comes from the state that
// register_extensions puts in place.
Reply extension_search_marketplace(Call& call) {
  auto query = TARN_TRY(decode_arg_string(call, "query"));
  const auto page = TARN_TRY(decode_arg_u32(call, "page"));
  auto state = TARN_TRY(call.state<mp::MarketplaceClientState>("state"));
  auto items = mp::search_items(*state, {.query = std::move(query), .page = page, .size = 20});
  if (!items)
    return std::unexpected("marketplace search: " + items.error());
  return mp::write_search_items(*items);
}

// The marketplace's API root: built in, or under --headless the test variable
// TARN_MARKETPLACE_URL.
std::string marketplace_base_url(const App& app) {
  // The variable is read only in headless mode. When it is set, its text is used as it stands,
  // even if empty.
  if (app.headless())
    if (const char* url = std::getenv("TARN_MARKETPLACE_URL"))
      return url;
  return std::string(mp::kDefaultBaseUrl);
}

// Reads the manifest, checks its encoding and the available memory, parses it, and summarises each
// contribution point in collection order. The prefixes "read package.json" and "parse
// package.json" tell the caller which stage failed.
Reply extension_get_contributions(Call& call) {
  auto dir = TARN_TRY(decode_arg_string(call, "extensionDir"));
  if (holds_nul(dir))
    return std::unexpected("read package.json: " + std::string(kPathNulText));
  // The folder is used as given; a separator is added unless it already ends in one.
  if (!dir.empty() && !dir.ends_with('/') && !dir.ends_with('\\'))
    dir += '/';
  // An empty folder text gets no separator, so the bare file name is opened relative to the
  // process's working directory.
  auto text = tarn::read_whole_file(dir + "package.json");
  if (!text)
    return std::unexpected("read package.json: " + read_error_text(text.error()));
  if (!valid_utf8(*text))
    return std::unexpected(std::string("read package.json: stream did not contain valid UTF-8"));
  // The parsed tree costs far more than its text (about 90 bytes a byte for a long list of small
  // numbers): that room is asked for before the tree is built.
  constexpr std::uint64_t kTreeBytesPerTextByte = 96;
  // A manifest of 1 MiB asks for 96 MiB here. The size is widened to 64 bits first so that the
  // product does not wrap where size_t is 32 bits.
  if (!can_hold(std::uint64_t{text->size()} * kTreeBytesPerTextByte))
    return std::unexpected("read package.json: " + read_error_text(ENOMEM));
  // Strict: a byte-order mark is not stripped, so a file that starts with one fails here.
  auto manifest = json::parse(*text);
  if (!manifest)
    return std::unexpected("parse package.json: " + manifest.error().message());
  std::vector<extensions::ContributionPointSummary> summaries;
  for (const auto& point : tarn::extensions::collect_contributions(*manifest))
    summaries.push_back(extensions::contribution_point_summary(point));
  return json::to_json_string(summaries);
}

} // namespace

// Creates the marketplace client once and shares it through the app's states, where the search
// command looks it up. The base URL is settled here, so changing the test variable later has no
// effect on this client.
void register_extensions(CommandTable& table, App& app) {
  app.states().manage(std::make_shared<mp::MarketplaceClientState>(
      mp::MarketplaceClient::create(marketplace_base_url(app))));
  table.async("list_installed_extensions", list_installed_extensions);
  table.async("install_extension", install_extension);
  table.async("install_extension_from_url", install_extension_from_url);
  table.async("uninstall_extension", uninstall_extension);
  table.async("extension_search_marketplace", extension_search_marketplace);
  table.async("extension_get_contributions", extension_get_contributions);
}

} // namespace tarn::app::commands

// Reading, validating and installing VSIX packages on our ZIP reader.
#include "tarn/extensions/install/vsix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "staging.hpp"
#include "tarn/ascii.hpp"
#include "tarn/extensions/sanitize.hpp"
#include "tarn/extensions/tarn_toml.hpp"
#include "tarn/extensions/text.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/archive/zip.hpp"

namespace tarn::extensions {
namespace fs = std::filesystem;
using install_detail::os_error;
using install_detail::Staging;
using workspace::ZipEntry;
using workspace::ZipReader;

namespace {

// The match is case-sensitive, and the trailing slash keeps a name such as "extensions/x" from
// passing as a package file.
constexpr std::string_view kPrefix = "extension/";

// Two bytes decide, so "C:foo" counts as much as "C:/foo", while "1:x" does not.
bool has_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// The archive-level test: no NUL, no root or drive at the start, and no ".." that climbs above the
// archive's top.
bool archive_name_ok(std::string_view name) {
  // C path calls stop at a NUL, so a name holding one would be tested as one path and opened as
  // another.
  if (name.find('\0') != std::string_view::npos)
    return false;
  if (name.empty() || name.front() == '/' || name.front() == '\\' || has_drive_prefix(name))
    return false;
  // Depth is the number of folders entered so far: "a/../b" goes 1, 0, 1 and passes, while
  // "a/../../b" goes 1, 0, -1 and fails at the second "..".
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    // The end of the name acts as one more separator, so the last segment is tested like the
    // others.
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const std::string_view part = name.substr(start, i - start);
      if (part == "..") {
        if (--depth < 0)
          return false;
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      start = i + 1;
    }
  }
  return true;
}

// The relative path below "extension/" of an entry both roads may write, or nothing.
std::optional<std::string_view> writable_relative(const ZipEntry& e) {
  const std::string_view name = e.name;
  // The size test drops the "extension/" folder itself, which would leave an empty relative path.
  if (!archive_name_ok(name) || !name.starts_with(kPrefix) || name.size() <= kPrefix.size())
    return std::nullopt;
  const std::string_view rel = name.substr(kPrefix.size());
  // The archive test alone is not enough. "extension/a/../b" never climbs above the top and
  // "extension//x" starts with no slash, yet their remainders "a/../b" and "/x" are both refused
  // here.
  if (!is_safe_relative_path(rel))
    return std::nullopt;
  // The result is a view into the entry's own name, so it must not outlive the reader's entry
  // list.
  return rel;
}

Error zip_error(const workspace::ZipError& e) {
  return Error(e.message());
}

constexpr std::string_view kManifestName = "extension/package.json";
constexpr std::string_view kTarnTomlName = "extension/tarn.toml";

// An entry name as both roads compare names: "\" read as "/", empty and "." segments dropped,
// ASCII letters in lower case. Two entries with one key land on one file (or would, on a system
// that ignores case).
std::string entry_key(std::string_view name) {
  // For example, "Extension\.\Package.JSON" becomes "extension/package.json". A ".." segment is
  // copied as it stands, not resolved.
  std::string key;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const std::string_view part = name.substr(start, i - start);
      if (!part.empty() && part != ".") {
        if (!key.empty())
          key.push_back('/');
        for (char c : part)
          key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      }
      start = i + 1;
    }
  }
  return key;
}

// The entries of a package's two manifests. An entry that names one but that neither road would
// write (a folder, a name the path tests skip) is counted, yet is no manifest.
struct Manifests {
  // Both fields are positions in the reader's entries(). They are set only for entries that
  // writable_relative accepts, so a road that walks the writable entries is sure to meet them.
  std::optional<std::size_t> package_json;
  std::optional<std::size_t> tarn_toml;
};

// Goes through every entry instead of stopping at the first match, because
// "extension/package.json" and "extension/Package.json" share one key and must be refused
// together, whatever their order.
std::expected<Manifests, std::string> find_manifests(const ZipReader& zip) {
  Manifests found;
  bool package_json = false, tarn_toml = false;
  const auto& entries = zip.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string key = entry_key(entries[i].name);
    const bool is_manifest = key == kManifestName;
    if (!is_manifest && key != kTarnTomlName)
      continue;
    bool& seen = is_manifest ? package_json : tarn_toml;
    if (seen)
      return std::unexpected("duplicate manifest entry " + key);
    // Set before the write test, so an entry that is itself skipped still makes a later one with
    // the same key a duplicate.
    seen = true;
    if (!entries[i].is_dir() && writable_relative(entries[i]))
      (is_manifest ? found.package_json : found.tarn_toml) = i;
  }
  return found;
}

// A manifest over the size a scan reads is refused before it is read.
std::optional<std::string> too_large(const ZipReader& zip, const Manifests& m) {
  // The size stated in the archive is compared, so nothing has to be unpacked. A manifest of
  // exactly kMaxManifestBytes passes, and an absent tarn.toml is passed over.
  for (const auto& index : {m.package_json, m.tarn_toml})
    if (index && zip.entries()[*index].size > kMaxManifestBytes)
      return std::string(kManifestTooLarge);
  return std::nullopt;
}

// The id a tarn.toml names, or why it cannot be read.
std::expected<std::string, std::string> tarn_toml_id_of(std::string_view bytes) {
  // Failures come back as plain text because they can be kept as data: unpack_vsix stores the
  // whole result, and tarn_toml_error words it later.
  auto text = decode_utf8_text(bytes);
  if (!text)
    return std::unexpected(text.error().message());
  auto manifest = TarnTomlManifest::deserialize(*text);
  if (!manifest)
    return std::unexpected(std::move(manifest.error()));
  return std::move(manifest->extension.id);
}

// The tarn.toml check of both roads, against the manifest's id.
std::optional<std::string> tarn_toml_error(const std::expected<std::string, std::string>& toml,
                                           const std::string& package_id) {
  // An empty return means the id agrees. Callers test for a tarn.toml before coming here, since a
  // package without one has nothing to compare.
  if (!toml)
    return "invalid tarn.toml: " + toml.error();
  // ASCII case is ignored, so "Pub.Demo" in tarn.toml matches a package id of "pub.demo".
  if (!tarn::ascii_iequal(*toml, package_id))
    return "tarn.toml id '" + *toml + "' does not match package id '" + package_id + "'";
  return std::nullopt;
}

// Opens the archive and applies the package limits before anything is written.
std::expected<ZipReader, Error> open_package(const fs::path& vsix,
                                             const std::string& open_message) {
  // The two callers word this failure differently, hence the message parameter; the system's
  // reason is attached beneath it as the cause.
  auto source = workspace::open_zip_file(vsix.string());
  if (!source)
    return std::unexpected(Error(open_message, Error(source.error())));
  auto reader = ZipReader::open(std::move(*source));
  if (!reader)
    return std::unexpected(Error("failed to read .vsix as ZIP", zip_error(reader.error())));
  // Counts all entries, including those outside "extension/", which the size sum below leaves out.
  if (reader->entries().size() > kMaxEntries)
    return std::unexpected(Error("package has more than 100000 entries"));
  std::uint64_t total = 0;
  for (const auto& e : reader->entries()) {
    if (!e.name.starts_with(kPrefix))
      continue;
    total += e.size;
    // The entry's own size is tested besides the sum because a huge value could wrap the 64-bit
    // total round to a small number. With both held to the limit at each step, the next addition
    // starts from a small total.
    if (e.size > kMaxUnpackedBytes || total > kMaxUnpackedBytes)
      return std::unexpected(Error("package too large: more than 1073741824 bytes unpacked"));
  }
  return std::move(*reader);
}

// Reads one whole entry into memory, its size and checksum checked.
std::expected<std::string, Error> read_whole(const ZipReader& zip, std::size_t index) {
  auto start = zip.open_entry(index);
  if (!start)
    return std::unexpected(zip_error(start.error()));
  std::string out;
  // Both roads pass only entries below "extension/", whose stated size open_package has already
  // bounded, so the reserve is bounded too.
  out.reserve(static_cast<std::size_t>(zip.entries()[index].size));
  auto ok = zip.stream_entry(
      index, *start,
      [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
      },
      65536);
  if (!ok)
    return std::unexpected(Error(ok.error()));
  return out;
}

// One write call may take only part of the data. If 4 of 10 bytes go out, the pointer moves by 4
// and the loop runs again with 6 left.
std::expected<void, Error> write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(os_error(errno));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Some file systems report a failed write only at close, so the result is checked instead of
// leaving the close to the destructor.
std::expected<void, Error> close_written(UniqueFd& fd) {
  if (fd.close_checked() != 0)
    return std::unexpected(os_error(errno));
  return {};
}

// Creates `rel` in the staging folder holding `content`.
std::expected<void, Error> write_staged(Staging& staging, std::string_view rel,
                                        std::string_view content) {
  // Empty content still makes a file: the loop in write_all does not run, and the new file is
  // closed with no bytes in it.
  auto fd = staging.make_file(rel);
  if (!fd)
    return std::unexpected(fd.error());
  if (auto ok = write_all(fd->get(),
                          {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
      !ok)
    return std::unexpected(ok.error());
  return close_written(*fd);
}

} // namespace

// Stricter than the archive-level test: a ".." segment fails even where the path would stay
// inside, as in "a/../b". Whole segments are compared, so "..a" and "a.." pass. Both slashes split
// segments, whatever the platform.
bool is_safe_relative_path(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos)
    return false;
  if (rel.front() == '/' || rel.front() == '\\' || has_drive_prefix(rel))
    return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
      if (rel.substr(start, i - start) == "..")
        return false;
      start = i + 1;
    }
  }
  return true;
}

// Reads the whole package into memory and writes nothing to disk. There are two ways to fail: a
// duplicate or oversized manifest returns a value with `refusal` set and the other fields left at
// their defaults, while a missing or unreadable manifest returns an error. Callers must look at
// `refusal` before using the rest.
std::expected<UnpackedVsix, Error> unpack_vsix(const fs::path& vsix) {
  auto zip = open_package(vsix, "failed to open .vsix: " + vsix.string());
  if (!zip)
    return std::unexpected(zip.error());
  UnpackedVsix out;
  auto manifests = find_manifests(*zip);
  if (!manifests) {
    // Kept as a value so that validate_vsix can list it among its errors and install_unpacked can
    // turn it into a failure.
    out.refusal = std::move(manifests.error());
    return out;
  }
  if (!manifests->package_json)
    return std::unexpected(Error("missing extension/package.json in .vsix"));
  if (auto refused = too_large(*zip, *manifests)) {
    out.refusal = std::move(refused);
    return out;
  }
  const auto& entries = zip->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    // Folder entries leave no trace in `files`, so a folder that is empty in the archive is not
    // installed by this road.
    if (e.is_dir())
      continue;
    auto rel = writable_relative(e);
    if (!rel)
      continue;
    auto content = read_whole(*zip, i);
    if (!content)
      return std::unexpected(content.error());
    // find_manifests gave this position to a writable entry that is no folder, so the loop is
    // certain to reach it. A successful return without a refusal therefore has `manifest` filled
    // in.
    if (i == *manifests->package_json) {
      // The manifest is read from the very bytes that are installed.
      auto text = decode_utf8_text(*content);
      if (!text)
        return std::unexpected(text.error());
      auto manifest = parse_manifest(*text);
      if (!manifest)
        return std::unexpected(manifest.error());
      out.manifest = std::move(*manifest);
    } else if (i == manifests->tarn_toml) {
      // An index never equals an empty optional, so this branch is skipped when there is no
      // tarn.toml. A bad tarn.toml does not stop the unpacking; its error text is stored for the
      // later checks.
      out.tarn_toml_id = tarn_toml_id_of(*content);
    } else if (tarn::ascii_iequal(*rel, "readme.md")) {
      // Only a top-level file matches, since the whole relative path is compared: "docs/readme.md"
      // is just another file. Lossy decoding means that bad bytes in a text meant for display do
      // not fail the package.
      out.readme = utf8_lossy(*content);
    } else if (tarn::ascii_iequal(*rel, "license") || tarn::ascii_iequal(*rel, "license.md") ||
               tarn::ascii_iequal(*rel, "license.txt")) {
      // If several of these names are present, the last one in archive order is kept.
      out.license = utf8_lossy(*content);
    }
    // The content is moved away here, so this has to follow the branches that read it. When two
    // entries have the same path, the later one replaces the earlier.
    out.files.insert_or_assign(std::string(*rel), std::move(*content));
  }
  return out;
}

// Sorts findings into errors, which make the package invalid, and warnings, which do not.
VsixValidation validate_vsix(const UnpackedVsix& p) {
  VsixValidation v;
  // The other fields of a refused package were never filled, so going on would add misleading
  // reports of a missing name or missing files.
  if (p.refusal) {
    v.errors.push_back(*p.refusal);
    v.valid = false;
    return v;
  }
  const ExtensionManifest& m = p.manifest;
  // The parser already demands the "name" key, so this catches a name that is present but empty.
  // "version" has a default, so for it a missing key and an empty text both end up in the test
  // below.
  if (m.name.empty())
    v.errors.push_back("manifest is missing 'name'");
  if (m.version.empty())
    v.errors.push_back("manifest is missing 'version'");
  if (!m.publisher)
    v.warnings.push_back("manifest has no 'publisher' field");
  if (!m.main && !m.browser)
    v.warnings.push_back("no entry point: neither 'main' nor 'browser' specified");
  if (!p.readme)
    v.warnings.push_back("no README.md found");
  if (!p.license)
    v.warnings.push_back("no LICENSE file found");
  if (p.files.empty())
    v.errors.push_back("VSIX contains no extension files");
  if (m.main) {
    std::string entry = *m.main;
    // Entry points are often written as "./dist/main", while the keys of `files` have no leading
    // "./". That value is looked up as "dist/main" and then as "dist/main.js"; the warning still
    // quotes the manifest's own spelling.
    if (entry.size() > 1 && entry.starts_with("./"))
      entry.erase(0, 2);
    if (!p.files.contains(entry) && !p.files.contains(entry + ".js"))
      v.warnings.push_back("entry point '" + *m.main + "' not found in archive");
  }
  // parse_manifest has filled an empty id from publisher and name, so the comparison works for a
  // manifest that states no id.
  if (p.tarn_toml_id)
    if (auto error = tarn_toml_error(*p.tarn_toml_id, m.id))
      v.errors.push_back(std::move(*error));
  v.valid = v.errors.empty();
  return v;
}

// A readable tarn.toml id comes first; an unreadable one falls through to the manifest. With no
// publisher and the name "demo" the result is "unknown.demo", whereas extension_id would give
// plain "demo". The manifest's own `id` plays no part.
std::string discovered_id(const UnpackedVsix& p) {
  if (p.tarn_toml_id && *p.tarn_toml_id)
    return **p.tarn_toml_id;
  return p.manifest.publisher.value_or("unknown") + "." + p.manifest.name;
}

// Installs from the bytes held in memory. It repeats the refusal and tarn.toml checks itself, so
// it does not depend on validate_vsix having been called first.
std::expected<InstalledPackage, Error> install_unpacked(const UnpackedVsix& package,
                                                        const fs::path& extensions) {
  if (package.refusal)
    return std::unexpected(Error(*package.refusal));
  if (package.tarn_toml_id)
    if (auto error = tarn_toml_error(*package.tarn_toml_id, package.manifest.id))
      return std::unexpected(Error(std::move(*error)));
  auto id = sanitize_extension_id(package.manifest.id);
  if (!id)
    return std::unexpected(id.error());
  // Taken under the sanitized id, which also names the folder, and held until return so that it
  // spans staging and commit. install_vsix and uninstall lock on the same kind of id.
  install_detail::IdLock lock(*id);
  auto staging = Staging::create(extensions);
  if (!staging)
    return std::unexpected(staging.error());
  for (const auto& [rel, content] : package.files)
    if (auto ok = write_staged(*staging, rel, content); !ok)
      return std::unexpected(ok.error());
  // Reached only when every file has been written and closed; an earlier failure returns before
  // commit is called.
  if (auto ok = staging->commit(*id); !ok)
    return std::unexpected(ok.error());
  return InstalledPackage{extensions / *id, package.manifest};
}

// Installs straight from the archive: only the two manifests are held in memory whole, and other
// files are streamed into staging in chunks. Everything that can be judged from the manifests,
// including the id, is checked before the staging folder is created.
std::expected<ExtensionManifest, Error> install_vsix(const fs::path& vsix,
                                                     const fs::path& extensions) {
  auto zip = open_package(vsix, "failed to open .vsix file");
  if (!zip)
    return std::unexpected(zip.error());
  auto manifests = find_manifests(*zip);
  if (!manifests)
    return std::unexpected(Error(std::move(manifests.error())));
  // This road takes the manifest under its exact name only.
  const auto index = manifests->package_json;
  // find_manifests also accepts spellings such as "extension/Package.json"; here those are
  // reported as missing.
  if (!index || zip->entries()[*index].name != kManifestName)
    return std::unexpected(Error("missing extension/package.json in .vsix",
                                 zip_error({workspace::ZipError::Kind::not_found, ""})));
  if (auto refused = too_large(*zip, *manifests))
    return std::unexpected(Error(std::move(*refused)));
  // Opened once just to give a failure at this point the "missing" message; read_whole opens the
  // entry again for the actual read.
  auto start = zip->open_entry(*index);
  if (!start)
    return std::unexpected(
        Error("missing extension/package.json in .vsix", zip_error(start.error())));
  auto bytes = read_whole(*zip, *index);
  if (!bytes)
    return std::unexpected(bytes.error());
  auto text = decode_utf8_text(*bytes);
  if (!text)
    return std::unexpected(text.error());
  auto manifest = ExtensionManifest::deserialize(*text);
  if (!manifest)
    return std::unexpected(
        Error("invalid package.json in .vsix", Error(manifest.error().message())));
  // Must come before the tarn.toml comparison and the sanitizing below, which both need the final
  // id.
  if (manifest->id.empty())
    manifest->id = manifest->extension_id();
  std::string toml;
  if (manifests->tarn_toml) {
    auto read = read_whole(*zip, *manifests->tarn_toml);
    if (!read)
      return std::unexpected(read.error());
    if (auto error = tarn_toml_error(tarn_toml_id_of(*read), manifest->id))
      return std::unexpected(Error(std::move(*error)));
    // Kept for the loop below, which writes these same bytes to disk.
    toml = std::move(*read);
  }
  auto id = sanitize_extension_id(manifest->id);
  if (!id)
    return std::unexpected(id.error());

  install_detail::IdLock lock(*id);
  auto staging = Staging::create(extensions);
  if (!staging)
    return std::unexpected(staging.error());
  const auto& entries = zip->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    // Tested before the folder check, so folders with refused names are skipped as well.
    auto rel = writable_relative(e);
    if (!rel)
      continue;
    // Folders are created explicitly here, so empty ones survive, unlike on the unpack_vsix road.
    if (e.is_dir()) {
      if (auto ok = staging->make_folder(*rel); !ok)
        return std::unexpected(ok.error());
      continue;
    }
    if (i == *index || i == manifests->tarn_toml) {
      // The manifests are written from the bytes that were checked, not read from the archive
      // again.
      if (auto ok = write_staged(*staging, *rel, i == *index ? *bytes : toml); !ok)
        return std::unexpected(ok.error());
      continue;
    }
    auto data = zip->open_entry(i);
    if (!data)
      return std::unexpected(zip_error(data.error()));
    auto fd = staging->make_file(*rel);
    if (!fd)
      return std::unexpected(fd.error());
    // A link entry lands as a regular file holding the link text: nothing is created as a link.
    auto copied = zip->stream_entry(
        i, *data,
        [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
          // The stream's callback can carry only text as its error, so the message is taken out
          // here and wrapped again after the stream ends.
          if (auto ok = write_all(fd->get(), chunk); !ok)
            return std::unexpected(ok.error().message());
          return {};
        },
        8192);
    if (!copied)
      return std::unexpected(Error(copied.error()));
    // Each file is closed before the next is opened, and a late write error stops the install
    // ahead of commit.
    if (auto ok = close_written(*fd); !ok)
      return std::unexpected(ok.error());
  }
  // A manifest of the former install is never kept: discovery must read the ones checked here.
  if (auto ok = staging->keep_files_of(*id, {"package.json", "tarn.toml"}); !ok)
    return std::unexpected(ok.error());
  if (auto ok = staging->commit(*id); !ok)
    return std::unexpected(ok.error());
  return std::move(*manifest);
}

// The id is joined to the path as given, so the caller must have passed it through
// sanitize_extension_id. An extension that is not there counts as success.
std::expected<void, Error> uninstall(const fs::path& extensions, std::string_view sanitized_id) {
  const std::string id(sanitized_id);
  install_detail::IdLock lock(id);
  install_detail::remove_leftovers(extensions);
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and is removed.
  if (!fs::exists(fs::symlink_status(extensions / id, ec)))
    return {};
  const std::string retired = std::string(kRetiredPrefix) + install_detail::random_uuid();
  // The rename takes the folder away from its id in one step, so a slow or interrupted delete
  // never leaves a half-empty extension under that id. RENAME_NOREPLACE makes the call fail if the
  // new name is already taken.
  if (::renameat2(AT_FDCWD, (extensions / id).c_str(), AT_FDCWD, (extensions / retired).c_str(),
                  RENAME_NOREPLACE) != 0)
    return std::unexpected(Error("failed to remove extension directory", os_error(errno)));
  // The extension has already left its id by now, so the outcome of the delete does not change the
  // result.
  fs::remove_all(extensions / retired, ec);
  return {};
}

} // namespace tarn::extensions

// VSIX packages: a ZIP archive whose extension lies below "extension/", manifest at
// "extension/package.json". Two install roads into the user extensions folder, one folder per
// extension named by its sanitised id:
//   - the file road (`install_vsix`) streams entries from the archive on disk and keeps files of
//     an earlier install that the package lacks;
//   - the memory road (`unpack_vsix`, `validate_vsix`, `install_unpacked`) reads the whole
//     package first and installs exactly its files.
// Both build the new install in a staging folder inside the extensions folder (no link is ever
// followed or created there), flush it, and put it in place by one rename, so a failure leaves
// the old install as it was. Installs and uninstalls of one id run one at a time.
//
// What discovery will read is what the install checked: both roads compare entry names the same
// way ("\" as "/", "." and empty segments dropped, ASCII case ignored), so a package naming
// "extension/package.json" or "extension/tarn.toml" by more than one entry is refused, and so is a
// manifest over 8 MiB; a package's tarn.toml must name the package's own id. The file road keeps
// no manifest of the install it replaces.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/extensions/error.hpp"
#include "tarn/extensions/manifest.hpp"

namespace tarn::extensions {

// Declared unpacked bytes below "extension/", and entries, that a package may hold.
inline constexpr std::uint64_t kMaxUnpackedBytes = 1073741824;
inline constexpr std::size_t kMaxEntries = 100000;

// Folders of the extensions folder that belong to an install or uninstall in progress (or one a
// crash cut short); never extensions.
inline constexpr std::string_view kStagingPrefix = ".tarn-staging~";
inline constexpr std::string_view kRetiredPrefix = ".tarn-old~";

struct UnpackedVsix {
  ExtensionManifest manifest;
  std::optional<std::string> readme;
  std::optional<std::string> license;
  // Relative path below "extension/", spelled as in the archive, to the content.
  std::map<std::string, std::string> files;
  // Why the package cannot be installed whatever else it holds (a manifest named by two entries,
  // or too large); nothing else was read, and validation reports only this.
  std::optional<std::string> refusal;
  // The package's tarn.toml, when it has one: the id it names, or why it cannot be read.
  std::optional<std::expected<std::string, std::string>> tarn_toml_id;
};

struct VsixValidation {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool valid = true;
};

// True when `rel`, read with "/" and "\" both as separators, holds only plain names and "."
// (no "..", no root, no drive or device prefix, no NUL).
bool is_safe_relative_path(std::string_view rel);

std::expected<UnpackedVsix, Error> unpack_vsix(const std::filesystem::path& vsix);
VsixValidation validate_vsix(const UnpackedVsix& package);
// The id discovery will read from the installed package: its tarn.toml's, else the manifest's
// publisher ("unknown" without one), a full stop and its name.
std::string discovered_id(const UnpackedVsix& package);

struct InstalledPackage {
  std::filesystem::path folder;
  ExtensionManifest manifest;
};
// The memory road: the install folder then holds exactly the package's files.
std::expected<InstalledPackage, Error> install_unpacked(const UnpackedVsix& package,
                                                        const std::filesystem::path& extensions);
// The file road: gives the manifest, its id filled in.
std::expected<ExtensionManifest, Error> install_vsix(const std::filesystem::path& vsix,
                                                     const std::filesystem::path& extensions);
// Removes the install of `sanitized_id`; an absent folder is no error.
std::expected<void, Error> uninstall(const std::filesystem::path& extensions,
                                     std::string_view sanitized_id);

} // namespace tarn::extensions

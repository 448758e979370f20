// The release feed document, version comparison and what the update check derives from a feed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/json/record.hpp"
#include "tarn/update/state.hpp"

namespace tarn::update {

struct PlatformRelease {
  std::string url;
  std::optional<std::string> signature; // listed, never used to install
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
};
const json::RecordSpec<PlatformRelease>& record_spec(json::Tag<PlatformRelease>);

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformRelease> platforms; // a key given twice keeps the later entry
};
const json::RecordSpec<ReleaseManifest>& record_spec(json::Tag<ReleaseManifest>);

// Reads a feed body; the error is the reader's message (cause and position).
std::expected<ReleaseManifest, std::string> read_manifest(std::string_view text);

// This build's platform key and its fallback.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kPlatformFallback = "linux";

// The entry for this platform: the key, then the key with "-" as "_", then the fallback.
const PlatformRelease* find_platform(const ReleaseManifest& manifest);

// Seconds since the epoch from the fixed positions of "YYYY-MM-DDTHH:MM:SS"; anything from byte
// 19 on is ignored. None when unreadable or negative.
std::optional<std::uint64_t> pub_date_timestamp(std::string_view text);

// Semantic-version ordering (SemVer 2.0.0, build metadata compared last); byte order of the texts
// when either is not a semantic version.
bool is_newer(std::string_view candidate, std::string_view current);

// The offered update for a newer manifest and its platform entry.
UpdateInfo update_info_from(const ReleaseManifest& manifest, const PlatformRelease& entry);

} // namespace tarn::update

// Workspace trust for MCP servers: the fingerprint of a workspace's server map and the trust file
// that maps a workspace root (as given, no canonicalisation) to the fingerprint the user accepted.
// Reading fails soft: an unusable file trusts nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tarn/mcp/config.hpp"

namespace tarn::mcp {

using TrustMap = std::map<std::string, std::string>;

// SHA-256 of the map's canonical byte stream, as 64 lower-case hex digits.
std::string specs_fingerprint(const ServerMap& specs);

// "<data folder>/tarn/mcp-trust.json"; nothing when the data folder is unknown (then there is no
// trust file and nothing is trusted).
std::optional<std::filesystem::path> mcp_trust_file_path();

TrustMap load_trust_map(const std::filesystem::path& path);
bool is_trusted(const std::filesystem::path& path, const std::filesystem::path& root,
                const std::string& fingerprint);
// Records root -> fingerprint. The file is replaced whole (temporary file and rename, mode 0600
// in a 0700 folder), so a failed write keeps the old content. Write failures are not reported.
void set_trust(const std::filesystem::path& path, const std::filesystem::path& root,
               const std::string& fingerprint);

// The file's exact layout: "{\n  \"k\": \"v\",\n  ...\n}" ("{\n}" when empty).
std::string trust_file_text(const TrustMap& map);

// The root as a trust-map key: its bytes, with invalid UTF-8 replaced by U+FFFD.
std::string root_key(const std::filesystem::path& root);

} // namespace tarn::mcp

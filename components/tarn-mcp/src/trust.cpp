/*
 * Keeps a JSON file that maps each workspace root to a SHA-256 fingerprint of its server
 * definitions. A root counts as trusted only while the stored fingerprint equals the current one,
 * so a changed name, command, argument or environment value needs a new set_trust. Reading is
 * soft: whatever goes wrong gives an empty map, in which no root is trusted.
 */
#include "tarn/mcp/trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "tarn/dirs/known_folders.hpp"
#include "tarn/json/record.hpp"
#include "tarn/json/write.hpp"
#include "tarn/read_file.hpp"
#include "tarn/utf8.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::mcp {
namespace {

// The five marks of the fingerprint stream. None of these bytes occurs in UTF-8, so no name,
// command, argument or environment text can hold a mark, and two different server maps can never
// give the same stream.
constexpr char kFieldMark = '\xF8';
constexpr char kArgMark = '\xF9';
constexpr char kKeyMark = '\xFA';
constexpr char kValueMark = '\xFB';
constexpr char kEntryMark = '\xFC';

} // namespace

// The marks keep boundaries visible: the argument "12" adds 1, 2, F9, while "1" and "2" add 1, F9,
// 2, F9. The disabled flag is not part of the stream.
std::string specs_fingerprint(const ServerMap& specs) {
  std::string stream;
  for (const auto& [name, spec] : specs) {
    stream += name;
    stream += kFieldMark;
    stream += spec.command;
    stream += kFieldMark;
    for (const auto& arg : spec.args) {
      stream += arg;
      stream += kArgMark;
    }
    for (const auto& [key, value] : spec.env) {
      stream += key;
      stream += kKeyMark;
      stream += value;
      stream += kValueMark;
    }
    stream += kEntryMark;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(stream.data(), stream.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x1B gives '1' and then 'b'. The 32 bytes of the digest make 64
    // characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::optional<std::filesystem::path> mcp_trust_file_path() {
  auto data = dirs::roaming_app_data();
  if (!data)
    return std::nullopt;
  return *data / "tarn" / "mcp-trust.json";
}

// The path is taken as spelled, so "/w" and "/w/" are different keys.
std::string root_key(const std::filesystem::path& root) {
  return utf8_lossy(root.native());
}

TrustMap load_trust_map(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !valid_utf8(*bytes))
    return {};
  auto map = json::from_text<TrustMap>(*bytes);
  return map ? std::move(*map) : TrustMap{};
}

bool is_trusted(const std::filesystem::path& path, const std::filesystem::path& root,
                const std::string& fingerprint) {
  const auto map = load_trust_map(path);
  const auto it = map.find(root_key(root));
  return it != map.end() && it->second == fingerprint;
}

// Writes one entry per line in map order, so equal maps give equal text. The separator goes in
// front of each entry, which leaves no trailing comma.
std::string trust_file_text(const TrustMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::write_string(out, key);
    out += ": ";
    json::write_string(out, value);
  }
  out += "\n}";
  return out;
}

// Rewrites the whole file from what could be loaded. If the old one does not parse, the new one
// holds this entry alone.
void set_trust(const std::filesystem::path& path, const std::filesystem::path& root,
               const std::string& fingerprint) {
  auto map = load_trust_map(path);
  map.insert_or_assign(root_key(root), fingerprint);
  const std::string text = trust_file_text(map);
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ignored;
    // create_directories answers true only when it made the directory, so one that was there
    // before keeps its mode.
    if (std::filesystem::create_directories(dir, ignored))
      ::chmod(dir.c_str(), 0700);
  }
  // Nothing to answer on failure: the server then simply stays untrusted.
  (void)replace_file(path, text, {.mode = 0600});
}

} // namespace tarn::mcp

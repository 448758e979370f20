// Provisioning of the local model artifact: the gateway's catalogue names it, it is downloaded
// (resuming an earlier partial file), its SHA-256 digest is checked while it streams to disk, and
// it is renamed into place as "model.trm" with "meta.json" beside it. The artifact is never held
// in memory as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::llm {

inline constexpr std::string_view kCatalogUnreachable = "không lấy được cấu hình runtime";
inline constexpr std::string_view kCatalogInvalid = "cấu hình runtime không hợp lệ";

using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct ProvisionOptions {
  // A transfer that receives no byte for this long fails (and keeps its partial file).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

// The artifact directory name for a digest text: its first 12 characters once trimmed, or none
// unless the trimmed text is exactly 64 hexadecimal digits.
std::optional<std::string> artifact_dir_name(std::string_view sha256);

// Lower-case hex SHA-256 of a file, read in 1 MiB pieces.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// true: a model is in place afterwards; false: the catalogue names no local artifact. The error is
// the command's error text.
std::expected<bool, std::string> provision_local_model(std::string_view core_url,
                                                       std::string_view token,
                                                       const ProgressFn& progress,
                                                       const ProvisionOptions& options = {});

} // namespace tarn::llm

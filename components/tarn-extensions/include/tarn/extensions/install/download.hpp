// Fetching a VSIX package from an address into a temporary file ("tarn-{uuid}.vsix" in the system
// temporary folder, created only once a 2xx status has arrived, exclusively and with mode 0600).
// Only https addresses, and http to a loopback host or "localhost", are fetched; redirects (at
// most 10) are held to the same rule. The body streams to the file, never into memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::extensions {

inline constexpr std::uint64_t kMaxDownloadBytes = 536870912;

// The address as it is sent (its serialisation by the URL parser) when it may be fetched: https,
// and http whose host is 127.0.0.0/8, ::1 or "localhost", read alike by libcurl.
std::optional<std::string> allowed_download_href(std::string_view address);
bool allowed_download_url(std::string_view address);

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::uint64_t max_bytes = kMaxDownloadBytes;
  std::filesystem::path temp_dir; // empty: the system temporary folder
};

// The temporary file's path. Errors are the command texts: "download: unsupported URL: {url}",
// "download: {cause}", "download failed: HTTP {code} {reason}", "read body: {cause}",
// "read body: response larger than {max} bytes", "write tempfile: {cause}". On error no file is
// left behind.
std::expected<std::filesystem::path, std::string>
download_vsix(std::string_view address, const DownloadOptions& options = {});

} // namespace tarn::extensions

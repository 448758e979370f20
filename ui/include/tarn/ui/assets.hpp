// The embedded web interface: the files under ui/web, Brotli-compressed into the executable at
// build time, keyed by their path from the web root ("/index.html"), with the hashes of the
// pages' inline scripts for their content security policy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::ui {

struct EmbeddedFile {
  std::string_view path;       // "/index.html"
  std::string_view compressed; // one Brotli stream
  std::size_t size;            // bytes once decompressed
};

std::span<const EmbeddedFile> embedded_files();
// "'sha256-<base64>'" for every inline script of the embedded HTML pages.
std::span<const std::string_view> script_hashes();
// The decompressed file, or none when no file has that path.
std::optional<std::string> read_embedded(std::string_view path);

} // namespace tarn::ui

// The "tarn-asset" scheme. Any file the process may read is served, by absolute path or
// relative to the current directory, but only to the application's own pages: every other
// requester gets 403, so a remote page cannot read local files through it.
#include "tarn/app/asset_scheme.hpp"

#include <pthread.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#include "tarn/app/context.hpp"
#include "tarn/read_file.hpp"

namespace tarn::app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size())
        return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80)
        return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

// A regular file of any size. Nothing else is served: a FIFO would hold this thread for ever and
// a device may never end. A decoded "%00" would cut the path at the NUL, so such a path is
// refused before anything is opened.
std::optional<std::string> read_asset(const std::string& path) {
  if (path.empty())
    return std::nullopt;
  auto bytes = ::tarn::read_whole_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!bytes)
    return std::nullopt;
  return std::move(*bytes);
}

desktop::SchemeResponse bare(int status) {
  desktop::SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return r;
}

} // namespace

std::string asset_file_path(std::string_view url_path) {
  if (url_path.starts_with('/'))
    url_path.remove_prefix(1);
  std::string out;
  out.reserve(url_path.size());
  bool decoded = false;
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    if (url_path[i] == '%' && i + 2 < url_path.size()) {
      const int hi = hex_value(url_path[i + 1]);
      const int lo = hex_value(url_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        decoded = true;
        continue;
      }
    }
    out.push_back(url_path[i]);
  }
  if (decoded && !valid_utf8(out))
    return {};
  return out;
}

std::string_view asset_content_type(std::string_view file_path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript"},    {"css", "text/css"},         {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},     {"ttf", "font/ttf"},
      {"webp", "image/webp"},       {"woff", "font/woff"},       {"woff2", "font/woff2"},
      {"json", "application/json"}, {"wasm", "application/wasm"}};
  constexpr std::string_view kDefault = "application/octet-stream";
  const auto slash = file_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0)
    return kDefault;
  const std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext))
    return kDefault;
  for (const auto& [e, type] : kTypes)
    if (e == ext)
      return type;
  return kDefault;
}

desktop::SchemeResponse asset_protocol_handler(const desktop::SchemeRequest& request) {
  if (!is_local_page(request.requester))
    return bare(403);
  const std::string path = asset_file_path(request.path);
  auto body = read_asset(path);
  if (!body)
    return bare(404);
  desktop::SchemeResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(asset_content_type(path)));
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.body = std::move(*body);
  return r;
}

void spawn_asset_responder(desktop::SchemeRequest request, desktop::SchemeResponder respond) {
  std::thread worker([request = std::move(request), respond = std::move(respond)] {
    respond(asset_protocol_handler(request));
  });
  pthread_setname_np(worker.native_handle(), "tarn-asset");
  worker.detach();
}

} // namespace tarn::app

// The "tarn-asset" scheme: local files served to the application's own pages by address.
#pragma once

#include <string>
#include <string_view>

#include "tarn/desktop/backend.hpp"

namespace tarn::app {

inline constexpr std::string_view kAssetScheme = "tarn-asset";

// The scheme handler registered at start-up: answers each request on a thread of its own.
void spawn_asset_responder(desktop::SchemeRequest request, desktop::SchemeResponder respond);

// The response for one request (runs on the request's thread).
desktop::SchemeResponse asset_protocol_handler(const desktop::SchemeRequest& request);

// The file path an address path names: one leading "/" dropped, then percent-decoded; empty
// when decoded escapes are not valid UTF-8.
std::string asset_file_path(std::string_view url_path);
// The content type of a path's extension ("application/octet-stream" when unknown).
std::string_view asset_content_type(std::string_view file_path);

} // namespace tarn::app

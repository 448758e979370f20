// The host's first standard-output line, which tells the port its WebSocket server listens on.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tarn/json/record.hpp"

namespace tarn::extension_host {

// {"port":N} (other keys ignored) or [N].
struct PortMessage {
  std::uint16_t port = 0;
  // The message, or the JSON reader's error with its position.
  static std::expected<PortMessage, std::string> read(std::string_view line);
};
const json::RecordSpec<PortMessage>& record_spec(json::Tag<PortMessage>);

} // namespace tarn::extension_host

// The port line's member table and reader.
#include "tarn/extension_host/port_message.hpp"

#include "tarn/json/read.hpp"

namespace tarn::extension_host {

const json::RecordSpec<PortMessage>& record_spec(json::Tag<PortMessage>) {
  // Built once, on the first call; the returned reference stays valid afterwards. A message
  // without "port" is refused.
  static const auto spec =
      json::RecordSpec<PortMessage>("PortMessage").required("port", &PortMessage::port);
  return spec;
}

// The error is plain text, which await_port puts into its own failure message.
std::expected<PortMessage, std::string> PortMessage::read(std::string_view line) {
  auto m = json::from_text<PortMessage>(line, json::Surrogates::lossy);
  if (!m)
    return std::unexpected(m.error().message());
  return *m;
}

} // namespace tarn::extension_host

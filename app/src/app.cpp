// Event delivery and the call's state lookup text.
#include "tarn/app/app.hpp"

#include "tarn/app/call.hpp"
#include "tarn/json/write.hpp"

namespace tarn::app {

// Passes events to the desktop back end as a name plus JSON text, and words the error for a
// command whose state is missing. Only the json::Value form serialises; the others forward their
// text as given.
void App::emit_event(const std::string& name, const json::Value& payload) {
  // The empty stop token can never be triggered, so this emit cannot be cancelled through it.
  backend_.emit(name, json::to_string(payload), {});
}

void App::emit_event_json(const std::string& name, const std::string& payload_json,
                          const std::stop_token& stop) {
  backend_.emit(name, payload_json, stop);
}

void App::emit_event_to(const std::string& webview, const std::string& name,
                        const std::string& payload_json) {
  backend_.emit_to(webview, name, payload_json);
}

std::string Call::state_not_managed(std::string_view field) const {
  return "state not managed for field `" + std::string(field) + "` on command `" + command() +
         "`. You must call `.manage()` before using this command";
}

} // namespace tarn::app

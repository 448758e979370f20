// One command call as a handler sees it, and the handler's reply.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tarn/app/app.hpp"
#include "tarn/desktop/backend.hpp"
#include "tarn/json/value.hpp"
#include "tarn/try.hpp"

namespace tarn::app {

// Success: the JSON text of the result. Failure: the error string.
using Reply = std::expected<std::string, std::string>;

class Call {
public:
  Call(App& app, desktop::IncomingCall incoming) : app_(app), in_(std::move(incoming)) {}

  App& app() const { return app_; }
  const std::string& command() const { return in_.command; }
  const json::Value& payload() const { return in_.payload; }
  const std::string& payload_text() const { return in_.payload_text; }
  bool bytes_payload() const { return in_.bytes_payload; }
  const std::string& webview() const { return in_.webview; }
  const std::string& origin() const { return in_.origin; }

  // The registered state object of type T; `field` names the handler's parameter in the error
  // "state not managed for field `{field}` on command `{name}`. ...".
  template <class T> std::expected<std::shared_ptr<T>, std::string> state(std::string_view field) const {
    if (auto object = app_.states().try_get<T>())
      return object;
    return std::unexpected(state_not_managed(field));
  }

  desktop::Responder& responder() { return in_.responder; }

private:
  std::string state_not_managed(std::string_view field) const;
  App& app_;
  desktop::IncomingCall in_;
};

} // namespace tarn::app

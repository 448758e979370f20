// The running application as command handlers see it: the state registry, the desktop back end,
// the shared runtime and event delivery.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "tarn/app/runtime.hpp"
#include "tarn/app/state_registry.hpp"
#include "tarn/desktop/backend.hpp"
#include "tarn/json/value.hpp"

namespace tarn::app {

class App {
public:
  explicit App(desktop::Backend& backend, bool headless = false)
      : backend_(backend), headless_(headless) {}

  StateRegistry& states() { return states_; }
  desktop::Backend& desktop() { return backend_; }
  Runtime& runtime() { return runtime_; }
  // True under `--headless` (the JSON-lines driver); test-only settings apply only then.
  bool headless() const { return headless_; }

  // Delivers a named event to every web view (and to the headless driver). A producer may wait
  // for a client that reads slowly; `stop` ends the wait and drops the event.
  void emit_event(const std::string& name, const json::Value& payload);
  void emit_event_json(const std::string& name, const std::string& payload_json,
                       const std::stop_token& stop = {});
  // Delivers to one web view only.
  void emit_event_to(const std::string& webview, const std::string& name,
                     const std::string& payload_json);

private:
  desktop::Backend& backend_;
  bool headless_ = false;
  StateRegistry states_;
  Runtime runtime_;
};

} // namespace tarn::app

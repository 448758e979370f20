// The running application as command handlers see it: the state registry, the desktop back end,
// the shared runtime and event delivery.
#pragma once

#include <string>
#include <string_view>

#include "tarn/app/runtime.hpp"
#include "tarn/app/state_registry.hpp"
#include "tarn/desktop/backend.hpp"
#include "tarn/json/value.hpp"

namespace tarn::app {

class App {
public:
  explicit App(desktop::Backend& backend) : backend_(backend) {}

  StateRegistry& states() { return states_; }
  desktop::Backend& desktop() { return backend_; }
  Runtime& runtime() { return runtime_; }
  // True when running as the headless JSON-lines driver (`--headless`).
  bool headless() const { return headless_; }
  void set_headless(bool headless) { headless_ = headless; }

  // Delivers a named event to every web view (and to the headless driver).
  void emit_event(const std::string& name, const json::Value& payload);
  void emit_event_json(const std::string& name, const std::string& payload_json);
  // Delivers to one web view only.
  void emit_event_to(const std::string& webview, const std::string& name,
                     const std::string& payload_json);

private:
  desktop::Backend& backend_;
  StateRegistry states_;
  Runtime runtime_;
  bool headless_ = false;
};

} // namespace tarn::app

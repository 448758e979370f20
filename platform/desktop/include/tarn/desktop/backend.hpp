// The desktop layer: windows by label, the command channel from pages, events to pages,
// clipboard and monitors. Two back ends share this interface: GTK 3 + WebKitGTK, and a headless
// one (virtual windows, in-memory clipboard, JSON lines on stdin/stdout) for tests and tools.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tarn/json/value.hpp"

namespace tarn::desktop {

// One-shot answer channel of a page call. Callable from any thread, exactly once.
struct Responder {
  std::function<void(std::string json_text)> ok;  // success: JSON text of the result
  std::function<void(std::string message)> err;   // failure: the error string
};

// One call from a page, as the back end hands it to the application.
struct IncomingCall {
  std::string webview;   // label of the calling web view ("main" for the headless driver)
  std::string origin;    // page origin ("tarn://localhost", "https://example.com", ...)
  std::string command;
  json::Value payload;   // normally an object of arguments
  bool bytes_payload = false; // the page sent a raw byte body
  Responder responder;
};

using InvokeHandler = std::function<void(IncomingCall call)>;

class Backend {
public:
  virtual ~Backend() = default;

  // Runs the event loop on the calling (main) thread until quit(); `on_start` runs first, on
  // the loop. Returns the exit code.
  virtual int run(std::function<void()> on_start) = 0;
  virtual void quit(int code) = 0;
  // Runs `fn` on the main thread, from any thread.
  virtual void post(std::function<void()> fn) = 0;

  virtual void set_invoke_handler(InvokeHandler handler) = 0;

  // Delivers an event to every web view, or to the one named.
  virtual void emit(const std::string& name, const std::string& payload_json) = 0;
  virtual void emit_to(const std::string& webview, const std::string& name,
                       const std::string& payload_json) = 0;
};

std::unique_ptr<Backend> make_headless_backend();

} // namespace tarn::desktop

// The desktop layer: windows by label, the command channel from pages, events to pages, custom
// URI schemes, the application menu, clipboard and monitors. Two back ends share this interface:
// GTK 3 + WebKitGTK 4.1 on X11, and a headless one (virtual windows, in-memory clipboard, a fixed
// monitor list, JSON lines on stdin/stdout) for tests and tools.
//
// Threads: run(), every window, menu and clipboard operation and every callback the back end
// makes (invoke handler, scheme handlers, menu handler) belong to the main thread, the one that
// calls run(). post(), Responder and SchemeResponder may be used from any thread; the back end
// carries their work to the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tarn/json/value.hpp"

namespace tarn::desktop {

// One-shot answer channel of a page call. Callable from any thread, exactly once.
struct Responder {
  std::function<void(std::string json_text)> ok; // success: JSON text of the result
  std::function<void(std::string message)> err;  // failure: the error string
};

// One call from a page, as the back end hands it to the application.
struct IncomingCall {
  std::string webview; // label of the calling web view ("main" for the headless driver)
  std::string window;  // label of the calling web view's window
  std::string origin;  // page address the call came from ("tarn://localhost/index.html", ...)
  std::string command;
  json::Value payload; // normally an object of arguments
  // The payload as the page wrote it, when the channel has it (a parsed value keeps one value of a
  // key given twice; record arguments read from this text see both). Empty when unknown.
  std::string payload_text;
  bool bytes_payload = false; // the page sent a raw byte body
  Responder responder;
};

using InvokeHandler = std::function<void(IncomingCall call)>;

// Errors of window, menu and clipboard operations carry a display text.
using Status = std::expected<void, std::string>;

// A rectangle in physical pixels, virtual-screen coordinates.
struct Geometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Monitor {
  std::optional<std::string> name; // null when the monitor's information cannot be read
  Geometry rect;                   // the full monitor rectangle, not the work area
  double scale_factor = 1.0;
};

// What a new window looks like. Sizes are logical units (scaled by the monitor's factor).
struct WindowSpec {
  std::string label; // window and web view label
  std::string url;   // absolute page address; empty: the embedded "index.html"
  std::string title;
  std::uint32_t width = 800; // inner size
  std::uint32_t height = 600;
  std::uint32_t min_width = 0; // 0: no minimum
  std::uint32_t min_height = 0;
  bool decorations = true; // system title bar and frame
  bool transparent = false;
  bool visible = true; // false: created hidden, shown later with show()
  bool shadow = true;
};

// One request to a custom scheme and its one-shot answer channel (any thread, exactly once).
struct SchemeRequest {
  std::string uri;       // the full address
  std::string path;      // the part after the host and before any "?" ("/" when empty)
  std::string requester; // address of the page that made the request ("" if unknown)
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers; // in order
  std::string body;
};
using SchemeResponder = std::function<void(SchemeResponse response)>;
using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder respond)>;

// The application menu model. Only plain items and submenus carry a settable text.
enum class MenuItemKind { plain, submenu, predefined, check, icon };
struct MenuItem {
  MenuItemKind kind = MenuItemKind::plain;
  std::string id;
  std::string text;
  std::vector<MenuItem> items; // children of a submenu
};
using MenuHandler = std::function<void(const std::string& item_id)>;

// Clipboard failures, as the clipboard commands report them.
enum class ClipboardError { not_available, not_supported, occupied, conversion, unknown };
struct ClipboardFailure {
  ClipboardError kind = ClipboardError::unknown;
  std::string description; // for ClipboardError::unknown
};

class Backend {
public:
  virtual ~Backend() = default;

  // ---- loop ----
  // Runs the event loop on the calling (main) thread until quit(); `on_start` runs first, on
  // the loop, after the windows created before run() exist. Returns the exit code.
  virtual int run(std::function<void()> on_start) = 0;
  virtual void quit(int code) = 0;
  // Ends the loop as end of input (headless) or closing the last window (GTK) does: no more
  // requests are taken, and run() returns `code` once the commands in flight have answered.
  virtual void finish(int code) = 0;
  // Runs `fn` on the main thread, from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Calls `on_signal` with the signal's number each time SIGTERM, SIGINT or SIGHUP arrives: on the
  // main loop through GLib (GTK), on a thread of its own fed by a self-pipe (headless). The
  // handlers only write to a pipe and nothing is blocked process-wide, so children inherit no
  // blocked signal.
  virtual void on_end_signal(std::function<void(int)> on_signal) = 0;

  // ---- registrations (before run) ----
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // An asynchronous custom scheme: the handler is called on the main thread and may answer
  // later from any thread.
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  // The scheme whose pages are the embedded interface ("tarn"), and its files: path from the
  // web root with a leading "/" -> bytes. `csp` is the content security policy of HTML pages.
  virtual void
  set_embedded_pages(const std::string& scheme,
                     std::function<std::optional<std::string>(const std::string&)> lookup,
                     std::string csp) = 0;
  virtual void set_menu_handler(MenuHandler handler) = 0;

  // ---- events ----
  // Delivers an event to every web view, or to the one named. Under the headless driver a
  // producer waits while the output queue is full (a client that stopped reading); it gives up
  // when `stop` is requested, and the event is dropped.
  virtual void emit(const std::string& name, const std::string& payload_json,
                    const std::stop_token& stop) = 0;
  virtual void emit_to(const std::string& webview, const std::string& name,
                       const std::string& payload_json) = 0;
  // Queues a script into a web view's page; nothing is awaited.
  virtual Status eval_script(const std::string& webview, const std::string& script) = 0;

  // ---- windows, addressed by label (window and web view share it) ----
  // Creates the window now (before run() too); it exists when this returns.
  virtual Status create_window(const WindowSpec& spec) = 0;
  // A web view window with that label exists (and its web view carries the same label).
  virtual bool has_window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status set_title(const std::string& label, const std::string& title) = 0;
  virtual std::expected<std::string, std::string> title(const std::string& label) = 0;
  // Queues a close request, acted on by the loop after the caller returns, as if the user had
  // closed the window. The loop ends when the last window is gone.
  virtual Status request_close(const std::string& label) = 0;
  // Outer rectangle (frame included), physical pixels.
  virtual std::expected<Geometry, std::string> outer_geometry(const std::string& label) = 0;
  // Outer position and inner size, physical pixels (the main window has no frame).
  virtual Status set_position(const std::string& label, std::int32_t x, std::int32_t y) = 0;
  virtual Status set_size(const std::string& label, std::uint32_t width, std::uint32_t height) = 0;
  virtual Status maximize(const std::string& label) = 0;
  virtual Status minimize(const std::string& label) = 0;
  virtual Status toggle_maximize(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_maximized(const std::string& label) = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_visible(const std::string& label) = 0;

  // ---- monitors ----
  // Every monitor, in the system's order.
  virtual std::vector<Monitor> monitors() = 0;

  // ---- application menu ----
  // The installed application menu's top-level items; null when none is installed. Texts set
  // through it are shown from then on.
  virtual std::vector<MenuItem>* app_menu() = 0;
  virtual void set_app_menu(std::optional<std::vector<MenuItem>> menu) = 0;

  // ---- clipboard (plain text) ----
  virtual std::expected<void, ClipboardFailure> clipboard_write_text(const std::string& text) = 0;
  // The clipboard's text, cut at its first NUL.
  virtual std::expected<std::string, ClipboardFailure> clipboard_read_text() = 0;
};

// Headless: windows are records, the clipboard is a string in memory, and the monitor list is
// one 1920x1080 monitor named "headless-0" at (0, 0) unless TARN_HEADLESS_MONITORS gives
// "x,y,w,h,scale;..." (test tooling).
std::unique_ptr<Backend> make_headless_backend();

// GTK 3 + WebKitGTK on X11 (GDK_BACKEND is forced to x11). Fails when no display can be opened.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend();

} // namespace tarn::desktop

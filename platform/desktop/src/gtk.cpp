// GTK 3 + WebKitGTK 4.1 back end on X11.
//
// Each window holds one web view with its own user-content manager, so a page message tells
// which web view sent it. The command channel is the script-message handler "tarn" with reply:
// the injected script posts {key, cmd, args} and gets back {ok: value} or {err: text}. Answers,
// events and scheme responses may be produced on any thread; they are carried to the main thread
// (idle sources at default priority) because WebKit objects are not thread-safe.
//
// Test tooling: with TARN_UI_TEST_DIR set, pages also get a "tarnTest" handler. A page asks it
// for line n of <dir>/plan.jsonl ({k:"next", n}; only the "main" window's page gets steps) and
// appends its reports ({k:"report", ...}) to
// <dir>/report.jsonl, one JSON line each, with the window label. The back end adds its own lines
// {"window":label,"lifecycle":"created-hidden"|"created-visible"|"mapped"|"unmapped"|"destroyed"}.
// Console messages go to stdout.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common.hpp"
#include "tarn/desktop/backend.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::desktop {
namespace {

// Runs `fn` on the main loop at default priority (an idle at idle priority would wait behind
// the first layout and paint of a window being shown).
void to_main(std::function<void()> fn) {
  // GLib carries only a plain pointer, so the closure is boxed on the heap. The box belongs to the
  // source: the destroy callback deletes it after the run, or when the source is dropped without
  // having run.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removing the source makes each queued closure run once.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Writes each of the 16 bytes as two hex digits, high half first, so 0xa7 becomes "a7" and the key
// is 32 characters long.
std::string random_key() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xf]);
  }
  return s;
}

// The page side of the command channel and of event delivery, injected at document start into
// every top frame.
std::string channel_script(const std::string& key) {
  // Written as a JSON string, which is also a valid JavaScript literal, so the key can be pasted
  // into the script as it is.
  std::string key_json;
  json::write_string(key_json, key);
  // invoke("open") without arguments posts cmd "open", args {} and bytes false, with the key
  // added; handle_invoke drops a message that lacks it. The reply envelope holds either "ok" or
  // "err", and "err" rejects the promise. deliver catches what a listener throws, so the remaining
  // listeners and the 'tarn-event' dispatch still run. The API object is frozen and its window
  // property cannot be reassigned by the page.
  return R"JS((() => {
  const key = )JS" +
         key_json + R"JS(;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarn;
  if (!channel) return;
  const listeners = new Map();
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const api = {
    invoke(cmd, args) {
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      const message = {key, cmd: String(cmd), args: bytes ? null : (args ?? {}), bytes};
      return channel.postMessage(message).then(r => (r && has(r, 'err')) ? Promise.reject(r.err) : r.ok);
    },
    listen(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    },
    deliver(name, payload) {
      for (const cb of listeners.get(name) || []) { try { cb(payload); } catch (e) { console.error(e); } }
      window.dispatchEvent(new CustomEvent('tarn-event', {detail: {event: name, payload}}));
    },
  };
  Object.defineProperty(window, '__TARN__', {value: Object.freeze(api)});
})();)JS";
}

class GtkBackend;

// One top-level window with its web view. Its address is the user data of the signal handlers, so
// it must not move or be freed before the GTK window is destroyed. The view belongs to the window
// that contains it, while ucm is a reference held here and given back in on_destroy.
struct Window {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
};

// Window operations touch GTK directly and so need the main thread. post, emit, emit_to, quit and
// the answers to page calls and scheme requests go through to_main or on_main instead. Page calls
// come in through on_invoke, scheme requests through on_scheme_request, and a window leaves the
// tables only through on_destroy.
class GtkBackend final : public Backend {
public:
  // The one web context is shared by every window, so a scheme registered on it serves them all.
  // The test directory is read once, here; an empty value counts as unset.
  GtkBackend() : key_(random_key()) {
    context_ = webkit_web_context_new();
    if (const char* dir = std::getenv("TARN_UI_TEST_DIR"); dir && *dir)
      test_dir_ = dir;
  }

  int run(std::function<void()> on_start) override {
    // Recorded before the loop starts, because on_main compares against it to decide whether a
    // closure can run in place.
    main_thread_ = g_thread_self();
    to_main(std::move(on_start));
    gtk_main();
    return exit_code_;
  }

  // The exit code is stored first, then the loop is stopped from inside itself, since
  // gtk_main_quit needs a running loop. A quit asked for before run() therefore waits in the queue
  // and ends the loop soon after it starts.
  void quit(int code) override {
    exit_code_ = code;
    to_main([] { gtk_main_quit(); });
  }

  void finish(int code) override { quit(code); } // as when the last window closes

  void post(std::function<void()> fn) override { to_main(std::move(fn)); }

  void on_end_signal(std::function<void(int)> on_signal) override {
    // GLib's own handlers wake the main loop; the callback runs there.
    for (int sig : detail::kEndSignals) {
      // Each signal gets its own pair of number and callback. The source returns G_SOURCE_CONTINUE
      // and is not removed, so the pair must stay alive for as long as signals can arrive.
      auto* slot = new std::pair<int, std::function<void(int)>>(sig, on_signal);
      g_unix_signal_add(
          sig,
          [](gpointer data) -> gboolean {
            auto* s = static_cast<std::pair<int, std::function<void(int)>>*>(data);
            s->second(s->first);
            return G_SOURCE_CONTINUE;
          },
          slot);
    }
  }

  void set_invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }

  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    // The last member is false, so requests for this scheme go to the handler and not to the
    // embedded pages.
    auto* slot = new SchemeSlot{this, std::move(handler), false};
    schemes_.emplace(scheme, slot);
    add_scheme(scheme, slot);
  }

  // Also sets the scheme that create_window uses for an empty address, so call this before
  // creating such a window if the scheme differs from the default. The lookup and the policy are
  // read again for each request.
  void set_embedded_pages(const std::string& scheme,
                          std::function<std::optional<std::string>(const std::string&)> lookup,
                          std::string csp) override {
    embedded_scheme_ = scheme;
    lookup_ = std::move(lookup);
    csp_ = std::move(csp);
    auto* slot = new SchemeSlot{this, {}, true};
    add_scheme(scheme, slot);
  }

  void set_menu_handler(MenuHandler handler) override { menu_handler_ = std::move(handler); }

  // The script is built once on the caller's thread and then run in each window that exists when
  // the closure reaches the main thread. Queuing never waits for a page, so the stop token has no
  // use here.
  void emit(const std::string& name, const std::string& payload_json,
            const std::stop_token& /*stop*/) override {
    const std::string script = event_script(name, payload_json);
    on_main([this, script] {
      for (auto& [label, w] : windows_)
        run_script(w->view, script);
    });
  }

  void emit_to(const std::string& webview, const std::string& name,
               const std::string& payload_json) override {
    const std::string script = event_script(name, payload_json);
    // The label is looked up on the main thread at delivery time, because the window may close in
    // between. An unknown label drops the event silently, whereas eval_script reports it.
    on_main([this, webview, script] {
      if (auto* w = find(webview))
        run_script(w->view, script);
    });
  }

  Status eval_script(const std::string& webview, const std::string& script) override {
    auto* w = find(webview);
    if (!w)
      return std::unexpected(detail::no_window_text(webview));
    run_script(w->view, script);
    return {};
  }

  // Both label checks come before any GTK object is made, so a refused window leaves nothing to
  // undo. The record enters windows_ only at the end; until then find() does not know the label.
  Status create_window(const WindowSpec& spec) override {
    if (!detail::valid_label(spec.label))
      return std::unexpected(detail::invalid_label_text(spec.label));
    if (windows_.contains(spec.label))
      return std::unexpected(detail::duplicate_label_text(spec.label));
    // Held by unique_ptr so that the raw pointer given to the signal handlers below stays the same
    // when ownership moves into windows_.
    auto w = std::make_unique<Window>();
    w->backend = this;
    w->label = spec.label;
    w->ucm = webkit_user_content_manager_new();
    // Connected before the handler name is registered, so no message can arrive while nobody
    // listens. The "::tarn" detail limits the signal to this one channel.
    g_signal_connect(w->ucm, "script-message-with-reply-received::tarn", G_CALLBACK(on_invoke),
                     w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "tarn", nullptr);
    if (!test_dir_.empty()) {
      g_signal_connect(w->ucm, "script-message-with-reply-received::tarnTest",
                       G_CALLBACK(on_test_message), w.get());
      webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "tarnTest",
                                                                             nullptr);
    }
    WebKitUserScript* script =
        webkit_user_script_new(channel_script(key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    // The manager keeps its own reference to the script, so the one from its creation is released
    // here.
    webkit_user_script_unref(script);

    // Context and content manager can only be given while the view is constructed, hence the
    // general g_object_new call.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", w->ucm, nullptr));
    if (!test_dir_.empty())
      webkit_settings_set_enable_write_console_messages_to_stdout(
          webkit_web_view_get_settings(w->view), TRUE);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, static_cast<gint>(spec.width), static_cast<gint>(spec.height));
    // One non-zero minimum is enough to set the hint, and the other side then stays at 0.
    if (spec.min_width || spec.min_height) {
      GdkGeometry hints{};
      hints.min_width = static_cast<gint>(spec.min_width);
      hints.min_height = static_cast<gint>(spec.min_height);
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(win, spec.decorations ? TRUE : FALSE);
    // Transparency needs three things together: a visual with an alpha channel, set before the
    // window is realized; no background painted by GTK; and a clear background in the web view.
    // Without an alpha visual the default one stays in use and the other two steps still apply.
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w->window);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
        gtk_widget_set_visual(w->window, rgba);
      gtk_widget_set_app_paintable(w->window, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    // Every way of closing ends in this signal, so the record is released there and not in
    // request_close.
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    if (!test_dir_.empty()) {
      g_signal_connect(w->window, "map", G_CALLBACK(on_map), w.get());
      g_signal_connect(w->window, "unmap", G_CALLBACK(on_unmap), w.get());
      lifecycle(spec.label, spec.visible ? "created-visible" : "created-hidden");
    }

    const std::string url =
        spec.url.empty() ? embedded_scheme_ + "://localhost/index.html" : spec.url;
    webkit_web_view_load_uri(w->view, url.c_str());
    // The page loads and runs while the window is hidden.
    gtk_widget_show(GTK_WIDGET(w->view));
    // The view was already shown on its own above, so for a hidden window only the top level is
    // still missing, and show() supplies it later.
    if (spec.visible)
      gtk_widget_show_all(w->window);
    // order_ and windows_ must hold the same labels; on_destroy removes from both.
    order_.push_back(spec.label);
    windows_.emplace(spec.label, std::move(w));
    return {};
  }

  bool has_window(const std::string& label) override { return find(label) != nullptr; }
  std::vector<std::string> window_labels() override { return order_; }

  Status set_title(const std::string& label, const std::string& title) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return {};
  }

  std::expected<std::string, std::string> title(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
    return std::string(t ? t : "");
  }

  // The label is checked now so the caller gets an error, and again inside the closure, because
  // the window may be gone by the time it runs.
  Status request_close(const std::string& label) override {
    if (!find(label))
      return std::unexpected(detail::no_window_text(label));
    // Idle priority: answers already queued (the close command's own) reach the page first.
    auto* boxed = new std::function<void()>([this, label] {
      if (auto* w = find(label))
        gtk_window_close(GTK_WINDOW(w->window)); // as if the user closed it
    });
    // Calls g_idle_add_full itself because to_main queues at the higher default priority. As
    // there, the destroy callback frees the closure.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
  }

  // GTK measures in logical units, so the result is multiplied by the scale: a frame at (100, 50)
  // of 800x600 at scale 2 gives (200, 100) and 1600x1200.
  std::expected<Geometry, std::string> outer_geometry(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    const int scale = gtk_widget_get_scale_factor(w->window);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkRectangle r{};
    // The frame extents come from the window system and are only asked for once the window is
    // mapped. Before that GTK's own position and size are used, which do not count a frame.
    if (gdk && gtk_widget_get_mapped(w->window)) {
      gdk_window_get_frame_extents(gdk, &r);
    } else {
      gtk_window_get_position(GTK_WINDOW(w->window), &r.x, &r.y);
      gtk_window_get_size(GTK_WINDOW(w->window), &r.width, &r.height);
    }
    return Geometry{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                    static_cast<std::uint32_t>(r.height * scale)};
  }

  Status set_position(const std::string& label, std::int32_t x, std::int32_t y) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    const int scale = gtk_widget_get_scale_factor(w->window);
    // Converts physical to logical units by integer division, which truncates toward zero: at
    // scale 2, x = 101 becomes 50, which is physical pixel 100.
    gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
    return {};
  }

  Status set_size(const std::string& label, std::uint32_t width, std::uint32_t height) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    // A zero in either dimension is refused with its own text, and the window keeps its size.
    if (width == 0 || height == 0)
      return std::unexpected(std::string("window size must not be zero"));
    const int scale = gtk_widget_get_scale_factor(w->window);
    gtk_window_resize(GTK_WINDOW(w->window), static_cast<gint>(width) / scale,
                      static_cast<gint>(height) / scale);
    return {};
  }

  Status maximize(const std::string& label) override {
    return with_window(label, [](GtkWindow* win) { gtk_window_maximize(win); });
  }
  Status minimize(const std::string& label) override {
    return with_window(label, [](GtkWindow* win) { gtk_window_iconify(win); });
  }
  // Maximizing is a request to the window manager, so the state read here is the last one it
  // reported and may lag just after an earlier call.
  Status toggle_maximize(const std::string& label) override {
    return with_window(label, [](GtkWindow* win) {
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
    });
  }
  std::expected<bool, std::string> is_maximized(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    return gtk_window_is_maximized(GTK_WINDOW(w->window)) != FALSE;
  }
  // Uses show_all so the web view inside is shown along with its window, as create_window does.
  Status show(const std::string& label) override {
    return with_window(label, [](GtkWindow* win) { gtk_widget_show_all(GTK_WIDGET(win)); });
  }
  Status hide(const std::string& label) override {
    return with_window(label, [](GtkWindow* win) { gtk_widget_hide(GTK_WIDGET(win)); });
  }
  std::expected<bool, std::string> is_visible(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    // Reads the widget's own visibility flag, which show() and hide() change. A minimized window
    // still counts as visible.
    return gtk_widget_get_visible(w->window) != FALSE;
  }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
      return out;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      Monitor info;
      // An unreadable monitor still gets an entry, with no name, an empty rectangle and factor
      // 1.0, so positions in the list match the display's indexes.
      if (!m) {
        info.name = std::nullopt;
        out.push_back(info);
        continue;
      }
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      const int scale = gdk_monitor_get_scale_factor(m);
      // Logical units again become physical ones: a monitor at (1920, 0) of 1920x1080 with scale 2
      // is reported at (3840, 0) as 3840x2160.
      info.rect = {r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                   static_cast<std::uint32_t>(r.height * scale)};
      info.scale_factor = scale > 0 ? static_cast<double>(scale) : 1.0;
      // The plug name call is deprecated in GTK 3, so its warning is silenced for this one line.
      // The name falls back to the monitor's model and then to its index, as in "monitor-0".
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gchar* plug = gdk_screen_get_monitor_plug_name(screen, i);
      G_GNUC_END_IGNORE_DEPRECATIONS
      if (plug) {
        info.name = plug;
        g_free(plug);
      } else if (const char* model = gdk_monitor_get_model(m)) {
        info.name = model;
      } else {
        info.name = "monitor-" + std::to_string(i);
      }
      out.push_back(info);
    }
    return out;
  }

  // Points into menu_ itself, so changes made through it alter the stored model. Do not keep the
  // pointer across set_app_menu, which replaces the items.
  std::vector<MenuItem>* app_menu() override { return menu_ ? &*menu_ : nullptr; }
  void set_app_menu(std::optional<std::vector<MenuItem>> menu) override { menu_ = std::move(menu); }

  std::expected<void, ClipboardFailure> clipboard_write_text(const std::string& text) override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb)
      return std::unexpected(ClipboardFailure{ClipboardError::not_supported, {}});
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_set_can_store(cb, nullptr, 0); // the text may outlive the process
    return {};
  }

  std::expected<std::string, ClipboardFailure> clipboard_read_text() override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb)
      return std::unexpected(ClipboardFailure{ClipboardError::not_supported, {}});
    // Waits by running the main loop, so other callbacks, even the closing of a window, may run
    // before this returns. Hold no Window pointer across it.
    gchar* text = gtk_clipboard_wait_for_text(cb);
    // Null means there was no text to be had, whether the clipboard is empty or holds something
    // else.
    if (!text)
      return std::unexpected(ClipboardFailure{ClipboardError::not_available, {}});
    std::string out(text); // cut at the first NUL
    g_free(text);
    return out;
  }

private:
  // User data of the scheme callback. WebKit keeps the raw pointer and is given no destroy
  // function, so a slot must live as long as the context can serve requests. With embedded set,
  // the handler is empty and is not called.
  struct SchemeSlot {
    GtkBackend* backend;
    SchemeHandler handler;
    bool embedded;
  };

  // The pointer is valid until the window is destroyed. Closures that run later capture the label
  // and call this again instead of keeping the pointer.
  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  template <class F> Status with_window(const std::string& label, F&& fn) {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    fn(GTK_WINDOW(w->window));
    return {};
  }

  // Runs in place on the main thread and queues from any other. Before run() the main thread is
  // not yet known, so every call is queued and runs once the loop starts.
  void on_main(std::function<void()> fn) {
    if (main_thread_ && g_thread_self() == main_thread_)
      fn();
    else
      to_main(std::move(fn));
  }

  // The name is escaped here, but the payload is pasted in as it is and must already be JSON text.
  // Name "tick" with payload {"n":1} ends in deliver("tick", {"n":1}). The leading test skips
  // pages in which the channel script set up no API.
  static std::string event_script(const std::string& name, const std::string& payload_json) {
    std::string name_json;
    json::write_string(name_json, name);
    return "window.__TARN__ && window.__TARN__.deliver(" + name_json + ", " + payload_json + ");";
  }

  static void run_script(WebKitWebView* view, const std::string& script) {
    // Length -1 means the script ends at its NUL. With no callback given, the result and any
    // script error are not reported back.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void add_scheme(const std::string& scheme, SchemeSlot* slot) {
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, slot,
                                           nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    // Marked secure so that WebKit does not treat resources of this scheme as mixed content, and
    // CORS-enabled so that pages of another origin can request them under the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  }

  // Must run on the main thread. The body is copied into the GBytes, so the response may go away
  // afterwards. WebKit takes its own references to stream and response, and those made here are
  // dropped at the end; the header object is handed over and must not be freed here.
  static void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(response.status),
                                          soup_status_get_phrase(response.status));
    // The headers replace the content type set any other way, so it travels among them.
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
      soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Who asked: the Origin header, else the Referer, else the requesting web view's page.
  static std::string requester_of(WebKitURISchemeRequest* request) {
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* origin = soup_message_headers_get_one(h, "Origin"); origin && *origin)
        return origin;
      if (const char* referer = soup_message_headers_get_one(h, "Referer"); referer && *referer)
        return referer;
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
      if (const char* uri = webkit_web_view_get_uri(view))
        return uri;
    return {};
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* slot = static_cast<SchemeSlot*>(data);
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    req.path = detail::uri_path(req.uri);
    req.requester = requester_of(request);
    // Embedded files are looked up at once, so the request is finished within this callback and
    // needs no extra reference.
    if (slot->embedded) {
      finish(request, slot->backend->embedded_response(req.path));
      return;
    }
    // The handler may answer after this callback has returned, so the request is kept alive until
    // the queued answer has been sent and releases it.
    g_object_ref(request);
    // Shared by all copies of the responder, which may sit on different threads. The atomic
    // exchange lets the first answer through and ignores later ones; a second would finish and
    // release the request twice.
    auto once = std::make_shared<std::atomic<bool>>(false);
    slot->handler(std::move(req), [request, once](SchemeResponse response) {
      if (once->exchange(true))
        return;
      to_main([request, response = std::move(response)] {
        finish(request, response);
        g_object_unref(request);
      });
    });
  }

  static std::string page_type(const std::string& path) {
    static const std::map<std::string, std::string> types{
        {"html", "text/html; charset=utf-8"}, {"js", "text/javascript"}, {"css", "text/css"},
        {"json", "application/json"},         {"svg", "image/svg+xml"},  {"png", "image/png"},
        {"wasm", "application/wasm"},         {"ttf", "font/ttf"},       {"ico", "image/x-icon"}};
    auto dot = path.rfind('.');
    // A dot in a directory name is no file extension: in "/v1.2/readme" a slash follows the last
    // dot, so the type is the generic one. The lookup is case-sensitive.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
      return "application/octet-stream";
    auto it = types.find(path.substr(dot + 1));
    return it == types.end() ? "application/octet-stream" : it->second;
  }

  SchemeResponse embedded_response(std::string path) {
    if (path == "/")
      path = "/index.html";
    SchemeResponse r;
    // Without a lookup function, or for a path it does not know, the answer is a 404 with no
    // headers and an empty body.
    auto body = lookup_ ? lookup_(path) : std::nullopt;
    if (!body) {
      r.status = 404;
      return r;
    }
    const std::string type = page_type(path);
    r.headers.emplace_back("Content-Type", type);
    // The policy is sent with HTML only, and an empty one adds no header.
    if (type.starts_with("text/html") && !csp_.empty())
      r.headers.emplace_back("Content-Security-Policy", csp_);
    r.body = std::move(*body);
    return r;
  }

  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    return w->backend->handle_invoke(w, value, reply);
  }

  // A missing property or one that is not a string gives "", so a message without a key can never
  // equal the 32-character key. The value and the copied text both belong to this function and are
  // released here.
  static std::string property_text(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (v && jsc_value_is_string(v)) {
      gchar* s = jsc_value_to_string(v);
      out = s;
      g_free(s);
    }
    if (v)
      g_object_unref(v);
    return out;
  }

  gboolean handle_invoke(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The object test comes first because the property reads need an object. Nothing else in the
    // message is looked at before the key matches.
    if (!jsc_value_is_object(value) || property_text(value, "key") != key_) {
      std::fprintf(stderr, "tarn: dropped a page call without the channel key\n");
      return TRUE; // never answered
    }
    IncomingCall call;
    call.webview = w->label;
    call.window = w->label;
    const char* uri = webkit_web_view_get_uri(w->view);
    call.origin = uri ? uri : "";
    call.command = property_text(value, "cmd");
    JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
    call.bytes_payload = bytes && jsc_value_to_boolean(bytes);
    if (bytes)
      g_object_unref(bytes);
    // Arguments that are undefined or that our own JSON reader refuses leave this empty object in
    // place, with payload_text empty.
    call.payload = json::Object{};
    if (!call.bytes_payload) {
      JSCValue* args = jsc_value_object_get_property(value, "args");
      if (args && !jsc_value_is_undefined(args)) {
        gchar* text = jsc_value_to_json(args, 0);
        if (text) {
          if (auto parsed = json::parse(text)) {
            call.payload = std::move(*parsed);
            // Kept only together with a successful parse, so a non-empty payload_text always
            // describes the same arguments as payload.
            call.payload_text = text;
          }
          g_free(text);
        }
      }
      if (args)
        g_object_unref(args);
    } else {
      // The script posts null arguments for a byte body, so the payload is null and bytes_payload
      // tells it apart from an ordinary call.
      call.payload = nullptr;
    }

    // The reply and its context are WebKit objects: they are released on the main thread, right
    // after the answer, or (for a call never answered) when the last responder copy goes.
    struct Pending {
      WebKitScriptMessageReply* reply = nullptr;
      JSCContext* context = nullptr;
      // Set by the first answer, from whichever thread. Both responder functions share it, so an
      // err after an ok is ignored.
      std::atomic<bool> done{false};
      // Clears the pointers after releasing them, which tells the destructor that nothing is left
      // to do.
      void release() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
        reply = nullptr;
        context = nullptr;
      }
      ~Pending() {
        // Only reached with a reply when no answer was delivered. The last copy may die on any
        // thread, so the two pointers are copied into a closure for the main thread; the object
        // itself is already gone by then.
        if (reply)
          to_main([r = reply, c = context] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
          });
      }
    };
    auto pending = std::make_shared<Pending>();
    pending->reply = webkit_script_message_reply_ref(reply);
    // The context is only lent by the value, so it needs its own reference to outlast this
    // callback.
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto deliver = [pending](std::string envelope) {
      if (pending->done.exchange(true))
        return;
      // The closure holds the shared state, so reply and context stay alive until the answer is
      // sent, even if the application has dropped its responder.
      to_main([pending, envelope = std::move(envelope)] {
        JSCValue* v = jsc_value_new_from_json(pending->context, envelope.c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
        pending->release();
      });
    };
    // The result is pasted in unescaped and must be JSON text: [1,2] travels as {"ok":[1,2]}. The
    // error text is escaped, giving for example {"err":"no command handler"}. The injected script
    // tells the two apart by the "err" member.
    call.responder.ok = [deliver](std::string json_text) { deliver("{\"ok\":" + json_text + "}"); };
    call.responder.err = [deliver](std::string message) {
      std::string envelope = "{\"err\":";
      json::write_string(envelope, message);
      envelope += "}";
      deliver(std::move(envelope));
    };
    if (handler_)
      handler_(std::move(call));
    else
      call.responder.err("no command handler");
    return TRUE;
  }

  static gboolean on_test_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkBackend* self = w->backend;
    JSCContext* ctx = jsc_value_get_context(value);
    const std::string kind = property_text(value, "k");
    JSCValue* answer = nullptr;
    if (kind == "next" && w->label != "main") {
      // Only the main window's page runs the plan: a later window would replay it from the
      // start and race the main page for the same steps.
      answer = jsc_value_new_null(ctx);
    } else if (kind == "next") {
      JSCValue* n = jsc_value_object_get_property(value, "n");
      const int index = n ? jsc_value_to_int32(n) : 0;
      if (n)
        g_object_unref(n);
      // Opened again for every step, so lines appended to the plan while the page runs are seen.
      std::ifstream plan(self->test_dir_ + "/plan.jsonl");
      std::string line;
      int i = 0;
      bool found = false;
      while (std::getline(plan, line)) {
        if (line.empty())
          continue;
        // Empty lines do not count: in a plan of "a", an empty line and "b", index 1 gives "b".
        if (i++ == index) {
          // A last line without its line feed sets the end-of-file flag, so it is answered with
          // null, the same as a step that does not exist.
          found = !plan.eof(); // only whole lines count
          break;
        }
      }
      answer = found ? jsc_value_new_string(ctx, line.c_str()) : jsc_value_new_null(ctx);
    } else {
      gchar* text = jsc_value_to_json(value, 0);
      std::string window_json;
      json::write_string(window_json, w->label);
      std::ofstream report(self->test_dir_ + "/report.jsonl", std::ios::app);
      report << "{\"window\":" << window_json << ",\"report\":" << (text ? text : "null") << "}\n";
      g_free(text);
      answer = jsc_value_new_null(ctx);
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }

  // alert() shows a native message dialog and returns at once, without waiting for it.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT)
      return FALSE; // the web view's own dialogs
    auto* w = static_cast<Window*>(data);
    // The message goes through "%s" so that percent signs in it are shown as text. The dialog goes
    // away with its parent window.
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    // Any response, be it the button or closing the dialog, destroys it.
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
    if (!w->backend->test_dir_.empty())
      w->backend->lifecycle(w->label, "alert-shown");
    // TRUE tells WebKit that the dialog has been handled, so it shows none of its own.
    return TRUE;
  }

  // A link with target "_blank" to a web, mail or telephone address opens in the system's
  // default handler; the page does not navigate.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, ordinary navigation included, are left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = request ? webkit_uri_request_get_uri(request) : "";
    // The address must be longer than its prefix, so a bare "tel:" launches nothing.
    for (const char* prefix : {"http://", "https://", "mailto:", "tel:"})
      if (uri.size() > std::strlen(prefix) && uri.starts_with(prefix)) {
        g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
        break;
      }
    // Reached for every new-window request, launched or not: one with another scheme opens nothing
    // at all.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The file is opened for appending and closed again for each line, so a line can be read as soon
  // as this returns. The label is escaped but the event word is not, so it must be a plain
  // literal.
  void lifecycle(const std::string& label, const char* what) {
    std::string line = "{\"window\":";
    json::write_string(line, label);
    line += ",\"lifecycle\":\"";
    line += what;
    line += "\"}\n";
    std::ofstream(test_dir_ + "/report.jsonl", std::ios::app) << line;
  }
  static void on_map(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->backend->lifecycle(w->label, "mapped");
  }
  static void on_unmap(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->backend->lifecycle(w->label, "unmapped");
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkBackend* self = w->backend;
    // Copied because erasing the record below destroys the label inside it.
    const std::string label = w->label;
    if (!self->test_dir_.empty())
      self->lifecycle(label, "destroyed");
    // Gives back the reference from webkit_user_content_manager_new; the view holds its own.
    g_object_unref(w->ucm);
    std::erase(self->order_, label);
    self->windows_.erase(label); // frees w
    // Stops the loop directly, being on the main thread already. The exit code stays 0 unless
    // quit() had set another.
    if (self->windows_.empty())
      gtk_main_quit(); // the last window is gone: the application ends
  }

  // One key for all windows of this back end, new in each process run.
  std::string key_;
  WebKitWebContext* context_ = nullptr;
  // Null until run(), which on_main takes to mean "queue it".
  GThread* main_thread_ = nullptr;
  int exit_code_ = 0;
  // Empty switches off all the test tooling: the extra handler, the console output and the
  // lifecycle lines.
  std::string test_dir_;
  InvokeHandler handler_;
  MenuHandler menu_handler_;
  std::map<std::string, SchemeSlot*> schemes_;
  std::string embedded_scheme_ = "tarn";
  std::function<std::optional<std::string>(const std::string&)> lookup_;
  std::string csp_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  // Labels in order of creation, which the map, sorted by label, cannot give.
  std::vector<std::string> order_;
  std::optional<std::vector<MenuItem>> menu_;
};

} // namespace

// GDK reads the variable while it initializes, so it has to be set before gtk_init_check. That
// call reports a missing display by its result instead of ending the process, which lets the
// caller show the error. The back end is constructed only afterwards, as its constructor already
// creates a WebKit object.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend() {
  // X11 only: a stray WAYLAND_DISPLAY must not pick another GDK back end.
  setenv("GDK_BACKEND", "x11", 1);
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  return std::make_unique<GtkBackend>();
}

} // namespace tarn::desktop

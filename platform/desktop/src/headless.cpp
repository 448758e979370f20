// Headless back end: the "page" is standard input and output, one JSON object per line.
//   in:  {"id":1,"cmd":"uuid_v4","args":{}}
//   out: {"id":1,"ok":<result>} | {"id":1,"err":"<text>"} | {"event":"<name>","payload":<json>}
// The main loop polls standard input itself and dispatches each request on the main thread, so
// synchronous commands run there as they do under GTK, with no hand-over between threads; posted
// tasks wake the poll through an eventfd. Answers and events go out through one output queue
// (output_queue.hpp): an answer never waits for the client to read, an event producer does. At
// end of input the loop waits for pending answers and for every answer to be written, then ends.
// Windows are records (label, title, geometry, flags), the clipboard is a string in memory and
// the monitors are a fixed list. The driver is the web view "main" of a local page.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "common.hpp"
#include "output_queue.hpp"
#include "tarn/desktop/backend.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn::desktop {
namespace {

struct VirtualWindow {
  WindowSpec spec;
  std::string title;
  Geometry rect;
  Geometry restored; // the rectangle before maximize
  bool visible = false;
  bool maximized = false;
  bool minimized = false;
};

// "x,y,w,h,scale;..." -> monitors named headless-0, headless-1, ...
std::vector<Monitor> monitors_from_env() {
  std::vector<Monitor> out;
  const char* spec = std::getenv("TARN_HEADLESS_MONITORS");
  if (!spec || !*spec) {
    out.push_back({"headless-0", {0, 0, 1920, 1080}, 1.0});
    return out;
  }
  std::string all(spec);
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t end = all.find(';', pos);
    if (end == std::string::npos)
      end = all.size();
    const std::string item = all.substr(pos, end - pos);
    long x = 0, y = 0, w = 0, h = 0;
    double scale = 1.0;
    if (std::sscanf(item.c_str(), "%ld,%ld,%ld,%ld,%lf", &x, &y, &w, &h, &scale) >= 4)
      out.push_back({"headless-" + std::to_string(out.size()),
                     {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                      static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)},
                     scale});
    pos = end + 1;
  }
  return out;
}

class HeadlessBackend final : public Backend {
public:
  int run(std::function<void()> on_start) override {
    // A deep output pipe lets event bursts (terminal output) go out without waiting for the
    // driver to read each line; when stdout is no pipe this fails and changes nothing.
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd_.get() < 0) {
      std::perror("headless driver: eventfd");
      return 1;
    }
    post(std::move(on_start));
    std::deque<std::function<void()>> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (finishing_)
          input_done_ = true; // no more requests; the loop ends once the pending ones answer
        if (quitting_ || (queue_.empty() && finished()))
          break;
        batch.swap(queue_);
        sleeping_ = batch.empty();
      }
      const bool idle = batch.empty();
      // The tasks posted so far run first; input is looked at between batches, so neither
      // starves the other and requests keep their order.
      for (; !batch.empty(); batch.pop_front())
        batch.front()();
      wait_and_read(!idle);
    }
    // However long the client takes to read them; after a signal, the end's own bound applies.
    out_.flush_answers();
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

  void quit(int code) override {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    exit_code_ = code;
    wake();
  }

  void finish(int code) override {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    exit_code_ = code;
    wake();
  }

  void on_end_signal(std::function<void(int)> on_signal) override {
    detail::watch_end_signals_on_thread(std::move(on_signal));
  }

  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    wake();
  }

  void set_invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }

  void emit(const std::string& name, const std::string& payload_json,
            const std::stop_token& stop) override {
    thread_local std::string head; // reused: a streaming terminal sends an event per read
    head.assign("{\"event\":");
    json::write_string(head, name);
    head += ",\"payload\":";
    out_.event(head, payload_json, "}\n", stop);
  }

  void emit_to(const std::string& /*webview*/, const std::string& name,
               const std::string& payload_json) override {
    emit(name, payload_json, {}); // the driver is the only view
  }

  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    schemes_[scheme] = std::move(handler); // no page ever requests it here
  }
  void set_embedded_pages(const std::string&,
                          std::function<std::optional<std::string>(const std::string&)>,
                          std::string) override {}
  void set_menu_handler(MenuHandler handler) override { menu_handler_ = std::move(handler); }

  Status eval_script(const std::string& webview, const std::string&) override {
    if (!windows_.contains(webview))
      return std::unexpected(detail::no_window_text(webview));
    return {}; // there is no page to run it
  }

  Status create_window(const WindowSpec& spec) override {
    if (!detail::valid_label(spec.label))
      return std::unexpected(detail::invalid_label_text(spec.label));
    if (windows_.contains(spec.label))
      return std::unexpected(detail::duplicate_label_text(spec.label));
    VirtualWindow w;
    w.spec = spec;
    w.title = spec.title;
    const Monitor primary = monitors_.empty() ? Monitor{} : monitors_.front();
    const double scale = primary.scale_factor;
    w.rect = {primary.rect.x, primary.rect.y, static_cast<std::uint32_t>(spec.width * scale),
              static_cast<std::uint32_t>(spec.height * scale)};
    w.visible = spec.visible;
    windows_.emplace(spec.label, std::move(w));
    order_.push_back(spec.label);
    return {};
  }

  bool has_window(const std::string& label) override { return windows_.contains(label); }
  std::vector<std::string> window_labels() override { return order_; }

  Status set_title(const std::string& label, const std::string& title) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    w->title = title;
    return {};
  }
  std::expected<std::string, std::string> title(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    return w->title;
  }
  Status request_close(const std::string& label) override {
    if (!find(label))
      return std::unexpected(detail::no_window_text(label));
    // Acted on by the loop after the current task; the driver, not the windows, keeps it alive.
    post([this, label] {
      windows_.erase(label);
      std::erase(order_, label);
    });
    return {};
  }
  std::expected<Geometry, std::string> outer_geometry(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    return w->rect;
  }
  Status set_position(const std::string& label, std::int32_t x, std::int32_t y) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    w->rect.x = x;
    w->rect.y = y;
    return {};
  }
  Status set_size(const std::string& label, std::uint32_t width, std::uint32_t height) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    const std::uint32_t min_w = w->spec.min_width, min_h = w->spec.min_height;
    w->rect.width = std::max(width, min_w);
    w->rect.height = std::max(height, min_h);
    return {};
  }
  Status maximize(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    if (!w->maximized) {
      w->restored = w->rect;
      w->maximized = true;
      w->rect = monitor_of(w->rect).rect;
    }
    return {};
  }
  Status minimize(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    w->minimized = true;
    return {};
  }
  Status toggle_maximize(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    if (!w->maximized)
      return maximize(label);
    w->maximized = false;
    w->rect = w->restored;
    return {};
  }
  std::expected<bool, std::string> is_maximized(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    return w->maximized;
  }
  Status show(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    w->visible = true;
    return {};
  }
  Status hide(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    w->visible = false;
    return {};
  }
  std::expected<bool, std::string> is_visible(const std::string& label) override {
    auto* w = find(label);
    if (!w)
      return std::unexpected(detail::no_window_text(label));
    return w->visible;
  }

  std::vector<Monitor> monitors() override { return monitors_; }

  std::vector<MenuItem>* app_menu() override { return menu_ ? &*menu_ : nullptr; }
  void set_app_menu(std::optional<std::vector<MenuItem>> menu) override { menu_ = std::move(menu); }

  std::expected<void, ClipboardFailure> clipboard_write_text(const std::string& text) override {
    clipboard_ = text;
    return {};
  }
  std::expected<std::string, ClipboardFailure> clipboard_read_text() override {
    if (!clipboard_)
      return std::unexpected(ClipboardFailure{ClipboardError::not_available, {}});
    return clipboard_->substr(0, clipboard_->find('\0'));
  }

private:
  VirtualWindow* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }
  // The monitor holding the rectangle's top-left corner, else the first.
  Monitor monitor_of(const Geometry& r) const {
    for (const auto& m : monitors_)
      if (r.x >= m.rect.x && r.y >= m.rect.y &&
          r.x < m.rect.x + static_cast<std::int64_t>(m.rect.width) &&
          r.y < m.rect.y + static_cast<std::int64_t>(m.rect.height))
        return m;
    return monitors_.empty() ? Monitor{} : monitors_.front();
  }

  bool finished() const { return input_done_ && pending_ == 0; }

  // Queues the answer and returns: the task that answers never waits for the client to read.
  void answer(const json::Value& id, std::string_view field, std::string body) {
    std::string head = "{\"id\":";
    json::write_compact(head, id);
    head += ",\"";
    head += field;
    head += "\":";
    // The body is handed over, never copied: a large answer may be most of the memory there is.
    out_.answer(std::move(head), std::move(body), "}\n");
    std::lock_guard lock(mutex_);
    --pending_;
    if (finished())
      wake(); // the loop may now end
  }

  // Rouses the loop from its poll; the caller holds `mutex_`.
  void wake() {
    if (!sleeping_ || wake_fd_.get() < 0)
      return;
    sleeping_ = false;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
  }

  // Waits for input or a wake-up (not at all when `busy`) and dispatches every complete request
  // line read, on this thread: a request costs no hand-over between threads.
  void wait_and_read(bool busy) {
    pollfd p[2] = {{.fd = wake_fd_.get(), .events = POLLIN, .revents = 0},
                   {.fd = input_done_ ? -1 : STDIN_FILENO, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, busy ? 0 : -1) <= 0)
      return; // nothing yet, or EINTR: the loop looks again
    if (p[0].revents) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd_.get(), &count, sizeof count);
    }
    if (!p[1].revents)
      return;
    char chunk[65536];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      return;
    if (n > 0) {
      // The kept part holds no newline: only the new bytes are searched, so a long request
      // arriving in many pieces is not scanned again for each.
      std::size_t from = input_.size(), start = 0;
      input_.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = input_.find('\n', from)) != std::string::npos; from = start) {
        take_line(input_.substr(start, nl - start));
        start = nl + 1;
      }
      input_.erase(0, start);
      return;
    }
    // End of input (or an input that cannot be read): an unfinished last line still counts.
    if (!input_.empty())
      take_line(std::exchange(input_, {}));
    std::lock_guard lock(mutex_);
    input_done_ = true;
  }

  void take_line(std::string line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      return;
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    dispatch(line);
  }

  void dispatch(const std::string& line) {
    auto request = json::parse(line);
    json::Value id = nullptr;
    if (request && request->is_object() && request->contains("id"))
      id = (*request)["id"];
    auto fail = [&](std::string text) {
      std::string body;
      json::write_string(body, text);
      answer(id, "err", std::move(body));
    };
    if (!request)
      return fail("headless driver: bad request line: " + request.error().message());
    if (!request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string())
      return fail("headless driver: a request needs a string \"cmd\"");
    if (!handler_)
      return fail("headless driver: no command handler");
    IncomingCall call;
    call.webview = "main";
    call.window = "main";
    call.origin = "tarn://localhost/index.html";
    call.command = (*request)["cmd"].get<std::string>();
    if (auto it = request->find("args"); it != request->end()) {
      call.payload = std::move(*it); // the request is done with: its id was copied above
      if (auto text = json::member_text(line, "args"))
        call.payload_text = *text;
    } else
      call.payload = json::Object{};
    auto once = std::make_shared<std::atomic<bool>>(false);
    call.responder.ok = [this, id, once](std::string text) {
      if (!once->exchange(true))
        answer(id, "ok", std::move(text));
    };
    call.responder.err = [this, id, once](std::string message) {
      if (once->exchange(true))
        return;
      std::string body;
      json::write_string(body, message);
      answer(id, "err", std::move(body));
    };
    handler_(std::move(call));
  }

  InvokeHandler handler_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  UniqueFd wake_fd_;      // eventfd that ends the loop's poll
  bool sleeping_ = false; // the loop is in (or about to enter) a blocking poll
  bool quitting_ = false;
  bool finishing_ = false;  // finish(): end as at end of input
  bool input_done_ = false; // written by the loop only
  std::string input_;       // the unfinished request line
  int exit_code_ = 0;
  std::size_t pending_ = 0;
  detail::OutputQueue out_{STDOUT_FILENO};

  std::map<std::string, SchemeHandler> schemes_;
  MenuHandler menu_handler_;
  std::map<std::string, VirtualWindow> windows_;
  std::vector<std::string> order_;
  std::vector<Monitor> monitors_ = monitors_from_env();
  std::optional<std::vector<MenuItem>> menu_;
  std::optional<std::string> clipboard_;
};

} // namespace

std::unique_ptr<Backend> make_headless_backend() {
  return std::make_unique<HeadlessBackend>();
}

} // namespace tarn::desktop

// Headless back end: the "page" is standard input and output, one JSON object per line.
//   in:  {"id":1,"cmd":"uuid_v4","args":{}}
//   out: {"id":1,"ok":<result>} | {"id":1,"err":"<text>"} | {"event":"<name>","payload":<json>}
// A reader thread posts each request to the main loop, so synchronous commands run on the main
// thread as they do under GTK. At end of input the loop waits for pending answers, then ends.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "tarn/desktop/backend.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::desktop {
namespace {

class HeadlessBackend final : public Backend {
public:
  int run(std::function<void()> on_start) override {
    post(std::move(on_start));
    std::thread reader([this] { read_input(); });
    pthread_setname_np(reader.native_handle(), "tarn-stdin");
    reader.detach();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || quitting_ || finished(); });
        if (quitting_)
          return exit_code_;
        if (queue_.empty() && finished())
          return 0;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  void quit(int code) override {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    exit_code_ = code;
    cv_.notify_all();
  }

  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }

  void set_invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }

  void emit(const std::string& name, const std::string& payload_json) override {
    std::string line = "{\"event\":";
    json::write_string(line, name);
    line += ",\"payload\":";
    line += payload_json;
    line += "}\n";
    write_line(line);
  }

  void emit_to(const std::string& /*webview*/, const std::string& name,
               const std::string& payload_json) override {
    emit(name, payload_json); // the driver is the only view
  }

private:
  bool finished() const { return input_done_ && pending_ == 0; }

  void write_line(const std::string& line) {
    std::lock_guard lock(out_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void answer(const json::Value& id, std::string_view field, std::string_view body) {
    std::string line = "{\"id\":";
    json::write_compact(line, id);
    line += ",\"";
    line += field;
    line += "\":";
    line += body;
    line += "}\n";
    write_line(line);
    std::lock_guard lock(mutex_);
    --pending_;
    cv_.notify_all();
  }

  void read_input() {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos)
        continue;
      {
        std::lock_guard lock(mutex_);
        ++pending_;
      }
      post([this, line = std::move(line)] { dispatch(line); });
    }
    std::lock_guard lock(mutex_);
    input_done_ = true;
    cv_.notify_all();
  }

  void dispatch(const std::string& line) {
    auto request = json::parse(line);
    json::Value id = nullptr;
    if (request && request->is_object() && request->contains("id"))
      id = (*request)["id"];
    auto fail = [&](std::string text) {
      std::string body;
      json::write_string(body, text);
      answer(id, "err", body);
    };
    if (!request)
      return fail("headless driver: bad request line: " + request.error().message());
    if (!request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string())
      return fail("headless driver: a request needs a string \"cmd\"");
    if (!handler_)
      return fail("headless driver: no command handler");
    IncomingCall call;
    call.webview = "main";
    call.origin = "tarn://localhost";
    call.command = (*request)["cmd"].get<std::string>();
    if (auto it = request->find("args"); it != request->end())
      call.payload = *it;
    else
      call.payload = json::Object{};
    auto once = std::make_shared<std::atomic<bool>>(false);
    call.responder.ok = [this, id, once](std::string text) {
      if (!once->exchange(true))
        answer(id, "ok", text);
    };
    call.responder.err = [this, id, once](std::string message) {
      if (once->exchange(true))
        return;
      std::string body;
      json::write_string(body, message);
      answer(id, "err", body);
    };
    handler_(std::move(call));
  }

  InvokeHandler handler_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quitting_ = false;
  bool input_done_ = false;
  int exit_code_ = 0;
  std::size_t pending_ = 0;
  std::mutex out_mutex_;
};

} // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

} // namespace tarn::desktop

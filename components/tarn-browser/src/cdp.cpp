/*
 * Speaks the DevTools protocol with one browser over two pipe ends, as JSON messages that each end
 * in a NUL byte. Bytes go from one pending read through Impl's buffer to async_next_frame, which
 * hands out a message at a time; async_greet, async_call and async_pump_events loop on it and
 * route what they were not waiting for. Answers go to async_file_answer, which lets a guarded
 * target run, and events to async_file_event, which guards new targets, answers paused file
 * requests and has the rest logged in `events`. Guards and events therefore move on only while one
 * of those loops runs. The state has no lock, so a connection is used on its one executor, by one
 * wait at a time.
 */
#include "tarn/browser/cdp.hpp"

#include <fcntl.h>

#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarn/json/read.hpp"
#include "tarn/os_error.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/workspace/hashing/base64.hpp"

namespace tarn::browser {
namespace asio = boost::asio;
using Kind = BrowserError::Kind;
using boost::system::error_code;

namespace {

// The largest message either side may send; a longer one fails the connection.
constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
// The most one read takes. A longer message is gathered in the buffer over several reads, so this
// does not limit the message size.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kTooLong = "message exceeds 67108864 bytes";
// kTooLong spells the limit out in digits; changing the limit without the text stops the build
// here.
static_assert(kMaxMessageBytes == 67108864);

// Errors of the system category get the component's own wording for the errno value; asio's own
// codes, such as end of file, belong to other categories and are no errno values.
std::string error_text(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? os_error_text(ec.value())
                                                           : ec.message();
}

} // namespace

// Adds the ellipsis only when something was cut, so the result can hold n + 1 characters. For
// "héllo" and n = 2 the walk stops at byte 3, after the two bytes of "é", and gives "hé…"; for n =
// 5 the text comes back unchanged.
std::string truncate_chars(std::string_view text, std::size_t n) {
  // Walk n scalar values forward on lead bytes; the text is valid UTF-8 (it comes from JSON).
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      ++i;
    ++count;
  }
  if (i >= text.size())
    return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

// Joins the arguments with single spaces, preferring `value` and falling back to `description`.
// The space is added before an argument is looked at, so one without usable text still keeps its
// place: the values "a" and 1 with such an argument between them give "a", two spaces, "1".
std::string console_args_text(const json::Value& args) {
  std::string out;
  bool first = true;
  for (const auto& a : args) {
    if (!first)
      out += ' ';
    first = false;
    if (!a.is_object())
      continue;
    if (auto v = a.find("value"); v != a.end())
      out += v->is_string() ? v->get<std::string>() : v->dump();
    else if (auto d = a.find("description"); d != a.end() && d->is_string())
      out += d->get<std::string>();
  }
  return out;
}

namespace {

// Follows object keys only and stops with null at the first missing key or non-object. The result
// points into `v`, so it is valid only while `v` lives unchanged.
const json::Value* pointer(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* at = &v;
  for (const char* key : path) {
    if (!at->is_object())
      return nullptr;
    auto it = at->find(key);
    if (it == at->end())
      return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> string_at(const json::Value& v,
                                     std::initializer_list<const char*> path) {
  const json::Value* at = pointer(v, path);
  if (at && at->is_string())
    return at->get<std::string>();
  return std::nullopt;
}

// Must hold before a value is read as std::uint64_t: a negative id or status would otherwise wrap
// to a huge number.
bool is_nonneg_integer(const json::Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

} // namespace

// Turns one event into at most one line of `events`; messages without a method, such as answers,
// and events of other methods add nothing. It sends nothing and never fails on missing members, as
// each lookup has a fallback.
void handle_cdp_message(CdpConnection& conn, const json::Value& message) {
  if (!message.is_object())
    return;
  const auto m = message.find("method");
  if (m == message.end() || !m->is_string())
    return;
  const std::string& method = m->get_ref<const std::string&>();
  const auto p = message.find("params");
  // Null when the event has no params; the lookups below then find nothing and use their
  // fallbacks.
  const json::Value params = p != message.end() ? *p : json::Value();
  std::optional<std::string> line;
  if (method == "Runtime.consoleAPICalled") {
    const std::string type = string_at(params, {"type"}).value_or("log");
    std::string text;
    if (const json::Value* args = pointer(params, {"args"}); args && args->is_array())
      text = console_args_text(*args);
    line = "console." + type + ": " + truncate_chars(text, 200);
  } else if (method == "Runtime.exceptionThrown") {
    std::string text = string_at(params, {"exceptionDetails", "exception", "description"})
                           .or_else([&] {
                             return string_at(params, {"exceptionDetails", "text"});
                           })
                           .value_or("exception");
    // The description can carry a stack trace after its first line. Only that line is kept,
    // without the carriage return of a CRLF ending, so one exception stays one line.
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      text.resize(nl);
      if (!text.empty() && text.back() == '\r')
        text.pop_back();
    }
    line = "exception: " + truncate_chars(text, 200);
  } else if (method == "Network.loadingFailed") {
    const std::string error = string_at(params, {"errorText"}).value_or("failed");
    // An aborted load is left out: the browser reports it for cancelled requests too, for example
    // when a navigation replaces a load still running.
    if (error.find("net::ERR_ABORTED") == std::string::npos)
      line = "net-fail " + error;
  } else if (method == "Network.responseReceived") {
    const json::Value* status = pointer(params, {"response", "status"});
    // The type is checked before the number is read. A status of 404 gives "http 404 " and at most
    // 120 characters of the URL, while 200 or 304 gives no line.
    if (status && is_nonneg_integer(*status) && status->get<std::uint64_t>() >= 400)
      line = "http " + std::to_string(status->get<std::uint64_t>()) + " " +
             truncate_chars(string_at(params, {"response", "url"}).value_or(""), 120);
  }
  if (!line)
    return;
  // The oldest line makes room for the new one, so a noisy page costs old events and not memory.
  if (conn.events.size() >= kMaxEventLines)
    conn.events.pop_front();
  conn.events.push_back(std::move(*line));
}

// The pipe's two ends, the pending read, the bytes read but not yet split into messages, and the
// wait's timer, all used on one executor. A read that outlives its deadline stays pending and is
// completed by the next wait, so no byte is lost. The read's handler keeps the state alive;
// dropping the connection closes the pipe, which ends that read.
struct CdpConnection::Impl {
  // Declared first because members are destroyed in reverse order: the descriptors and the timer
  // must be gone before the context they are registered with. The constructor also takes `ex` from
  // it.
  std::unique_ptr<asio::io_context> own; // the private context, when there is no runtime
  asio::any_io_executor ex;
  asio::posix::stream_descriptor to;   // the browser's descriptor 3 reads this
  asio::posix::stream_descriptor from; // the browser's descriptor 4 writes this
  asio::steady_timer waiter;           // the wait's deadline; cancelled when the read completes
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kReadChunk);
  // Messages arrive NUL-terminated: `buffer` from `begin` on holds the next ones, and every byte
  // before `scanned` is known to be no NUL, so each byte is searched once.
  std::string buffer;
  std::size_t begin = 0;
  std::size_t scanned = 0;
  // `reading` stays true from the start of a read until async_next_frame has consumed its result,
  // not just until it completes; this keeps a second read from overwriting `chunk`. `read_done`
  // marks the completion in between.
  bool reading = false;
  bool read_done = false;
  error_code read_ec;
  std::size_t read_n = 0;
  bool ended = false;
  std::string failure; // a failure that ends the connection for good

  Impl(std::unique_ptr<asio::io_context> ctx, UniqueFd to_fd, UniqueFd from_fd)
      : own(std::move(ctx)), ex(own->get_executor()), to(ex, to_fd.release()),
        from(ex, from_fd.release()), waiter(ex) {}
  Impl(asio::any_io_executor executor, UniqueFd to_fd, UniqueFd from_fd)
      : ex(std::move(executor)), to(ex, to_fd.release()), from(ex, from_fd.release()), waiter(ex) {}

  // Call only while `reading` is false. The handler just stores the result and wakes the wait; if
  // no wait is running, the cancel does nothing and the next wait finds `read_done` set.
  static void start_read(const std::shared_ptr<Impl>& self) {
    self->reading = true;
    self->read_done = false;
    self->from.async_read_some(asio::buffer(self->chunk.get(), kReadChunk),
                               [self](error_code ec, std::size_t n) {
                                 self->read_ec = ec;
                                 self->read_n = n;
                                 self->read_done = true;
                                 self->waiter.cancel();
                               });
  }

  void close() {
    error_code ignored;
    to.close(ignored);
    from.close(ignored);
  }

  // The next whole message already read. A message still unterminated past kMaxMessageBytes
  // fails the connection.
  std::optional<std::string> take_message() {
    // With the six bytes {} NUL {"a in the buffer, the first call finds the NUL at 2, returns "{}"
    // and sets both positions to 3. The next call searches bytes 3 to 5, finds none and sets
    // `scanned` to 6, so after more input the search goes on from there.
    const std::size_t at = std::max(begin, scanned);
    const void* nul = std::memchr(buffer.data() + at, 0, buffer.size() - at);
    if (!nul) {
      scanned = buffer.size();
      if (buffer.size() - begin > kMaxMessageBytes)
        failure = kTooLong;
      return std::nullopt;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data());
    // The NUL can arrive in the same read that takes the message past the limit, so the length is
    // checked here as well. An empty result thus means either "read more" or "failed", and the
    // caller has to look at `failure` again.
    if (end - begin > kMaxMessageBytes) {
      failure = kTooLong;
      return std::nullopt;
    }
    std::string message = buffer.substr(begin, end - begin);
    begin = scanned = end + 1;
    if (begin == buffer.size()) {
      buffer.clear();
      begin = scanned = 0;
      if (buffer.capacity() > (std::size_t{1} << 20))
        buffer.shrink_to_fit(); // a large message gives its memory back
    } else if (begin >= (std::size_t{1} << 20) && 2 * begin >= buffer.size()) {
      // Moving the rest forward is put off until at least 1 MiB is consumed and that is at least
      // half of the buffer, so no more bytes move than were consumed. With 1.5 of 2 MiB consumed,
      // 0.5 MiB moves; with 1 of 3 MiB, nothing does.
      buffer.erase(0, begin);
      scanned -= begin;
      begin = 0;
    }
    return message;
  }

  // Writes one message and its NUL within `limit`. A browser that stops reading costs the write
  // its limit, never a thread: the pipe is closed and every later wait sees the failure.
  static asio::awaitable<error_code> write_within(std::shared_ptr<Impl> im, std::string message,
                                                  std::chrono::milliseconds limit) {
    // After a timed-out write the browser may have received half a message, so nothing more may be
    // sent on this pipe.
    if (!im->failure.empty())
      co_return asio::error::broken_pipe;
    message.push_back('\0');
    struct Outcome {
      bool written = false; // the write finished first: a late timer changes nothing
      bool timed_out = false;
    };
    // Shared with the timer's handler, which can still run after this coroutine has finished and
    // its locals are gone.
    auto outcome = std::make_shared<Outcome>();
    asio::steady_timer guard(im->ex);
    guard.expires_after(limit);
    guard.async_wait([im, outcome](error_code ec) {
      if (ec || outcome->written)
        return;
      outcome->timed_out = true;
      // Set before the close, so that waits woken by the closed pipe report this reason and not a
      // plain end.
      im->failure = "write timed out";
      im->close();
    });
    error_code ec;
    // async_write may send the message in several pieces, so a second write must not start before
    // this one ends or their bytes would mix. `message` is taken by value and so lives in the
    // coroutine's frame for the whole write.
    co_await asio::async_write(im->to, asio::buffer(message),
                               asio::redirect_error(asio::use_awaitable, ec));
    outcome->written = true;
    guard.cancel();
    // Closing the pipe ends the write with an abort error; the flag turns that back into the
    // timeout that caused it.
    co_return outcome->timed_out ? error_code(asio::error::timed_out) : ec;
  }
};

CdpConnection::CdpConnection() = default;
CdpConnection::CdpConnection(CdpConnection&&) noexcept = default;
// The connection held so far moves into `old`, whose destructor closes its pipe at the end of the
// block. Overwriting impl_ alone would only drop one reference, and a pending read holds another,
// so the pipe would stay open.
CdpConnection& CdpConnection::operator=(CdpConnection&& other) noexcept {
  if (this != &other) {
    CdpConnection old(std::move(*this));
    impl_ = std::move(other.impl_);
    events = std::move(other.events);
    call_timeout = other.call_timeout;
    next_id = other.next_id;
    serve_ = std::move(other.serve_);
    session_of_target_ = std::move(other.session_of_target_);
    target_of_session_ = std::move(other.target_of_session_);
    fetch_enables_ = std::move(other.fetch_enables_);
  }
  return *this;
}

CdpConnection::~CdpConnection() {
  if (!impl_)
    return;
  std::shared_ptr<Impl> im = std::move(impl_);
  if (im->own) {
    // Let the closed pipe's pending read finish here, then the state goes with the context.
    im->close();
    // A pending read's handler holds the Impl, which owns the context holding that handler;
    // running the context breaks this circle. restart() comes first because a context that ran out
    // of work stays stopped and run() would return at once.
    im->own->restart();
    im->own->run();
    return;
  }
  // The descriptors are used on the executor, so they are closed there too: at once when the
  // caller is already on it, otherwise later, with the handler keeping the state alive until then.
  asio::dispatch(im->ex, [im] { im->close(); });
}

CdpConnection CdpConnection::over_pipe(UniqueFd to_browser, UniqueFd from_browser) {
  CdpConnection conn;
  conn.impl_ = std::make_shared<Impl>(std::make_unique<asio::io_context>(), std::move(to_browser),
                                      std::move(from_browser));
  return conn;
}

CdpConnection CdpConnection::over_pipe(asio::any_io_executor executor, UniqueFd to_browser,
                                       UniqueFd from_browser) {
  CdpConnection conn;
  conn.impl_ =
      std::make_shared<Impl>(std::move(executor), std::move(to_browser), std::move(from_browser));
  return conn;
}

std::optional<asio::any_io_executor> CdpConnection::executor() const {
  if (!impl_)
    return std::nullopt;
  return impl_->ex;
}

// Null both without a connection and for one on an outside executor; only a private context has to
// be run by the caller's own thread.
asio::io_context* CdpConnection::private_context() const {
  return impl_ ? impl_->own.get() : nullptr;
}

// Gives the next message, or says why there is none. Buffered messages come before the end and
// before a timeout, even when the deadline has already passed, but a failure wins over them.
// Readable input on `end_fd` (when not negative) ends the wait as a closed pipe does.
asio::awaitable<CdpConnection::Frame> CdpConnection::async_next_frame(Clock::time_point deadline,
                                                                      int end_fd) {
  if (!impl_)
    co_return Frame{Frame::Kind::ended, {}};
  std::shared_ptr<Impl> im = impl_;
  // The end descriptor's watch, while this wait lasts; a late completion changes nothing.
  struct EndWatch {
    bool active = true;
    bool fired = false;
  };
  auto watch = std::make_shared<EndWatch>();
  std::optional<asio::posix::stream_descriptor> end_watch;
  // Declared after the two locals it refers to, so it runs before they are destroyed, on every way
  // out of the coroutine.
  struct Stop {
    std::shared_ptr<EndWatch>& w;
    std::optional<asio::posix::stream_descriptor>& d;
    ~Stop() {
      w->active = false;
      if (d) {
        error_code ignored;
        d->close(ignored);
      }
    }
  } stop{watch, end_watch};
  while (true) {
    if (!im->failure.empty())
      co_return Frame{Frame::Kind::error, im->failure};
    if (auto message = im->take_message())
      co_return Frame{Frame::Kind::text, std::move(*message)};
    // take_message may just have found a message over the limit; without this second look the loop
    // would go on reading.
    if (!im->failure.empty())
      co_return Frame{Frame::Kind::error, im->failure};
    if (im->ended)
      co_return Frame{Frame::Kind::ended, {}};
    if (!im->reading)
      Impl::start_read(im);
    if (!im->read_done) {
      // The watch works on a duplicate, because the stream descriptor closes what it owns and
      // `end_fd` stays the caller's. Close-on-exec keeps the copy out of programs started
      // meanwhile. If duplicating fails, the wait goes on without the watch.
      if (end_fd >= 0 && !end_watch)
        if (const int copy = ::fcntl(end_fd, F_DUPFD_CLOEXEC, 0); copy >= 0) {
          end_watch.emplace(im->ex, copy);
          end_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                [im, watch](error_code ec) {
                                  if (ec || !watch->active)
                                    return;
                                  watch->fired = true;
                                  im->waiter.cancel();
                                });
        }
      // Nothing suspends between the `read_done` check and this wait, so on the one executor the
      // read's handler cannot slip in between and cancel a timer nobody waits on yet.
      im->waiter.expires_at(deadline);
      error_code ec;
      co_await im->waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!im->read_done) {
      if (watch->fired)
        co_return Frame{Frame::Kind::ended, {}};
      if (Clock::now() >= deadline)
        co_return Frame{Frame::Kind::timeout, {}};
      continue; // woken early by a wait that has since ended
    }
    im->reading = false;
    if (im->read_ec || im->read_n == 0) {
      // A closed pipe, whether the browser or this side closed it, is an end and not a failure;
      // other read errors are kept in `failure` with their text.
      if (!im->read_ec || im->read_ec == asio::error::eof ||
          im->read_ec == asio::error::operation_aborted ||
          im->read_ec == asio::error::bad_descriptor) {
        im->ended = true;
        continue; // whole messages read before the end still come first
      }
      im->failure = error_text(im->read_ec);
      continue;
    }
    im->buffer.append(im->chunk.get(), im->read_n);
  }
}

CdpConnection::Frame CdpConnection::next_frame(Clock::time_point deadline) {
  if (!impl_)
    return {Frame::Kind::ended, {}};
  return wait(async_next_frame(deadline));
}

// Any answer with id 0 counts, an error as well, since it already proves that the browser reads
// and writes the pipe. Other messages that arrive first are handled and not lost.
asio::awaitable<CdpConnection::Greeting> CdpConnection::async_greet(Clock::time_point deadline,
                                                                    int end_fd) {
  if (!impl_)
    co_return Greeting::ended;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The time left is negative once the deadline has passed, so the write gets at least 1 ms.
  const error_code wec =
      co_await Impl::write_within(impl_, R"({"id":0,"method":"Browser.getVersion","params":{}})",
                                  std::max(limit, std::chrono::milliseconds(1)));
  if (wec == asio::error::timed_out)
    co_return Greeting::timeout;
  if (wec)
    co_return Greeting::ended;
  while (true) {
    Frame f = co_await async_next_frame(deadline, end_fd);
    if (f.kind == Frame::Kind::timeout)
      co_return Greeting::timeout;
    if (f.kind != Frame::Kind::text)
      co_return Greeting::ended;
    auto parsed = json::parse(f.data, json::Surrogates::lossy);
    if (!parsed)
      continue;
    json::Value v = std::move(*parsed);
    if (v.is_object())
      if (auto it = v.find("id"); it != v.end()) {
        if (is_nonneg_integer(*it) && it->get<std::uint64_t>() == 0)
          co_return Greeting::answered;
        co_await async_file_answer(v);
        continue;
      }
    co_await async_file_event(v);
  }
}

// Sends one command and waits for the answer with its id. Meanwhile it serves guards and paused
// file requests, because the command may depend on them: a navigation to a file URL goes on only
// after its paused request is answered here.
asio::awaitable<Result<json::Value>>
CdpConnection::async_call(std::string method, json::Value params,
                          std::optional<std::string> session_id) {
  const std::uint64_t id = ++next_id;
  json::Value msg = json::Value::object();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (session_id)
    msg["sessionId"] = *session_id;
  if (!impl_ || impl_->ended)
    co_return fail(Kind::Transport, "socket closed");
  std::shared_ptr<Impl> im = impl_;
  const error_code wec = co_await Impl::write_within(im, msg.dump(), call_timeout);
  if (wec == asio::error::timed_out)
    co_return fail(Kind::Timeout, "writing " + method);
  // After an earlier failure the write only reports a broken pipe; the stored text, such as "write
  // timed out", tells the cause.
  if (wec)
    co_return fail(Kind::Transport, im->failure.empty() ? error_text(wec) : im->failure);

  // The wait gets a fresh call_timeout after the write had its own, so a call can last longer than
  // one call_timeout.
  const auto deadline = Clock::now() + call_timeout;
  while (true) {
    Frame f = co_await async_next_frame(deadline);
    switch (f.kind) {
    case Frame::Kind::timeout:
      co_return fail(Kind::Timeout, "waiting for " + method);
    case Frame::Kind::ended:
      co_return fail(Kind::Transport, "socket closed");
    case Frame::Kind::error:
      co_return fail(Kind::Transport, f.data);
    case Frame::Kind::text:
      break;
    }
    auto parsed = json::parse(f.data, json::Surrogates::lossy);
    if (!parsed)
      continue;
    json::Value v = std::move(*parsed);
    if (v.is_object())
      if (auto it = v.find("id"); it != v.end() && is_nonneg_integer(*it)) {
        if (it->get<std::uint64_t>() != id) {
          co_await async_file_answer(v); // a guard's answer, or a late one
          continue;
        }
        // An error with the message "No node" for DOM.focus becomes "DOM.focus: No node"; without
        // a string message it becomes "DOM.focus: CDP error".
        if (auto e = v.find("error"); e != v.end()) {
          const auto m = e->is_object() ? e->find("message") : e->end();
          co_return fail(Kind::Protocol, method + ": " +
                                             (e->is_object() && m != e->end() && m->is_string()
                                                  ? m->get<std::string>()
                                                  : std::string("CDP error")));
        }
        auto r = v.find("result");
        co_return r != v.end() ? std::move(*r) : json::Value(); // a large page value: no copy
      }
    co_await async_file_event(v);
  }
}

Result<json::Value> CdpConnection::call(std::string_view method, json::Value params,
                                        const std::optional<std::string>& session_id) {
  if (!impl_) {
    // Uses up an id as async_call does, so numbering is the same on both paths.
    ++next_id;
    return fail(Kind::Transport, "socket closed");
  }
  return wait(async_call(std::string(method), std::move(params), session_id));
}

// Handles messages until the time is up, the pipe ends or it fails, and does not tell these apart.
// The result counts all lines now stored, including those from before the call.
asio::awaitable<std::size_t> CdpConnection::async_pump_events(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (true) {
    Frame f = co_await async_next_frame(deadline);
    if (f.kind != Frame::Kind::text)
      co_return events.size();
    auto parsed = json::parse(f.data, json::Surrogates::lossy);
    if (!parsed)
      continue;
    json::Value v = std::move(*parsed);
    if (v.is_object() && v.contains("id"))
      co_await async_file_answer(v);
    else
      co_await async_file_event(v);
  }
}

void CdpConnection::pump_events(std::chrono::milliseconds duration) {
  if (impl_)
    (void)wait(async_pump_events(duration));
}

// Only stores the server, which is asked at each paused request. Without one, or with an empty
// function, every paused file request of an attached target is refused.
void CdpConnection::guard_targets(FileServer serve) {
  serve_ = std::move(serve);
}

std::optional<std::string> CdpConnection::session_of(std::string_view target_id) const {
  if (auto it = session_of_target_.find(target_id); it != session_of_target_.end())
    return it->second;
  return std::nullopt;
}

// Does not wait for the answer, because it is called from inside the loops that read messages; the
// answer reaches async_file_answer later. The id is returned even when the connection has ended
// and nothing was sent.
asio::awaitable<std::uint64_t> CdpConnection::async_send_unanswered(std::string method,
                                                                    json::Value params,
                                                                    std::string session_id) {
  const std::uint64_t id = ++next_id;
  json::Value msg = json::Value::object();
  msg["id"] = id;
  msg["method"] = std::move(method);
  msg["params"] = std::move(params);
  msg["sessionId"] = std::move(session_id);
  if (impl_ && !impl_->ended)
    co_await Impl::write_within(impl_, msg.dump(),
                                call_timeout); // a failure shows in the next wait
  co_return id;
}

// Second half of the guard: if attaching session S sent Fetch.enable with id 7, the answer 7 finds
// S here and lets its target run. The entry is removed first, so an answer counts once.
asio::awaitable<void> CdpConnection::async_file_answer(const json::Value& message) {
  const auto id = message.is_object() ? message.find("id") : message.end();
  if (!message.is_object() || id == message.end() || !is_nonneg_integer(*id))
    co_return;
  const auto pending = fetch_enables_.find(id->get<std::uint64_t>());
  if (pending == fetch_enables_.end())
    co_return; // a late answer
  std::string session = std::move(pending->second);
  fetch_enables_.erase(pending);
  // Without its guard the target stays paused: it never loads anything unguarded.
  if (!message.contains("error"))
    co_await async_send_unanswered("Runtime.runIfWaitingForDebugger", json::Value::object(),
                                   std::move(session));
}

asio::awaitable<void> CdpConnection::async_file_event(const json::Value& message) {
  if (impl_ && !impl_->ended && message.is_object()) {
    const auto m = message.find("method");
    const std::string method = m != message.end() && m->is_string() ? m->get<std::string>() : "";
    if (method == "Target.attachedToTarget") {
      const auto session = string_at(message, {"params", "sessionId"});
      const auto target = string_at(message, {"params", "targetInfo", "targetId"});
      // The two maps mirror each other: callers look a session up by its target, while a detach
      // event is resolved from its session.
      if (target)
        session_of_target_[*target] = session.value_or("");
      if (session) {
        target_of_session_[*session] = target.value_or("");
        json::Value pattern{{"urlPattern", "file:*"}};
        json::Value params{{"patterns", json::Value::array({std::move(pattern)})}};
        const std::uint64_t id =
            co_await async_send_unanswered("Fetch.enable", std::move(params), *session);
        // Noting the id after the send is early enough: answers are taken from the buffer only by
        // the loop that is awaiting this function.
        fetch_enables_[id] = *session;
      }
    } else if (method == "Target.detachedFromTarget") {
      if (const auto session = string_at(message, {"params", "sessionId"}))
        if (auto it = target_of_session_.find(*session); it != target_of_session_.end()) {
          // The target's entry goes first, as its key is stored in the entry erased next. Pending
          // guards of the session go too, so a late answer sends nothing to a session that is
          // gone.
          session_of_target_.erase(it->second);
          target_of_session_.erase(it);
          std::erase_if(fetch_enables_, [&](const auto& e) { return e.second == *session; });
        }
    } else if (method == "Fetch.requestPaused") {
      // In flattened mode an event names its session at the top level, whereas attach and detach
      // events carry the session they are about inside params.
      const auto session = string_at(message, {"sessionId"});
      const auto id = string_at(message, {"params", "requestId"});
      if (session && id && target_of_session_.contains(*session)) {
        const auto url = string_at(message, {"params", "request", "url"});
        // The server runs right here and holds up the connection's executor until it returns. Its
        // result picks the answer: nothing fails the request, a folder lets the browser go on, and
        // a file is delivered from memory.
        auto served = url && serve_ && *serve_ ? (*serve_)(*url) : std::nullopt;
        json::Value params = json::Value::object();
        params["requestId"] = *id;
        const char* answer = "Fetch.failRequest";
        if (served && served->folder) {
          answer = "Fetch.continueRequest";
        } else if (served) {
          answer = "Fetch.fulfillRequest";
          params["responseCode"] = 200;
          json::Value headers = json::Value::array();
          if (!served->content_type.empty())
            headers.push_back(
                json::Value{{"name", "Content-Type"}, {"value", std::move(served->content_type)}});
          params["responseHeaders"] = std::move(headers);
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(served->body.data());
          // The protocol carries the body as base64 text, which also lets binary content travel in
          // JSON: the two bytes "Hi" are sent as "SGk=".
          params["body"] = workspace::base64_encode({bytes, served->body.size()},
                                                    workspace::Base64Alphabet::standard);
        } else {
          params["errorReason"] = "AccessDenied";
        }
        co_await async_send_unanswered(answer, std::move(params), *session);
      }
    }
  }
  handle_cdp_message(*this, message);
}

// Moving the strings out leaves emptied ones in the queue, so it is cleared before the next events
// are added.
std::vector<std::string> CdpConnection::take_events() {
  std::vector<std::string> out(std::make_move_iterator(events.begin()),
                               std::make_move_iterator(events.end()));
  events.clear();
  return out;
}

} // namespace tarn::browser

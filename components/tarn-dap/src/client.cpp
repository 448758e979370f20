// The debug adapter client: framing on the adapter's pipes, the reader on the I/O context, the
// table of waiting requests, the event slot and the typed operations.
#include "tarn/dap/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "tarn/json/read.hpp"
#include "tarn/log.hpp"
#include "tarn/lsp/framing.hpp"
#include "tarn/utf8.hpp"

namespace tarn::dap {

namespace framing = lsp::framing;

namespace {
constexpr std::string_view kClientTarget = "tarn_dap::client";
constexpr std::string_view kTransportTarget = "tarn_dap::transport";
} // namespace

class DapClient::Pending {
public:
  std::optional<DapResponse> response;
};

struct DapClient::Shared {
  process::PeerInput in;
  std::timed_mutex writer; // waited for no longer than a write may take

  std::unique_ptr<boost::asio::posix::stream_descriptor> stream;
  UniqueFd out; // until the reader takes it
  // Readable once the adapter process has ended; on the reader's strand.
  std::unique_ptr<boost::asio::posix::stream_descriptor> exit_watch;
  bool exited = false; // the adapter has ended: the reader reads what is left and stops
  framing::FrameDecoder decoder{framing::HeaderRule::exact};
  char buf[framing::kReadChunk];

  std::mutex mutex; // pending, closed, initialized
  std::condition_variable cv;
  std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending;
  bool closed = false;
  bool initialized = false;

  std::mutex handler_mutex;
  EventHandler handler;
};

namespace {

using SharedPtr = std::shared_ptr<DapClient::Shared>;

std::string frame_error_text(const framing::FrameError& e) {
  switch (e.failure) {
  case framing::FrameFailure::header_not_utf8:
    return "stream did not contain valid UTF-8";
  case framing::FrameFailure::invalid_length:
    return "invalid Content-Length value";
  case framing::FrameFailure::too_long:
    return framing::too_long_text(e.length);
  case framing::FrameFailure::missing_length:
    return "missing Content-Length header";
  case framing::FrameFailure::eof_in_headers:
    return "DAP transport: unexpected EOF while reading headers";
  case framing::FrameFailure::eof_in_body:
    return "early eof";
  case framing::FrameFailure::header_too_long:
    return e.cause;
  }
  return "early eof";
}

std::string not_answered_text(DapCommand command) {
  return "debug adapter did not answer " + std::string(name_of(command)) + " within 30 s";
}

void end_reader(const SharedPtr& s, const std::string& why) {
  {
    std::lock_guard lock(s->mutex);
    if (s->closed)
      return;
    s->closed = true;
    s->pending.clear();
    s->cv.notify_all();
  }
  log::debug(kClientTarget, "DAP recv loop ended: {}", why);
  boost::system::error_code ignored;
  if (s->exit_watch)
    s->exit_watch->close(ignored);
}

// A message with a valid kind whose command or event name lies outside the known sets.
bool outside_sets(std::string_view body) {
  auto v = json::parse(body, json::Surrogates::lossy);
  if (!v || !v->is_object())
    return false;
  auto type = v->find("type");
  if (type == v->end() || !type->is_string())
    return false;
  const char* key = *type == "request" ? "command" : *type == "event" ? "event" : nullptr;
  if (!key)
    return false;
  auto name = v->find(key);
  if (name == v->end() || !name->is_string())
    return false;
  const auto& n = name->get_ref<const std::string&>();
  return *type == "request" ? !dap_command_from_name(n) : !dap_event_from_name(n);
}

// Handles one body; false when the reader must end.
bool handle(const SharedPtr& s, std::string body) {
  if (!valid_utf8(body)) {
    end_reader(s, "DAP message not valid UTF-8");
    return false;
  }
  log::log(log::Level::trace, kTransportTarget, "DAP recv: {}", body);
  auto m = DapMessage::read(body);
  if (!m) {
    if (outside_sets(body)) {
      log::debug(kClientTarget, "skipping message outside the known names: {}", m.error());
      return true;
    }
    end_reader(s, "failed to parse DAP message");
    return false;
  }
  if (std::holds_alternative<DapRequest>(m->v)) {
    log::warn(kClientTarget, "unexpected reverse request from adapter (not yet supported)");
  } else if (auto* r = std::get_if<DapResponse>(&m->v)) {
    std::lock_guard lock(s->mutex);
    auto it = s->pending.find(r->request_seq);
    if (it != s->pending.end()) {
      it->second->response = std::move(*r);
      s->pending.erase(it);
      s->cv.notify_all();
    }
  } else {
    auto& e = std::get<DapEvent>(m->v);
    if (e.event == DapEventKind::initialized) {
      std::lock_guard lock(s->mutex);
      s->initialized = true;
      s->cv.notify_all();
    }
    std::lock_guard lock(s->handler_mutex);
    if (s->handler)
      s->handler(std::move(e));
  }
  return true;
}

// Every complete frame in the decoder; false when the reader must end.
bool drain(const SharedPtr& s) {
  while (true) {
    auto next = s->decoder.next();
    if (!next) {
      end_reader(s, frame_error_text(next.error()));
      return false;
    }
    if (!*next)
      return true;
    if (!handle(s, std::move(**next)))
      return false;
  }
}

// The adapter has ended. Everything it wrote is in the pipe by now: that much is read and handled,
// then the reader ends, even though a process it left running (a debuggee) may still hold the
// pipe open. When nothing holds it, this is the end of output as usual.
void finish_after_exit(const SharedPtr& s, bool at_end) {
  const int fd = s->stream->native_handle();
  int left = 0;
  if (at_end || ::ioctl(fd, FIONREAD, &left) < 0)
    left = 0;
  while (left > 0) {
    const ssize_t n = ::read(fd, s->buf, std::min<std::size_t>(sizeof s->buf, left));
    if (n <= 0)
      break;
    s->decoder.feed(std::string_view(s->buf, static_cast<std::size_t>(n)));
    left -= static_cast<int>(n);
  }
  if (!at_end) {
    pollfd p{fd, POLLIN, 0};
    at_end = ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN);
  }
  if (at_end)
    s->decoder.end_of_stream();
  if (drain(s))
    end_reader(s, "adapter process exited");
  boost::system::error_code ignored;
  s->stream->close(ignored);
}

void read_more(SharedPtr s) {
  auto& stream = *s->stream;
  stream.async_read_some(boost::asio::buffer(s->buf),
                         [s](const boost::system::error_code& ec, std::size_t n) {
                           if (n)
                             s->decoder.feed(std::string_view(s->buf, n));
                           if (s->exited) {
                             finish_after_exit(s, ec == boost::asio::error::eof);
                             return;
                           }
                           if (ec) {
                             if (ec == boost::asio::error::operation_aborted) {
                               end_reader(s, "aborted");
                               return;
                             }
                             s->decoder.end_of_stream();
                           }
                           if (!drain(s))
                             return;
                           if (ec) {
                             end_reader(s, ec.message());
                             return;
                           }
                           read_more(s);
                         });
}

void watch_exit(SharedPtr s) {
  s->exit_watch->async_wait(boost::asio::posix::descriptor_base::wait_read,
                            [s](const boost::system::error_code& ec) {
                              if (ec)
                                return; // the reader ended first
                              // The read in flight completes on this strand and finishes.
                              s->exited = true;
                              boost::system::error_code ignored;
                              s->stream->cancel(ignored);
                            });
}

// Writes all of `data` to the adapter's input before `deadline`. An adapter that has ended reads
// nothing more, even when a process it left running keeps its input open: the request then fails
// as the reader has.
DapResult<void> write_frame(process::PeerInput& in, int exit_fd, std::string_view data,
                            Clock::time_point deadline) {
  auto ok = in.write(data, deadline, exit_fd);
  if (ok)
    return {};
  if (ok.error() == EPIPE)
    return std::unexpected(std::string(kChannelClosed));
  if (ok.error() == ETIMEDOUT)
    return std::unexpected(std::string("write timed out"));
  return std::unexpected(process::os_error_text(ok.error()));
}

std::string redacted_for_log(const DapRequest& r) {
  DapRequest copy = r;
  if (copy.command == DapCommand::launch && copy.arguments.is_object()) {
    auto env = copy.arguments.find("env");
    if (env != copy.arguments.end() && env->is_object())
      for (auto& [k, v] : env->items())
        v = "<redacted>";
  }
  std::string out;
  DapMessage{copy}.write(out);
  return out;
}

} // namespace

DapClient::DapClient(process::Child child, UniqueFd in, UniqueFd out)
    : child_(std::move(child)), shared_(std::make_shared<Shared>()) {
  shared_->in = process::PeerInput(std::move(in));
  shared_->out = std::move(out);
  // Writes wait for room together with the adapter's end (see write_frame).
  ::fcntl(shared_->in.get(), F_SETFL, ::fcntl(shared_->in.get(), F_GETFL) | O_NONBLOCK);
}

DapClient::~DapClient() {
  abort_reader();
  shared_->in.reset();
  // Also after the adapter itself has ended: what it started may still run in its group.
  (void)child_.kill_tree();
}

void DapClient::start_reader(const boost::asio::any_io_executor& ex) {
  // A strand of its own: the read completions, the exit watch and a later abort never run at the
  // same time.
  auto strand = boost::asio::make_strand(ex);
  shared_->stream =
      std::make_unique<boost::asio::posix::stream_descriptor>(strand, shared_->out.release());
  // The adapter's end is its process's exit, not only the end of its output.
  if (const int fd = ::fcntl(child_.waiter().exit_fd(), F_DUPFD_CLOEXEC, 0); fd >= 0)
    shared_->exit_watch = std::make_unique<boost::asio::posix::stream_descriptor>(strand, fd);
  read_more(shared_);
  if (shared_->exit_watch)
    watch_exit(shared_);
}

void DapClient::abort_reader() {
  if (!shared_->stream)
    return;
  auto s = shared_;
  boost::asio::post(s->stream->get_executor(), [s] {
    boost::system::error_code ignored;
    s->stream->close(ignored);
    if (s->exit_watch)
      s->exit_watch->close(ignored);
  });
}

void DapClient::kill() {
  (void)child_.kill_tree();
  (void)child_.wait();
}

DapResult<std::shared_ptr<DapClient::Pending>>
DapClient::post_request(DapCommand command, json::Value arguments,
                        std::optional<Clock::time_point> deadline) {
  const std::int64_t seq = next_seq_.fetch_add(1);
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed)
      return std::unexpected(std::string(kChannelClosed));
    shared_->pending[seq] = pending;
  }
  const DapRequest request{seq, command, std::move(arguments)};
  std::string body;
  body.reserve(128);
  DapMessage{request}.write(body);
  {
    // A start step's write shares its answer's limit; an ordinary request's write has its own.
    const auto write_deadline = deadline.value_or(Clock::now() + kWriteBound);
    auto fail = [&](std::string text) {
      std::lock_guard p(shared_->mutex);
      shared_->pending.erase(seq);
      if (deadline && text == "write timed out")
        text = not_answered_text(command);
      return std::unexpected(std::move(text));
    };
    std::unique_lock lock(shared_->writer, std::defer_lock);
    if (!lock.try_lock_until(write_deadline))
      return fail("write timed out");
    // One write for the whole frame, so that a write cut short tears at most this frame.
    const std::string frame = framing::header_for(body.size()) + body;
    auto ok = write_frame(shared_->in, child_.waiter().exit_fd(), frame, write_deadline);
    if (!ok)
      return fail(std::move(ok.error()));
  }
  if (log::enabled())
    log::log(log::Level::trace, kTransportTarget, "DAP send: {}", redacted_for_log(request));
  return pending;
}

DapResult<DapResponse> DapClient::await(const std::shared_ptr<Pending>& pending, DapCommand command,
                                        std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(shared_->mutex);
  auto done = [&] { return pending->response.has_value() || shared_->closed; };
  if (deadline) {
    if (!shared_->cv.wait_until(lock, *deadline, done))
      return std::unexpected(not_answered_text(command));
  } else {
    shared_->cv.wait(lock, done);
  }
  if (!pending->response)
    return std::unexpected(std::string(kChannelClosed));
  DapResponse r = std::move(*pending->response);
  if (!r.success)
    return std::unexpected("DAP request failed: " + r.message.value_or("unknown error"));
  return r;
}

bool DapClient::ready(const std::shared_ptr<Pending>& pending) const {
  std::lock_guard lock(shared_->mutex);
  return pending->response.has_value() || shared_->closed;
}

bool DapClient::wait_initialized_or(const std::shared_ptr<Pending>& pending,
                                    Clock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_until(lock, deadline, [&] {
    return shared_->initialized || pending->response.has_value() || shared_->closed;
  });
}

DapResult<DapResponse> DapClient::send_request(DapCommand command, json::Value arguments,
                                               std::optional<Clock::time_point> deadline) {
  auto pending = post_request(command, std::move(arguments), deadline);
  if (!pending)
    return std::unexpected(std::move(pending.error()));
  return await(*pending, command, deadline);
}

void DapClient::set_event_handler(EventHandler handler) {
  std::lock_guard lock(shared_->handler_mutex);
  shared_->handler = std::move(handler);
}

Capabilities DapClient::capabilities() const {
  std::lock_guard lock(caps_mutex_);
  return capabilities_;
}

void DapClient::set_capabilities(Capabilities c) {
  std::lock_guard lock(caps_mutex_);
  capabilities_ = std::move(c);
}

namespace {

json::Value thread_arg(std::int64_t id) {
  return json::Value::object({{"threadId", id}});
}

// The body member as a list, or an empty list when it is missing or does not read.
template <class T, class Read>
std::vector<T> list_of(const DapResponse& r, const char* key, Read read) {
  if (!r.body.is_object())
    return {};
  auto it = r.body.find(key);
  if (it == r.body.end())
    return {};
  auto list = read(*it);
  return list ? std::move(*list) : std::vector<T>{};
}

} // namespace

DapResult<std::vector<Breakpoint>> DapClient::set_breakpoints(const std::string& path,
                                                              std::vector<SourceBreakpoint> list) {
  json::Value args =
      json::Value::object({{"breakpoints", SourceBreakpoint::write_list(std::move(list))},
                           {"source", json::Value::object({{"path", path}})}});
  auto r = send_request(DapCommand::set_breakpoints, std::move(args));
  if (!r)
    return std::unexpected(std::move(r.error()));
  return list_of<Breakpoint>(*r, "breakpoints", Breakpoint::read_list);
}

#define TARN_DAP_CONTROL(fn, cmd)                                                                  \
  DapResult<void> DapClient::fn(std::int64_t thread_id) {                                          \
    auto r = send_request(DapCommand::cmd, thread_arg(thread_id));                                 \
    if (!r)                                                                                        \
      return std::unexpected(std::move(r.error()));                                                \
    return {};                                                                                     \
  }
TARN_DAP_CONTROL(continue_thread, continue_)
TARN_DAP_CONTROL(next, next)
TARN_DAP_CONTROL(step_in, step_in)
TARN_DAP_CONTROL(step_out, step_out)
TARN_DAP_CONTROL(pause, pause)
#undef TARN_DAP_CONTROL

DapResult<std::vector<StackFrame>> DapClient::stack_trace(std::int64_t thread_id) {
  auto r = send_request(DapCommand::stack_trace, thread_arg(thread_id));
  if (!r)
    return std::unexpected(std::move(r.error()));
  return list_of<StackFrame>(*r, "stackFrames", StackFrame::read_list);
}

DapResult<std::vector<Scope>> DapClient::scopes(std::int64_t frame_id) {
  auto r = send_request(DapCommand::scopes, json::Value::object({{"frameId", frame_id}}));
  if (!r)
    return std::unexpected(std::move(r.error()));
  return list_of<Scope>(*r, "scopes", Scope::read_list);
}

DapResult<std::vector<Variable>> DapClient::variables(std::int64_t variables_reference) {
  auto r = send_request(DapCommand::variables,
                        json::Value::object({{"variablesReference", variables_reference}}));
  if (!r)
    return std::unexpected(std::move(r.error()));
  return list_of<Variable>(*r, "variables", Variable::read_list);
}

DapResult<std::string> DapClient::evaluate(const std::string& expression,
                                           std::optional<std::int64_t> frame) {
  json::Value args = json::Value::object({{"context", "repl"}, {"expression", expression}});
  if (frame)
    args["frameId"] = *frame;
  auto r = send_request(DapCommand::evaluate, std::move(args));
  if (!r)
    return std::unexpected(std::move(r.error()));
  if (r->body.is_object()) {
    auto it = r->body.find("result");
    if (it != r->body.end() && it->is_string())
      return it->get<std::string>();
  }
  return std::string();
}

DapResult<std::vector<Thread>> DapClient::threads() {
  auto r = send_request(DapCommand::threads, json::Value());
  if (!r)
    return std::unexpected(std::move(r.error()));
  return list_of<Thread>(*r, "threads", Thread::read_list);
}

} // namespace tarn::dap

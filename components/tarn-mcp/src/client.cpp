/*
 * Runs a server as a child process and exchanges JSON-RPC messages with it, one per line, over its
 * stdin and stdout. A request writes its line, then reads lines until one carries its id, and the
 * typed calls decode that result. Incoming bytes go from pull into buffer_, and take_line cuts
 * them into lines: head_ marks the first unconsumed byte, scanned_ the end of the part already
 * searched for a line feed. Nothing here locks, so callers must take turns on one client.
 */
#include "tarn/mcp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tarn/json/write.hpp"
#include "tarn/os_error.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::mcp {
namespace {

using Clock = std::chrono::steady_clock;

std::string io_error(int code) {
  return os_error_text(code);
}

// Without an id the message is a JSON-RPC notification, which gets no answer. The closing line
// feed is what ends the message for the peer.
std::string message_line(std::optional<std::uint64_t> id, std::string_view method,
                         const std::optional<json::Value>& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc").string("2.0");
  if (id)
    w.key("id").unsigned_int(*id);
  w.key("method").string(method);
  if (params)
    w.key("params").value(*params);
  w.end_object();
  out += '\n';
  return out;
}

// A result that does not fit T becomes a protocol error carrying the JSON reader's text, which
// keeps it apart from transport failures.
template <class T> std::expected<T, McpError> read_result(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r)
    return std::unexpected(McpError::protocol(std::move(r.error())));
  return std::move(*r);
}

} // namespace

// The kind picks the prefix, and only rpc errors show the code: code 7 with text "bad" gives "mcp
// rpc error 7: bad".
std::string McpError::message() const {
  switch (kind) {
  case Kind::transport:
    return "mcp transport: " + text;
  case Kind::rpc:
    return "mcp rpc error " + std::to_string(code) + ": " + text;
  case Kind::protocol:
    return "mcp protocol: " + text;
  case Kind::not_found:
    return "mcp not found: " + text;
  case Kind::timeout:
    return "mcp timeout: " + text;
  }
  return text;
}

// The kill takes in the processes the server started, not just the server itself.
ServerProcess::~ServerProcess() {
  if (child_)
    (void)child_->kill_tree(); // the dropped Child hands the process to the reaper
}

McpClient::McpClient(UniqueFd in, UniqueFd out, UniqueFd server_end,
                     std::chrono::milliseconds line_timeout)
    : in_(std::move(in)), out_(std::move(out)), server_end_(std::move(server_end)),
      timeout_(line_timeout) {
  // As large as one chunk in pull, so the first read fits without growing the buffer.
  buffer_.reserve(8192);
}

// The process handle comes back apart from the client, and the caller must keep it as long as the
// client is in use: its destructor kills the server.
std::expected<std::pair<ServerProcess, McpClient>, McpError>
McpClient::spawn(const ServerSpec& spec, std::chrono::milliseconds line_timeout) {
  process::Command cmd;
  cmd.program = spec.command;
  cmd.args = spec.args;
  for (const auto& [name, value] : spec.env) // ascending names; replaces inherited values
    cmd.env.emplace_back(name, value);
  cmd.stdin_mode = process::Stdio::pipe;
  cmd.stdout_mode = process::Stdio::pipe;
  // With stderr discarded, the server cannot block on an error pipe that nobody reads.
  cmd.stderr_mode = process::Stdio::null;
  auto child = process::Child::spawn(cmd);
  if (!child)
    return std::unexpected(
        McpError::transport("spawn '" + spec.command + "': " + child.error().message()));
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  // The client gets its own copy of the exit descriptor, so it can go on watching for the server's
  // end whatever happens to the ServerProcess. Close-on-exec keeps the copy out of programs
  // started later.
  UniqueFd server_end(::fcntl(child->waiter().exit_fd(), F_DUPFD_CLOEXEC, 0));
  // From here on proc owns the child, so an early return below also kills the server.
  ServerProcess proc(std::move(*child));
  if (in.get() < 0)
    return std::unexpected(McpError::transport("no stdin pipe"));
  if (out.get() < 0)
    return std::unexpected(McpError::transport("no stdout pipe"));
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  return std::pair<ServerProcess, McpClient>(
      std::move(proc),
      McpClient(std::move(in), std::move(out), std::move(server_end), line_timeout));
}

std::expected<void, McpError> McpClient::write_message(std::string line) {
  // A server that stops reading costs the write the line time limit; one that has ended reads
  // nothing more, even when a process it left running holds its input open. Meanwhile the
  // server's output is read, so a server that writes before it reads on goes on reading.
  held_error_.reset();
  // Once the output has ended there is nothing left to drain, so the write then runs without a
  // watch.
  std::vector<process::WriteWatch> watch;
  if (!ended_)
    watch.push_back({out_.get(), [this] { return drain_while_writing(); }});
  auto ok = in_.write(line, Clock::now() + timeout_, server_end_.get(), std::move(watch));
  if (ok)
    return {};
  // A write that runs out of time is a transport error; the timeout kind is kept for read_line's
  // wait.
  if (ok.error() == ETIMEDOUT)
    return std::unexpected(McpError::transport("write timed out"));
  return std::unexpected(McpError::transport(io_error(ok.error())));
}

// Returns false once the output has failed or ended. The first error is the one kept, and request
// reports it after the write.
bool McpClient::drain_while_writing() {
  // A wait of zero takes only what is already there, so draining does not hold up the write.
  if (auto ok = pull(0); !ok) {
    if (!held_error_)
      held_error_ = std::move(ok.error());
    return false;
  }
  // No request waits for these lines: they are dropped as a request drops every line that is not
  // its answer. What a line would have failed is kept for the request being written.
  while (true) {
    auto line = take_line();
    if (!line)
      break;
    if (!*line && !held_error_)
      held_error_ = std::move(line->error());
  }
  return !ended_;
}

// Waits up to wait_ms and then adds to buffer_ at most one chunk, or all that is left once the
// server has ended. Success does not mean that bytes came: a timeout, a signal or an empty pipe
// also return normally, so callers loop and check ended_ and their deadline themselves.
std::expected<void, McpError> McpClient::pull(int wait_ms) {
  if (ended_)
    return {};
  pollfd p[2] = {{out_.get(), POLLIN, 0}, {server_end_.get(), POLLIN, 0}};
  const int ready = ::poll(p, 2, wait_ms);
  if (ready < 0 && errno != EINTR)
    return std::unexpected(McpError::transport(io_error(errno)));
  if (ready <= 0)
    return {};
  // Consumed bytes are dropped before new ones are appended, which keeps the buffer from growing
  // with every line read.
  compact();
  char chunk[8192];
  if (p[1].revents) {
    // The server has ended: all it wrote is in the pipe by now. That much is read, and then its
    // output counts as ended, even while a process it left running holds the pipe open.
    process::read_left_in_pipe(out_.get(),
                               [this](std::string_view bytes) { buffer_.append(bytes); });
    // Set only after the remaining bytes are in buffer_; read_line takes whole lines before it
    // looks at this flag, so the last answers still arrive.
    ended_ = true;
    return {};
  }
  const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN)
      return {};
    return std::unexpected(McpError::transport(io_error(errno)));
  }
  if (n == 0)
    ended_ = true;
  else
    buffer_.append(chunk, static_cast<std::size_t>(n));
  return {};
}

// Moves the unread bytes to the front only when at least half the buffer is consumed, so the cost
// of moving stays small. With 1000 bytes, a head_ of 400 changes nothing, while a head_ of 500
// drops 500 bytes and lowers scanned_ by 500.
void McpClient::compact() {
  if (head_ == 0)
    return;
  if (head_ == buffer_.size()) {
    buffer_.clear();
  } else if (head_ >= buffer_.size() / 2) {
    buffer_.erase(0, head_);
  } else {
    return;
  }
  // scanned_ is never below head_, so this cannot go under zero.
  scanned_ -= head_;
  head_ = 0;
}

// Gives nullopt while no whole line is there. An error stands for one lost line only, and later
// lines can still be read.
std::optional<std::expected<std::string, McpError>> McpClient::take_line() {
  while (true) {
    // Starting at scanned_ means a long line that arrives in many chunks is not searched again
    // from its beginning.
    const auto lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      std::string_view line(buffer_.data() + head_, lf - head_);
      // The line counts as consumed before it is checked, so one with bad UTF-8 fails once and is
      // not met again.
      head_ = scanned_ = lf + 1;
      if (discarding_) { // the tail of an over-long line
        discarding_ = false;
        continue;
      }
      if (!valid_utf8(line))
        return std::expected<std::string, McpError>(
            std::unexpected(McpError::transport("stream did not contain valid UTF-8")));
      return std::expected<std::string, McpError>(std::string(line));
    }
    scanned_ = buffer_.size();
    if (discarding_) {
      head_ = scanned_;
      compact();
    } else if (buffer_.size() - head_ > kMaxLine) {
      // What has come of the over-long line is dropped and reported once; discarding_ then
      // swallows the rest up to its line feed.
      head_ = scanned_;
      compact();
      discarding_ = true;
      return std::expected<std::string, McpError>(std::unexpected(
          McpError::transport("line exceeds " + std::to_string(kMaxLine) + " bytes")));
    }
    return std::nullopt;
  }
}

// An empty optional means the stream has ended. The deadline covers a single line, so a request
// that skips other lines waits afresh for each.
std::expected<std::optional<std::string>, McpError> McpClient::read_line(std::string_view method) {
  const auto deadline = Clock::now() + timeout_;
  while (true) {
    if (auto line = take_line()) {
      if (!*line)
        return std::unexpected(std::move(line->error()));
      return std::optional<std::string>(std::move(**line));
    }
    if (ended_) { // a last line without its line feed still counts
      std::string rest;
      // While discarding, the remaining bytes are the tail of a line already reported as too long,
      // so they do not count as a last line.
      if (!discarding_)
        rest.assign(buffer_, head_);
      head_ = scanned_ = buffer_.size();
      compact();
      discarding_ = false;
      if (rest.empty())
        return std::optional<std::string>();
      if (!valid_utf8(rest))
        return std::unexpected(McpError::transport("stream did not contain valid UTF-8"));
      return std::optional<std::string>(std::move(rest));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      head_ = scanned_ = buffer_.size(); // a partly received line is lost
      compact();
      return std::unexpected(McpError::timeout("waiting for " + std::string(method)));
    }
    // The cap of 1 << 30 milliseconds keeps the wait within an int. If it ever cuts a wait short,
    // the loop works out the time left and pulls again.
    if (auto ok = pull(static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))); !ok)
      return std::unexpected(std::move(ok.error()));
  }
}

// Each request takes a new, higher id, so a late answer to an earlier request that timed out does
// not match and is skipped like any other line.
std::expected<json::Value, McpError> McpClient::request(std::string_view method,
                                                        const std::optional<json::Value>& params) {
  const std::uint64_t id = ++next_id_;
  if (auto ok = write_message(message_line(id, method, params)); !ok)
    return std::unexpected(std::move(ok.error()));
  if (held_error_) // a line read while the request was written failed it
    return std::unexpected(*std::exchange(held_error_, std::nullopt));
  while (true) {
    auto line = read_line(method);
    if (!line)
      return std::unexpected(std::move(line.error()));
    if (!*line)
      return std::unexpected(McpError::transport("server closed the stream"));
    const std::string_view trimmed = text::trim_white_space(**line);
    if (trimmed.empty())
      continue;
    auto response = json::from_text<Response>(trimmed, json::Surrogates::lossy);
    if (!response)
      continue; // not a response we can read
    // The JSON value may hold the id as signed or unsigned. Negative ids are ruled out before the
    // cast, which would turn them into large unsigned numbers; an id sent as a string does not
    // match.
    const json::Value& rid = response->id;
    const bool matches =
        (rid.is_number_unsigned() && rid.get<std::uint64_t>() == id) ||
        (rid.is_number_integer() && !rid.is_number_unsigned() && rid.get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(rid.get<std::int64_t>()) == id);
    if (!matches)
      continue;
    // An error wins when the response carries a result as well. With neither, the caller gets a
    // null value, which read_result then rejects for a struct.
    if (response->error)
      return std::unexpected(McpError::rpc(response->error->code, response->error->message));
    return response->result ? std::move(*response->result) : json::Value();
  }
}

// Returns once the line is written. An error held from output drained meanwhile is not reported
// here, and the next write clears it.
std::expected<void, McpError> McpClient::notify(std::string_view method,
                                                const std::optional<json::Value>& params) {
  return write_message(message_line(std::nullopt, method, params));
}

// Has to come before the other requests. The closing notification goes out only after the server's
// answer has been decoded.
std::expected<void, McpError> McpClient::initialize() {
  json::Value params = json::Object{
      {"protocolVersion", "2025-11-25"},
      {"capabilities", json::Object{}},
      {"clientInfo", json::Object{{"name", "tarn"}, {"version", "0.2.0"}}},
  };
  auto result = request("initialize", params);
  if (!result)
    return std::unexpected(std::move(result.error()));
  auto init = read_result<InitializeResult>(*result);
  if (!init)
    return std::unexpected(std::move(init.error()));
  server_info_ = std::move(init->server_info);
  return notify("notifications/initialized", std::nullopt);
}

std::expected<std::vector<Tool>, McpError> McpClient::list_tools() {
  auto result = request("tools/list", std::nullopt);
  if (!result)
    return std::unexpected(std::move(result.error()));
  auto list = read_result<ListToolsResult>(*result);
  if (!list)
    return std::unexpected(std::move(list.error()));
  return std::move(list->tools);
}

// Failure has two levels: an RPC error comes back as McpError, while a tool that ran and failed is
// a normal result with is_error set.
std::expected<CallToolResult, McpError> McpClient::call_tool(std::string_view name,
                                                             const json::Value& arguments) {
  json::Value params = json::Object{{"arguments", arguments}, {"name", std::string(name)}};
  auto result = request("tools/call", params);
  if (!result)
    return std::unexpected(std::move(result.error()));
  return read_result<CallToolResult>(*result);
}

} // namespace tarn::mcp

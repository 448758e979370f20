// Docker Engine API client over the daemon's Unix socket (Boost.Beast), the exec stream decoder,
// exec_in_container and the lifecycle-command runner.
#include "tarn/remote/container/docker.hpp"
#include "tarn/memory_room.hpp"

#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tarn/line_splitter.hpp"
#include "tarn/log.hpp"
#include "tarn/os_error.hpp"
#include "tarn/remote/container/config.hpp"
#include "tarn/utf8.hpp"

namespace tarn::remote::container {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
using Parser = http::response_parser<http::buffer_body>;

constexpr std::size_t kReadChunk = 8192;
// A whole answer, an error body, or one line of a line stream is kept up to this size.
constexpr std::size_t kMaxBody = 64u << 20;

Error timeout_error() {
  return Error("Timeout error");
}

// One request's connection: its own I/O context, socket and read buffer.
struct Exchange {
  asio::io_context ioc;
  // Must stay declared after `ioc`: the socket is built on the context and, as members are
  // destroyed in reverse order, goes away before it.
  Socket sock{ioc};
  beast::flat_buffer buf;
  Parser parser;

  // Beast's default body limit would cut off long builds and command output. Lifting it leaves
  // size control to the readers, which apply kMaxBody where they collect a body or a line.
  Exchange() { parser.body_limit(std::numeric_limits<std::uint64_t>::max()); }
};

// Whether `path` fits a Unix socket address (the endpoint's constructor throws when it does not).
bool fits_socket_address(const std::string& path) {
  // Strictly less, to leave room for the terminating NUL. On Linux sun_path has 108 bytes, so a
  // path of 107 is the longest accepted.
  return path.size() < sizeof(sockaddr_un::sun_path);
}

Error connect_error(const std::string& path, const boost::system::error_code& ec) {
  return Error("error connecting to the Docker daemon at unix://" + path + ": " + ec.message());
}

std::expected<void, Error> connect_socket(Exchange& x, const std::string& path,
                                          Clock::time_point deadline) {
  if (!fits_socket_address(path))
    return std::unexpected(connect_error(path, asio::error::name_too_long));
  while (true) {
    boost::system::error_code ec;
    // Each attempt starts with a fresh socket, as one whose connect failed is not reused. Any
    // error from close is overwritten by the result of open.
    x.sock.close(ec);
    x.sock.open(asio::local::stream_protocol(), ec);
    if (!ec)
      x.sock.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec)
      return {};
    // A full listen queue is the socket's "busy": try again while time is left.
    if (ec == asio::error::try_again) {
      // Gives up at once when the next pause would reach the deadline. With 120 ms allowed and
      // instant refusals, attempts happen at about 0, 50 and 100 ms, and the third returns the
      // timeout error because 150 is past the limit.
      if (Clock::now() + std::chrono::milliseconds(50) >= deadline)
        return std::unexpected(timeout_error());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return std::unexpected(connect_error(path, ec));
  }
}

Error broken(const boost::system::error_code& ec) {
  return Error("Docker connection error: " + ec.message());
}

// Connects, sends the request and reads the response headers, all within the time limit.
std::expected<void, Error> send(Exchange& x, const std::string& path,
                                std::chrono::milliseconds timeout, std::string_view method,
                                std::string_view target, std::string body,
                                const std::vector<Header>& headers) {
  // One deadline covers connecting, writing and reading the headers, so time spent waiting for the
  // socket shortens what is left for the rest.
  const auto deadline = Clock::now() + timeout;
  if (auto ok = connect_socket(x, path, deadline); !ok)
    return ok;

  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(std::string(kApiPrefix) + std::string(target));
  req.version(11);
  // HTTP/1.1 demands a Host header, but a Unix socket has no host name, so a fixed word fills it.
  req.set(http::field::host, "docker");
  for (const auto& [name, value] : headers)
    req.insert(name, value);
  req.insert(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Sets the length header from the body, so it must come after the body is in place.
  req.prepare_payload();

  bool done = false;
  boost::system::error_code result;
  // The header read is started from the write's completion handler, so the two run in sequence.
  // `done` is set on each path that ends the chain, which lets the code below tell a finished
  // exchange from an expired one.
  http::async_write(x.sock, req, [&](boost::system::error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    http::async_read_header(x.sock, x.buf, x.parser,
                            [&](boost::system::error_code ec2, std::size_t) {
                              result = ec2;
                              done = true;
                            });
  });
  // Returns when the chain has run out of work or when the deadline passes, whichever comes first;
  // `done` says which it was.
  x.ioc.run_until(deadline);
  if (!done) {
    boost::system::error_code ignored;
    // The pending handlers hold references to `req`, `done` and `result` on this stack frame.
    // Closing the socket cancels the operation, and the context is restarted and run again so that
    // those handlers finish before the function returns. Returning without this would leave them
    // pointing at dead locals.
    x.sock.close(ignored);
    x.ioc.restart();
    x.ioc.run();
    return std::unexpected(timeout_error());
  }
  if (result)
    return std::unexpected(broken(result));
  return {};
}

// Reads the rest of the body (no time limit), handing each piece to `sink`.
std::expected<void, Error> read_body(
    Exchange& x, const std::function<void(std::string_view)>& sink,
    const std::function<bool()>& go_on = [] { return true; }) {
  char chunk[kReadChunk];
  // `go_on` is asked before each read and not within one, so a sink can receive up to one chunk
  // more after its limit is passed.
  while (!x.parser.is_done() && go_on()) {
    x.parser.get().body().data = chunk;
    x.parser.get().body().size = sizeof chunk;
    boost::system::error_code ec;
    http::read(x.sock, x.buf, x.parser, ec);
    // Beast reports need_buffer when the supplied chunk has been filled and more body remains.
    // That is the normal way through a long body, so it is cleared.
    if (ec == http::error::need_buffer)
      ec = {};
    if (ec)
      return std::unexpected(broken(ec));
    // After the read, body().size is the unused part of the chunk: with 8000 of 8192 left, 192
    // bytes arrived. A read may deliver none, and then the sink is not called.
    const std::size_t n = sizeof chunk - x.parser.get().body().size;
    if (n)
      sink(std::string_view(chunk, n));
  }
  return {};
}

bool success(unsigned status) {
  // Beyond the 2xx range, 101 is the daemon's answer when exec start upgrades the connection, and
  // 304 means that a container is already started or already stopped.
  return (status >= 200 && status < 300) || status == 101 || status == 304;
}

// The refusal: "Docker responded with status code {}: {}" with the body's "message".
Error refusal(Exchange& x) {
  const unsigned status = x.parser.get().result_int();
  std::string body;
  (void)read_body(
      x, [&](std::string_view s) { body.append(s); }, [&] { return body.size() <= kMaxBody; });
  // The raw body is the fallback when the answer is not a JSON object with a string "message", so
  // plain-text answers still show up in the error.
  std::string message = body;
  if (auto v = json::parse(body); v && v->is_object()) {
    const auto& o = v->get_ref<const json::Object&>();
    if (auto it = o.find("message"); it != o.end() && it->second.is_string())
      message = it->second.get<std::string>();
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.pop_back();
  // find_existing in connect.cpp matches the start of this text for status 404, so the wording is
  // relied on and not just shown to people.
  return Error("Docker responded with status code " + std::to_string(status) + ": " + message);
}

struct ExecCreateBody {
  std::optional<bool> attach_stdin;
  bool attach_stdout = true;
  bool attach_stderr = true;
  std::optional<bool> tty;
  std::optional<std::string> detach_keys;
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> cmd;
  std::optional<bool> privileged;
  std::string user;
  std::optional<std::string> working_dir;
};

const json::RecordSpec<ExecCreateBody>& record_spec(json::Tag<ExecCreateBody>) {
  using B = ExecCreateBody;
  static const auto spec = json::RecordSpec<B>("ExecCreateBody")
                               .optional("AttachStdin", &B::attach_stdin)
                               .required("AttachStdout", &B::attach_stdout)
                               .required("AttachStderr", &B::attach_stderr)
                               .optional("Tty", &B::tty)
                               .optional("DetachKeys", &B::detach_keys)
                               .optional("Env", &B::env)
                               .required("Cmd", &B::cmd)
                               .optional("Privileged", &B::privileged)
                               .required("User", &B::user)
                               .optional("WorkingDir", &B::working_dir);
  return spec;
}

struct ExecStartBody {
  // With both flags false the daemon stays attached and sends stdout and stderr as framed chunks,
  // which is the form FrameDecoder reads. A terminal session would send plain unframed bytes
  // instead.
  bool detach = false;
  bool tty = false;
  std::optional<std::uint64_t> output_capacity;
};

const json::RecordSpec<ExecStartBody>& record_spec(json::Tag<ExecStartBody>) {
  static const auto spec = json::RecordSpec<ExecStartBody>("ExecStartBody")
                               .required("Detach", &ExecStartBody::detach)
                               .required("Tty", &ExecStartBody::tty)
                               .optional("OutputCapacity", &ExecStartBody::output_capacity);
  return spec;
}

struct IdReply {
  std::string id;
};

const json::RecordSpec<IdReply>& record_spec(json::Tag<IdReply>) {
  static const auto spec = json::RecordSpec<IdReply>("IdReply").required("Id", &IdReply::id);
  return spec;
}

struct ExecInspectReply {
  std::optional<std::int64_t> exit_code;
};

const json::RecordSpec<ExecInspectReply>& record_spec(json::Tag<ExecInspectReply>) {
  static const auto spec = json::RecordSpec<ExecInspectReply>("ExecInspectReply")
                               .optional("ExitCode", &ExecInspectReply::exit_code);
  return spec;
}

} // namespace

std::expected<DockerConnection, Error> DockerConnection::local() {
  const char* host = std::getenv("DOCKER_HOST");
  // An empty DOCKER_HOST counts as unset and selects the default socket.
  if (!host || !*host)
    return DockerConnection(std::string(kDefaultSocket));
  const std::string_view h(host);
  constexpr std::string_view kUnix = "unix://";
  if (h.starts_with(kUnix) && h.size() > kUnix.size()) {
    std::string path(h.substr(kUnix.size()));
    if (!fits_socket_address(path))
      return std::unexpected(
          Error("unsupported DOCKER_HOST " + std::string(h) + ": " +
                boost::system::error_code(asio::error::name_too_long).message()));
    return DockerConnection(std::move(path));
  }
  return std::unexpected(
      Error("unsupported DOCKER_HOST " + std::string(h) + ": only unix:// sockets are supported"));
}

std::expected<std::string, Error>
DockerConnection::request(std::string_view method, std::string_view target, std::string body,
                          const std::vector<Header>& headers) const {
  Exchange x;
  if (auto ok = send(x, socket_path_, timeout_, method, target, std::move(body), headers); !ok)
    return std::unexpected(std::move(ok.error()));
  if (!success(x.parser.get().result_int()))
    return std::unexpected(refusal(x));
  std::string out;
  if (auto ok = read_body(
          x, [&](std::string_view s) { out.append(s); }, [&] { return out.size() <= kMaxBody; });
      !ok)
    return std::unexpected(std::move(ok.error()));
  // Reading goes on while the size is at most kMaxBody, so an oversized body ends up just above
  // the limit and can be told from one that fits exactly. The answer is then refused rather than
  // returned cut short.
  if (out.size() > kMaxBody)
    return std::unexpected(Error("Docker connection error: response body larger than " +
                                 std::to_string(kMaxBody) + " bytes"));
  return out;
}

std::expected<void, Error>
DockerConnection::request_lines(std::string_view method, std::string_view target, std::string body,
                                const std::vector<Header>& headers,
                                const std::function<bool(std::string_view)>& on_line) const {
  Exchange x;
  if (auto ok = send(x, socket_path_, timeout_, method, target, std::move(body), headers); !ok)
    return ok;
  if (!success(x.parser.get().result_int()))
    return std::unexpected(refusal(x));
  // Each byte is scanned once, and a line keeps its first kMaxBody bytes.
  LineSplitter lines(kMaxBody);
  // Turns false when the callback has had enough. It stops further reads and also holds back lines
  // that arrived in the same chunk as the last one handled.
  bool more = true;
  auto emit = [&](std::string_view line) {
    // Trailing blanks and the carriage return of a CRLF ending are removed first, so lines made up
    // only of those are never passed to the callback.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (more && !line.empty())
      more = on_line(line);
  };
  auto ok = read_body(
      x, [&](std::string_view s) { lines.feed(s, emit); }, [&] { return more; });
  if (!ok)
    return ok;
  // Handles a last line that ends with the body instead of a line feed. After a read error this
  // point is not reached, so a half-received line is not delivered.
  emit(lines.line());
  return {};
}

std::expected<void, Error>
DockerConnection::request_stream(std::string_view method, std::string_view target, std::string body,
                                 const std::vector<Header>& headers,
                                 const std::function<void(std::string_view)>& on_data) const {
  Exchange x;
  if (auto ok = send(x, socket_path_, timeout_, method, target, std::move(body), headers); !ok)
    return ok;
  if (!success(x.parser.get().result_int()))
    return std::unexpected(refusal(x));
  // Whatever arrived behind the headers already belongs to the stream.
  if (x.buf.size()) {
    // The header read may take in bytes past the headers. They sit in the buffer, not in the
    // socket, so the loop below would miss them and the frame decoder would start in the middle of
    // a frame.
    const auto d = x.buf.data();
    on_data(std::string_view(static_cast<const char*>(d.data()), d.size()));
    x.buf.consume(x.buf.size());
  }
  std::string chunk(kReadChunk, '\0');
  // Reads the socket directly, outside the HTTP parser, until the daemon closes it. No time limit
  // applies, so a long-running command can take as long as it needs.
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = x.sock.read_some(asio::buffer(chunk), ec);
    if (n)
      on_data(std::string_view(chunk.data(), n));
    if (ec)
      break; // the end of the stream, or a read error: both end the output
  }
  return {};
}

// Letters, digits and - . _ * pass unchanged, a space becomes '+', and any other byte becomes a
// percent sign and two upper-case hex digits. "a b/c" gives a+b%2Fc: the slash is 0x2F, whose
// halves 2 and 15 index '2' and 'F'.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // As a signed char, a byte of 0x80 or above would be negative and index outside the hex table
    // after the shift.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Input may be split anywhere, so bytes wait in pending_ until a whole frame is there. A frame is
// one kind byte, three unused bytes, a four-byte big-endian length and the payload. The header 01
// 00 00 00 00 00 00 05 announces five bytes of stdout, taken once 13 bytes are present.
void FrameDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t at = 0;
  while (at < pending_.size()) {
    const auto kind = static_cast<unsigned char>(pending_[at]);
    // The kind is tested before the header is complete. Frames decoded earlier stay in the
    // outputs, and the next feed starts again at what it takes for a frame header.
    if (kind > 2) { // not framed: drop everything not yet taken
      pending_.clear();
      return;
    }
    if (pending_.size() - at < 8)
      break;
    const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + at);
    const std::size_t len = (std::size_t(h[4]) << 24) | (std::size_t(h[5]) << 16) |
                            (std::size_t(h[6]) << 8) | std::size_t(h[7]);
    // The check above guarantees that at least 8 bytes are left, so this subtraction cannot wrap;
    // comparing this way round also avoids adding a large length to `at`.
    if (pending_.size() - at - 8 < len)
      break;
    const std::string_view payload(pending_.data() + at + 8, len);
    // Frames of kind 0 go to neither output, but their length is still skipped below so that the
    // next header is found.
    if (kind == 1)
      out_.append(payload);
    else if (kind == 2)
      err_.append(payload);
    at += 8 + len;
  }
  // All consumed frames are removed in one go after the loop, which avoids shifting the buffer
  // once per frame. A partial frame stays at the front for the next call.
  pending_.erase(0, at);
}

// Three requests in order: create the exec, start it and read its output to the end, then inspect
// it for the exit code. The inspect has to come last because the code exists only once the command
// has finished. A failing command is not an Error; it shows in exit_code.
std::expected<ExecOutput, Error> exec_in_container(const DockerConnection& docker,
                                                   std::string_view container_id,
                                                   std::string_view command,
                                                   std::string_view user) {
  // The command is handed to sh -c as one argument, so pipes, variables and quoting in it are
  // interpreted by the container's shell.
  ExecCreateBody create{.cmd = {"sh", "-c", std::string(command)}, .user = std::string(user)};
  auto created = docker.request("POST", "/containers/" + std::string(container_id) + "/exec",
                                json::to_json_string(create));
  if (!created)
    return std::unexpected(std::move(created.error()));
  auto exec = decode_reply<IdReply>(*created);
  if (!exec)
    return std::unexpected(std::move(exec.error()));

  // Output that does not fit in memory fails this command, not the core: the rest is dropped.
  FrameDecoder frames;
  bool out_of_memory = false;
  auto started = docker.request_stream(
      "POST", "/exec/" + exec->id + "/start", json::to_json_string(ExecStartBody{}),
      {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}}, [&](std::string_view bytes) {
        // After memory has run out the stream is still read to its end, but the bytes are
        // discarded.
        if (out_of_memory)
          return;
        try {
          // Growing a buffer takes a new one twice the size while the old is still held.
          const std::size_t held = frames.out().size() + frames.err().size() + bytes.size();
          // The room check is made only when the buffers would have to grow. With 6 MB held in all
          // and 5 MB of capacity, it asks whether another 12 MB can be had. Throwing here joins
          // the path of a real allocation failure.
          if (held > frames.out().capacity() + frames.err().capacity() && !can_hold(2 * held))
            throw std::bad_alloc();
          frames.feed(bytes);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
          // Frees what was collected at once, so that the process has its memory back while the
          // rest of the stream drains.
          frames = {};
        }
      });
  if (!started)
    return std::unexpected(std::move(started.error()));
  if (out_of_memory)
    return std::unexpected(Error(os_error_text(ENOMEM)));

  auto inspected = docker.request("GET", "/exec/" + exec->id + "/json");
  if (!inspected)
    return std::unexpected(std::move(inspected.error()));
  auto info = decode_reply<ExecInspectReply>(*inspected);
  if (!info)
    return std::unexpected(std::move(info.error()));

  ExecOutput r;
  r.stdout_bytes = std::move(frames.out());
  r.stderr_bytes = std::move(frames.err());
  // Keeps the low 32 bits and reads them as signed: 137 stays 137 and 4294967295 becomes -1. A
  // reply without an exit code also gives -1, so that case counts as failed.
  r.exit_code = info->exit_code ? static_cast<std::int32_t>(static_cast<std::uint32_t>(
                                      static_cast<std::uint64_t>(*info->exit_code)))
                                : -1;
  return r;
}

std::expected<void, Error> run_lifecycle_command(const DockerConnection& docker,
                                                 std::string_view container_id,
                                                 const LifecycleCommand& command,
                                                 std::string_view user, std::string_view label) {
  for (const std::string_view line : command.commands()) {
    log::info(kLogTarget, "{}: {}", label, line);
    auto r = exec_in_container(docker, container_id, line, user);
    if (!r)
      return std::unexpected(std::move(r.error()));
    // A command that exits with an error is logged and the next one still runs, so a failing
    // script does not block the connection. Only a failed exec request, handled above, ends the
    // list early.
    if (r->exit_code != 0)
      log::warn(kLogTarget, "{} failed (exit {}): {}", label, r->exit_code, r->stderr_text());
  }
  return {};
}

std::expected<void, Error> stop_container(const DockerConnection& docker,
                                          std::string_view container_id) {
  // The daemon waits up to 10 seconds for the container to end before killing it, and answers
  // after that, so the connection's time limit has to be longer. A container that is already
  // stopped gives 304, which counts as success.
  auto r = docker.request("POST", "/containers/" + std::string(container_id) + "/stop?t=10");
  if (!r)
    return std::unexpected(std::move(r.error()));
  return {};
}

} // namespace tarn::remote::container

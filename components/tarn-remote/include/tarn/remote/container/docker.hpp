// The Docker Engine API client of the container back end: HTTP/1.1 over the daemon's Unix socket
// (DOCKER_HOST "unix://…", default /var/run/docker.sock), every path behind the fixed API version
// prefix /v1.47, Content-Type "application/json" on every request, and a time limit from opening
// the socket until the response headers arrive. Each request uses a connection of its own, so
// several requests (and running execs) may share one DockerConnection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/json/record.hpp"
#include "tarn/remote/container/error.hpp"
#include "tarn/remote/transport.hpp"

namespace tarn::remote::container {

inline constexpr std::string_view kApiPrefix = "/v1.47";
inline constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr std::string_view kLogTarget = "tarn_remote::container";

using Header = std::pair<std::string, std::string>;

class DockerConnection {
public:
  // The local daemon named by DOCKER_HOST ("unix://" + socket path), else the default socket.
  // Sends nothing; fails only for a DOCKER_HOST this client cannot use (another scheme, or a
  // socket path too long for a Unix socket address).
  static std::expected<DockerConnection, Error> local();

  explicit DockerConnection(std::string socket_path,
                            std::chrono::milliseconds timeout = kRequestTimeout)
      : socket_path_(std::move(socket_path)), timeout_(timeout) {}

  const std::string& socket_path() const { return socket_path_; }

  // One request; `target` is the path and query after the version prefix. Answers the body of a
  // success response (200-299, 101, 304). Extra headers go before the common Content-Type.
  std::expected<std::string, Error> request(std::string_view method, std::string_view target,
                                            std::string body = {},
                                            const std::vector<Header>& headers = {}) const;

  // A request whose success body is a stream of JSON records, one per line (the build output);
  // `on_line` gets each non-empty line as it arrives and answers false to stop reading.
  std::expected<void, Error>
  request_lines(std::string_view method, std::string_view target, std::string body,
                const std::vector<Header>& headers,
                const std::function<bool(std::string_view)>& on_line) const;

  // A request answered by switching the connection to a raw byte stream (exec start):
  // `on_data` gets the stream's bytes as they arrive until the peer ends it or a read fails.
  // Errors are those of the request itself; the stream's end is not an error.
  std::expected<void, Error>
  request_stream(std::string_view method, std::string_view target, std::string body,
                 const std::vector<Header>& headers,
                 const std::function<void(std::string_view)>& on_data) const;

private:
  std::string socket_path_;
  std::chrono::milliseconds timeout_;
};

// A success body decoded into a record: body that is not JSON gives the reader's message; JSON of
// the wrong shape gives "Failed to deserialize JSON: " and the reader's message.
template <class T> std::expected<T, Error> decode_reply(std::string_view body) {
  if (auto v = json::parse(body); !v)
    return std::unexpected(Error(v.error().message()));
  auto r = json::from_text<T>(body);
  if (!r)
    return std::unexpected(Error("Failed to deserialize JSON: " + r.error().message()));
  return std::move(*r);
}

// Query values, form-encoded.
std::string form_encode(std::string_view s);

// ---- exec

// Splits the multiplexed exec stream: frames of an 8-byte header (stream type, three zero bytes,
// big-endian payload length) and the payload. Payloads are collected per stream and decoded by
// the caller once, so a character split across frames stays whole. A byte above 2 where a header
// is due means the data is not framed: everything buffered is dropped.
class FrameDecoder {
public:
  void feed(std::string_view bytes);
  std::string& out() { return out_; }
  std::string& err() { return err_; }

private:
  std::string pending_;
  std::string out_;
  std::string err_;
};

// Runs `sh -c command` as `user` in the container and collects its output and exit code ("ExitCode"
// null or absent gives -1). A non-zero exit code is a result, not an error.
std::expected<ExecOutput, Error> exec_in_container(const DockerConnection& docker,
                                                   std::string_view container_id,
                                                   std::string_view command, std::string_view user);

struct LifecycleCommand;

// Runs each command line of `command` in order; a non-zero exit is logged as a warning and the
// next line still runs; a line that cannot be run at all ends the run with its error.
std::expected<void, Error> run_lifecycle_command(const DockerConnection& docker,
                                                 std::string_view container_id,
                                                 const LifecycleCommand& command,
                                                 std::string_view user, std::string_view label);

// POST /containers/{id}/stop?t=10: the container is stopped, not removed.
std::expected<void, Error> stop_container(const DockerConnection& docker,
                                          std::string_view container_id);

} // namespace tarn::remote::container

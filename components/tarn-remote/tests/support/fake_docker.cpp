/*
 * Plays the daemon with one thread that accepts connections and a worker thread per connection. A
 * worker reads a single HTTP request, records it, picks the answer by method and path, and closes
 * the connection by returning. Containers, execs, images and the request log are shared between
 * workers under one mutex, which is released before a reply is written, so a slow client or a long
 * command does not hold up other requests. An exec passes through three connections: create stores
 * the command, start runs it and stores its exit code, inspect reports that code.
 */
#include "fake_docker.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"
#include "tarn/process/process.hpp"

namespace tarn::remote::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string reason(int code) {
  switch (code) {
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 204:
    return "No Content";
  case 404:
    return "Not Found";
  case 409:
    return "Conflict";
  default:
    return "Error";
  }
}

// Content-Length counts the bytes of `body`; the connection is announced as closing because a
// worker answers only one request.
std::string response(int code, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason(code) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string message_body(const std::string& message) {
  std::string s = "{\"message\":";
  json::write_string(s, message);
  return s + "}";
}

// Cuts `data` into pieces of at most `max` bytes, each behind a header holding the stream kind,
// three zero bytes and the length in big-endian order. Five bytes with `max` 2 become pieces of 2,
// 2 and 1, 29 bytes in all. Empty data gives no frame; `max` must be above zero for the loop to
// advance.
std::string frames(int kind, const std::string& data, std::size_t max) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += max) {
    const std::size_t n = std::min(max, data.size() - at);
    const char h[8] = {static_cast<char>(kind),
                       0,
                       0,
                       0,
                       static_cast<char>((n >> 24) & 0xff),
                       static_cast<char>((n >> 16) & 0xff),
                       static_cast<char>((n >> 8) & 0xff),
                       static_cast<char>(n & 0xff)};
    out.append(h, 8);
    out.append(data, at, n);
  }
  return out;
}

// The size line is hexadecimal: 26 bytes are announced as "1a". An empty `s` would produce the
// chunk that ends the body.
std::string chunk(const std::string& s) {
  char len[32];
  std::snprintf(len, sizeof len, "%zx\r\n", s.size());
  return len + s + "\r\n";
}

// Returns the first match exactly as sent, with percent escapes left in place. An absent key and
// an empty value both give an empty string.
std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos)
    return {};
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    auto amp = rest.find('&', at);
    if (amp == std::string::npos)
      amp = rest.size();
    const std::string pair = rest.substr(at, amp - at);
    // Matching includes the "=", so key "t" does not accept "tag=x".
    if (pair.starts_with(key + "="))
      return pair.substr(key.size() + 1);
    at = amp + 1;
  }
  return {};
}

} // namespace

// The socket is already listening before the thread starts, so a client can connect as soon as the
// constructor returns.
FakeDocker::FakeDocker() {
  char tmpl[] = "/tmp/tarn-fake-docker-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  socket_ = dir_ / "docker.sock";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the final zero from the initialisation as
  // terminator.
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag is set first so that the accept woken by the shutdown ends the loop,
// and the acceptor is joined before the workers are collected so that none is added later. Workers
// are joined without the mutex, which they need to finish, and the folder goes last because their
// commands run inside it.
FakeDocker::~FakeDocker() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers)
    t.join();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeDocker::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_)
        return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

std::vector<RecordedRequest> FakeDocker::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeDocker::requests_matching(std::string_view prefix) const {
  std::vector<RecordedRequest> out;
  // Filters a copy, so the mutex is not held here. Dropping six characters turns "/v1.47/build"
  // into "/build".
  for (auto& r : requests())
    if ((r.method + " " + r.target.substr(6)).starts_with(prefix))
      out.push_back(r);
  return out;
}

// Copies come in the string order of the ids, not in order of creation.
std::vector<FakeContainer> FakeDocker::containers() const {
  std::lock_guard lock(mu_);
  std::vector<FakeContainer> out;
  for (const auto& [id, c] : containers_)
    out.push_back(c);
  return out;
}

std::string FakeDocker::last_build_context() const {
  std::lock_guard lock(mu_);
  return build_context_;
}

void FakeDocker::serve(int fd) {
  asio::io_context ioc;
  // The socket takes ownership of `fd`, so every return below closes the connection.
  asio::local::stream_protocol::socket sock(ioc, asio::local::stream_protocol(), fd);
  boost::beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  // Raises the limit to 4 GiB, since the parser's default for requests is far too small for large
  // build contexts.
  parser.body_limit(std::uint64_t(1) << 32);
  boost::system::error_code ec;
  http::read(sock, buf, parser, ec);
  if (ec)
    return;
  const auto& req = parser.get();
  RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& f : req)
    rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so refused requests are logged too, and a client holding its
    // reply can already find its request.
    requests_.push_back(rec);
  }
  // Write errors land in `ec` instead of throwing, so a client that hangs up early does not end
  // the test process.
  auto send = [&](const std::string& s) { asio::write(sock, asio::buffer(s), ec); };

  std::string path = rec.target;
  if (!path.starts_with("/v1.47/")) {
    send(response(400, message_body("client version is not supported")));
    return;
  }
  path = path.substr(6);
  const std::string no_query = path.substr(0, path.find('?'));
  // Splits the path after its leading slash: "/containers/c1/exec" gives "containers", "c1",
  // "exec".
  auto parts = [&] {
    std::vector<std::string> v;
    std::size_t at = 1;
    while (at <= no_query.size()) {
      auto slash = no_query.find('/', at);
      if (slash == std::string::npos)
        slash = no_query.size();
      v.push_back(no_query.substr(at, slash - at));
      at = slash + 1;
    }
    return v;
  }();

  // Finds a container by id or name.
  auto find = [&](const std::string& key) -> FakeContainer* {
    for (auto& [id, c] : containers_)
      if (id == key || c.name == key)
        return &c;
    return nullptr;
  };

  // Held from here while `find` and the pointers it returns are in use. Each branch copies what
  // its reply needs, then unlocks before sending.
  std::unique_lock lock(mu_);
  if (rec.method == "POST" && no_query == "/containers/create") {
    const std::string name = query_value(path, "name");
    auto body = json::parse(rec.body);
    const std::string image = body && body->is_object() && body->contains("Image")
                                  ? (*body)["Image"].get<std::string>()
                                  : "";
    // The name is checked before the image, so a taken name answers 409 even when the image is
    // unknown.
    if (find(name)) {
      lock.unlock();
      send(response(
          409, message_body("Conflict. The container name \"/" + name + "\" is already in use")));
      return;
    }
    if (!images.contains(image)) {
      lock.unlock();
      send(response(404, message_body("No such image: " + image)));
      return;
    }
    FakeContainer c;
    // Containers and execs draw from the same counter, so the first container's exec may well be
    // "e2".
    c.id = "c" + std::to_string(next_id_++) + "0123456789abcdef";
    c.name = name;
    c.image = image;
    c.create_body = rec.body;
    c.dir = dir_ / c.id;
    std::filesystem::create_directories(c.dir);
    containers_[c.id] = c;
    const std::string reply =
        create_reply.empty() ? "{\"Id\":\"" + c.id + "\",\"Warnings\":[]}" : create_reply;
    lock.unlock();
    send(response(201, reply));
    return;
  }
  if (parts.size() >= 2 && parts[0] == "containers") {
    FakeContainer* c = find(parts[1]);
    if (!c) {
      lock.unlock();
      send(response(404, message_body("No such container: " + parts[1])));
      return;
    }
    if (rec.method == "GET" && parts.size() == 3 && parts[2] == "json") {
      const std::string reply =
          "{\"Id\":\"" + c->id + "\",\"Name\":\"/" + c->name + "\",\"Config\":{\"Image\":\"" +
          c->image + "\"},\"State\":{\"Running\":" + (c->running ? "true" : "false") + "}}";
      lock.unlock();
      send(response(200, reply));
      return;
    }
    if (rec.method == "DELETE" && parts.size() == 2) {
      // Leaves `c` dangling. The container's folder stays on disk until the destructor.
      containers_.erase(c->id);
      lock.unlock();
      send(response(204, ""));
      return;
    }
    if (rec.method == "POST" && parts.size() == 3 && (parts[2] == "start" || parts[2] == "stop")) {
      c->running = parts[2] == "start";
      lock.unlock();
      send(response(204, ""));
      return;
    }
    if (rec.method == "POST" && parts.size() == 3 && parts[2] == "exec") {
      if (!c->running) {
        // Copied first, because another worker may erase the container once the mutex is free.
        const std::string id = c->id;
        lock.unlock();
        send(response(409, message_body("container " + id + " is not running")));
        return;
      }
      auto body = json::parse(rec.body);
      Exec e{c->id, {}, std::nullopt};
      if (body && body->contains("Cmd"))
        for (const auto& a : (*body)["Cmd"])
          e.cmd.push_back(a.get<std::string>());
      const std::string id = "e" + std::to_string(next_id_++);
      execs_[id] = e;
      lock.unlock();
      send(response(201, "{\"Id\":\"" + id + "\"}"));
      return;
    }
  }
  if (parts.size() == 3 && parts[0] == "exec" && execs_.contains(parts[1])) {
    Exec& e = execs_[parts[1]];
    if (rec.method == "GET" && parts[2] == "json") {
      // Null as well until the exec's start request has finished.
      const std::string code =
          exit_code_null || !e.exit_code ? "null" : std::to_string(*e.exit_code);
      lock.unlock();
      send(response(200, "{\"ExitCode\":" + code + ",\"Running\":false,\"Pid\":0}"));
      return;
    }
    if (rec.method == "POST" && parts[2] == "start") {
      // Copies, because the command runs without the mutex while other workers may change the
      // maps.
      const std::vector<std::string> cmd = e.cmd;
      const std::filesystem::path cwd = containers_[e.container].dir;
      const std::size_t max = max_frame;
      const std::string exec_path_now = exec_path;
      lock.unlock();
      send("HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
           "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
      // A plain "sh" becomes an absolute path, so finding the shell does not depend on PATH; an
      // empty command also runs the shell.
      process::Command pc{.program = cmd.empty() || cmd[0] == "sh" ? "/bin/sh" : cmd[0],
                          .cwd = cwd.string()};
      if (cmd.size() > 1)
        pc.args.assign(cmd.begin() + 1, cmd.end());
      if (!exec_path_now.empty())
        pc.env.emplace_back("PATH", exec_path_now);
      // Stays 127 if the program cannot be spawned or its output cannot be collected.
      int code = 127;
      if (auto child = process::Child::spawn(pc)) {
        if (auto got = process::collect(std::move(*child))) {
          // Output is sent only after it has been collected, so all standard output frames precede
          // those of standard error.
          send(frames(1, got->stdout_bytes, max));
          send(frames(2, got->stderr_bytes, max));
          code = got->status ? got->status->code : -1;
        }
      }
      lock.lock();
      // Stored before the return closes the socket, so a client that reads to the end of the
      // stream and then inspects the exec finds the code.
      execs_[parts[1]].exit_code = code;
      return;
    }
  }
  if (rec.method == "POST" && no_query == "/build") {
    build_context_ = rec.body;
    const std::string error = build_error;
    const std::string tag = query_value(path, "t");
    // Only a successful build adds its tag, which lets a later create use the image. The first
    // "%3A" is turned back into a colon: "app%3A1" is stored as "app:1".
    if (error.empty())
      images.insert(tag.find("%3A") != std::string::npos
                        ? tag.substr(0, tag.find("%3A")) + ":" + tag.substr(tag.find("%3A") + 3)
                        : tag);
    lock.unlock();
    send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
         "Connection: close\r\n\r\n");
    send(chunk("{\"stream\":\"Step 1/2 : FROM debian:12\\n\"}\r\n"));
    // A failing build still answers 200; the failure appears only as this record within the
    // stream.
    if (!error.empty()) {
      std::string rec_line = "{\"errorDetail\":{\"message\":";
      json::write_string(rec_line, error);
      rec_line += "},\"error\":";
      json::write_string(rec_line, error);
      rec_line += "}\r\n";
      send(chunk(rec_line));
    }
    send(chunk("{\"stream\":\"Successfully built 0123\\n\"}\r\n"));
    send("0\r\n\r\n");
    return;
  }
  // Also reached by unknown exec ids and by unsupported actions on an existing container.
  lock.unlock();
  send(response(404, message_body("page not found")));
}

} // namespace tarn::remote::testing

// A stand-in for the cloud gateway on 127.0.0.1 (any free port), for component and end-to-end
// tests. It records every request as received (target, headers in their order with names as sent,
// body bytes) and answers from a per-test script: a queue of replies per path, then a handler per
// path, then the built-in answers of "/ai/complete", "/ai/search" and "/ai/models". Files added
// with `serve_file` are served with byte ranges for download tests.
//
// A scripted reply can wait before answering, stall (send the head and part of the body, then
// nothing until the server stops), cut its body short of the stated length and close, or stream
// a large body of filler bytes without holding it in memory. Header-only so any test binary can
// use it; the server stops (and joins its threads) when the object is destroyed.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarn::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers; // in received order
  std::string body;

  // The first value of a header, by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers)
      out.push_back(h.first);
    return out;
  }
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers; // extra headers
  std::chrono::milliseconds delay{0};                       // before the head is sent
  // Send the head and the first `stall_after` body bytes, then nothing until the server stops.
  bool stall = false;
  std::size_t stall_after = 0;
  // State the full length but send only this many body bytes, then close the connection.
  std::optional<std::size_t> cut_at;
  // When set, the body is this many filler bytes (`filler`), streamed with a stated length.
  std::optional<std::uint64_t> oversize;
  char filler = ' ';
  // Send the body without a stated length and close the connection after it.
  bool no_length = false;
};

class FakeGateway {
public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  FakeGateway() : acceptor_(io_) {
    namespace ip = boost::asio::ip;
    ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeGateway() { stop(); }
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies for one path, used in order before the path's handler or built-in answer.
  void enqueue(const std::string& path, FakeReply reply) {
    std::lock_guard lock(mu_);
    queued_[path].push_back(std::move(reply));
  }
  // Answers every request of a path (after its queue is used up).
  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(handler);
  }
  // Serves `content` at `path` for GET, honouring single "Range: bytes=a-b" / "bytes=a-".
  void serve_file(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(content);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
      if (path_of(r.target) == path)
        out.push_back(r);
    return out;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Connections accepted so far (a request refused before sending opens none).
  std::size_t connection_count() const { return connections_.load(); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_)
        return;
      stopped_ = true;
      for (int fd : open_fds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    stall_cv_.notify_all();
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    if (accept_thread_.joinable())
      accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      t.join();
  }

  // The built-in answer of "/ai/complete": a plain reply without tool calls.
  static FakeReply default_completion() {
    return {.body = R"({"content":"ok","model":"fake","provider":"fake"})"};
  }

private:
  using tcp = boost::asio::ip::tcp;

  static std::string path_of(const std::string& target) {
    return target.substr(0, target.find('?'));
  }

  void accept_loop() {
    while (true) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      std::lock_guard lock(mu_);
      if (stopped_ || ec)
        return;
      connections_++;
      open_fds_.push_back(sock.native_handle());
      threads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  FakeReply pick(const RecordedRequest& req) {
    const std::string path = path_of(req.target);
    Handler h;
    {
      std::lock_guard lock(mu_);
      if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
        FakeReply r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
      if (auto it = handlers_.find(path); it != handlers_.end())
        h = it->second;
      else if (auto f = files_.find(path); f != files_.end())
        return file_reply(req, f->second);
    }
    if (h)
      return h(req);
    if (path == "/ai/complete")
      return default_completion();
    if (path == "/ai/search")
      return {
          .body =
              R"({"results":[{"title":"Result","url":"https://example.com/","snippet":"text"}]})"};
    if (path == "/ai/models")
      return {.body = R"({"models":[]})"};
    return {.status = 404, .body = "not found", .content_type = "text/plain"};
  }

  static FakeReply file_reply(const RecordedRequest& req, const std::string& content) {
    FakeReply r{.body = content, .content_type = "application/octet-stream"};
    r.headers.push_back({"Accept-Ranges", "bytes"});
    auto range = req.header("Range");
    if (!range || range->rfind("bytes=", 0) != 0)
      return r;
    const std::string spec = range->substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0)
      return r;
    const std::uint64_t size = content.size();
    const std::uint64_t first = std::stoull(spec.substr(0, dash));
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (dash + 1 < spec.size())
      last = std::min<std::uint64_t>(last, std::stoull(spec.substr(dash + 1)));
    if (first >= size || first > last) {
      r.status = 416;
      r.body.clear();
      r.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
      return r;
    }
    r.status = 206;
    r.body = content.substr(first, last - first + 1);
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" + std::to_string(size)});
    return r;
  }

  static std::string reason(int status) {
    switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
    }
  }

  void serve(tcp::socket sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(1 << 20);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec)
        break;
      const auto& msg = parser.get();
      RecordedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      FakeReply reply = pick(req);
      if (!answer(sock, reply) || !msg.keep_alive())
        break;
    }
    {
      // Forget the descriptor before it is closed, so `stop` never touches a reused number.
      std::lock_guard lock(mu_);
      std::erase(open_fds_, sock.native_handle());
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Sends one reply; false when the connection must close afterwards.
  bool answer(tcp::socket& sock, const FakeReply& r) {
    if (r.delay.count() > 0) {
      std::unique_lock lock(mu_);
      if (stall_cv_.wait_for(lock, r.delay, [&] { return stopped_; }))
        return false;
    }
    const std::uint64_t length = r.oversize ? *r.oversize : r.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    head += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [k, v] : r.headers)
      head += k + ": " + v + "\r\n";
    if (r.no_length)
      head += "Connection: close\r\n";
    else
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(head), ec);
    if (ec)
      return false;
    std::uint64_t limit = length;
    if (r.cut_at)
      limit = std::min<std::uint64_t>(limit, *r.cut_at);
    if (r.stall)
      limit = std::min<std::uint64_t>(limit, r.stall_after);
    if (r.oversize) {
      const std::string chunk(64 * 1024, r.filler);
      std::uint64_t sent = 0;
      while (sent < limit && !ec) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - sent));
        boost::asio::write(sock, boost::asio::buffer(chunk.data(), n), ec);
        sent += n;
      }
    } else {
      boost::asio::write(sock, boost::asio::buffer(r.body.data(), static_cast<std::size_t>(limit)),
                         ec);
    }
    if (ec)
      return false;
    if (r.stall) {
      std::unique_lock lock(mu_);
      stall_cv_.wait(lock, [&] { return stopped_; });
      return false;
    }
    return !(r.cut_at || r.no_length);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable stall_cv_;
  bool stopped_ = false;
  std::atomic<std::size_t> connections_{0};
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<FakeReply>> queued_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::string> files_;
};

} // namespace tarn::test

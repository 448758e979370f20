// The program's one HTTP(S) client, on libcurl.
//
// Every transfer of every client runs on one shared libcurl multi handle driven by one named I/O
// thread ("tarn-http"), so connections are pooled and reused across callers. A transfer streams
// its response to the caller's handlers (head once, then each body chunk) and completes exactly
// once, either on the I/O thread or, when the caller gives an executor, on that executor (the
// shared runtime). Every transfer can be aborted at once, also while the peer is silent.
//
// Fixed safety rules, not settable: only http and https; certificates and host names are always
// verified against the system trust store; proxy variables of the environment are ignored;
// libcurl never follows redirects (the response head carries the target, and callers that follow
// it check it first, see `send`); header names and values are checked before anything is sent.
//
// The pool is shared, so a transfer whose address a guard checked (`Request::pinned_addresses`)
// is kept apart from it: it connects through a name of its own that stands for exactly the
// checked addresses, and libcurl reuses only a connection made through that same name. So an
// idle connection that another transfer opened to the same host and port, after another lookup,
// is never taken for the checked one, and a checked transfer's addresses never reach the lookups
// of unchecked ones; checked transfers to the same addresses still share their connections.
//
// One reading of every address: a request's address is read by our URL parser, and libcurl is
// handed only that reading's serialisation (`Url::href()`), after its own parse of that text has
// been found to name the same scheme, host and port. So a caller that checks an address with
// `Url::parse` checks the address the connection goes to. Redirect targets are resolved by the
// same parser, and a redirect to another origin drops the caller's credentials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tarn/http/url.hpp"

namespace tarn::http {

struct Error {
  enum class Kind {
    invalid_url,    // not an absolute http/https address
    invalid_header, // a header name or value that may not be sent
    resolve,        // host name lookup failed
    connect,        // connection or TLS handshake failed
    timeout,        // connect, idle or total time-out
    transfer,       // any other failure while sending or receiving
    too_large,      // body over the caller's cap; `bytes` holds the stated or received length
    aborted,        // cancelled by the caller or by a handler
    redirect,       // too many redirects, or a target the caller's check refused
  };
  Kind kind = Kind::transfer;
  std::string text;
  std::uint64_t bytes = 0;
  bool head_received = false; // the failure came while reading the body (set by `send`)
  const std::string& message() const { return text; }
};

struct Header {
  std::string name;
  std::string value; // raw bytes as sent or received
};

// Header checks: a name is an RFC 9110 token; a value holds no byte below 0x20 but tab, and no
// 0x7F (bytes from 0x80 are allowed as obsolete text).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// The standard reason phrase of a status code ("Not Found"), or "" when it has none.
std::string_view reason_phrase(int status);

struct ClientOptions {
  std::string user_agent; // empty: no User-Agent header unless a request sets one
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives no byte for this long fails with `timeout`. Zero: no limit.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Whole request, from connecting until the body is read. Zero: no limit.
  std::chrono::milliseconds total_timeout{0};
  // Idle pooled connections older than this are not reused.
  std::chrono::seconds max_idle_connection_age{90};
  std::chrono::seconds tcp_keepalive{60};
  // Added when the request carries no header of that name. Empty: none.
  std::string default_accept;
};

struct Request {
  std::string method = "GET";
  std::string url; // read by `Url::parse`; libcurl is handed its href()
  std::vector<Header> headers;
  std::optional<std::string> body; // sent as is, whatever the method
  // The addresses a guard checked the host at (IPv4 dotted, IPv6 in brackets): the transfer
  // connects only to these, and reuses only a connection made to them for this host and port.
  // Empty: the host is looked up as usual.
  std::vector<std::string> pinned_addresses;
};

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;                 // in received order, names as received
  std::optional<std::uint64_t> content_length; // when the response states its exact length
  // Absolute target (its href()) of a redirect: a 301, 302, 303, 307 or 308 with a Location our
  // parser reads. Empty for every other answer, 304 and 300 included: those are answers.
  std::string redirect_url;
  std::string url; // the address that answered, as sent
  // The first value of a header, by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Handlers of one transfer. `on_head` and `on_data` run on the I/O thread and must not block for
// long; returning false aborts the transfer with `aborted` (or the error they stored in `fail`).
// A caller that follows a redirect returns false from `on_head` once it has taken the target:
// a redirect's body is never read.
struct Handlers {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::span<const std::uint8_t>)> on_data;
  // Called once: the final head on success, or the error.
  std::function<void(std::expected<ResponseHead, Error>)> on_done;
  // When set, `on_done` is posted to this executor instead of running on the I/O thread.
  std::optional<boost::asio::any_io_executor> completion;
};

// True when libcurl's own parse of `url.href()` names the scheme, host and port that `url` names
// (an http or https address with a host). Guards call it to refuse a difference with their own
// text; the client refuses such an address in any case.
bool libcurl_reads_alike(const Url& url);

// The address to send credentials to: `url.href()` when `url` is https, or plain http to a
// loopback host, and libcurl reads it alike; nothing for any other address. Callers word their
// own refusal.
std::optional<std::string> credential_href(const Url& url);

// The request that follows a redirect of `from` (status `status`) to `target`, an absolute
// address such as `ResponseHead::redirect_url`: 303, and 301 or 302 after a POST, become a GET
// without a body; a target of another origin (scheme, host or port) carries none of the caller's
// Authorization, Proxy-Authorization and Cookie headers; pinned addresses are dropped, so the
// target is checked anew.
Request redirected_request(const Request& from, int status, const std::string& target);

class Transfer {
public:
  virtual ~Transfer() = default;
  // Aborts the transfer at once (also while it waits for the peer); completes with `aborted`
  // unless it has already completed. Safe from any thread, any number of times.
  virtual void cancel() = 0;
};

// A response read whole into memory.
struct Response {
  ResponseHead head;
  std::string body;
};

struct SendOptions {
  // Largest body accepted: a stated length above it fails before any byte is read, a body that
  // grows above it stops as soon as that is seen. Zero: no cap.
  std::uint64_t max_body = 0;
  // Redirects followed by `send` (0: the 3xx response is returned as is, body and all). A
  // redirect that is followed is read up to its head only.
  int max_redirects = 0;
  // Checks each redirect target before it is followed; it may rewrite the request (for example
  // to pin the checked address). An error text refuses the target.
  std::function<std::expected<void, std::string>(Request&)> check_redirect;
  // Optional cancel token: set to true from another thread to abort.
  std::shared_ptr<std::atomic<bool>> cancel;
};

class Client : public std::enable_shared_from_this<Client> {
public:
  // Fails with `invalid_header` when the user agent may not be sent.
  static std::expected<std::shared_ptr<Client>, Error> create(ClientOptions options);
  ~Client();

  const ClientOptions& options() const { return options_; }

  // Starts a transfer; its handlers report the outcome. An invalid request completes at once
  // with its error (through the same `on_done`).
  std::shared_ptr<Transfer> start(Request request, Handlers handlers);

  // Blocking helper for callers on worker threads: sends the request, follows redirects as the
  // options say, and reads the whole body.
  std::expected<Response, Error> send(Request request, const SendOptions& options = {});

private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

} // namespace tarn::http

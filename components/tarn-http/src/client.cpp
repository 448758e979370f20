// The shared libcurl engine (one multi handle, one I/O thread) and the client built on it.
#include "tarn/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "tarn/huge_pages.hpp"
#include "tarn/log.hpp"
#include "tarn/nul_text.hpp"

namespace tarn::http {
namespace {

// Runs HTTP transfers on one background thread that drives a libcurl multi handle, offered as
// callback-based starts and as blocking sends. Client::start() builds a TransferImpl, whose
// prepare() sets up the easy handle on the calling thread, and queues it on the Engine. The engine
// thread adds it, receives header and body callbacks there, and passes the result to complete().
// Client::send() waits for that result and follows redirects itself, one new transfer per hop. The
// queues are shared under a mutex, while the multi handle's transfers are driven by the engine
// thread alone.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The result views the caller's text. Line ends are cut only at the back, where libcurl's header
// lines carry them.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c))
    return true;
  // strchr also finds the terminating NUL of the list, so a zero byte would pass as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

class TransferImpl;

bool is_header(const Header& h, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](auto n) { return iequals(h.name, n); });
}

// One part of libcurl's parse, or nothing when it has none.
std::optional<std::string> curl_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  // libcurl allocates the text, and it has to go back through curl_free, hence the copy into a
  // std::string.
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out)
    return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// libcurl writes IPv6 hosts in its own compressed form: compare the addresses, not the texts.
bool same_ipv6(const std::string& bracketed, const std::array<std::uint16_t, 8>& pieces) {
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']')
    return false;
  in6_addr address{};
  // Parsing to bytes makes spellings equal: "::1" and "0:0:0:0:0:0:0:1" both give fifteen zero
  // bytes and a 1.
  if (inet_pton(AF_INET6, bracketed.substr(1, bracketed.size() - 2).c_str(), &address) != 1)
    return false;
  for (int i = 0; i < 8; ++i)
    if (pieces[i] != (address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]))
      return false;
  return true;
}

// Other 3xx codes such as 300 and 304 are left out, so finalize_head() never turns their Location
// into a redirect target.
bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An address as a guard pins it: IPv4 dotted, or IPv6 in brackets.
bool pinnable_address(std::string_view text) {
  in6_addr v6{};
  in_addr v4{};
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    return inet_pton(AF_INET6, std::string(text.substr(1, text.size() - 2)).c_str(), &v6) == 1;
  return inet_pton(AF_INET, std::string(text).c_str(), &v4) == 1;
}

// The names checked transfers connect through (CURLOPT_CONNECT_TO), one per set of checked
// addresses and port: libcurl reuses a connection only for the same connect-to name, so a name
// must never stand for two sets. Names are therefore never given twice; the least recently used
// set gives up its name once there are too many, and the transfer that takes the new one also
// drops the old name's entry from the DNS cache (its connections idle out, unmatched).
class PinNames {
public:
  struct Pin {
    std::string name;
    std::vector<std::string> dropped; // "name:port" entries to remove from the DNS cache
  };

  // The key is the port and the address list as joined by prepare(), so the same addresses in
  // another order count as another set and get their own name.
  Pin name_for(const std::string& addresses, std::uint16_t port) {
    const std::string key = std::to_string(port) + " " + addresses;
    std::lock_guard lock(mutex_);
    Pin pin;
    if (auto it = index_.find(key); it != index_.end()) {
      // splice moves the node without invalidating iterators, so the one stored in index_ stays
      // right.
      order_.splice(order_.end(), order_, it->second);
      pin.name = it->second->name;
      return pin;
    }
    // Evicts before inserting, which keeps the list at kMaxNames or below. The index entry goes
    // first because `oldest` refers into the node that pop_front() destroys.
    while (order_.size() >= kMaxNames) {
      const Entry& oldest = order_.front();
      pin.dropped.push_back(oldest.name + ":" + std::to_string(oldest.port));
      index_.erase(oldest.key);
      order_.pop_front();
    }
    // The counter only grows, so an evicted set that returns gets a fresh name. The .invalid
    // domain is reserved and never exists in DNS; the name works only through the entry prepare()
    // puts in CURLOPT_RESOLVE.
    pin.name = "p" + std::to_string(++last_) + ".pinned.tarn.invalid";
    order_.push_back({key, pin.name, port});
    index_.emplace(key, std::prev(order_.end()));
    return pin;
  }

private:
  static constexpr std::size_t kMaxNames = 1024;
  struct Entry {
    std::string key, name;
    std::uint16_t port;
  };
  std::mutex mutex_;
  std::list<Entry> order_; // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::uint64_t last_ = 0;
};

// Never destroyed, so a transfer prepared while static objects are torn down still finds it.
PinNames& pin_names() {
  static PinNames* names = new PinNames();
  return *names;
}

// The process-wide engine. Created on first use and never destroyed: its thread serves every
// client until the process ends (it is detached deliberately, since transfers may still be
// running while static objects are torn down).
class Engine {
public:
  static Engine& get() {
    static Engine* engine = new Engine();
    return *engine;
  }

  // The wakeup ends the engine's curl_multi_poll early; without it a new transfer could wait up to
  // the one-second poll limit.
  void submit(std::shared_ptr<TransferImpl> t) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Callers only queue the cancel, because a multi handle must not be used from two threads at
  // once; curl_multi_wakeup is the exception libcurl allows.
  void request_cancel(std::shared_ptr<TransferImpl> t) {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

private:
  Engine() {
    // Has to come before other libcurl use. Client::create() calls get(), so this is done before a
    // client can prepare a transfer.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (!multi_)
      log::panic("tarn-http: curl_multi_init failed");
    // Keeps at most 64 connections in the cache for reuse across all clients.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
    std::thread thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "tarn-http");
    thread.detach();
  }

  void run();
  void finish(CURL* easy, CURLcode code);

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::shared_ptr<TransferImpl>> pending_;
  std::deque<std::shared_ptr<TransferImpl>> cancels_;
  // Holding the transfer here keeps it alive while libcurl has raw pointers to its error buffer,
  // body and lists.
  std::unordered_map<CURL*, std::shared_ptr<TransferImpl>> active_; // I/O thread only
};

Error make_error(Error::Kind kind, std::string text, std::uint64_t bytes = 0) {
  return Error{kind, std::move(text), bytes};
}

// One request from prepare() to complete(). The caller's thread fills the fields before submit(),
// and from then on the engine thread owns them; only cancelled_ and done_ are touched from both
// sides, so they are atomic. It must be held by a shared_ptr, since cancel() passes
// shared_from_this() to the engine.
class TransferImpl : public Transfer, public std::enable_shared_from_this<TransferImpl> {
public:
  TransferImpl(ClientOptions options, Request request, Handlers handlers)
      : options_(std::move(options)), request_(std::move(request)), handlers_(std::move(handlers)) {
  }

  // The easy handle goes first because it still points at the three lists. This also cleans up
  // after a prepare() that failed halfway, as freeing a null list does nothing.
  ~TransferImpl() override {
    if (easy_)
      curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
    curl_slist_free_all(connect_to_);
  }

  void cancel() override {
    // Only the first cancel of an unfinished transfer is queued. The flag is set before queuing,
    // so write_cb() and the pending loop in run() can act on it without waiting for the queue.
    if (cancelled_.exchange(true) || done_.load())
      return;
    Engine::get().request_cancel(shared_from_this());
  }

  // Builds the easy handle; an invalid request gives its error.
  std::expected<CURL*, Error> prepare();

  // The first result wins and later calls do nothing. The handlers are dropped before on_done
  // runs, so what they captured is released even if the caller keeps the Transfer. Without a
  // completion executor, on_done runs on the thread calling this: the engine's, or the caller of
  // start() when prepare() failed.
  void complete(std::expected<ResponseHead, Error> result) {
    if (done_.exchange(true))
      return;
    auto done = std::move(handlers_.on_done);
    handlers_ = {};
    if (!done)
      return;
    if (handlers_completion_) {
      boost::asio::post(
          *handlers_completion_,
          [done = std::move(done), r = std::move(result)]() mutable { done(std::move(r)); });
    } else {
      done(std::move(result));
    }
  }

  // After curl_multi reports the end of the transfer.
  std::expected<ResponseHead, Error> outcome(CURLcode code) {
    // Checked first because a handler's refusal reaches libcurl as a short write, and `code` would
    // then name a write error instead of the real reason.
    if (handler_error_)
      return std::unexpected(*handler_error_);
    // A cancel also overrides a transfer that finished well in the meantime.
    if (cancelled_.load())
      return std::unexpected(make_error(Error::Kind::aborted, "request aborted"));
    if (code != CURLE_OK)
      return std::unexpected(curl_error(code));
    if (!head_ready_)
      finalize_head();
    return head_;
  }

  Error curl_error(CURLcode code) const {
    // The error buffer holds the more specific text, but libcurl does not fill it for every
    // failure.
    std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
    Error::Kind kind = Error::Kind::transfer;
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      kind = Error::Kind::invalid_url;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      kind = Error::Kind::resolve;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      kind = Error::Kind::connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = Error::Kind::timeout;
      break;
    default:
      break;
    }
    return make_error(kind, detail);
  }

  bool is_cancelled() const { return cancelled_.load(); }

private:
  // libcurl takes plain C functions, so `self` carries the object set through CURLOPT_HEADERDATA
  // and CURLOPT_WRITEDATA. Returning a count other than the one received makes libcurl abort the
  // transfer.
  static size_t header_cb(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<TransferImpl*>(self);
    return t->on_header_line(std::string_view(data, size * n)) ? size * n : 0;
  }
  static size_t write_cb(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<TransferImpl*>(self);
    const size_t len = size * n;
    // Stops a cancelled transfer at its next chunk, before the engine gets to the cancel queue.
    if (t->cancelled_.load())
      return 0;
    if (!t->head_ready_ && !t->finalize_head())
      return 0;
    // Without an on_data handler the body is discarded but still counted as taken, so the transfer
    // runs to its end.
    if (t->handlers_.on_data &&
        !t->handlers_.on_data({reinterpret_cast<const std::uint8_t*>(data), len})) {
      if (!t->handler_error_)
        t->handler_error_ = make_error(Error::Kind::aborted, "request aborted");
      return 0;
    }
    return len;
  }

  bool on_header_line(std::string_view line) {
    // Each status line starts a new head, so headers of an interim response such as 103 do not
    // leak into the final one.
    if (line.starts_with("HTTP/")) {
      head_ = {};
      head_ready_ = false;
      return true;
    }
    auto trimmed = trim_ows(line);
    // A blank line ends the header block. For interim responses it is skipped, except 101, after
    // which no further HTTP head follows.
    if (trimmed.empty()) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200 && status != 101)
        return true; // interim response; the real head follows
      return finalize_head();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return true; // folded or malformed line: libcurl already judged it
    head_.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return true;
  }

  // Completes the head once the header block has ended; false aborts the transfer.
  bool finalize_head() {
    // Both the blank line and the first body chunk lead here, and on_head must run only once per
    // head.
    if (head_ready_)
      return true;
    head_ready_ = true;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    head_.status = static_cast<int>(status);
    head_.url = sent_href_;
    if (redirect_status(status)) {
      // A relative Location is read against the address sent: with path /a/b, "c" becomes /a/c. A
      // missing, empty or unreadable one leaves redirect_url unset, and send() then returns the
      // 3xx response itself.
      if (auto location = head_.header("location"); location && !location->empty())
        if (auto target = Url::parse(*location, sent_))
          head_.redirect_url = target->href();
    }
    // The length is given only where it describes the body to come. A HEAD, 204 or 304 response
    // has no body whatever it states, and a transfer encoding overrides Content-Length.
    head_.content_length.reset();
    if (!head_.header("transfer-encoding") && request_.method != "HEAD" && status != 204 &&
        status != 304) {
      if (auto cl = head_.header("content-length")) {
        std::uint64_t n = 0;
        // Nineteen digits at most keep the sum below 2^64, since 9999999999999999999 still fits.
        // Longer or non-digit text may wrap `n`, but `ok` is then false and the length stays
        // absent.
        bool ok = !cl->empty() && cl->size() <= 19;
        for (char c : *cl)
          ok = ok && c >= '0' && c <= '9', n = n * 10 + std::uint64_t(c - '0');
        if (ok)
          head_.content_length = n;
      }
    }
    if (handlers_.on_head && !handlers_.on_head(head_)) {
      if (!handler_error_)
        handler_error_ = make_error(Error::Kind::aborted, "request aborted");
      return false;
    }
    return true;
  }

  friend class Engine;
  friend class tarn::http::Client;

  ClientOptions options_;
  Request request_;
  Url sent_;              // the address as read, and
  std::string sent_href_; // the text libcurl is given
  Handlers handlers_;
  std::optional<boost::asio::any_io_executor> handlers_completion_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  ResponseHead head_;
  bool head_ready_ = false;
  // Set in the callbacks and read by outcome(), both on the engine thread, so it needs no lock.
  std::optional<Error> handler_error_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> done_{false};
};

// Runs inside Client::start() before the transfer is shared, so it needs no lock. All checks come
// before the easy handle exists, and lists built up to a failure are freed by the destructor.
std::expected<CURL*, Error> TransferImpl::prepare() {
  // Copied before anything can fail, so errors below also reach the caller's executor; complete()
  // empties handlers_ before it reads this copy.
  handlers_completion_ = handlers_.completion;
  // libcurl gets our reading of the address, never the text as given (see the header).
  auto parsed = Url::parse(request_.url);
  if (holds_nul(request_.url) || !parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return std::unexpected(make_error(Error::Kind::invalid_url, "invalid URL: " + request_.url));
  sent_ = std::move(*parsed);
  sent_href_ = sent_.href();
  if (!libcurl_reads_alike(sent_))
    return std::unexpected(
        make_error(Error::Kind::invalid_url,
                   "invalid URL: libcurl reads " + sent_href_ + " as another address"));
  // The method is written into the request line as it stands, where a space or line break would
  // change the request's structure.
  if (request_.method.empty() || !std::all_of(request_.method.begin(), request_.method.end(),
                                              [](char c) { return is_tchar(c); }))
    return std::unexpected(make_error(Error::Kind::invalid_header, "invalid HTTP method"));

  bool has_accept = false, has_content_type = false;
  for (const auto& h : request_.headers) {
    // Names and values are joined into raw header lines, so a CR or LF let through would begin
    // another header.
    if (!valid_header_name(h.name))
      return std::unexpected(make_error(Error::Kind::invalid_header, "invalid HTTP header name"));
    if (!valid_header_value(h.value))
      return std::unexpected(
          make_error(Error::Kind::invalid_header, "invalid HTTP header value for " + h.name));
    has_accept = has_accept || iequals(h.name, "accept");
    has_content_type = has_content_type || iequals(h.name, "content-type");
    // An empty value must still be sent: libcurl's "Name;" form does that.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // curl_slist_append copies the line, so the temporary may go.
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // Suppress what libcurl would add on its own.
  if (!has_accept)
    headers_ = curl_slist_append(headers_, options_.default_accept.empty()
                                               ? "Accept:"
                                               : ("Accept: " + options_.default_accept).c_str());
  // A name with a colon and no value removes libcurl's own header; with POSTFIELDS it would
  // otherwise announce a form-encoded body.
  if (!has_content_type)
    headers_ = curl_slist_append(headers_, "Content-Type:");
  // Keeps libcurl from sending "Expect: 100-continue" and holding a larger body back while it
  // waits for the answer.
  headers_ = curl_slist_append(headers_, "Expect:");
  if (!request_.pinned_addresses.empty()) {
    std::string addresses;
    for (const auto& a : request_.pinned_addresses) {
      // The addresses are spliced into a CURLOPT_RESOLVE entry, where a stray comma or other text
      // would change what the entry means.
      if (!pinnable_address(a))
        return std::unexpected(
            make_error(Error::Kind::invalid_url, "invalid URL: not an address to pin: " + a));
      addresses += (addresses.empty() ? "" : ",") + a;
    }
    const std::string port = std::to_string(sent_.port_or_default());
    auto pin = pin_names().name_for(addresses, sent_.port_or_default());
    // A leading "-" tells libcurl to remove the entry for that name and port from its DNS cache.
    for (const auto& dropped : pin.dropped)
      resolve_ = curl_slist_append(resolve_, ("-" + dropped).c_str());
    resolve_ = curl_slist_append(resolve_, (pin.name + ":" + port + ":" + addresses).c_str());
    // Any host and port of this transfer (it has one) goes through the pinned name.
    connect_to_ = curl_slist_append(connect_to_, ("::" + pin.name + ":" + port).c_str());
  }

  easy_ = curl_easy_init();
  if (!easy_)
    return std::unexpected(make_error(Error::Kind::transfer, "curl_easy_init failed"));
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, sent_href_.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  // Timeouts must not rely on signals, which are unsuitable in a process with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024); // fewer, larger chunks for big bodies
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, ""); // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Redirects come back as a head, so that send() can strip headers, drop old pins and run
  // check_redirect before each hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/2 is offered over TLS only; plain http stays on HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, long(options_.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, long(options_.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(options_.max_idle_connection_age.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connect_timeout.count()));
  // Zero leaves the whole transfer without a time limit, which suits long streams.
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(options_.total_timeout.count()));
  if (options_.idle_timeout.count() > 0) {
    // Below one byte per second for the whole window: nothing arrived.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts this window in whole seconds and reads 0 as no limit, so an idle_timeout
    // count of 2500 gives 2 and 500 is raised from 0 to 1.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     long(std::max<long>(1, long(options_.idle_timeout.count() / 1000))));
  }
  if (!options_.user_agent.empty())
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  if (resolve_)
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
  if (connect_to_)
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);

  const auto& m = request_.method;
  if (request_.body) {
    // libcurl keeps this pointer without copying, so request_.body must stay unchanged until the
    // transfer ends. The explicit size lets bodies contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_.body->size()));
    // POSTFIELDS already implies POST; for PUT or PATCH only the method word is replaced and the
    // body is sent the same way.
    if (m != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    // Renaming the method alone would leave libcurl waiting for a body that a HEAD response never
    // has.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  return e;
}

// Each round takes over the queues, adds new transfers, removes cancelled ones, lets libcurl work,
// reports finished transfers and sleeps. Handlers run on this thread, so a slow one holds up every
// other transfer.
void Engine::run() {
  for (;;) {
    std::deque<std::shared_ptr<TransferImpl>> pending, cancels;
    {
      std::lock_guard lock(mutex_);
      // Swapping keeps the lock short, and handlers called below run without it, so they may start
      // or cancel transfers without deadlock.
      pending.swap(pending_);
      cancels.swap(cancels_);
    }
    for (auto& t : pending) {
      // Cancelled before it was added: it completes here and never enters active_, so its entry in
      // `cancels` is skipped below.
      if (t->is_cancelled()) {
        t->complete(std::unexpected(make_error(Error::Kind::aborted, "request aborted")));
        continue;
      }
      CURL* easy = t->easy_;
      active_.emplace(easy, t);
      curl_multi_add_handle(multi_, easy);
    }
    for (auto& t : cancels) {
      auto it = active_.find(t->easy_);
      if (it == active_.end())
        continue; // finished already, or not yet added (handled above)
      // The handle leaves the multi before complete(), so no callback can arrive after on_done.
      curl_multi_remove_handle(multi_, t->easy_);
      auto keep = it->second;
      active_.erase(it);
      keep->complete(std::unexpected(make_error(Error::Kind::aborted, "request aborted")));
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      // The message may not be read once its handle is removed, so finish() gets the handle and
      // result by value.
      if (msg->msg == CURLMSG_DONE)
        finish(msg->easy_handle, msg->data.result);
    }
    // Returns on socket activity, a due libcurl timer, a wakeup or after one second. A wakeup sent
    // before this call still ends it at once, so work queued since the swap is not delayed.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

void Engine::finish(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end())
    return;
  // Takes its own reference before the erase, which could otherwise destroy the transfer.
  // outcome() can still query the easy handle, as only the destructor frees it.
  auto t = it->second;
  active_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  t->complete(t->outcome(code));
}

} // namespace

// Gives the first header of that name, ignoring case. The view points into `headers` and lasts
// only while they are unchanged.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name))
      return std::string_view(h.value);
  return std::nullopt;
}

// Has libcurl parse the serialized address and compares scheme, host and port, which decide where
// a connection goes; path and query are not compared. A host that is neither a domain nor an IP
// address fails.
bool libcurl_reads_alike(const Url& url) {
  if ((url.scheme != "http" && url.scheme != "https") ||
      (url.host_kind != HostKind::domain && url.host_kind != HostKind::ipv4 &&
       url.host_kind != HostKind::ipv6))
    return false;
  const std::string href = url.href();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The flags libcurl itself reads CURLOPT_URL with.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, href.c_str(),
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  const auto scheme = curl_part(u.get(), CURLUPART_SCHEME);
  const auto host = curl_part(u.get(), CURLUPART_HOST);
  // With this flag libcurl fills in the scheme's default, so an https address without a port gives
  // "443" and matches port_or_default().
  const auto port = curl_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // A zone ID is refused because Url has no field for one, so the two readings could not be
  // compared.
  if (!scheme || !host || !port || curl_part(u.get(), CURLUPART_ZONEID) ||
      !iequals(*scheme, url.scheme) || *port != std::to_string(url.port_or_default()))
    return false;
  return url.host_kind == HostKind::ipv6 ? same_ipv6(*host, url.ipv6) : iequals(*host, url.host);
}

// Credentials may go to https hosts, or over plain http to this machine only; otherwise the caller
// gets no address at all.
std::optional<std::string> credential_href(const Url& url) {
  const bool allowed = url.scheme == "https" || (url.scheme == "http" && is_loopback_host(url));
  if (!allowed || !libcurl_reads_alike(url))
    return std::nullopt;
  return url.href();
}

// Builds the next hop without sending it. A POST answered by 302 becomes a GET without body, a PUT
// answered by 302 keeps method and body, and 307 or 308 keep both for every method.
Request redirected_request(const Request& from, int status, const std::string& target) {
  Request next = from;
  next.url = target;
  // The pins name the previous host's addresses, so the new target needs a check of its own.
  next.pinned_addresses.clear();
  if (status == 303 || ((status == 301 || status == 302) && from.method == "POST")) {
    next.method = from.method == "HEAD" ? "HEAD" : "GET";
    next.body.reset();
  }
  // If either address cannot be parsed, the origins count as different and the credential headers
  // are dropped.
  const auto before = Url::parse(from.url);
  const auto after = Url::parse(target);
  if (!before || !after || !same_origin(*before, *after))
    std::erase_if(next.headers, [](const Header& h) {
      return is_header(h, {"authorization", "proxy-authorization", "cookie"});
    });
  return next;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar((unsigned char)c); });
}

// Refuses control characters, including CR, LF and NUL, but allows tab, bytes from 0x80 up and an
// empty value.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// These two options go into every request of the client, so they are checked once here; prepare()
// does not check them again.
std::expected<std::shared_ptr<Client>, Error> Client::create(ClientOptions options) {
  if (!valid_header_value(options.user_agent))
    return std::unexpected(
        make_error(Error::Kind::invalid_header, "invalid user agent header value"));
  if (!valid_header_value(options.default_accept))
    return std::unexpected(make_error(Error::Kind::invalid_header, "invalid accept header value"));
  Engine::get();
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::~Client() = default;

// Always returns a transfer, even for an invalid request. In that case on_done gets the error and,
// without a completion executor, has already run when this returns.
std::shared_ptr<Transfer> Client::start(Request request, Handlers handlers) {
  auto t = std::make_shared<TransferImpl>(options_, std::move(request), std::move(handlers));
  if (auto prepared = t->prepare(); !prepared) {
    t->complete(std::unexpected(prepared.error()));
    return t;
  }
  Engine::get().submit(t);
  return t;
}

// Blocks the calling thread until the last hop is done. It must not be called from a handler on
// the engine thread, which would then wait for work only it can do.
std::expected<Response, Error> Client::send(Request request, const SendOptions& opts) {
  // Limits what a stated length alone can make us allocate when the caller sets no cap. Larger
  // bodies are still accepted and grow as they arrive.
  constexpr std::uint64_t kMaxReserve = 256ull * 1024 * 1024;
  for (int hop = 0;; ++hop) {
    // These results are written by handlers on the engine thread; waiting on the future orders
    // those writes before the reads below. Each hop gets fresh ones, so nothing carries over from
    // a redirect.
    auto response = std::make_shared<Response>();
    auto error = std::make_shared<std::optional<Error>>();
    // The head of a redirect this call follows: the transfer stops there, its body unread.
    auto redirect = std::make_shared<std::optional<ResponseHead>>();
    auto got_head = std::make_shared<bool>(false);
    std::promise<std::expected<ResponseHead, Error>> promise;
    auto future = promise.get_future();
    const std::uint64_t cap = opts.max_body;
    const bool follow = opts.max_redirects > 0;
    Handlers h;
    h.on_head = [=](const ResponseHead& head) {
      *got_head = true;
      // With max_redirects at 0 this is skipped, and the caller receives the redirect as an
      // ordinary response.
      if (follow && !head.redirect_url.empty()) {
        *redirect = head;
        return false;
      }
      // Refuses on the stated length before any body arrives. The reason is kept in `error`,
      // because the transfer itself will only report an abort.
      if (cap && head.content_length && *head.content_length > cap) {
        *error = make_error(Error::Kind::too_large, "response too large", *head.content_length);
        return false;
      }
      // One allocation for a stated length, instead of regrowing (and touching every page twice).
      if (head.content_length && *head.content_length <= (cap ? cap : kMaxReserve))
        reserve_huge(response->body, *head.content_length);
      return true;
    };
    h.on_data = [=](std::span<const std::uint8_t> chunk) {
      response->body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      // Needed when no length was stated. The check follows the append, so the body may exceed the
      // cap by one chunk before the transfer stops.
      if (cap && response->body.size() > cap) {
        *error = make_error(Error::Kind::too_large, "response too large", response->body.size());
        return false;
      }
      return true;
    };
    h.on_done = [&promise](std::expected<ResponseHead, Error> r) {
      promise.set_value(std::move(r));
    };
    auto transfer = start(request, std::move(h));
    if (opts.cancel) {
      // Looks at the caller's flag every 20 ms and goes on until the transfer reports back, since
      // the handlers refer to this frame's promise. Repeated cancel() calls do nothing.
      while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        if (opts.cancel->load())
          transfer->cancel();
    }
    auto head = future.get();
    // Read before `head`, which holds just "request aborted" when a handler stopped the transfer.
    if (*error)
      return std::unexpected(**error);
    if (!*redirect) {
      if (!head) {
        Error e = head.error();
        // Tells the caller whether the final response head had arrived before the failure.
        e.head_received = *got_head;
        return std::unexpected(std::move(e));
      }
      response->head = std::move(*head);
      return std::move(*response);
    }
    // With max_redirects at 2, hops 0 and 1 are followed and a redirect on hop 2 fails here, so at
    // most three requests are sent.
    if (hop >= opts.max_redirects)
      return std::unexpected(make_error(Error::Kind::redirect, "too many redirects"));
    Request next = redirected_request(request, (*redirect)->status, (*redirect)->redirect_url);
    // Sees the rebuilt request before anything is sent to the new target; a refusal ends the call
    // with its reason.
    if (opts.check_redirect) {
      if (auto ok = opts.check_redirect(next); !ok)
        return std::unexpected(make_error(Error::Kind::redirect, ok.error()));
    }
    request = std::move(next);
  }
}

// The views point at string literals, so they stay valid for the life of the process. Codes not
// listed share the default result.
std::string_view reason_phrase(int status) {
  switch (status) {
  case 100:
    return "Continue";
  case 101:
    return "Switching Protocols";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 203:
    return "Non Authoritative Information";
  case 204:
    return "No Content";
  case 205:
    return "Reset Content";
  case 206:
    return "Partial Content";
  case 300:
    return "Multiple Choices";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 402:
    return "Payment Required";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 406:
    return "Not Acceptable";
  case 407:
    return "Proxy Authentication Required";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Payload Too Large";
  case 414:
    return "URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Range Not Satisfiable";
  case 417:
    return "Expectation Failed";
  case 418:
    return "I'm a teapot";
  case 421:
    return "Misdirected Request";
  case 422:
    return "Unprocessable Entity";
  case 423:
    return "Locked";
  case 424:
    return "Failed Dependency";
  case 426:
    return "Upgrade Required";
  case 428:
    return "Precondition Required";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 451:
    return "Unavailable For Legal Reasons";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  case 506:
    return "Variant Also Negotiates";
  case 507:
    return "Insufficient Storage";
  case 508:
    return "Loop Detected";
  case 510:
    return "Not Extended";
  case 511:
    return "Network Authentication Required";
  default:
    return "";
  }
}

} // namespace tarn::http

// The web proxy and fetch commands: requests made for the web interface. Every address passes the
// URL guard (schemes, literal addresses, and then every address a host name resolves to, with the
// connection pinned to the checked addresses and redirects checked the same way); the proxy
// commands also need a host on the built-in allow-list. One shared client serves all four.
#include <unicode/unistr.h>

#include <array>
#include <mutex>
#include <string_view>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/http/address_guard.hpp"
#include "tarn/http/client.hpp"
#include "tarn/http/url.hpp"
#include "tarn/utf8.hpp"
#include "tarn/workspace/hashing/base64.hpp"

namespace tarn::app::commands {
namespace {

namespace http = tarn::http;

constexpr std::uint64_t MAX_RESPONSE_BYTES = 52428800;

// Hosts the proxy commands may reach; a host also matches when it ends with "." and an entry.
constexpr std::array<std::string_view, 18> PROXY_ALLOWED_HOSTS = {
    // extension marketplaces: ours, the proxy in front of it, an open one, a vendor's
    "marketplace.orvane.dev",
    "marketplace-proxy.orvane.dev",
    "open-vsx.org",
    "marketplace.visualstudio.com",
    // content delivery, assets, badges and storage of those marketplaces
    "openvsxorg.blob.core.windows.net",
    "gallery.vsassets.io",
    "gallerycdn.vsassets.io",
    "vscode.blob.core.windows.net",
    "vsmarketplacebadges.dev",
    "img.shields.io",
    "cdn.jsdelivr.net",
    "unpkg.com",
    // source hosting: site, API, raw content, release objects, archives
    "github.com",
    "api.github.com",
    "raw.githubusercontent.com",
    "objects.githubusercontent.com",
    "codeload.github.com",
    // a code editor's update service
    "update.code.visualstudio.com",
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = char(c + 32);
  return out;
}

// The first-stage guard: parse, scheme, host, and addresses written literally.
std::expected<http::Url, std::string> validate_url(std::string_view text) {
  auto url = http::Url::parse(text);
  if (!url)
    return std::unexpected("invalid URL");
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected("blocked scheme: " + url->scheme);
  if (url->host_kind == http::HostKind::none || url->host_kind == http::HostKind::empty)
    return std::unexpected("missing host");
  if (url->host_kind == http::HostKind::ipv4 || url->host_kind == http::HostKind::ipv6) {
    http::Request probe;
    if (auto ok = http::guard_request(*url, probe); !ok)
      return std::unexpected(ok.error());
  }
  return std::move(*url);
}

bool is_allowed_host(const http::Url& url) {
  if (url.host.empty())
    return false;
  const std::string host = ascii_lower(url.host);
  for (auto entry : PROXY_ALLOWED_HOSTS) {
    const std::string e = ascii_lower(entry);
    if (host == e ||
        (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::shared_ptr<http::Client> proxy_client() {
  static std::once_flag once;
  static std::shared_ptr<http::Client> client;
  std::call_once(once, [] {
    auto c = http::Client::create({.connect_timeout = std::chrono::seconds(5),
                                   .idle_timeout = std::chrono::milliseconds(0),
                                   .total_timeout = std::chrono::seconds(30),
                                   .max_idle_connection_age = std::chrono::seconds(90),
                                   .tcp_keepalive = std::chrono::seconds(60),
                                   .default_accept = "*/*"});
    client = c ? *c : *http::Client::create({});
  });
  return client;
}

struct Sent {
  http::ResponseHead head;
  std::string body;
};

// Sends through the shared client with the resolving guard; `prefix` names the command family's
// send failure ("proxy request failed: " / "fetch failed: ").
std::expected<Sent, std::string> send_guarded(http::Request req, const http::Url& url,
                                              const std::string& prefix) {
  if (auto ok = http::guard_request(url, req); !ok) {
    // A blocked address answers with its own text; a name that does not resolve is a send failure.
    if (ok.error().starts_with("could not resolve host: "))
      return std::unexpected(prefix + ok.error());
    return std::unexpected(ok.error());
  }
  auto r = proxy_client()->send(
      std::move(req),
      {.max_body = MAX_RESPONSE_BYTES, .max_redirects = 5, .check_redirect = http::guard_redirect});
  if (!r) {
    const auto& e = r.error();
    if (e.kind == http::Error::Kind::too_large)
      return std::unexpected("response too large: " + std::to_string(e.bytes) + " bytes");
    if (e.head_received)
      return std::unexpected("read failed: " + e.text);
    return std::unexpected(prefix + e.text);
  }
  return Sent{std::move(r->head), std::move(r->body)};
}

std::string method_of(const std::string& text) {
  std::string upper;
  icu::UnicodeString::fromUTF8(text).toUpper().toUTF8String(upper);
  for (const char* m : {"PUT", "POST", "PATCH", "DELETE"})
    if (upper == m)
      return upper;
  return "GET";
}

std::expected<Sent, std::string> proxy_send(Call& call, bool drop_accept_encoding) {
  auto url_text = TARN_TRY(decode_arg_string(call, "url"));
  auto method = TARN_TRY(decode_arg_string(call, "method"));
  auto headers = TARN_TRY(decode_arg_string_map(call, "headers"));
  auto body = TARN_TRY(decode_arg_opt_string(call, "body"));
  auto url = TARN_TRY(validate_url(url_text));
  if (!is_allowed_host(url))
    return std::unexpected("proxy requests to '" + url.host + "' are not allowed");
  http::Request req{.method = method_of(method), .url = url.href(), .body = std::move(body)};
  for (auto& [name, value] : headers) {
    if (drop_accept_encoding && ascii_lower(name) == "accept-encoding")
      continue;
    req.headers.push_back({name, value});
  }
  return send_guarded(std::move(req), url, "proxy request failed: ");
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7e) || c == '\t';
  });
}

Reply proxy_request_full(Call& call) {
  auto sent = TARN_TRY(proxy_send(call, true));
  std::unordered_map<std::string, std::string> headers;
  for (const auto& h : sent.head.headers)
    if (visible_ascii(h.value))
      headers[ascii_lower(h.name)] = h.value;
  const std::string b64 = workspace::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(sent.body.data()), sent.body.size()},
      workspace::Base64Alphabet::standard);
  return reply_with([&](json::Writer& w) {
    w.begin_object();
    w.key("status").unsigned_int(static_cast<std::uint16_t>(sent.head.status));
    w.key("headers").begin_object();
    for (const auto& [k, v] : headers)
      w.key(k).string(v);
    w.end_object();
    w.key("body_b64").string(b64);
    w.end_object();
  });
}

Reply proxy_request(Call& call) {
  auto sent = TARN_TRY(proxy_send(call, false));
  if (auto bad = utf8_error(sent.body))
    return std::unexpected("invalid UTF-8 in proxy response: " + bad->description());
  return reply_string(sent.body);
}

std::expected<std::string, std::string> fetch(Call& call) {
  auto url_text = TARN_TRY(decode_arg_string(call, "url"));
  auto url = TARN_TRY(validate_url(url_text));
  auto sent = TARN_TRY(send_guarded({.url = url.href()}, url, "fetch failed: "));
  return std::move(sent.body);
}

Reply fetch_url_text(Call& call) {
  auto body = TARN_TRY(fetch(call));
  if (auto bad = utf8_error(body))
    return std::unexpected("invalid UTF-8: " + bad->description());
  return reply_string(body);
}

Reply fetch_url(Call& call) {
  auto body = TARN_TRY(fetch(call));
  return reply_bytes(std::string_view(body));
}

} // namespace

void register_proxy(CommandTable& table, App&) {
  table.async("proxy_request_full", proxy_request_full);
  table.async("proxy_request", proxy_request);
  table.async("fetch_url_text", fetch_url_text);
  table.async("fetch_url", fetch_url);
}

} // namespace tarn::app::commands

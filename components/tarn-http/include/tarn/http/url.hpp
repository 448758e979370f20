// `Url`: the WHATWG URL parser for absolute addresses (no base URL), as browsers and Node's
// `new URL()` read them: scheme, credentials, host (domain through IDNA, IPv4 in its number
// forms, IPv6, opaque hosts of other schemes), port, path, query and fragment, each serialized
// the standard way. Callers that decide by host (the address guard, allow-lists) read the
// serialized host, never the raw text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::http {

enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

struct Url {
  std::string scheme; // lower case, without ":"
  std::string username, password;
  HostKind host_kind = HostKind::none;
  std::string host;                    // serialized: IPv6 in brackets, IPv4 dotted decimal
  std::uint32_t ipv4 = 0;              // for HostKind::ipv4
  std::array<std::uint16_t, 8> ipv6{}; // for HostKind::ipv6
  std::optional<std::uint16_t> port;   // absent when default for the scheme or not given
  std::string path;                    // serialized path (opaque paths as given, encoded)
  std::optional<std::string> query;    // without "?"
  std::optional<std::string> fragment; // without "#"

  bool special() const;
  // The port to connect to: the given one, else the scheme's default (0 when it has none).
  std::uint16_t port_or_default() const;
  // The whole serialized address (Node's `href`).
  std::string href() const;

  // Fails on anything that is not an absolute URL.
  static std::expected<Url, std::string> parse(std::string_view input);
  // A reference read against `base`, as a redirect's Location is: a relative reference takes the
  // base's parts, an address with a scheme of its own stands alone. Relative references need a
  // base of a special scheme with a host (http, https); other bases admit absolute input only.
  static std::expected<Url, std::string> parse(std::string_view input, const Url& base);
};

// Hosts of this machine: 127.0.0.0/8, ::1 and the name "localhost".
bool is_loopback_host(const Url& url);

// Same scheme, host and port (a default port counts as given).
bool same_origin(const Url& a, const Url& b);

// Every "%" followed by two hexadecimal digits as the byte they name; anything else as written.
std::string percent_decode(std::string_view text);

// The WHATWG IPv6 serialization (longest run of two or more zero pieces compressed), no brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

} // namespace tarn::http

// The address guard for requests made on behalf of outside input: only public addresses may be
// reached. A literal address is tested as written; a host name is resolved once, every address it
// resolves to is tested, and the request is then pinned to exactly those checked addresses, so
// neither a second lookup nor a pooled connection opened after another lookup can lead elsewhere
// (see `Request::pinned_addresses`). Redirect targets go through the same check.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "tarn/http/client.hpp"
#include "tarn/http/url.hpp"

namespace tarn::http {

inline constexpr const char* kBlockedLoopback =
    "requests to loopback/unspecified addresses are blocked";
inline constexpr const char* kBlockedMetadata = "requests to metadata endpoints are blocked";
inline constexpr const char* kBlockedPrivate =
    "requests to private/link-local addresses are blocked";

// The refusal text for an address, or "" when it may be reached. IPv4-mapped and IPv4-compatible
// IPv6 addresses are tested as their IPv4 address.
std::string blocked_ipv4(std::uint32_t address);
std::string blocked_ipv6(const std::array<std::uint16_t, 8>& pieces);

// Checks the URL's host (resolving a name with the system resolver), sets the request's address
// to the URL's href() and fills its pinned addresses. Errors: one of the texts above, "could not
// resolve host: <host>", or "invalid URL" when libcurl would read the address otherwise.
std::expected<void, std::string> guard_request(const Url& url, Request& request);

// Parses `request.url` and guards it; for use as `SendOptions::check_redirect`. The URL must
// still be http or https.
std::expected<void, std::string> guard_redirect(Request& request);

} // namespace tarn::http

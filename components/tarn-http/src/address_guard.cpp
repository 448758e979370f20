// Address classes and the resolve-once check of the address guard.
#include "tarn/http/address_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace tarn::http {

// Sorts IP addresses into blocked classes and clears a request for sending only when no address
// behind its host falls into one. guard_request() judges a literal host directly and resolves a
// domain once, then leaves the checked addresses in pinned_addresses so the transfer connects to
// exactly those. guard_redirect() reads the request's URL again, admits only http and https, and
// runs the same check. The classifiers take host-order values, and a non-empty result is the
// reason for refusal.
std::string blocked_ipv4(std::uint32_t a) {
  const std::uint32_t first = a >> 24, second = (a >> 16) & 255;
  if (first == 127 || first == 0)
    return kBlockedLoopback;
  if (a == 0xA9FEA9FE) // 169.254.169.254
    return kBlockedMetadata;
  if (first == 10 || (first == 172 && second >= 16 && second <= 31) ||
      (first == 192 && second == 168) || (first == 169 && second == 254) ||
      (first == 100 && second >= 64 && second <= 127))
    return kBlockedPrivate;
  return "";
}

std::string blocked_ipv6(const std::array<std::uint16_t, 8>& p) {
  bool zero_prefix = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
  if (zero_prefix && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1))
    return kBlockedLoopback;                        // :: and ::1
  if (zero_prefix && (p[5] == 0xffff || p[5] == 0)) // mapped or compatible IPv4
    return blocked_ipv4((std::uint32_t(p[6]) << 16) | p[7]);
  if (p[0] == 0xfd00 && p[1] == 0x0ec2 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0 &&
      p[6] == 0 && p[7] == 0x254)
    return kBlockedMetadata;
  // The masks keep the top 7 and top 10 bits, so these match fc00 to fdff and fe80 to febf. The
  // metadata address above lies in the first range and has to be tested earlier.
  if ((p[0] & 0xfe00) == 0xfc00 || (p[0] & 0xffc0) == 0xfe80)
    return kBlockedPrivate;
  return "";
}

// Pins are cleared first and filled only on success, so each failure leaves the list empty. A
// refused request must not be sent, since prepare() pins nothing for an empty list.
std::expected<void, std::string> guard_request(const Url& url, Request& request) {
  request.pinned_addresses.clear();
  const bool literal = url.host_kind == HostKind::ipv4 || url.host_kind == HostKind::ipv6;
  if (!literal && url.host_kind != HostKind::domain)
    return std::unexpected("missing host");
  // The address checked here is the one sent, and libcurl must read it as we do.
  if (!libcurl_reads_alike(url))
    return std::unexpected("invalid URL");
  request.url = url.href();
  // A literal is its own address; it is pinned all the same, so the transfer keeps to the
  // connections made for checked addresses.
  if (url.host_kind == HostKind::ipv4) {
    if (auto why = blocked_ipv4(url.ipv4); !why.empty())
      return std::unexpected(why);
    request.pinned_addresses.push_back(url.host);
    return {};
  }
  if (url.host_kind == HostKind::ipv6) {
    if (auto why = blocked_ipv6(url.ipv6); !why.empty())
      return std::unexpected(why);
    request.pinned_addresses.push_back(url.host);
    return {};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return std::unexpected("could not resolve host: " + url.host);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::vector<std::string> pinned;
  for (auto* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string why;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      why = blocked_ipv4(ntohl(sin->sin_addr.s_addr));
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      pinned.push_back(text);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint16_t, 8> pieces{};
      for (int i = 0; i < 8; ++i)
        pieces[i] =
            std::uint16_t(sin6->sin6_addr.s6_addr[2 * i] << 8 | sin6->sin6_addr.s6_addr[2 * i + 1]);
      why = blocked_ipv6(pieces);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      pinned.push_back("[" + std::string(text) + "]");
    } else {
      continue;
    }
    // One blocked address refuses the whole host, even beside allowed ones, because libcurl may
    // connect to whichever of the pinned addresses answers.
    if (!why.empty())
      return std::unexpected(why);
  }
  if (pinned.empty())
    return std::unexpected("could not resolve host: " + url.host);
  // getaddrinfo lists an address once per socket type unless asked for one; keep each once.
  for (auto& a : pinned)
    if (std::find(request.pinned_addresses.begin(), request.pinned_addresses.end(), a) ==
        request.pinned_addresses.end())
      request.pinned_addresses.push_back(std::move(a));
  return {};
}

std::expected<void, std::string> guard_redirect(Request& request) {
  auto url = Url::parse(request.url);
  if (!url)
    return std::unexpected(url.error());
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected("blocked scheme: " + url->scheme);
  return guard_request(*url, request);
}

} // namespace tarn::http

// Addresses that our URL parser and a raw reading by libcurl take to name different hosts, written
// over two servers A and B: backslashes, tabs and line feeds inside the authority, percent-encoded
// "@" and ":", credentials holding "\", IPv6 zones and trailing dots. Each case says which server
// the address names under our parser ('A' or 'B'), or '-' for neither (not a URL, or a host that
// does not resolve). Shared by the HTTP client's tests and the end-to-end ones.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarn::test {

struct AddressReading {
  const char* address; // {A} and {B} stand for "host:port", {Ah} {Ap} {Bh} {Bp} for the parts
  char reaches;
  const char* target; // the request target the server it reaches sees (same placeholders)
};

inline constexpr AddressReading kAddressReadings[] = {
    {"http://{A}\\@{B}/x", 'A', "/@{B}/x"},        // "\" ends the authority
    {"http://{Bh}:{Bp}\\@{A}/x", 'B', "/@{A}/x"},  // the port before "\" stays with its host
    {"http://{A}\t@{B}/x", 'B', "/x"},             // tabs go: A becomes the credentials
    {"http://{A}\n@{B}/x", 'B', "/x"},             // so do line feeds
    {"http://{Ah}\t:{Ap}/x", 'A', "/x"},           // and inside the host
    {"http://u%40{Ah}@{B}/x", 'B', "/x"},          // an encoded "@" stays in the credentials
    {"http://{Ah}%40{Bh}:{Bp}/x", '-', ""},        // and makes no host
    {"http://{Ah}%3a{Ap}@{B}/x", 'B', "/x"},       // an encoded ":" likewise
    {"http://{Bh}%3a{Bp}/x", '-', ""},             //
    {"http://nohost.invalid\\:p@{A}/x", '-', ""},  // "\" in what libcurl takes for credentials
    {"http://{B}\\u:p@{A}/x", 'B', "/u:p@{A}/x"},  //
    {"http://u%5C:p@{A}/x", 'A', "/x"},            // an encoded "\" in credentials
    {"http://[::1%25lo]:{Ap}/x", '-', ""},         // IPv6 zones are not URLs
    {"http://[fe80::1%25eth0]:{Bp}/x", '-', ""},   //
    {"http://[::ffff:{Ah}%25lo]:{Ap}/x", '-', ""}, //
    {"http://{Ah}.:{Ap}/x", 'A', "/x"},            // a trailing dot after an IPv4 address
    {"http://{A}#@{B}/x", 'A', "/"},               // fragment
    {"http://{A}?@{B}/x", 'A', "/?@{B}/x"},        // query
};

// The case's address for servers at a_host:a_port and b_host:b_port.
inline std::string fill_address(std::string text, const std::string& a_host, int a_port,
                                const std::string& b_host, int b_port) {
  const std::map<std::string, std::string> values = {{"{A}", a_host + ":" + std::to_string(a_port)},
                                                     {"{B}", b_host + ":" + std::to_string(b_port)},
                                                     {"{Ah}", a_host},
                                                     {"{Bh}", b_host},
                                                     {"{Ap}", std::to_string(a_port)},
                                                     {"{Bp}", std::to_string(b_port)}};
  for (const auto& [name, value] : values)
    for (auto at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

// A query value: everything but unreserved characters percent-encoded.
inline std::string query_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

} // namespace tarn::test

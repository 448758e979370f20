// The user's known-hosts file, read as OpenSSH reads it: fields separated by spaces or tabs, a
// carriage return before the line feed ignored, comments, the "@revoked" and "@cert-authority"
// markers, comma-separated host patterns with "*" and "?" wildcards and "!" negation, hashed
// names ("|1|salt|hash"), and "[host]:port" names for ports other than 22. Keys read by OpenSSH's
// type names: a line's type name must read as the type its key blob holds, so "rsa-sha2-256" and
// "rsa-sha2-512" lines record an RSA key; a certificate line records its certificate, and an
// "@revoked" certificate revokes the key it certifies.
//
// libssh's own reader skips marked lines and lines with tabs or a carriage return, and then
// counts the host as new, so a revoked or changed key would be accepted and recorded, and orders
// the host-key algorithms by what it read. libssh is therefore given no known-hosts file at all:
// the SSH connect reads the file once with this reader, offers the host-key algorithms it
// orders, and decides with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::remote::ssh {

// A server's public key: its type name ("ssh-ed25519") and its wire blob.
struct ServerKey {
  std::string type;
  std::string blob;
};

enum class KnownHost {
  accepted, // a matching line holds this key
  revoked,  // a matching "@revoked" line holds this key (wins over everything else)
  changed,  // matching lines hold other keys only ("@cert-authority" lines do not count)
  unknown,  // no matching line holds a key
};

// The name a host is recorded under: "host" for port 22, else "[host]:port" (lower case).
std::string known_host_name(std::string_view host, std::uint16_t port);

// The verdict of the file's text for `key` of the host recorded as `name`.
KnownHost check_known_host(std::string_view file_text, std::string_view name, const ServerKey& key);

// `algorithms` (host-key algorithm names, comma-separated, most preferred first) with those of the
// key types recorded for `name` moved to the front, as ssh(1) orders them (a type whose first
// recorded key is revoked does not count); a recorded RSA key brings "rsa-sha2-512" before
// "rsa-sha2-256". So a host shows a key of a type the file records for it, when it has one.
std::string host_key_algorithms(std::string_view file_text, std::string_view name,
                                std::string_view algorithms);

// The line that records `key` for `name`, with its line feed.
std::string known_host_line(std::string_view name, const ServerKey& key);

// Whether `name` can be written as a line's host field without reading as a pattern list.
bool recordable_host_name(std::string_view name);

// A key from its base64 blob (as libssh exports it), when it reads as a plain key.
std::optional<ServerKey> server_key_from_base64(std::string_view text);

} // namespace tarn::remote::ssh

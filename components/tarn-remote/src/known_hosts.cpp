// The known-hosts reader of the SSH connect, after OpenSSH's hostfile.c and match.c.
#include "known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>

#include "tarn/remote/files.hpp"

namespace tarn::remote::ssh {
namespace {

using files::base64_encode;

enum class Marker { none, revoked, cert_authority, invalid };

bool blank(char c) {
  return c == ' ' || c == '\t';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
}

// The text up to the next space or tab, taken off the front of `s`.
std::string_view take_field(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && !blank(s[n]))
    ++n;
  std::string_view field = s.substr(0, n);
  s.remove_prefix(n);
  return field;
}

// One marker at most, each followed by a blank; anything else starting with "@" is invalid.
Marker take_marker(std::string_view& s) {
  Marker marker = Marker::none;
  while (!s.empty() && s.front() == '@') {
    if (marker != Marker::none)
      return Marker::invalid;
    std::string_view rest = s;
    const std::string_view word = take_field(rest);
    if (rest.empty())
      return Marker::invalid;
    if (word == "@revoked")
      marker = Marker::revoked;
    else if (word == "@cert-authority")
      marker = Marker::cert_authority;
    else
      return Marker::invalid;
    s = rest;
    skip_blanks(s);
  }
  return marker;
}

// "*" and "?" wildcards over the whole text, without recursion.
bool match_pattern(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0;
  std::optional<std::size_t> star_p, star_t;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_t = t;
    } else if (star_p) {
      p = *star_p + 1;
      t = ++*star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// OpenSSH's pattern lists: 1 when a pattern matches, -1 when a negated one does, else 0.
int match_pattern_list(std::string_view name, std::string_view list) {
  bool positive = false;
  while (!list.empty()) {
    const bool negated = list.front() == '!';
    if (negated)
      list.remove_prefix(1);
    const std::size_t comma = std::min(list.find(','), list.size());
    const std::string pattern = lowered(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
    if (pattern.size() >= 1023) // OpenSSH's limit: a longer pattern matches nothing at all
      return 0;
    if (match_pattern(name, pattern)) {
      if (negated)
        return -1;
      positive = true;
    }
  }
  return positive ? 1 : 0;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0)
    return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0)
    return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i)
    ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// A hashed field "|1|<salt>|<hash>" names `name` when the HMAC-SHA1 of the name keyed by the salt,
// written the same way, gives the same text.
bool match_hashed(std::string_view name, std::string_view field) {
  constexpr std::string_view kMagic = "|1|";
  if (!field.starts_with(kMagic))
    return false;
  const std::string_view rest = field.substr(kMagic.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos)
    return false;
  const auto salt = base64_decode(rest.substr(0, bar));
  if (!salt || salt->size() != 20)
    return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length))
    return false;
  const std::string hashed = std::string(kMagic) + base64_encode(*salt) + "|" +
                             base64_encode({reinterpret_cast<const char*>(digest), length});
  return hashed == field;
}

bool hosts_match(std::string_view name, std::string_view hosts) {
  if (hosts.starts_with('|'))
    return match_hashed(name, hosts);
  return match_pattern_list(name, hosts) == 1;
}

// The type name a key blob starts with (its first SSH string), or "" when it holds none.
std::string key_blob_type(std::string_view blob) {
  if (blob.size() < 4)
    return "";
  const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(blob[0])) << 24) |
                          (std::uint32_t(static_cast<unsigned char>(blob[1])) << 16) |
                          (std::uint32_t(static_cast<unsigned char>(blob[2])) << 8) |
                          std::uint32_t(static_cast<unsigned char>(blob[3]));
  if (n == 0 || n > blob.size() - 4)
    return "";
  return std::string(blob.substr(4, n));
}

// The key of a line ("type base64 [comment]"): its blob, when the type names what the blob holds.
std::optional<std::string> line_key(std::string_view rest) {
  const std::string_view type = take_field(rest);
  skip_blanks(rest);
  auto blob = base64_decode(take_field(rest));
  if (type.empty() || !blob || key_blob_type(*blob) != type)
    return std::nullopt;
  return blob;
}

struct Verdicts {
  bool revoked = false, accepted = false, recorded = false;
};

void read_line(std::string_view line, std::string_view name, const ServerKey& key, Verdicts& v) {
  // OpenSSH reads each line as a C string, and a carriage return before the line feed goes.
  line = line.substr(0, std::min(line.find('\0'), line.size()));
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  skip_blanks(line);
  if (line.empty() || line.front() == '#')
    return;
  const Marker marker = take_marker(line);
  if (marker == Marker::invalid)
    return;
  const std::string_view hosts = take_field(line);
  if (!hosts_match(name, hosts))
    return;
  skip_blanks(line);
  const auto blob = line_key(line);
  if (!blob || marker == Marker::cert_authority)
    return;
  const bool same = *blob == key.blob;
  if (marker == Marker::revoked) {
    v.revoked = v.revoked || same;
    return;
  }
  v.recorded = true;
  v.accepted = v.accepted || same;
}

} // namespace

std::string known_host_name(std::string_view host, std::uint16_t port) {
  const std::string name = lowered(host);
  return port == 22 ? name : "[" + name + "]:" + std::to_string(port);
}

KnownHost check_known_host(std::string_view text, std::string_view name, const ServerKey& key) {
  Verdicts v;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    read_line(text.substr(0, end), name, key, v);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  if (v.revoked)
    return KnownHost::revoked;
  if (v.accepted)
    return KnownHost::accepted;
  return v.recorded ? KnownHost::changed : KnownHost::unknown;
}

std::string known_host_line(std::string_view name, const ServerKey& key) {
  return std::string(name) + " " + key.type + " " + base64_encode(key.blob) + "\n";
}

bool recordable_host_name(std::string_view name) {
  return !name.empty() && name.front() != '@' && name.front() != '|' &&
         std::none_of(name.begin(), name.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u <= 0x20 || u == 0x7f || c == ',' || c == '*' || c == '?' || c == '!' ||
                  c == '#';
         });
}

std::optional<ServerKey> server_key_from_base64(std::string_view text) {
  auto blob = base64_decode(text);
  if (!blob)
    return std::nullopt;
  std::string type = key_blob_type(*blob);
  if (type.empty())
    return std::nullopt;
  return ServerKey{std::move(type), std::move(*blob)};
}

} // namespace tarn::remote::ssh

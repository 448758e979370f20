// The known-hosts reader of the SSH connect, after OpenSSH's hostfile.c and match.c.
#include "known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>
#include <vector>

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

// ---- keys, as OpenSSH's key table names and reads them ----------------------------------------

enum class KeyKind { rsa, dsa, ecdsa, ed25519, ecdsa_sk, ed25519_sk };

struct KeyName {
  std::string_view name;
  KeyKind kind;
  bool cert;
  std::string_view curve; // ECDSA variants: the curve the name names
};

// OpenSSH's key type names (sshkey.c). The RSA signature names rsa-sha2-256 and rsa-sha2-512
// (and their certificate forms) name an RSA key, as ssh(1) reads them in known_hosts; the short
// names ("RSA", "ED25519") it has for other uses name nothing here.
constexpr KeyName kKeyNames[] = {
    {"ssh-ed25519", KeyKind::ed25519, false, ""},
    {"ssh-ed25519-cert-v01@openssh.com", KeyKind::ed25519, true, ""},
    {"sk-ssh-ed25519@openssh.com", KeyKind::ed25519_sk, false, ""},
    {"sk-ssh-ed25519-cert-v01@openssh.com", KeyKind::ed25519_sk, true, ""},
    {"ecdsa-sha2-nistp256", KeyKind::ecdsa, false, "nistp256"},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", KeyKind::ecdsa, true, "nistp256"},
    {"ecdsa-sha2-nistp384", KeyKind::ecdsa, false, "nistp384"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", KeyKind::ecdsa, true, "nistp384"},
    {"ecdsa-sha2-nistp521", KeyKind::ecdsa, false, "nistp521"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", KeyKind::ecdsa, true, "nistp521"},
    {"sk-ecdsa-sha2-nistp256@openssh.com", KeyKind::ecdsa_sk, false, "nistp256"},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", KeyKind::ecdsa_sk, true, "nistp256"},
    {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", KeyKind::ecdsa_sk, false, "nistp256"},
    {"ssh-dss", KeyKind::dsa, false, ""},
    {"ssh-dss-cert-v01@openssh.com", KeyKind::dsa, true, ""},
    {"ssh-rsa", KeyKind::rsa, false, ""},
    {"rsa-sha2-256", KeyKind::rsa, false, ""},
    {"rsa-sha2-512", KeyKind::rsa, false, ""},
    {"ssh-rsa-cert-v01@openssh.com", KeyKind::rsa, true, ""},
    {"rsa-sha2-256-cert-v01@openssh.com", KeyKind::rsa, true, ""},
    {"rsa-sha2-512-cert-v01@openssh.com", KeyKind::rsa, true, ""},
};

struct KeyType {
  KeyKind kind;
  bool cert;
  std::string_view curve;
};

std::optional<KeyType> key_type(std::string_view name) {
  for (const auto& k : kKeyNames)
    if (k.name == name)
      return KeyType{k.kind, k.cert, k.curve};
  return std::nullopt;
}

// The plain key's type name, as a blob of that key starts.
std::string plain_name(KeyKind kind, std::string_view curve) {
  switch (kind) {
  case KeyKind::rsa:
    return "ssh-rsa";
  case KeyKind::dsa:
    return "ssh-dss";
  case KeyKind::ecdsa:
    return "ecdsa-sha2-" + std::string(curve);
  case KeyKind::ed25519:
    return "ssh-ed25519";
  case KeyKind::ecdsa_sk:
    return "sk-ecdsa-sha2-nistp256@openssh.com";
  case KeyKind::ed25519_sk:
    return "sk-ssh-ed25519@openssh.com";
  }
  return "";
}

// Reads SSH wire data: strings and 32-bit numbers.
class Wire {
public:
  explicit Wire(std::string_view data) : data_(data) {}
  std::optional<std::string_view> string() {
    Wire peek = *this;
    const auto n = peek.u32();
    if (!n || *n > peek.data_.size())
      return std::nullopt;
    const std::string_view out = peek.data_.substr(0, *n);
    data_ = peek.data_.substr(*n);
    return out;
  }
  std::optional<std::uint32_t> u32() {
    if (data_.size() < 4)
      return std::nullopt;
    const auto b = [&](int i) { return std::uint32_t(static_cast<unsigned char>(data_[i])); };
    const std::uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    data_.remove_prefix(4);
    return n;
  }
  bool skip(std::size_t n) {
    if (data_.size() < n)
      return false;
    data_.remove_prefix(n);
    return true;
  }
  bool empty() const { return data_.empty(); }

private:
  std::string_view data_;
};

void put_string(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out.append(s);
}

// A non-negative multiple-precision integer as OpenSSH reads it (at most 16384 bits, one leading
// zero byte allowed beyond that, leading zero bytes dropped), written back in its shortest form;
// nothing for a negative or longer one.
std::optional<std::string> canonical_mpint(std::string_view bytes) {
  if (!bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0x80))
    return std::nullopt;
  if (bytes.size() > 2049 || (bytes.size() == 2049 && bytes.front() != '\0'))
    return std::nullopt;
  while (!bytes.empty() && bytes.front() == '\0')
    bytes.remove_prefix(1);
  std::string out;
  if (!bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0x80))
    out += '\0';
  out.append(bytes);
  return out;
}

std::size_t bit_length(std::string_view canonical) {
  std::size_t i = 0;
  while (i < canonical.size() && canonical[i] == '\0')
    ++i;
  if (i == canonical.size())
    return 0;
  unsigned top = static_cast<unsigned char>(canonical[i]);
  std::size_t bits = (canonical.size() - i - 1) * 8;
  while (top) {
    ++bits;
    top >>= 1;
  }
  return bits;
}

struct Key {
  KeyKind kind;
  bool cert;
  std::string curve;
  std::string plain; // the plain key's blob in canonical form (for a certificate: its key's)
};

// A key blob as OpenSSH reads one (sshkey_from_blob): the blob's own type name decides what it
// holds; the public fields of that type follow (after a certificate's nonce), then a
// certificate's fields; nothing may follow. ssh(1) also verifies a certificate's signature and
// an ECDSA point, which this reader leaves out: such a line reads as a key where ssh(1) skips it,
// which can only refuse a host, never accept one.
std::optional<Key> read_key_blob(std::string_view blob, bool allow_cert = true) {
  Wire in(blob);
  const auto name = in.string();
  if (!name)
    return std::nullopt;
  const auto type = key_type(*name);
  if (!type)
    return std::nullopt;
  Key key{type->kind, type->cert, std::string(type->curve), {}};
  if (key.cert && !allow_cert)
    return std::nullopt;
  if (key.cert && !in.string()) // the nonce
    return std::nullopt;
  std::string fields;
  const auto field = [&]() -> std::optional<std::string_view> {
    auto f = in.string();
    if (f)
      put_string(fields, *f);
    return f;
  };
  const auto mpint = [&]() -> std::optional<std::string> {
    auto f = in.string();
    if (!f)
      return std::nullopt;
    auto c = canonical_mpint(*f);
    if (c)
      put_string(fields, *c);
    return c;
  };
  switch (key.kind) {
  case KeyKind::rsa: {
    const auto e = mpint();
    const auto n = e ? mpint() : std::nullopt;
    if (!n || bit_length(*n) < 1024) // OpenSSH's smallest RSA key
      return std::nullopt;
    break;
  }
  case KeyKind::dsa:
    for (int i = 0; i < 4; ++i)
      if (!mpint())
        return std::nullopt;
    break;
  case KeyKind::ecdsa:
  case KeyKind::ecdsa_sk: {
    const auto curve = field();
    if (!curve || *curve != key.curve || !field())
      return std::nullopt;
    if (key.kind == KeyKind::ecdsa_sk && !field()) // the application
      return std::nullopt;
    break;
  }
  case KeyKind::ed25519:
  case KeyKind::ed25519_sk: {
    const auto pk = field();
    if (!pk || pk->size() != 32)
      return std::nullopt;
    if (key.kind == KeyKind::ed25519_sk && !field())
      return std::nullopt;
    break;
  }
  }
  if (key.cert) {
    // Serial, type (user 1 or host 2), key id, principals, validity, critical options,
    // extensions, reserved, then the signing key (a plain key) and the signature.
    const auto cert_type = in.skip(8) ? in.u32() : std::nullopt;
    if (!cert_type || (*cert_type != 1 && *cert_type != 2) || !in.string() || !in.string() ||
        !in.skip(16) || !in.string() || !in.string() || !in.string())
      return std::nullopt;
    const auto signer = in.string();
    if (!signer || !in.string() || !read_key_blob(*signer, false))
      return std::nullopt;
  }
  if (!in.empty())
    return std::nullopt;
  put_string(key.plain, plain_name(key.kind, key.curve));
  key.plain += fields;
  return key;
}

// The key of a line ("type base64 [comment]"), when its type name reads as the type its blob
// holds (for ECDSA: with the same curve), as sshkey_read has it.
std::optional<Key> line_key(std::string_view rest) {
  const std::string_view type_field = take_field(rest);
  skip_blanks(rest);
  const auto blob = base64_decode(take_field(rest));
  const auto named = key_type(type_field);
  if (!named || !blob)
    return std::nullopt;
  auto key = read_key_blob(*blob);
  if (!key || key->kind != named->kind || key->cert != named->cert || key->curve != named->curve)
    return std::nullopt;
  return key;
}

struct Entry {
  Marker marker;
  Key key;
};

// The entry a line holds for the host recorded as `name`, if any.
std::optional<Entry> matching_entry(std::string_view line, std::string_view name) {
  // OpenSSH reads each line as a C string, and a carriage return before the line feed goes.
  line = line.substr(0, std::min(line.find('\0'), line.size()));
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  skip_blanks(line);
  if (line.empty() || line.front() == '#')
    return std::nullopt;
  const Marker marker = take_marker(line);
  if (marker == Marker::invalid)
    return std::nullopt;
  const std::string_view hosts = take_field(line);
  if (!hosts_match(name, hosts))
    return std::nullopt;
  skip_blanks(line);
  auto key = line_key(line);
  if (!key)
    return std::nullopt;
  return Entry{marker, std::move(*key)};
}

template <class F> void for_each_entry(std::string_view text, std::string_view name, F&& f) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (auto entry = matching_entry(text.substr(0, end), name))
      f(*entry);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

std::vector<std::string_view> split_commas(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    if (comma > 0)
      out.push_back(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return out;
}

} // namespace

std::string known_host_name(std::string_view host, std::uint16_t port) {
  const std::string name = lowered(host);
  return port == 22 ? name : "[" + name + "]:" + std::to_string(port);
}

KnownHost check_known_host(std::string_view text, std::string_view name, const ServerKey& key) {
  const auto server = read_key_blob(key.blob, false);
  if (!server)
    return KnownHost::changed; // not a key ssh(1) would take either
  bool revoked = false, accepted = false, recorded = false;
  for_each_entry(text, name, [&](const Entry& e) {
    switch (e.marker) {
    case Marker::revoked: // a certificate is revoked with the key it certifies
      revoked = revoked || e.key.plain == server->plain;
      break;
    case Marker::none:
      recorded = true;
      accepted = accepted || (!e.key.cert && e.key.plain == server->plain);
      break;
    default: // "@cert-authority": only for certificates, which are not negotiated
      break;
    }
  });
  if (revoked)
    return KnownHost::revoked;
  if (accepted)
    return KnownHost::accepted;
  return recorded ? KnownHost::changed : KnownHost::unknown;
}

std::string host_key_algorithms(std::string_view text, std::string_view name,
                                std::string_view algorithms) {
  std::vector<Entry> entries;
  for_each_entry(text, name, [&](const Entry& e) { entries.push_back(e); });
  // As ssh(1) has it: an algorithm's type counts as recorded when the first plain line of that
  // type (and curve) holds a key that no "@revoked" line revokes.
  const auto is_recorded = [&](std::string_view algorithm) {
    const auto type = key_type(algorithm);
    if (!type || type->cert)
      return false;
    const auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.marker == Marker::none && !e.key.cert && e.key.kind == type->kind &&
             e.key.curve == type->curve;
    });
    return first != entries.end() &&
           std::none_of(entries.begin(), entries.end(), [&](const Entry& e) {
             return e.marker == Marker::revoked && e.key.plain == first->key.plain;
           });
  };
  const auto offered = split_commas(algorithms);
  std::vector<std::string_view> first, last;
  for (const auto algorithm : offered) {
    if (!is_recorded(algorithm)) {
      last.push_back(algorithm);
      continue;
    }
    if (key_type(algorithm)->kind != KeyKind::rsa) {
      first.push_back(algorithm);
      continue;
    }
    // A recorded RSA key prefers its strongest signature, as ssh(1) does.
    if (std::find(first.begin(), first.end(), algorithm) != first.end())
      continue;
    for (const std::string_view rsa : {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"})
      if (std::find(offered.begin(), offered.end(), rsa) != offered.end())
        first.push_back(rsa);
  }
  std::string out;
  for (const auto& group : {first, last})
    for (const auto algorithm : group)
      out += (out.empty() ? "" : ",") + std::string(algorithm);
  return out;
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
  if (!blob || !read_key_blob(*blob, false))
    return std::nullopt;
  std::string type(*Wire(*blob).string());
  return ServerKey{std::move(type), std::move(*blob)};
}

} // namespace tarn::remote::ssh

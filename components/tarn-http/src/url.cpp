// WHATWG URL parsing of absolute addresses. Follows the standard's state machine in the shape of
// a few passes (scheme, authority, path, query, fragment), since no base URL is ever given.
#include "tarn/http/url.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tarn/log.hpp"
#include "tarn/utf8.hpp"

namespace tarn::http {
namespace {

using Fail = std::unexpected<std::string>;
// One message serves every rejected address; std::unexpected lets the same value be returned from
// functions whose std::expected carries a host, an address or a whole Url.
Fail failure() {
  return Fail("invalid URL");
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: is_hex(c) holds. Any other character falls through to the upper-case branch and
// gives a meaningless number.
int hex_value(char c) {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
// ASCII only and independent of the locale, so bytes of 0x80 and above pass through unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets of the standard.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Tells whether a byte must be written as %XX. '%' is in none of the sets, so escapes already in
// the input are kept and text encoded once can be encoded again without change; relative parsing
// relies on that when it parses the base's parts anew.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e)
    return true;
  // strchr also matches the terminating NUL, so a zero byte would count as a member of each list;
  // the range check above has already returned for it.
  auto any = [c](const char* chars) { return std::strchr(chars, c) != nullptr; };
  switch (set) {
  case EncodeSet::c0:
    return false;
  case EncodeSet::fragment:
    return any(" \"<>`");
  case EncodeSet::query:
    return any(" \"#<>");
  case EncodeSet::special_query:
    return any(" \"#<>'");
  case EncodeSet::path:
    return any(" \"#<>?`{}");
  case EncodeSet::userinfo:
    return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Appends to `out` without clearing it. The loop variable is unsigned so that bytes from 0x80 up
// index the hex table correctly: "é" in UTF-8, C3 A9, becomes "%C3%A9".
void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
}

} // namespace

// Decodes in a single pass: "%2541" becomes "%41", not "A". A '%' without two hex digits after it
// is copied as it stands. The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// IPv4 number: decimal, "0x" hex or leading-zero octal; empty after a prefix reads as 0.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // The leading zero alone selects octal, so "010" is 8 and "09" has no value, since 9 is not an
    // octal digit. A lone "0" is too short for this branch and stays decimal.
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty())
    return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    n = n * radix + d;
    // Clamping each round keeps the product within 64 bits however many digits follow. The clamp
    // has 40 bits, above the largest limit parse_ipv4 allows (below 2^32), so a clamped number is
    // still refused there.
    if (n > 0xFFFFFFFFFFull)
      n = 0xFFFFFFFFFFull; // saturate: only "too large" matters from here on
  }
  return n;
}

// Returns at least one part, even for empty input, which is why callers may use back() unchecked.
// Empty parts are kept: "a..b" gives "a", "", "b". The views point into `s` and must not outlive
// it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host has to be an IPv4 address, going by its last label after one trailing dot
// is dropped. The answer binds: parse_host then fails on a bad address and does not fall back to a
// domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
    return true;
  return ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return failure();
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n)
      return failure();
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255)
      return failure();
  // With n numbers the last one has 5 - n bytes: below 2^32 when alone, below 2^24 as the second
  // of two, below 256 as the fourth. This also keeps the sum below within 32 bits, so the final
  // cast loses nothing.
  if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size()))))
    return failure();
  std::uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    v += numbers[i] << (8 * (3 - i));
  return std::uint32_t(v);
}

// Parses the text between the brackets into eight 16-bit pieces. `piece` is the next slot to fill
// and `compress` the slot just after the "::", or -1 while none was seen. Reads go through `at`,
// which yields NUL past the end, so looking ahead needs no bounds check.
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return failure();
    p += 2;
    // The "::" takes up one slot itself, left at zero, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (p < in.size()) {
    // Checked before each piece, so the writes to `a` stay in range and a ninth piece is refused.
    if (piece == 8)
      return failure();
    // A ":" at the start of a round is the second one of "::", the first having been consumed
    // after the previous piece. A second "::" fails, as the number of zeros each stands for would
    // be ambiguous.
    if (at(p) == ':') {
      if (compress != -1)
        return failure();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0)
        return failure();
      // The digits just read as hex were the first decimal part of an embedded IPv4 address, so go
      // back and read them again as decimal.
      p -= length;
      // The embedded address fills two pieces, so at most six may come before it.
      if (piece > 6)
        return failure();
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return failure();
        }
        if (!is_digit(at(p)))
          return failure();
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return failure();
          else
            v4 = v4 * 10 + n;
          if (v4 > 255)
            return failure();
          ++p;
        }
        a[piece] = std::uint16_t(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4)
          ++piece;
      }
      if (seen != 4)
        return failure();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" at the end has no piece after it. "1::" passes, since its second ":" is still
      // to be read.
      if (p >= in.size())
        return failure();
    } else if (p < in.size()) {
      return failure();
    }
    a[piece++] = std::uint16_t(value);
  }
  // Moves the pieces after the "::" to the end of the array, last one first, leaving zeros in the
  // gap. For "::1", compress is 1 and piece is 2, so one swap exchanges a[1] with a[7]. Without a
  // "::" all eight pieces must be written out.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure();
  }
  return a;
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// Applied to the decoded domain, so "a%2Fb" fails on its "/". Refusing '%' also rejects a host
// that still holds an escape after one decoding, such as "%2541".
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// UTS #46 processing as the URL standard runs it: non-transitional, CheckBidi and CheckJoiners
// on, no STD3 rules, and neither hyphen nor DNS length checks.
const icu::IDNA& uts46() {
  static const icu::IDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* made = icu::IDNA::createUTS46Instance(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, status);
    if (U_FAILURE(status) || !made)
      log::panic("tarn-http: cannot create the UTS #46 processor");
    return made;
  }();
  return *idna;
}

bool xn_label(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Domain to ASCII. An ASCII domain with no label starting "xn--" is only lower-cased (the
// standard's shortcut, same result); anything else goes through UTS #46, which also decodes
// every "xn--" label and fails on one that does not decode to a valid label.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return (unsigned char)c < 0x80; });
  if (ascii) {
    const auto labels = split_dots(domain);
    if (std::none_of(labels.begin(), labels.end(), xn_label)) {
      std::string out = domain;
      std::transform(out.begin(), out.end(), out.begin(), lower);
      return out;
    }
  }
  std::string result;
  icu::StringByteSink<std::string> sink(&result);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  uts46().nameToASCII_UTF8(domain, sink, info, status);
  // ICU reports these errors whatever the options are, so the length, hyphen and empty-label ones
  // are masked out here. A domain that ends up wholly empty is still refused by parse_host.
  constexpr std::uint32_t kNotChecked =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.getErrors() & ~kNotChecked) != 0)
    return failure();
  return result;
}

// `text` is the serialized host that goes into Url::host. `v4` holds the first octet in its top
// byte and is set for ipv4 only, `v6` for ipv6 only; otherwise they stay zero.
struct Host {
  HostKind kind = HostKind::empty;
  std::string text;
  std::uint32_t v4 = 0;
  std::array<std::uint16_t, 8> v6{};
};

std::expected<Host, std::string> parse_host(std::string_view input, bool special) {
  Host h;
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so the input has at least two characters below and size() - 2
    // cannot wrap.
    if (input.back() != ']')
      return failure();
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6)
      return std::unexpected(v6.error());
    h.kind = HostKind::ipv6;
    h.v6 = *v6;
    h.text = "[" + serialize_ipv6(*v6) + "]";
    return h;
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_char(c))
        return failure();
    h.kind = input.empty() ? HostKind::empty : HostKind::opaque;
    encode_into(h.text, input, EncodeSet::c0);
    return h;
  }
  std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty())
    return failure();
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c))
      return failure();
  // Tested on the mapped text, so digits that UTS #46 turns into ASCII, such as full-width ones,
  // are recognized as an address too.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4)
      return std::unexpected(v4.error());
    h.kind = HostKind::ipv4;
    h.v4 = *v4;
    h.text = std::to_string(*v4 >> 24) + "." + std::to_string((*v4 >> 16) & 255) + "." +
             std::to_string((*v4 >> 8) & 255) + "." + std::to_string(*v4 & 255);
    return h;
  }
  h.kind = HostKind::domain;
  h.text = std::move(*ascii);
  return h;
}

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool double_dot(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), lower);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Parses a hierarchical path (the text starts after the authority) into segments.
std::string parse_path(std::string_view text, bool special, bool file) {
  std::vector<std::string> segments;
  size_t i = 0;
  if (!text.empty() && (text[0] == '/' || (special && text[0] == '\\')))
    i = 1;
  else if (text.empty() && special)
    return "/";
  else if (text.empty())
    return "";
  for (;;) {
    size_t end = i;
    while (end < text.size() && !(text[end] == '/' || (special && text[end] == '\\')))
      ++end;
    auto seg = text.substr(i, end - i);
    bool last = end >= text.size();
    if (double_dot(seg)) {
      // ".." at the root does nothing, and in a file URL it never removes a leading drive letter:
      // "/C:/.." stays at "/C:/".
      if (!segments.empty() && !(file && segments.size() == 1 && windows_drive_letter(segments[0])))
        segments.pop_back();
      // A dot segment at the end still names a directory, so an empty segment keeps the trailing
      // slash: "/a/b/.." becomes "/a/", not "/a".
      if (last)
        segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last)
        segments.emplace_back();
    } else {
      std::string enc;
      encode_into(enc, seg, EncodeSet::path);
      // '|' is not in the path set, so encoding leaves "C|" two characters long and it can still
      // be recognized and rewritten as "C:".
      if (file && segments.empty() && windows_drive_letter(enc))
        enc[1] = ':';
      segments.push_back(std::move(enc));
    }
    if (last)
      break;
    i = end + 1;
  }
  std::string out;
  for (const auto& s : segments)
    out += "/" + s;
  return out;
}

} // namespace

bool Url::special() const {
  return special_scheme(scheme);
}

std::uint16_t Url::port_or_default() const {
  if (port)
    return *port;
  return default_port(scheme).value_or(0);
}

// Writes the shortest form in lower-case hex, without brackets. Equal addresses give equal text,
// which same_origin needs because it compares hosts as strings.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Finds the longest run of zeros. Starting at length 1 with a strict comparison leaves a single
  // zero uncompressed and lets the first of two equal runs win: 1:0:0:2:0:0:3:4 becomes
  // "1::2:0:0:3:4".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0)
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  static const char* hex = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0)
      continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one ":" is already written, so a second completes the "::"; at
      // index 0 both are needed. ignore0 then skips the rest of the run.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = a[i];
    // do-while, so that a zero piece outside the run still prints "0".
    do {
      piece.insert(piece.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7)
      out += ':';
  }
  return out;
}

// Joins the parts as stored, already encoded. An empty query or fragment that is present keeps its
// "?" or "#", as the test is on the optional and not on its text.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::none) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty())
        out += ":" + password;
      out += "@";
    }
    out += host;
    if (port)
      out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    out += "/.";
  }
  out += path;
  if (query)
    out += "?" + *query;
  if (fragment)
    out += "#" + *fragment;
  return out;
}

namespace {

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string strip_controls(std::string_view raw) {
  // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative and
  // be trimmed as controls.
  while (!raw.empty() && (unsigned char)raw.front() <= 0x20)
    raw.remove_prefix(1);
  while (!raw.empty() && (unsigned char)raw.back() <= 0x20)
    raw.remove_suffix(1);
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r')
      text += c;
  return text;
}

// The length of the scheme that starts `in` (without its ":"), or 0 when it has none.
size_t scheme_length(std::string_view in) {
  if (in.empty() || !is_alpha(in[0]))
    return 0;
  size_t i = 0;
  while (i < in.size() &&
         (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
    ++i;
  return i < in.size() && in[i] == ':' ? i : 0;
}

// "scheme://userinfo@host:port" of a URL with a host.
std::string origin_text(const Url& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty())
    out += url.username + (url.password.empty() ? "" : ":" + url.password) + "@";
  out += url.host;
  if (url.port)
    out += ":" + std::to_string(*url.port);
  return out;
}

} // namespace

// Resolves by building an absolute address as text and handing it to the one-argument parse, which
// does all checking and dot-segment work. Re-parsing the base's stored parts is harmless, since
// they are already normalized and '%' is not encoded again.
std::expected<Url, std::string> Url::parse(std::string_view input, const Url& base) {
  const std::string text = strip_controls(input);
  std::string_view in = text;
  // A scheme of its own makes the input absolute, except the base's own special scheme without
  // two slashes after it ("http:x", "http:/x"), which stays relative.
  if (const size_t n = scheme_length(in)) {
    std::string scheme(in.substr(0, n));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
    if (scheme != base.scheme || !special_scheme(scheme))
      return parse(text);
    in.remove_prefix(n + 1);
  }
  // Relative input needs a base with a special scheme other than file and with a host; with any
  // other base only absolute input is accepted.
  if (!base.special() || base.scheme == "file" || base.host_kind == HostKind::none)
    return failure();
  // The relative forms, each written out as the absolute address it stands for.
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  const std::string rest(in);
  if (in.size() >= 2 && slash(in[0]) && slash(in[1]))
    return parse(base.scheme + ":" + rest);
  const std::string origin = origin_text(base);
  if (!in.empty() && slash(in[0]))
    return parse(origin + rest);
  const std::string query = base.query ? "?" + *base.query : "";
  // Empty input or a bare fragment keeps the base's query, a "?" replaces it, and a relative path
  // drops it. The base's own fragment is never carried over.
  if (in.empty() || in[0] == '#')
    return parse(origin + base.path + query + rest);
  if (in[0] == '?')
    return parse(origin + base.path + rest);
  // Replaces what follows the last "/" of the base path: "c?x" against "/a/b" gives "/a/c?x".
  return parse(origin + base.path.substr(0, base.path.rfind('/') + 1) + rest);
}

// Works on views into `text`, which must live until the query and fragment are encoded at the end.
// A failing step returns at once, so no partly filled Url gets out.
std::expected<Url, std::string> Url::parse(std::string_view raw) {
  const std::string text = strip_controls(raw);
  std::string_view in = text;

  Url url;
  const size_t i = scheme_length(in);
  if (i == 0)
    return failure();
  url.scheme.assign(in.substr(0, i));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), lower);
  std::string_view rest = in.substr(i + 1);
  const bool special = url.special();
  const bool file = url.scheme == "file";

  // Fragment and query come off the end first.
  std::optional<std::string_view> fragment, query;
  // The "#" is cut before the "?" is searched for, so in "#a?b" the "?" belongs to the fragment.
  if (auto h = rest.find('#'); h != rest.npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != rest.npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && !file) {
    while (!rest.empty() && is_slash(rest.front()))
      rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]))
      ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" ends the userinfo; earlier ones belong to it and are encoded, so "a@b@host" has
    // the user name "a%40b".
    if (auto at = authority.rfind('@'); at != authority.npos) {
      auto userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (file)
        return failure();
      // The first ":" splits name from password. Later ones are part of the password and become
      // "%3A".
      auto colon = userinfo.find(':');
      encode_into(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != userinfo.npos)
        encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
      if (authority.empty())
        return failure();
    }
    // The port follows the last ":" outside brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    // The scan stops at the first ":" outside brackets, so the colons of "[::1]:80" are skipped up
    // to the "]". In "h:1:2" the port text is "1:2", which fails the digit check below.
    for (size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[')
        in_brackets = true;
      else if (authority[k] == ']')
        in_brackets = false;
      else if (authority[k] == ':' && !in_brackets) {
        host_text = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        break;
      }
    }
    // A file host has no port: its ":" is part of the host, where it is forbidden.
    if (file && port_text)
      return failure();
    if (host_text.empty()) {
      if (special && !file)
        return failure();
      if (port_text || !url.username.empty())
        return failure();
      url.host_kind = HostKind::empty;
    } else {
      auto host = parse_host(host_text, special);
      if (!host)
        return std::unexpected(host.error());
      url.host_kind = host->kind;
      url.host = host->text;
      url.ipv4 = host->v4;
      url.ipv6 = host->v6;
      if (file && url.host == "localhost") {
        url.host.clear();
        url.host_kind = HostKind::empty;
      }
    }
    if (port_text && !port_text->empty()) {
      std::uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_digit(c))
          return failure();
        port = port * 10 + (c - '0');
        // Checked after each digit, so the 32-bit value cannot overflow on a long run of digits.
        if (port > 65535)
          return failure();
      }
      if (default_port(url.scheme) != std::uint16_t(port))
        url.port = std::uint16_t(port);
    }
    url.path = parse_path(rest, special, file);
  } else if (special) {
    // "file:" without "//": no host, the rest is the path.
    url.host_kind = HostKind::empty;
    url.path = parse_path(rest, special, file);
  } else if (!rest.empty() && rest[0] == '/') {
    url.path = parse_path(rest, false, false);
  } else {
    encode_into(url.path, rest, EncodeSet::c0); // opaque path
  }

  if (query)
    encode_into(url.query.emplace(), *query, special ? EncodeSet::special_query : EncodeSet::query);
  if (fragment)
    encode_into(url.fragment.emplace(), *fragment, EncodeSet::fragment);
  return url;
}

bool is_loopback_host(const Url& url) {
  switch (url.host_kind) {
  case HostKind::ipv4:
    return (url.ipv4 >> 24) == 127;
  case HostKind::ipv6:
    return url.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  case HostKind::domain:
    return url.host == "localhost";
  default:
    return false;
  }
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

} // namespace tarn::http

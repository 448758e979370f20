// Reading the release feed, the platform lookup, release dates and version comparison.
#include "tarn/update/manifest.hpp"

#include <algorithm>
#include <vector>

namespace tarn::update {

// Maps the feed's JSON onto the manifest types and derives from it whether an update is offered
// and what it contains. read_manifest parses by the two record specs, find_platform picks this
// build's entry, and is_newer compares versions. update_info_from then joins manifest and entry
// into the offered update, turning the date into a timestamp. These functions share no changing
// state; the specs are built once and then only read.
const json::RecordSpec<PlatformRelease>& record_spec(json::Tag<PlatformRelease>) {
  using P = PlatformRelease;
  static const auto spec = json::RecordSpec<P>("PlatformRelease")
                               .required("url", &P::url)
                               .optional("signature", &P::signature)
                               .optional("sha256", &P::sha256)
                               .alias("sha256hash")
                               .optional("size", &P::size);
  return spec;
}

const json::RecordSpec<ReleaseManifest>& record_spec(json::Tag<ReleaseManifest>) {
  using M = ReleaseManifest;
  static const auto spec = json::RecordSpec<M>("ReleaseManifest")
                               .required("version", &M::version)
                               .optional("notes", &M::notes)
                               .alias("releaseNotes")
                               .optional("pub_date", &M::pub_date)
                               .alias("releaseDate")
                               .with_default("platforms", &M::platforms);
  return spec;
}

std::expected<ReleaseManifest, std::string> read_manifest(std::string_view text) {
  auto m = json::from_text<ReleaseManifest>(text);
  if (!m)
    return std::unexpected(m.error().message());
  return std::move(*m);
}

// Tries "linux-x86_64", "linux_x86_64" and "linux" in that order, so the more specific entry wins.
// The pointer leads into the manifest's own map and is valid only while that manifest lives
// unchanged.
const PlatformRelease* find_platform(const ReleaseManifest& m) {
  std::string underscored(kPlatformKey);
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  for (std::string_view key : {kPlatformKey, std::string_view(underscored), kPlatformFallback}) {
    if (auto it = m.platforms.find(std::string(key)); it != m.platforms.end())
      return &it->second;
  }
  return nullptr;
}

namespace {

// A signed decimal filling exactly its width.
std::optional<std::int64_t> fixed_field(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  for (char c : s)
    v = v * 10 + (c - '0');
  return negative ? -v : v;
}

// Division rounds towards zero in C++; this rounds down. -1 by 400 gives -1 instead of 0, which
// keeps the year within its era from 0 to 399 for negative years too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// False for a UTF-8 continuation byte, so a slice that would cut a character in two makes the date
// unreadable.
bool char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

} // namespace

std::optional<std::uint64_t> pub_date_timestamp(std::string_view text) {
  if (text.size() < 19)
    return std::nullopt;
  struct Slice {
    std::size_t at, len;
  } const slices[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  std::int64_t f[6];
  for (int i = 0; i < 6; ++i) {
    auto [at, len] = slices[i];
    if (!char_boundary(text, at) || !char_boundary(text, at + len))
      return std::nullopt;
    auto v = fixed_field(text.substr(at, len));
    if (!v)
      return std::nullopt;
    f[i] = *v;
  }
  const std::int64_t m = f[1], d = f[2];
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  const std::int64_t y = m < 3 ? f[0] - 1 : f[0];
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - 400 * era;
  // Days since 1 March: that day gives 0, and 1 January gives (153 * 10 + 2) / 5 = 306.
  const std::int64_t doy = (153 * (m < 3 ? m + 9 : m - 3) + 2) / 5 + d - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, so era is 4, yoe 369 and doe 134685 + 92 - 3 + 306 = 135080.
  // 584388 + 135080 - 719468 is then day 0.
  const std::int64_t days = 146097 * era + doe - 719468;
  const std::int64_t t = 86400 * days + 3600 * f[3] + 60 * f[4] + f[5];
  if (t < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

namespace {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre, build;
};

bool numeric_id(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> core_number(std::string_view s) {
  // "0" is accepted, "01" is not. Nineteen digits always fit into 64 bits, while twenty might not.
  if (!numeric_id(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19)
    return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s)
    v = v * 10 + std::uint64_t(c - '0');
  return v;
}

// Splits "rc.1" into "rc" and "1". One empty or ill-formed identifier rejects the whole list, so
// "1.0.0-" is no semantic version. A number with a leading zero is refused in a pre-release but
// allowed in build metadata.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool prerelease) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    auto id = s.substr(start, dot == s.npos ? s.npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '-';
        }))
      return std::nullopt;
    if (prerelease && numeric_id(id) && id.size() > 1 && id[0] == '0')
      return std::nullopt;
    out.emplace_back(id);
    if (dot == s.npos)
      return out;
    start = dot + 1;
  }
}

std::optional<SemVer> parse_semver(std::string_view s) {
  SemVer v;
  // The build part has to be cut off first because it may contain "-" itself: "1.0.0+a-b" has no
  // pre-release.
  if (auto plus = s.find('+'); plus != s.npos) {
    auto b = identifiers(s.substr(plus + 1), false);
    if (!b)
      return std::nullopt;
    v.build = std::move(*b);
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != s.npos) {
    auto p = identifiers(s.substr(dash + 1), true);
    if (!p)
      return std::nullopt;
    v.pre = std::move(*p);
    s = s.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    if ((i < 2) == (dot == s.npos))
      return std::nullopt;
    auto n = core_number(s.substr(0, dot));
    if (!n)
      return std::nullopt;
    *parts[i] = *n;
    s = i < 2 ? s.substr(dot + 1) : std::string_view{};
  }
  return v;
}

// Identifier lists: numeric ones numerically and below alphanumeric ones, alphanumeric ones by
// bytes, a shorter list below a longer one it begins.
int compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = numeric_id(a[i]), nb = numeric_id(b[i]);
    int c = 0;
    if (na && nb) {
      // Compared as text without leading zeros, first by length and then by bytes, so numbers of
      // any length work without overflow: "10" ranks above "9" because it is longer.
      auto x = a[i].substr(a[i].find_first_not_of('0') == std::string::npos
                               ? a[i].size()
                               : a[i].find_first_not_of('0'));
      auto y = b[i].substr(b[i].find_first_not_of('0') == std::string::npos
                               ? b[i].size()
                               : b[i].find_first_not_of('0'));
      c = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = a[i].compare(b[i]);
    }
    if (c != 0)
      return c < 0 ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y)
      return x < y ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? 1 : -1;
  // Makes rc.2 rank below rc.10, and alpha below alpha.1.
  if (int c = compare_ids(a.pre, b.pre); c != 0)
    return c;
  // Build metadata takes part last: none ranks below some.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? -1 : 1;
  return compare_ids(a.build, b.build);
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && ws(s.back()))
    s.remove_suffix(1);
  return s;
}

} // namespace

bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_semver(candidate), b = parse_semver(current);
  if (a && b)
    return compare(*a, *b) > 0;
  // Reached when either text is no semantic version. Texts that differ only in surrounding blanks
  // are the same version; otherwise plain byte order decides, so "1.10" is not newer than "1.9".
  if (trim(candidate) == trim(current))
    return false;
  return candidate > current;
}

UpdateInfo update_info_from(const ReleaseManifest& m, const PlatformRelease& p) {
  UpdateInfo info;
  info.version = m.version;
  info.product_version = m.version;
  // A missing or unreadable date leaves the timestamp empty and does not hold back the update.
  if (m.pub_date)
    info.timestamp = pub_date_timestamp(*m.pub_date);
  info.url = p.url;
  info.sha256hash = p.sha256;
  info.release_notes = m.notes;
  return info;
}

} // namespace tarn::update

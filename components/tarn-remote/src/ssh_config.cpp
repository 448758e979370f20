// The hosts of the user's SSH client configuration: Host blocks and a few keywords of each.
#include <limits>

#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/remote/ssh.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/utf8.hpp"

namespace tarn::remote::ssh {

namespace {

// An unsigned decimal no larger than `max`, with an optional leading "+".
template <class T> std::optional<T> parse_unsigned(std::string_view s) {
  // A lone "+" leaves nothing after this step and is rejected by the empty check, as is an empty
  // string.
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never passes the maximum. For 16 bits, 6553 followed
    // by 5 gives (65535 - 5) / 10 = 6553 and is accepted as 65535; followed by 6 the bound is
    // 6552, so 65536 is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<T>(value);
}

// The byte length of the first White_Space character of `line`, and where it starts.
std::optional<std::pair<std::size_t, std::size_t>> first_white_space(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    char32_t c;
    const std::size_t n = text::decode_char_at(line, i, c);
    if (text::is_white_space(c))
      return std::pair{i, n};
    i += n;
  }
  return std::nullopt;
}

} // namespace

// Returns entries in file order. Lines it cannot use are skipped, never reported as errors.
std::vector<SshHostEntry> parse_ssh_config_text(std::string_view text,
                                                const std::optional<std::filesystem::path>& home) {
  std::vector<SshHostEntry> out;
  // The block being filled. It stays empty until the first Host line, so keywords above that line
  // are dropped.
  std::optional<SshHostEntry> current;
  std::size_t start = 0;
  // Equality is allowed so that empty text, or text ending in a newline, still gets a final empty
  // line, which leaves through the `last` checks.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last)
      end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (!last && !raw.empty() && raw.back() == '\r')
      raw.remove_suffix(1);
    const std::string_view line = text::trim_white_space(raw);
    if (line.empty() || line.front() == '#') {
      if (last)
        break;
      continue;
    }
    const auto ws = first_white_space(line);
    if (!ws) {
      if (last)
        break;
      continue;
    }
    const std::string keyword = text::to_lower(line.substr(0, ws->first));
    // Skips the whole separator by its byte length, since it may be a multi-byte character. For
    // "Port   22" the pair is (4, 1), and trimming removes the other two spaces.
    const std::string value(text::trim_white_space(line.substr(ws->first + ws->second)));
    if (keyword == "host") {
      if (current)
        out.push_back(std::move(*current));
      current = SshHostEntry{};
      current->host = value;
    } else if (current) {
      // In the chain below, a number that does not parse leaves its field unset. For "~/", both
      // characters are cut before joining, because joining a path with a leading "/" would discard
      // the home folder.
      if (keyword == "hostname")
        current->hostname = value;
      else if (keyword == "user")
        current->user = value;
      else if (keyword == "proxyjump")
        current->proxy_jump = value;
      else if (keyword == "port")
        current->port = parse_unsigned<std::uint16_t>(value);
      else if (keyword == "serveraliveinterval")
        current->server_alive_interval = parse_unsigned<std::uint64_t>(value);
      else if (keyword == "serveralivecountmax")
        current->server_alive_count_max = parse_unsigned<std::uint32_t>(value);
      else if (keyword == "forwardagent")
        current->forward_agent = value.size() == 3 && (value[0] | 0x20) == 'y' &&
                                 (value[1] | 0x20) == 'e' && (value[2] | 0x20) == 's';
      else if (keyword == "identityfile")
        current->identity_file = value.starts_with("~/") && home ? *home / value.substr(2)
                                                                 : std::filesystem::path(value);
    }
    if (last)
      break;
  }
  // No further Host line follows the last block, so it is added here.
  if (current)
    out.push_back(std::move(*current));
  return out;
}

Result<std::vector<SshHostEntry>> parse_ssh_config(const std::filesystem::path& path) {
  const std::string reading = "reading " + path.string();
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(Error(reading, Error(read_error_text(bytes.error()))));
  // Checked before parsing, which decodes the text character by character.
  if (auto bad = utf8_error(*bytes))
    return std::unexpected(Error(reading, Error("stream did not contain valid UTF-8")));
  return parse_ssh_config_text(*bytes, home_folder());
}

} // namespace tarn::remote::ssh

/*
 * Performs remote file operations by building shell command lines, running them through
 * `RemoteTransport::exec` and parsing what they print. A command builder and its parser form a
 * pair: the order and number of printed fields must match what the parser splits. `Form` selects
 * the command variant, how tolerant the parser is and how local file errors are worded. Uploads
 * and downloads go through the transport's own `write_file` and `read_file`, holding the whole
 * content in memory. Remote paths with a NUL byte are refused before a command is run.
 */
#include "tarn/remote/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tarn/nul_text.hpp"
#include "tarn/os_error.hpp"
#include "tarn/read_file.hpp"
#include "tarn/text/unicode.hpp"
#include "tarn/whole_file.hpp"

namespace tarn::remote::files {

namespace {

// `FileTime` values are built from ticks of a ten-millionth of a second, so seven decimals of a
// fraction are kept.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// The single quotes are part of the shell text: they keep the backslashes intact for find, which
// itself turns `\t` and `\n` into separators. `parse_listing` relies on these five fields in this
// order.
constexpr char kFindFormat[] = "'%f\\t%s\\t%y\\t%T@\\t%p\\n'";

// Splits at `sep` into at most `max` fields; the last keeps any further separators.
std::vector<std::string_view> split_n(std::string_view text, char sep, std::size_t max) {
  std::vector<std::string_view> fields;
  // Stops one short of `max` so the remainder becomes the last field. "12 1700000000 regular file"
  // with a maximum of 3 gives "12", "1700000000" and "regular file". Empty text still yields one
  // empty field.
  while (fields.size() + 1 < max) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos)
      break;
    fields.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  fields.push_back(text);
  return fields;
}

// Lines at each line feed, a carriage return before the feed dropped; a last line without a
// feed counts, the empty text after a final feed does not.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto at = text.find('\n');
    if (at == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(at + 1);
  }
  return lines;
}

std::optional<FileTime> whole_seconds(std::uint64_t secs) {
  // Compares before multiplying, since the product would overflow a signed 64-bit count. The
  // largest accepted value is 922337203685 seconds.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kTicksPerSecond))
    return std::nullopt;
  return FileTime(FileTime::duration(static_cast<std::int64_t>(secs) * kTicksPerSecond));
}

// A path as one shell word that no program reads as an option or a find expression: a relative
// path beginning with "-" is written "./" + the path.
bool needs_dot_slash(std::string_view path) {
  return path.starts_with('-');
}

// For "-x" the quoted word holds "./-x", which names the same file. Quoting comes last, so the
// prefix lies inside the word.
std::string path_word(std::string_view path) {
  return needs_dot_slash(path) ? shell_quote("./" + std::string(path)) : shell_quote(path);
}

// The refusal of a remote path holding a NUL byte: the remote shell would never see the same
// path (a command line cannot carry a NUL).
Error nul_path(std::string_view operation, std::string_view path) {
  return Error(std::string(operation) + "(" + std::string(path) +
               "): " + std::string(kPathNulText));
}

} // namespace

// ---- command lines ---------------------------------------------------------------------------

std::string cat_command(std::string_view path) {
  return "cat " + path_word(path);
}

// Encoding lets any bytes, including NUL and line feeds, travel inside a command line. The
// pipeline's exit status comes from its last command, the decoder with its redirection, and that
// is what `write_file` checks.
std::string write_command(std::string_view path, std::string_view content) {
  // The base64 alphabet holds no quote, so single quotes are enough around it.
  return "echo '" + base64_encode(content) + "' | base64 -d > " + path_word(path);
}

// The two depth limits restrict the listing to direct children: the directory itself and deeper
// levels are left out.
std::string find_command(std::string_view dir) {
  return "find " + path_word(dir) + " -maxdepth 1 -mindepth 1 -printf " + kFindFormat;
}

std::string find_or_ls_command(std::string_view dir) {
  // The fallback serves hosts whose find fails, for instance because it lacks `-printf`. Its error
  // text is discarded, and `parse_listing` then gets bare names.
  return find_command(dir) + " 2>/dev/null || ls -1 " + path_word(dir);
}

std::string stat_command(std::string_view path) {
  return "stat -c '%s %Y %F' " + path_word(path);
}

std::string stat_or_bsd_command(std::string_view path) {
  const std::string quoted = path_word(path);
  // The GNU form is tried first and the BSD form second, both printing the size first and the
  // modification time second. If both fail, only the second command's error text remains for
  // `stat` to report.
  return "stat -c '%s %Y %F %h' " + quoted + " 2>/dev/null || stat -f '%z %m %T %l' " + quoted;
}

// ---- parsers ---------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // One leading plus is accepted, so "+5" reads as 5, while "+" alone leaves nothing and is
  // refused.
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. At 1844674407370955161 a next digit of 5 gives
    // exactly the 64-bit maximum and passes, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<FileTime> parse_fractional_time(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  // The plain decimal form ("1700000000.1234567890", as find writes it) is read exactly from
  // its digits; other number forms go through a double.
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  const auto digits = [](std::string_view d) {
    return d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Either side of the dot may be empty, so ".5" and "5." are valid but "." is not. Staying in
  // integers matters because a double cannot hold a present-day time to the tick.
  if (!s.empty() && s != "." && digits(whole) && digits(frac)) {
    std::uint64_t secs = 0;
    if (!whole.empty()) {
      auto w = parse_unsigned(whole);
      if (!w)
        return std::nullopt;
      secs = *w;
    }
    auto base = whole_seconds(secs);
    if (!base)
      return std::nullopt;
    std::int64_t ticks = 0;
    // Pads or cuts the fraction to seven digits: ".5" becomes 5000000 ticks, and ".1234567890"
    // becomes 1234567, with the rest dropped and not rounded.
    for (std::size_t i = 0; i < 7; ++i)
      ticks = ticks * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    // The whole seconds may fit while the sum does not: at 922337203685 seconds only 4775807 ticks
    // are left, so ".4" fits and ".5" is refused.
    if (base->time_since_epoch().count() > std::numeric_limits<std::int64_t>::max() - ticks)
      return std::nullopt;
    return *base + FileTime::duration(ticks);
  }
  // One plus has already been removed, so a second sign is refused here. Without this check "+-0"
  // would pass as zero, because `from_chars` accepts a minus.
  if (!s.empty() && (s.front() == '+' || (s.front() == '-' && text.front() == '+')))
    return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed, so trailing characters make it invalid, as do infinities, NaN
  // and negative values.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value) || value < 0)
    return std::nullopt;
  const double ticks = std::trunc(value * static_cast<double>(kTicksPerSecond));
  // The limit lies just under the signed 64-bit maximum, which keeps the cast below in range.
  if (ticks >= 9.2e18)
    return std::nullopt;
  return FileTime(FileTime::duration(static_cast<std::int64_t>(ticks)));
}

std::vector<RemoteDirEntry> parse_listing(std::string_view output, std::string_view dir,
                                          Form form) {
  std::vector<RemoteDirEntry> entries;
  for (std::string_view line : split_lines(output)) {
    const auto f = split_n(line, '\t', 5);
    RemoteDirEntry e;
    if (f.size() == 5) {
      e.name = std::string(f[0]);
      // An unreadable size becomes 0 and an unreadable time stays empty; neither drops the entry.
      e.size = parse_unsigned(f[1]).value_or(0);
      e.is_dir = f[2] == "d";
      e.modified = parse_fractional_time(f[3]);
      e.path = std::string(f[4]);
      // find reports the starting point as it was given; give back the caller's form of it.
      if (needs_dot_slash(dir) && e.path.starts_with("./") &&
          std::string_view(e.path).substr(2).starts_with(dir))
        e.path.erase(0, 2);
    } else if (form == Form::ssh) {
      // A line of `ls -1`: the name alone.
      e.name = std::string(line);
      e.path = std::string(dir) + "/" + std::string(line);
    } else {
      // The plain form has no `ls` fallback, so a line without five fields is no entry.
      continue;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<RemoteFileStat> parse_stat(std::string_view output, std::string_view path, Form form) {
  // The ssh command prints a link count after the type, hence one more field. Since types can hold
  // spaces, "12 1700000000 regular file 1" splits into "12", "1700000000", "regular" and "file 1",
  // leaving only the first word of the type in `f[2]`. The plain form keeps the full type there.
  const std::size_t want = form == Form::ssh ? 4 : 3;
  const auto f = split_n(text::trim_white_space(output), ' ', want);
  if (f.size() < want)
    return std::unexpected(
        Error(form == Form::ssh
                  ? "unexpected stat output for " + std::string(path) + ": " + std::string(output)
                  : "unexpected stat output: " + std::string(output)));
  RemoteFileStat st;
  st.size = parse_unsigned(f[0]).value_or(0);
  const auto kind = f[2];
  st.is_dir = kind.find("directory") != std::string_view::npos;
  if (form == Form::ssh) {
    // A time that is not a number counts as the epoch here.
    st.modified = whole_seconds(parse_unsigned(f[1]).value_or(0));
    st.is_symlink = kind.find("symbolic") != std::string_view::npos ||
                    kind.find("link") != std::string_view::npos;
  } else {
    // Unlike the ssh form, an unreadable time leaves `modified` unset here.
    if (auto secs = parse_unsigned(f[1]))
      st.modified = whole_seconds(*secs);
    st.is_symlink = kind.find("symbolic") != std::string_view::npos;
  }
  return st;
}

// Each group of three bytes becomes four characters of six bits, and a shorter last group is
// padded with "=" to keep the length a multiple of four. Empty input gives empty text.
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    // The step through an unsigned byte stops values from 0x80 up being sign-extended, which would
    // spoil the neighbouring bits of the group.
    return static_cast<std::uint32_t>(std::uint8_t(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The absent low bytes stay zero. For "hi" the group is 0x686900, whose first three indexes
    // are 26, 6 and 36, giving "aGk=".
    std::uint32_t n = byte(i) << 16;
    if (rest == 2)
      n |= byte(i + 1) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ---- operations ------------------------------------------------------------------------------

Result<std::string> read_file(RemoteTransport& t, std::string_view path) {
  if (holds_nul(path))
    return std::unexpected(nul_path("read_file", path));
  auto out = t.exec(cat_command(path));
  if (!out)
    return std::unexpected(std::move(out.error()));
  if (out->exit_code != 0)
    return std::unexpected(Error("read_file(" + std::string(path) + "): " + out->stderr_text()));
  // Returns the raw bytes and not `stdout_text()`, so the content is not treated as text.
  return std::move(out->stdout_bytes);
}

Result<void> write_file(RemoteTransport& t, std::string_view path, std::string_view content) {
  if (holds_nul(path))
    return std::unexpected(nul_path("write_file", path));
  auto out = t.exec(write_command(path, content));
  if (!out)
    return std::unexpected(std::move(out.error()));
  if (out->exit_code != 0)
    return std::unexpected(Error("write_file(" + std::string(path) + "): " + out->stderr_text()));
  return {};
}

Result<std::vector<RemoteDirEntry>> list_dir(RemoteTransport& t, std::string_view path, Form form) {
  if (holds_nul(path))
    return std::unexpected(nul_path("list_dir", path));
  // Neither the exit status nor standard error matters: a missing directory lists as empty.
  auto out = t.exec(form == Form::ssh ? find_or_ls_command(path) : find_command(path));
  if (!out)
    return std::unexpected(std::move(out.error()));
  // The entries own their strings, so nothing refers to the command output once parsing is done.
  return parse_listing(out->stdout_text(), path, form);
}

Result<RemoteFileStat> stat(RemoteTransport& t, std::string_view path, Form form) {
  if (holds_nul(path))
    return std::unexpected(nul_path("stat", path));
  auto out = t.exec(form == Form::ssh ? stat_or_bsd_command(path) : stat_command(path));
  if (!out)
    return std::unexpected(std::move(out.error()));
  if (out->exit_code != 0)
    return std::unexpected(Error("stat(" + std::string(path) + "): " + out->stderr_text()));
  return parse_stat(out->stdout_text(), path, form);
}

Result<void> upload(RemoteTransport& t, const std::filesystem::path& local, std::string_view remote,
                    Form form) {
  // Reading comes first, so a local failure leaves the remote file untouched.
  auto bytes = read_whole_file(local); // refuses a path holding a NUL byte, opening nothing
  if (!bytes) {
    Error cause(holds_nul(local.native()) ? std::string(kPathNulText)
                                          : read_error_text(bytes.error()));
    if (form == Form::ssh)
      return std::unexpected(Error("reading local file " + local.string(), std::move(cause)));
    return std::unexpected(std::move(cause));
  }
  return t.write_file(remote, *bytes);
}

Result<void> download(RemoteTransport& t, std::string_view remote,
                      const std::filesystem::path& local, Form form) {
  // Checked before the remote read, so no command runs for a local path that cannot be written.
  if (holds_nul(local.native())) {
    Error cause{std::string(kPathNulText)};
    if (form == Form::ssh)
      return std::unexpected(Error("writing local file " + local.string(), std::move(cause)));
    return std::unexpected(std::move(cause));
  }
  auto bytes = t.read_file(remote);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  // A temporary file of its own beside the local file, renamed over it: a failed write leaves
  // the old file.
  if (auto ok = replace_file(local, *bytes); !ok) {
    Error cause(read_error_text(ok.error()));
    if (form == Form::ssh)
      return std::unexpected(Error("writing local file " + local.string(), std::move(cause)));
    return std::unexpected(std::move(cause));
  }
  return {};
}

std::string wsl_share_path(std::string_view distro, std::string_view path) {
  // All leading slashes go, as the share name supplies the root; later ones stay as they are.
  // "Ubuntu" with "/home/u" gives `\\wsl$\Ubuntu\home/u`.
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  return "\\\\wsl$\\" + std::string(distro) + "\\" + std::string(path);
}

} // namespace tarn::remote::files

// Window and monitor commands: title, close, new windows, saved geometry and the monitor list.
// They run on the main thread, which owns the windows.
#include <algorithm>
#include <array>

#include "codecs/decode.hpp"
#include "codecs/reply.hpp"
#include "tarn/app/command_table.hpp"
#include "tarn/app/window_commands.hpp"
#include "tarn/db/kv_store.hpp"
#include "tarn/db/window_state.hpp"
#include "tarn/nul_text.hpp"

namespace tarn::app {

// Accepts an address that has a scheme and, for the special schemes, a plausible host and port. It
// only judges and hands back no normalised text; the error strings go into create_window's
// "Invalid URL" message.
std::expected<void, std::string> check_absolute_url(std::string_view url) {
  // The web view takes the address as a C string and would load it cut at a NUL.
  if (holds_nul(url))
    return std::unexpected(std::string(kNulByteText));
  // Leading and trailing C0 controls and spaces are not part of the address.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20)
    url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20)
    url.remove_suffix(1);
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  if (url.empty() || !is_alpha(url[0]))
    return std::unexpected(std::string("relative URL without a base"));
  // The scheme runs up to the first character not allowed in one, which must be a colon.
  // "index.html" is all scheme characters and ends without a colon, so it counts as relative;
  // "/page" already fails on its first character.
  while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':')
    return std::unexpected(std::string("relative URL without a base"));
  std::string scheme(url.substr(0, i));
  // Schemes compare without regard to case, so "HTTPS" must match the lower-case list. The
  // unsigned char parameter matters because std::tolower is undefined for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 5> kSpecial{"http", "https", "ws", "wss", "ftp"};
  if (std::find(kSpecial.begin(), kSpecial.end(), scheme) == kSpecial.end())
    return {}; // file: and non-special schemes take any rest
  std::string_view rest = url.substr(i + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
    rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last "@" ends the user information, so "user:pw@host:80" leaves "host:80". This has to
  // come before the port split, or the colon in "user:pw" could be taken for the port's.
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed host contains colons of its own, so the port is looked for only after the bracket.
  // In "[::1]:8080" the bracket closes at index 4, the colon is at 5 and the port starts at 6.
  // Only the characters inside are checked, not how they are grouped.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
            c == '.'))
        return std::unexpected(std::string("invalid IPv6 address"));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':')
        return std::unexpected(std::string("invalid IPv6 address"));
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves any earlier one in the host, where the character check
    // refuses it: "a:b:80" gives the host "a:b" and fails as an invalid domain character.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty())
    return std::unexpected(std::string("empty host"));
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  if (!host.starts_with('['))
    for (char c : host)
      if (kForbidden.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
          c == 0x7f)
        return std::unexpected(std::string("invalid domain character"));
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_digit))
      return std::unexpected(std::string("invalid port number"));
    // Leading zeros are dropped first, so "00080" is judged as "80", and a port of zeros alone
    // becomes empty and passes. Five digits against five compare as text just as they do as
    // numbers, so "65536" is refused without a conversion that could overflow.
    const auto digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (digits.size() > 5 || (digits.size() == 5 && digits > "65535"))
      return std::unexpected(std::string("invalid port number"));
  }
  return {};
}

// The writer appends to out, so out must be declared first and outlive it. No monitors gives an
// empty array, and a monitor without a name keeps its "name" key with null.
std::string monitors_json(const std::vector<desktop::Monitor>& monitors) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& m : monitors) {
    w.begin_object();
    w.key("name");
    if (m.name)
      w.string(*m.name);
    else
      w.null();
    w.key("width").unsigned_int(m.rect.width);
    w.key("height").unsigned_int(m.rect.height);
    w.key("x").signed_int(m.rect.x);
    w.key("y").signed_int(m.rect.y);
    w.key("scale_factor").floating(m.scale_factor);
    w.end_object();
  }
  w.end_array();
  return out;
}

namespace commands {
namespace {

// The window is looked up first so that an unknown label gets its own message, apart from a
// failure to set the title.
Reply set_window_title(Call& call) {
  auto label = TARN_TRY(decode_arg_string(call, "label"));
  auto title = TARN_TRY(decode_arg_string(call, "title"));
  auto& desktop = call.app().desktop();
  if (!desktop.has_window(label))
    return std::unexpected("Window '" + label + "' not found");
  if (auto r = desktop.set_title(label, title); !r)
    return std::unexpected("Failed to set title for '" + label + "': " + r.error());
  return reply_null();
}

Reply close_window(Call& call) {
  auto label = TARN_TRY(decode_arg_string(call, "label"));
  auto& desktop = call.app().desktop();
  if (!desktop.has_window(label))
    return std::unexpected("Window '" + label + "' not found");
  if (auto r = desktop.request_close(label); !r)
    return std::unexpected("Failed to close window '" + label + "': " + r.error());
  return reply_null();
}

// The address is checked before the back end is called, so a bad one creates no window. Without a
// url the spec keeps its default address. A label already in use is not tested here; whatever
// error the back end returns is passed on.
Reply create_window(Call& call) {
  auto label = TARN_TRY(decode_arg_string(call, "label"));
  auto title = TARN_TRY(decode_arg_string(call, "title"));
  auto url = TARN_TRY(decode_arg_opt_string(call, "url"));
  desktop::WindowSpec spec;
  spec.label = label;
  spec.title = title;
  if (url) {
    if (auto ok = check_absolute_url(*url); !ok)
      return std::unexpected("Invalid URL: " + ok.error());
    spec.url = *url;
  }
  spec.width = 1200;
  spec.height = 800;
  spec.decorations = false;
  spec.shadow = true;
  spec.visible = true;
  if (auto r = call.app().desktop().create_window(spec); !r)
    return std::unexpected("Failed to create window '" + label + "': " + r.error());
  return reply_null();
}

// The record is written under one fixed key that does not include the label, whichever window was
// named.
Reply save_window_state(Call& call) {
  auto label = TARN_TRY(decode_arg_string(call, "label"));
  auto db = TARN_TRY(call.state<db::StorageDb>("db"));
  auto& desktop = call.app().desktop();
  if (!desktop.has_window(label))
    return std::unexpected("window '" + label + "' not found");
  auto outer = desktop.outer_geometry(label);
  if (!outer)
    return std::unexpected(outer.error());
  // Without a geometry there is nothing to store and the command fails, but an unknown maximized
  // state is simply saved as false.
  const bool maximized = desktop.is_maximized(label).value_or(false);
  const db::WindowState state{outer->x, outer->y, outer->width, outer->height, maximized};
  if (auto r = db->write(db::kWindowStateKey, db::window_state_json(state)); !r)
    return std::unexpected(r.error());
  return reply_null();
}

Reply get_monitors(Call& call) { return monitors_json(call.app().desktop().monitors()); }

} // namespace

// The rows hold plain function pointers, so the handlers carry no state and reach the application
// through the Call. All are sync, which keeps them on the thread that owns the windows.
void register_window(CommandTable& table, App&) {
  table.sync("set_window_title", set_window_title);
  table.sync("close_window", close_window);
  table.sync("create_window", create_window);
  table.sync("save_window_state", save_window_state);
  table.sync("get_monitors", get_monitors);
}

} // namespace commands
} // namespace tarn::app

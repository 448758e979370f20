// Label rules and address helpers shared by the back ends.
#include "common.hpp"

#include <glib.h>

namespace tarn::desktop::detail {

bool valid_label(std::string_view label) {
  // The UTF-8 check has to come first, since the two GLib stepping calls below are only defined on
  // valid text. With an explicit length it also refuses a NUL inside the label.
  if (label.empty() || !g_utf8_validate(label.data(), static_cast<gssize>(label.size()), nullptr))
    return false;
  const char* p = label.data();
  const char* end = p + label.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    if (!(g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'))
      return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

std::string invalid_label_text(std::string_view label) {
  return "invalid window label \"" + std::string(label) +
         "\": a label may only hold letters, digits, '-', '/', ':' and '_'";
}

std::string duplicate_label_text(std::string_view label) {
  return "a window with label \"" + std::string(label) + "\" already exists";
}

std::string no_window_text(std::string_view label) {
  return "no window with label \"" + std::string(label) + "\"";
}

std::string uri_path(std::string_view uri) {
  std::size_t start = 0;
  if (auto colon = uri.find(':'); colon != std::string_view::npos) {
    start = colon + 1;
    if (uri.substr(start, 2) == "//") {
      start = uri.find_first_of("/?#", start + 2);
      if (start == std::string_view::npos)
        return "/";
    }
  }
  std::size_t stop = uri.find_first_of("?#", start);
  std::string path(uri.substr(start, stop == std::string_view::npos ? uri.size() - start : stop - start));
  return path.empty() ? "/" : path;
}

} // namespace tarn::desktop::detail

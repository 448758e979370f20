/*
 * Supplies the names of connection kinds, text views of captured output, and quoting for a POSIX
 * shell.
 */
#include "tarn/remote/transport.hpp"

#include <array>

#include "tarn/utf8.hpp"

namespace tarn::remote {

std::string_view kind_name(RemoteKind kind) {
  // The enumerator's value is the index, so the order here must match RemoteKind.
  static constexpr std::array<std::string_view, 5> kNames = {"ssh", "wsl", "container", "codespace",
                                                             "tunnel"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string ExecOutput::stdout_text() const {
  return utf8_lossy(stdout_bytes);
}
std::string ExecOutput::stderr_text() const {
  return utf8_lossy(stderr_bytes);
}

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

} // namespace tarn::remote

// GitError and its texts.
#include "tarn/git/error.hpp"

#include <system_error>

namespace tarn::git {

GitError GitError::command_failed(std::string message) {
  return GitError(Kind::CommandFailed, std::move(message));
}

// Keeps the number beside the system's text: on Linux, 2 gives "No such file or directory (os
// error 2)".
GitError GitError::spawn(int os_error) {
  return GitError(Kind::Spawn, std::system_category().message(os_error) + " (os error " +
                                   std::to_string(os_error) + ")");
}

// For a start refused before the system was asked, so there is no error number to add; check_args
// uses it for NUL bytes.
GitError GitError::spawn_refused(std::string message) {
  return GitError(Kind::Spawn, std::move(message));
}

GitError GitError::invalid_utf8(std::string bytes, Utf8Error error) {
  GitError e(Kind::InvalidUtf8, error.description());
  // The readable detail comes from the decoder's error, while the undecoded output is kept
  // separately in bytes_.
  e.bytes_ = std::move(bytes);
  return e;
}

GitError GitError::parse(std::string message) {
  return GitError(Kind::Parse, std::move(message));
}

GitError GitError::flag_not_allowed(std::string_view arg) {
  // Shares the CommandFailed kind, so message() gives "git command failed: git flag '-c' is not
  // allowed".
  return command_failed("git flag '" + std::string(arg) + "' is not allowed");
}

std::string GitError::message() const {
  switch (kind_) {
  case Kind::CommandFailed:
    return "git command failed: " + detail_;
  case Kind::Spawn:
    return "failed to execute git: " + detail_;
  case Kind::InvalidUtf8:
    return "git output not valid UTF-8: " + detail_;
  case Kind::Parse:
    return "parse error: " + detail_;
  }
  // Reached only when kind_ matches no case above; the detail then goes out without a prefix.
  return detail_;
}

} // namespace tarn::git

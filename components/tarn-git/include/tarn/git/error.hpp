// The git component runs the git executable for the git commands and reads its output formats.
// GitError is its one error type; message() is the text the commands put after "Git error: ".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tarn/utf8.hpp"

namespace tarn::git {

class GitError {
public:
  enum class Kind { CommandFailed, Spawn, InvalidUtf8, Parse };

  // Git exited non-zero (message: its trimmed standard error), or a guard refused the request.
  static GitError command_failed(std::string message);
  // Git could not be started or waited for: the system's text with its error number.
  static GitError spawn(int os_error);
  // Git was not started for another reason (a NUL byte in its command): that reason's text.
  static GitError spawn_refused(std::string message);
  // Standard output of a successful run was not UTF-8.
  static GitError invalid_utf8(std::string bytes, Utf8Error error);
  static GitError parse(std::string message);
  // The guard's refusal of an argument: "git flag '{arg}' is not allowed".
  static GitError flag_not_allowed(std::string_view arg);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The raw output of an InvalidUtf8 error.
  const std::string& bytes() const { return bytes_; }

  // "git command failed: …", "failed to execute git: …", "git output not valid UTF-8: …" or
  // "parse error: …".
  std::string message() const;

private:
  GitError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::string bytes_;
};

} // namespace tarn::git

// The workspace component's error type and the guard applied to every path argument of the
// file commands (and of the git commands) before they touch the file system.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::workspace {

// An operating-system I/O failure: the system's message and its error number, or a fixed message
// raised by the core itself (code 0), such as "stream did not contain valid UTF-8".
struct IoError {
  int code = 0;
  std::string message;

  // "<message> (os error N)" for a system error, the bare message for one of ours.
  std::string text() const;

  static IoError from_errno(int code);
  // The failure of tarn::open_for_content or tarn::read_whole_file: "not a regular file" where
  // the path names a FIFO, socket or device, the system's message otherwise.
  static IoError from_open_errno(int code);
  static IoError custom(std::string message);
};

// The error of workspace operations: an I/O failure at a path, or a pattern that did not compile.
class WorkspaceError {
public:
  enum class Kind { Io, Regex };

  static WorkspaceError io(std::string path, IoError source);
  static WorkspaceError io_errno(std::string path, int code);
  static WorkspaceError regex(std::string source);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }          // Io only
  const IoError& io_source() const { return io_; }           // Io only
  const std::string& regex_source() const { return regex_; } // Regex only

  // "I/O error at <path>: <io text>" or "regex error: <engine message>".
  std::string message() const;

private:
  Kind kind_ = Kind::Io;
  std::string path_;
  IoError io_;
  std::string regex_;
};

// The error for a path holding a NUL byte, or nothing: "I/O error at <path>: path must not
// contain NUL bytes". Operations call it before the path reaches the system, which would read it
// only up to the NUL.
std::optional<WorkspaceError> nul_path_error(std::string_view path);

// The path guard: refuses the empty path, a NUL byte anywhere, and any parent-directory ("..")
// component. It never touches the file system; everything else (absolute paths, links, paths
// outside any workspace) passes. Errors are the exact texts the commands answer.
std::expected<void, std::string> validate_user_path(std::string_view path);

} // namespace tarn::workspace

// Path guard and the text forms of WorkspaceError.
#include "tarn/workspace/files/path_guard.hpp"

#include <cerrno>
#include <cstring>

#include "tarn/nul_text.hpp"
#include "tarn/read_file.hpp"
#include "tarn/workspace/files/path_text.hpp"

namespace tarn::workspace {

std::string IoError::text() const {
  if (code == 0)
    return message;
  return message + " (os error " + std::to_string(code) + ")";
}

IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return IoError{code, msg};
}

IoError IoError::from_open_errno(int code) {
  if (code == ENODEV)
    return custom(std::string(kNotRegularFileText));
  return from_errno(code);
}

IoError IoError::custom(std::string message) {
  return IoError{0, std::move(message)};
}

WorkspaceError WorkspaceError::io(std::string path, IoError source) {
  WorkspaceError e;
  e.kind_ = Kind::Io;
  e.path_ = std::move(path);
  e.io_ = std::move(source);
  return e;
}

WorkspaceError WorkspaceError::io_errno(std::string path, int code) {
  return io(std::move(path), IoError::from_errno(code));
}

WorkspaceError WorkspaceError::regex(std::string source) {
  WorkspaceError e;
  e.kind_ = Kind::Regex;
  e.regex_ = std::move(source);
  return e;
}

std::string WorkspaceError::message() const {
  if (kind_ == Kind::Regex)
    return "regex error: " + regex_;
  return "I/O error at " + path_ + ": " + io_.text();
}

std::optional<WorkspaceError> nul_path_error(std::string_view path) {
  if (!holds_nul(path))
    return std::nullopt;
  return WorkspaceError::io(std::string(path), IoError::custom(std::string(kPathNulText)));
}

namespace {

// True when a '/'-separated segment is "..": what the Linux kernel would resolve upwards.
bool has_posix_parent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (path.substr(start, end - start) == "..")
      return true;
    start = end + 1;
  }
  return false;
}

} // namespace

std::expected<void, std::string> validate_user_path(std::string_view path) {
  if (path.empty())
    return std::unexpected(std::string("path must not be empty"));
  if (holds_nul(path))
    return std::unexpected(std::string(kPathNulText));
  // The text model (both separators, drive, UNC and verbatim prefixes) and the native POSIX
  // reading must both be free of parent references: the first keeps the guard's contract for
  // paths written the other way, the second is what actually reaches the file system here.
  bool parent = has_posix_parent(path);
  if (!parent) {
    for (const auto& c : text_path::components(path)) {
      if (c.kind == text_path::ComponentKind::Parent) {
        parent = true;
        break;
      }
    }
  }
  if (parent)
    return std::unexpected(std::string("path must not contain parent directory references (..)"));
  return {};
}

} // namespace tarn::workspace

// The error of the browser component. Its text form (prefix + text) is what the agent reads.
#pragma once

#include <expected>
#include <string>

namespace tarn::browser {

struct BrowserError {
  enum class Kind { Launch, Transport, Protocol, Timeout, NotFound, Refused };
  Kind kind;
  std::string text;

  std::string message() const {
    switch (kind) {
    case Kind::Launch:
      return "launch: " + text;
    case Kind::Transport:
      return "transport: " + text;
    case Kind::Protocol:
      return "protocol: " + text;
    case Kind::Timeout:
      return "timeout: " + text;
    case Kind::Refused: // the text is the whole answer
      return text;
    case Kind::NotFound:
      return "not found: " + text;
    }
    return text;
  }
};

template <class T> using Result = std::expected<T, BrowserError>;

inline std::unexpected<BrowserError> fail(BrowserError::Kind kind, std::string text) {
  return std::unexpected(BrowserError{kind, std::move(text)});
}

} // namespace tarn::browser

// Errors of the remote back ends: a message with an optional chain of causes. Each step adds its
// own context over the error beneath; callers that show an error to the user show the outermost
// message only.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tarn::remote {

class Error {
public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The same error under a new outermost message.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }

  // Every message from the outermost down, joined by ": " (for logs and tests).
  std::string chain() const {
    std::string out = message_;
    for (const Error* e = cause(); e; e = e->cause())
      out += ": " + e->message();
    return out;
  }

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T> using Result = std::expected<T, Error>;

} // namespace tarn::remote

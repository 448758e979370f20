// Errors of the container back end: a message with an optional chain of causes beneath it. Each
// step puts its own context over the error it got ("starting container" over the Docker client's
// error); the commands show the outermost message only.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace tarn::remote::container {

class Error {
public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The error beneath, or null.
  const Error* cause() const { return cause_.get(); }
  // "outer: cause: deeper", for logs and test failure output.
  std::string chain() const {
    std::string s = message_;
    for (const Error* c = cause(); c; c = c->cause())
      s += ": " + c->message();
    return s;
  }

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

} // namespace tarn::remote::container

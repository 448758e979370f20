// Error chains of the extension library: a message and, optionally, the error that caused it.
// The full text joins the messages from the outermost to the innermost with ": ".
#pragma once

#include <memory>
#include <string>

namespace tarn::extensions {

class Error {
public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost message alone, without its causes.
  const std::string& outermost() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The whole chain: "outer: inner: innermost".
  std::string message() const;

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

} // namespace tarn::extensions

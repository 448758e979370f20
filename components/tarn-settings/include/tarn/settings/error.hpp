// The settings component's error: a message with an optional cause. Callers that turn an error
// into text show only the outermost message; full() prints the whole chain.
#pragma once

#include <memory>
#include <string>

namespace tarn::settings {

struct SettingsError {
  std::string text;
  std::shared_ptr<const SettingsError> cause;

  static SettingsError make(std::string text) { return SettingsError{std::move(text), nullptr}; }
  static SettingsError with_cause(std::string text, std::string cause_text) {
    return SettingsError{std::move(text),
                         std::make_shared<const SettingsError>(make(std::move(cause_text)))};
  }

  const std::string& message() const { return text; }
  // "message: cause: cause ..."
  std::string full() const {
    std::string out = text;
    for (auto c = cause; c; c = c->cause)
      out += ": " + c->text;
    return out;
  }
};

} // namespace tarn::settings

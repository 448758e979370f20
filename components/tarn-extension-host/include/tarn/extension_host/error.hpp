// The error of the extension host component: the text a command answers with.
#pragma once

#include <string>
#include <utility>

namespace tarn::extension_host {

class ExtensionHostError {
public:
  explicit ExtensionHostError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

private:
  std::string text_;
};

} // namespace tarn::extension_host

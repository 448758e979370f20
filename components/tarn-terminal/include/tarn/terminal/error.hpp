// The error of the terminal component: the text a command answers with.
#pragma once

#include <string>
#include <utility>

namespace tarn::terminal {

class TerminalError {
public:
  explicit TerminalError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

private:
  std::string text_;
};

} // namespace tarn::terminal

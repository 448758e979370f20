// The error type of the TextMate component: its message() is the text a command answers with.
#pragma once

#include <string>

namespace tarn::textmate {

struct TextMateError {
  std::string text;
  const std::string& message() const { return text; }
};

} // namespace tarn::textmate

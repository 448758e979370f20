// The options record of a file watch and its JSON mapping (an object with these snake_case keys,
// or an array of exactly five values in declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::workspace {

struct WatchOptions {
  bool recursive = false;
  std::optional<std::uint64_t> debounce_ms;                // quiet period; absent: 100
  std::optional<std::vector<std::string>> file_extensions; // absent: no extension filter
  std::optional<std::vector<std::string>> ignore_patterns; // absent: nothing ignored
  std::optional<bool> emit_content;                        // absent: false
};

inline constexpr std::uint64_t kDefaultDebounceMs = 100;

inline const json::RecordSpec<WatchOptions>& record_spec(json::Tag<WatchOptions>) {
  static const auto spec = json::RecordSpec<WatchOptions>("WatchOptions")
                               .required("recursive", &WatchOptions::recursive)
                               .optional("debounce_ms", &WatchOptions::debounce_ms)
                               .optional("file_extensions", &WatchOptions::file_extensions)
                               .optional("ignore_patterns", &WatchOptions::ignore_patterns)
                               .optional("emit_content", &WatchOptions::emit_content);
  return spec;
}

} // namespace tarn::workspace

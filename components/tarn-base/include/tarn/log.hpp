// Diagnostic logging facade: records carry a level, a target (module path such as
// "tarn_lib::commands::watch") and a message. No sink is installed by default, so records are
// discarded; tests install a capturing sink. Log files of the logging commands are separate.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarn::log {

enum class Level { error = 1, warn, info, debug, trace };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Replaces the sink (an empty function removes it). Thread-safe.
void set_sink(Sink sink);
bool enabled();
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled())
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::debug, target, f, std::forward<Args>(args)...);
}

// A broken invariant: prints the message to stderr and aborts the process.
[[noreturn]] void panic(std::string_view message);

} // namespace tarn::log

// The command table: every command name with its kind and handler. Modules add their rows
// through register_<module>(CommandTable&), called once at start-up.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "tarn/app/call.hpp"

namespace tarn::app {

enum class CommandKind { sync, async };

using Handler = Reply (*)(Call& call);

struct Command {
  std::string_view name;
  CommandKind kind;
  Handler handler;
};

class CommandTable {
public:
  void add(std::string_view name, CommandKind kind, Handler handler);
  void sync(std::string_view name, Handler handler) { add(name, CommandKind::sync, handler); }
  void async(std::string_view name, Handler handler) { add(name, CommandKind::async, handler); }

  // Exact match: by length first, then by bytes.
  const Command* find(std::string_view name) const;
  std::vector<Command> all() const;

private:
  static constexpr std::size_t kMaxName = 36;
  std::vector<Command> by_length_[kMaxName + 1];
};

// The full command vocabulary (318 names) and each name's kind, as the interface expects them.
struct CommandName {
  std::string_view name;
  CommandKind kind;
};
std::span<const CommandName> known_commands();

} // namespace tarn::app

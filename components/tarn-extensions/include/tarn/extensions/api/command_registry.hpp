// The registry of extension commands: command id to handler, behind a reader/writer lock. Nothing
// in the program adds to it yet; the interface lists it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarn::extension_api {

class CommandHandler {
public:
  virtual ~CommandHandler() = default;
};

struct CommandDescriptor {
  std::string id;
};

class CommandRegistry {
public:
  // One descriptor per command, in the map's order (unspecified).
  std::vector<CommandDescriptor> list_commands() const {
    std::shared_lock lock(mutex_);
    std::vector<CommandDescriptor> out;
    out.reserve(commands_.size());
    for (const auto& [id, handler] : commands_)
      out.push_back({id});
    return out;
  }

private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<CommandHandler>> commands_;
};

} // namespace tarn::extension_api

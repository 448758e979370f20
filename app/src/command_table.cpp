// Command table storage: rows grouped by name length, matched by full byte equality.
#include "tarn/app/command_table.hpp"

#include "tarn/log.hpp"

namespace tarn::app {

// Keeps commands in groups indexed by name length, so a lookup compares only names of equal size.
void CommandTable::add(std::string_view name, CommandKind kind, Handler handler) {
  if (name.size() < 4 || name.size() > kMaxName)
    log::panic("command name out of range: " + std::string(name));
  if (find(name))
    log::panic("command registered twice: " + std::string(name));
  by_length_[name.size()].push_back(Command{name, kind, handler});
}

const Command* CommandTable::find(std::string_view name) const {
  // The size is used as an index below, so longer names must be turned away first; an empty name
  // finds an empty group.
  if (name.size() > kMaxName)
    return nullptr;
  for (const auto& c : by_length_[name.size()])
    if (c.name == name)
      return &c;
  return nullptr;
}

std::vector<Command> CommandTable::all() const {
  std::vector<Command> out;
  // Shortest names come first, in registration order within one length.
  for (const auto& group : by_length_)
    out.insert(out.end(), group.begin(), group.end());
  return out;
}

} // namespace tarn::app

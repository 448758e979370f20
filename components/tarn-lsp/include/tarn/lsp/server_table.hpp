// The default language-server table: language id to the command line that serves it, and the
// two views the web interface reads (sorted language ids; entries grouped by command).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace tarn::lsp {

struct LanguageServerSpec {
  std::string command;
  std::vector<std::string> args;
};

using ServerTable = std::unordered_map<std::string, LanguageServerSpec>;

ServerTable default_server_table();

// Language ids in byte order.
std::vector<std::string> supported_languages(const ServerTable& table);

struct LanguageServerRegistryEntry {
  std::string name; // the command
  std::vector<std::string> languages;
  std::string command;
  std::vector<std::string> args; // of the entry's first language
};

// One entry per command, in the order of each command's first language id (byte order); a later
// language with the same command joins it.
std::vector<LanguageServerRegistryEntry> server_registry(const ServerTable& table);

} // namespace tarn::lsp

// The profile folders of the tool contexts alive and the browser running on each, for the core's
// way out: a context that is never dropped must not leave its folder, nor a browser writing into
// it, behind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarn/process/process.hpp"

namespace tarn::browser::live_profiles {

void add_folder(const std::string& dir);
void remove_folder(const std::string& dir);
// The browser started on `dir`, when that is a folder of a live context (it replaces the one
// before: a context runs one browser at a time).
void note_browser(const std::string& dir, const process::Waiter& browser);
// Forgets a browser once it has been ended.
void forget_browser(const process::Waiter& browser);

struct Folder {
  std::string dir;
  std::optional<process::Waiter> browser;
};
// Every folder alive with its browser; the registry is empty afterwards.
std::vector<Folder> take_all();

} // namespace tarn::browser::live_profiles

// The profile folders of the tool contexts alive and the browser running on each, for the core's
// way out: a context that is never dropped must not leave its folder, nor a browser writing into
// it, behind. A folder is removed once, by whichever end comes first: the context's drop or the
// core's way out, never both at once (one would cut the other's walk short).
#pragma once

#include <chrono>
#include <string>

#include "tarn/process/process.hpp"

namespace tarn::browser::live_profiles {

void add_folder(const std::string& dir);
// Removes a folder whose browser has ended, and forgets it.
void remove_folder(const std::string& dir);
// The browser started on `dir`, when that is a folder of a live context (it replaces the one
// before: a context runs one browser at a time).
void note_browser(const std::string& dir, const process::Waiter& browser);
// Forgets a browser once it has been ended.
void forget_browser(const process::Waiter& browser);
// Ends the browser of every folder alive (by `deadline`), then removes the folders and forgets
// them.
void end_and_remove_all(std::chrono::steady_clock::time_point deadline);

} // namespace tarn::browser::live_profiles

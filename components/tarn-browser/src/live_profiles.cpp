#include "live_profiles.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "tarn/browser/launch.hpp"
#include "tarn/dirs/known_folders.hpp"

namespace tarn::browser::live_profiles {
namespace fs = std::filesystem;
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::optional<process::Waiter>> folders;
  std::mutex removing; // held while a folder is removed
};
Registry& registry() {
  static auto* r = new Registry; // used on the exit path, after static destructors may run
  return *r;
}

// The profile folder and the scratch folder its browser made for its singleton socket outside it
// (in the core's temporary folder, when the profile's own "tmp" left no room for the socket's
// address): the profile's "SingletonSocket" link names it. A killed browser leaves it behind.
void remove_profile(const std::string& dir) {
  std::error_code ec;
  const fs::path socket = fs::read_symlink(fs::path(dir) / "SingletonSocket", ec);
  if (!ec && socket.is_absolute() && socket.filename() == "SingletonSocket") {
    const fs::path scratch = socket.lexically_normal().parent_path();
    fs::path temp = dirs::temp().lexically_normal();
    if (!temp.has_filename())
      temp = temp.parent_path(); // written with a trailing "/"
    if (scratch.filename().string().starts_with("org.chromium.Chromium.") &&
        scratch.parent_path() == temp && fs::is_directory(fs::symlink_status(scratch, ec)))
      fs::remove_all(scratch, ec);
  }
  fs::remove_all(dir, ec);
}

} // namespace

void add_folder(const std::string& dir) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.folders.try_emplace(dir);
}

void remove_folder(const std::string& dir) {
  auto& r = registry();
  std::lock_guard removing(r.removing);
  remove_profile(dir);
  std::lock_guard lock(r.mu);
  r.folders.erase(dir);
}

void note_browser(const std::string& dir, const process::Waiter& browser) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.folders.find(dir); it != r.folders.end())
    it->second = browser;
}

void forget_browser(const process::Waiter& browser) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [dir, running] : r.folders)
    if (running && running->state_ptr() == browser.state_ptr())
      running.reset();
}

void end_and_remove_all(std::chrono::steady_clock::time_point deadline) {
  auto& r = registry();
  std::lock_guard removing(r.removing);
  std::map<std::string, std::optional<process::Waiter>> folders;
  {
    std::lock_guard lock(r.mu);
    folders.swap(r.folders);
  }
  for (auto& [dir, browser] : folders) {
    if (browser)
      (void)end_browser(*browser, dir, deadline);
    remove_profile(dir);
  }
}

} // namespace tarn::browser::live_profiles

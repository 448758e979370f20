#include "live_profiles.hpp"

#include <map>
#include <mutex>

namespace tarn::browser::live_profiles {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::optional<process::Waiter>> folders;
};
Registry& registry() {
  static auto* r = new Registry; // used on the exit path, after static destructors may run
  return *r;
}

} // namespace

void add_folder(const std::string& dir) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.folders.try_emplace(dir);
}

void remove_folder(const std::string& dir) {
  auto& r = registry();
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

std::vector<Folder> take_all() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<Folder> out;
  for (auto& [dir, running] : r.folders)
    out.push_back({dir, std::move(running)});
  r.folders.clear();
  return out;
}

} // namespace tarn::browser::live_profiles

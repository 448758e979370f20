// The updater's state object: a set-once cell for the one UpdateManager, filled by the setup
// hook when the updater's configuration can be built.
#pragma once

#include <memory>
#include <mutex>

#include "tarn/update/manager.hpp"

namespace tarn::app {

class UpdateManagerState {
public:
  // Stores the manager unless one is stored already; false when it was.
  bool set(std::shared_ptr<update::UpdateManager> manager) {
    std::lock_guard lock(mutex_);
    if (manager_)
      return false;
    manager_ = std::move(manager);
    return true;
  }
  std::shared_ptr<update::UpdateManager> get() const {
    std::lock_guard lock(mutex_);
    return manager_;
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<update::UpdateManager> manager_;
};

} // namespace tarn::app

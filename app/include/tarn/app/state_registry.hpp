// The state registry: one object per type, registered once, looked up by type from any thread.
// Module state objects own their tables behind their own locks.
#pragma once

#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace tarn::app {

class StateRegistry {
public:
  // Registers `object` under its type. A second object of the same type is refused (false).
  template <class T> bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The registered object of type T, or null.
  template <class T> std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end())
      return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

} // namespace tarn::app

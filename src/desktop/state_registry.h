// The shell's state registry: one shared value per type, registered once and kept for the
// life of the process. Commands and the menu-bar code look their state up here by type.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace tidora {

class StateRegistry {
 public:
  // Registers `value` as the state of type T. When a T is already registered it stays and
  // `value` is dropped; the answer then is false.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered T, or null when none is.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The registry of the running desktop application (one per process, never destroyed).
StateRegistry& app_states();

}  // namespace tidora

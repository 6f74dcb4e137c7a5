// A value behind a mutex that remembers when a holder failed while holding it.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "core/error.h"

namespace tidora {

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // A guard dropped while an exception unwinds means the holder failed inside.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // The guard, or "internal" / poisoned-lock when a previous holder failed inside.
  Result<Guard> lock() {
    Guard guard(this);
    if (poisoned_) return std::unexpected(poisoned_lock_error());
    return Result<Guard>(std::move(guard));
  }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  // For tests and for callers that detect a broken invariant by other means.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tidora

// A mutex that guards one value and carries the name of its role.
//
// A thread that fails (an exception unwinds through it) while holding the
// guard leaves the mutex poisoned: every later lock reports the poisoning with
// the role name, so commands can refuse with "<role> is poisoned" and
// background threads can skip or degrade instead of working on a value that a
// failed writer may have left half-changed.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace desktop {

// The refusal of a lock whose last holder failed while holding it.
struct Poisoned {
  std::string_view role;  // e.g. "application model lock"; empty for unnamed slots
  std::string message() const { return std::string(role) + " is poisoned"; }
};

template <class T>
class RoleMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // More exceptions in flight than when the guard was taken: the holder is
      // being unwound, so whatever it was doing to the value is unfinished.
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RoleMutex;
    explicit Guard(RoleMutex* owner)
        : owner_(owner), lock_(owner->mutex_), uncaught_(std::uncaught_exceptions()) {}
    RoleMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  explicit RoleMutex(std::string_view role, T value = T{}) : role_(role), value_(std::move(value)) {}
  RoleMutex(const RoleMutex&) = delete;
  RoleMutex& operator=(const RoleMutex&) = delete;

  // Blocks until the mutex is free; a poisoned mutex is released again and reported.
  std::expected<Guard, Poisoned> lock() {
    Guard guard(this);
    if (poisoned_) return std::unexpected(Poisoned{role_});
    return guard;
  }

  // Blocks until the mutex is free and forgets an earlier holder's failure.
  // Only for a caller that replaces the guarded value wholesale, so nothing a
  // failed holder left half-changed is used again.
  Guard lock_clearing_poison() {
    Guard guard(this);
    poisoned_ = false;
    return guard;
  }

  // Takes the value without locking. Only for a destructor, when no other
  // thread can hold a reference any more.
  T& unguarded() { return value_; }

  std::string_view role() const { return role_; }
  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  std::string_view role_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

// A reference-counted role mutex, so a clone of the handle can outlive the
// object that created it (the product coordinator and background threads hold
// such clones).
template <class T>
using SharedRoleMutex = std::shared_ptr<RoleMutex<T>>;

template <class T>
SharedRoleMutex<T> make_shared_role_mutex(std::string_view role, T value = T{}) {
  return std::make_shared<RoleMutex<T>>(role, std::move(value));
}

}  // namespace desktop

// A capture task clock that moves only when the test moves it, and that can
// stop the task at its next reading until the test lets it go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "capture_task.hpp"

namespace desktop::testing {

class ManualCaptureClock final : public CaptureClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::unique_lock lock(mutex_);
    if (gate_armed_) {
      // This reading takes the gate; one armed later waits for a later reading.
      gate_armed_ = false;
      gate_reached_ = true;
      const std::uint64_t ticket = ++readings_stopped_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return readings_released_ >= ticket; });
    }
    return start_ + offset_;
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
  }

  // The next reading waits until `open_gate`.
  void arm_gate() {
    std::lock_guard lock(mutex_);
    gate_armed_ = true;
    gate_reached_ = false;
  }
  // True once a reading waits at the gate.
  bool wait_at_gate(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return gate_reached_; });
  }
  // Lets the waiting reading go on and stops the one after it.
  void pass_gate() {
    std::lock_guard lock(mutex_);
    readings_released_ = readings_stopped_;
    gate_armed_ = true;
    gate_reached_ = false;
    changed_.notify_all();
  }
  // Lets every waiting reading go on, and disarms a gate nobody reached.
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_armed_ = false;
    readings_released_ = readings_stopped_;
    changed_.notify_all();
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::nanoseconds offset_{0};
  mutable bool gate_armed_ = false;
  mutable bool gate_reached_ = false;
  mutable std::uint64_t readings_stopped_ = 0;
  std::uint64_t readings_released_ = 0;
};

}  // namespace desktop::testing

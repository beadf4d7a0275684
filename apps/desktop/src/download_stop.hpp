// How quitting reaches a model download. A transfer can take hours (a large
// model, or a host that sends its headers and then nothing until the long
// read bound runs out), so the process cannot simply wait for it: quitting
// asks every running installation to stop, which they notice within about a
// second, and then waits for them only within a short bound.
//
// Once a stop was asked for it stays asked for: an installation that starts
// afterwards refuses at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace desktop::model_download {

class StopSignal {
 public:
  void request_stop() { stop_.store(true); }

  // Read by the transfer callbacks, which libcurl calls about once a second
  // even while nothing arrives.
  bool stop_requested() const { return stop_.load(); }

  // Waits until no installation holds a `Running` of this signal, at most
  // `bound`; true when none does.
  bool wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return running_ == 0; });
  }

  // Held by an installation for its whole run.
  class Running {
   public:
    explicit Running(StopSignal* signal) : signal_(signal) {
      if (signal_ == nullptr) return;
      std::lock_guard lock(signal_->mutex_);
      ++signal_->running_;
    }
    ~Running() {
      if (signal_ == nullptr) return;
      {
        std::lock_guard lock(signal_->mutex_);
        --signal_->running_;
      }
      signal_->changed_.notify_all();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    StopSignal* signal_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stop_{false};
  int running_ = 0;
};

}  // namespace desktop::model_download

#include "Core/serial_queue.hpp"

#include <time.h>

#include <algorithm>
#include <future>

#include "thread.hpp"

namespace kestrix {

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {
bool later(const auto& a, const auto& b) {
  return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
}
}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = session_core::thread::spawn_named(label_, [this, &started] {
    started.set_value(std::this_thread::get_id());
    run();
  });
  thread_id_ = id.get();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ready_.clear();
    delayed_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_id_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ready_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void SerialQueue::async_at(std::uint64_t deadline_ns, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    delayed_.push_back({deadline_ns, sequence_++, std::move(work)});
    std::push_heap(delayed_.begin(), delayed_.end(), [](const auto& a, const auto& b) { return later(a, b); });
  }
  cv_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  async([&] {
    work();
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mutex);
  // The queue only stops when its owner is destroyed, which cannot happen while
  // the owner is inside one of its own synchronous operations.
  done_cv.wait(lock, [&] { return done; });
}

bool SerialQueue::is_current() const { return std::this_thread::get_id() == thread_id_; }

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    const std::uint64_t now = monotonic_ns();
    if (!delayed_.empty() && delayed_.front().deadline <= now) {
      std::pop_heap(delayed_.begin(), delayed_.end(), [](const auto& a, const auto& b) { return later(a, b); });
      auto work = std::move(delayed_.back().work);
      delayed_.pop_back();
      ready_.push_back(std::move(work));
      continue;
    }
    if (!ready_.empty()) {
      auto work = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      session_core::thread::run_guarded(work);
      lock.lock();
      continue;
    }
    if (delayed_.empty()) {
      cv_.wait(lock);
    } else {
      const std::uint64_t wait = delayed_.front().deadline - now;
      cv_.wait_for(lock, std::chrono::nanoseconds(wait));
    }
  }
}

std::shared_ptr<RepeatingTimer> SerialQueue::schedule_timer(std::uint64_t first_deadline_ns,
                                                            std::uint64_t interval_ns,
                                                            std::function<void()> handler) {
  auto timer = std::make_shared<RepeatingTimer>();
  timer->queue_ = this;
  timer->interval_ns_ = interval_ns;
  timer->handler_ = std::move(handler);
  timer->arm(first_deadline_ns);
  return timer;
}

void RepeatingTimer::cancel() {
  std::function<void()> old;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    old = std::move(handler_);
    handler_ = nullptr;
  }
}

void RepeatingTimer::arm(std::uint64_t deadline) {
  std::weak_ptr<RepeatingTimer> weak = weak_from_this();
  queue_->async_at(deadline, [weak] {
    if (auto self = weak.lock()) self->fire();
  });
}

void RepeatingTimer::fire() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    handler = handler_;
  }
  // Re-arm first so a slow handler does not shift the schedule.
  arm(monotonic_ns() + interval_ns_);
  if (handler) handler();
}

}  // namespace kestrix

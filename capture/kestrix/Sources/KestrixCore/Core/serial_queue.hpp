// A serial work queue on one named thread, with delayed work and repeating
// timers on the monotonic clock. Everything a coordinator changes runs here,
// one step at a time, in submission order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrix {

// CLOCK_MONOTONIC in nanoseconds.
std::uint64_t monotonic_ns();

class RepeatingTimer;

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // drops pending work and joins the thread (detaches when called on it)
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `work` and returns at once.
  void async(std::function<void()> work);
  // Queues `work` to run no earlier than the monotonic time `deadline_ns`.
  void async_at(std::uint64_t deadline_ns, std::function<void()> work);
  // Runs `work` on the queue and waits for it. Must not be called on the queue.
  void sync(const std::function<void()>& work);
  // True on the queue's own thread.
  bool is_current() const;

  // A timer firing `handler` on this queue first at `first_deadline_ns`, then
  // every `interval_ns`, until it is cancelled.
  std::shared_ptr<RepeatingTimer> schedule_timer(std::uint64_t first_deadline_ns,
                                                 std::uint64_t interval_ns,
                                                 std::function<void()> handler);

 private:
  struct Delayed {
    std::uint64_t deadline;
    std::uint64_t sequence;
    std::function<void()> work;
  };
  // Shared with the thread, so that a queue destroyed from its own thread (the
  // last owner let go inside a queued step) never leaves the thread running
  // on freed state.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> ready;
    std::vector<Delayed> delayed;  // min-heap on (deadline, sequence)
    std::uint64_t sequence = 0;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id thread_id_;
};

class RepeatingTimer : public std::enable_shared_from_this<RepeatingTimer> {
 public:
  // Empties the handler and stops further firings.
  void cancel();

 private:
  friend class SerialQueue;
  void fire();
  void arm(std::uint64_t deadline);

  SerialQueue* queue_ = nullptr;
  std::uint64_t interval_ns_ = 0;
  std::mutex mutex_;
  std::function<void()> handler_;
  bool cancelled_ = false;
};

}  // namespace kestrix

/*
 * Runs queued work one step at a time on a single spawned thread. async and async_at push work
 * under the shared State mutex and wake the thread, which moves due delayed items into the ready
 * deque and runs ready items with the lock released. Delayed items form a heap ordered by deadline
 * and then by submission sequence, so items with equal deadlines run in submission order. The
 * destructor marks the state stopping and takes all pending work out; the thread holds its own
 * reference to State. A repeating timer re-posts itself through async_at holding only a weak
 * reference, so a timer that is dropped or cancelled stops firing.
 */
#include "Core/serial_queue.hpp"

#include <time.h>

#include <algorithm>
#include <future>

#include "thread.hpp"

namespace kestrix {

// Seconds and nanoseconds folded into one count; for example 2 s and 5 ns give 2000000005.
std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {
// The std heap functions keep the comparator's largest element at the front, so "greater than"
// leaves the earliest deadline there. Ties go to the lower sequence: with equal deadlines and
// sequences 3 and 4, item 3 comes first.
bool later(const auto& a, const auto& b) {
  return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
}
}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  // The constructor blocks on the future until the new thread reports its id, so is_current and
  // the destructor's self-check see the real id. The captured reference to `started` stays valid
  // because id.get() waits for set_value.
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = session_core::thread::spawn_named(label_, [state = state_, &started] {
    started.set_value(std::this_thread::get_id());
    run(state);
  });
  thread_id_ = id.get();
}

SerialQueue::~SerialQueue() {
  std::deque<std::function<void()>> dropped_ready;
  std::vector<Delayed> dropped_delayed;
  {
    std::lock_guard lock(state_->mutex);
    // From here async and async_at drop new work, and run returns at its next check; a step
    // already running finishes first.
    state_->stopping = true;
    dropped_ready.swap(state_->ready);
    dropped_delayed.swap(state_->delayed);
  }
  state_->cv.notify_all();
  if (thread_.joinable()) {
    // A queued step that releases the last owner runs the destructor on the queue's own thread,
    // where join would wait on itself. Detaching instead lets the thread see stopping and exit,
    // with State kept alive by its own shared_ptr.
    if (std::this_thread::get_id() == thread_id_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Dropped work is destroyed here, outside the lock: its captures may own
  // objects whose destructors use other queues.
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->ready.push_back(std::move(work));
  }
  state_->cv.notify_one();
}

void SerialQueue::async_at(std::uint64_t deadline_ns, std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->delayed.push_back({deadline_ns, state_->sequence++, std::move(work)});
    std::push_heap(state_->delayed.begin(), state_->delayed.end(),
                   [](const auto& a, const auto& b) { return later(a, b); });
  }
  state_->cv.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  // Called on the queue's own thread this waits forever, because the queued step can only run
  // after the current one returns.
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

void SerialQueue::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->stopping) return;
    const std::uint64_t now = monotonic_ns();
    // Due delayed work goes to the back of ready, so it runs after work that was queued for
    // immediate running before it.
    if (!state->delayed.empty() && state->delayed.front().deadline <= now) {
      std::pop_heap(state->delayed.begin(), state->delayed.end(),
                    [](const auto& a, const auto& b) { return later(a, b); });
      auto work = std::move(state->delayed.back().work);
      state->delayed.pop_back();
      state->ready.push_back(std::move(work));
      continue;
    }
    if (!state->ready.empty()) {
      auto work = std::move(state->ready.front());
      state->ready.pop_front();
      // The lock is released while work runs, so other threads and the work itself can queue more.
      lock.unlock();
      session_core::thread::run_guarded(work);
      work = nullptr;  // captures released before the lock is taken again
      lock.lock();
      continue;
    }
    if (state->delayed.empty()) {
      state->cv.wait(lock);
    } else {
      // No underflow here, because the check above established deadline > now. For example, a
      // deadline 5 ms ahead waits up to 5000000 ns; a notify or spurious wake simply loops and
      // rechecks.
      const std::uint64_t wait = state->delayed.front().deadline - now;
      state->cv.wait_for(lock, std::chrono::nanoseconds(wait));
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
  // The old handler is moved out and destroyed after the lock is released, so its captures'
  // destructors do not run under mutex_. A firing already queued finds cancelled_ and returns
  // without re-arming.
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
    // The handler is copied under the lock and run outside it, so a handler may call cancel
    // itself.
    handler = handler_;
  }
  // Re-arm first so a slow handler does not shift the schedule.
  arm(monotonic_ns() + interval_ns_);
  // With a 10 ms interval and a 3 ms handler, the next firing is due 10 ms after this one started,
  // not 13 ms.
  if (handler) handler();
}

}  // namespace kestrix

/*
 * Provides two thread hosts built on a mutex, a condition variable and a deque. `SerialExecutor`
 * runs posted closures one at a time on one thread. `TaskRuntime` grows a pool of workers on
 * demand, up to a cap. In both, destruction sets `stopping_` and wakes every thread, and a thread
 * exits only once the queue is empty, so queued work still runs. Both pass each closure to
 * `run_guarded`.
 */
#include "executors.hpp"

#include "thread.hpp"

namespace desktop {

SerialExecutor::SerialExecutor(std::string thread_name)
    : thread_(session_core::thread::spawn_named(std::move(thread_name), [this] { run(); })) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialExecutor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

bool SerialExecutor::on_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialExecutor::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The thread returns only when it is stopping and nothing is queued; work posted before
      // destruction still runs.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    session_core::thread::run_guarded(work);
  }
}

TaskRuntime::TaskRuntime(std::size_t max_threads, std::string thread_name)
    : max_threads_(max_threads == 0 ? 1 : max_threads), thread_name_(std::move(thread_name)) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // A thread is added only when queued tasks outnumber idle workers and the cap allows it. With 0
  // idle and 1 queued, one thread starts and picks that task up with no notify. Threads never
  // retire.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.push_back(session_core::thread::spawn_named(thread_name_, [this] { worker(); }));
  } else {
    wake_.notify_one();
  }
}

void TaskRuntime::worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // `idle_` counts workers inside the wait, which is what `spawn` compares against the queue
      // length.
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    session_core::thread::run_guarded(task);
  }
}

}  // namespace desktop

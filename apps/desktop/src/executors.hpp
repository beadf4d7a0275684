// Where work runs: the main (event-loop) thread, reached by posting closures,
// and the asynchronous task runtime for commands that may block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desktop {

// Posts closures to the thread that runs the shell's event loop. The GTK
// front end posts into the GLib main context; the loopback bridge and the
// tests use a SerialExecutor.
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  // Runs `work` later on the main thread, in posting order. Never blocks.
  virtual void post(std::function<void()> work) = 0;
  // True when called on the main thread.
  virtual bool on_main_thread() const = 0;
};

// One named thread that runs posted closures one after another. An escaping
// exception is reported to the panic hook and the thread goes on.
class SerialExecutor final : public MainExecutor {
 public:
  explicit SerialExecutor(std::string thread_name = "shell-main");
  // Runs what was already posted, then stops the thread.
  ~SerialExecutor() override;
  void post(std::function<void()> work) override;
  bool on_main_thread() const override;

 private:
  void run();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs blocking tasks on named worker threads, one task per thread at a time,
// with at most `max_threads` threads; further tasks wait in order. Several
// commands block for minutes (a device-owner prompt, a helper process), so a
// small fixed pool would let them starve the rest.
class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t max_threads = 32, std::string thread_name = "ipc-task");
  // Finishes every task already spawned, then joins the threads.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Never blocks. An escaping exception is reported to the panic hook.
  void spawn(std::function<void()> task);

 private:
  void worker();
  const std::size_t max_threads_;
  const std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace desktop

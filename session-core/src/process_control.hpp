// The part of an owned worker that several threads share, and the one stop of
// its process group.
//
// `ProcessControl` holds the worker's non-blocking standard input, the write end
// of its liveness pipe, the child handle and the state of the group's stop. It is
// shared (std::shared_ptr) by the owner, the two reading threads and the cleanup
// thread, and lives as long as its last holder.
//
// The stop is started once (`begin_cleanup`) on a detached thread that holds its
// own share: SIGTERM to the group, close standard input and the liveness writer,
// wait the grace, SIGKILL, wait max(grace, 250 ms), reap. The child is reaped at
// every 10 ms poll, so a worker that died is never counted as a member of its
// own group. When the cleanup has ended (with or without success) it signals the
// readers' cancel descriptor: a reader blocked on a pipe that a stray descendant
// still holds open then ends too, so the owner can always join it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "fsx.hpp"
#include "protocol.hpp"
#include "spawn.hpp"
#include "storage.hpp"

namespace session_core::supervision {

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;
using Duration = std::chrono::nanoseconds;

// How often a stop polls the group, and the longest slice a blocked write waits
// before it looks at the stop flag again.
inline constexpr std::chrono::milliseconds kGroupPollInterval{10};
inline constexpr std::chrono::milliseconds kWriteSlice{50};
// The least time given to a group to vanish after SIGKILL.
inline constexpr std::chrono::milliseconds kMinKillWait{250};

// The error of every operation on an owned worker.
struct SupervisionError {
  enum class Kind {
    ExecutableMissing,    // "worker executable is missing"
    ReadyTimeout,         // "worker readiness timed out"
    ExitedBeforeReady,    // "worker exited before readiness"
    ExitedDuringRequest,  // "worker exited before completing its request"
    DeadlineExceeded,     // "worker request exceeded its deadline"
    StderrLimit,          // "worker standard error exceeded its byte limit"
    Cleanup,              // "worker cleanup failed: " + the I/O error
    ProtocolUnavailable,  // "worker protocol is not ready or is no longer usable"
    Protocol,             // the protocol error's text
    Io,                   // the I/O error's text
  };
  Kind kind = Kind::Io;
  protocol::ProtocolError protocol = protocol::ProtocolError::MalformedFrame;  // for Protocol
  storage::IoError io = storage::IoError::other({});                          // for Cleanup, Io

  static SupervisionError of(Kind kind) { return SupervisionError{.kind = kind}; }
  static SupervisionError of_protocol(protocol::ProtocolError error) {
    return SupervisionError{.kind = Kind::Protocol, .protocol = error};
  }
  static SupervisionError cleanup(storage::IoError error) {
    return SupervisionError{Kind::Cleanup, {}, std::move(error)};
  }
  static SupervisionError of_io(storage::IoError error) {
    return SupervisionError{Kind::Io, {}, std::move(error)};
  }
  friend bool operator==(const SupervisionError&, const SupervisionError&) = default;
};
// The text callers report; a carried I/O error shows as
// storage::display_with_os_error_number gives it.
std::string display(const SupervisionError& error);

struct WriteOutcome {
  enum class Kind { Written, DeadlinePassed, Failed };
  Kind kind = Kind::Written;
  std::optional<storage::IoError> error;  // set for Failed
};

enum class GroupExit { Exited, StillPresent };

// Polls every 10 ms until the group `pgid` is gone or `limit` has passed. Each
// poll first reaps `child` if it has exited, then probes the group with signal 0
// (ESRCH: gone; EPERM: present).
storage::IoResult<GroupExit> wait_for_group_exit(spawn::Child& child, pid_t pgid, Duration limit);

class ProcessControl : public std::enable_shared_from_this<ProcessControl> {
 public:
  // `child` leads its own group; `stdin_writer` must already be non-blocking.
  // Fails only when the readers' cancel descriptor cannot be made.
  static storage::IoResult<std::shared_ptr<ProcessControl>> create(
      spawn::Child child, fsx::UniqueFd stdin_writer, fsx::UniqueFd liveness_writer);
  ~ProcessControl();
  ProcessControl(const ProcessControl&) = delete;
  ProcessControl& operator=(const ProcessControl&) = delete;

  pid_t pid() const { return pid_; }
  pid_t process_group_id() const { return pid_; }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  // Writes all of `bytes` to standard input, never blocking past `deadline` and
  // giving up within about 50 ms once a stop has begun.
  WriteOutcome write_until(std::string_view bytes, Instant deadline);

  // Starts the one stop of the group on a detached thread and returns at once.
  // Only the first call does anything; its grace and `sigterm_first` hold.
  void begin_cleanup(bool sigterm_first, Duration grace);
  // The stop itself. Runs on the cleanup thread (tests may call it directly on a
  // control block whose cleanup was never begun).
  storage::IoResult<void> cleanup_process_group(bool sigterm_first, Duration grace);

  // Blocks until the cleanup has finished; the failure it recorded, if any.
  std::optional<storage::IoError> wait_cleanup_finished();
  bool cleanup_finished() const;
  // The recorded failure, if any.
  std::optional<storage::IoError> cleanup_failure() const;
  // `Cleanup` with the recorded failure, or nothing.
  std::optional<SupervisionError> cleanup_failure_error() const;
  // Records `error` as the cleanup's failure unless one is recorded already.
  void record_cleanup_failure(const storage::IoError& error);

  // Readable once the cleanup has ended; readers poll it beside their pipe.
  int reader_cancel_fd() const { return cancel_.get(); }

 private:
  ProcessControl(spawn::Child child, fsx::UniqueFd stdin_writer, fsx::UniqueFd liveness_writer,
                 fsx::UniqueFd cancel);
  WriteOutcome write_locked(int fd, std::string_view bytes, Instant deadline);
  void cancel_readers();

  const pid_t pid_;
  std::atomic<bool> shutting_down_{false};

  std::mutex stdin_mutex_;  // "worker stdin lock"
  fsx::UniqueFd stdin_;

  std::mutex liveness_mutex_;  // "liveness writer lock"
  fsx::UniqueFd liveness_writer_;

  mutable std::mutex cleanup_mutex_;  // "cleanup state lock"
  std::condition_variable cleanup_done_;
  std::optional<storage::IoError> cleanup_failure_;
  bool cleanup_finished_ = false;

  std::mutex child_mutex_;  // "worker child lock"
  spawn::Child child_;

  fsx::UniqueFd cancel_;  // eventfd
};

}  // namespace session_core::supervision

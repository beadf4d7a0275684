/*
 * Turns supervision errors into report text and runs the single stop of a worker's process group.
 * Writes to the worker's non-blocking standard input loop under `stdin_mutex_`, checking the
 * shutting-down flag and the deadline between attempts and polling in short slices while the pipe
 * is full. `begin_cleanup` raises that flag once and hands the stop to a detached thread holding
 * its own `shared_ptr`. That thread signals the group, closes standard input and the liveness
 * writer, waits for the group to vanish, and reaps the child. It then bumps the eventfd so blocked
 * readers wake, and finally publishes the outcome under `cleanup_mutex_` for
 * `wait_cleanup_finished`.
 */
#include "process_control.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "thread.hpp"

namespace session_core::supervision {

using storage::IoError;
using storage::IoResult;

namespace {

// Every refusal caused by a stop or a closed standard input uses this one kind, so callers can
// treat them alike.
IoError broken_pipe(std::string text) { return IoError::custom(IoError::BrokenPipe, std::move(text)); }

bool passed(Instant deadline) { return MonotonicClock::now() >= deadline; }

// Used when the cleanup thread cannot start: `cleanup_finished_` would then never be set and
// `wait_cleanup_finished` would block forever, so the process aborts instead.
[[noreturn]] void fatal(std::string_view text) {
  thread::report_panic(text);
  std::abort();
}

}  // namespace

std::string display(const SupervisionError& error) {
  using Kind = SupervisionError::Kind;
  // Each enumerator returns inside the switch; the return after it only serves a `Kind` value
  // outside the listed ones, for example one cast from an integer.
  switch (error.kind) {
    case Kind::ExecutableMissing:
      return "worker executable is missing";
    case Kind::ReadyTimeout:
      return "worker readiness timed out";
    case Kind::ExitedBeforeReady:
      return "worker exited before readiness";
    case Kind::ExitedDuringRequest:
      return "worker exited before completing its request";
    case Kind::DeadlineExceeded:
      return "worker request exceeded its deadline";
    case Kind::StderrLimit:
      return "worker standard error exceeded its byte limit";
    case Kind::Cleanup:
      return "worker cleanup failed: " + storage::display_with_os_error_number(error.io);
    case Kind::ProtocolUnavailable:
      return "worker protocol is not ready or is no longer usable";
    case Kind::Protocol:
      return std::string(protocol::display(error.protocol));
    case Kind::Io:
      return storage::display_with_os_error_number(error.io);
  }
  return storage::display_with_os_error_number(error.io);
}

// The end time is fixed once, and each pass reaps, probes, then checks the clock, so one probe
// always runs even with a zero limit. Example: with a 25 ms limit, probes run at about 0, 10, 20
// and 30 ms, and the pass at 30 ms returns StillPresent if the group remains.
IoResult<GroupExit> wait_for_group_exit(spawn::Child& child, pid_t pgid, Duration limit) {
  const Instant end = MonotonicClock::now() + limit;
  for (;;) {
    // Reaping first matters: a dead but unreaped worker is a zombie, and a zombie
    // still counts as a member of its group.
    if (auto reaped = child.try_wait(); !reaped) return std::unexpected(IoError::from_code(reaped.error()));
    // A negative pid addresses the whole group, and signal 0 only tests delivery. EPERM means some
    // member exists but cannot be signalled, so it counts as present and polling goes on.
    if (kill(-pgid, 0) != 0) {
      if (errno == ESRCH) return GroupExit::Exited;
      if (errno != EPERM) return std::unexpected(IoError::from_errno(errno));
    }
    if (MonotonicClock::now() >= end) return GroupExit::StillPresent;
    std::this_thread::sleep_for(kGroupPollInterval);
  }
}

IoResult<std::shared_ptr<ProcessControl>> ProcessControl::create(
    spawn::Child child, fsx::UniqueFd stdin_writer, fsx::UniqueFd liveness_writer) {
  // The counter starts at zero, so it is not readable until `cancel_readers` writes. Close-on-exec
  // keeps the descriptor out of later exec'd programs.
  int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel < 0) return std::unexpected(IoError::from_errno(errno));
  // Plain `new` is used because the constructor is private and `make_shared` could not reach it.
  return std::shared_ptr<ProcessControl>(new ProcessControl(
      std::move(child), std::move(stdin_writer), std::move(liveness_writer), fsx::UniqueFd(cancel)));
}

ProcessControl::ProcessControl(spawn::Child child, fsx::UniqueFd stdin_writer,
                               fsx::UniqueFd liveness_writer, fsx::UniqueFd cancel)
    : pid_(child.pid()),
      stdin_(std::move(stdin_writer)),
      liveness_writer_(std::move(liveness_writer)),
      child_(std::move(child)),
      cancel_(std::move(cancel)) {}

ProcessControl::~ProcessControl() = default;

// The deadline is checked first, so an expired deadline reports DeadlinePassed even during a stop.
// The lock is held for the whole write, so two commands' bytes never interleave and cleanup cannot
// close the descriptor mid-write.
WriteOutcome ProcessControl::write_until(std::string_view bytes, Instant deadline) {
  if (passed(deadline)) return WriteOutcome{WriteOutcome::Kind::DeadlinePassed, std::nullopt};
  if (shutting_down()) {
    return WriteOutcome{WriteOutcome::Kind::Failed, broken_pipe("worker is shutting down")};
  }
  std::lock_guard lock(stdin_mutex_);
  // Empty once `cleanup_process_group` has reset it.
  if (!stdin_) {
    return WriteOutcome{WriteOutcome::Kind::Failed, broken_pipe("worker stdin is closed")};
  }
  return write_locked(stdin_.get(), bytes, deadline);
}

WriteOutcome ProcessControl::write_locked(int fd, std::string_view bytes, Instant deadline) {
  auto failed = [](IoError error) { return WriteOutcome{WriteOutcome::Kind::Failed, std::move(error)}; };
  const WriteOutcome deadline_passed{WriteOutcome::Kind::DeadlinePassed, std::nullopt};
  // Partial writes shrink the view. Example: for 100 bytes, a write of 64 leaves 36 bytes for the
  // next pass, which first re-checks the stop flag and the deadline.
  while (!bytes.empty()) {
    if (shutting_down()) return failed(broken_pipe("worker stopped while writing a command"));
    if (passed(deadline)) return deadline_passed;
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A zero return for a non-empty buffer would otherwise loop without progress, so it counts as
    // a failure.
    if (n == 0) return failed(IoError::custom(IoError::WriteZero, "worker stdin accepted zero bytes"));
    if (errno == EINTR) continue;
    // Because the descriptor is non-blocking, EAGAIN or EWOULDBLOCK means the pipe is full rather
    // than broken.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(IoError::from_errno(errno));

    // The pipe is full: wait for room in slices, so a stop is noticed quickly.
    for (;;) {
      if (shutting_down()) return failed(broken_pipe("worker stopped while waiting to write"));
      auto now = MonotonicClock::now();
      if (now >= deadline) return deadline_passed;
      // The remaining time is truncated to whole milliseconds and capped at 50 ms. The floor of 1
      // keeps a sub-millisecond remainder from becoming `poll(…, 0)`: 0.4 ms left casts to 0 and
      // is raised to 1.
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      auto slice = std::min<std::chrono::milliseconds>(remaining, kWriteSlice);
      int timeout = std::max<int>(1, static_cast<int>(slice.count()));
      pollfd pfd{fd, POLLOUT, 0};
      int r = poll(&pfd, 1, timeout);
      // A timed-out slice just re-checks the stop flag and the deadline.
      if (r == 0) continue;
      if (r < 0) {
        if (errno == EINTR) continue;
        return failed(IoError::from_errno(errno));
      }
      // POLLHUP or POLLERR means the read end is gone, so further writes cannot succeed.
      if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return failed(broken_pipe("worker stdin closed while waiting to write"));
      }
      // Room has appeared, so control returns to the outer loop to retry `write`.
      if (pfd.revents & POLLOUT) break;
    }
  }
  return WriteOutcome{WriteOutcome::Kind::Written, std::nullopt};
}

// The exchange lets only the first caller through; later calls return at once and their arguments
// are ignored.
void ProcessControl::begin_cleanup(bool sigterm_first, Duration grace) {
  if (shutting_down_.exchange(true, std::memory_order_acq_rel)) return;
  // The thread keeps its own share: the owner may drop the control block while
  // the stop is still running.
  std::shared_ptr<ProcessControl> self = shared_from_this();
  try {
    // `std::thread` reports a failure to start by throwing `std::system_error`, which is caught
    // below.
    std::thread([self, sigterm_first, grace] {
      thread::set_current_name("worker-cleanup");
      std::optional<IoError> failure;
      bool ok = thread::run_guarded([&] {
        auto result = self->cleanup_process_group(sigterm_first, grace);
        if (!result) failure = result.error();
      });
      // A false result from `run_guarded` with no I/O failure recorded still has to surface as a
      // failure, so a generic one is made.
      if (!ok && !failure) failure = IoError::other("worker cleanup panicked");
      // Readers end now even if a stray descendant still holds a pipe.
      self->cancel_readers();
      {
        std::lock_guard lock(self->cleanup_mutex_);
        // The first failure wins: one stored earlier through `record_cleanup_failure` is kept.
        if (failure && !self->cleanup_failure_) self->cleanup_failure_ = std::move(failure);
        self->cleanup_finished_ = true;
      }
      self->cleanup_done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// Signal failures are remembered but do not halt escalation; they are returned only if the group
// outlives the wait after SIGKILL. Example: with grace 100 ms and `sigterm_first` false, the stop
// waits 100 ms, sends SIGTERM, waits 100 ms, sends SIGKILL and waits 250 ms.
IoResult<void> ProcessControl::cleanup_process_group(bool sigterm_first, Duration grace) {
  std::optional<IoError> term_error;
  std::optional<IoError> kill_error;
  auto send = [this](int signal, std::optional<IoError>& remembered) {
    if (auto r = spawn::signal_group(pid_, signal); !r) remembered = IoError::from_code(r.error());
  };

  if (sigterm_first) send(SIGTERM, term_error);
  {
    // Taking this lock waits out any write in progress, which returns within about one 50 ms slice
    // because the stop flag is already set. Closing the descriptor gives the worker end-of-file on
    // its input.
    std::lock_guard lock(stdin_mutex_);
    stdin_.reset();
  }
  {
    std::lock_guard lock(liveness_mutex_);
    liveness_writer_.reset();
  }

  // Held through all the waits below, so the child handle is touched by one thread only while the
  // stop runs.
  std::lock_guard child_lock(child_mutex_);
  // If `try_wait` reports no exit status yet, it falls back to a blocking `wait`.
  auto reap = [this]() -> IoResult<void> {
    auto status = child_.try_wait();
    if (!status) return std::unexpected(IoError::from_code(status.error()));
    if (!*status) {
      if (auto waited = child_.wait(); !waited) {
        return std::unexpected(IoError::from_code(waited.error()));
      }
    }
    return {};
  };

  if (!sigterm_first) {
    auto first = wait_for_group_exit(child_, pid_, grace);
    if (!first) return std::unexpected(first.error());
    if (*first == GroupExit::Exited) return reap();
    send(SIGTERM, term_error);
  }

  auto after_term = wait_for_group_exit(child_, pid_, grace);
  if (!after_term) return std::unexpected(after_term.error());
  if (*after_term == GroupExit::Exited) return reap();

  send(SIGKILL, kill_error);
  // Even a short grace gets at least 250 ms here: a grace of 100 ms becomes 250 ms, while 400 ms
  // stays 400 ms.
  auto after_kill = wait_for_group_exit(child_, pid_, std::max<Duration>(grace, kMinKillWait));
  if (!after_kill) return std::unexpected(after_kill.error());
  if (*after_kill == GroupExit::Exited) return reap();
  // A SIGKILL error is reported before a SIGTERM error; with neither, the result is a timeout.
  if (kill_error) return std::unexpected(*kill_error);
  if (term_error) return std::unexpected(*term_error);
  return std::unexpected(IoError::custom(IoError::TimedOut, "owned process group did not exit after SIGKILL"));
}

std::optional<IoError> ProcessControl::wait_cleanup_finished() {
  std::unique_lock lock(cleanup_mutex_);
  // The predicate covers spurious wakeups and the case where cleanup finished before this call.
  cleanup_done_.wait(lock, [this] { return cleanup_finished_; });
  return cleanup_failure_;
}

bool ProcessControl::cleanup_finished() const {
  std::lock_guard lock(cleanup_mutex_);
  return cleanup_finished_;
}

std::optional<IoError> ProcessControl::cleanup_failure() const {
  std::lock_guard lock(cleanup_mutex_);
  return cleanup_failure_;
}

std::optional<SupervisionError> ProcessControl::cleanup_failure_error() const {
  auto failure = cleanup_failure();
  if (!failure) return std::nullopt;
  return SupervisionError::cleanup(std::move(*failure));
}

void ProcessControl::record_cleanup_failure(const IoError& error) {
  std::lock_guard lock(cleanup_mutex_);
  if (!cleanup_failure_) cleanup_failure_ = error;
}

void ProcessControl::cancel_readers() {
  std::uint64_t one = 1;
  // An eventfd write only fails when the counter would overflow; it is then
  // readable anyway.
  [[maybe_unused]] ssize_t n = ::write(cancel_.get(), &one, sizeof one);
}

}  // namespace session_core::supervision

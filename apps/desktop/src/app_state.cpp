/*
 * Carries out the stop protocol for worker groups and the ordered teardown of the application
 * state. It also holds the shared helpers for diagnostics, digests, the clock and slot tests. A
 * stopper first closes the `RunningWorkerGroup`, which stops any published group, then empties the
 * worker slot and waits on the child outside the slot's lock.
 */
#include "app_state.hpp"

#include <fcntl.h>

#include "digest.hpp"
#include "fsx.hpp"

namespace desktop {
namespace {

}  // namespace

// The closed test and the store share one critical section. Either `close` finds this group in
// `control_` and stops it, or this call sees `closed_` and stops it itself, so no group escapes a
// close.
bool RunningWorkerGroup::publish(std::shared_ptr<session_core::supervision::ProcessControl> control,
                                 std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    if (control) control->begin_cleanup(true, grace);
    return false;
  }
  control_ = std::move(control);
  return true;
}

// Pointers are compared, so a guard withdraws only its own group and never one published after it.
void RunningWorkerGroup::withdraw(const std::shared_ptr<session_core::supervision::ProcessControl>& control) {
  std::lock_guard lock(mutex_);
  if (control_ == control) control_.reset();
}

// The group is taken out under the lock, but its cleanup begins after the lock is released.
void RunningWorkerGroup::close(std::chrono::milliseconds grace) {
  std::shared_ptr<session_core::supervision::ProcessControl> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    running = std::move(control_);
  }
  // Only begins the stop: its cleanup thread does the waiting.
  if (running) running->begin_cleanup(true, grace);
}

void RunningWorkerGroup::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

bool RunningWorkerGroup::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<std::string> stop_worker_now(const WorkerSlot& slot, RunningWorkerGroup& running, bool reopen,
                                           std::chrono::milliseconds grace) {
  // Closing first ends a request that holds the slot's lock; otherwise `lock()` below could wait
  // for that whole request.
  running.close(grace);
  std::optional<session_core::supervision::OwnedChild> child;
  {
    auto guard = slot->lock();
    // A poisoned slot gives no guard and is skipped.
    if (guard) {
      // The child is moved out and the slot left empty. The wait below then runs without the
      // slot's lock.
      child = std::move(**guard);
      (*guard)->reset();
    }
  }
  // The group is reopened before the child's stop is waited for.
  if (reopen) running.reopen();
  if (!child) return std::nullopt;
  auto stopped = child->stop_and_wait(grace);
  // For example, a failed wait is returned as its OS error text; success and an empty slot both
  // give nullopt.
  if (!stopped) return session_core::storage::display_with_os_error_number(stopped.error());
  return std::nullopt;
}

ApplicationState::ApplicationState(DiagnosticWriter diagnostics, const session_core::clock::Clock& clock)
    : diagnostics_(std::move(diagnostics)), clock_(clock) {}

ApplicationState::~ApplicationState() {
  // Both groups are told to stop before either stop is waited for.
  transcription_worker_running->close();
  worker_running->close();
  (void)stop_worker_now(transcription_worker, *transcription_worker_running, false);
  (void)stop_worker_now(worker, *worker_running, false);

  // The retention executor holds no worker; it is stopped and joined before
  // anything its pass reads goes away.
  if (!retention_executor.is_poisoned()) retention_executor.unguarded().reset();

  // Nothing else can reach the state any more, so these two are taken
  // without locking; a poisoned slot is still skipped, its value is suspect.
  if (!transcription_executor.is_poisoned()) {
    if (auto control = std::move(transcription_executor.unguarded())) {
      // The stop flag is set before the join, so the executor thread can see it and return.
      control->stop->store(true, std::memory_order_release);
      if (control->thread.joinable()) control->thread.join();
    }
    transcription_executor.unguarded().reset();
  }
  if (!retained_audio_playback.is_poisoned()) {
    if (auto playback = std::move(retained_audio_playback.unguarded())) {
      playback->stop();
    }
  }
}

std::expected<std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination>, std::string>
ApplicationState::meeting_storage_coordination() {
  auto guard = storage_coordination->lock();
  // An empty pointer in the slot and a poisoned lock both give the same error text.
  if (!guard || !**guard) return std::unexpected(std::string(kWriterLockUnavailable));
  return (**guard)->coordination();
}

void invalidate_note_generation_admission(RoleMutex<NoteGenerationAdmission>& admission) {
  if (auto guard = admission.lock()) **guard = NoteGenerationAdmission{};
}

void write_diagnostic(ApplicationState& state, std::string_view code, std::string_view detail) {
  // A poisoned lock panics here, and the lock stays held through the writer call below.
  auto guard = lock_or_panic(*state.storage_context);
  if (!guard->has_value() || !state.diagnostic_writer()) return;
  state.diagnostic_writer()((*guard)->diagnostics_dir, code, detail);
}

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  // A relative path is resolved against the current directory.
  auto fd = session_core::fsx::open_at(AT_FDCWD, path.string(), O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return session_core::digest::sha256_fd_hex(fd->get(), session_core::digest::kMeetingChunk);
}

std::uint64_t now_epoch_seconds(const session_core::clock::Clock& clock) {
  const std::int64_t seconds = clock.now_unix_seconds();
  // A negative reading, such as -5, gives 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool sitting_task_active(ApplicationState& state) {
  auto guard = state.sitting_task.lock();
  // A poisoned slot counts as active.
  if (!guard) return true;
  return (*guard)->has_value();
}

std::optional<std::filesystem::path> preview_storage_clone(ApplicationState& state) {
  auto guard = state.storage_context->lock();
  // No context and a poisoned lock both give none.
  if (!guard || !(*guard)->has_value()) return std::nullopt;
  return (**guard)->storage_root;
}

void panic_poisoned(const Poisoned& poisoned, std::source_location where) {
  panic(poisoned.message(), where);
}

}  // namespace desktop

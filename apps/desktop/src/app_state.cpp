#include "app_state.hpp"

#include <fcntl.h>

#include "digest.hpp"
#include "fsx.hpp"

namespace desktop {
namespace {

// Takes a child out of its slot and stops it; a poisoned slot is skipped and
// a failure to stop is dropped.
void stop_worker_slot(const WorkerSlot& slot) {
  std::optional<session_core::supervision::OwnedChild> child;
  {
    auto guard = slot->lock();
    if (!guard) return;
    child = std::move(**guard);
    (*guard)->reset();
  }
  if (child) (void)child->stop_and_wait(session_core::supervision::kStopGrace);
}

}  // namespace

ApplicationState::ApplicationState(DiagnosticWriter diagnostics, const session_core::clock::Clock& clock)
    : diagnostics_(std::move(diagnostics)), clock_(clock) {}

ApplicationState::~ApplicationState() {
  retention_executor.unguarded().reset();  // stops and joins the retention executor

  stop_worker_slot(transcription_worker);
  stop_worker_slot(worker);

  // Nothing else can reach the state any more, so these two are taken
  // without locking; a poisoned slot is still skipped, its value is suspect.
  if (!transcription_executor.is_poisoned()) {
    if (auto control = std::move(transcription_executor.unguarded())) {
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
  if (!guard || !**guard) return std::unexpected(std::string(kWriterLockUnavailable));
  return (**guard)->coordination();
}

void write_diagnostic(ApplicationState& state, std::string_view code, std::string_view detail) {
  auto guard = lock_or_panic(*state.storage_context);
  if (!guard->has_value() || !state.diagnostic_writer()) return;
  state.diagnostic_writer()((*guard)->diagnostics_dir, code, detail);
}

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  auto fd = session_core::fsx::open_at(AT_FDCWD, path.string(), O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return session_core::digest::sha256_fd_hex(fd->get(), session_core::digest::kMeetingChunk);
}

std::uint64_t now_epoch_seconds(const session_core::clock::Clock& clock) {
  const std::int64_t seconds = clock.now_unix_seconds();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool sitting_task_active(ApplicationState& state) {
  auto guard = state.sitting_task.lock();
  if (!guard) return true;
  return (*guard)->has_value();
}

std::optional<std::filesystem::path> preview_storage_clone(ApplicationState& state) {
  auto guard = state.storage_context->lock();
  if (!guard || !(*guard)->has_value()) return std::nullopt;
  return (**guard)->storage_root;
}

void panic_poisoned(const Poisoned& poisoned, std::source_location where) {
  panic(poisoned.message(), where);
}

}  // namespace desktop

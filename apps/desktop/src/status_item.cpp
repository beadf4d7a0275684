/*
 * Maps the application model's start-up state, capture state and degraded flag to one title and
 * tooltip through status_for, and TrayUpdater::tick posts that text and the recording-active flag
 * to the main thread whenever they change. TrayUpdaterThread runs tick once a second on a named
 * thread until stop() sets the stopping flag under the mutex and wakes it. spawn_tray_updater
 * builds the handle first and then starts the thread, so a handle is returned even when the thread
 * cannot start.
 */
#include "status_item.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "app_state.hpp"
#include "thread.hpp"

namespace desktop {

using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;

// Any start-up state other than Ready decides the text on its own, so capture is looked at only
// once start-up is Ready; for example, Retrying with capture Recording still reads as checking.
StatusText status_for(StartupState startup, CaptureState capture, bool degraded) {
  switch (startup) {
    case StartupState::ShellRendered:
    case StartupState::Checking:
    case StartupState::Retrying:
      return {"\u25CB", "Checking the local runtime. Nothing is recording"};
    case StartupState::ModelRequired:
      return {"\u25CC", "One-time setup: choose a speech model."};
    case StartupState::RuntimeMissing:
    case StartupState::ServiceTimeout:
    case StartupState::DiagnosticWritten:
    case StartupState::ReinstallRequired:
      return {"\u00D7", "The app needs attention. Nothing is recording"};
    case StartupState::Ready:
      break;
  }
  // Every returned view points into a string literal, so StatusText values stay valid inside the
  // posted closures long after this call returns.
  switch (capture) {
    case CaptureState::Idle:
      return {"\u25CB", "Nothing is recording"};
    case CaptureState::Arming:
      return {"\u25CB", "Preparing to record. Nothing is recording yet"};
    case CaptureState::Recording:
    case CaptureState::Stopping:
      return degraded ? StatusText{"\u25CF!", "Recording \u2014 one audio channel needs attention"}
                      : StatusText{"\u25CF", "Recording"};
    case CaptureState::Paused:
      return {"\u25CB", "Paused \u2014 the meeting is open, nothing is recording"};
    case CaptureState::Captured:
    case CaptureState::Transcribing:
    case CaptureState::Summarizing:
      return {"\u25D0", "Transcribing the finished recording"};
    case CaptureState::TranscriptReady:
    case CaptureState::Ready:
      return {"\u25CD", "Your meeting is ready to read."};
    case CaptureState::TranscriptionFailed:
    case CaptureState::SummaryFailed:
    case CaptureState::RecoveredInterrupted:
      break;
  }
  return {"\u00D7", "The last recording needs attention"};
}

// Stopping still shows the recording glyph in status_for but counts as inactive here, so the stop
// entries go away while the capture is winding down.
bool recording_active(CaptureState capture) {
  return capture == CaptureState::Recording || capture == CaptureState::Paused;
}

void TrayUpdater::tick() {
  ApplicationState* state = app_.state();
  if (state == nullptr) return;
  StatusText status;
  bool active = false;
  {
    auto model = state->model.lock();
    // The lock is released at the end of this block, before anything is posted, so the main thread
    // never waits on the model lock because of this tick.
    if (!model) return;  // a poisoned model skips the tick
    const auto& reducer = (**model).reducer;
    status = status_for(reducer.startup, reducer.capture, (**model).degraded);
    active = recording_active(reducer.capture);
  }
  // Remembered as posted whether or not the post lands: a lost change is not
  // retried until the values change again.
  if (!posted_ || *posted_ != status) {
    // posted_ starts empty, so the first tick always posts, even when the text equals
    // kInitialStatus.
    posted_ = status;
    app_.main_thread().post([&host = host_, status] { host.set_title_and_tooltip(status.title, status.tooltip); });
  }
  if (active != active_) {
    active_ = active;
    // active_ starts false, so nothing is posted until the first tick that finds Recording or
    // Paused.
    app_.main_thread().post([&host = host_, active] { host.set_recording_active(active); });
  }
}

TrayUpdaterThread::~TrayUpdaterThread() { stop(); }

void TrayUpdaterThread::stop() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the mutex so the thread's wait predicate, which also runs under the
    // mutex, cannot miss it between its check and its sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining from the updater thread itself would throw, so a stop made from that thread only sets
  // the flag; after a failed spawn thread_ is not joinable and nothing is joined.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::unique_ptr<TrayUpdaterThread> spawn_tray_updater(AppHandle& app, StatusItemHost& host) {
  auto handle = std::make_unique<TrayUpdaterThread>();
  try {
    TrayUpdaterThread* self = handle.get();
    handle->thread_ = session_core::thread::spawn_named(
        "menubar-state", [self, updater = std::make_shared<TrayUpdater>(app, host)] {
          std::unique_lock lock(self->mutex_);
          // wait_for returns true as soon as stopping_ is set and ends the loop; after a
          // one-second timeout it returns false, and the tick then runs with the lock released so
          // stop() is never kept waiting behind a tick.
          while (!self->wake_.wait_for(lock, std::chrono::seconds(1), [self] { return self->stopping_; })) {
            lock.unlock();
            updater->tick();
            lock.lock();
          }
        });
  } catch (const std::system_error&) {
    // The item keeps its initial title and tooltip.
  }
  return handle;
}

}  // namespace desktop

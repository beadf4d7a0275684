#include "quit.hpp"

#include "app_state.hpp"
#include "capture_task.hpp"
#include "retained_audio.hpp"
#include "startup.hpp"
#include "transcription_executor.hpp"

namespace desktop {
namespace {

using session_core::reducer::CaptureState;

// A recording or paused meeting gets Stop, as the Stop command sends it. The
// command lock is not taken: a command still running on the task runtime may
// hold it, and quitting waits for no command.
void stop_recording(ApplicationState& state) {
  auto model = state.model.lock();
  if (!model) return;
  const CaptureState now = (*model)->reducer.capture;
  if (now != CaptureState::Recording && now != CaptureState::Paused) return;
  auto slot = state.capture_task.lock();
  if (!slot || !(*slot)->has_value()) return;
  if (!transition_capture(**model, CaptureState::Stopping)) return;
  (*model)->capture_pause_change_pending = false;
  (void)try_send_capture_command(state, (**slot)->attempt_id, CaptureTaskCommand::Stop);
}

bool capture_task_running(ApplicationState& state) {
  auto slot = state.capture_task.lock();
  return !slot || (*slot)->has_value();
}

void stop_both_workers(ApplicationState& state) {
  // Both groups are told to stop before either stop is waited for.
  state.transcription_worker_running->close();
  state.worker_running->close();
  (void)stop_worker_now(state.transcription_worker, *state.transcription_worker_running, false);
  (void)stop_worker_now(state.worker, *state.worker_running, false);
}

}  // namespace

bool quit_application(AppHandle& app, QuitBounds bounds) {
  ApplicationState& state = *app.state();
  // The transfers notice within about a second; they end meanwhile.
  state.model_download_stop.request_stop();
  // A player left running would go on playing after the window is gone.
  stop_owned_audio_playback(state);
  stop_recording(state);
  if (capture_task_running(state)) (void)wait_for_capture_tasks(bounds.recording_finish);

  stop_both_workers(state);
  const bool captures_ended = wait_for_capture_tasks(bounds.capture_end);

  // A start-up waiting on a new worker finds its slot closed and ends; one
  // that got past its waits may have placed workers and started the
  // executor, so both are stopped once more after the join.
  // A download thread still in its transfer after the bound cannot be
  // joined; the state then stays for the process's end.
  const bool downloads_ended = state.model_download_stop.wait_idle(bounds.download_end);
  if (downloads_ended) join_startup_threads(state);
  stop_both_workers(state);
  stop_transcription_queue_executor(state);
  return captures_ended && downloads_ended;
}

}  // namespace desktop

/*
 * Carries out the five recording commands against the shared application state. Each of the four
 * command functions takes the command lock first, then the model lock, and inside that the
 * capture-task slot. Start checks the attestation, the transcription backlog and the library's
 * capacity, then arms the capture state, fills the slot with fresh meeting and attempt ids and
 * stores the command sender, and only after releasing the locks spawns the capture thread. Pause,
 * resume and stop reach the running task only through try_send_capture_command with the slot's
 * attempt id, and dismiss returns a finished meeting to idle. wire_recording_commands turns each
 * snapshot or refusal sentence into a handler result.
 */
#include "recording_commands.hpp"

#include "app_state.hpp"
#include "capture_shortcut.hpp"
#include "library_capacity.hpp"
#include "library_limit.hpp"
#include "retained_audio.hpp"
#include "transcription_queue.hpp"
#include "uuid.hpp"

namespace desktop {

namespace reducer = session_core::reducer;
using reducer::CaptureState;

namespace {

constexpr std::string_view kCannotStart = "A meeting cannot start from the current state.";
constexpr std::string_view kRetentionNeedsAttention = "Audio retention needs attention before another meeting can start.";
constexpr std::string_view kTaskUnavailable = "The recording task is unavailable.";
constexpr std::string_view kQueueFull =
    "The local transcription queue is full. Wait for the previous meeting to finish processing.";
constexpr std::string_view kTaskCouldNotStart = "The recording task could not start.";
constexpr std::string_view kLibraryFull =
    "Meetings already holds 100 meetings, the most Murlo can list. Move a meeting to the Trash before recording "
    "another.";

// Wraps a fixed sentence as the failed answer, so every refusal path yields the same type as a
// snapshot.
RecordingAnswer refusal(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// Requests that still wait for a transcript: no result, commit or terminal
// receipt. A damaged item elsewhere does not count (the executor skips and
// reports it), so it cannot keep every new recording out.
std::optional<std::size_t> waiting_requests(ApplicationState& state) {
  // The root is copied out so that the storage lock is released before the queue is read from
  // disk.
  std::optional<std::filesystem::path> root;
  {
    auto guard = state.storage_context->lock();
    if (!guard || !(*guard)->has_value()) return std::nullopt;
    root = (**guard)->storage_root;
  }
  session_core::transcription_queue::TranscriptionQueue queue(
      session_core::storage::StorageRoot::from_canonical(*root));
  auto discovered = queue.discover_verified();
  // A queue that cannot be verified gives no count, and start_meeting then refuses with the
  // full-queue sentence, just as it does for two waiting requests.
  if (!discovered) return std::nullopt;
  std::size_t waiting = 0;
  for (const auto& item : discovered->items) {
    // An item counts as waiting only when it has none of a result, a commit or a terminal receipt;
    // one with any of them is done from this check's point of view.
    if (!item.result && !item.commit && !item.terminal) ++waiting;
  }
  return waiting;
}

// The refusal when a new meeting directory would make meetings/ hold more
// than the library can list: with one more, no library rebuild succeeds and
// every meeting, the new one included, becomes unavailable with no way back
// from the window. A meetings/ that already holds more (an earlier build, a
// backup copied back) gets a sentence with its folder and numbers, since no
// meeting can be moved to the Trash from an empty list. A meetings/ that
// cannot be listed does not refuse here; the recording then meets that
// failure itself.
std::optional<std::string> library_full(ApplicationState& state, const std::string& new_meeting_id) {
  std::optional<std::filesystem::path> root;
  {
    auto guard = state.storage_context->lock();
    if (!guard || !(*guard)->has_value()) return std::nullopt;
    root = (**guard)->storage_root;
  }
  // The new id is passed in with the existing directories, so capacity is judged as if the new
  // meeting already existed.
  auto taken = session_core::library_capacity::places_taken(session_core::storage::StorageRoot::from_canonical(*root),
                                                            {new_meeting_id});
  if (!taken || !session_core::library_capacity::over_capacity(*taken)) return std::nullopt;
  // The new meeting's id is fresh, so every other place is a directory.
  const std::size_t held = taken->size() - 1;
  if (held > session_core::library_capacity::kMaxMeetings) {
    return library_limit::refusal(*root, held, " before recording another.");
  }
  return std::string(kLibraryFull);
}

}  // namespace

std::expected<void, std::string> arm_new_tapwell(AppModel& model) {
  if (model.reducer.capture == CaptureState::TranscriptReady) {
    // A failed move out of TranscriptReady returns that transition's own error rather than the
    // generic refusal.
    if (auto moved = transition_capture(model, CaptureState::Idle); !moved) return moved;
  }
  if (model.reducer.capture == CaptureState::Idle) return transition_capture(model, CaptureState::Arming);
  return std::unexpected(std::string(kCannotStart));
}

RecordingAnswer start_meeting(AppHandle& app, std::uint64_t retention_days, const StartAttestation& attestation,
                              const JourneyTiming& journey) {
  // Only these three periods pass; any other value, zero included, is refused before any lock is
  // taken.
  if (retention_days != 1 && retention_days != 7 && retention_days != 30) {
    return refusal("Choose one of the available audio-retention periods.");
  }
  if (!attestation.participants_consented) return refusal("Confirm that everyone agreed before recording.");
  if (!attestation.headphones) return refusal("This alpha requires headphones.");
  if (!attestation.operator_alone) return refusal("This alpha requires one person near the microphone.");

  ApplicationState& state = *app.state();
  // The command lock is held for the whole start, and playback is stopped before the checks, so
  // even a refused start ends any retained audio that was playing.
  auto command_lock = lock_or_panic(state.command_lock);
  stop_owned_audio_playback(state);
  if (state.model_change_active.load()) {
    return refusal("Wait for the speech model change to finish before starting a meeting.");
  }
  auto waiting = waiting_requests(state);
  // Example: with one request waiting a new meeting may start; with two or more, or when the queue
  // cannot be read, it is refused.
  if (!waiting || *waiting >= 2) return refusal(kQueueFull);

  // Both ids exist before the library check, because library_full counts the new meeting's id as a
  // place of its own.
  const std::string meeting_id = session_core::uuid::new_v4();
  const std::string attempt_id = session_core::uuid::new_v4();
  if (auto full = library_full(state, meeting_id)) return refusal(*full);
  // The sender is stored in the state beside the slot; the receiver goes to the capture thread.
  auto [sender, receiver] = capture_command_channel();

  AppSnapshot snapshot;
  {
    auto model = lock_or_panic(state.model);
    // The model and slot locks are held together until the slot is filled, so the capture state,
    // meeting id and slot agree whenever either lock is next taken.
    if (model->reducer.startup != reducer::StartupState::Ready) return refusal(kCannotStart);
    if (!model->retention_operational) return refusal(kRetentionNeedsAttention);
    auto slot = lock_or_panic(state.capture_task);
    if (slot->has_value()) return refusal("Another capture attempt is already active.");
    if (sitting_task_active(state)) return refusal("Finish the setup recording before starting a meeting.");
    // Arming comes after every other check, so any refusal above leaves the capture state
    // unchanged.
    if (auto armed = arm_new_tapwell(*model); !armed) return std::unexpected(armed.error());
    model->clear_meeting_projection();
    model->meeting_id = meeting_id;
    *slot = CaptureTaskControl{meeting_id, attempt_id};
    store_capture_command_sender(state, attempt_id, std::move(sender));
    // The snapshot is taken under the lock, showing the armed state before the thread starts.
    snapshot = model->snapshot();
  }
  CaptureTaskArguments arguments{meeting_id, attempt_id, retention_days, attestation, journey,
                                 capture_timing::now_epoch_millis()};
  // The thread starts with the model lock released. If it cannot start, clear_capture_task empties
  // the slot for this attempt id, so a later start is not refused as another active attempt.
  if (auto started = start_capture_task_thread(app, std::move(arguments), std::move(receiver)); !started) {
    fail_capture_task(app, true, "capture_task_spawn_failed", started.error(), kTaskCouldNotStart);
    clear_capture_task(state, attempt_id);
    return refusal(kTaskCouldNotStart);
  }
  // The shortcut is activated only after the thread started; stop_meeting deactivates it on every
  // path past its state check.
  capture_shortcut::activate(app);
  return snapshot;
}

RecordingAnswer send_pause_change(AppHandle& app, CaptureTaskCommand change) {
  ApplicationState& state = *app.state();
  auto command_lock = lock_or_panic(state.command_lock);
  auto model = lock_or_panic(state.model);
  const bool pause = change == CaptureTaskCommand::Pause;
  if (pause && model->reducer.capture != CaptureState::Recording) return refusal("No recording is ready to pause.");
  if (!pause && model->reducer.capture != CaptureState::Paused) return refusal("No recording is ready to resume.");
  // One change at a time: the flag is set only after the task accepted a command, and stop_meeting
  // clears it.
  if (model->capture_pause_change_pending) return refusal("Wait for the last pause change to finish.");
  bool sent = false;
  {
    auto slot = lock_or_panic(state.capture_task);
    if (!slot->has_value()) return refusal(kTaskUnavailable);
    sent = try_send_capture_command(state, (*slot)->attempt_id, change);
  }
  // A refused send leaves the capture state and the pending flag as they were and records the
  // sentence as the model error.
  if (!sent) {
    model->error = "The recording did not accept that change.";
    return refusal("The recording did not accept that change.");
  }
  model->capture_pause_change_pending = true;
  return model->snapshot();
}

RecordingAnswer stop_meeting(AppHandle& app) {
  ApplicationState& state = *app.state();
  auto command_lock = lock_or_panic(state.command_lock);
  stop_owned_audio_playback(state);
  auto model = lock_or_panic(state.model);
  if (model->reducer.capture != CaptureState::Recording && model->reducer.capture != CaptureState::Paused) {
    return refusal("No recording is ready to stop.");
  }
  bool has_task = false;
  bool sent = false;
  {
    // Whether the task can hear Stop decides before the state moves, so a
    // refusal never leaves the capture state in "stopping" with nobody to end it.
    auto slot = lock_or_panic(state.capture_task);
    has_task = slot->has_value();
    if (!has_task) {
      model->error = std::string(kTaskUnavailable);
    } else {
      // The state moves to Stopping only when a task exists; a failed transition returns before
      // anything is sent.
      if (auto moved = transition_capture(*model, CaptureState::Stopping); !moved) {
        return std::unexpected(moved.error());
      }
      model->capture_pause_change_pending = false;
      sent = try_send_capture_command(state, (*slot)->attempt_id, CaptureTaskCommand::Stop);
    }
  }
  if (!has_task) {
    // Nothing runs to finish this recording: it ends interrupted.
    (void)transition_capture(*model, CaptureState::RecoveredInterrupted);
    model->capture_pause_change_pending = false;
    model->mic_state.reset();
    model->system_state.reset();
    capture_shortcut::deactivate(app);
    return refusal(kTaskUnavailable);
  }
  capture_shortcut::deactivate(app);
  // Sent: the answer shows Stopping and the task finishes the recording. Not sent: the task is
  // gone, so the state goes from Stopping straight to RecoveredInterrupted.
  if (sent) return model->snapshot();
  if (auto moved = transition_capture(*model, CaptureState::RecoveredInterrupted); !moved) {
    return std::unexpected(moved.error());
  }
  model->error = "The recording task ended before Stop completed.";
  return refusal("The recording task ended before Stop completed.");
}

RecordingAnswer dismiss_meeting(AppHandle& app) {
  ApplicationState& state = *app.state();
  auto command_lock = lock_or_panic(state.command_lock);
  stop_owned_audio_playback(state);
  auto model = lock_or_panic(state.model);
  if (model->reducer.startup != reducer::StartupState::Ready) {
    return refusal("Finish the installation check before starting another meeting.");
  }
  {
    // A meeting whose task still holds the slot cannot be cleared, even in a finished state.
    auto slot = lock_or_panic(state.capture_task);
    if (slot->has_value()) return refusal("The current meeting is still finishing.");
  }
  const CaptureState now = model->reducer.capture;
  // Only the three end states can be dismissed; recording, paused or stopping meetings are
  // refused.
  if (now != CaptureState::TranscriptReady && now != CaptureState::TranscriptionFailed &&
      now != CaptureState::RecoveredInterrupted) {
    return refusal("The current meeting cannot be dismissed yet.");
  }
  if (auto moved = transition_capture(*model, CaptureState::Idle); !moved) return std::unexpected(moved.error());
  model->clear_meeting_projection();
  // The idle model carries the same retention sentence that start_meeting would refuse with.
  if (!model->retention_operational) model->error = std::string(kRetentionNeedsAttention);
  return model->snapshot();
}

void wire_recording_commands(CommandHandlers& h) {
  // Each handler captures this converter by copy: a refusal becomes refuse with its sentence, a
  // snapshot becomes its JSON.
  auto answer = [](RecordingAnswer result) -> HandlerResult {
    if (!result) return refuse(result.error());
    return result->to_json();
  };
  h.start_meeting = [answer](const Injected& in, const StartMeetingArgs& args) {
    return answer(start_meeting(*in.app, args.retention_days, args.attestation, args.journey_timing));
  };
  h.pause_meeting = [answer](const Injected& in, const NoArgs&) {
    return answer(send_pause_change(*in.app, CaptureTaskCommand::Pause));
  };
  h.resume_meeting = [answer](const Injected& in, const NoArgs&) {
    return answer(send_pause_change(*in.app, CaptureTaskCommand::Resume));
  };
  h.stop_meeting = [answer](const Injected& in, const NoArgs&) { return answer(stop_meeting(*in.app)); };
  h.dismiss_meeting = [answer](const Injected& in, const NoArgs&) { return answer(dismiss_meeting(*in.app)); };
}

}  // namespace desktop

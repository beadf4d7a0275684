/*
 * Runs one recording on a detached thread: CaptureRun moves through its stages in order, and each
 * returns a Failure that run_capture_task reports through fail_capture_task as a diagnostic, an
 * interrupted capture state and a user sentence. Values found by one stage are kept in
 * CaptureRun's members for later stages. The helper process and the meeting lease live in Held so
 * they are released only after any failure is reported. A process-wide counter of running task
 * threads lets shutdown wait for them.
 */
#include "capture_task.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app_state.hpp"
#include "capture_files.hpp"
#include "capture_process.hpp"
#include "capture_receipts.hpp"
#include "capture_shortcut.hpp"
#include "context.hpp"
#include "startup.hpp"
#include "meeting.hpp"
#include "thread.hpp"
#include "transcription_queue.hpp"
#include "uuid.hpp"
#include "worker_port.hpp"

namespace desktop {

namespace reducer = session_core::reducer;
namespace meeting = session_core::meeting;
namespace protocol = session_core::protocol;
namespace supervision = session_core::supervision;
namespace tq = session_core::transcription_queue;
using reducer::CaptureState;
// The capture process measures its waits for events and for the exit on it.
using HelperClock = std::chrono::steady_clock;

// --- Failures ------------------------------------------------------------------------

std::string_view capture_user_message(std::string_view code) {
  // Only the listed helper codes get specific advice; any other code, an empty one included, gets
  // the generic channel sentence.
  if (code == "system_audio_stalled") {
    return "Recording stopped because meeting audio stopped arriving. Check your meeting app and audio output. "
           "Nothing was marked complete.";
  }
  if (code == "system_tap_unavailable" || code == "system_tap_setup_failed" || code == "system_tap_start_failed") {
    return "System-audio access was unavailable. Nothing was marked complete.";
  }
  if (code == "microphone_audio_stalled") {
    return "Recording stopped because the microphone stopped sending audio. Check your microphone connection. "
           "Nothing was marked complete.";
  }
  if (code == "microphone_permission_denied") return "Microphone access was not granted. Nothing was marked complete.";
  return "An audio channel failed. Nothing was marked complete.";
}

void fail_capture_task(AppHandle& app, bool escalate, std::string_view code, std::string_view detail,
                       std::string_view sentence) {
  // The shortcut is removed and the diagnostic written before the model lock is taken.
  capture_shortcut::deactivate(app);
  ApplicationState& state = *app.state();
  write_diagnostic(state, code, detail);
  auto model = lock_or_panic(state.model);
  const CaptureState now = model->reducer.capture;
  // Only an active capture moves to RecoveredInterrupted; any other state is kept, and a refused
  // move is ignored.
  if (now == CaptureState::Arming || now == CaptureState::Recording || now == CaptureState::Paused ||
      now == CaptureState::Stopping) {
    (void)transition_capture(*model, CaptureState::RecoveredInterrupted);
  }
  // Escalation applies only from Ready, so a start-up already in another state keeps its own
  // message.
  if (escalate && model->reducer.startup == reducer::StartupState::Ready) {
    // The message goes with the state: "ready" text beside a stopped start-up misleads.
    if (model->reducer.transition_startup(reducer::StartupState::DiagnosticWritten)) {
      model->startup_message = std::string(kMsgNeedsAttention);
    }
  }
  model->error = std::string(sentence);
  // Pause-change and channel displays are cleared on every failure, whatever the capture state
  // was.
  model->capture_pause_change_pending = false;
  model->mic_state.reset();
  model->system_state.reset();
}

// --- Worker requests ------------------------------------------------------------------

std::expected<protocol::WorkerResult, std::string> request_worker(ApplicationState& state, const Json& arguments) {
  // Finalisation runs on the main worker with the finalise timeout; each progress event it sends
  // goes through record_transcription_heartbeat.
  product_coordinator::ProcessWorkerPort port(state.worker, state.worker_running);
  supervision::ProgressCallback progress = [&state](const protocol::WorkerProgress& event) {
    return record_transcription_heartbeat(state, event);
  };
  auto result = port.request_with_progress(protocol::Operation::CaptureFinalize, arguments,
                                           product_coordinator::kCaptureFinalizeTimeout, progress);
  if (!result) return std::unexpected(std::move(result.error()));
  // A transport error keeps its own text, while a worker answer with ok false is replaced by one
  // fixed text.
  if (!result->ok) return std::unexpected(std::string("worker rejected the operation"));
  return std::move(*result);
}

std::expected<void, protocol::ProtocolError> record_transcription_heartbeat(ApplicationState& state,
                                                                            const protocol::WorkerProgress& event) {
  // Only Transcribing progress counts; any other progress state is refused before the model lock
  // is taken.
  if (event.state != protocol::CaptureProgressState::Transcribing) {
    return std::unexpected(protocol::ProtocolError::InvalidProgress);
  }
  auto model = lock_or_panic(state.model);
  auto parsed = session_core::uuid::parse(event.meeting_id);
  // The event's meeting id is parsed and re-formatted before comparison, so any spelling the
  // parser accepts matches the stored id; the model must also be Transcribing and hold a meeting
  // id.
  if (model->reducer.capture != CaptureState::Transcribing || !parsed || !model->meeting_id ||
      *model->meeting_id != session_core::uuid::format(*parsed)) {
    return std::unexpected(protocol::ProtocolError::InvalidProgress);
  }
  model->transcription_last_worker_heartbeat_at_epoch_seconds = now_epoch_seconds();
  return {};
}

// --- The run ---------------------------------------------------------------------------

namespace {

struct Failure {
  std::string code;
  std::string detail;
  std::string sentence;
  // Escalation is the default for codes built outside the table.
  bool escalate = true;
};

struct FailureRow {
  std::string_view code;
  std::string_view detail;  // empty: the failing operation's text
  std::string_view sentence;
  bool escalate;
};

// Shared sentences for rows whose wording is repeated in the table.
constexpr std::string_view kQueueSentence = "The capture could not be queued for local transcription.";
constexpr std::string_view kFinalizeSentence = "Both audio files could not be finalized.";
constexpr std::string_view kChannelsSentence = "Both audio channels did not become ready.";

// Looked up by code; a row with an empty detail takes the failing operation's text. The only rows
// that do not escalate are the helper spawn, helper pause and bad pause failures.
constexpr FailureRow kFailures[] = {
    {"capture_storage_unavailable", "storage context is missing", "Private meeting storage is unavailable.", true},
    {"capture_runtime_unavailable", "runtime identity is missing", "The local runtime is unavailable.", true},
    {"capture_worker_unavailable", "", "The local worker stopped before recording began.", true},
    {"capture_storage_coordination_failed", "", "Private meeting storage could not be reserved safely.", true},
    {"capture_attempt_write_failed", "", "The private attempt receipt could not be saved.", true},
    {"capture_helper_spawn_failed", "", "The audio helper could not start.", false},
    {"capture_helper_pause_failed", "", "The audio helper did not reach its safe paused state.", false},
    {"capture_helper_bad_pause", "capture helper did not begin in paused state", "The audio helper did not start safely.",
     false},
    {"capture_helper_identity_failed", "capture helper identity could not be established",
     "The audio helper identity could not be verified.", true},
    {"capture_worker_identity_changed", "worker identity changed before ownership commit",
     "The local worker changed before recording began.", true},
    {"capture_ownership_write_failed", "capture ownership receipt could not become durable",
     "The capture ownership receipt could not be saved.", true},
    {"capture_ownership_verify_failed", "", "The capture ownership receipt could not be verified.", true},
    {"capture_meeting_load_failed", "", "The meeting record could not be reopened.", true},
    {"capture_meeting_ownership_commit_failed", "", "The meeting ownership record could not be committed.", true},
    {"capture_start_signal_failed", "", "Recording could not begin.", true},
    {"capture_recording_event_failed", "", kChannelsSentence, true},
    {"capture_recording_event_invalid", "capture helper emitted an unexpected event before recording",
     kChannelsSentence, true},
    {"capture_recording_transition_failed", "application state changed during capture arming",
     "The recording state could not be confirmed.", true},
    {"capture_control_disconnected", "application capture control closed",
     "The recording control closed unexpectedly.", true},
    {"capture_pause_signal_failed", "", "The recording could not be paused.", true},
    {"capture_resume_signal_failed", "", "The recording could not be resumed.", true},
    {"capture_pause_change_timeout", "capture helper did not confirm the pause change",
     "The recording did not confirm the pause. Nothing was marked complete.", true},
    {"capture_pause_transition_failed", "application state changed while the recording was pausing",
     "The paused state could not be confirmed.", true},
    {"capture_resume_transition_failed", "application state changed while the recording was resuming",
     "The recording state could not be confirmed.", true},
    {"capture_interrupted", "capture helper reported interruption",
     "Recording was interrupted before both files were finalized.", true},
    {"capture_event_invalid", "capture helper emitted an invalid event sequence",
     "The audio helper stopped following the recording protocol.", true},
    {"capture_elapsed_time_invalid", "", "The recording exceeded the supported duration.", true},
    {"capture_stop_signal_failed", "", "The audio helper did not receive Stop.", true},
    {"capture_finalize_event_failed", "", kFinalizeSentence, true},
    {"capture_finalize_event_invalid", "capture helper did not return a valid finalized event", kFinalizeSentence,
     true},
    {"capture_sample_count_invalid", "capture helper returned an out-of-range sample count",
     "The finalized audio timing was invalid.", true},
    {"capture_helper_exit_failed", "", "The audio helper did not close cleanly.", true},
    {"capture_pause_record_invalid", "", "The record of when this recording was paused could not be written.", true},
    {"capture_worker_finalize_failed", "", "The finalized capture did not pass its integrity check.", true},
    {"capture_digest_set_invalid", "", "The finalized capture could not be verified.", true},
    {"capture_meeting_commit_failed", "", "The validated capture could not be committed.", true},
    {"transcription_queue_context_missing", "", kQueueSentence, true},
    {"transcription_queue_meeting_load_failed", "", kQueueSentence, true},
    {"transcription_queue_enqueue_failed", "", kQueueSentence, true},
};

// The failure of `code`, with the operation's text as detail where the table has none.
Failure failure(std::string_view code, std::string_view text = {}) {
  // Linear search; with a duplicate code the first row wins.
  for (const auto& row : kFailures) {
    if (row.code == code) {
      return Failure{std::string(code), std::string(row.detail.empty() ? text : row.detail),
                     std::string(row.sentence), row.escalate};
    }
  }
  // A code not in the table keeps the caller's text and gets a generic start sentence, still
  // escalating.
  return Failure{std::string(code), std::string(text), "The recording task could not start.", true};
}

// A helper failure code: its fixed detail and the code's own sentence.
Failure helper_failure(std::string_view code, const std::string& helper_code) {
  // Helper-reported failures always escalate, and the user sentence comes from the helper's own
  // code.
  return Failure{std::string(code), "capture helper failed with code " + helper_code,
                 std::string(capture_user_message(helper_code)), true};
}

// Everything the task holds, released in this order after any failure was reported.
struct Held {
  // run_capture_task resets the process before the lease; plain destruction would release them the
  // other way round.
  std::optional<CaptureProcess> process;
  std::optional<session_core::meeting_coordination::ActiveMeetingLease> lease;
};

// One recording, stage by stage. What a stage finds and a later one needs is
// kept here until the recording ends.
class CaptureRun {
 public:
  CaptureRun(AppHandle& app, const CaptureTaskArguments& args, CaptureCommandReceiver& commands, Held& held,
             const CaptureClock& clock)
      : state_(*app.state()), args_(args), commands_(commands), held_(held), clock_(clock) {}

  std::expected<void, Failure> run() {
    // The stages depend on one another's members (storage_, runtime_, attempt_, helper_identity_,
    // ledger_), so reordering them would dereference empty optionals; the first failure ends the
    // run.
    if (auto done = prepare(); !done) return done;
    if (auto done = write_attempt(); !done) return done;
    if (auto done = start_helper(); !done) return done;
    if (auto done = record_ownership(); !done) return done;
    if (auto done = start_recording(); !done) return done;
    if (auto done = serve_until_stopped(); !done) return done;
    if (auto done = stop_and_finalise(); !done) return done;
    return queue_and_return_to_idle();
  }

 private:
  // The storage, the runtime and a healthy main worker of that runtime, then
  // the meeting's lease.
  std::expected<void, Failure> prepare() {
    // The guard lives only in the if statement, so the context is cloned and the lock released at
    // once.
    if (auto guard = state_.storage_context->lock(); guard && (*guard)->has_value()) storage_ = (**guard)->clone();
    if (!storage_) return std::unexpected(failure("capture_storage_unavailable"));
    if (auto guard = state_.runtime_identity.lock(); guard && (*guard)->has_value()) runtime_ = (**guard)->clone();
    if (!runtime_) return std::unexpected(failure("capture_runtime_unavailable"));

    {
      // The worker slot stays locked for the whole block while health, pid and executable digest
      // are checked against the runtime manifest.
      auto slot = state_.worker->lock();
      if (!slot || !(*slot)->has_value()) {
        return std::unexpected(failure("capture_worker_unavailable", "worker process is unavailable"));
      }
      auto& worker = ***slot;
      if (auto health = worker.check_health(); !health) {
        return std::unexpected(failure("capture_worker_unavailable", supervision::display(health.error())));
      }
      auto identity = inspect_process(worker.pid(), storage_->storage_root);
      if (!identity) return std::unexpected(failure("capture_worker_unavailable", identity.error()));
      if (identity->executable_sha256 != runtime_->runtime_sha256) {
        return std::unexpected(
            failure("capture_worker_unavailable", "worker executable identity does not match the runtime manifest"));
      }
      // The identity is kept for the recheck after the helper starts and for the ownership
      // receipt; the group is the one the helper joins.
      worker_identity_ = *identity;
      worker_group_ = worker.process_group_id();
    }
    auto coordination = state_.meeting_storage_coordination();
    if (!coordination) return std::unexpected(failure("capture_storage_coordination_failed", coordination.error()));
    coordination_ = *coordination;
    // The coordination handle is stored first because the lease is taken from it.
    auto lease = coordination_->acquire(args_.meeting_id);
    if (!lease) {
      return std::unexpected(failure("capture_storage_coordination_failed",
                                     session_core::meeting_coordination::display(lease.error())));
    }
    // The lease is moved into Held so it outlives this run and is dropped only after failure
    // reporting.
    held_.lease.emplace(std::move(*lease));
    return {};
  }

  std::expected<void, Failure> write_attempt() {
    // create_attempt supplies the meeting directory that every later stage reaches through
    // meeting_dir().
    auto attempt = create_attempt(*storage_, args_.meeting_id, args_.attempt_id, args_.retention_days, args_.attestation);
    if (!attempt) return std::unexpected(failure("capture_attempt_write_failed", attempt.error()));
    attempt_ = std::move(*attempt);
    return {};
  }

  // The helper starts paused in the main worker's group; it must be the
  // pinned helper, and the worker must still be the one checked before.
  std::expected<void, Failure> start_helper() {
    // The process is placed in Held before any wait, so every later failure still leaves it for
    // run_capture_task to release.
    auto process = CaptureProcess::spawn(runtime_->tap_path, meeting_dir() / "capture", worker_group_);
    if (!process) return std::unexpected(failure("capture_helper_spawn_failed", process.error()));
    held_.process.emplace(std::move(*process));
    CaptureProcess& helper = *held_.process;
    // Up to 10 seconds for the first event, which must be Paused.
    auto first = helper.receive_until(HelperClock::now() + std::chrono::seconds(10));
    if (!first) return std::unexpected(failure("capture_helper_pause_failed", first.error()));
    if (first->kind != CaptureEvent::Kind::Paused) return std::unexpected(failure("capture_helper_bad_pause"));

    auto helper_pid = helper.pid();
    // A missing pid, a failed inspection and a digest that differs from the tap's all end in the
    // same failure with its fixed detail.
    if (helper_pid) {
      auto identity = inspect_process(*helper_pid, storage_->storage_root);
      if (identity && identity->executable_sha256 == runtime_->tap_sha256) {
        helper_identity_ = *identity;
      }
    }
    if (!helper_identity_) return std::unexpected(failure("capture_helper_identity_failed"));
    {
      auto again = inspect_process(static_cast<pid_t>(worker_identity_.pid), storage_->storage_root);
      // The full stored identity must compare equal, not just the pid, and the digest must still
      // match the runtime manifest.
      if (!again || !(*again == worker_identity_) || again->executable_sha256 != runtime_->runtime_sha256) {
        return std::unexpected(failure("capture_worker_identity_changed"));
      }
    }
    return {};
  }

  // The ownership receipt, then the meeting record that points at it.
  std::expected<void, Failure> record_ownership() {
    const std::filesystem::path& meeting_dir = this->meeting_dir();
    supervision::OwnershipReceipt receipt;
    receipt.process_group_id = worker_group_;
    receipt.application_build_sha256 = attempt_->application_build_sha256;
    receipt.worker_build_sha256 = runtime_->worker_sha256;
    receipt.tap_build_sha256 = runtime_->tap_sha256;
    // The helper shares the worker's group, so the one group id covers both listed children.
    receipt.children = {worker_identity_, *helper_identity_};
    if (auto wrote = desktop::write_ownership_receipt(meeting_dir, receipt); !wrote) {
      return std::unexpected(failure("capture_ownership_write_failed"));
    }
    // The receipt is made durable first and referenced by the meeting record only afterwards; the
    // record is then marked Incomplete.
    auto ownership_ref = meeting::artifact_ref(meeting_dir, meeting::kOwnershipPath);
    if (!ownership_ref) {
      return std::unexpected(failure("capture_ownership_verify_failed", meeting::display(ownership_ref.error())));
    }
    auto record = meeting::load_meeting(meeting_dir);
    if (!record) return std::unexpected(failure("capture_meeting_load_failed", meeting::display(record.error())));
    record->artifacts.ownership = *ownership_ref;
    record->lifecycle = meeting::MeetingLifecycle::Incomplete;
    if (auto wrote = meeting::write_meeting(meeting_dir, *record); !wrote) {
      return std::unexpected(failure("capture_meeting_ownership_commit_failed", meeting::display(wrote.error())));
    }
    return {};
  }

  std::expected<void, Failure> start_recording() {
    CaptureProcess& helper = *held_.process;
    // 'S' starts recording; the helper has up to 120 seconds to answer, and a Failed event is
    // mapped through the helper's code.
    if (auto sent = helper.send('S'); !sent) return std::unexpected(failure("capture_start_signal_failed", sent.error()));
    auto recording = helper.receive_until(HelperClock::now() + std::chrono::seconds(120));
    if (!recording) return std::unexpected(failure("capture_recording_event_failed", recording.error()));
    if (recording->kind == CaptureEvent::Kind::Failed) {
      return std::unexpected(helper_failure("capture_hardware_failed", recording->code));
    }
    if (recording->kind != CaptureEvent::Kind::Recording) {
      return std::unexpected(failure("capture_recording_event_invalid"));
    }
    // The injectable clock's reading becomes the ledger's origin, while the epoch seconds become
    // the worker's started_at argument.
    const auto recording_began = clock_.now();
    started_at_ = now_epoch_seconds();
    {
      auto model = lock_or_panic(state_.model);
      // Channel and start fields are set only after the Recording move is accepted.
      if (!transition_capture(*model, CaptureState::Recording)) {
        return std::unexpected(failure("capture_recording_transition_failed"));
      }
      model->started_at_epoch_seconds = started_at_;
      model->mic_state = "Active";
      model->system_state = "Active";
    }
    // t4 is taken after the Recording state is set; a failure to save the timing receipt is
    // ignored and does not stop the recording.
    const std::uint64_t t4 = capture_timing::now_epoch_millis();
    (void)capture_timing::write(meeting_dir(), args_.journey, args_.t3_epoch_ms, t4, context::kVersion);
    // The ledger is created last, so pause events in the loop always find it.
    ledger_.emplace(PauseLedger::started_at(recording_began));
    return {};
  }

  // The recording loop: pause, resume and stop from the command channel,
  // the helper's events between them, until a stop can be acted on. A stop
  // that comes while a pause change waits for the helper is held back until
  // the helper confirms the change.
  std::expected<void, Failure> serve_until_stopped() {
    // Each pass polls for a command, checks the pause-change deadline, then polls for a helper
    // event.
    while (true) {
      auto stopped = take_command();
      if (!stopped) return std::unexpected(std::move(stopped.error()));
      if (*stopped) return {};
      // The deadline is set 20 seconds ahead by each Pause or Resume and cleared by the helper's
      // Suspended or Resumed event.
      if (pending_deadline_ && clock_.now() >= *pending_deadline_) {
        return std::unexpected(failure("capture_pause_change_timeout"));
      }
      if (auto taken = take_helper_event(); !taken) return taken;
      // A stop held back in take_command is acted on here as soon as the confirming event clears
      // the deadline.
      if (stop_requested_ && !pending_deadline_) return {};
    }
  }

  // One command, if one waits; true when the recording stops here.
  std::expected<bool, Failure> take_command() {
    CaptureProcess& helper = *held_.process;
    CaptureTaskCommand command{};
    // Disconnected ends the recording as a failure and is checked before any command.
    switch (commands_.try_receive(command)) {
      case CaptureCommandChannel::Polled::Disconnected:
        return std::unexpected(failure("capture_control_disconnected"));
      case CaptureCommandChannel::Polled::Command:
        if (command == CaptureTaskCommand::Pause || command == CaptureTaskCommand::Resume) {
          const bool pause = command == CaptureTaskCommand::Pause;
          // The deadline is set before the signal, and a new Pause or Resume moves it forward
          // again.
          pending_deadline_ = clock_.now() + std::chrono::seconds(20);
          if (auto sent = helper.send(pause ? 'P' : 'R'); !sent) {
            return std::unexpected(
                failure(pause ? "capture_pause_signal_failed" : "capture_resume_signal_failed", sent.error()));
          }
        } else if (!pending_deadline_) {
          // Any command other than Pause or Resume counts as a stop; it ends the loop at once
          // unless a pause change is waiting.
          return true;
        } else {
          stop_requested_ = true;
        }
        return false;
      case CaptureCommandChannel::Polled::Empty:
        // An empty poll still reports a held-back stop whose pause change has been confirmed.
        return stop_requested_ && !pending_deadline_;
    }
    // Reached only by a poll result outside the three enumerators.
    return false;
  }

  // One event from the helper, if one came.
  std::expected<void, Failure> take_helper_event() {
    auto event = held_.process->receive_briefly();
    // A receive error gets the row's fixed detail, so the operation's own text is dropped.
    if (!event) return std::unexpected(failure("capture_event_invalid"));
    if (!event->has_value()) return {};
    const CaptureEvent& got = **event;
    switch (got.kind) {
      case CaptureEvent::Kind::Suspended:
      case CaptureEvent::Kind::Resumed: {
        const bool suspended = got.kind == CaptureEvent::Kind::Suspended;
        // The ledger records the acknowledgement even when a stop is waiting, so the pause
        // timeline stays complete.
        if (suspended) {
          ledger_->begin_pause(clock_.now());
        } else {
          ledger_->end_pause(clock_.now());
        }
        // Any Suspended or Resumed event clears the pending deadline.
        pending_deadline_.reset();
        // With a stop held back the model is left as it is; the loop ends on its next check.
        if (!stop_requested_) {
          auto model = lock_or_panic(state_.model);
          // Stop was pressed and waits in the channel for the next poll: the
          // acknowledgement must not move the stopping meeting back, nor end
          // it, and the pause it began closes where the recording stops.
          if (model->reducer.capture == CaptureState::Stopping) return {};
          if (!transition_capture(*model, suspended ? CaptureState::Paused : CaptureState::Recording)) {
            return std::unexpected(
                failure(suspended ? "capture_pause_transition_failed" : "capture_resume_transition_failed"));
          }
          // The pending flag and channel displays change only after the reducer accepts the move.
          model->capture_pause_change_pending = false;
          model->mic_state = suspended ? "Paused" : "Active";
          model->system_state = suspended ? "Paused" : "Active";
        }
        return {};
      }
      case CaptureEvent::Kind::Interrupted:
        return std::unexpected(failure("capture_interrupted"));
      case CaptureEvent::Kind::Failed:
        return std::unexpected(helper_failure("capture_failed_while_recording", got.code));
      // Any other kind during the loop, such as a second Recording or Finalized, is a protocol
      // fault.
      default:
        return std::unexpected(failure("capture_event_invalid"));
    }
  }

  // The helper finalises both files and exits; the main worker checks them,
  // and the meeting is committed as captured.
  std::expected<void, Failure> stop_and_finalise() {
    CaptureProcess& helper = *held_.process;
    PauseLedger& ledger = *ledger_;
    // The ledger is closed at the stop command, before 'X' is sent; recorded excludes pauses, and
    // an open pause is closed here.
    ledger.finish(clock_.now());
    auto elapsed = elapsed_samples(ledger.recorded);
    if (!elapsed) return std::unexpected(failure("capture_elapsed_time_invalid", elapsed.error()));
    if (auto sent = helper.send('X'); !sent) return std::unexpected(failure("capture_stop_signal_failed", sent.error()));
    // Up to 20 seconds for the Finalized event; a Failed event is mapped through the helper's
    // code.
    auto finalized = helper.receive_until(HelperClock::now() + std::chrono::seconds(20));
    if (!finalized) return std::unexpected(failure("capture_finalize_event_failed", finalized.error()));
    if (finalized->kind == CaptureEvent::Kind::Failed) {
      return std::unexpected(helper_failure("capture_finalize_failed", finalized->code));
    }
    // A zero sample count on either channel is refused, as is any count above the 24-hour cap.
    if (finalized->kind != CaptureEvent::Kind::Finalized || finalized->mic_samples == 0 ||
        finalized->system_samples == 0) {
      return std::unexpected(failure("capture_finalize_event_invalid"));
    }
    if (finalized->mic_samples > kMaxCaptureSamples || finalized->system_samples > kMaxCaptureSamples) {
      return std::unexpected(failure("capture_sample_count_invalid"));
    }
    // The helper must exit within 5 seconds before the worker is asked to check the files.
    if (auto done = helper.finish_cleanly(HelperClock::now() + std::chrono::seconds(5)); !done) {
      return std::unexpected(failure("capture_helper_exit_failed", done.error()));
    }
    auto pauses = ledger.receipt();
    if (!pauses) return std::unexpected(failure("capture_pause_record_invalid", pauses.error()));

    Json arguments = Json::object();
    arguments["capture_elapsed_samples"] = *elapsed;
    arguments["meeting_id"] = args_.meeting_id;
    // A ledger that was never paused sends JSON null for pauses.
    arguments["pauses"] = pauses->has_value() ? **pauses : Json(nullptr);
    arguments["started_at_epoch_seconds"] = started_at_;
    auto result = request_worker(state_, arguments);
    if (!result) return std::unexpected(failure("capture_worker_finalize_failed", result.error()));
    // The worker's digests are narrowed to the session, microphone and system entries; an error
    // from exact_digests ends the run.
    auto digests = exact_digests(result->artifact_digests, {kCaptureSessionDigest, kCaptureMicDigest,
                                                            kCaptureSystemDigest});
    if (!digests) return std::unexpected(failure("capture_digest_set_invalid", digests.error()));
    // The storage root is read again under its lock, and may be empty when it is passed on.
    std::optional<std::filesystem::path> storage_root;
    if (auto guard = state_.storage_context->lock(); guard && (*guard)->has_value()) {
      storage_root = (**guard)->storage_root;
    }
    if (auto committed = commit_captured_meeting(meeting_dir(), *digests, storage_root); !committed) {
      return std::unexpected(failure("capture_meeting_commit_failed", committed.error()));
    }
    return {};
  }

  std::expected<void, Failure> queue_and_return_to_idle() {
    // The runtime identity and storage root are read fresh rather than reused from prepare; a
    // missing one fails with its own detail.
    std::optional<RuntimeIdentity> fresh;
    if (auto guard = state_.runtime_identity.lock(); guard && (*guard)->has_value()) fresh = (**guard)->clone();
    std::optional<std::filesystem::path> root;
    if (auto guard = state_.storage_context->lock(); guard && (*guard)->has_value()) root = (**guard)->storage_root;
    if (!fresh) {
      return std::unexpected(failure("transcription_queue_context_missing", "verified runtime identity is unavailable"));
    }
    if (!root) return std::unexpected(failure("transcription_queue_context_missing", "private storage is unavailable"));
    // The committed record is reloaded so the request carries the digests as stored; an absent
    // artifact gives an empty digest.
    auto committed = meeting::load_meeting(meeting_dir());
    if (!committed) {
      return std::unexpected(failure("transcription_queue_meeting_load_failed", meeting::display(committed.error())));
    }
    tq::TranscriptionRequest request;
    // The freshly generated v4 id is parsed and dereferenced without a check.
    request.request_id = *session_core::uuid::parse(session_core::uuid::new_v4());
    request.meeting_id = args_.meeting_id;
    request.capture_session_sha256 =
        committed->artifacts.capture_session ? committed->artifacts.capture_session->sha256 : "";
    request.microphone_audio_sha256 =
        committed->artifacts.microphone_audio ? committed->artifacts.microphone_audio->sha256 : "";
    request.system_audio_sha256 = committed->artifacts.system_audio ? committed->artifacts.system_audio->sha256 : "";
    request.model_identity = fresh->engine;
    request.producer = fresh->producer;
    request.worker_runtime_identity = fresh->runtime_sha256;
    request.enqueued_at_epoch_seconds = now_epoch_seconds();
    tq::TranscriptionQueue queue(session_core::storage::StorageRoot::from_canonical(*root));
    if (auto queued = queue.enqueue(request); !queued) {
      return std::unexpected(failure("transcription_queue_enqueue_failed", tq::display(queued.error())));
    }
    {
      auto model = lock_or_panic(state_.model);
      // Idle is tried only after Captured is accepted, and the projection is cleared only when
      // both succeed. A refused move sets the error yet the run still succeeds, so no interrupted
      // state is written.
      if (transition_capture(*model, CaptureState::Captured) && transition_capture(*model, CaptureState::Idle)) {
        model->clear_meeting_projection();
      } else {
        model->error = "The capture was saved, but the recorder could not return to idle.";
      }
    }
    return {};
  }

  // Valid only once write_attempt has set attempt_.
  const std::filesystem::path& meeting_dir() const { return attempt_->meeting_dir; }

  ApplicationState& state_;
  const CaptureTaskArguments& args_;
  CaptureCommandReceiver& commands_;
  Held& held_;
  const CaptureClock& clock_;

  std::optional<StorageContext> storage_;
  std::optional<RuntimeIdentity> runtime_;
  supervision::ProcessIdentity worker_identity_;
  // Zero until prepare records the worker's group.
  pid_t worker_group_ = 0;
  // Kept for the whole recording, as the lease taken from it is.
  std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> coordination_;
  std::optional<AttemptContext> attempt_;
  std::optional<supervision::ProcessIdentity> helper_identity_;
  std::uint64_t started_at_ = 0;
  std::optional<PauseLedger> ledger_;
  // Set only by a stop that arrives while a pause change is pending.
  bool stop_requested_ = false;
  std::optional<std::chrono::steady_clock::time_point> pending_deadline_;
};

// Empties the task's slot however the task ends, a fault included.
class CaptureTaskRegistration {
 public:
  // Holds the attempt id to name the slot it clears.
  CaptureTaskRegistration(ApplicationState& state, std::string attempt_id)
      : state_(state), attempt_id_(std::move(attempt_id)) {}
  CaptureTaskRegistration(const CaptureTaskRegistration&) = delete;
  CaptureTaskRegistration& operator=(const CaptureTaskRegistration&) = delete;
  // Runs on every exit, normal or unwinding, so the slot never keeps a finished task.
  ~CaptureTaskRegistration() { clear_capture_task(state_, attempt_id_); }

 private:
  ApplicationState& state_;
  std::string attempt_id_;
};

}  // namespace

void run_capture_task(AppHandle app, CaptureTaskArguments arguments, CaptureCommandReceiver commands) {
  ApplicationState& state = *app.state();
  // Declared before Held, so the slot is cleared after the process and lease are released.
  CaptureTaskRegistration registration(state, arguments.attempt_id);
  Held held;
  // Shared by every task that runs without an injected clock; the shared_ptr copy keeps an
  // injected clock alive for the run.
  static const SteadyCaptureClock steady;
  const std::shared_ptr<const CaptureClock> clock = state.capture_clock;
  auto outcome = CaptureRun(app, arguments, commands, held, clock ? *clock : steady).run();
  // The diagnostic, the interrupted state and the sentence are in place before
  // the helper is stopped and the lease released.
  if (!outcome) {
    const Failure& f = outcome.error();
    // Reported while the helper and lease are still held.
    fail_capture_task(app, f.escalate, f.code, f.detail, f.sentence);
  }
  // The explicit order: the process first, then the lease.
  held.process.reset();
  held.lease.reset();
}

// --- The task's thread -----------------------------------------------------------------

namespace {

// The running capture task threads of this process.
std::mutex g_tasks_mutex;
// Notified each time a task thread ends, under g_tasks_mutex.
std::condition_variable g_tasks_done;
// Guarded by g_tasks_mutex; raised before a thread is created and lowered when it ends.
int g_running_tasks = 0;

}  // namespace

std::expected<void, std::string> start_capture_task_thread(AppHandle app, CaptureTaskArguments arguments,
                                                           CaptureCommandReceiver commands) {
  {
    std::lock_guard lock(g_tasks_mutex);
    // Counted before the thread exists, so a concurrent wait cannot miss it.
    ++g_running_tasks;
  }
  auto finished = [] {
    std::lock_guard lock(g_tasks_mutex);
    --g_running_tasks;
    g_tasks_done.notify_all();
  };
  try {
    // The receiver travels by shared_ptr so the lambda captures only copyable values; the thread
    // moves it out and drops the pointer.
    auto shared = std::make_shared<CaptureCommandReceiver>(std::move(commands));
    std::thread thread = session_core::thread::spawn_named(
        "tapwell-attempt", [app, arguments = std::move(arguments), shared, finished]() mutable {
          // Done's destructor lowers the count when the body returns or unwinds.
          struct Done {
            decltype(finished) f;
            ~Done() { f(); }
          } done{finished};
          CaptureCommandReceiver receiver = std::move(*shared);
          shared.reset();
          run_capture_task(app, std::move(arguments), std::move(receiver));
        });
    // Detached: only the counter tracks the thread from here on.
    thread.detach();
  } catch (const std::system_error& error) {
    // Spawn failed, so the count raised above is undone here.
    finished();
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

bool wait_for_capture_tasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_tasks_mutex);
  // True once no task thread runs; false when the timeout passes first.
  return g_tasks_done.wait_for(lock, timeout, [] { return g_running_tasks == 0; });
}

}  // namespace desktop

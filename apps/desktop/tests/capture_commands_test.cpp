// The recording commands through the dispatcher: every refusal with its exact
// sentence and no change, the moves of the capture state, and the capture
// task's own early failure when the runtime is missing.
#include <gtest/gtest.h>

#include <fstream>

#include "app_state.hpp"
#include "capture_fixture.hpp"
#include "capture_task.hpp"
#include "recording_commands.hpp"
#include "shell_harness.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
using testing::Answer;
using testing::ShellHarness;

// The defaults (7 days and all three attestations true) pass every start check in a ready Rig, so
// each parameter lets one case break one check.
Json start_body(std::uint64_t days = 7, bool consent = true, bool headphones = true, bool alone = true) {
  return {{"retentionDays", days},
          {"attestation", {{"participantsConsented", consent}, {"headphones", headphones}, {"operatorAlone", alone}}},
          {"journeyTiming", {{"t0EpochMs", 1}, {"t1EpochMs", 2}, {"t2EpochMs", 3}}}};
}

// A shell core whose start-up is ready over a private storage root.
struct Rig {
  // Puts the fixture's storage context into the shell's shared slot and marks start-up ready with
  // retention operational. A default start_meeting then clears every refusal that a case does not
  // arrange.
  Rig() {
    **shell.state.storage_context->lock() = storage.context;
    auto model = shell.state.model.lock();
    (*model)->reducer.startup = StartupState::Ready;
    (*model)->retention_operational = true;
  }
  // The destructor body runs before the members are destroyed. Any capture task a test started has
  // therefore finished before the shell and storage it uses go away, and a timeout fails the test.
  ~Rig() { EXPECT_TRUE(wait_for_capture_tasks(30s)); }

  // The model lock is held for the whole change, so a command that takes the lock next sees the
  // edit whole.
  template <class F>
  void with_model(F change) {
    auto model = shell.state.model.lock();
    change(**model);
  }
  // Holds the lock only for the snapshot call and returns a copy, so later commands are not
  // blocked by it.
  AppSnapshot snap() { return (*shell.state.model.lock())->snapshot(); }
  Answer call(const std::string& name, const Json& body = Json::object()) { return shell.dispatch(name, body); }
  // Occupies the capture-task slot with meeting "meeting" under the given attempt id but stores no
  // command sender. Commands then see an active task they cannot reach.
  void fill_slot(const std::string& attempt = "attempt") {
    **shell.state.capture_task.lock() = CaptureTaskControl{"meeting", attempt};
  }

  // Declared before the shell, so it is built first and destroyed last.
  testing::StorageFixture storage;
  ShellHarness shell;
};

// Each test is also a Rig, so call, with_model and snap work on the fixture itself. The refusal
// table below builds a fresh Rig for each case instead.
class RecordingCommands : public ::testing::Test, public Rig {};

TEST_F(RecordingCommands, StartRefusalsInOrderChangeNothing) {
  struct Case {
    const char* name;
    Json body;
    std::function<void(Rig&)> arrange;
    const char* sentence;
  };
  const std::string consent = "Confirm that everyone agreed before recording.";
  // The order of the table shows which check wins. "31 days" with nothing attested still gets the
  // period sentence, so the period is checked before the attestations: 1, 7 and 30 days pass it,
  // while 0, 2, 14 and 31 do not. A missing storage context gets the same queue-full sentence as
  // two waiting requests.
  const std::vector<Case> cases = {
      {"0 days", start_body(0), nullptr, "Choose one of the available audio-retention periods."},
      {"2 days", start_body(2), nullptr, "Choose one of the available audio-retention periods."},
      {"14 days", start_body(14), nullptr, "Choose one of the available audio-retention periods."},
      {"31 days", start_body(31, false, false, false), nullptr,
       "Choose one of the available audio-retention periods."},
      {"nothing attested", start_body(7, false, false, false), nullptr, "Confirm that everyone agreed before recording."},
      {"no headphones", start_body(7, true, false, false), nullptr, "This alpha requires headphones."},
      {"not alone", start_body(30, true, true, false), nullptr, "This alpha requires one person near the microphone."},
      {"model change", start_body(1), [](auto& t) { t.shell.state.model_change_active = true; },
       "Wait for the speech model change to finish before starting a meeting."},
      {"no storage", start_body(), [](auto& t) { t.shell.state.storage_context->lock().value()->reset(); },
       "The local transcription queue is full. Wait for the previous meeting to finish processing."},
      {"two waiting requests", start_body(),
       [](auto& t) {
         // Two captured and enqueued meetings fill the queue, whereas a single one is accepted in
         // a later test.
         for (int i = 0; i < 2; ++i) {
           const std::string id = session_core::uuid::new_v4();
           testing::make_captured_meeting(t.storage.context, id);
           testing::enqueue_meeting(t.storage.context, id);
         }
       },
       "The local transcription queue is full. Wait for the previous meeting to finish processing."},
      {"start-up not ready", start_body(), [](auto& t) { t.with_model([](AppModel& m) { m.reducer.startup = StartupState::Checking; }); },
       "A meeting cannot start from the current state."},
      {"retention needs attention", start_body(), [](auto& t) { t.with_model([](AppModel& m) { m.retention_operational = false; }); },
       "Audio retention needs attention before another meeting can start."},
      {"slot filled", start_body(), [](auto& t) { t.fill_slot(); }, "Another capture attempt is already active."},
      {"setup recording", start_body(), [](auto& t) { **t.shell.state.sitting_task.lock() = SittingTaskControl{}; },
       "Finish the setup recording before starting a meeting."},
      {"interrupted meeting", start_body(),
       [](auto& t) { t.with_model([](AppModel& m) { m.reducer.capture = CaptureState::RecoveredInterrupted; }); },
       "A meeting cannot start from the current state."},
      {"failed transcription", start_body(),
       [](auto& t) { t.with_model([](AppModel& m) { m.reducer.capture = CaptureState::TranscriptionFailed; }); },
       "A meeting cannot start from the current state."},
  };
  for (const auto& c : cases) {
    // A fresh Rig per case keeps one case's arrangement out of the next, and its destructor waits
    // for tasks at the end of each iteration.
    Rig fresh;
    if (c.arrange) c.arrange(fresh);
    const Json before = fresh.call("app_snapshot").value;
    const Answer answer = fresh.call("start_meeting", c.body);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.error_text(), c.sentence) << c.name;
    // Comparing the JSON snapshot before and after shows that a refusal leaves no visible change,
    // including to capture and error.
    EXPECT_EQ(fresh.call("app_snapshot").value, before) << c.name;
    // A diagnostics directory may exist only if it is empty, so a refusal writes no diagnostic.
    EXPECT_FALSE(std::filesystem::exists(fresh.storage.context.storage_root / "diagnostics") &&
                 !std::filesystem::is_empty(fresh.storage.context.storage_root / "diagnostics"))
        << c.name;
  }
}

// A queued meeting whose audio changed is set aside, not counted, and a
// stray file or link in meetings/ is passed over: neither may keep every new
// recording out as a "full" queue. With one good request
// waiting the start is accepted; the task then fails for want of a runtime,
// and the escalation says so in the start-up message too.
TEST_F(RecordingCommands, ADamagedQueuedMeetingDoesNotFillTheQueue) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ids.push_back(session_core::uuid::new_v4());
    testing::make_captured_meeting(storage.context, ids.back());
    testing::enqueue_meeting(storage.context, ids.back());
  }
  {
    // Opening with in and out together edits the file in place without truncating it. Only the
    // byte at offset 40 changes, and the file keeps its length.
    std::fstream mic(storage.context.storage_root / "meetings" / ids[0] / "capture/mic.wav",
                     std::ios::in | std::ios::out | std::ios::binary);
    mic.seekp(40);
    mic.put('\x5a');
  }
  // Nor does an entry of meetings/ that is no meeting at all.
  const auto meetings = storage.context.storage_root / "meetings";
  std::ofstream(meetings / "notes.txt") << "a note";
  // The link points at the second, intact queued meeting. Counting it would turn one good request
  // into two and make the queue look full.
  std::filesystem::create_directory_symlink(meetings / ids[1], meetings / "linked");
  const Answer answer = call("start_meeting", start_body());
  ASSERT_TRUE(answer.ok) << answer.error_text();
  // Waits for the task that start_meeting launched, so the snapshot below reflects its failure and
  // not the arming state.
  ASSERT_TRUE(wait_for_capture_tasks(30s));
  const AppSnapshot after = snap();
  EXPECT_EQ(after.startup, StartupState::DiagnosticWritten);
  EXPECT_EQ(after.startup_message, "Startup needs attention.");
}

TEST_F(RecordingCommands, AcceptedStartArmsAndTheTaskFailsWithoutARuntime) {
  // One waiting request does not fill the queue.
  const std::string queued = session_core::uuid::new_v4();
  testing::make_captured_meeting(storage.context, queued);
  testing::enqueue_meeting(storage.context, queued);
  // Starting from TranscriptReady with a leftover error checks that a finished meeting does not
  // block a new one and that acceptance clears the old error.
  with_model([](AppModel& m) {
    m.reducer.capture = CaptureState::TranscriptReady;
    m.error = "old";
  });

  const Answer answer = call("start_meeting", start_body());
  ASSERT_TRUE(answer.ok) << answer.error_text();
  // The answer is the snapshot after the start: arming, no error, and a freshly made lower-case
  // version-4 meeting id.
  EXPECT_EQ(answer.value["capture"], "arming");
  EXPECT_EQ(answer.value["error"], nullptr);
  ASSERT_TRUE(answer.value["meeting_id"].is_string());
  EXPECT_TRUE(session_core::uuid::is_lower_v4(answer.value["meeting_id"].get<std::string>()));

  ASSERT_TRUE(wait_for_capture_tasks(30s));
  const AppSnapshot after = snap();
  EXPECT_EQ(after.capture, CaptureState::RecoveredInterrupted);
  EXPECT_EQ(after.startup, StartupState::DiagnosticWritten);
  EXPECT_EQ(after.error, "The local runtime is unavailable.");
  // After the failure the meeting id stays in the snapshot, the task slot is empty, and no meeting
  // directory remains on disk for that id.
  EXPECT_EQ(after.meeting_id, answer.value["meeting_id"].get<std::string>());
  EXPECT_FALSE(shell.state.capture_task.lock().value()->has_value());
  EXPECT_FALSE(std::filesystem::exists(storage.context.storage_root / "meetings" / *after.meeting_id));

  // Escalated: dismissing waits for a start-up retry.
  EXPECT_EQ(call("dismiss_meeting").error_text(), "Finish the installation check before starting another meeting.");
  // Setting start-up back to Ready by hand takes the place of a successful start-up retry.
  // Dismissing then returns to idle and clears the id and the error.
  with_model([](AppModel& m) { m.reducer.startup = StartupState::Ready; });
  const Answer dismissed = call("dismiss_meeting");
  ASSERT_TRUE(dismissed.ok) << dismissed.error_text();
  EXPECT_EQ(dismissed.value["capture"], "idle");
  EXPECT_EQ(dismissed.value["meeting_id"], nullptr);
  EXPECT_EQ(dismissed.value["error"], nullptr);
}

TEST_F(RecordingCommands, PauseAndResumeReachTheTaskOnce) {
  // Refusals come from the capture state first, since pause needs Recording and resume needs
  // Paused. Only after that is the task slot consulted.
  EXPECT_EQ(call("pause_meeting").error_text(), "No recording is ready to pause.");
  with_model([](AppModel& m) { m.reducer.capture = CaptureState::Recording; });
  EXPECT_EQ(call("resume_meeting").error_text(), "No recording is ready to resume.");
  EXPECT_EQ(call("pause_meeting").error_text(), "The recording task is unavailable.");

  fill_slot("a1");
  // With the slot filled but no sender stored, the command fails and its sentence is also kept as
  // the model's error, while capture stays Recording.
  EXPECT_EQ(call("pause_meeting").error_text(), "The recording did not accept that change.");
  EXPECT_EQ(snap().error, "The recording did not accept that change.");
  EXPECT_EQ(snap().capture, CaptureState::Recording);

  auto [sender, receiver] = capture_command_channel();
  // The sender is stored under "a1", the same attempt id that fill_slot put in the slot.
  store_capture_command_sender(shell.state, "a1", std::move(sender));
  with_model([](AppModel& m) { m.error.reset(); });
  const Answer paused = call("pause_meeting");
  ASSERT_TRUE(paused.ok) << paused.error_text();
  // An accepted pause leaves capture at recording and only marks a pause change pending. A second
  // pause is refused until that flag is cleared.
  EXPECT_EQ(paused.value["capture_pause_change_pending"], true);
  EXPECT_EQ(paused.value["capture"], "recording");
  EXPECT_EQ(call("pause_meeting").error_text(), "Wait for the last pause change to finish.");
  CaptureTaskCommand got{};
  // Only one Pause reaches the channel, because the refused second pause sent nothing.
  EXPECT_EQ(receiver.try_receive(got), CaptureCommandChannel::Polled::Command);
  EXPECT_EQ(got, CaptureTaskCommand::Pause);
  EXPECT_EQ(receiver.try_receive(got), CaptureCommandChannel::Polled::Empty);

  // The acknowledgement is the task's; here it is set by hand.
  with_model([](AppModel& m) {
    m.reducer.capture = CaptureState::Paused;
    m.capture_pause_change_pending = false;
  });
  ASSERT_TRUE(call("resume_meeting").ok);
  EXPECT_EQ(receiver.try_receive(got), CaptureCommandChannel::Polled::Command);
  EXPECT_EQ(got, CaptureTaskCommand::Resume);
  // Clearing the slot for "a1" drops the stored sender, so the receiver then reports Disconnected
  // rather than Empty.
  clear_capture_task(shell.state, "a1");
  EXPECT_EQ(receiver.try_receive(got), CaptureCommandChannel::Polled::Disconnected);
}

TEST_F(RecordingCommands, StopNeverLeavesTheStateStopping) {
  EXPECT_EQ(call("stop_meeting").error_text(), "No recording is ready to stop.");

  // No task in the slot: the recording ends interrupted, not stranded in "stopping".
  with_model([](AppModel& m) { m.reducer.capture = CaptureState::Paused; });
  // Stop from Paused with an empty slot fails but still moves capture to RecoveredInterrupted,
  // unlike the refused pause, which left the state as it was.
  EXPECT_EQ(call("stop_meeting").error_text(), "The recording task is unavailable.");
  EXPECT_EQ(snap().capture, CaptureState::RecoveredInterrupted);

  // A task whose receiver is gone.
  with_model([](AppModel& m) { m.reducer.capture = CaptureState::Recording; });
  fill_slot("a2");
  {
    // The receiver is destroyed at the end of this block, so the stored sender has nowhere to
    // deliver Stop.
    auto [sender, receiver] = capture_command_channel();
    store_capture_command_sender(shell.state, "a2", std::move(sender));
  }
  EXPECT_EQ(call("stop_meeting").error_text(), "The recording task ended before Stop completed.");
  EXPECT_EQ(snap().capture, CaptureState::RecoveredInterrupted);
  EXPECT_EQ(snap().error, "The recording task ended before Stop completed.");
  clear_capture_task(shell.state, "a2");

  // A live task hears Stop; a pending pause change is cleared at once.
  with_model([](AppModel& m) {
    m.reducer.capture = CaptureState::Recording;
    m.capture_pause_change_pending = true;
    m.error.reset();
  });
  fill_slot("a3");
  auto [sender, receiver] = capture_command_channel();
  store_capture_command_sender(shell.state, "a3", std::move(sender));
  // A delivered Stop moves capture to stopping and drops a pending pause change in the same
  // answer.
  const Answer stopped = call("stop_meeting");
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  EXPECT_EQ(stopped.value["capture"], "stopping");
  EXPECT_EQ(stopped.value["capture_pause_change_pending"], false);
  CaptureTaskCommand got{};
  EXPECT_EQ(receiver.try_receive(got), CaptureCommandChannel::Polled::Command);
  EXPECT_EQ(got, CaptureTaskCommand::Stop);
  clear_capture_task(shell.state, "a3");
}

TEST_F(RecordingCommands, DismissRefusalsAndRetention) {
  // Idle has nothing to dismiss, and RecoveredInterrupted can be dismissed only once the task slot
  // is empty.
  EXPECT_EQ(call("dismiss_meeting").error_text(), "The current meeting cannot be dismissed yet.");
  with_model([](AppModel& m) {
    m.reducer.capture = CaptureState::RecoveredInterrupted;
    m.meeting_id = "m";
    m.retention_operational = false;
  });
  fill_slot("a4");
  EXPECT_EQ(call("dismiss_meeting").error_text(), "The current meeting is still finishing.");
  clear_capture_task(shell.state, "a4");
  const Answer dismissed = call("dismiss_meeting");
  ASSERT_TRUE(dismissed.ok) << dismissed.error_text();
  EXPECT_EQ(dismissed.value["capture"], "idle");
  EXPECT_EQ(dismissed.value["meeting_id"], nullptr);
  // Dismissing returns to idle. Because retention is not operational, the new error is the same
  // sentence that would refuse the next start.
  EXPECT_EQ(dismissed.value["error"], "Audio retention needs attention before another meeting can start.");
}

// Idle cannot jump to Recording, and moving to the state already held is refused too. Entering
// Arming stamps the state's start time and clears the last worker heartbeat. An active exclusive
// operation then refuses the move from Arming to Recording with its own message.
TEST(CaptureStateRule, TransitionsAndUserMessages) {
  AppModel model;
  EXPECT_EQ(transition_capture(model, CaptureState::Recording).error(),
            "invalid capture transition from Idle to Recording");
  model.transcription_last_worker_heartbeat_at_epoch_seconds = 5;
  ASSERT_TRUE(transition_capture(model, CaptureState::Arming));
  EXPECT_TRUE(model.reducer.capture_state_started_at_epoch_seconds.has_value());
  EXPECT_FALSE(model.transcription_last_worker_heartbeat_at_epoch_seconds.has_value());
  EXPECT_EQ(transition_capture(model, CaptureState::Arming).error(),
            "invalid capture transition from Arming to Arming");
  model.reducer.exclusive_operation = session_core::reducer::ExclusiveOperation::StartupTransition;
  EXPECT_EQ(transition_capture(model, CaptureState::Recording).error(),
            "another exclusive operation is already active");

  EXPECT_EQ(capture_user_message("system_tap_setup_failed"),
            "System-audio access was unavailable. Nothing was marked complete.");
  EXPECT_EQ(capture_user_message("microphone_permission_denied"),
            "Microphone access was not granted. Nothing was marked complete.");
  // Codes are matched exactly, so a code that differs only in the case of its first letter gets
  // the generic audio-channel sentence.
  EXPECT_EQ(capture_user_message("Microphone_permission_denied"),
            "An audio channel failed. Nothing was marked complete.");
}

}  // namespace
}  // namespace desktop

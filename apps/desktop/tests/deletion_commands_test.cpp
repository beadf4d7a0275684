// The deletion and Trash-restore commands through the dispatcher, on a real
// storage root: handles from the note view, the guards every deletion runs
// first, the replies, and what each leaves on disk.
#include <gtest/gtest.h>

#include "audio_views_fixture.hpp"
#include "meeting_trash.hpp"
#include "retention_pass.hpp"

namespace desktop {
namespace {

using audio_test_support::AudioApp;
using library_test_support::keys_of;
using audio_test_support::FakePlayer;
using audio_test_support::FakePlayback;
using audio_test_support::manual_meeting;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
using ::library_test::LibraryMeeting;
namespace fs = std::filesystem;
namespace mt = session_core::meeting;

// Builds the three-key reply that the transcript and meeting commands return; code is null unless
// a failure code is given.
Json reply(const std::string& state, const std::string& message, const Json& code = nullptr) {
  return Json{{"state", state}, {"message", message}, {"code", code}};
}

// A record that fails to load marks the test failed but still returns an empty record, so the
// caller's checks run on and report too.
mt::MeetingRecord record_of(AudioApp& app, const std::string& id) {
  auto record = mt::load_meeting(app.dir(id));
  EXPECT_TRUE(record);
  return record ? *record : mt::MeetingRecord{};
}

// The handle comes from the opened note view; the deletion must release both capture files of that
// meeting only and answer with the updated retention view.
TEST(RecordingDeletion, ReleasesTheLegsAndAnswersWithTheReleasedView) {
  AudioApp app;
  manual_meeting(app, "kept", 100);
  app.meeting("other", 200);
  const Json view = app.open("kept");
  ASSERT_TRUE(view["audioDeletionHandle"].is_string());
  const std::string handle = view["audioDeletionHandle"];

  // Only the handle is sent; the recording command takes no confirmed flag, unlike the transcript
  // and meeting commands.
  auto released = app.invoke("preview_delete_meeting_audio", Json{{"handle", handle}});
  ASSERT_TRUE(released.ok) << released.error_text();
  // The reply keys must come in this exact order, because the dumps below are compared as strings.
  EXPECT_EQ(keys_of(released.value), (std::vector<std::string>{"state", "audioRetention", "message", "code"}));
  EXPECT_EQ(released.value["state"], "released");
  EXPECT_EQ(released.value["message"], "The meeting recording was permanently deleted from this Mac.");
  EXPECT_EQ(released.value["code"], nullptr);
  EXPECT_EQ(released.value["audioRetention"].dump(),
            R"({"state":"released","policy":"manual","deadlineEpochSeconds":null,"retainedBytes":null,)"
            R"("message":"Meeting audio was deleted. The transcript, note, and evidence remain."})");
  EXPECT_EQ(record_of(app, "kept").retention.state, mt::AudioState::Released);
  EXPECT_FALSE(fs::exists(app.dir("kept") / "capture/mic.wav"));
  EXPECT_FALSE(fs::exists(app.dir("kept") / "capture/system.wav"));
  EXPECT_TRUE(fs::exists(app.dir("other") / "capture/mic.wav"));
  EXPECT_FALSE(app.reader_present()) << "every deletion drops the reader";

  // Reopened: the note shows the release and offers nothing to play or release.
  const Json reopened = app.open("kept");
  // The reopened view reports the release and offers no handle to delete or play audio, while the
  // transcript handle is still offered.
  EXPECT_EQ(reopened["audioRetention"]["state"], "released");
  EXPECT_EQ(reopened["audioDeletionHandle"], nullptr);
  EXPECT_EQ(reopened["microphonePlaybackHandle"], nullptr);
  EXPECT_EQ(reopened["transcriptHandle"].is_string(), true);

  // The spent handle against the new view: stale, with no retention view.
  auto again = app.invoke("preview_delete_meeting_audio", Json{{"handle", handle}});
  // Reusing the spent handle answers stale, and the stale reply carries a null retention view
  // rather than the current one.
  EXPECT_EQ(again.value.dump(), R"({"state":"stale","audioRetention":null,"message":"That view is no longer current. )"
                                R"(Reopen it and try again.","code":"view-stale"})");
}

// A scheduled meeting keeps its policy and deadline in the released view, while a meeting whose
// transcription is unfinished is refused and keeps its audio.
TEST(RecordingDeletion, AScheduledMeetingKeepsItsDeadlineAndACapturedOneIsRefusedByTheCore) {
  AudioApp app;
  app.meeting("scheduled", 100);
  LibraryMeeting captured(app.tmp, "captured", 200);  // no transcript yet: transcription is unfinished
  captured.write();

  // Each handle is read from a fresh open, so the two meetings do not share a view.
  auto released = app.invoke("preview_delete_meeting_audio", Json{{"handle", app.open("scheduled")["audioDeletionHandle"]}});
  EXPECT_EQ(released.value["state"], "released");
  EXPECT_EQ(released.value["audioRetention"]["policy"], "scheduled");
  EXPECT_EQ(released.value["audioRetention"]["deadlineEpochSeconds"], 1'800'000'000);

  auto refused = app.invoke("preview_delete_meeting_audio", Json{{"handle", app.open("captured")["audioDeletionHandle"]}});
  EXPECT_EQ(refused.value["state"], "unavailable");
  EXPECT_EQ(refused.value["message"], "Recording deletion could not complete. Reopen Library and try again.");
  EXPECT_EQ(refused.value["code"], "recording-deletion-failed");
  // A refusal still reports the current retention view; only a stale reply leaves it out.
  EXPECT_EQ(refused.value["audioRetention"]["state"], "retained") << "the reply shows what is still kept";
  EXPECT_TRUE(fs::exists(app.dir("captured") / "capture/mic.wav"));
}

// Released by somebody else after the view was read (the scheduled pass):
// the record changed, so the view is no longer current and the handle spent.
TEST(RecordingDeletion, AReleaseAfterTheViewLeavesItStale) {
  // The storage root comes from the test directory, and the coordination is the app's own, so this
  // release takes the same writer path as the command.
  AudioApp app;
  app.meeting("m1", 100);
  const std::string handle = app.open("m1")["audioDeletionHandle"];
  const session_core::retention::ManualAudioDeletionAuthority authority(
      session_core::storage::StorageRoot::from_canonical(app.tmp.path()), app.coordination());
  // The release happens outside the dispatcher, after the view was read.
  ASSERT_TRUE(authority.delete_audio("m1"));
  auto answer = app.invoke("preview_delete_meeting_audio", Json{{"handle", handle}});
  EXPECT_EQ(answer.value.dump(), R"({"state":"stale","audioRetention":null,"message":"That view is no longer current. )"
                                 R"(Reopen it and try again.","code":"view-stale"})");
  // Even a stale answer drops the library reader.
  EXPECT_FALSE(app.reader_present());
  EXPECT_EQ(app.open("m1")["audioRetention"]["state"], "released");
}

// The unconfirmed request answers with a confirmation prompt, yet it still spends the handle and
// drops the reader, and it deletes nothing.
TEST(TranscriptDeletion, UnconfirmedSpendsTheHandleThenConfirmedRemovesIt) {
  AudioApp app;
  app.meeting("m1", 100);
  // The transcript's relative path is read from the record before anything changes, so the file
  // can be checked after deletion.
  const std::string transcript = record_of(app, "m1").artifacts.current_transcript->relative_path;
  const Json view = app.open("m1");
  const std::string handle = view["transcriptDeletionHandle"];

  auto unconfirmed =
      app.invoke("preview_delete_meeting_transcript", Json{{"handle", handle}, {"confirmed", false}});
  EXPECT_EQ(unconfirmed.value, reply("confirmation-required",
                                     "Deleting a transcript removes its generated notes permanently. Confirm to "
                                     "continue."));
  EXPECT_FALSE(app.reader_present());
  EXPECT_TRUE(fs::exists(app.dir("m1") / transcript));
  // The snapshot brings the reader back, so the next refusal comes from the spent handle and not
  // from a missing reader, which would answer unavailable.
  app.snapshot();
  auto spent = app.invoke("preview_delete_meeting_transcript", Json{{"handle", handle}, {"confirmed", true}});
  EXPECT_EQ(spent.value, reply("stale", "That view is no longer current. Reopen it and try again.", "view-stale"));
  EXPECT_TRUE(fs::exists(app.dir("m1") / transcript));

  // A fresh handle from reopening the view is needed after the spent one.
  auto removed = app.invoke("preview_delete_meeting_transcript",
                            Json{{"handle", app.open("m1")["transcriptDeletionHandle"]}, {"confirmed", true}});
  EXPECT_EQ(removed.value,
            reply("removed", "The transcript and generated notes were permanently deleted from this Mac."));
  EXPECT_FALSE(fs::exists(app.dir("m1") / transcript));
  // The record no longer points at any transcript.
  EXPECT_FALSE(record_of(app, "m1").artifacts.current_transcript);

  // After deletion the view falls back to transcript-only with a message naming what remains, and
  // the recording is still retained.
  const Json after = app.open("m1");
  EXPECT_EQ(after["state"], "transcript-only");
  EXPECT_EQ(after["message"],
            "The transcript and generated notes were permanently deleted. Any retained recording and your personal "
            "notes remain.");
  EXPECT_EQ(after["transcriptDeletionHandle"], nullptr);
  EXPECT_EQ(after["audioRetention"]["state"], "retained");
}

// The export folder holds plaintext copies of the transcript and the note: a
// confirmed transcript deletion removes the folder with them, as its
// confirmation promised. (This fixture's transcript is withheld from the
// export; the folder goes whatever it holds.)
TEST(TranscriptDeletion, TheExportedCopiesLeaveWithTheTranscript) {
  AudioApp app;
  app.meeting("m1", 100);
  // The export is asked for with the row handle and a null lockToken; the README proves the folder
  // exists before the deletion.
  auto exported = app.invoke("library_export_meeting", Json{{"handle", app.row_handle("m1")}, {"lockToken", nullptr}});
  ASSERT_TRUE(exported.ok) << exported.error_text();
  ASSERT_EQ(exported.value["state"], "exported") << exported.value.dump();
  ASSERT_TRUE(fs::exists(app.dir("m1") / "export/README.txt")) << exported.value.dump();

  auto removed = app.invoke("preview_delete_meeting_transcript",
                            Json{{"handle", app.open("m1")["transcriptDeletionHandle"]}, {"confirmed", true}});
  EXPECT_EQ(removed.value,
            reply("removed", "The transcript and generated notes were permanently deleted from this Mac."));
  // The whole export folder is gone, not only the transcript copies inside it.
  EXPECT_FALSE(fs::exists(app.dir("m1") / "export"));
}

// Follows a meeting through confirmation, the move to Trash, the listing, refused and accepted
// restores, and a restore blocked by a meeting that took its place.
TEST(MeetingTrash, MoveListRestoreAndTheRefusalsOnTheWay) {
  AudioApp app;
  app.meeting("m1", 100);
  app.meeting("m2", 200);
  const std::string handle = app.open("m1")["meetingDeletionHandle"];

  // Without confirmation the meeting stays where it is, but the handle is spent, which is why a
  // second handle is taken below.
  auto unconfirmed = app.invoke("preview_delete_meeting", Json{{"handle", handle}, {"confirmed", false}});
  EXPECT_EQ(unconfirmed.value,
            reply("confirmation-required",
                  "Deleting a meeting moves it to Trash for 30 days, then removes it permanently. Confirm to "
                  "continue."));
  EXPECT_TRUE(fs::exists(app.dir("m1")));

  const std::string second = app.open("m1")["meetingDeletionHandle"];
  auto trashed = app.invoke("preview_delete_meeting", Json{{"handle", second}, {"confirmed", true}});
  EXPECT_EQ(trashed.value, reply("trashed",
                                 "The meeting moved to Trash. It stays recoverable there for 30 days, then Murlo "
                                 "removes it permanently and it cannot be recovered."));
  EXPECT_FALSE(fs::exists(app.dir("m1")));
  // Trash lives under the storage root, one directory per meeting id.
  EXPECT_TRUE(fs::exists(app.tmp.path() / "trash/m1"));
  app.snapshot();
  // The handle already used for the move answers stale.
  auto twice = app.invoke("preview_delete_meeting", Json{{"handle", second}, {"confirmed", true}});
  EXPECT_EQ(twice.value, reply("stale", "That view is no longer current. Reopen it and try again.", "view-stale"));

  auto listed = app.invoke("preview_list_trash");
  ASSERT_EQ(listed.value["entries"].size(), 1u);
  EXPECT_EQ(listed.value["entries"][0]["meetingId"], "m1");

  // Restore: nothing without a reader; an id the Trash does not list never
  // reaches the core (and drops the reader); then the listed one.
  {
    // Clearing the reader slot makes restore answer unavailable; this reply has no code key at
    // all.
    auto slot = app.shell.state.library_reader.lock();
    (*slot)->reset();
  }
  EXPECT_EQ(app.invoke("restore_meeting_from_trash_command", Json{{"meetingId", "m1"}}).value.dump(),
            R"({"state":"unavailable","message":"Restore is unavailable. Reopen Trash and try again."})");
  app.snapshot();
  // An id that is in the library but not in Trash, a path-like id and an unknown id all answer
  // not-found. Each also drops the reader, so a snapshot follows every attempt.
  for (const char* id : {"m2", "../m1", "nobody"}) {
    EXPECT_EQ(app.invoke("restore_meeting_from_trash_command", Json{{"meetingId", id}}).value.dump(),
              R"({"state":"not-found","message":"This meeting is no longer in Trash."})")
        << id;
    EXPECT_FALSE(app.reader_present());
    app.snapshot();
  }
  // The not-found attempt on m2 left that live meeting untouched.
  EXPECT_TRUE(fs::exists(app.dir("m2")));
  auto restored = app.invoke("restore_meeting_from_trash_command", Json{{"meetingId", "m1"}});
  EXPECT_EQ(restored.value.dump(),
            R"({"state":"restored","message":"The meeting was restored from Trash. It is back in Meetings."})");
  EXPECT_TRUE(fs::exists(app.dir("m1") / "meeting.json"));
  EXPECT_EQ(app.invoke("preview_list_trash").value["entries"].size(), 0u);
  // The restored meeting is readable again and Trash is empty.
  EXPECT_EQ(app.open("m1")["state"], "transcript-only");

  // Trashed again, and something took its place meanwhile.
  app.invoke("preview_delete_meeting", Json{{"handle", app.open("m1")["meetingDeletionHandle"]}, {"confirmed", true}});
  ASSERT_TRUE(fs::exists(app.tmp.path() / "trash/m1"));
  // A bare directory at the meeting's place is enough to block the restore.
  meeting_test::make_dir(app.dir("m1"));
  app.snapshot();
  EXPECT_EQ(app.invoke("restore_meeting_from_trash_command", Json{{"meetingId", "m1"}}).value.dump(),
            R"({"state":"unavailable","message":"Murlo could not restore this meeting because a meeting already )"
            R"(occupies its place. Reopen Trash and try again."})");
  // The refused restore leaves the meeting in Trash.
  EXPECT_TRUE(fs::exists(app.tmp.path() / "trash/m1"));
}

// A meeting whose transcription is unfinished counts as having an action in progress: it is
// neither moved nor copied into Trash.
TEST(MeetingTrash, AMeetingWithUnfinishedTranscriptionStaysWhereItIs) {
  AudioApp app;
  LibraryMeeting captured(app.tmp, "captured", 100);
  captured.write();
  auto refused = app.invoke("preview_delete_meeting",
                            Json{{"handle", app.open("captured")["meetingDeletionHandle"]}, {"confirmed", true}});
  EXPECT_EQ(refused.value, reply("action-in-progress",
                                 "Another action for this meeting is in progress. Reopen Library and try again.",
                                 "meeting-action-in-progress"));
  EXPECT_TRUE(fs::exists(app.dir("captured") / "meeting.json"));
  EXPECT_FALSE(fs::exists(app.tmp.path() / "trash/captured"));
}

// Each guard of the three deletion commands, in the order they are checked;
// every one stops a running player first.
TEST(DeletionGate, RefusesInOrderAndStopsPlaybackFirst) {
  // One deletion command, with the view key its handle comes from and the words its refusals are
  // built from.
  struct Command {
    std::string name;
    std::string handle_key;
    std::string noun;     // "recording", "transcript", "meeting"
    std::string prefix;   // "Recording", ...
  };
  const std::vector<Command> commands = {
      {"preview_delete_meeting_audio", "audioDeletionHandle", "recording", "Recording"},
      {"preview_delete_meeting_transcript", "transcriptDeletionHandle", "transcript", "Transcript"},
      {"preview_delete_meeting", "meetingDeletionHandle", "meeting", "Meeting"},
  };
  // One guard: arrange breaks exactly that condition on an app that is otherwise ready, and
  // expected builds the refusal for a given command.
  struct Guard {
    std::string what;
    std::function<void(AudioApp&)> arrange;
    std::function<Json(const Command&)> expected;
  };
  const std::vector<Guard> guards = {
      {"setup recording",
       [](AudioApp& app) { **app.shell.state.sitting_task.lock() = SittingTaskControl{}; },
       [](const Command& c) {
         return reply("capture-active", "Finish the setup recording before deleting a " + c.noun + ".");
       }},
      {"start-up not ready", [](AudioApp& app) { app.set_startup(StartupState::Retrying); },
       [](const Command& c) {
         return reply("not-ready", c.prefix + " deletion is available after the installation check is ready.");
       }},
      {"capture running", [](AudioApp& app) { app.set_capture(CaptureState::Recording); },
       [](const Command& c) {
         return reply("capture-active", c.prefix + " deletion is unavailable while a meeting is active or recovering.");
       }},
      {"capture recovering", [](AudioApp& app) { app.set_capture(CaptureState::RecoveredInterrupted); },
       [](const Command& c) {
         return reply("capture-active", c.prefix + " deletion is unavailable while a meeting is active or recovering.");
       }},
      {"no reader",
       [](AudioApp& app) {
         auto slot = app.shell.state.library_reader.lock();
         (*slot)->reset();
       },
       [](const Command& c) {
         // The failure code is the command's noun followed by -deletion-unavailable.
         return reply("unavailable", c.prefix + " deletion is unavailable. Reopen Library and try again.",
                      c.noun + "-deletion-unavailable");
       }},
      {"no writer lock",
       [](AudioApp& app) {
         // Clearing the storage coordination slot takes away the writer lock, and it is refused
         // with the same reply as a missing reader.
         auto slot = app.shell.state.storage_coordination->lock();
         (*slot)->reset();
       },
       [](const Command& c) {
         return reply("unavailable", c.prefix + " deletion is unavailable. Reopen Library and try again.",
                      c.noun + "-deletion-unavailable");
       }},
  };
  // Every pair gets a fresh app, 3 commands times 6 guards giving 18 runs, so one refusal cannot
  // leave state behind for the next.
  for (const auto& command : commands) {
    for (const auto& guard : guards) {
      SCOPED_TRACE(command.name + " / " + guard.what);
      AudioApp app;
      app.meeting("m1", 100);
      const std::string handle = app.open("m1")[command.handle_key];
      // A running system-leg playback is installed first; it must be stopped even though the
      // command is then refused.
      auto player = std::make_shared<FakePlayer>();
      auto log = player->log;
      **app.shell.state.retained_audio_playback.lock() =
          std::make_unique<FakePlayback>(log, "system", std::make_shared<std::atomic<int>>(FakePlayback::kRunning));
      guard.arrange(app);
      Json body{{"handle", handle}};
      // Confirmation is sent so that the transcript and meeting commands get past their prompt and
      // reach the guard.
      if (command.name != "preview_delete_meeting_audio") body["confirmed"] = true;
      auto answer = app.invoke(command.name, body);
      ASSERT_TRUE(answer.ok);
      Json expected = guard.expected(command);
      // For the recording command the guard refusal is rebuilt with a null audioRetention placed
      // second, matching that command's reply shape.
      if (command.name == "preview_delete_meeting_audio") {
        expected = Json{{"state", expected["state"]},
                        {"audioRetention", nullptr},
                        {"message", expected["message"]},
                        {"code", expected["code"]}};
      }
      EXPECT_EQ(answer.value, expected);
      // Exactly one stop per refusal shows that playback is stopped before any guard is checked.
      EXPECT_EQ(log->lines(), std::vector<std::string>{"stop system"});
      EXPECT_FALSE(app.playback_present());
      // A refused deletion removes neither the audio nor the transcript.
      EXPECT_TRUE(fs::exists(app.dir("m1") / "capture/mic.wav"));
      EXPECT_TRUE(record_of(app, "m1").artifacts.current_transcript);
    }
  }
}

// Taking a lease on a different meeting, as a recording that starts would, makes m1's earlier view
// stale, and the meeting stays.
TEST(DeletionGate, AMeetingThatStartsRecordingAfterTheViewIsStale) {
  AudioApp app;
  app.meeting("m1", 100);
  app.meeting("m2", 200);
  const std::string handle = app.open("m1")["meetingDeletionHandle"];
  auto lease = app.coordination()->acquire("m2");
  ASSERT_TRUE(lease);
  auto answer = app.invoke("preview_delete_meeting", Json{{"handle", handle}, {"confirmed", true}});
  EXPECT_EQ(answer.value, reply("stale", "That view is no longer current. Reopen it and try again.", "view-stale"));
  EXPECT_TRUE(fs::exists(app.dir("m1")));
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// The reply message a restore gets when the library already holds its full 100 meetings.
constexpr std::string_view kLibraryFull =
    "Meetings already holds 100 meetings, the most Murlo can list. Move a meeting to the Trash, then restore this "
    "one.";

// One meeting more than the library lists would make every meeting
// unavailable. A restore that would make 101 is refused, a recording that has
// not yet made its directory counted, and the meeting stays in the Trash.
TEST(MeetingTrash, ARestoreIntoAFullLibraryIsRefusedAndTheMeetingStaysInTheTrash) {
  // Fills the library to its limit with directories, then checks that a capture that was accepted
  // but has no directory yet also takes a place.
  AudioApp app;
  app.meeting("m1", 100);
  auto trashed = app.invoke("preview_delete_meeting",
                            Json{{"handle", app.open("m1")["meetingDeletionHandle"]}, {"confirmed", true}});
  ASSERT_EQ(trashed.value["state"], "trashed");
  // Directories take a place whatever they hold.
  for (int i = 0; i < 100; ++i) meeting_test::make_dir(app.dir("held-" + std::to_string(i)));
  // Each attempt takes a snapshot first, so that a reader is present when the restore runs.
  const auto restore = [&] {
    app.snapshot();
    return app.invoke("restore_meeting_from_trash_command", Json{{"meetingId", "m1"}}).value;
  };
  const Json full = Json{{"state", "library-full"}, {"message", kLibraryFull}};

  EXPECT_EQ(restore(), full);
  EXPECT_TRUE(fs::exists(app.tmp.path() / "trash/m1"));
  EXPECT_FALSE(fs::exists(app.dir("m1")));
  // Trash still lists the meeting after the refusal.
  EXPECT_EQ(app.invoke("preview_list_trash").value["entries"].size(), 1u);

  // 99 and a recording that was just accepted.
  fs::remove(app.dir("held-0"));
  **app.shell.state.capture_task.lock() = CaptureTaskControl{"recording-now", "attempt-now"};
  EXPECT_EQ(restore(), full);
  EXPECT_TRUE(fs::exists(app.tmp.path() / "trash/m1"));

  // The recording gave up before it wrote anything: there is a place now.
  **app.shell.state.capture_task.lock() = std::nullopt;
  EXPECT_EQ(restore()["state"], "restored");
  EXPECT_TRUE(fs::exists(app.dir("m1") / "meeting.json"));
  // The held directories count toward the limit but show up as no rows; only the restored meeting
  // is listed.
  EXPECT_EQ(app.snapshot().value["rows"].size(), 1u);
}

}  // namespace
}  // namespace desktop

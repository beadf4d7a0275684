// Retained-audio views and playback through the dispatcher: the retention
// view's states, the playback handles, the play, stop and status commands
// with a recording stand-in player and with real child processes started the
// way the player is, and every command that stops playback first.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "audio_verification.hpp"
#include "audio_views_fixture.hpp"
#include "quit.hpp"
#include "startup.hpp"

namespace desktop {
namespace {

using audio_test_support::AudioApp;
using audio_test_support::children_named;
using audio_test_support::FakePlayback;
using audio_test_support::FakePlayer;
using audio_test_support::manual_meeting;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
using audio_test_support::status_after_playing;
using ::library_test::LibraryMeeting;
namespace fs = std::filesystem;
namespace mt = session_core::meeting;

// Reply for an empty playback slot. Status also returns it on the call after a completed or
// unavailable report, and stop returns it whether or not something was playing.
const Json kIdle = Json{{"state", "idle"}, {"source", nullptr}, {"message", "No recording is playing."}, {"code", nullptr}};
// Reported once when the player exits with status 0. Status turns it into idle on the next call,
// as the test of the spent handle shows.
const Json kCompleted =
    Json{{"state", "completed"}, {"source", nullptr}, {"message", "The recording finished."}, {"code", nullptr}};
// Reply when a leg fails its check, when the player exits non-zero or cannot be queried, when no
// player can start, and when the command lock is poisoned.
const Json kUnavailable = Json{{"state", "unavailable"},
                               {"source", nullptr},
                               {"message", "Retained audio is unavailable. Reopen Library and try again."},
                               {"code", "retained-audio-unavailable"}};
// Reply for a handle whose view is no longer current. A first play spends both playback handles of
// its view.
const Json kStale = Json{{"state", "unavailable"},
                         {"source", nullptr},
                         {"message", "That view is no longer current. Reopen it and try again."},
                         {"code", "view-stale"}};
// Reply for a locked meeting played without an unspent playback token minted for that meeting and
// for playback.
const Json kLocked = Json{{"state", "locked"},
                          {"source", nullptr},
                          {"message", "This meeting is locked on this Mac. Confirm it's you to continue."},
                          {"code", nullptr}};

// `source` is the leg's name as the view and the replies give it: "microphone" or "system".
Json playing(const std::string& source) {
  return Json{{"state", "playing"}, {"source", source}, {"message", "Playing retained audio."}, {"code", nullptr}};
}

// `token` defaults to JSON null, which is what an unlocked meeting is played with.
testing::Answer play(AudioApp& app, const Json& handle, const Json& token = nullptr) {
  return app.invoke("library_play_retained_audio", Json{{"handle", handle}, {"lockToken", token}});
}

// Puts a FakePlayer in the application's player slot, so each play after this call starts a
// FakePlayback that writes to `player->log`. The returned pointer lets the test read that log and
// set the exit status.
std::shared_ptr<FakePlayer> fake_player(AudioApp& app) {
  auto player = std::make_shared<FakePlayer>();
  app.shell.state.retained_audio_player = player;
  return player;
}

// A stand-in player built beside the tests.
std::string probe(const char* name) {
  // The probe binaries are found through PLAYER_PROBE_DIR. Without it the test records a failure
  // and returns the bare name, so the spawn fails and the run does not crash.
  const char* dir = std::getenv("PLAYER_PROBE_DIR");
  EXPECT_NE(dir, nullptr);
  return (fs::path(dir ? dir : "") / name).string();
}

TEST(AudioRetentionView, StatesPolicyAndHandles) {
  AudioApp app;
  app.meeting("retained", 100);
  manual_meeting(app, "manual", 200);
  {
    // Interrupted before any audio was written.
    LibraryMeeting never(app.tmp, "never", 300);
    // Builds an interrupted meeting with no audio and no capture session, so the view has nothing
    // to measure or hash.
    never.record().lifecycle = mt::MeetingLifecycle::RecoveredInterrupted;
    never.record().retention.state = mt::AudioState::NeverCreated;
    never.record().artifacts.microphone_audio.reset();
    never.record().artifacts.system_audio.reset();
    never.record().artifacts.capture_session.reset();
    never.write();
  }
  app.meeting("changed", 400);
  {
    // A release that was interrupted: the record says "deleting".
    LibraryMeeting deleting(app.tmp, "deleting", 500);
    deleting.set_turns({{"going"}});
    deleting.record().retention.state = mt::AudioState::Deleting;
    // Both the retention state and the pending operation mark the interrupted release. The view
    // reads this as deletion in progress.
    deleting.record().pending_storage_operation = mt::PendingStorageOperation::AudioDeletion;
    deleting.write();
  }

  const Json never = app.open("never");
  EXPECT_EQ(never["state"], "recovered-interrupted");
  EXPECT_EQ(never["message"],
            "This recording was interrupted before it could be transcribed. Any retained audio remains available.");
  // Comparing the dump pins key order as well as values. The deadline 1800000000 comes from the
  // fixture's scheduled rule.
  EXPECT_EQ(never["audioRetention"].dump(),
            R"({"state":"not-recorded","policy":"scheduled","deadlineEpochSeconds":1800000000,"retainedBytes":null,)"
            R"("message":"This meeting has no retained audio."})");
  // A meeting with no audio gets no playback or deletion handles.
  for (const char* key : {"microphonePlaybackHandle", "systemPlaybackHandle", "audioDeletionHandle"}) {
    EXPECT_EQ(never[key], nullptr) << key;
  }

  const Json manual = app.open("manual");
  EXPECT_EQ(manual["audioRetention"]["state"], "retained");
  EXPECT_EQ(manual["audioRetention"]["policy"], "manual");
  EXPECT_EQ(manual["audioRetention"]["deadlineEpochSeconds"], nullptr);
  EXPECT_EQ(manual["audioRetention"]["message"], "Meeting audio is retained on this Mac.");
  // `retainedBytes` is the two legs' file sizes added together.
  EXPECT_EQ(manual["audioRetention"]["retainedBytes"],
            fs::file_size(app.dir("manual") / "capture/mic.wav") + fs::file_size(app.dir("manual") / "capture/system.wav"));
  EXPECT_TRUE(manual["microphonePlaybackHandle"].is_string());
  EXPECT_TRUE(manual["systemPlaybackHandle"].is_string());

  const Json deleting = app.open("deleting");
  EXPECT_EQ(deleting["audioRetention"].dump(),
            R"({"state":"deleting","policy":"scheduled","deadlineEpochSeconds":1800000000,"retainedBytes":null,)"
            R"("message":"Meeting audio deletion is already in progress."})");
  for (const char* key : {"microphonePlaybackHandle", "systemPlaybackHandle", "audioDeletionHandle"}) {
    EXPECT_EQ(deleting[key], nullptr) << key;
  }
  EXPECT_TRUE(deleting["transcriptHandle"].is_string());

  // A system leg changed on disk: the unavailable view, no handles.
  meeting_test::flip_byte(app.dir("changed") / "capture/system.wav", 60);
  const Json changed = app.open("changed");
  // When a leg fails its check, the view gives no policy or deadline at all: the policy is
  // "unknown" and the deadline is null, not the record's values.
  EXPECT_EQ(changed["audioRetention"].dump(),
            R"({"state":"unavailable","policy":"unknown","deadlineEpochSeconds":null,"retainedBytes":null,)"
            R"("message":"Audio retention details are unavailable. Reopen Library and try again."})");
  EXPECT_EQ(changed["microphonePlaybackHandle"], nullptr);
  EXPECT_EQ(changed["systemPlaybackHandle"], nullptr);
}

// The note view checks the legs once, through the remembered verifications:
// a second view of unchanged legs reads no audio, playback from it reads only
// the leg it plays, and a leg changed at its size with its times put back is
// read again and refused.
TEST(AudioRetentionView, AnUnchangedLegIsNotReadAgainAndAChangedOneIsRefused) {
  namespace av = session_core::audio_verification;
  AudioApp app;
  app.meeting("m1", 100);
  auto player = fake_player(app);
  // Waits for the meeting's files to settle before counting reads. The check below is needed
  // because a failed assertion inside the helper returns only from the helper.
  meeting_test::wait_until_settled(app.tmp.path());
  if (::testing::Test::HasFatalFailure()) return;

  const Json listed = app.snapshot().value;
  ASSERT_EQ(listed["state"], "populated");
  // Opens the first row of the given snapshot. Each call needs a fresh snapshot, because a
  // snapshot's row handle leads to one view.
  auto view_of = [&](const Json& snapshot) {
    auto opened = app.invoke("library_open_note", Json{{"handle", snapshot["rows"][0]["handle"]}, {"lockToken", nullptr}});
    EXPECT_TRUE(opened.ok) << opened.error_text();
    return opened.value;
  };

  // `hashed` counts legs read and hashed, and `proven` counts legs accepted from a remembered
  // verification. Only the differences between readings matter.
  const av::Counters at_start = av::counters();
  const Json first = view_of(listed);
  const av::Counters after_first = av::counters();
  EXPECT_EQ(first["audioRetention"]["state"], "retained");
  // 2 = the microphone leg plus the system leg, each hashed once.
  EXPECT_EQ(after_first.hashed - at_start.hashed, 2u) << "each leg read once by the first view";

  const Json second = view_of(app.snapshot().value);
  const av::Counters after_second = av::counters();
  EXPECT_EQ(second["audioRetention"], first["audioRetention"]);
  EXPECT_TRUE(second["microphonePlaybackHandle"].is_string());
  EXPECT_TRUE(second["systemPlaybackHandle"].is_string());
  EXPECT_EQ(after_second.hashed, after_first.hashed) << "no unchanged leg read again";
  // Both legs are accepted without being read, so `proven` rises by 2 and `hashed` stays put.
  EXPECT_EQ(after_second.proven - after_first.proven, 2u);

  // Playback checks the record's legs by their identity and hashes the leg it plays.
  EXPECT_EQ(play(app, second["microphonePlaybackHandle"]).value, playing("microphone"));
  // The counter the views use does not move during the play.
  EXPECT_EQ(av::counters().hashed, after_second.hashed);
  // Ends the play, so the log holds "start microphone …" and "stop microphone".
  EXPECT_EQ(app.invoke("library_stop_retained_audio").value, kIdle);

  const fs::path system = app.dir("m1") / "capture/system.wav";
  // Saves the leg's access and modification times, so that they can be put back after the byte is
  // flipped.
  struct stat before {};
  ASSERT_EQ(::lstat(system.c_str(), &before), 0);
  meeting_test::flip_byte(system, 60);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Restores the saved times without following links. The leg now has its old size and times but
  // new content.
  ASSERT_EQ(::utimensat(AT_FDCWD, system.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  const std::uint64_t hashed_before_change = av::counters().hashed;
  const Json changed = view_of(app.snapshot().value);
  EXPECT_EQ(changed["audioRetention"]["state"], "unavailable");
  EXPECT_EQ(changed["microphonePlaybackHandle"], nullptr);
  EXPECT_EQ(changed["systemPlaybackHandle"], nullptr);
  EXPECT_EQ(changed["audioDeletionHandle"], nullptr);
  // Exactly one leg is hashed again here.
  EXPECT_EQ(av::counters().hashed - hashed_before_change, 1u) << "the changed leg read again, the other proven";
  // The two lines are the earlier start and stop. Nothing after the change reached the player.
  EXPECT_TRUE(player->log->lines().size() == 2u) << "nothing played after the change";
}

TEST(RetainedAudioPlayback, PlayStatusAndTheSpentHandle) {
  AudioApp app;
  app.meeting("m1", 100);
  auto player = fake_player(app);
  // With an empty slot, status and stop both answer idle and start nothing.
  EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, kIdle);
  EXPECT_EQ(app.invoke("library_stop_retained_audio").value, kIdle);

  const Json view = app.open("m1");
  auto started = play(app, view["microphonePlaybackHandle"]);
  ASSERT_TRUE(started.ok) << started.error_text();
  EXPECT_EQ(started.value, playing("microphone"));
  // The FakePlayer logs the first bytes it was given. "RIFF" opens every WAV file, so this shows
  // the leg was passed from offset 0.
  EXPECT_EQ(player->log->lines(), std::vector<std::string>{"start microphone RIFF"}) << "the leg from its first byte";
  EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, playing("microphone"));

  // Makes the running FakePlayback report that it exited with status 0.
  player->exit_status->store(0);
  // The end is reported once as completed. The next status finds the slot empty.
  EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, kCompleted);
  EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, kIdle);

  // Both handles of the view were spent by the first play.
  EXPECT_EQ(play(app, view["microphonePlaybackHandle"]).value, kStale);
  EXPECT_EQ(play(app, view["systemPlaybackHandle"]).value, kStale);
  // Handling the finished player logged its stop. The two stale plays added nothing.
  EXPECT_EQ(player->log->lines().size(), 2u) << "stop of the finished player only";

  // A player that fails (exit 1), and one that cannot be asked.
  for (int end : {1, FakePlayback::kQueryFails}) {
    EXPECT_EQ(play(app, app.open("m1")["systemPlaybackHandle"]).value, playing("system"));
    player->exit_status->store(end);
    // Any end other than exit 0 is reported once as unavailable, then as idle.
    EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, kUnavailable) << end;
    EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, kIdle);
  }
}

TEST(RetainedAudioPlayback, ANewPlayStopsTheRunningPlayerFirst) {
  AudioApp app;
  app.meeting("m1", 100);
  auto player = fake_player(app);
  EXPECT_EQ(play(app, app.open("m1")["systemPlaybackHandle"]).value, playing("system"));
  // Opening the note stops it already; a player still in the slot when the
  // next play comes (as a play from another view would find it) is stopped
  // before the new one starts.
  const Json view = app.open("m1");
  // Opening the note had already stopped the system play.
  EXPECT_EQ(player->log->lines(), (std::vector<std::string>{"start system RIFF", "stop system"}));
  **app.shell.state.retained_audio_playback.lock() =
      std::make_unique<FakePlayback>(player->log, "system", std::make_shared<std::atomic<int>>(FakePlayback::kRunning));
  // The slot holds a running playback put there by hand. The play must stop it before starting the
  // microphone leg.
  EXPECT_EQ(play(app, view["microphonePlaybackHandle"]).value, playing("microphone"));
  // The second "stop system" is the hand-placed playback, stopped before the new start.
  EXPECT_EQ(player->log->lines(), (std::vector<std::string>{"start system RIFF", "stop system", "stop system",
                                                            "start microphone RIFF"}));
  EXPECT_EQ(app.invoke("library_stop_retained_audio").value, kIdle);
  EXPECT_EQ(player->log->lines().back(), "stop microphone");
  // Stop also empties the slot.
  EXPECT_FALSE(app.playback_present());
}

TEST(RetainedAudioPlayback, ALegChangedAfterTheViewPlaysNothing) {
  AudioApp app;
  app.meeting("m1", 100);
  auto player = fake_player(app);

  // Replaced by another file of the same name (same mode): the digest refuses it.
  Json view = app.open("m1");
  const fs::path mic = app.dir("m1") / "capture/mic.wav";
  // A different WAV of 800 with 77, written at the same path after removal, so the file is a new
  // one under the old name.
  const std::string other = meeting_test::wav_bytes(800, 77);
  ASSERT_TRUE(fs::remove(mic));
  meeting_test::write_file(mic, other);
  // The view's handle still names the leg, but the content check refuses it. No player is started
  // and the slot stays empty.
  EXPECT_EQ(play(app, view["microphonePlaybackHandle"]).value, kUnavailable);
  EXPECT_TRUE(player->log->lines().empty());
  EXPECT_FALSE(app.playback_present());

  // A symbolic link in its place.
  ASSERT_TRUE(fs::remove(mic));
  // The microphone path becomes a link to the system leg.
  fs::create_symlink(app.dir("m1") / "capture/system.wav", mic);
  view = app.open("m1");
  // A fresh view offers no handle for a leg that is a symbolic link.
  EXPECT_EQ(view["microphonePlaybackHandle"], nullptr);
  EXPECT_TRUE(player->log->lines().empty());
}

TEST(RetainedAudioPlayback, ALockedMeetingPlaysOnlyWithItsPlaybackToken) {
  AudioApp app;
  app.meeting("m1", 100);
  app.meeting("m2", 200);
  auto player = fake_player(app);
  // Locks m1. Opening and playing it now need minted tokens.
  ASSERT_TRUE(meeting_lock::write(app.dir("m1"), true));
  // Every call opens m1 again with an open token, so each play below gets an unspent handle. A
  // locked view still offers playback handles.
  auto opened = [&] {
    const Json view = app.open("m1", app.mint("m1", LockedActionKind::Open));
    EXPECT_TRUE(view["systemPlaybackHandle"].is_string());
    return view["systemPlaybackHandle"];
  };

  // Refused with no token, with m2's token, and with an export token: the meeting and the action
  // kind must both match.
  EXPECT_EQ(play(app, opened()).value, kLocked);
  EXPECT_EQ(play(app, opened(), app.mint("m2", LockedActionKind::Playback)).value, kLocked);
  EXPECT_EQ(play(app, opened(), app.mint("m1", LockedActionKind::Export)).value, kLocked);
  EXPECT_TRUE(player->log->lines().empty());

  // Only a playback token minted for m1 lets the play start.
  const std::string token = app.mint("m1", LockedActionKind::Playback);
  EXPECT_EQ(play(app, opened(), token).value, playing("system"));
  // Spent: the same token does not let a second play through.
  EXPECT_EQ(play(app, opened(), token).value, kLocked);
}

// Every command that stops playback before its own work, each met with a
// player still running.
TEST(RetainedAudioPlayback, EveryStoppingCommandStopsThePlayerFirst) {
  // Minimal bodies that these commands accept. The handle-bearing commands get an invalid handle,
  // so they fail after the stop.
  const Json journey{{"t0EpochMs", 1}, {"t1EpochMs", 2}, {"t2EpochMs", 3}};
  const Json attestation{{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}};
  const std::vector<std::pair<std::string, Json>> commands = {
      {"start_meeting", Json{{"retentionDays", 7}, {"attestation", attestation}, {"journeyTiming", journey}}},
      {"stop_meeting", Json::object()},
      {"dismiss_meeting", Json::object()},
      {"library_stop_retained_audio", Json::object()},
      {"library_open_note", Json{{"handle", "not-a-handle"}}},
      {"library_play_retained_audio", Json{{"handle", "not-a-handle"}}},
      {"preview_delete_meeting_audio", Json{{"handle", "not-a-handle"}}},
      {"preview_delete_meeting_transcript", Json{{"handle", "not-a-handle"}, {"confirmed", true}}},
      {"preview_delete_meeting", Json{{"handle", "not-a-handle"}, {"confirmed", true}}},
  };
  for (const auto& [name, body] : commands) {
    SCOPED_TRACE(name);
    AudioApp app;
    // In the Retrying start-up state the recording commands refuse, so only the stop can leave a
    // trace.
    app.set_startup(StartupState::Retrying);  // the recording commands then refuse after the stop
    auto player = fake_player(app);
    **app.shell.state.retained_audio_playback.lock() =
        std::make_unique<FakePlayback>(player->log, "system", std::make_shared<std::atomic<int>>(FakePlayback::kRunning));
    // The answer is ignored. The test checks only that the command stopped the player.
    app.invoke(name, body);
    // Exactly one stop per command, with nothing started.
    EXPECT_EQ(player->log->lines(), std::vector<std::string>{"stop system"});
    EXPECT_FALSE(app.playback_present());
  }
  // The status and the Trash listing leave it playing.
  AudioApp app;
  auto player = fake_player(app);
  **app.shell.state.retained_audio_playback.lock() =
      std::make_unique<FakePlayback>(player->log, "system", std::make_shared<std::atomic<int>>(FakePlayback::kRunning));
  // Status reports the running player and leaves it in the slot.
  EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, playing("system"));
  app.invoke("preview_list_trash");
  app.snapshot();
  // Neither the Trash listing nor the snapshot logged a stop.
  EXPECT_TRUE(player->log->lines().empty());
  // The start-up's own first step (the default service) and quitting.
  RuntimeServices{}.stop_owned_audio_playback(app.shell.state);
  EXPECT_EQ(player->log->lines(), std::vector<std::string>{"stop system"});
  **app.shell.state.retained_audio_playback.lock() =
      std::make_unique<FakePlayback>(player->log, "microphone", std::make_shared<std::atomic<int>>(FakePlayback::kRunning));
  // Quitting stops the microphone player that was put in the slot.
  EXPECT_TRUE(quit_application(app.shell.app));
  EXPECT_EQ(player->log->lines(), (std::vector<std::string>{"stop system", "stop microphone"}));
  EXPECT_FALSE(app.playback_present());
}

// Real children, started the way the player is: only descriptors 0, 1 and 2,
// the leg on standard input from its first byte; a status of 0 reads as
// completed, anything else as unavailable.
TEST(SpawnedPlayer, TheChildGetsOnlyTheLegAndItsExitIsReportedHonestly) {
  AudioApp app;
  app.meeting("m1", 100);
  // The probe's exit status tells the test what the child was given: 0 if it got only the leg, 3
  // or 4 otherwise.
  app.shell.state.retained_audio_player = std::make_shared<SpawnedAudioPlayer>(probe("player_probe_exit"));
  EXPECT_EQ(play(app, app.open("m1")["microphonePlaybackHandle"]).value, playing("microphone"));
  EXPECT_EQ(status_after_playing(app), kCompleted) << "the probe exits 3 on a leaked descriptor, 4 on other input";
  EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, kIdle);

  // /bin/false exits 1, which is reported as unavailable.
  app.shell.state.retained_audio_player = std::make_shared<SpawnedAudioPlayer>("/bin/false");
  EXPECT_EQ(play(app, app.open("m1")["systemPlaybackHandle"]).value, playing("system"));
  EXPECT_EQ(status_after_playing(app), kUnavailable);

  // When the binary cannot start, the play itself answers unavailable and keeps no playback.
  app.shell.state.retained_audio_player = std::make_shared<SpawnedAudioPlayer>("/nonexistent/player");
  EXPECT_EQ(play(app, app.open("m1")["systemPlaybackHandle"]).value, kUnavailable);
  EXPECT_FALSE(app.playback_present());
}

TEST(SpawnedPlayer, StopKillsAndReapsAndSoDoesTheNextPlayAndTheTeardown) {
  const std::string hold = probe("player_probe_hold");
  // children_named matches by executable file name, so the probe is found by its file name.
  const std::string name = fs::path(hold).filename().string();
  {
    AudioApp app;
    app.meeting("m1", 100);
    app.shell.state.retained_audio_player = std::make_shared<SpawnedAudioPlayer>(hold);
    Json view = app.open("m1");
    EXPECT_EQ(play(app, view["systemPlaybackHandle"]).value, playing("system"));
    const auto first = children_named(name);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, playing("system"));
    EXPECT_EQ(app.invoke("library_stop_retained_audio").value, kIdle);
    // No child remains after stop, which means it was both killed and reaped.
    EXPECT_TRUE(children_named(name).empty()) << "killed and reaped";

    EXPECT_EQ(play(app, app.open("m1")["microphonePlaybackHandle"]).value, playing("microphone"));
    ASSERT_EQ(children_named(name).size(), 1u);
    // A player killed by somebody else did not finish the recording.
    ASSERT_EQ(::kill(children_named(name)[0], SIGTERM), 0);
    EXPECT_EQ(status_after_playing(app), kUnavailable);
    EXPECT_TRUE(children_named(name).empty());

    // Leaves a child running, so that leaving the scope must end it.
    EXPECT_EQ(play(app, app.open("m1")["microphonePlaybackHandle"]).value, playing("microphone"));
    ASSERT_EQ(children_named(name).size(), 1u);
  }
  // The application was destroyed at the end of the block above.
  EXPECT_TRUE(children_named(name).empty()) << "the state's teardown kills and reaps the player";
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// Leaves `mutex` poisoned, as a holder that failed would.
template <class T>
void poison(RoleMutex<T>& mutex) {
  // The guard is unwound by the exception while it is held. The assertion below confirms that this
  // marked the mutex poisoned.
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // An ASSERT here returns only from this helper, not from the calling test.
  ASSERT_TRUE(mutex.is_poisoned());
}

// A poisoned command lock: every command answers its unavailable reply and
// neither stops the player nor spends the token nor deletes anything.
TEST(PoisonedLocks, TheCommandLockGivesEachCommandsUnavailableReply) {
  AudioApp app;
  app.meeting("m1", 100);
  auto player = fake_player(app);
  const Json view = app.open("m1");
  const std::string token = app.mint("m1", LockedActionKind::Playback);
  **app.shell.state.retained_audio_playback.lock() =
      std::make_unique<FakePlayback>(player->log, "system", std::make_shared<std::atomic<int>>(FakePlayback::kRunning));
  // The player is placed before the command lock is poisoned, so any stop attempt would show in
  // the log.
  poison(app.shell.state.command_lock);

  EXPECT_EQ(play(app, view["microphonePlaybackHandle"], token).value, kUnavailable);
  EXPECT_EQ(app.invoke("library_stop_retained_audio").value, kUnavailable);
  // Each command keeps its own unavailable reply and code, rather than one shared refusal.
  EXPECT_EQ(app.invoke("preview_delete_meeting_audio", Json{{"handle", view["audioDeletionHandle"]}}).value.dump(),
            R"({"state":"unavailable","audioRetention":null,"message":"Recording deletion is unavailable. Reopen )"
            R"(Library and try again.","code":"recording-deletion-unavailable"})");
  EXPECT_EQ(app.invoke("preview_delete_meeting", Json{{"handle", view["meetingDeletionHandle"]}, {"confirmed", true}})
                .value["code"],
            "meeting-deletion-unavailable");
  EXPECT_EQ(app.invoke("restore_meeting_from_trash_command", Json{{"meetingId", "m1"}}).value.dump(),
            R"({"state":"unavailable","message":"Restore is unavailable. Reopen Trash and try again."})");
  // No command stopped the running player.
  EXPECT_TRUE(player->log->lines().empty());
  // Status still answers with the command lock poisoned and reports the player that is running.
  EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, playing("system"));
  // Consuming the token now returns m1, which shows the refused play did not spend it.
  EXPECT_EQ(app.shell.state.locked_action_authority.lock().value()->consume(token, LockedActionKind::Playback), "m1")
      << "the token was not spent";
  // The refused audio deletion left the microphone leg on disk.
  EXPECT_TRUE(fs::exists(app.dir("m1") / "capture/mic.wav"));
}

TEST(PoisonedLocks, APoisonedPlaybackSlotAnswersUnavailableAndStopsNothing) {
  AudioApp app;
  app.meeting("m1", 100);
  auto player = fake_player(app);
  // Poisons the player slot itself.
  poison(app.shell.state.retained_audio_playback);
  // Status cannot read the slot, so it answers unavailable.
  EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value, kUnavailable);
  EXPECT_EQ(app.invoke("library_stop_retained_audio").value, kIdle) << "nothing to stop is not a failure";
  // The new player cannot be kept: it is stopped at once.
  EXPECT_EQ(play(app, app.open("m1")["systemPlaybackHandle"]).value, kUnavailable);
  // The player was started, and then stopped at once because the poisoned slot could not hold it.
  EXPECT_EQ(player->log->lines(), (std::vector<std::string>{"start system RIFF", "stop system"}));
}

}  // namespace
}  // namespace desktop

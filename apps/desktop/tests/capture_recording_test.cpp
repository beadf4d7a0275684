// The recording road end to end: a shell core whose pages drive the five
// recording commands through the dispatcher after a real start-up against
// the packaged resource directory (stand-in workers, the real `tapwell`),
// with a private PulseAudio daemon as the sound server. The background
// transcription executor is held back, so the queued request stays queued.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "app_test_support.hpp"
#include "audio_verification.hpp"
#include "capture_app.hpp"
#include "capture_receipts.hpp"
#include "capture_task.hpp"
#include "common/testing/pulse_daemon.hpp"
#include "diagnostic.hpp"
#include "digest.hpp"
#include "dispatcher.hpp"
#include "library_fixture.hpp"
#include "meeting.hpp"
#include "product_facade.hpp"
#include "shell.hpp"
#include "spawn.hpp"
#include "startup.hpp"
#include "transcription_executor.hpp"
#include "transcription_queue.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace meeting = session_core::meeting;
using namespace std::chrono_literals;
using session_core::json::Json;

using App = desktop_test_support::CaptureApp;
using desktop_test_support::diagnostic_codes;
using desktop_test_support::generated_resources;
using desktop_test_support::read_file;
using desktop_test_support::start_body;
using desktop_test_support::wait_for_audio_on_both_legs;

// Reads the whole file and parses it as one JSON document; the receipts a capture leaves in a
// meeting directory are checked through it.
Json read_json(const fs::path& path) { return Json::parse(read_file(path)); }

// A variant of the resource directory: hard links to the generated files; a
// changed file is replaced, never written through its link.
fs::path resource_variant(const fs::path& to) {
  // Returns the destination so a caller can patch files in it and then hand it to ready_app as the
  // resource directory.
  desktop_test_support::link_tree(generated_resources(), to);
  return to;
}

// Fixture for every test below: each builds its own App whose data lives under scratch_/data. Its
// helpers report problems with EXPECT rather than ASSERT, so callers follow them with
// ASSERT_FALSE(HasFailure()) to stop before using an application that did not reach the wanted
// state.
class RecordingRoad : public desktop_test_support::CaptureAppTest {
 protected:
  // Starts the application and brings start-up to ready.
  std::unique_ptr<App> ready_app(const fs::path& resources = generated_resources()) {
    auto app = std::make_unique<App>(scratch_ / "data", resources);
    // start() runs start-up to its end and answers with a snapshot; anything but "ready" records a
    // non-fatal failure, and the application is still returned.
    const Json snap = app->start();
    EXPECT_EQ(snap["startup"], "ready") << snap.dump();
    return app;
  }

  // The same with the capture helper pointed at the sound server `pulse`.
  std::unique_ptr<App> ready_app(const capture_common::testing::PulseDaemon& pulse,
                                 const fs::path& resources = generated_resources()) {
    // Set, with overwrite, in this process's environment before start-up so processes launched
    // afterwards can see the private server; nothing here unsets it, so it stays for later tests
    // in the same process.
    EXPECT_EQ(::setenv("PULSE_SERVER", pulse.server().c_str(), 1), 0);
    return ready_app(resources);
  }

  // Starts a meeting through the page command: its answer, with a failure
  // recorded when the command refused.
  static Json start_meeting(App& app) {
    // call() answers with a pair: whether the command was accepted, and its JSON answer or
    // refusal.
    auto [started, armed] = app.call("start_meeting", start_body());
    EXPECT_TRUE(started) << armed.dump();
    return armed;
  }

  // Reads the storage root that start-up settled on, while holding the storage context's lock;
  // meeting directories lie under it at meetings/<meeting id>.
  fs::path storage_root(App& app) { return (*app.state.storage_context->lock())->value().storage_root; }
};

TEST_F(RecordingRoad, StartPauseResumeStopCommitsTheMeetingAndQueuesIt) {
  // Starts the private sound server as `pulse` for this test.
  MURLO_START_PULSE_DAEMON(pulse);
  auto app = ready_app(pulse);
  // ready_app only records a failure, so stop here if start-up did not reach ready.
  ASSERT_FALSE(HasFailure());
  const Json armed = start_meeting(*app);
  ASSERT_FALSE(HasFailure());
  // The command answers before capture starts: it reports "arming", and "recording" is awaited
  // separately below.
  EXPECT_EQ(armed["capture"], "arming");
  EXPECT_EQ(armed["error"], nullptr);
  // The meeting id names the meeting's directory under the storage root.
  const std::string id = armed["meeting_id"].get<std::string>();

  Json snap = app->wait_for_capture("recording");
  EXPECT_EQ(snap["mic_state"], "Active");
  EXPECT_EQ(snap["system_state"], "Active");
  EXPECT_TRUE(snap["started_at_epoch_seconds"].is_number_unsigned());
  // Sound on the microphone feed before the pause, so the microphone leg holds audio from the
  // first recording stretch.
  ASSERT_TRUE(pulse.play_tone(capture_common::testing::Feed::Microphone, 440.0, 0.3, 5s));

  auto [paused_ok, pausing] = app->call("pause_meeting");
  ASSERT_TRUE(paused_ok) << pausing.dump();
  // The pause answer comes before the helper has acknowledged it, so a change is still pending;
  // the flag clears once the state reads "paused".
  EXPECT_EQ(pausing["capture_pause_change_pending"], true);
  snap = app->wait_for_capture("paused");
  EXPECT_EQ(snap["capture_pause_change_pending"], false);
  EXPECT_EQ(snap["mic_state"], "Paused");
  // Lets the pause last a while before resuming, so the single pause span checked in the session
  // receipt has some length.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(app->call("resume_meeting").first);
  app->wait_for_capture("recording");
  // Sound on the system feed after the resume, so that leg holds audio from the second stretch.
  ASSERT_TRUE(pulse.play_tone(capture_common::testing::Feed::SystemAudio, 660.0, 0.3, 5s));

  auto [stopped_ok, stopping] = app->call("stop_meeting");
  ASSERT_TRUE(stopped_ok) << stopping.dump();
  // Stopping answers at once with "stopping"; finalizing and committing run in the capture task,
  // which is awaited for up to 60 seconds.
  EXPECT_EQ(stopping["capture"], "stopping");
  ASSERT_TRUE(wait_for_capture_tasks(60s));
  snap = app->snapshot();
  EXPECT_EQ(snap["capture"], "idle") << snap.dump();
  EXPECT_EQ(snap["meeting_id"], nullptr);
  EXPECT_EQ(snap["error"], nullptr);
  EXPECT_EQ(snap["startup"], "ready");
  // The finished task no longer occupies the application's capture-task slot.
  EXPECT_FALSE(app->state.capture_task.lock().value()->has_value());

  // The meeting directory.
  const fs::path root = storage_root(*app);
  const fs::path dir = root / "meetings" / id;
  // Every receipt and both audio legs must be regular files in the meeting directory.
  for (const char* name : {"attempt.json", "ownership.json", "meeting.json", "capture-timing.json",
                           "capture/mic.wav", "capture/system.wav", "capture/session.json"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
  }
  // The microphone leg's partial file must not be left beside the finished one.
  EXPECT_FALSE(fs::exists(dir / "capture/.mic.wav.partial"));
  auto record = meeting::load_meeting(dir);
  ASSERT_TRUE(record) << meeting::display(record.error());
  EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::Captured);
  EXPECT_EQ(record->retention.state, meeting::AudioState::Retained);
  // The record's artifact references must agree with the files on disk; the checks below spell
  // that out for each one.
  EXPECT_TRUE(meeting::verify_record_artifacts(dir, *record));
  // Hex SHA-256 of a file's bytes in the meeting directory; each ArtifactRef must pair the
  // relative path with exactly that digest.
  const auto digest = [&](const char* name) { return session_core::digest::sha256_hex(read_file(dir / name)); };
  EXPECT_EQ(record->artifacts.attempt, (meeting::ArtifactRef{"attempt.json", digest("attempt.json")}));
  EXPECT_EQ(record->artifacts.ownership, (meeting::ArtifactRef{"ownership.json", digest("ownership.json")}));
  EXPECT_EQ(record->artifacts.capture_session,
            (meeting::ArtifactRef{"capture/session.json", digest("capture/session.json")}));
  EXPECT_EQ(record->artifacts.microphone_audio, (meeting::ArtifactRef{"capture/mic.wav", digest("capture/mic.wav")}));
  EXPECT_EQ(record->artifacts.system_audio,
            (meeting::ArtifactRef{"capture/system.wav", digest("capture/system.wav")}));

  const Json ownership = read_json(dir / "ownership.json");
  EXPECT_EQ(ownership["schema"], "capture-ownership/1");
  // Two children: the worker at index 0 and the capture helper at index 1, as the checks below
  // rely on.
  ASSERT_EQ(ownership["children"].size(), 2u);
  const pid_t worker_pid = (*app->state.worker->lock())->value().pid();
  EXPECT_EQ(ownership["children"][0]["pid"], worker_pid);
  // The process group id equals the worker's pid, so the worker leads the recorded group.
  EXPECT_EQ(ownership["process_group_id"], worker_pid);
  EXPECT_EQ(fs::path(ownership["children"][1]["executable_path"].get<std::string>()).filename(), "tapwell");
  // The recorded tap build digest must be the digest of the helper executable that actually ran.
  EXPECT_EQ(ownership["tap_build_sha256"], ownership["children"][1]["executable_sha256"]);

  const Json session = read_json(dir / "capture/session.json");
  EXPECT_EQ(session["schema"], "capture-session/2");
  EXPECT_EQ(session["status"], "complete");
  ASSERT_TRUE(session["pauses"].is_object()) << session.dump();
  EXPECT_EQ(session["pauses"]["schema"], "capture-pauses/1");
  // Exactly one span, from the one pause and resume above.
  EXPECT_EQ(session["pauses"]["spans"].size(), 1u);
  const Json timing = read_json(dir / "capture-timing.json");
  EXPECT_EQ(timing["t0_epoch_ms"], 1000);
  EXPECT_EQ(timing["operator_span_ms"], 2000);

  // One queued request for exactly these files, nothing produced yet.
  session_core::transcription_queue::TranscriptionQueue queue(
      session_core::storage::StorageRoot::from_canonical(root));
  // A queue opened separately over the same storage root reads what is on disk, so this sees what
  // the capture task enqueued.
  auto discovered = queue.discover();
  ASSERT_TRUE(discovered) << session_core::transcription_queue::display(discovered.error());
  ASSERT_EQ(discovered->items.size(), 1u);
  const auto& item = discovered->items[0];
  EXPECT_EQ(item.request.meeting_id, id);
  // The request pins the same three artifact digests the meeting record holds, so it names exactly
  // the committed files.
  EXPECT_EQ(item.request.capture_session_sha256, record->artifacts.capture_session->sha256);
  EXPECT_EQ(item.request.microphone_audio_sha256, record->artifacts.microphone_audio->sha256);
  EXPECT_EQ(item.request.system_audio_sha256, record->artifacts.system_audio->sha256);
  EXPECT_EQ(item.request.worker_runtime_identity, (*app->state.runtime_identity.lock())->value().runtime_sha256);
  // The executor has not been started yet, so nothing has claimed, produced, committed or ended
  // the request.
  EXPECT_FALSE(item.live_claim || item.result || item.commit || item.terminal);
  // The request lives in the meeting's transcription-queue directory, under the request id as
  // text.
  EXPECT_TRUE(fs::is_regular_file(dir / "transcription-queue" /
                                  session_core::transcription_queue::uuid_text(item.request.request_id) /
                                  "request.json"));
  // A clean run writes no diagnostics.
  EXPECT_TRUE(diagnostic_codes(root / "diagnostics").empty());

  // Once the executor runs, the queued meeting is transcribed and committed.
  const RuntimeIdentity identity = (*app->state.runtime_identity.lock())->value();
  // The executor starts only now, with the runtime identity start-up recorded, the same identity
  // the request carries.
  start_transcription_queue_executor(app->state, root, identity);
  // Polls the queue every 50 milliseconds for up to 180 seconds until its single item is committed
  // or has ended.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  std::optional<session_core::transcription_queue::TranscriptionQueueItem> done;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = queue.discover();
    if (now && now->items.size() == 1 && (now->items[0].commit || now->items[0].terminal)) {
      done = now->items[0];
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Stopped before the assertions so the executor does not keep running when one of them ends the
  // test.
  stop_transcription_queue_executor(app->state);
  ASSERT_TRUE(done) << "the request was not finished";
  EXPECT_TRUE(done->commit.has_value());
  // A commit without a terminal record means the transcription succeeded.
  EXPECT_FALSE(done->terminal.has_value());
  auto transcribed = meeting::load_meeting(dir);
  ASSERT_TRUE(transcribed);
  EXPECT_EQ(transcribed->lifecycle, meeting::MeetingLifecycle::TranscriptReady);
  EXPECT_TRUE(transcribed->artifacts.current_transcript.has_value());

  // The legs were remembered as verified when the capture was committed: the
  // meeting's first note view proves both by their identity and hashes none.
  auto [listed_ok, library] = app->call("library_snapshot", Json{{"rebuild", true}});
  // rebuild makes the listing re-read the meetings, so it includes the meeting just transcribed.
  ASSERT_TRUE(listed_ok) << library.dump();
  std::string handle;
  // Finds the handle of this meeting's row; it stays empty when the row is absent.
  for (const auto& row : library["rows"]) {
    if (row["meetingId"] == id) handle = row["handle"];
  }
  ASSERT_FALSE(handle.empty()) << library.dump();
  // The verification counters are running totals, so the view is measured by their difference
  // across the call.
  const auto before_view = session_core::audio_verification::counters();
  auto [opened_ok, note] = app->call("library_open_note", Json{{"handle", handle}, {"lockToken", nullptr}});
  ASSERT_TRUE(opened_ok) << note.dump();
  EXPECT_EQ(note["audioRetention"]["state"], "retained") << note.dump();
  const auto after_view = session_core::audio_verification::counters();
  // Zero hashed and two proven: both legs were accepted from what the commit remembered, without
  // reading their bytes again.
  EXPECT_EQ(after_view.hashed - before_view.hashed, 0u) << "the first note view hashed a leg it was handed verified";
  EXPECT_EQ(after_view.proven - before_view.proven, 2u);
}

TEST_F(RecordingRoad, KillingTheHelperWhileRecordingInterruptsTheMeeting) {
  MURLO_START_PULSE_DAEMON(pulse);
  auto app = ready_app(pulse);
  ASSERT_FALSE(HasFailure());
  const Json armed = start_meeting(*app);
  ASSERT_FALSE(HasFailure());
  const std::string id = armed["meeting_id"].get<std::string>();
  app->wait_for_capture("recording");
  const fs::path dir = storage_root(*app) / "meetings" / id;
  const Json ownership = read_json(dir / "ownership.json");
  // The helper is the second child in the ownership receipt and the worker the first.
  const pid_t helper = ownership["children"][1]["pid"].get<pid_t>();
  const pid_t worker = ownership["children"][0]["pid"].get<pid_t>();
  // SIGKILL cannot be caught, so the helper ends without finishing its side of the protocol.
  ASSERT_EQ(::kill(helper, SIGKILL), 0);

  // The capture ends on its own after the kill, without any page command.
  const Json snap = app->wait_for_capture("recovered-interrupted");
  EXPECT_EQ(snap["error"], "The audio helper stopped following the recording protocol.");
  EXPECT_EQ(snap["startup"], "diagnostic-written");
  EXPECT_EQ(snap["meeting_id"], id);
  // No leg state is reported once the capture has ended.
  EXPECT_EQ(snap["mic_state"], nullptr);
  ASSERT_TRUE(wait_for_capture_tasks(30s));
  // Exactly one diagnostic, with this code.
  EXPECT_EQ(diagnostic_codes(storage_root(*app) / "diagnostics"), std::vector<std::string>{"capture_event_invalid"});
  auto record = meeting::load_meeting(dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::Incomplete);
  // The helper was reaped at once, so no signal went to the worker's group.
  EXPECT_EQ(::kill(worker, 0), 0);
  EXPECT_TRUE((*app->state.worker->lock())->value().check_health());

  // With start-up at diagnostic-written, dismissing is refused by a sentence pointing to the
  // installation check.
  auto [dismissed, refusal] = app->call("dismiss_meeting");
  EXPECT_FALSE(dismissed);
  EXPECT_EQ(refusal, "Finish the installation check before starting another meeting.");
}

TEST_F(RecordingRoad, AWorkerThatReportsAnUpperCaseDigestLeavesTheMeetingIncomplete) {
  // A private copy of the resources, so the patch below does not touch the generated directory
  // other tests use.
  const fs::path resources = resource_variant(scratch_ / "resources");
  // Replaces one exact line of the worker's finalize step so it reports the microphone digest in
  // upper case and every other digest as before.
  desktop_test_support::patch_worker_module(resources, "worker/operations/capture_finalize.py", "digests[digest_name] = entry[\"sha256\"]",
               "digests[digest_name] = entry[\"sha256\"].upper() if digest_name == \"capture-mic\" else "
               "entry[\"sha256\"]");
  // The patch reports a missing line as a test failure; stop rather than start an unpatched
  // worker.
  ASSERT_FALSE(HasFailure());
  MURLO_START_PULSE_DAEMON(pulse);
  auto app = ready_app(pulse, resources);
  ASSERT_FALSE(HasFailure());
  const Json armed = start_meeting(*app);
  ASSERT_FALSE(HasFailure());
  const std::string id = armed["meeting_id"].get<std::string>();
  app->wait_for_capture("recording");
  // Waits until both legs hold audio so finalizing has real data to verify.
  ASSERT_TRUE(wait_for_audio_on_both_legs(storage_root(*app) / "meetings" / id));
  ASSERT_TRUE(app->call("stop_meeting").first);
  ASSERT_TRUE(wait_for_capture_tasks(60s));
  const Json snap = app->snapshot();
  EXPECT_EQ(snap["capture"], "recovered-interrupted");
  EXPECT_EQ(snap["error"], "The finalized capture could not be verified.");
  EXPECT_EQ(snap["startup"], "diagnostic-written");
  const fs::path root = storage_root(*app);
  EXPECT_EQ(diagnostic_codes(root / "diagnostics"), std::vector<std::string>{"capture_digest_set_invalid"});
  auto record = meeting::load_meeting(root / "meetings" / id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::Incomplete);
  // No transcription-queue directory: the unverified capture was not queued.
  EXPECT_FALSE(fs::exists(root / "meetings" / id / "transcription-queue"));
}

// The capture helper with scripted legs (no sound server) stands in for
// `tapwell`; its failure codes reach the user as their own sentences.
TEST_F(RecordingRoad, HelperFailuresEndInTheirCodesSentences) {
  // An empty path means the scripted resources are unavailable, and the test stops.
  const fs::path resources = scripted_resources();
  ASSERT_FALSE(resources.empty());

  // One helper failure: the scripts for the microphone and system legs, passed to the helper as
  // they stand, and the diagnostic code and user sentence expected for it.
  struct Case {
    const char* mic;
    const char* system;
    const char* code;
    const char* sentence;
  };
  const Case cases[] = {
      {"stream=640", "startfail=system_tap_start_failed", "capture_hardware_failed",
       "System-audio access was unavailable. Nothing was marked complete."},
      {"blocks=640*10,fault=microphone_audio_stalled", "stream=640", "capture_failed_while_recording",
       "Recording stopped because the microphone stopped sending audio. Check your microphone connection. "
       "Nothing was marked complete."},
  };
  for (const auto& c : cases) {
    // Labels every failure in this iteration with the case's code.
    SCOPED_TRACE(c.code);
    ASSERT_EQ(::setenv("TAPWELL_SCRIPT_MIC", c.mic, 1), 0);
    ASSERT_EQ(::setenv("TAPWELL_SCRIPT_SYSTEM", c.system, 1), 0);
    std::error_code ignored;
    // Each case starts from an empty data directory, so the diagnostics list holds only this
    // case's code; the error when there is nothing to remove is ignored.
    fs::remove_all(scratch_ / "data", ignored);
    // A fresh application per case; the previous one is destroyed at the end of its iteration.
    auto app = ready_app(resources);
    ASSERT_FALSE(HasFailure());
    const Json armed = start_meeting(*app);
    ASSERT_FALSE(HasFailure());
    const std::string id = armed["meeting_id"].get<std::string>();
    // No stop command: the scripted failure ends the capture task by itself.
    ASSERT_TRUE(wait_for_capture_tasks(60s));
    const Json snap = app->snapshot();
    EXPECT_EQ(snap["capture"], "recovered-interrupted");
    EXPECT_EQ(snap["error"], c.sentence);
    EXPECT_EQ(snap["startup"], "diagnostic-written");
    const fs::path root = storage_root(*app);
    EXPECT_EQ(diagnostic_codes(root / "diagnostics"), std::vector<std::string>{c.code});
    auto record = meeting::load_meeting(root / "meetings" / id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::Incomplete);
    // The ownership receipt is still written even though the meeting failed.
    EXPECT_TRUE(fs::exists(root / "meetings" / id / "ownership.json"));
  }
  ::unsetenv("TAPWELL_SCRIPT_MIC");
  ::unsetenv("TAPWELL_SCRIPT_SYSTEM");
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// The capture task commits "captured" and then enqueues; the executor's
// recovery pass, running all the while (here every millisecond), must leave
// that meeting to the task: stop after stop, exactly one request per meeting.
TEST_F(RecordingRoad, EveryStoppedMeetingGetsExactlyOneRequestWhileTheExecutorRuns) {
  MURLO_START_PULSE_DAEMON(pulse);
  auto app = ready_app(pulse);
  ASSERT_FALSE(HasFailure());
  const fs::path root = storage_root(*app);
  const RuntimeIdentity identity = (*app->state.runtime_identity.lock())->value();
  // An idle interval of 1 ms makes the executor's recovery pass run over and over while each
  // meeting is committed and enqueued.
  TranscriptionExecutorTiming timing;
  timing.idle = 1ms;
  start_transcription_queue_executor(app->state, root, identity, timing);
  // A separate view of the queue on disk, used to count this meeting's requests.
  session_core::transcription_queue::TranscriptionQueue queue(
      session_core::storage::StorageRoot::from_canonical(root));

  // Eight start-stop cycles against the same running executor.
  for (int cycle = 0; cycle < 8; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const Json armed = start_meeting(*app);
    ASSERT_FALSE(HasFailure());
    const std::string id = armed["meeting_id"].get<std::string>();
    app->wait_for_capture("recording");
    ASSERT_TRUE(wait_for_audio_on_both_legs(root / "meetings" / id));
    ASSERT_TRUE(app->call("stop_meeting").first);
    ASSERT_TRUE(wait_for_capture_tasks(60s));
    // Every request of this meeting, until the executor has finished it.
    std::size_t requests = 0;
    // requests is recounted from scratch on each scan; finished holds only when every item of this
    // meeting is finished.
    bool finished = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      auto found = queue.discover();
      ASSERT_TRUE(found) << session_core::transcription_queue::display(found.error());
      requests = 0;
      finished = true;
      for (const auto& item : found->items) {
        if (item.request.meeting_id != id) continue;
        ++requests;
        // A scan with no item of this meeting also leaves finished true, so the count check below
        // is what catches a meeting with no request.
        finished = finished && !item.unfinished();
      }
      if (!finished) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(finished) << "the request of " << id << " was not finished";
    // Exactly one request: the recovery pass did not enqueue a second one for the meeting the task
    // was committing.
    EXPECT_EQ(requests, 1u) << id;
  }
  stop_transcription_queue_executor(app->state);
  const auto codes = diagnostic_codes(root / "diagnostics");
  // Collects every diagnostic's text to print beside the check below.
  std::string texts;
  if (fs::exists(root / "diagnostics")) {
    for (const auto& entry : fs::directory_iterator(root / "diagnostics")) texts += read_file(entry.path()) + "\n";
  }
  // None of the diagnostics may record a failed claim on a request.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "transcription_queue_claim_failed"), 0) << texts;
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// Exact sentence expected when Record is refused at 100 meetings.
constexpr std::string_view kRecordLibraryFull =
    "Meetings already holds 100 meetings, the most Murlo can list. Move a meeting to the Trash before recording "
    "another.";
// Exact sentence expected when a restore would go past 100.
constexpr std::string_view kRestoreLibraryFull =
    "Meetings already holds 100 meetings, the most Murlo can list. Move a meeting to the Trash, then restore this "
    "one.";

// The library lists at most 100 meetings; with one more it lists none and no
// control of the window can move one out. So with 100, Record is refused
// with a sentence that says how to free a place, and a restore that would
// make 101 is refused the same way; once a meeting moved to the Trash,
// recording works, and the library stays listed all along.
TEST_F(RecordingRoad, AFullLibraryRefusesRecordAndRestoreUntilAMeetingMovesToTheTrash) {
  const fs::path resources = scripted_resources();
  ASSERT_FALSE(resources.empty());
  // Both scripted legs stream, so recordings in this test need no sound server.
  ASSERT_EQ(::setenv("TAPWELL_SCRIPT_MIC", "stream=640", 1), 0);
  ASSERT_EQ(::setenv("TAPWELL_SCRIPT_SYSTEM", "stream=640", 1), 0);
  auto app = ready_app(resources);
  ASSERT_FALSE(HasFailure());
  const fs::path root = storage_root(*app);

  // 100 saved meetings, written beside the application's own.
  {
    ::library_test::TempRoot seed;
    // Meetings are written in a scratch root and copied into the application's meetings directory,
    // beside whatever the application made.
    for (int i = 0; i < 100; ++i) {
      char id[40];
      // A twelve-digit zero-padded counter as the last group: i = 7 gives
      // 00000000-0000-4000-8000-000000000007.
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      ::library_test::LibraryMeeting m(seed, id, 1000 + static_cast<std::uint64_t>(i));
      m.set_turns({{"meeting number " + std::to_string(i)}});
      m.write();
      fs::copy(seed.meetings() / id, root / "meetings" / id, fs::copy_options::recursive);
    }
  }
  // Rebuilds the listing, expects it populated, and returns its rows.
  const auto listed_rows = [&] {
    auto [ok, library] = app->call("library_snapshot", Json{{"rebuild", true}});
    EXPECT_TRUE(ok) << library.dump();
    EXPECT_EQ(library["state"], "populated") << library.dump();
    return library["rows"];
  };
  const Json rows = listed_rows();
  ASSERT_EQ(rows.size(), 100u);

  auto [refused_ok, refusal] = app->call("start_meeting", start_body());
  // When Record is accepted anyway, the recording is stopped and awaited before the test fails, so
  // no capture task outlives it.
  if (refused_ok) {
    // Accepted after all: end that recording before giving up.
    app->wait_for_capture("recording");
    (void)app->call("stop_meeting");
    EXPECT_TRUE(wait_for_capture_tasks(60s));
    FAIL() << "Record was accepted with 100 meetings";
  }
  EXPECT_EQ(refusal, Json(kRecordLibraryFull));
  EXPECT_EQ(app->snapshot()["capture"], "idle");
  // The refused Record made no meeting directory: still 100.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "meetings"), fs::directory_iterator()), 100);

  // One meeting to the Trash, from its note view.
  const std::string trashed_id = rows[0]["meetingId"];
  // Trashing goes through the note view: its meetingDeletionHandle, with confirmation, moves the
  // meeting out.
  auto [opened_ok, note] = app->call("library_open_note", Json{{"handle", rows[0]["handle"]}, {"lockToken", nullptr}});
  ASSERT_TRUE(opened_ok) << note.dump();
  auto [trashed_ok, trashed] =
      app->call("preview_delete_meeting", Json{{"handle", note["meetingDeletionHandle"]}, {"confirmed", true}});
  ASSERT_TRUE(trashed_ok);
  ASSERT_EQ(trashed["state"], "trashed") << trashed.dump();

  // Now Record is accepted, and the recording takes the place that was freed.
  const Json armed = start_meeting(*app);
  // 99 meetings are left, so Record is accepted and the new meeting brings the library back to
  // 100.
  ASSERT_FALSE(HasFailure());
  const std::string id = armed["meeting_id"].get<std::string>();
  app->wait_for_capture("recording");
  ASSERT_TRUE(wait_for_audio_on_both_legs(root / "meetings" / id));
  ASSERT_TRUE(app->call("stop_meeting").first);
  ASSERT_TRUE(wait_for_capture_tasks(60s));
  EXPECT_EQ(app->snapshot()["error"], nullptr);
  ASSERT_EQ(listed_rows().size(), 100u);

  // A restore would make 101: refused, and the meeting stays in the Trash.
  auto [restore_ok, restored] = app->call("restore_meeting_from_trash_command", Json{{"meetingId", trashed_id}});
  // The command itself succeeds; the refusal is carried in its answer as state library-full,
  // unlike Record, which is refused outright.
  ASSERT_TRUE(restore_ok);
  EXPECT_EQ(restored, (Json{{"state", "library-full"}, {"message", kRestoreLibraryFull}}));
  auto [trash_ok, trash] = app->call("preview_list_trash");
  // The meeting remains the only Trash entry.
  ASSERT_EQ(trash["entries"].size(), 1u);
  EXPECT_EQ(trash["entries"][0]["meetingId"], trashed_id);
  EXPECT_EQ(listed_rows().size(), 100u);

  // Two more meetings arrive by hand (a backup copied back): the library can
  // list none of the 102, and each refusal says how many, which folder, and
  // how many meeting folders to move out of it. Nothing is lost.
  const fs::path meetings = root / "meetings";
  {
    ::library_test::TempRoot seed;
    // Two more meetings copied straight into the meetings folder make 102 there.
    for (const char* id : {"00000000-0000-4000-8000-100000000001", "00000000-0000-4000-8000-100000000002"}) {
      ::library_test::LibraryMeeting m(seed, id, 5000);
      m.set_turns({{"copied back"}});
      m.write();
      fs::copy(seed.meetings() / id, meetings / id, fs::copy_options::recursive);
    }
  }
  // Common start of every sentence about the over-full folder, naming the folder and the count.
  const std::string held =
      "The meetings folder " + meetings.string() + " holds 102 meetings, more than the 100 Murlo can list.";
  auto [over_ok, over] = app->call("library_snapshot", Json{{"rebuild", true}});
  ASSERT_TRUE(over_ok) << over.dump();
  EXPECT_EQ(over["state"], "unavailable");
  EXPECT_EQ(over["rows"].size(), 0u);
  // Listing needs 102 - 2 = 100, so moving 2 folders is enough.
  EXPECT_EQ(over["message"], held + " Nothing was deleted, but none can be listed. Move 2 meeting folders or more out "
                                    "of that folder, then choose Check again.");
  auto [record_ok, record_refusal] = app->call("start_meeting", start_body());
  ASSERT_FALSE(record_ok) << record_refusal.dump();
  // Recording needs room for one more: 102 - 3 = 99, and the new meeting makes 100, so 3 folders.
  EXPECT_EQ(record_refusal,
            Json(held + " Move 3 meeting folders or more out of that folder before recording another."));
  auto [over_restore_ok, over_restore] =
      app->call("restore_meeting_from_trash_command", Json{{"meetingId", trashed_id}});
  ASSERT_TRUE(over_restore_ok);
  // A restore also adds one meeting, so it needs the same 3.
  EXPECT_EQ(over_restore, (Json{{"state", "library-full"},
                                {"message", held + " Move 3 meeting folders or more out of that folder, then restore "
                                                   "this one."}}));
  // The refusals removed nothing: all 102 folders remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(meetings), fs::directory_iterator()), 102);
  // Moving two of them out brings the list back.
  fs::remove_all(meetings / "00000000-0000-4000-8000-100000000001");
  // Removing the two copied-back folders leaves 100, which the listing shows again.
  fs::remove_all(meetings / "00000000-0000-4000-8000-100000000002");
  EXPECT_EQ(listed_rows().size(), 100u);

  ::unsetenv("TAPWELL_SCRIPT_MIC");
  ::unsetenv("TAPWELL_SCRIPT_SYSTEM");
}

}  // namespace
}  // namespace desktop

/*
 * Tests ApplicationState and AppModel: the snapshot's keys, order and launch values, clearing of
 * the meeting projection, the storage context's derived paths, teardown order and its handling of
 * poisoned slots, the diagnostic writer and a few shell helpers. Recorder captures each diagnostic
 * the state asks its writer for, so tests assert on what would be written without touching disk.
 * poison leaves a RoleMutex poisoned by throwing while its guard is held, which lets each helper's
 * answer for a poisoned slot be checked. start_worker spawns shell children that append their name
 * to a shared file when sent SIGTERM, so the stop order can be read back afterwards.
 */
#include "app_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "spawn.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// One diagnostic as the writer received it; code and detail are copied because the writer gets
// string_views that need not outlive the call.
struct RecordedDiagnostic {
  fs::path dir;
  std::string code;
  std::string detail;
};

struct Recorder {
  std::vector<RecordedDiagnostic> written;
  // The lambda captures this, so the Recorder must outlive the ApplicationState holding the
  // writer; each test declares the Recorder before the state for that reason.
  DiagnosticWriter writer() {
    return [this](const fs::path& dir, std::string_view code, std::string_view detail) {
      written.push_back({dir, std::string(code), std::string(detail)});
    };
  }
};

fs::path fresh_dir(const std::string& name) {
  // The process id keeps parallel test processes apart; remove_all clears what an earlier run with
  // the same id left behind.
  fs::path dir = fs::temp_directory_path() / ("desktop-state-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

template <class T>
void poison(RoleMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    // Throwing while the guard is held is what poisons the mutex; the exception is caught so the
    // caller goes on with the poisoned slot.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(AppSnapshot, LaunchSnapshotHasAllKeysInOrderWithLaunchValues) {
  Recorder recorder;
  ApplicationState state(recorder.writer());
  const Json snapshot = (*state.model.lock())->snapshot().to_json();
  std::vector<std::string> keys;
  // Keys are read in the object's iteration order, so the comparison checks the order to_json
  // writes them in, not just the set of keys.
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "startup", "admission", "retention_operational", "startup_message", "model_setup",
                      "transcriptionEngine", "capture", "meeting_id", "started_at_epoch_seconds",
                      "capture_state_started_at_epoch_seconds",
                      "transcription_last_worker_heartbeat_at_epoch_seconds", "background_transcription_active",
                      "background_transcription_queued_count", "degraded", "capture_pause_change_pending",
                      "mic_state", "system_state", "turns", "current_transcript_sha256", "warnings", "error"}));
  const Json expected = Json::parse(R"({
    "startup": "shell-rendered", "admission": "internal-alpha", "retention_operational": false,
    "startup_message": "Preparing your private workspace.",
    "model_setup": {"state": "checking", "options": [], "selectedModelId": null, "downloadedBytes": 0,
                    "totalBytes": 0, "error": null},
    "transcriptionEngine": {"selected": null, "canChange": false, "operationActive": false,
      "apple": {"state": "unavailable", "reason": "Apple Speech has not been checked yet.", "locale": "en-US"},
      "whisper": {"state": "unavailable", "reason": "Speech models have not been checked yet."}},
    "capture": "idle", "meeting_id": null, "started_at_epoch_seconds": null,
    "capture_state_started_at_epoch_seconds": null,
    "transcription_last_worker_heartbeat_at_epoch_seconds": null,
    "background_transcription_active": false, "background_transcription_queued_count": 0,
    "degraded": false, "capture_pause_change_pending": false, "mic_state": null, "system_state": null,
    "turns": [], "current_transcript_sha256": null, "warnings": [], "error": null})");
  // Both sides are compared as compact text, so key order and value forms must match exactly.
  EXPECT_EQ(session_core::json::write_compact(snapshot).value(), session_core::json::write_compact(expected).value());
}

TEST(AppSnapshot, SnapshotIsAnIndependentCopy) {
  AppModel model;
  model.warnings = {"one"};
  AppSnapshot copy = model.snapshot();
  // Changes made after the snapshot must not reach it: the copy keeps its own warnings and
  // message.
  model.warnings.push_back("two");
  model.startup_message = "changed";
  EXPECT_EQ(copy.warnings, std::vector<std::string>{"one"});
  EXPECT_EQ(copy.startup_message, "Preparing your private workspace.");
}

TEST(AppModel, ClearMeetingProjectionForgetsOnlyTheMeeting) {
  using session_core::reducer::CaptureState;
  using session_core::reducer::StartupState;
  AppModel model;
  model.reducer.startup = StartupState::Ready;
  model.reducer.capture = CaptureState::TranscriptReady;
  model.reducer.capture_state_started_at_epoch_seconds = 99;
  model.retention_operational = true;
  model.background_transcription_active = true;
  model.background_transcription_queued_count = 2;
  model.meeting_id = "m";
  model.started_at_epoch_seconds = 5;
  model.transcription_last_worker_heartbeat_at_epoch_seconds = 6;
  model.mic_state = "ok";
  model.system_state = "ok";
  model.current_transcript_sha256 = std::string(64, 'a');
  model.error = "bad";
  model.turns = {Json::object()};
  model.warnings = {"w"};
  model.degraded = true;
  model.capture_pause_change_pending = true;

  // Every field was set away from its default beforehand, so each kept value and each cleared one
  // can be told apart.
  model.clear_meeting_projection();

  const Json s = model.snapshot().to_json();
  // Start-up, capture, retention and background transcription are not part of the meeting
  // projection and keep their values.
  EXPECT_EQ(s["startup"], "ready");
  EXPECT_EQ(s["capture"], "transcript-ready");
  EXPECT_EQ(s["retention_operational"], true);
  EXPECT_EQ(s["background_transcription_active"], true);
  EXPECT_EQ(s["background_transcription_queued_count"], 2);
  for (const char* key : {"meeting_id", "started_at_epoch_seconds", "capture_state_started_at_epoch_seconds",
                          "transcription_last_worker_heartbeat_at_epoch_seconds", "mic_state", "system_state",
                          "current_transcript_sha256", "error"}) {
    EXPECT_TRUE(s[key].is_null()) << key;
  }
  EXPECT_TRUE(s["turns"].empty());
  EXPECT_TRUE(s["warnings"].empty());
  // Flags go back to false rather than to null.
  EXPECT_EQ(s["degraded"], false);
  EXPECT_EQ(s["capture_pause_change_pending"], false);
}

TEST(StorageContext, DerivesManifestAndDiagnosticsPaths) {
  const auto context = StorageContext::from("/data/root", "/opt/res");
  // The manifest lies below the resource directory, the diagnostics directory below the data root.
  EXPECT_EQ(context.runtime_manifest_path, fs::path("/opt/res/app-runtime.json"));
  EXPECT_EQ(context.diagnostics_dir, fs::path("/data/root/diagnostics"));
  EXPECT_EQ(context.clone().storage_root, fs::path("/data/root"));
}

// A worker that notes its name in `order` when it is asked to stop.
session_core::supervision::OwnedChild start_worker(const fs::path& order, const std::string& name) {
  session_core::spawn::Command command;
  command.program = "/bin/sh";
  // $0 is the order file, the argument after the script: on TERM the trap appends the name to it
  // and exits; the marker file "<order>.<name>" is written only after the trap is set.
  command.args = {"-c", "trap 'echo " + name + " >> \"$0\"; exit 0' TERM; echo started >> \"$0." + name +
                            "\"; while :; do sleep 0.05; done",
                  order.string()};
  auto child = session_core::supervision::OwnedChild::spawn(std::move(command));
  if (!child) throw std::runtime_error("worker did not start");
  // The trap must be in place before the stop is sent.
  const fs::path marker = order.string() + "." + name;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits at most 20 s for the marker; if it never appears the child is returned anyway, and a
  // stop sent before the trap exists would end it without writing its name.
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::move(*child);
}

TEST(ApplicationStateTeardown, StopsTheTranscriptionWorkerBeforeTheMainWorker) {
  const fs::path dir = fresh_dir("teardown");
  const fs::path order = dir / "order";
  {
    Recorder recorder;
    ApplicationState state(recorder.writer());
    // Started in the other order, so the stop order cannot come from the start order.
    **state.worker->lock() = start_worker(order, "main");
    **state.transcription_worker->lock() = start_worker(order, "transcription");
  }
  std::ifstream in(order);
  std::stringstream text;
  text << in.rdbuf();
  // Each line comes from one trap, so this text shows the transcription worker was stopped before
  // the main worker.
  EXPECT_EQ(text.str(), "transcription\nmain\n");
}

TEST(ApplicationStateTeardown, StopsTheExecutorAndPlaybackAndSkipsPoisonedSlots) {
  struct Playback final : RetainedAudioPlayback {
    bool* stopped;
    explicit Playback(bool* s) : stopped(s) {}
    void stop() noexcept override { *stopped = true; }
  };
  bool playback_stopped = false;
  bool executor_saw_stop = false;
  {
    Recorder recorder;
    ApplicationState state(recorder.writer());
    TranscriptionExecutorControl control;
    auto flag = control.stop;
    // The thread only ends once the shared stop flag is set; executor_saw_stop is read after the
    // scope, so it is true only if teardown set the flag and waited for the thread.
    control.thread = std::thread([flag, &executor_saw_stop] {
      while (!flag->load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      executor_saw_stop = true;
    });
    **state.transcription_executor.lock() = std::move(control);
    **state.retained_audio_playback.lock() = std::make_unique<Playback>(&playback_stopped);
    // A poisoned worker slot must be skipped without blocking, while the executor and playback are
    // still stopped.
    poison(*state.worker);  // skipped without blocking
  }
  EXPECT_TRUE(executor_saw_stop);
  EXPECT_TRUE(playback_stopped);
}

TEST(ApplicationStateTeardown, EmptyStateTearsDownQuietly) {
  Recorder recorder;
  { ApplicationState state(recorder.writer()); }
  // With nothing started, teardown writes no diagnostic.
  EXPECT_TRUE(recorder.written.empty());
}

TEST(WriteDiagnostic, WritesIntoTheContextsDiagnosticsDirectoryOnlyOnceThereIsOne) {
  Recorder recorder;
  ApplicationState state(recorder.writer());
  // With no storage context there is no diagnostics directory, so this diagnostic is dropped, not
  // held back: the later write leaves exactly one entry.
  write_diagnostic(state, "worker_cleanup_failed", "before start-up");
  EXPECT_TRUE(recorder.written.empty());

  **state.storage_context->lock() = StorageContext::from("/data/root", "/opt/res");
  write_diagnostic(state, "worker_cleanup_failed", "it failed");
  ASSERT_EQ(recorder.written.size(), 1u);
  EXPECT_EQ(recorder.written[0].dir, fs::path("/data/root/diagnostics"));
  EXPECT_EQ(recorder.written[0].code, "worker_cleanup_failed");
  EXPECT_EQ(recorder.written[0].detail, "it failed");
}

TEST(WriteDiagnostic, PoisonedStorageContextLockPanicsWithItsRoleName) {
  Recorder recorder;
  ApplicationState state(recorder.writer());
  poison(*state.storage_context);
  try {
    write_diagnostic(state, "code", "detail");
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    // A poisoned storage context is not skipped here: write_diagnostic throws a Panic whose text
    // names the lock's role.
    EXPECT_STREQ(p.what(), "storage context lock is poisoned");
  }
}

TEST(ShellHelpers, Sha256FileHashesContentsAndReportsOpenErrors) {
  const fs::path dir = fresh_dir("sha");
  std::ofstream(dir / "empty").close();
  std::ofstream(dir / "abc") << "abc";
  // The standard SHA-256 digests of empty input and of "abc".
  EXPECT_EQ(sha256_file(dir / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  // A missing file comes back as the open error's code rather than as an exception.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ShellHelpers, NowEpochSecondsIsZeroBeforeTheEpoch) {
  session_core::clock::FixedClock clock(-5'000);
  // -5000 ms lies before the epoch and gives 0 rather than wrapping; 1,700,000,000,999 ms
  // truncates to 1,700,000,000 s.
  EXPECT_EQ(now_epoch_seconds(clock), 0u);
  clock.set_unix_ms(1'700'000'000'999);
  EXPECT_EQ(now_epoch_seconds(clock), 1'700'000'000u);
}

TEST(ShellHelpers, SittingTaskActiveWhenStoredOrPoisoned) {
  Recorder recorder;
  ApplicationState state(recorder.writer());
  EXPECT_FALSE(sitting_task_active(state));
  **state.sitting_task.lock() = SittingTaskControl{};
  // A stored control counts as active even when default-constructed; resetting the slot makes it
  // inactive again.
  EXPECT_TRUE(sitting_task_active(state));
  (*state.sitting_task.lock())->reset();
  EXPECT_FALSE(sitting_task_active(state));
  poison(state.sitting_task);
  // A poisoned slot counts as active, so callers treat the task as possibly still running.
  EXPECT_TRUE(sitting_task_active(state));
}

TEST(ShellHelpers, MeetingStorageCoordinationNeedsTheWriterLock) {
  Recorder recorder;
  ApplicationState state(recorder.writer());
  auto before = state.meeting_storage_coordination();
  ASSERT_FALSE(before);
  // Without a stored writer lock there is no coordination to hand out.
  EXPECT_EQ(before.error(), "the app-data writer lock is unavailable");

  const fs::path dir = fresh_dir("writer");
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const auto root = session_core::storage::StorageRoot::from_canonical(fs::canonical(dir));
  auto lock = session_core::retention::AppDataWriterLock::acquire(root);
  ASSERT_TRUE(lock);
  auto held = std::make_shared<session_core::retention::AppDataWriterLock>(std::move(*lock));
  **state.storage_coordination->lock() = held;
  auto after = state.meeting_storage_coordination();
  ASSERT_TRUE(after);
  // The coordination handed out is the very object the held lock exposes, compared by pointer.
  EXPECT_EQ(after->get(), held->coordination().get());

  poison(*state.storage_coordination);
  auto poisoned = state.meeting_storage_coordination();
  ASSERT_FALSE(poisoned);
  // A poisoned slot gives the same message as an empty one.
  EXPECT_EQ(poisoned.error(), "the app-data writer lock is unavailable");
}

TEST(ShellHelpers, PreviewStorageCloneCopiesTheRootOrNothing) {
  Recorder recorder;
  ApplicationState state(recorder.writer());
  EXPECT_FALSE(preview_storage_clone(state));
  **state.storage_context->lock() = StorageContext::from("/data/root", "/opt/res");
  EXPECT_EQ(preview_storage_clone(state), fs::path("/data/root"));
  poison(*state.storage_context);
  // A poisoned storage context yields no root, just as a missing one does.
  EXPECT_FALSE(preview_storage_clone(state));
}

}  // namespace
}  // namespace desktop

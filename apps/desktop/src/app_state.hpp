// The one process-wide application state: one mutex per role, each with the
// role name that its failures use, and the small helpers every command and
// background thread of the desktop layer shares (diagnostics, file digests,
// the clock, the setup-recording test, the shared storage coordination).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "app_model.hpp"
#include "clock.hpp"
#include "default_opener.hpp"
#include "download_stop.hpp"
#include "locked_actions.hpp"
#include "meeting_coordination.hpp"
#include "panic.hpp"
#include "role_mutex.hpp"
#include "supervision.hpp"
#include "transcription_engine.hpp"
#include "voice_profile.hpp"
#include "writer_lock.hpp"

namespace session_core::transcription_queue {
struct QueueDiscovery;
}  // namespace session_core::transcription_queue

namespace session_core::note_projection {
class NoteProjector;
}

namespace desktop {

struct StartupEnvironment;
class CaptureClock;
namespace library_reader {
class LibraryReader;
}

// Role names: the texts that identify each lock in its failures.
namespace role {
inline constexpr std::string_view kApplicationModel = "application model lock";
inline constexpr std::string_view kStorageContext = "storage context lock";
inline constexpr std::string_view kRuntimeIdentity = "runtime identity lock";
inline constexpr std::string_view kWorkerProcess = "worker process lock";
inline constexpr std::string_view kTranscriptionWorkerProcess = "transcription worker process lock";
inline constexpr std::string_view kTranscriptionExecutor = "transcription executor lock";
inline constexpr std::string_view kCaptureTask = "capture task lock";
inline constexpr std::string_view kCommand = "command lock";
inline constexpr std::string_view kPermissionObservation = "permission observation lock";
inline constexpr std::string_view kNoteModelSetup = "note model setup lock";
inline constexpr std::string_view kTranscriptionEngine = "transcription engine lock";
// Slots whose failures are reported by their accessors, not by a role name.
inline constexpr std::string_view kUnnamed = "";
}  // namespace role

inline constexpr std::string_view kWriterLockUnavailable = "the app-data writer lock is unavailable";

// A worker slot: the supervised child, shared with the product coordinator's
// worker port and background threads.
using WorkerSlot = SharedRoleMutex<std::optional<session_core::supervision::OwnedChild>>;

// The process group of the worker of one slot while somebody waits on it
// without the slot being free: a request holds the slot's lock for its whole
// length (a transcription up to two hours), and start-up waits for a new
// worker's ready line before the worker is in its slot. Whoever stops the
// workers (start-up, quitting) closes this first: that begins the stop of
// the published group, so the waiter's request ends at once and the slot's
// lock comes free, and nothing is published again until it is reopened.
class RunningWorkerGroup {
 public:
  // Publishes the group of the worker being waited on; false (and the stop of
  // that group begun) while closed.
  bool publish(std::shared_ptr<session_core::supervision::ProcessControl> control,
               std::chrono::milliseconds grace = session_core::supervision::kStopGrace);
  // Withdraws `control` if it is the one published.
  void withdraw(const std::shared_ptr<session_core::supervision::ProcessControl>& control);
  // Closes the slot to new waits and begins the stop of the published group
  // (SIGTERM first, `grace`). Never waits.
  void close(std::chrono::milliseconds grace = session_core::supervision::kStopGrace);
  void reopen();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<session_core::supervision::ProcessControl> control_;
  bool closed_ = false;
};

// Publishes `control` in `running` for the life of the guard.
class PublishedWorkerGroup {
 public:
  PublishedWorkerGroup(RunningWorkerGroup* running, std::shared_ptr<session_core::supervision::ProcessControl> control)
      : running_(running), control_(std::move(control)) {
    if (running_ != nullptr) accepted_ = running_->publish(control_);
  }
  ~PublishedWorkerGroup() {
    if (running_ != nullptr) running_->withdraw(control_);
  }
  PublishedWorkerGroup(const PublishedWorkerGroup&) = delete;
  PublishedWorkerGroup& operator=(const PublishedWorkerGroup&) = delete;
  // False when the slot was closed: the worker is being stopped.
  bool accepted() const { return accepted_; }

 private:
  RunningWorkerGroup* running_;
  std::shared_ptr<session_core::supervision::ProcessControl> control_;
  bool accepted_ = true;
};

// The running retained-audio playback, as the state's teardown sees it. The
// playback code implements it around its child and descriptors.
class RetainedAudioPlayback {
 public:
  virtual ~RetainedAudioPlayback() = default;
  // Stops and reaps the playback child and closes its descriptors. Never throws.
  virtual void stop() noexcept = 0;
  // Whether the player has exited, asked without waiting; the reason when
  // that cannot be told (the retention pass then stops the player).
  virtual std::expected<bool, std::string> poll_exited() {
    return std::unexpected(std::string("the player cannot be asked whether it exited"));
  }
  // Once poll_exited() said so: whether the player ended by itself with
  // status 0 (anything else is a failed playback, not a finished one).
  virtual bool completed_normally() const { return false; }
  // The leg it plays ("microphone" or "system"); empty when not known.
  virtual std::string source() const { return {}; }
};

// Starts retained-audio players (retained_audio.hpp); the state's slot for
// it is empty in the program, which then uses "/usr/bin/paplay".
class RetainedAudioPlayer;

// A background thread that waits on a stop signal between its passes (the
// retention executor runs on one). Destroying it signals the thread and joins
// it once the pass it is in has ended.
class StoppableThread {
 public:
  struct Signal {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;   // set by whoever stops the thread
    bool ended = false;  // set by the thread once it runs no more passes
  };
  StoppableThread(std::shared_ptr<Signal> signal, std::thread thread)
      : signal_(std::move(signal)), thread_(std::move(thread)) {}
  StoppableThread(StoppableThread&&) noexcept = default;
  StoppableThread& operator=(StoppableThread&&) = delete;
  ~StoppableThread() { stop_and_join(); }

  void stop_and_join() noexcept {
    if (signal_) {
      std::lock_guard lock(signal_->mutex);
      signal_->stop = true;
      signal_->wake.notify_all();
    }
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // True once the thread runs no more passes (or never ran); it may still be
  // finishing, and a join waits for that.
  bool ended() const {
    if (!signal_) return true;
    std::lock_guard lock(signal_->mutex);
    return signal_->ended;
  }

 private:
  std::shared_ptr<Signal> signal_;
  std::thread thread_;
};

// Stop flag and thread of the background transcription queue executor.
struct TranscriptionExecutorControl {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

// Start-up's walk of the transcription queue, handed to the executor it starts
// right after (see StartupQueueWalk in transcription_executor.hpp).
struct StartupQueueWalkSlot {
  bool armed = false;
  std::shared_ptr<session_core::transcription_queue::QueueDiscovery> walk;
};

// The running recording: which meeting and attempt it is. The capture control
// adds its command sender here.
struct CaptureTaskControl {
  std::string meeting_id;
  std::string attempt_id;
};

// A running setup (voice-enrolment) recording. Its commands are reserved in
// this build, so the slot only ever stays empty; it exists for the test.
struct SittingTaskControl {};

// The note-model download state the Settings window once followed. Note
// generation is retired, so nothing changes it after start; the note-model
// settings answer still reports it.
struct NoteModelSetup {
  std::string state = "idle";
  std::optional<std::string> selected_model_id;
  std::optional<std::string> error;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// Whether note generation was admitted, cached. Note generation is retired,
// so nothing admits it any more; the cache is still reset where a change
// could make an earlier answer wrong (a removed note model, a new start-up).
enum class NoteAdmission : std::uint8_t { NotChecked, Admitted, Refused };
struct NoteGenerationAdmission {
  NoteAdmission state = NoteAdmission::NotChecked;
  // The refusal's sentence, exactly when `state` is Refused.
  std::optional<std::string> refusal;
};

using StorageContextSlot = SharedRoleMutex<std::optional<StorageContext>>;
using StorageCoordinationSlot =
    SharedRoleMutex<std::shared_ptr<session_core::retention::AppDataWriterLock>>;

class ApplicationState {
 public:
  // `diagnostics` writes private diagnostics (session_core's writer in the
  // product, a recorder in tests); `clock` is the wall clock.
  explicit ApplicationState(DiagnosticWriter diagnostics,
                            const session_core::clock::Clock& clock = session_core::clock::system_clock());
  ApplicationState(const ApplicationState&) = delete;
  ApplicationState& operator=(const ApplicationState&) = delete;
  // Stops the transcription worker, then the main worker (0.75 s grace each,
  // without waiting for a running request to end), then the retention
  // executor, then the transcription executor, then playback; poisoned slots
  // are skipped.
  ~ApplicationState();

  // Fields in declared order (also the order of destruction after the teardown).
  RoleMutex<AppModel> model{role::kApplicationModel};
  StorageContextSlot storage_context = make_shared_role_mutex<std::optional<StorageContext>>(role::kStorageContext);
  RoleMutex<std::optional<RuntimeIdentity>> runtime_identity{role::kRuntimeIdentity};
  WorkerSlot worker =
      make_shared_role_mutex<std::optional<session_core::supervision::OwnedChild>>(role::kWorkerProcess);
  WorkerSlot transcription_worker = make_shared_role_mutex<std::optional<session_core::supervision::OwnedChild>>(
      role::kTranscriptionWorkerProcess);
  // Beside each worker slot, the group of the worker a request or start-up
  // is waiting on (see RunningWorkerGroup).
  std::shared_ptr<RunningWorkerGroup> worker_running = std::make_shared<RunningWorkerGroup>();
  std::shared_ptr<RunningWorkerGroup> transcription_worker_running = std::make_shared<RunningWorkerGroup>();
  RoleMutex<std::optional<TranscriptionExecutorControl>> transcription_executor{role::kTranscriptionExecutor};
  RoleMutex<StartupQueueWalkSlot> startup_queue_walk{role::kUnnamed};
  RoleMutex<std::optional<CaptureTaskControl>> capture_task{role::kCaptureTask};
  RoleMutex<std::optional<SittingTaskControl>> sitting_task{role::kUnnamed};
  RoleMutex<std::monostate> command_lock{role::kCommand};
  StorageCoordinationSlot storage_coordination =
      make_shared_role_mutex<std::shared_ptr<session_core::retention::AppDataWriterLock>>(role::kUnnamed);
  RoleMutex<std::unique_ptr<RetainedAudioPlayback>> retained_audio_playback{role::kUnnamed};
  // Tests place a stand-in player here; none means the real one.
  std::shared_ptr<RetainedAudioPlayer> retained_audio_player;
  // The capture task's monotonic clock (capture_task.hpp); none means the
  // steady clock. Tests place one they move by hand.
  std::shared_ptr<const CaptureClock> capture_clock;
  // The retention executor's thread (retention_executor.hpp); the teardown
  // joins it before anything it reaches goes away.
  RoleMutex<std::optional<StoppableThread>> retention_executor{role::kUnnamed};
  RoleMutex<TranscriptionEngineState> transcription_engine{role::kTranscriptionEngine};
  RoleMutex<NoteModelSetup> note_model_setup{role::kNoteModelSetup};
  RoleMutex<NoteGenerationAdmission> note_generation_admission{role::kUnnamed};
  RoleMutex<PreviewProfileSnapshot> preview_profile{role::kUnnamed, initial_preview_profile()};
  // The cached library reader (none until the next library snapshot builds
  // one) and the cached admitted note projector.
  RoleMutex<std::shared_ptr<library_reader::LibraryReader>> library_reader{role::kUnnamed};
  RoleMutex<std::shared_ptr<const session_core::note_projection::NoteProjector>> note_projector{role::kUnnamed};
  // Where the program must run from for a note projection; empty: the
  // directory the resource directory sits in (the installed layout).
  std::filesystem::path note_install_dir;
  // Single-use tokens for locked meetings, and the device-owner check.
  RoleMutex<LockedActionAuthority> locked_action_authority{role::kUnnamed};
  std::shared_ptr<ConfirmsOperator> operator_confirmation = std::make_shared<UnavailableConfirmation>();
  // Shows files and folders in the default application (default_opener.hpp).
  std::shared_ptr<Opener> default_opener = std::make_shared<XdgOpener>();
  // The shell's directories and the other parts' start-up steps; set once by
  // the process entry before start-up begins (startup.hpp).
  std::shared_ptr<const StartupEnvironment> startup_environment;

  // Flags shared with the engine, model and speaker-analysis control and the
  // retention executor.
  std::atomic<bool> model_change_active{false};
  std::atomic<bool> nemotron_downloading{false};
  std::atomic<bool> nemotron_download_failed{false};
  std::atomic<bool> speaker_analysis_running{false};
  std::atomic<std::uint64_t> nemotron_downloaded_bytes{0};
  std::atomic<bool> retention_executor_started{false};
  // Asked by quitting: every model download ends soon and no new one starts.
  model_download::StopSignal model_download_stop;

  // A new shared handle to the coordination that the held app-data writer lock
  // owns, or "the app-data writer lock is unavailable" (slot empty or poisoned).
  std::expected<std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination>, std::string>
  meeting_storage_coordination();

  const DiagnosticWriter& diagnostic_writer() const { return diagnostics_; }
  const session_core::clock::Clock& clock() const { return clock_; }

 private:
  DiagnosticWriter diagnostics_;
  const session_core::clock::Clock& clock_;
};

// Stops the worker of `slot` without waiting for a request running on it:
// closes `running` (which ends that request), then takes the child out of
// the slot and stops it with `grace`. `running` stays closed unless
// `reopen`. The stop's I/O error text, if it failed; a poisoned slot is
// skipped.
std::optional<std::string> stop_worker_now(const WorkerSlot& slot, RunningWorkerGroup& running, bool reopen,
                                           std::chrono::milliseconds grace = session_core::supervision::kStopGrace);

// Forgets the cached note-generation admission: back to not checked, any
// refusal text dropped. A poisoned lock is left as it is.
void invalidate_note_generation_admission(RoleMutex<NoteGenerationAdmission>& admission);

// Writes a private diagnostic into the current storage context's diagnostics
// directory; nothing without a context. Holds the storage context lock while
// writing, so diagnostics of this process are written one after another.
// A poisoned storage context lock panics with its role name.
void write_diagnostic(ApplicationState& state, std::string_view code, std::string_view detail);

// SHA-256 of a file's bytes (64 KiB reads) as 64 lower-case hexadecimal
// digits, or the open/read error unchanged.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

// Whole seconds since the Unix epoch; 0 for a clock that reads before it.
std::uint64_t now_epoch_seconds(const session_core::clock::Clock& clock = session_core::clock::system_clock());

// True while a setup recording is stored in its slot, and when that slot's
// lock is poisoned. Never panics.
bool sitting_task_active(ApplicationState& state);

// A copy of the storage root the current start-up fixed; none before that or
// when the storage context lock is poisoned.
std::optional<std::filesystem::path> preview_storage_clone(ApplicationState& state);

// The poisoned-lock panic of a command: "<role> is poisoned".
[[noreturn]] void panic_poisoned(const Poisoned& poisoned,
                                 std::source_location where = std::source_location::current());

// Locks `mutex` or panics with its role name (for commands, which do not try
// to recover from a poisoned lock).
template <class T>
typename RoleMutex<T>::Guard lock_or_panic(RoleMutex<T>& mutex,
                                           std::source_location where = std::source_location::current()) {
  auto guard = mutex.lock();
  if (!guard) panic_poisoned(guard.error(), where);
  return std::move(*guard);
}

}  // namespace desktop

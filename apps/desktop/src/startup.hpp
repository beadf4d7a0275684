// The start-up sequence: from a rendered but idle window to a state in which
// recordings can start. It clears what an earlier run left behind, fixes the
// private storage paths and takes the app-data writer lock, finishes
// interrupted storage operations and recovers saved meetings, verifies the
// packaged runtime and chooses the speech engine and model, and starts the
// two transcription workers and checks who they are. Every outcome is
// published through the application model, which the pages poll.
//
// The steps that other parts of the application own (playback, the voice
// profile, the executors, interrupted deletions and Trash moves, the
// note-generation admission) are reached through `RuntimeServices`; the
// directories the shell resolves through `StartupEnvironment`.
//
// The sequence itself (startup.cpp) sits above every subsystem, with the
// command wiring; what the subsystems use of it (the start-up moves and
// failures, the start-up threads, `run_startup_rerun`) is the shell core's
// (startup_state.cpp), and a rerun reaches the sequence through the function
// the first start installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_model.hpp"
#include "command_handlers.hpp"
#include "library_organization_port.hpp"
#include "meeting_coordination.hpp"
#include "model_store.hpp"
#include "reducer.hpp"
#include "storage.hpp"

namespace desktop {

class AppHandle;
class ApplicationState;

// Messages, in the order a successful run shows them.
inline constexpr std::string_view kMsgCheckingWorkspace = "Checking your private workspace.";
inline constexpr std::string_view kMsgCheckingMeetings = "Checking saved meetings on this Mac.";
inline constexpr std::string_view kMsgVerifyingModels = "Verifying on-device speech models.";
inline constexpr std::string_view kMsgStartingEngine = "Starting the local transcription engine.";
inline constexpr std::string_view kMsgFinishing = "Finishing your private workspace.";
inline constexpr std::string_view kMsgReady = "Murlo is ready.";
inline constexpr std::string_view kMsgNeedsAttention = "Startup needs attention.";
inline constexpr std::string_view kMsgChooseModel = "Choose the speech model to keep on this Mac.";
inline constexpr std::string_view kMsgRestarting = "Restarting local checks.";

// The failure text of a start-up that ended on a program fault (a panic).
inline constexpr std::string_view kStartupFaultText = "the startup check stopped on an internal fault";

inline constexpr std::string_view kStartupThreadName = "meeting-runtime-startup";
inline constexpr std::string_view kRetryThreadName = "meeting-runtime-retry";
inline constexpr std::string_view kSpeechLocaleText = "en-US";

// What a failed step leads to: runtime-missing (reinstall-required on a
// rerun), service-timeout, or diagnostic-written.
enum class StartupFailureKind : std::uint8_t { Installation = 0, Timeout = 1, Diagnostic = 2 };

// The start-up steps that other parts of the application own. The executor
// steps default to the background transcription executor and the
// voice-profile reset to the evaluation of empty evidence; every other
// default does nothing (or succeeds) until the part that builds the step
// overrides it.
// Kills and reaps the retained-audio player, if one runs (retained_audio.hpp).
void stop_owned_audio_playback(ApplicationState& state);

class RuntimeServices {
 public:
  virtual ~RuntimeServices() = default;
  // Stops retained-audio playback the application started.
  virtual void stop_owned_audio_playback(ApplicationState& state) { ::desktop::stop_owned_audio_playback(state); }
  // Resets the voice-profile snapshot to the evaluation of empty evidence
  // (skipped when its lock is poisoned).
  virtual void reset_voice_profile(ApplicationState& state);
  // Stops and joins the background transcription executor.
  virtual void stop_transcription_queue_executor(ApplicationState& state);
  // Forgets the cached note-generation admission (app_state.hpp).
  virtual void invalidate_note_generation_admission(ApplicationState& state);
  // Finish interrupted meeting deletions, Trash moves and restores, and
  // transcript deletions; the error's display text otherwise. The defaults
  // run the session core's reconciliations (storage_reconciliation.cpp).
  virtual std::expected<void, std::string> reconcile_pending_meeting_deletions(
      const session_core::storage::StorageRoot& root,
      session_core::meeting_coordination::MeetingStorageCoordination& coordination);
  virtual std::expected<void, std::string> reconcile_pending_trash(
      const session_core::storage::StorageRoot& root,
      session_core::meeting_coordination::MeetingStorageCoordination& coordination, std::uint64_t now_epoch_seconds);
  virtual std::expected<void, std::string> reconcile_pending_transcript_deletions(
      const session_core::storage::StorageRoot& root,
      session_core::meeting_coordination::MeetingStorageCoordination& coordination);
  // The library organisation (titles and folders) the deletion and Trash
  // reconciliations forget and reinstate rows in.
  virtual std::shared_ptr<session_core::library_organization::LibraryOrganizationPort> library_organization();
  // Starts the retention executor unless it runs (retention_executor.cpp).
  virtual void start_retention_executor(ApplicationState& state, const StorageContext& context);
  // Starts the background transcription executor for this run's identity.
  virtual void start_transcription_queue_executor(ApplicationState& state, const std::filesystem::path& storage_root,
                                                  const RuntimeIdentity& identity);
  // True while queued or running transcription work exists (or cannot be ruled out).
  virtual bool has_pending_transcription_work(ApplicationState& state);
};

// The threads start-up and its reruns started, so that a test (or an orderly
// exit) can wait for them before the state goes away.
class StartupThreads {
 public:
  void add(std::thread thread);
  // Joins every thread added so far (and any added meanwhile).
  void join_all();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// What start-up needs from the process entry: the shell's directories, the
// other parts' steps and the bounds of its waits.
struct StartupEnvironment {
  using DirectoryResolver = std::function<std::expected<std::filesystem::path, std::string>()>;
  DirectoryResolver app_data_dir;  // the application data directory, or the shell's error text
  DirectoryResolver resource_dir;  // the resource directory, or the shell's error text
  std::shared_ptr<RuntimeServices> services = std::make_shared<RuntimeServices>();
  std::chrono::milliseconds ready_timeout{10'000};  // each worker's ready bound
  std::chrono::milliseconds voxlet_probe_bound{30'000};
  std::shared_ptr<StartupThreads> threads = std::make_shared<StartupThreads>();
  // Receives one line for every run that ends in a failure: the failure
  // text and, where the run wrote one, the diagnostic's file. The program
  // writes it to standard error.
  std::function<void(const std::string& line)> report_failure;
  // Trust anchors for model downloads in place of the system's (a test
  // server's own authority); the product leaves it unset.
  std::optional<std::filesystem::path> model_download_ca_file;
};

// Runs the whole sequence on the calling thread. `restart` false only for the
// first start; for a rerun the caller has already moved the state to retrying.
void initialize_application(AppHandle& app, bool restart);

// The start-up state guard; the caller holds the application model lock.
// Nothing, or the reducer's refusal text.
std::expected<void, std::string> transition_startup(AppModel& model, session_core::reducer::StartupState target);

// The move to "retrying" that begins every rerun (Check again, a change of
// speech engine or model); the caller holds the application model lock.
// While the rerun runs, `error` is the rerun's own failure only: a failed
// capture's sentence is set aside until start-up is ready again (the page
// shows the attention card for a retrying start-up with an error), anything
// else left from before is dropped. Nothing, or the reducer's refusal text.
std::expected<void, std::string> begin_startup_rerun(AppModel& model);

// The move to "ready" that ends a successful run; the caller holds the
// application model lock. Gives a failed capture its sentence back.
std::expected<void, std::string> finish_startup_ready(AppModel& model);

// Under the application model lock: "Startup needs attention.", the move to
// the kind's target, and `text` as the error (or "The installation check
// stopped in an invalid state." when the move is refused).
void finish_startup_failure(ApplicationState& state, bool restart, StartupFailureKind kind, std::string_view text);
// The same with the application model lock already held.
void publish_startup_failure(AppModel& model, bool restart, StartupFailureKind kind, std::string_view text);

// Under the application model lock: the model setup "choose" (or "failed"
// with `message`) with the catalog's speech models, the choose-model message,
// no error, and the move to model-required.
void finish_model_selection(ApplicationState& state, bool restart,
                            const std::vector<session_core::model_store::TranscriptModel>& catalog_models,
                            std::optional<std::string> message);

// Replaces the start-up message under the application model lock.
void set_startup_message(ApplicationState& state, std::string_view text);

// The setup hook's body: starts thread "meeting-runtime-startup" running the
// first start. A program fault inside the sequence ends it in
// diagnostic-written once the panic hook has run. The thread-start error's
// text otherwise.
std::expected<void, std::string> start_runtime_startup(AppHandle& app);

// The one way every rerun runs (`retry_startup`, the engine switch, the
// speech-model installation, the speech asset preparation); the caller has
// moved the state to retrying. The sequence runs behind the panic hook, so a
// fault ends in diagnostic-written rather than leaving "retrying"; then
// `release` runs (it lets go of the operation claim the rerun held and resets
// what the caller marked), and the engine settings are published again, now
// that no operation is active any more.
void run_startup_rerun(AppHandle& app, const std::function<void()>& release = {});

// What `run_startup_rerun` runs: the sequence's rerun, installed by
// `start_runtime_startup` before the first start. A rerun in a process where
// no start ran ends in diagnostic-written with the fault text, after `release`.
using StartupRerun = void (*)(AppHandle& app, const std::function<void()>& release);
void install_startup_rerun(StartupRerun rerun);

// Command `retry_startup`: the snapshot, or a refusal sentence.
std::expected<AppSnapshot, std::string> retry_startup(AppHandle& app);
// Its dispatcher arm.
HandlerResult retry_startup_command(const Injected& injected, const NoArgs& args);

// Starts `body` on a new thread called `name`, kept with the start-up
// threads that join_startup_threads waits for (detached when the state has no
// start-up environment). The thread-start error's text otherwise.
std::expected<void, std::string> start_app_thread(ApplicationState& state, std::string_view name,
                                                  std::function<void()> body);

// Waits for every start-up thread of this state (tests; orderly exit).
void join_startup_threads(ApplicationState& state);

}  // namespace desktop

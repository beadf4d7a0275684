/*
 * Runs application start-up as one sequence of phases: it stops the previous run's workers and
 * queue executor, prepares private storage and checks saved meetings through the session core's
 * steps, chooses the speech engine and model, then starts and checks the main and dedicated
 * workers and publishes their runtime identity. StartupRun carries what each phase finds on to the
 * later phases, and a phase that ends the run has already published its outcome. The first start
 * runs on the start-up thread with restart false. Reruns use restart true once the caller has
 * moved the state to retrying, and release their operation claim afterwards. A panic during a run
 * becomes a diagnostic failure.
 */
#include "startup.hpp"
#include "transcript_retry.hpp"

#include <cerrno>
#include <utility>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "capture_files.hpp"
#include "diagnostic.hpp"
#include "engine_commands.hpp"
#include "engine_preference.hpp"
#include "library_limit.hpp"
#include "model_settings.hpp"
#include "operation_store.hpp"
#include "ownership.hpp"
#include "panic.hpp"
#include "product_facade.hpp"
#include "recovery.hpp"
#include "runtime.hpp"
#include "startup_storage.hpp"
#include "supervision.hpp"
#include "thread.hpp"
#include "transcript_projection.hpp"
#include "transcription_engine.hpp"
#include "transcription_executor.hpp"
#include "transcription_queue.hpp"
#include "voice_profile.hpp"
#include "withheld_turn_restoration.hpp"
#include "writer_lock.hpp"

namespace desktop {
namespace {

static_assert(kMeetingStagingDirectory == session_core::startup_storage::kMeetingStagingDirectory,
              "start-up clears the staging directory capture builds new meetings in");

namespace fs = std::filesystem;
namespace model_store = session_core::model_store;
namespace runtime = session_core::runtime;
namespace supervision = session_core::supervision;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
using Producer = session_core::transcription_queue::TranscriptionProducer;

// Every worker stop in this file waits this long, which is the session core's own stop grace.
constexpr std::chrono::milliseconds kWorkerGrace = supervision::kStopGrace;

constexpr std::string_view kModelSetupRetryInvalid = "The model setup retry stopped in an invalid state.";
constexpr std::string_view kModelSetupInvalid = "Model setup stopped in an invalid state.";
constexpr std::string_view kModelIncomplete =
    "The previous speech model is incomplete or changed. Choose a model to repair it.";
constexpr std::string_view kAppleUnavailableChoose =
    "Apple speech is unavailable. Prepare it again or choose a downloaded model.";
constexpr std::string_view kAppleNotIncluded = "Apple Speech is not included in this version of Murlo.";
constexpr std::string_view kAppleNotVerified = "Apple Speech could not be verified in this version of Murlo.";
// The whisper identity used when no model is installed and the manifest lists no models.
constexpr std::string_view kBundledModelIdentity = "bundled-transcript-model";
// An encoder whose manifest path ends in this file name counts as not available in the runtime
// identity.
constexpr std::string_view kEncoderUnavailableName = "encoder-unavailable.identity";

// The steps of parts that are not wired: each does nothing.
RuntimeServices& no_services() {
  static RuntimeServices none;
  return none;
}

std::shared_ptr<const StartupEnvironment> environment_of(ApplicationState& state) {
  return state.startup_environment;
}

// Returns the environment's services, or the shared set that does nothing when there is no
// environment or it names no services.
RuntimeServices& services_of(const std::shared_ptr<const StartupEnvironment>& env) {
  if (env && env->services) return *env->services;
  return no_services();
}

// Takes whatever child is in `slot` out of it (the slot is left empty).
std::optional<supervision::OwnedChild> take_worker(WorkerSlot& slot) {
  auto guard = lock_or_panic(*slot);
  // Moving out of a std::optional leaves the source engaged with a moved-from value, so the
  // explicit reset is what empties the slot.
  std::optional<supervision::OwnedChild> child = std::move(*guard);
  guard->reset();
  return child;
}

// Stops a worker taken out of its slot; the I/O text when the stop failed.
std::optional<std::string> stop_worker(std::optional<supervision::OwnedChild>& child) {
  if (!child) return std::nullopt;
  // The child is dropped whether or not the stop succeeded; only the error text is kept.
  auto stopped = child->stop_and_wait(kWorkerGrace);
  child.reset();
  if (!stopped) return session_core::storage::display_with_os_error_number(stopped.error());
  return std::nullopt;
}

// Used where a failed stop changes nothing about an outcome that has already been chosen.
void stop_slot_quietly(WorkerSlot& slot) {
  auto child = take_worker(slot);
  (void)stop_worker(child);
}

// The one line a failed start-up leaves on the process's report channel.
void report_startup_failure(const std::shared_ptr<const StartupEnvironment>& env, std::string_view text,
                            const std::optional<fs::path>& diagnostic_file) {
  if (!env || !env->report_failure) return;
  std::string line = "startup needs attention: " + std::string(text);
  if (diagnostic_file) line += " (diagnostic " + diagnostic_file->string() + ")";
  env->report_failure(line);
}

// One run of the sequence. Each step returns false when the run has ended.
class StartupRun {
 public:
  // The environment is read once, so every phase of a run uses the same one; the services come
  // from that environment.
  StartupRun(AppHandle& app, bool restart)
      : app_(app), state_(*app.state()), restart_(restart), env_(environment_of(state_)),
        services_(services_of(env_)) {}

  // The order matters: phase 2 sets the root and context that phases 4 and 5 read, and phase 4
  // sets the manifest and preference that phase 5 uses.
  void run() {
    if (!clear_previous_run()) return;
    if (!fix_private_storage_and_check_saved_meetings()) return;
    if (!choose_speech()) return;
    start_workers();
  }

 private:
  // --- endings ------------------------------------------------------------
  bool fail(StartupFailureKind kind, std::string_view text) {
    // Publishes the failure with this run's restart flag, then reports it together with the last
    // diagnostic file noted, if there is one.
    finish_startup_failure(state_, restart_, kind, text);
    report_startup_failure(env_, text, diagnostic_file_);
    return false;
  }
  // A diagnostic into the directory of the context this run is building.
  void diagnostic(std::string_view code, std::string_view detail) {
    // Until hold_private_storage has built the context there is no directory to write to, so the
    // diagnostic is dropped; the same happens when there is no writer.
    if (context_ && state_.diagnostic_writer()) {
      state_.diagnostic_writer()(context_->diagnostics_dir, code, detail);
      note_diagnostic(context_->diagnostics_dir, code, detail);
    }
  }
  // A diagnostic into the previous run's directory (write_diagnostic).
  void previous_run_diagnostic(std::string_view code, std::string_view detail) {
    write_diagnostic(state_, code, detail);
    std::optional<fs::path> dir;
    // The directory comes from the context stored in the state, which is still the previous run's
    // context until hold_private_storage replaces it.
    if (auto guard = state_.storage_context->lock(); guard && (*guard)->has_value()) dir = (**guard)->diagnostics_dir;
    if (dir) note_diagnostic(*dir, code, detail);
  }
  // Remembers the file a diagnostic went to, for the failure's report line.
  void note_diagnostic(const fs::path& dir, std::string_view code, std::string_view detail) {
    namespace diag = session_core::diagnostic;
    // The file name is derived from the code and the body, so this finds the file the writer has
    // just written; the file is noted only if it exists.
    const fs::path file = dir / diag::diagnostic_file_name(code, diag::diagnostic_body(code, detail));
    std::error_code error;
    if (fs::is_regular_file(file, error)) diagnostic_file_ = file;
  }
  // The writer lock's error text; a storage root on a file system that keeps
  // no file birth times (private storage cannot tell its objects apart
  // there) says so instead of calling the lock path unavailable.
  std::string writer_lock_failure_text(session_core::retention::AppDataWriterLockError error) const {
    if (error == session_core::retention::AppDataWriterLockError::PathUnavailable) {
      auto bound = session_core::storage::BoundPrivateDirectory::open(root_->path());
      // Here, EOPNOTSUPP from opening the root as a bound private directory is what identifies
      // such a file system.
      if (!bound && bound.error().is_errno(EOPNOTSUPP)) {
        return "private storage needs a file system that records file birth times, and " + root_->path().string() +
               " is on one that does not";
      }
    }
    return std::string(session_core::retention::display(error));
  }
  // False when there is no facade.
  bool product_operation_active() { return app_.facade() != nullptr && app_.facade()->is_active(); }
  void sync_engine(bool installed) { sync_transcription_engine_snapshot(state_, installed, product_operation_active()); }

  // --- phase 1 --------------------------------------------------------------
  bool clear_previous_run() {
    // Audio playback and the voice profile are reset before anything else happens.
    services_.stop_owned_audio_playback(state_);
    services_.reset_voice_profile(state_);
    {
      auto model = lock_or_panic(state_.model);
      model->retention_operational = false;
      model->startup_message = std::string(kMsgCheckingWorkspace);
      // Only the first start moves to Checking, because a rerun's caller has already moved the
      // state. A refused transition ends the run without calling fail.
      if (!restart_ && !transition_startup(*model, StartupState::Checking)) return false;
    }
    // The old identity is cleared so nothing pairs it with the workers that are about to be
    // replaced.
    lock_or_panic(state_.runtime_identity)->reset();

    // A request running on either worker (a transcription holds the
    // dedicated worker's slot for its whole length) ends at once: both
    // groups are told to stop before a slot's lock is waited for.
    bool stop_failed = false;
    state_.worker_running->close(kWorkerGrace);
    state_.transcription_worker_running->close(kWorkerGrace);
    // (Reading the poison flag waits for the slot's lock, which the closing
    // has just made come free.)
    if (state_.worker->is_poisoned()) panic_poisoned(Poisoned{role::kWorkerProcess});
    if (state_.transcription_worker->is_poisoned()) panic_poisoned(Poisoned{role::kTranscriptionWorkerProcess});
    // Both workers are stopped even when the first stop fails; each failure is written to the
    // previous run's diagnostics directory.
    if (auto error = stop_worker_now(state_.worker, *state_.worker_running, true, kWorkerGrace)) {
      previous_run_diagnostic("worker_cleanup_failed", *error);
      stop_failed = true;
    }
    if (auto error = stop_worker_now(state_.transcription_worker, *state_.transcription_worker_running, true,
                                     kWorkerGrace)) {
      previous_run_diagnostic("transcription_worker_cleanup_failed", *error);
      stop_failed = true;
    }
    // The queue executor is stopped before the failure check, so it is down whichever way this
    // phase ends.
    services_.stop_transcription_queue_executor(state_);
    if (stop_failed) return fail(StartupFailureKind::Diagnostic, "a previous worker could not be stopped safely");
    return true;
  }

  // --- phases 2 and 3 -------------------------------------------------------
  // The private storage, what a killed writer left, and the saved meetings:
  // the session core's start-up storage steps, which the crash tests run too.
  bool fix_private_storage_and_check_saved_meetings() {
    // Both directories come from the environment's resolvers; a missing environment or resolver is
    // a diagnostic failure with the given sentence.
    auto data_dir = resolve(env_ ? env_->app_data_dir : nullptr, "the application data directory is unavailable");
    if (!data_dir) return fail(StartupFailureKind::Diagnostic, data_dir.error());
    auto resource_dir = resolve(env_ ? env_->resource_dir : nullptr, "the resource directory is unavailable");
    if (!resource_dir) return fail(StartupFailureKind::Diagnostic, resource_dir.error());

    namespace ss = session_core::startup_storage;
    ss::StartupStorageSteps steps;
    // The callbacks below give the session core this run's own services, state and diagnostics.
    steps.diagnostic = [this](std::string_view code, std::string_view detail) { diagnostic(code, detail); };
    // The steps call this once the storage root exists. It sets root_ and context_, so diagnostics
    // from any earlier step are dropped.
    steps.root_ready = [this, &resource_dir](const session_core::storage::StorageRoot& root) {
      return hold_private_storage(root, *resource_dir);
    };
    steps.checking_meetings = [this] { set_startup_message(state_, kMsgCheckingMeetings); };
    // Null when the state holds no coordination.
    steps.coordination = [this]() -> std::shared_ptr<ss::Coordination> {
      auto coordination = state_.meeting_storage_coordination();
      return coordination ? *coordination : nullptr;
    };
    steps.now = [this] { return now_epoch_seconds(state_.clock()); };
    steps.reconcile_meeting_deletions = [this](const auto& root, ss::Coordination& shared) {
      return services_.reconcile_pending_meeting_deletions(root, shared);
    };
    steps.reconcile_trash = [this](const auto& root, ss::Coordination& shared, std::uint64_t now) {
      return services_.reconcile_pending_trash(root, shared, now);
    };
    steps.reconcile_transcript_deletions = [this](const auto& root, ss::Coordination& shared) {
      return services_.reconcile_pending_transcript_deletions(root, shared);
    };
    // A failed scan stops whatever sits in the main worker slot, ignoring the result of that stop.
    steps.scan_failed = [this] { stop_slot_quietly(state_.worker); };
    steps.after_scan = [this](const auto& root, const session_core::recovery::RecoveryFollowUp& follow_up) {
      return restore_transcript_projection(root, follow_up);
    };
    steps.worker_grace = kWorkerGrace;
    if (auto done = ss::run_startup_storage_steps(*data_dir, *resource_dir, steps); !done) {
      return fail(StartupFailureKind::Diagnostic, done.error());
    }

    // Retention counts as operational only after every storage step has passed; start_workers
    // refuses to finish if it is false again by then.
    lock_or_panic(state_.model)->retention_operational = true;
    // Needs context_, which root_ready has set by this point.
    services_.start_retention_executor(state_, *context_);
    return true;
  }

  // The root exists: this run's context, and the writer lock unless this
  // process holds it already.
  std::expected<void, std::string> hold_private_storage(const session_core::storage::StorageRoot& root,
                                                        const fs::path& resource_dir) {
    root_ = root;
    // root_ and context_ are set before anything can fail, so the diagnostics below land in this
    // root's directory.
    context_ = StorageContext::from(root_->path(), resource_dir);
    (void)set_panic_diagnostics_directory(context_->diagnostics_dir);

    {
      auto slot = state_.storage_coordination->lock();
      if (!slot) return std::unexpected(std::string(kWriterLockUnavailable));
      // The slot is empty only at the process's first start; a rerun keeps the lock the process
      // already holds.
      if (!**slot) {
        auto lock = session_core::retention::AppDataWriterLock::acquire(*root_);
        if (!lock) return std::unexpected(writer_lock_failure_text(lock.error()));
        **slot = std::make_shared<session_core::retention::AppDataWriterLock>(std::move(*lock));
        // First start of this process, writer lock held: no installer of
        // this or another process runs, so partial downloads are leftovers.
        if (auto removed = model_store::remove_install_leftovers(*root_); !removed) {
          // A failed leftover cleanup is only written to a diagnostic; start-up goes on.
          diagnostic("model_install_leftover_cleanup_failed", model_store::display(removed.error()));
        }
      }
    }
    // Note generation admission is invalidated, and the new context is then published to the
    // state, only after the writer lock is held.
    services_.invalidate_note_generation_admission(state_);
    *lock_or_panic(*state_.storage_context) = context_->clone();
    return {};
  }

  static std::expected<fs::path, std::string> resolve(const StartupEnvironment::DirectoryResolver& resolver,
                                                      std::string_view missing) {
    // A missing resolver gives the `missing` sentence; otherwise this returns the resolver's own
    // result, including any error.
    if (!resolver) return std::unexpected(std::string(missing));
    return resolver();
  }

  // Reopens the newest retained transcript of the meetings the scan left settled.
  std::expected<void, std::string> restore_transcript_projection(
      const session_core::storage::StorageRoot& root, const session_core::recovery::RecoveryFollowUp& follow_up) {
    // Over the library's limit the list shows no meeting, so none is reopened
    // as the finished capture either: the window shows the list's sentence
    // with the way back.
    if (library_limit::meetings_over_limit(root.path())) return {};
    // Failing to reopen a retained transcript ends start-up through the storage steps, with the
    // detail in a diagnostic and a fixed sentence as the error.
    auto restored = load_latest_transcript_projection(root, follow_up.restore_candidates);
    if (!restored) {
      diagnostic("transcript_restore_failed", restored.error());
      return std::unexpected(std::string("a retained transcript could not be reopened safely"));
    }
    restored_ = std::move(*restored);
    return {};
  }

  // --- phase 4 --------------------------------------------------------------
  bool choose_speech() {
    set_startup_message(state_, kMsgVerifyingModels);
    auto manifest = runtime::RuntimeManifest::load_and_verify(context_->runtime_manifest_path);
    // Any admission other than InternalAlpha counts as a changed runtime, the same as a missing
    // manifest.
    if (!manifest || manifest->admission != runtime::RuntimeAdmission::InternalAlpha) {
      return fail(StartupFailureKind::Installation, "the packaged runtime is missing or changed");
    }
    manifest_ = std::move(*manifest);
    // An absent catalog, with no error, means a build without downloadable models, which gets the
    // bundled setup below.
    auto catalog = verified_model_catalog(context_->runtime_manifest_path, *manifest_);
    if (!catalog) return fail(StartupFailureKind::Installation, "the signed model catalog is missing or changed");
    catalog_ = std::move(*catalog);

    // A failed helper check and an absent helper both leave Apple speech unavailable, each with
    // its own text. Only a verified helper is probed, bounded by the environment's probe time or
    // by the default.
    auto helper = runtime::RuntimeManifest::verified_voxlet_helper(context_->runtime_manifest_path);
    if (!helper) {
      capability_ = voxlet::unavailable(kSpeechLocaleText, kAppleNotVerified);
    } else if (!*helper) {
      capability_ = voxlet::unavailable(kSpeechLocaleText, kAppleNotIncluded);
    } else {
      // The digest goes into the runtime identity when Apple speech is chosen; it is empty when
      // the manifest has no voxlet entry.
      voxlet_helper_sha256_ = manifest_->voxlet ? manifest_->voxlet->sha256 : std::string();
      capability_ = voxlet::probe(**helper, root_->path(), kSpeechLocaleText,
                                  env_ ? env_->voxlet_probe_bound : std::chrono::milliseconds(voxlet::kProbeBound));
    }

    auto stored = load_transcription_engine_preference(*root_);
    // An unreadable preference fails the run; an absent one is not an error and leaves preference_
    // empty.
    if (!stored) return fail(StartupFailureKind::Diagnostic, "The saved speech selection could not be read safely.");
    preference_ = *stored;
    {
      auto engine = lock_or_panic(state_.transcription_engine);
      engine->capability = capability_;
      // When nothing is stored, the engine state keeps its previous selection.
      if (preference_) engine->selected = preference_;
    }

    if (!catalog_) {
      ModelSetupSnapshot bundled;
      bundled.state = "bundled";
      lock_or_panic(state_.model)->model_setup = std::move(bundled);
    } else {
      auto installed = model_store::installed_model(*root_, *catalog_);
      // When the installed model's files cannot be checked, the user is sent to choose a model
      // again with the repair message, and the run does not fail.
      if (!installed) {
        finish_model_selection(state_, restart_, catalog_->models, std::string(kModelIncomplete));
        return false;
      }
      installed_ = std::move(*installed);
      if (!installed_) {
        // Apple speech is taken when it was saved, or when nothing was saved and the probe says it
        // is ready. For example, with no model installed, no preference and a ready probe, the
        // setup becomes "native"; a saved whisper choice with no model installed stops at the
        // choose state.
        const bool wants_apple = preference_ == TranscriptionEngine::AppleNative || (!preference_ && capability_.ready());
        if (!wants_apple) {
          finish_model_selection(state_, restart_, catalog_->models, std::nullopt);
          sync_engine(false);
          return false;
        }
        // This choice holds for the current run only; nothing is stored.
        preference_ = TranscriptionEngine::AppleNative;
        ModelSetupSnapshot native;
        native.state = "native";
        lock_or_panic(state_.model)->model_setup = std::move(native);
      } else {
        ModelSetupSnapshot setup;
        setup.state = "installed";
        setup.options = model_setup_options(catalog_->models);
        setup.selected_model_id = installed_->model.id;
        setup.downloaded_bytes = setup.total_bytes = installed_->model.download_bytes;
        lock_or_panic(state_.model)->model_setup = std::move(setup);
      }
    }

    // A run that reaches this point with no choice, such as one with an installed model and no
    // saved preference, uses whisper.
    if (!preference_) {
      preference_ = TranscriptionEngine::Whisper;
      lock_or_panic(state_.transcription_engine)->selected = preference_;
    }
    // Apple speech is chosen but not ready. A build without a catalog has nothing to fall back on
    // and fails as an installation problem; otherwise the user is asked to prepare Apple speech
    // again or choose a model.
    if (preference_ == TranscriptionEngine::AppleNative && !capability_.ready()) {
      if (!catalog_) {
        return fail(StartupFailureKind::Installation,
                    "This version cannot use the saved Apple speech selection. Install a version that includes "
                    "Apple speech.");
      }
      finish_model_selection(state_, restart_, catalog_->models, std::string(kAppleUnavailableChoose));
      sync_engine(installed_.has_value());
      return false;
    }
    return true;
  }

  // --- phase 5 --------------------------------------------------------------
  session_core::spawn::Command worker_command() const {
    session_core::spawn::Command command;
    command.program = (context_->resource_dir / manifest_->runtime.path).string();
    command.working_directory = context_->resource_dir.string();
    command.args = {"-E", "-s", "-B", "-m", "worker.main", "--app-data-root", root_->path().string(),
                    "--runtime-manifest", context_->runtime_manifest_path.string()};
    return command;
  }

  // The installed model's entries that the workers must report beyond the manifest's own; empty
  // when no model is installed.
  std::vector<runtime::ExpectedModel> external_models() const {
    if (!installed_) return {};
    return installed_->runtime_models();
  }

  void start_workers() {
    set_startup_message(state_, kMsgStartingEngine);
    const bool apple = preference_ == TranscriptionEngine::AppleNative;

    session_core::spawn::Command main_command = worker_command();
    // The main worker gets the model receipt when a model is installed, and always gets the chosen
    // engine and the speech locale.
    if (installed_) {
      main_command.args.insert(main_command.args.end(), {"--transcript-model-receipt", installed_->receipt.string()});
    }
    main_command.args.insert(main_command.args.end(), {"--transcription-engine", std::string(engine_text(*preference_)),
                                                       "--speech-locale", std::string(kSpeechLocaleText)});
    auto main = supervision::OwnedChild::spawn(main_command);
    if (!main) {
      if (main.error().kind == supervision::SupervisionError::Kind::ExecutableMissing) {
        fail(StartupFailureKind::Installation, "the packaged worker is missing");
        return;
      }
      diagnostic("worker_spawn_failed", supervision::display(main.error()));
      fail(StartupFailureKind::Diagnostic, "the packaged worker could not start");
      return;
    }
    auto ready = [&] {
      // Quitting stops the worker this run waits on.
      PublishedWorkerGroup published(state_.worker_running.get(), main->control());
      return main->wait_ready(ready_timeout(), supervision::internal_alpha_operations());
    }();
    if (!ready) {
      // A timeout is its own kind so the failure can be retried; any other error goes to a
      // diagnostic.
      if (ready.error().kind == supervision::SupervisionError::Kind::ReadyTimeout) {
        fail(StartupFailureKind::Timeout, "the packaged worker did not answer");
        return;
      }
      diagnostic("worker_startup_failed", supervision::display(ready.error()));
      fail(StartupFailureKind::Diagnostic, "the packaged worker failed its startup check");
      return;
    }
    const auto expected_external = external_models();
    // The ready answer must match the manifest plus the installed model's entries. A mismatched
    // worker is stopped, and if that stop fails the run ends as a diagnostic failure instead of an
    // installation one.
    if (!runtime::RuntimeManifest::matches_ready_with_external_models(*manifest_, *ready, expected_external)) {
      if (auto stopped = main->stop_and_wait(kWorkerGrace); !stopped) {
        diagnostic("worker_identity_mismatch_cleanup_failed",
                   session_core::storage::display_with_os_error_number(stopped.error()));
        fail(StartupFailureKind::Diagnostic, "the mismatched worker could not be stopped safely");
        return;
      }
      fail(StartupFailureKind::Installation, "the packaged worker identity does not match the application");
      return;
    }
    // Retention may have stopped being operational while the worker started; in that case the
    // worker is stopped and the run fails.
    if (!lock_or_panic(state_.model)->retention_operational) {
      if (auto stopped = main->stop_and_wait(kWorkerGrace); !stopped) {
        diagnostic("worker_retention_block_cleanup_failed",
                   session_core::storage::display_with_os_error_number(stopped.error()));
      }
      fail(StartupFailureKind::Diagnostic, "audio retention needs attention before startup can finish");
      return;
    }

    if (installed_ && apple && !capability_.ready()) {
      fail(StartupFailureKind::Installation, "Apple Speech is not ready and no fallback speech model is selected");
      return;
    }
    // The identity is built before the main worker moves into its slot; from then on the worker is
    // reached through the state.
    const RuntimeIdentity identity = build_identity(apple);
    *lock_or_panic(*state_.worker) = std::move(*main);

    session_core::spawn::Command dedicated_command = worker_command();
    // Only the Apple engine is named on the dedicated worker's command line; with whisper the
    // worker gets no engine argument, only the receipt.
    if (apple) {
      dedicated_command.args.insert(dedicated_command.args.end(), {"--transcription-engine", "apple-native",
                                                                   "--speech-locale", std::string(kSpeechLocaleText)});
    }
    if (installed_) {
      dedicated_command.args.insert(dedicated_command.args.end(),
                                    {"--transcript-model-receipt", installed_->receipt.string()});
    }
    auto dedicated = supervision::OwnedChild::spawn(dedicated_command);
    if (!dedicated) {
      // The main worker already sits in its slot, so it is stopped too, and no run ends with one
      // worker running without the other.
      stop_slot_quietly(state_.worker);
      diagnostic("transcription_worker_spawn_failed", supervision::display(dedicated.error()));
      fail(StartupFailureKind::Diagnostic, "the dedicated transcription worker could not start");
      return;
    }
    auto dedicated_ready = [&] {
      PublishedWorkerGroup published(state_.transcription_worker_running.get(), dedicated->control());
      return dedicated->wait_ready(ready_timeout(), supervision::internal_alpha_operations());
    }();
    if (!dedicated_ready ||
        !runtime::RuntimeManifest::matches_ready_with_external_models(*manifest_, *dedicated_ready,
                                                                      expected_external)) {
      (void)dedicated->stop_and_wait(kWorkerGrace);
      stop_slot_quietly(state_.worker);
      // A worker that was only late (a busy machine) says nothing about the
      // installation: it gets the main worker's retryable timeout, not the
      // reinstall that a wrong or broken worker needs.
      const bool late = !dedicated_ready && dedicated_ready.error().kind == supervision::SupervisionError::Kind::ReadyTimeout;
      fail(late ? StartupFailureKind::Timeout : StartupFailureKind::Installation,
           "the dedicated transcription worker failed its startup check");
      return;
    }
    *lock_or_panic(*state_.transcription_worker) = std::move(*dedicated);
    *lock_or_panic(state_.runtime_identity) = identity.clone();

    {
      auto model = lock_or_panic(state_.model);
      model->admission = identity.admission;
      model->startup_message = std::string(kMsgFinishing);
      // A restored transcript that fails to apply ends the run at DiagnosticWritten before ready,
      // so neither the engine sync nor the executor start below runs.
      if (restored_ && reopens_newest_transcript(*model)) {
        if (auto applied = apply_restored_transcript_projection(*model, std::move(*restored_)); !applied) {
          model->error = applied.error();
          (void)transition_startup(*model, StartupState::DiagnosticWritten);
          report_startup_failure(env_, applied.error(), std::nullopt);
          return;
        }
      }
      // If the state refuses ready, the error is recorded, but the engine sync and executor start
      // below still run.
      if (auto moved = finish_startup_ready(*model); moved) {
        model->startup_message = std::string(kMsgReady);
      } else {
        model->error = moved.error();
      }
    }
    // A build without a catalog runs whisper on its bundled model, so whisper
    // is available then too (as the engine settings command counts it).
    {
      // The engine settings' check walks the queue; the executor starts from that walk.
      StartupQueueWalk walk(state_);
      sync_engine(installed_.has_value() || !catalog_);
      services_.start_transcription_queue_executor(state_, root_->path(), identity);
    }
    // Stored restorations resume only after the workers and the executor are running.
    resume_stored_restorations(state_, *root_, true, app_.facade());
  }

  // The newest transcript is offered once a launch: at the first start, or
  // at the rerun that follows a first start that did not get that far. A
  // later rerun (a change of speech engine or model, Check again) renews it
  // only where it still shows; where the user has left it (a dismissal, a
  // new recording, a failed capture) the window stays where the user is.
  bool reopens_newest_transcript(const AppModel& model) const {
    // Examples: a first start with capture Idle and startup_reached_ready false reopens the
    // transcript; a rerun after a dismissal (Idle, ready already reached) does not;
    // TranscriptReady always renews it.
    if (model.reducer.capture == CaptureState::TranscriptReady) return true;
    return model.reducer.capture == CaptureState::Idle && !model.startup_reached_ready;
  }

  std::chrono::milliseconds ready_timeout() const {
    // The environment's timeout, or the default when there is no environment.
    return env_ ? env_->ready_timeout : std::chrono::milliseconds(supervision::kReadyTimeout);
  }

  RuntimeIdentity build_identity(bool apple) const {
    RuntimeIdentity identity;
    // The identity combines the manifest's digests with the engine choice; the Apple producer
    // records the locale, helper digest, asset identity and OS version.
    identity.admission = std::string(runtime::admission_text(manifest_->admission));
    identity.worker_sha256 = manifest_->worker.sha256;
    identity.runtime_sha256 = manifest_->runtime.sha256;
    if (apple) {
      identity.producer.engine = Producer::AppleNative{std::string(kSpeechLocaleText), voxlet_helper_sha256_,
                                                       std::string(voxlet::kAssetIdentity), capability_.os_version};
      identity.engine = "apple-native";
    } else {
      // For whisper the identity is, in order of preference: the installed model as id@revision
      // (id "a" with revision "3" gives "a@3"), then the manifest's first model id, then the
      // bundled constant.
      std::string model_identity;
      if (installed_) {
        model_identity = installed_->model.id + "@" + installed_->model.revision;
      } else if (!manifest_->models.empty()) {
        model_identity = manifest_->models.front().id;
      } else {
        model_identity = std::string(kBundledModelIdentity);
      }
      identity.producer.engine = Producer::Whisper{model_identity};
      identity.engine = model_identity;
    }
    identity.tap_sha256 = manifest_->tap.sha256;
    identity.tap_path = context_->resource_dir / manifest_->tap.path;
    identity.encoder_sha256 = manifest_->encoder.sha256;
    for (const auto& model : manifest_->models) identity.models.push_back({model.id, model.sha256});
    // The manifest's models come first, then the installed model's external entries.
    for (const auto& [id, digest] : external_models()) identity.models.push_back({id, digest});
    identity.encoder_available = fs::path(manifest_->encoder.path).filename() != kEncoderUnavailableName;
    return identity;
  }

  AppHandle& app_;
  ApplicationState& state_;
  const bool restart_;
  std::shared_ptr<const StartupEnvironment> env_;
  RuntimeServices& services_;

  // Set in phase 2 and read by phases 4 and 5.
  std::optional<session_core::storage::StorageRoot> root_;
  std::optional<StorageContext> context_;
  std::optional<fs::path> diagnostic_file_;
  std::optional<RestoredTranscriptProjection> restored_;
  std::optional<runtime::RuntimeManifest> manifest_;
  // Empty for a build without downloadable models.
  std::optional<model_store::ModelCatalog> catalog_;
  // Empty when no model is installed, including when Apple speech is chosen without one.
  std::optional<model_store::InstalledTranscriptModel> installed_;
  voxlet::Capability capability_;
  std::string voxlet_helper_sha256_;
  // Empty until phase 4 chooses an engine; phase 5 relies on it being set.
  std::optional<TranscriptionEngine> preference_;
};

// Runs the sequence with the panic hook at its top. A fault must not leave the
// state at checking or retrying, where nothing (not even `retry_startup`)
// could move it again: once the hook has run, the run ends as a diagnostic
// failure, as far as the application model lock is still usable.
void run_sequence_guarded(AppHandle& app, bool restart) {
  // run_guarded yields false when the run panicked. The model lock may then be unusable as well,
  // in which case nothing is published.
  const bool finished = session_core::thread::run_guarded([&] { initialize_application(app, restart); });
  if (finished) return;
  {
    auto model = app.state()->model.lock();
    if (!model) return;
    // The failure is published directly on the held model, with the same restart flag.
    publish_startup_failure(**model, restart, StartupFailureKind::Diagnostic, kStartupFaultText);
  }
  report_startup_failure(environment_of(*app.state()), kStartupFaultText, std::nullopt);
}

// The rerun the first start installs for `run_startup_rerun`.
void rerun_startup(AppHandle& app, const std::function<void()>& release) {
  run_sequence_guarded(app, true);
  // The claim is released after the run, with its own panics caught, before the engine settings
  // are published again.
  if (release) (void)session_core::thread::run_guarded(release);
  // The run published the engine settings while its claim was still held.
  if (app.state() != nullptr && app.facade() != nullptr) {
    (void)session_core::thread::run_guarded(
        [&app] { (void)get_transcription_engine_settings(*app.state(), *app.facade()); });
  }
}

}  // namespace

// Each RuntimeServices member shown here forwards to the desktop function that does its work.
void RuntimeServices::reset_voice_profile(ApplicationState& state) { reset_preview_profile(state); }

void RuntimeServices::invalidate_note_generation_admission(ApplicationState& state) {
  ::desktop::invalidate_note_generation_admission(state.note_generation_admission);
}

void RuntimeServices::stop_transcription_queue_executor(ApplicationState& state) {
  desktop::stop_transcription_queue_executor(state);
}

void RuntimeServices::start_transcription_queue_executor(ApplicationState& state, const fs::path& storage_root,
                                                         const RuntimeIdentity& identity) {
  desktop::start_transcription_queue_executor(state, storage_root, identity);
}

bool RuntimeServices::has_pending_transcription_work(ApplicationState& state) {
  return transcription_work_pending(state);
}

// One StartupRun per call; its fields do not outlive the run.
void initialize_application(AppHandle& app, bool restart) { StartupRun(app, restart).run(); }

void finish_model_selection(ApplicationState& state, bool restart,
                            const std::vector<model_store::TranscriptModel>& catalog_models,
                            std::optional<std::string> message) {
  auto model = lock_or_panic(state.model);
  ModelSetupSnapshot setup;
  setup.state = message ? "failed" : "choose";
  setup.options = model_setup_options(catalog_models);
  setup.error = std::move(message);
  model->model_setup = std::move(setup);
  model->startup_message = std::string(kMsgChooseModel);
  // Any previous model error is cleared; the setup's own error field carries the message.
  model->error.reset();
  // A refused move to ModelRequired leaves an error whose text tells a rerun apart from a first
  // start.
  if (!transition_startup(*model, StartupState::ModelRequired)) {
    model->error = std::string(restart ? kModelSetupRetryInvalid : kModelSetupInvalid);
  }
}

std::expected<void, std::string> start_runtime_startup(AppHandle& app) {
  // The rerun hook is installed before the first start's thread exists, so any rerun requested
  // later finds it.
  install_startup_rerun(rerun_startup);
  return start_app_thread(*app.state(), kStartupThreadName, [&app] { run_sequence_guarded(app, false); });
}

std::expected<AppSnapshot, std::string> retry_startup(AppHandle& app) {
  ApplicationState& state = *app.state();
  auto command = lock_or_panic(state.command_lock);
  auto claim = app.facade()->claim();
  // The claim is taken first, so a retry is refused while any note, transcript or model change
  // holds it.
  if (!claim) return std::unexpected(std::string("Wait for the current note, transcript or model change to finish."));
  if (sitting_task_active(state)) return std::unexpected(std::string("Finish the setup recording first."));
  if (lock_or_panic(state.capture_task)->has_value()) {
    return std::unexpected(std::string("Startup cannot be retried while a meeting is active."));
  }
  AppSnapshot snapshot;
  {
    auto model = lock_or_panic(state.model);
    const StartupState current = model->reducer.startup;
    // Only the three failure states can be retried; in any other state the current snapshot is
    // returned and nothing reruns.
    if (current != StartupState::RuntimeMissing && current != StartupState::ServiceTimeout &&
        current != StartupState::DiagnosticWritten) {
      return model->snapshot();
    }
    if (auto moved = begin_startup_rerun(*model); !moved) return std::unexpected(moved.error());
    model->startup_message = std::string(kMsgRestarting);
    snapshot = model->snapshot();
  }

  // The rerun holds the claim until it ends, so no product operation starts meanwhile.
  auto held = std::make_shared<product_facade::OperationClaim>(std::move(*claim));
  // The closure owns a copy of `held`, and the rerun's release callback resets that copy.
  auto started = start_app_thread(state, kRetryThreadName, [&app, held]() mutable {
    run_startup_rerun(app, [&held] { held.reset(); });
  });
  if (!started) {
    // A failed thread start releases the claim, writes a diagnostic and publishes a rerun failure,
    // because the state has already moved to retrying.
    held.reset();
    write_diagnostic(state, "startup_retry_spawn_failed", started.error());
    finish_startup_failure(state, true, StartupFailureKind::Diagnostic, "the installation retry could not start");
    return std::unexpected(std::string("The installation retry could not start."));
  }
  return snapshot;
}

HandlerResult retry_startup_command(const Injected& injected, const NoArgs&) {
  // Any missing part of the app handle gives a refusal that names the command.
  if (injected.app == nullptr || injected.app->state() == nullptr || injected.app->facade() == nullptr) {
    return refuse("state not managed for command `retry_startup`");
  }
  auto result = retry_startup(*injected.app);
  if (!result) return refuse(result.error());
  return result->to_json();
}

}  // namespace desktop

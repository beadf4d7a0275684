/*
 * Serves the Settings window's speech-model commands: reading the model settings, installing a
 * catalog model, and removing a stored model that is not active. Install and removal run under the
 * command lock with a product operation claim, and they first check that capture, sitting tasks,
 * queued transcription and start-up all leave room for a change. Install sets
 * `model_change_active`, records a "downloading" setup, and hands a DownloadJob, with the claim in
 * a shared slot, to a thread. That thread downloads without the command lock, then takes the lock,
 * stores "whisper" and reruns start-up, releasing the flag and the claim when that work ends.
 * Settings reads use the cached manifest, while install and removal verify it again from disk.
 */
#include "speech_models.hpp"

#include <functional>
#include <memory>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "engine_commands.hpp"
#include "engine_preference.hpp"
#include "model_download.hpp"
#include "model_settings.hpp"
#include "model_store.hpp"
#include "product_facade.hpp"
#include "runtime.hpp"
#include "speech_assets.hpp"
#include "startup.hpp"
#include "transcription_engine.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace model_store = session_core::model_store;
namespace runtime = session_core::runtime;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
using session_core::storage::StorageRoot;


// The runtime manifest read and verified afresh, and the catalog it pins.
std::expected<model_store::ModelCatalog, std::string> fresh_catalog(const StorageContext& context) {
  // Loads the manifest from disk rather than the cached copy that the settings read uses, so
  // install and removal act on a manifest verified at that moment.
  auto manifest = runtime::RuntimeManifest::load_and_verify(context.runtime_manifest_path);
  if (!manifest) return std::unexpected(runtime::display(manifest.error()));
  auto catalog = verified_model_catalog(context.runtime_manifest_path, *manifest);
  if (!catalog) return std::unexpected(catalog.error());
  // A verified manifest that pins no catalog is not an error to the catalog check, but these
  // commands then have no models to act on, so it becomes a refusal.
  if (!*catalog) return std::unexpected(std::string(kNoDownloadableSpeechModels));
  return std::move(**catalog);
}

// The stop token is taken by address from the state, so a quit request reaches a running install;
// the CA file is set only when a start-up environment exists.
model_download::ClientSettings download_settings(ApplicationState& state) {
  model_download::ClientSettings settings;
  if (state.startup_environment) settings.ca_file = state.startup_environment->model_download_ca_file;
  settings.stop = &state.model_download_stop;
  return settings;
}

// Clears `model_change_active` on every way out of the command unless the
// download thread has taken over.
class ChangeFlag {
 public:
  explicit ChangeFlag(ApplicationState& state) : state_(state) {}
  ~ChangeFlag() {
    // Install calls hand_over only once the download thread has started, so every earlier refusal,
    // including a failed thread start, leaves the flag false again.
    if (!handed_over_) state_.model_change_active.store(false);
  }
  ChangeFlag(const ChangeFlag&) = delete;
  // Copying is deleted so that a second guard cannot clear the same setting of the flag.
  ChangeFlag& operator=(const ChangeFlag&) = delete;
  void hand_over() { handed_over_ = true; }

 private:
  ApplicationState& state_;
  bool handed_over_ = false;
};

// What the download thread needs, held by value so nothing refers back to the command's locals;
// `previous` is the model that was active before, restored if the rerun cannot begin.
struct DownloadJob {
  AppHandle* app = nullptr;
  StorageRoot root;
  fs::path diagnostics_dir;
  model_store::TranscriptModel model;
  std::optional<model_store::TranscriptModel> previous;
  model_download::ClientSettings settings;
  // The claim sits in a shared optional: the thread and the install command's failure path each
  // hold the pointer, and resetting the optional from either ends the claim for both.
  std::shared_ptr<std::optional<product_facade::OperationClaim>> claim;
};

// After a successful download, under the command lock: the start-up state
// moves to retrying, "whisper" is stored and start-up runs again on this
// thread. `model_change_active` is false again whatever happens.
void select_and_restart(const DownloadJob& job) {
  ApplicationState& state = *job.app->state();
  {
    auto model = lock_or_panic(state.model);
    model->model_setup.state = "verifying";
    model->model_setup.downloaded_bytes = job.model.download_bytes;
    model->startup_message = std::string(kVerifyingDownloadedModel);
    // When the state does not admit a rerun, the earlier model is reactivated (a failure there is
    // ignored) and the setup is shown as failed. The flag is cleared here because no rerun will
    // clear it, and the claim is left to download_and_select.
    if (auto moved = begin_startup_rerun(*model); !moved) {
      if (job.previous) (void)model_store::activate_model(job.root, *job.previous);
      model->model_setup.state = "failed";
      model->model_setup.error = moved.error();
      state.model_change_active.store(false);
      return;
    }
  }
  // The preference is written only after the state has moved to retrying, so a failure to store it
  // is published as a rerun failure (restart true) instead of leaving the state at retrying.
  if (auto stored = store_transcription_engine_preference(job.root, TranscriptionEngine::Whisper); !stored) {
    state.model_change_active.store(false);
    write_diagnostic(state, "speech_preference_failed", stored.error());
    finish_startup_failure(state, true, StartupFailureKind::Diagnostic, kSelectionNotStored);
    return;
  }
  // The claim goes with the flag, before the rerun publishes the engine
  // settings again as no longer changing.
  run_startup_rerun(*job.app, [&state, claim = job.claim] {
    state.model_change_active.store(false);
    claim->reset();
  });
}

// The thread's body: download without the command lock; then, holding it,
// select the new model's engine and rerun start-up.
void download_and_select(const DownloadJob& job) {
  ApplicationState& state = *job.app->state();
  // Called on every way out of the thread, after the flag has been cleared.
  const auto release_claim = [claim = job.claim] { claim->reset(); };

  auto installed = model_download::install(
      job.root, job.model,
      [&](std::uint64_t fetched) {
        auto model = lock_or_panic(state.model);
        if (model->model_setup.selected_model_id == job.model.id) model->model_setup.downloaded_bytes = fetched;
      },
      job.settings);
  if (!installed) {
    // On a failed install the flag is cleared first, whichever branch follows.
    state.model_change_active.store(false);
    // Ended by quitting: nothing failed that the next start must report.
    if (state.model_download_stop.stop_requested()) {
      release_claim();
      return;
    }
    // The diagnostic goes to the diagnostics directory copied when the command ran, not the one
    // that is current now.
    state.diagnostic_writer()(job.diagnostics_dir, "model_download_failed", model_download::display(installed.error()));
    {
      auto model = lock_or_panic(state.model);
      model->model_setup.state = "failed";
      model->model_setup.error = std::string(kDownloadFailed);
      model->startup_message = std::string(kModelSetupNeedsAttention);
    }
    release_claim();
    return;
  }

  {
    // The command lock is taken only after the download, so other commands are not held up for its
    // whole length; the rerun then runs on this thread while the lock is still held.
    auto command = lock_or_panic(state.command_lock);
    select_and_restart(job);
  }
  release_claim();
}

// Turns a settings result into the JSON answer, or into a refusal carrying its text.
HandlerResult answer(const std::expected<TranscriptModelSettingsSnapshot, std::string>& result) {
  if (!result) return refuse(result.error());
  return result->to_json();
}

}  // namespace

// Only Idle and TranscriptReady count as at rest; any other capture state blocks a change.
bool capture_at_rest(CaptureState capture) {
  return capture == CaptureState::Idle || capture == CaptureState::TranscriptReady;
}

// Only ModelRequired and Ready allow a change; every other start-up state refuses it.
bool startup_allows_change(StartupState startup) {
  return startup == StartupState::ModelRequired || startup == StartupState::Ready;
}

std::optional<StorageContext> storage_context_copy(ApplicationState& state) {
  // Empty when the lock yields nothing or when no context has been stored yet (start-up stores one
  // once it holds private storage). Otherwise the result is a clone, so the caller can work
  // without holding the lock.
  auto context = state.storage_context->lock();
  if (!context || !**context) return std::nullopt;
  return (**context)->clone();
}

std::expected<TranscriptModelSettingsSnapshot, std::string> transcript_model_settings_for(ApplicationState& state) {
  auto context = storage_context_copy(state);
  if (!context) return std::unexpected(std::string(kWorkspaceUnavailable));
  // Uses the cached manifest, unlike install and removal, because this call only reads.
  auto manifest = cached_verified_manifest(state, context->runtime_manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  auto catalog = verified_model_catalog(context->runtime_manifest_path, **manifest);
  if (!catalog) return std::unexpected(catalog.error());
  if (!*catalog) return std::unexpected(std::string(kNoDownloadableSpeechModels));
  const auto root = StorageRoot::from_canonical(context->storage_root);
  auto active = model_store::active_model(root, **catalog);
  if (!active) return std::unexpected(model_store::display(active.error()));

  TranscriptModelSettingsSnapshot out;
  if (*active) out.active_model_id = (*active)->id;
  for (const auto& entry : (*catalog)->models) {
    auto stored = model_store::model_is_stored(root, entry);
    if (!stored) return std::unexpected(model_store::display(stored.error()));
    // Each option carries whether its files are stored and whether it is the active model.
    out.options.push_back({model_setup_option(entry), *stored, out.active_model_id == entry.id});
  }

  // The flag is read before taking the model lock, and the model fields are copied under the lock,
  // so the lock is held only for the copy.
  const bool changing = state.model_change_active.load();
  ModelSetupSnapshot setup;
  StartupState startup{};
  CaptureState capture{};
  {
    auto model = lock_or_panic(state.model);
    setup = model->model_setup;
    startup = model->reducer.startup;
    capture = model->reducer.capture;
  }
  const bool sitting = sitting_task_active(state);
  // Reasons are chosen in this order: busy capture or a sitting task first (naming a running
  // change if there is one), then a running change, then queued transcription, then start-up. For
  // example, a recording during a download gives kModelChangeActive, and a recording alone gives
  // kFinishMeetingBeforeChange.
  if (!capture_at_rest(capture) || sitting) {
    out.unavailable_reason = std::string(changing ? kModelChangeActive : kFinishMeetingBeforeChange);
  } else if (changing) {
    out.unavailable_reason = std::string(kModelChangeActive);
  } else if (has_pending_transcription_work(state)) {
    out.unavailable_reason = std::string(kFinishMeetingBeforeChange);
  } else if (!startup_allows_change(startup)) {
    out.unavailable_reason = std::string(kFinishStartingBeforeChange);
  }
  out.can_change = !out.unavailable_reason.has_value();
  out.state = setup.state;
  out.selected_model_id = setup.selected_model_id;
  out.downloaded_bytes = setup.downloaded_bytes;
  out.total_bytes = setup.total_bytes;
  out.error = setup.error;
  out.change_active = changing;
  return out;
}

// The checks run in this order: command lock, claim, audio at rest, then the flag.
std::expected<AppSnapshot, std::string> install_transcript_model(AppHandle& app, std::string_view model_id) {
  ApplicationState& state = *app.state();
  auto command = lock_or_panic(state.command_lock);
  auto claim = app.facade()->claim();
  if (!claim) return std::unexpected(std::string(kOperationBusy));
  {
    const CaptureState capture = lock_or_panic(state.model)->reducer.capture;
    if (!capture_at_rest(capture) || sitting_task_active(state) || has_pending_transcription_work(state)) {
      return std::unexpected(std::string(kAudioWorkActive));
    }
  }
  // exchange both tests and sets the flag. When another change already holds it, the refusal comes
  // before any ChangeFlag exists, so the other change's flag is not cleared.
  if (state.model_change_active.exchange(true)) return std::unexpected(std::string(kAlreadyDownloading));
  // From here on, every return clears the flag again until hand_over is called.
  ChangeFlag flag(state);

  auto context = storage_context_copy(state);
  if (!context) return std::unexpected(std::string(kWorkspaceUnavailable));
  auto catalog = fresh_catalog(*context);
  if (!catalog) return std::unexpected(catalog.error());
  auto entry = catalog->model(model_id);
  if (!entry) return std::unexpected(model_store::display(entry.error()));
  const auto root = StorageRoot::from_canonical(context->storage_root);
  // The model that was active before the download, kept so select_and_restart can restore it.
  auto previous = model_store::active_model(root, *catalog);
  if (!previous) return std::unexpected(model_store::display(previous.error()));

  AppSnapshot snapshot;
  {
    auto model = lock_or_panic(state.model);
    // The start-up check and the "downloading" setup happen under one hold of the model lock, so
    // the state that was checked is the state that gets updated.
    if (!startup_allows_change(model->reducer.startup)) return std::unexpected(std::string(kCannotChangeNow));
    ModelSetupSnapshot setup;
    setup.state = "downloading";
    setup.options = model_setup_options(catalog->models);
    setup.selected_model_id = (*entry)->id;
    setup.downloaded_bytes = 0;
    setup.total_bytes = (*entry)->download_bytes;
    model->model_setup = std::move(setup);
    model->startup_message = "Downloading " + (*entry)->title + ".";
    model->error.reset();
    snapshot = model->snapshot();
  }

  // The claim moves into the shared slot; `held` keeps a second pointer because the job itself
  // moves into the thread's closure.
  DownloadJob job{&app,
                  root,
                  context->diagnostics_dir,
                  **entry,
                  std::move(*previous),
                  download_settings(state),
                  std::make_shared<std::optional<product_facade::OperationClaim>>(std::move(*claim))};
  auto held = job.claim;
  auto started = start_app_thread(state, kModelDownloadThread, [job = std::move(job)] { download_and_select(job); });
  if (!started) {
    // The thread never started: the claim is released here, and the flag is cleared by
    // ChangeFlag's destructor on return.
    held->reset();
    {
      auto model = lock_or_panic(state.model);
      model->model_setup.state = "failed";
      model->model_setup.error = std::string(kDownloadNotStarted);
      write_diagnostic(state, "model_download_spawn_failed", started.error());
    }
    return std::unexpected(std::string(kDownloadNotStarted));
  }
  // From here on the thread clears the flag; the returned snapshot shows the setup as downloading.
  flag.hand_over();
  return snapshot;
}

std::expected<TranscriptModelSettingsSnapshot, std::string> remove_transcript_model(
    ApplicationState& state, product_facade::ProductOperationFacade& facade, std::string_view model_id) {
  auto command = lock_or_panic(state.command_lock);
  auto claim = facade.claim();
  if (!claim) return std::unexpected(std::string(kOperationBusy));
  // Removal only reads the flag: it refuses during a change but never sets the flag.
  if (state.model_change_active.load()) return std::unexpected(std::string(kModelChangeActive));
  {
    bool allowed = false;
    {
      auto model = lock_or_panic(state.model);
      allowed = startup_allows_change(model->reducer.startup) && capture_at_rest(model->reducer.capture);
    }
    if (!allowed || sitting_task_active(state) || has_pending_transcription_work(state)) {
      return std::unexpected(std::string(kFinishMeetingBeforeRemoval));
    }
  }
  auto context = storage_context_copy(state);
  if (!context) return std::unexpected(std::string(kWorkspaceUnavailable));
  auto catalog = fresh_catalog(*context);
  if (!catalog) return std::unexpected(catalog.error());
  const auto root = StorageRoot::from_canonical(context->storage_root);
  if (auto removed = model_store::remove_inactive_model(root, *catalog, model_id); !removed) {
    // Removing the active model gets a refusal with its own sentence; other store errors pass on
    // their display text.
    if (removed.error().kind == model_store::ModelStoreError::ActiveModelRemoval) {
      return std::unexpected(std::string(kSwitchBeforeRemoval));
    }
    return std::unexpected(model_store::display(removed.error()));
  }
  // The answer is read while the command lock is still held, so it shows the store as it is after
  // this removal.
  return transcript_model_settings_for(state);
}

HandlerResult transcript_model_settings_command(const Injected& injected, const NoArgs&) {
  return answer(transcript_model_settings_for(*injected.state));
}

HandlerResult install_transcript_model_command(const Injected& injected, const ModelIdArgs& args) {
  auto result = install_transcript_model(*injected.app, args.model_id);
  if (!result) return refuse(result.error());
  return result->to_json();
}

HandlerResult remove_transcript_model_command(const Injected& injected, const ModelIdArgs& args) {
  return answer(remove_transcript_model(*injected.state, *injected.facade, args.model_id));
}

}  // namespace desktop

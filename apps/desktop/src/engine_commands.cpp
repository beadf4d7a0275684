/*
 * Implements the two transcription-engine commands. Reading the settings copies the storage
 * context, takes the cached verified runtime manifest and its verified model catalog, and checks
 * whether that catalog's model is installed; it then writes the snapshot into the application
 * model and returns a copy. Selecting an engine holds the command lock and the operation claim
 * while it runs a fixed chain of refusals. It then stores the preference, records the selection
 * and moves the reducer into a start-up rerun. Finally it hands the claim to a switch thread,
 * which releases it when the rerun ends.
 */
#include "engine_commands.hpp"

#include <map>
#include <mutex>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "engine_preference.hpp"
#include "model_settings.hpp"
#include "model_store.hpp"
#include "product_facade.hpp"
#include "startup.hpp"
#include "transcription_engine.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace runtime = session_core::runtime;
using session_core::reducer::StartupState;

// The process's verified manifests by path; entries stay until exit.
struct ManifestCache {
  // Guards `entries` and is held across a whole load-and-verify, so concurrent first requests for
  // one path wait and verify it only once.
  std::mutex mutex;
  // Entries are never removed.
  std::map<fs::path, std::shared_ptr<const runtime::RuntimeManifest>> entries;
};
// A function-local static, built on first use; C++ makes that initialisation thread-safe.
ManifestCache& manifest_cache() {
  static ManifestCache cache;
  return cache;
}

// Returns a clone, so the caller works without holding the storage-context lock. Gives nullopt
// when the lock yields nothing or holds no context.
std::optional<StorageContext> storage_context_copy(ApplicationState& state) {
  auto context = state.storage_context->lock();
  if (!context || !**context) return std::nullopt;
  return (**context)->clone();
}

// Engine changes are allowed only in the ModelRequired and Ready start-up states; every other
// state is refused with the wait-for-startup text.
bool startup_allows_change(ApplicationState& state) {
  auto model = lock_or_panic(state.model);
  const auto startup = model->reducer.startup;
  return startup == StartupState::ModelRequired || startup == StartupState::Ready;
}

// An error text becomes a refusal reply; a snapshot becomes its JSON.
HandlerResult answer(const std::expected<TranscriptionEngineSettingsSnapshot, std::string>& result) {
  if (!result) return refuse(result.error());
  return result->to_json();
}

}  // namespace

std::expected<std::shared_ptr<const runtime::RuntimeManifest>, std::string> cached_verified_manifest(
    ApplicationState&, const fs::path& manifest_path) {
  auto& cache = manifest_cache();
  std::lock_guard lock(cache.mutex);
  // A cache hit skips verification, so the file is not read again for that path.
  if (auto found = cache.entries.find(manifest_path); found != cache.entries.end()) return found->second;
  auto loaded = runtime::RuntimeManifest::load_and_verify(manifest_path);
  // A failed verification caches nothing, so the next call reads and verifies the file again.
  if (!loaded) return std::unexpected(runtime::display(loaded.error()));
  auto shared = std::make_shared<const runtime::RuntimeManifest>(std::move(*loaded));
  cache.entries.emplace(manifest_path, shared);
  return shared;
}

std::expected<TranscriptionEngineSettingsSnapshot, std::string> get_transcription_engine_settings(
    ApplicationState& state, product_facade::ProductOperationFacade& facade) {
  auto context = storage_context_copy(state);
  if (!context) return std::unexpected(std::string(kWorkspaceUnavailable));
  auto manifest = cached_verified_manifest(state, context->runtime_manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  auto catalog = verified_model_catalog(context->runtime_manifest_path, **manifest);
  if (!catalog) return std::unexpected(catalog.error());
  // With no catalog, Whisper counts as available. With a catalog, it is available only if the
  // installed-model lookup succeeds and finds a model; a failed lookup counts as unavailable.
  bool whisper_available = true;
  if (*catalog) {
    auto root = session_core::storage::StorageRoot::from_canonical(context->storage_root);
    auto installed = session_core::model_store::installed_model(root, **catalog);
    whisper_available = installed && installed->has_value();
  }
  // The model lock is taken after the sync, and the copy is made under it.
  sync_transcription_engine_snapshot(state, whisper_available, facade.is_active());
  auto model = lock_or_panic(state.model);
  return model->engine_settings;
}

std::expected<TranscriptionEngineSettingsSnapshot, std::string> select_transcription_engine(
    AppHandle& app, TranscriptionEngine engine) {
  ApplicationState& state = *app.state();
  product_facade::ProductOperationFacade& facade = *app.facade();
  // The command lock is held to the end, including the thread start and the final settings read.
  auto command = lock_or_panic(state.command_lock);

  // The claim is tried before any other check, so a busy operation is reported even while start-up
  // is still running.
  auto claim = facade.claim();
  if (!claim) return std::unexpected(std::string(kOperationBusy));
  if (!startup_allows_change(state)) return std::unexpected(std::string(kWaitForStartup));
  if (has_pending_transcription_work(state) || sitting_task_active(state) || state.model_change_active.load()) {
    return std::unexpected(std::string(kFinishTranscriptionForEngine));
  }
  auto context = storage_context_copy(state);
  if (!context) return std::unexpected(std::string(kWorkspaceUnavailable));
  auto snapshot = get_transcription_engine_settings(state, facade);
  if (!snapshot) return std::unexpected(snapshot.error());

  // Whisper needs its state to be "ready". Otherwise Apple must be "ready", and its own reason is
  // preferred over the fixed sentence.
  if (engine == TranscriptionEngine::Whisper) {
    if (snapshot->whisper.state != "ready") return std::unexpected(std::string(kDownloadBeforeWhisper));
  } else if (snapshot->apple.state != "ready") {
    return std::unexpected(snapshot->apple.reason.value_or(std::string(kAppleNotReady)));
  }

  // The preference is stored before anything in memory changes, so a failed store leaves the
  // selection and start-up untouched.
  auto root = session_core::storage::StorageRoot::from_canonical(context->storage_root);
  if (auto stored = store_transcription_engine_preference(root, engine); !stored) {
    return std::unexpected(stored.error());
  }
  lock_or_panic(state.transcription_engine)->selected = engine;
  {
    auto model = lock_or_panic(state.model);
    // If the reducer refuses to begin the rerun, its text is returned as the refusal.
    if (auto moved = begin_startup_rerun(*model); !moved) {
      return std::unexpected(moved.error());
    }
    model->startup_message = std::string(kMsgRestarting);
  }

  // The switch thread keeps the claim until the restart has ended.
  auto held = std::make_shared<std::optional<product_facade::OperationClaim>>(std::move(*claim));
  // The thread keeps a raw pointer, so the AppHandle must outlive the switch thread.
  AppHandle* handle = &app;
  // The claim sits in a shared_ptr so the lambdas stay copyable. The rerun's completion callback
  // resets it, releasing the claim when the restart ends.
  auto started = start_app_thread(state, kEngineSwitchThread, [handle, held] {
    run_startup_rerun(*handle, [held] { held->reset(); });
  });
  // If the thread cannot start, the claim is released at once, a private diagnostic is written and
  // start-up is marked failed with restart allowed.
  if (!started) {
    held->reset();
    write_diagnostic(state, "speech_engine_switch_spawn_failed", started.error());
    finish_startup_failure(state, /*restart=*/true, StartupFailureKind::Diagnostic, kEngineSwitchNotStarted);
    return std::unexpected(std::string(kEngineSwitchNotStarted));
  }
  // This read can overlap the rerun that has just begun on the switch thread.
  return get_transcription_engine_settings(state, facade);
}

// The read command has no arguments; it goes through the app handle's state and facade.
HandlerResult get_transcription_engine_settings_command(const Injected& injected, const NoArgs&) {
  return answer(get_transcription_engine_settings(*injected.app->state(), *injected.app->facade()));
}

HandlerResult select_transcription_engine_command(const Injected& injected, const EngineArgs& args) {
  return answer(select_transcription_engine(*injected.app, args.engine));
}

}  // namespace desktop

/*
 * Answers the note-model settings and removes a stored note model; the install and settings
 * commands refuse at once. Settings are built from the catalog that the verified runtime manifest
 * pins, the active model and each entry's stored state, then joined with the setup progress and a
 * reason that blocks changes while a meeting or start-up is in progress. Removal holds the command
 * lock and a facade claim, checks the same blockers, deactivates the model if it is the active
 * one, removes it, drops the caches that could still hold it and answers fresh settings.
 */
#include "note_models.hpp"

#include "app_handle.hpp"
#include "app_state.hpp"
#include "engine_commands.hpp"
#include "library_reader.hpp"
#include "model_settings.hpp"
#include "model_store.hpp"
#include "note_projection.hpp"
#include "product_facade.hpp"
#include "runtime.hpp"
#include "speech_models.hpp"
#include "startup.hpp"

namespace desktop {
namespace {

namespace model_store = session_core::model_store;
namespace runtime = session_core::runtime;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
using session_core::storage::StorageRoot;


std::expected<model_store::ModelCatalog, std::string> catalog_of(const StorageContext& context,
                                                                 const runtime::RuntimeManifest& manifest) {
  // The lookup yields an expected optional: an error is passed on, and an empty optional means
  // this build pins no downloadable note models, which also becomes a refusal.
  auto catalog = verified_model_catalog(context.runtime_manifest_path, manifest);
  if (!catalog) return std::unexpected(catalog.error());
  if (!*catalog) return std::unexpected(std::string(kNoDownloadableNoteModels));
  return std::move(**catalog);
}

// What a removed note model may still be held by: the admitted projector, the
// cached admission and the cached library reader. A poisoned slot is skipped.
void forget_note_model_caches(ApplicationState& state) {
  if (auto projector = state.note_projector.lock()) (*projector)->reset();
  invalidate_note_generation_admission(state.note_generation_admission);
  if (auto reader = state.library_reader.lock()) (*reader)->reset();
}

}  // namespace

std::expected<NoteModelSettingsSnapshot, std::string> note_model_settings_for(ApplicationState& state) {
  auto context = storage_context_copy(state);
  if (!context) return std::unexpected(std::string(kWorkspaceUnavailable));
  // The settings read the manifest cached in the application state, while removal loads and
  // verifies it afresh.
  auto manifest = cached_verified_manifest(state, context->runtime_manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  auto catalog = catalog_of(*context, **manifest);
  if (!catalog) return std::unexpected(catalog.error());
  const auto root = StorageRoot::from_canonical(context->storage_root);
  auto active = model_store::active_note_model(root, *catalog);
  if (!active) return std::unexpected(model_store::display(active.error()));

  NoteModelSettingsSnapshot out;
  if (*active) out.active_model_id = (*active)->id;
  // Each catalog entry becomes one option. A failed stored-check for any entry refuses the whole
  // answer rather than listing a partial set.
  for (const auto& entry : catalog->note_models) {
    auto stored = model_store::note_model_is_stored(root, entry);
    if (!stored) return std::unexpected(model_store::display(stored.error()));
    out.options.push_back({{entry.id, entry.title, entry.detail, entry.download_bytes, entry.installed_bytes}, *stored,
                           out.active_model_id == entry.id});
  }
  // The setup is copied out under its own lock, which is released before the model lock is taken.
  NoteModelSetup setup = *lock_or_panic(state.note_model_setup);
  StartupState startup{};
  CaptureState capture{};
  {
    // Startup and capture are copied under a single hold of the model lock, so both come from the
    // same reducer state.
    auto model = lock_or_panic(state.model);
    startup = model->reducer.startup;
    capture = model->reducer.capture;
  }
  // Meeting activity is tested first, so when a meeting and start-up both block, the meeting
  // sentence is the one reported.
  if (!capture_at_rest(capture) || sitting_task_active(state)) {
    out.unavailable_reason = std::string(kFinishMeetingBeforeNoteChange);
  } else if (!startup_allows_change(startup)) {
    out.unavailable_reason = std::string(kFinishStartingBeforeNoteChange);
  }
  // Changes are allowed exactly when no reason was set.
  out.can_change = !out.unavailable_reason.has_value();
  out.state = setup.state;
  out.selected_model_id = setup.selected_model_id;
  out.downloaded_bytes = setup.downloaded_bytes;
  out.total_bytes = setup.total_bytes;
  out.error = setup.error;
  return out;
}

std::expected<NoteModelSettingsSnapshot, std::string> remove_note_model(ApplicationState& state,
                                                                        product_facade::ProductOperationFacade& facade,
                                                                        std::string_view model_id) {
  // The command lock and the facade claim keep removal apart from other commands; if the claim
  // cannot be taken, removal refuses with the busy sentence.
  auto command = lock_or_panic(state.command_lock);
  auto claim = facade.claim();
  if (!claim) return std::unexpected(std::string(kOperationBusy));
  {
    bool allowed = false;
    {
      auto model = lock_or_panic(state.model);
      allowed = startup_allows_change(model->reducer.startup) && capture_at_rest(model->reducer.capture);
    }
    if (!allowed || sitting_task_active(state)) return std::unexpected(std::string(kFinishMeetingBeforeNoteRemoval));
  }
  auto context = storage_context_copy(state);
  if (!context) return std::unexpected(std::string(kWorkspaceUnavailable));
  // The manifest is loaded and verified here rather than taken from the cache that the settings
  // use.
  auto manifest = runtime::RuntimeManifest::load_and_verify(context->runtime_manifest_path);
  if (!manifest) return std::unexpected(runtime::display(manifest.error()));
  auto catalog = catalog_of(*context, *manifest);
  if (!catalog) return std::unexpected(catalog.error());
  const auto root = StorageRoot::from_canonical(context->storage_root);
  auto active = model_store::active_note_model(root, *catalog);
  if (!active) return std::unexpected(model_store::display(active.error()));
  // Only the model whose id matches the request is deactivated. Any other active model stays in
  // place, and removal then works on the now inactive entry.
  if (*active && (*active)->id == model_id) {
    if (auto off = model_store::deactivate_note_model(root); !off) return std::unexpected(model_store::display(off.error()));
  }
  if (auto removed = model_store::remove_inactive_note_model(root, *catalog, model_id); !removed) {
    return std::unexpected(model_store::display(removed.error()));
  }
  // Caches are dropped only after a successful removal, and the settings are read again so the
  // answer shows the model as no longer stored.
  forget_note_model_caches(state);
  return note_model_settings_for(state);
}

HandlerResult install_note_model_command(const Injected&, const ModelIdArgs&) {
  return refuse(kNoteGenerationRetired);
}

HandlerResult note_model_settings_command(const Injected&, const NoArgs&) { return refuse(kNoteGenerationRetired); }

HandlerResult remove_note_model_command(const Injected& injected, const ModelIdArgs& args) {
  auto result = remove_note_model(*injected.state, *injected.facade, args.model_id);
  if (!result) return refuse(result.error());
  return result->to_json();
}

}  // namespace desktop

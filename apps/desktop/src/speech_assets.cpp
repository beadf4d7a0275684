/*
 * Installs the on-device speech assets through a verified helper on a background thread. When the
 * install reports ready, it saves the native engine as the preference and reruns startup.
 * install_voxlet_assets checks its preconditions in order under the command lock, marks the
 * capability Installing and takes the settings answer. It then hands the operation claim to the
 * thread. install_and_select records the capability, tries the selection, and clears
 * model_change_active and drops the claim on every path.
 */
#include "speech_assets.hpp"

#include <functional>
#include <memory>
#include <optional>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "engine_commands.hpp"
#include "engine_preference.hpp"
#include "product_facade.hpp"
#include "runtime.hpp"
#include "startup.hpp"
#include "transcription_engine.hpp"
#include "voxlet.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using session_core::reducer::StartupState;

// The thread's body: install, then select and restart on a ready answer.
// `release` lets go of the operation claim; it runs before the settings are
// published for the last time, whatever happened before.
void install_and_select(AppHandle& app, const fs::path& helper, const fs::path& storage_root,
                        const std::function<void()>& release) {
  ApplicationState& state = *app.state();
  auto capability = voxlet::install_assets(helper, storage_root, kSpeechLocale);
  const bool ready = capability.ready();
  // ready is read before the capability is moved into the shared engine state under its lock.
  lock_or_panic(state.transcription_engine)->capability = std::move(capability);
  if (ready) {
    auto root = session_core::storage::StorageRoot::from_canonical(storage_root);
    std::expected<void, std::string> selected =
        store_transcription_engine_preference(root, TranscriptionEngine::AppleNative);
    if (selected) {
      auto model = lock_or_panic(state.model);
      selected = begin_startup_rerun(*model);
      if (selected) model->startup_message = std::string(kMsgRestarting);
    }
    if (selected) {
      // After a successful rerun start, the flag and claim are released from the rerun's callback,
      // and the function returns without the final settings call below.
      run_startup_rerun(app, [&] {
        state.model_change_active.store(false);
        release();
      });
      return;
    }
    // A failed save or rerun start leaves the assets installed but marks the capability Failed
    // with a fixed reason.
    write_diagnostic(state, "voxlet_selection_failed", selected.error());
    auto engine = lock_or_panic(state.transcription_engine);
    engine->capability.state = voxlet::CapabilityState::Failed;
    engine->capability.reason = std::string(kAppleSelectionNotSaved);
  }
  // The flag and claim are dropped before the closing get_transcription_engine_settings call,
  // whose result is discarded.
  state.model_change_active.store(false);
  release();
  (void)get_transcription_engine_settings(state, *app.facade());
}

}  // namespace

std::expected<TranscriptionEngineSettingsSnapshot, std::string> install_voxlet_assets(AppHandle& app) {
  ApplicationState& state = *app.state();
  auto command = lock_or_panic(state.command_lock);

  auto claim = app.facade()->claim();
  if (!claim) return std::unexpected(std::string(kOperationBusy));
  {
    auto model = lock_or_panic(state.model);
    const auto startup = model->reducer.startup;
    // Installation is accepted only while startup is model-required or ready.
    if (startup != StartupState::ModelRequired && startup != StartupState::Ready) {
      return std::unexpected(std::string(kWaitForStartup));
    }
  }
  if (has_pending_transcription_work(state) || sitting_task_active(state)) {
    return std::unexpected(std::string(kFinishTranscriptionForApple));
  }
  std::optional<StorageContext> context;
  {
    auto slot = state.storage_context->lock();
    // The slot must exist and hold a context; it is cloned so the storage lock is held only while
    // copying.
    if (!slot || !**slot) return std::unexpected(std::string(kWorkspaceUnavailable));
    context = (**slot)->clone();
  }
  auto helper = session_core::runtime::RuntimeManifest::verified_voxlet_helper(context->runtime_manifest_path);
  if (!helper) return std::unexpected(session_core::runtime::display(helper.error()));
  if (!*helper) return std::unexpected(std::string(kAppleSpeechNotIncluded));

  // exchange tests and sets in one step, so of two concurrent callers only one proceeds; each
  // later path clears the flag again.
  if (state.model_change_active.exchange(true)) return std::unexpected(std::string(kModelChangeActive));
  lock_or_panic(state.transcription_engine)->capability.state = voxlet::CapabilityState::Installing;

  // The answer describes the installation as accepted: taken before its
  // thread starts, which on a busy machine can finish first.
  auto answer = get_transcription_engine_settings(state, *app.facade());
  // The claim moves into a shared optional, so the thread's closure can be copied while the
  // release callback still drops the one claim.
  auto held = std::make_shared<std::optional<product_facade::OperationClaim>>(std::move(*claim));
  AppHandle* handle = &app;
  const fs::path helper_path = **helper;
  const fs::path root = context->storage_root;
  auto started = start_app_thread(state, kVoxletAssetsThread, [handle, held, helper_path, root] {
    install_and_select(*handle, helper_path, root, [held] { held->reset(); });
  });
  // If the thread cannot start, the flag is cleared and the capability set to Failed before the
  // error is returned.
  if (!started) {
    state.model_change_active.store(false);
    lock_or_panic(state.transcription_engine)->capability.state = voxlet::CapabilityState::Failed;
    return std::unexpected(started.error());
  }
  return answer;
}

HandlerResult install_voxlet_assets_command(const Injected& injected, const NoArgs&) {
  auto result = install_voxlet_assets(*injected.app);
  if (!result) return refuse(result.error());
  return result->to_json();
}

}  // namespace desktop

/*
 * Builds the engine settings snapshot that the pages read, from the selected engine, the speech
 * capability and whatever currently blocks a change. sync_transcription_engine_snapshot collects
 * these facts from the engine slot, from the pending-work check and from the model, each under its
 * own lock. It then calls build_engine_snapshot and stores the result in the model.
 */
#include "transcription_engine.hpp"

#include "app_state.hpp"
#include "startup.hpp"
#include "transcription_executor.hpp"

namespace desktop {

using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;

TranscriptionEngineSettingsSnapshot build_engine_snapshot(const EngineSnapshotFacts& facts) {
  TranscriptionEngineSettingsSnapshot out;
  out.selected = facts.selected;
  // While this is true the pages show an operation in progress, and it also rules out a change.
  out.operation_active =
      facts.blocking || facts.startup == StartupState::Checking || facts.startup == StartupState::Retrying;
  // Example: startup Ready with capture Recording gives false; startup Ready with capture Idle,
  // nothing blocking and no sitting task gives true.
  out.can_change = (facts.startup == StartupState::ModelRequired || facts.startup == StartupState::Ready) &&
                   (facts.capture == CaptureState::Idle || facts.capture == CaptureState::TranscriptReady) &&
                   !out.operation_active && !facts.sitting_active;
  // When Whisper's model is missing, the state is "download-required" and the reason is the
  // download instruction; otherwise it is "ready" with no reason.
  out.whisper = facts.whisper_available ? WhisperSettingsSnapshot{"ready", std::nullopt}
                                        : WhisperSettingsSnapshot{"download-required",
                                                                  std::string(kWhisperDownloadRequired)};
  out.apple = {std::string(voxlet::state_text(facts.capability.state)), facts.capability.reason,
               facts.capability.locale};
  return out;
}

void sync_transcription_engine_snapshot(ApplicationState& state, bool whisper_available,
                                        bool product_operation_active) {
  EngineSnapshotFacts facts;
  {
    auto engine = lock_or_panic(state.transcription_engine);
    facts.capability = engine->capability;
    facts.selected = engine->selected;
  }
  facts.whisper_available = whisper_available;
  // This is called with no lock held, because the default answer locks the model itself.
  facts.blocking = product_operation_active || has_pending_transcription_work(state) ||
                   state.model_change_active.load(std::memory_order_seq_cst);
  {
    auto model = lock_or_panic(state.model);
    facts.startup = model->reducer.startup;
    facts.capture = model->reducer.capture;
  }
  facts.sitting_active = sitting_task_active(state);
  const TranscriptionEngineSettingsSnapshot snapshot = build_engine_snapshot(facts);
  auto model = lock_or_panic(state.model);
  model->engine_settings = snapshot;
}

bool has_pending_transcription_work(ApplicationState& state) {
  const std::shared_ptr<const StartupEnvironment> env = state.startup_environment;
  // A start-up environment that carries services answers through them, so start-up's own step
  // decides.
  if (env && env->services) return env->services->has_pending_transcription_work(state);
  // What the default step answers (RuntimeServices, startup.cpp).
  return transcription_work_pending(state);
}

}  // namespace desktop

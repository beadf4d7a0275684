// The application's transcription-engine state (the selected engine and the
// latest speech capability, under the "transcription engine lock") and the
// rebuild of the engine settings snapshot that the pages read.
#pragma once

#include <optional>

#include "reducer.hpp"
#include "settings_snapshots.hpp"
#include "voxlet.hpp"

namespace desktop {

class ApplicationState;

// The `transcription_engine` slot of the application state. At launch: the
// unavailable capability "Apple Speech has not been checked yet." for "en-US"
// and no engine selected.
struct TranscriptionEngineState {
  voxlet::Capability capability = voxlet::Capability::not_checked();
  std::optional<TranscriptionEngine> selected;
};

inline constexpr std::string_view kWhisperDownloadRequired = "Download a speech model to use Whisper transcription.";

// The snapshot for a capability, a selection and what blocks a change (the
// pure part of the rebuild, for callers that already hold the facts).
struct EngineSnapshotFacts {
  voxlet::Capability capability;
  std::optional<TranscriptionEngine> selected;
  bool whisper_available = false;
  bool blocking = false;  // facade active, pending transcription work or a model change
  session_core::reducer::StartupState startup = session_core::reducer::StartupState::ShellRendered;
  session_core::reducer::CaptureState capture = session_core::reducer::CaptureState::Idle;
  bool sitting_active = false;
};
TranscriptionEngineSettingsSnapshot build_engine_snapshot(const EngineSnapshotFacts& facts);

// Rebuilds the snapshot in the application model: the engine lock and the
// model lock are taken one after the other, never together, and pending
// transcription work is asked with neither held. A poisoned lock panics with
// its role name.
void sync_transcription_engine_snapshot(ApplicationState& state, bool whisper_available,
                                        bool product_operation_active);

// True while queued or running transcription work exists: start-up's
// services answer when a start-up environment names them; otherwise the
// queue itself is asked (transcription_work_pending).
bool has_pending_transcription_work(ApplicationState& state);

}  // namespace desktop

// The published application model, its snapshot for the pages, and the facts
// one start-up fixes (storage context, runtime identity).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "reducer.hpp"
#include "settings_snapshots.hpp"
#include "transcription_queue_receipts.hpp"

namespace desktop {

using session_core::json::Json;

inline constexpr std::string_view kAdmission = "internal-alpha";
inline constexpr std::string_view kLaunchStartupMessage = "Preparing your private workspace.";

// What the model and its page snapshot hold alike: everything but the
// reducer's start-up state, capture state and the capture state's entry time.
struct PublishedFields {
  std::string admission{kAdmission};
  bool retention_operational = false;
  std::string startup_message{kLaunchStartupMessage};
  ModelSetupSnapshot model_setup;
  TranscriptionEngineSettingsSnapshot engine_settings = TranscriptionEngineSettingsSnapshot::at_launch();
  std::optional<std::string> meeting_id;
  std::optional<std::uint64_t> started_at_epoch_seconds;
  std::optional<std::uint64_t> transcription_last_worker_heartbeat_at_epoch_seconds;
  bool background_transcription_active = false;
  std::uint64_t background_transcription_queued_count = 0;
  bool degraded = false;
  bool capture_pause_change_pending = false;
  std::optional<std::string> mic_state;
  std::optional<std::string> system_state;
  std::vector<Json> turns;  // presented transcript turn objects, as the transcript review builds them
  std::optional<std::string> current_transcript_sha256;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
};

// The copy of the model that `app_snapshot` returns: 21 keys, all always
// present, snake_case except "transcriptionEngine", in a fixed order.
struct AppSnapshot : PublishedFields {
  session_core::reducer::StartupState startup = session_core::reducer::StartupState::ShellRendered;
  session_core::reducer::CaptureState capture = session_core::reducer::CaptureState::Idle;
  std::optional<std::uint64_t> capture_state_started_at_epoch_seconds;

  Json to_json() const;
};

// The published application model. Every thread reads or changes it only
// while holding the application model lock.
struct AppModel : PublishedFields {
  // Start-up state, capture state, the capture state's entry time and the
  // exclusive-operation slot (which never leaves the model).
  session_core::reducer::ReducerState reducer;

  // Not published. A failed capture's own sentence, set aside from `error`
  // while start-up reruns (the rerun's cards show only the rerun's own
  // failure) and given back once start-up is ready again.
  std::optional<std::string> capture_error_during_rerun;
  // Not published. Whether a start of this process has reached ready: the
  // newest transcript was offered then, and a rerun does not offer it again.
  bool startup_reached_ready = false;

  // An independent copy for the pages; reads the model without changing it.
  AppSnapshot snapshot() const;
  // Forgets the meeting the model shows; start-up, capture and background
  // queue fields and the retention flag stay as they are.
  void clear_meeting_projection();
};

// The private paths one start-up fixed.
struct StorageContext {
  std::filesystem::path storage_root;
  std::filesystem::path resource_dir;
  std::filesystem::path runtime_manifest_path;  // resource_dir / "app-runtime.json"
  std::filesystem::path diagnostics_dir;        // storage_root / "diagnostics"

  // The context of a storage root and a resource directory, with the two derived paths.
  static StorageContext from(std::filesystem::path storage_root, std::filesystem::path resource_dir);
  StorageContext clone() const { return *this; }
};

// A model identity the workers had to report as ready.
struct RuntimeModel {
  std::string identifier;
  std::string sha256;
  friend bool operator==(const RuntimeModel&, const RuntimeModel&) = default;
};

// The verified runtime facts one successful start-up fixed.
struct RuntimeIdentity {
  std::string admission{kAdmission};
  std::string worker_sha256;
  std::string runtime_sha256;
  session_core::transcription_queue::TranscriptionProducer producer;
  std::string engine;  // "apple-native", or the whisper producer's model identity
  std::string tap_sha256;
  std::filesystem::path tap_path;
  std::string encoder_sha256;
  std::vector<RuntimeModel> models;
  bool encoder_available = false;  // false when the encoder file is "encoder-unavailable.identity"

  RuntimeIdentity clone() const { return *this; }
};

}  // namespace desktop

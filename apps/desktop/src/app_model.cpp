/*
 * Builds the page snapshot from the model and writes it as JSON. The snapshot takes every
 * published field plus the reducer's start-up state, capture state and capture entry time. It also
 * clears the fields of a shown meeting and derives the storage context's fixed paths.
 */
#include "app_model.hpp"

namespace desktop {
namespace {

// An empty optional becomes JSON null, so its key is still written.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json AppSnapshot::to_json() const {
  using session_core::reducer::stored_name;
  Json out = Json::object();
  // The reducer's enum values are written as their stored names, not as numbers.
  out["startup"] = std::string(stored_name(startup));
  out["admission"] = admission;
  out["retention_operational"] = retention_operational;
  out["startup_message"] = startup_message;
  out["model_setup"] = model_setup.to_json();
  out["transcriptionEngine"] = engine_settings.to_json();
  out["capture"] = std::string(stored_name(capture));
  out["meeting_id"] = optional_json(meeting_id);
  out["started_at_epoch_seconds"] = optional_json(started_at_epoch_seconds);
  out["capture_state_started_at_epoch_seconds"] = optional_json(capture_state_started_at_epoch_seconds);
  out["transcription_last_worker_heartbeat_at_epoch_seconds"] =
      optional_json(transcription_last_worker_heartbeat_at_epoch_seconds);
  out["background_transcription_active"] = background_transcription_active;
  out["background_transcription_queued_count"] = background_transcription_queued_count;
  out["degraded"] = degraded;
  out["capture_pause_change_pending"] = capture_pause_change_pending;
  out["mic_state"] = optional_json(mic_state);
  out["system_state"] = optional_json(system_state);
  out["turns"] = Json(turns);
  out["current_transcript_sha256"] = optional_json(current_transcript_sha256);
  out["warnings"] = Json(warnings);
  out["error"] = optional_json(error);
  return out;
}

AppSnapshot AppModel::snapshot() const {
  AppSnapshot out;
  // This copies every published field at once. The reducer's exclusive-operation slot and the two
  // unpublished fields are never copied.
  static_cast<PublishedFields&>(out) = *this;
  out.startup = reducer.startup;
  out.capture = reducer.capture;
  out.capture_state_started_at_epoch_seconds = reducer.capture_state_started_at_epoch_seconds;
  return out;
}

// `reducer.capture` and `reducer.startup` are left alone. Only the capture state's entry time is
// reset here.
void AppModel::clear_meeting_projection() {
  meeting_id.reset();
  started_at_epoch_seconds.reset();
  reducer.capture_state_started_at_epoch_seconds.reset();
  transcription_last_worker_heartbeat_at_epoch_seconds.reset();
  mic_state.reset();
  system_state.reset();
  current_transcript_sha256.reset();
  error.reset();
  turns.clear();
  warnings.clear();
  degraded = false;
  capture_pause_change_pending = false;
}

// For example, a storage root of "/data" and a resource directory of "/res" give
// "/res/app-runtime.json" and "/data/diagnostics".
StorageContext StorageContext::from(std::filesystem::path storage_root,
                                    std::filesystem::path resource_dir) {
  StorageContext out;
  // The derived paths are built before the moves below, which leave the arguments unspecified.
  out.runtime_manifest_path = resource_dir / "app-runtime.json";
  out.diagnostics_dir = storage_root / "diagnostics";
  out.storage_root = std::move(storage_root);
  out.resource_dir = std::move(resource_dir);
  return out;
}

}  // namespace desktop

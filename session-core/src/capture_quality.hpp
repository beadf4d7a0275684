// The three short verdicts the pages show about a recording, read from its
// verified capture receipt (capture/session.json, "capture-session/2"):
// whether and how long it was paused, what the recording-quality evidence says
// about the microphone signal, and whether a microphone identity was recorded.
//
// Only a file that no longer matches its digest, cannot be read, is not a
// private file or is not JSON is an error. Anything unexpected in the content
// is a cautious "could not verify" verdict instead.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "meeting.hpp"
#include "meeting_error.hpp"

namespace session_core::capture_quality {

using meeting::MeetingError;
using meeting::MeetingRecord;

struct CapturePauseProjection {
  std::string state;  // "not-paused", "paused" or "unavailable"
  std::uint64_t count = 0;
  std::uint64_t total_paused_seconds = 0;
  std::string message;

  // The receipt could not be checked at all (no receipt, or loading failed).
  static CapturePauseProjection unchecked();
  static CapturePauseProjection not_paused();

  // {"state", "count", "totalPausedSeconds", "message"}
  json::Json to_json() const;
  friend bool operator==(const CapturePauseProjection&, const CapturePauseProjection&) = default;
};

// The pause section was present but did not pass its rules.
CapturePauseProjection malformed_pause_projection();

struct CaptureQualityObservation {
  std::string kind;    // "silence", "clipping", "low-input" or "background-noise"
  std::string status;  // "observed", "not-observed" or "unknown"
  std::string message;

  json::Json to_json() const;
  friend bool operator==(const CaptureQualityObservation&,
                         const CaptureQualityObservation&) = default;
};

struct CaptureQualityProjection {
  std::string state;  // "available" or "unavailable"
  std::vector<CaptureQualityObservation> observations;
  std::string message;

  // The meeting predates recording-quality evidence.
  static CaptureQualityProjection unavailable();

  // {"state", "observations", "message"}
  json::Json to_json() const;
  friend bool operator==(const CaptureQualityProjection&, const CaptureQualityProjection&) = default;
};

// The quality section was present but did not pass its rules.
CaptureQualityProjection malformed_projection();

struct RecordingDeviceProjection {
  std::string state;  // "identified" or "unknown"
  std::string message;
  std::optional<std::string> next_action;  // "check-audio-input" with "unknown"

  // {"state", "message"[, "nextAction"]}
  json::Json to_json() const;
  friend bool operator==(const RecordingDeviceProjection&,
                         const RecordingDeviceProjection&) = default;
};

// No microphone identity could be verified.
RecordingDeviceProjection unknown_device_projection();

// Minutes, ":" and two-digit seconds: 65 gives "1:05", 3600 gives "60:00".
std::string clock_label(std::uint64_t seconds);

// Each verifies the capture receipt against the record (and, for quality and
// device, the retained microphone recording) before reading it. Audio that is
// being deleted or was released counts as absent.
std::expected<CapturePauseProjection, MeetingError> project_capture_pauses(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record);
std::expected<CaptureQualityProjection, MeetingError> project_capture_quality(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record);
std::expected<RecordingDeviceProjection, MeetingError> project_recording_device(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record);

}  // namespace session_core::capture_quality

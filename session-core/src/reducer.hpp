// The application's two state machines: where start-up stands and where the
// current recording stands. Each allows a fixed set of moves; a refused move
// changes nothing. The desktop layer keeps one ReducerState inside its
// application model and calls these operations only under the model's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "json.hpp"

namespace session_core::reducer {

enum class CaptureState {
  Idle,
  Arming,
  Recording,
  Paused,
  Stopping,
  Captured,
  Transcribing,
  TranscriptReady,
  Summarizing,
  Ready,
  TranscriptionFailed,
  SummaryFailed,
  RecoveredInterrupted,
};
inline constexpr int kCaptureStateCount = 13;

enum class StartupState {
  ShellRendered,
  Checking,
  ModelRequired,
  Ready,
  RuntimeMissing,
  ServiceTimeout,
  DiagnosticWritten,
  Retrying,
  ReinstallRequired,
};
inline constexpr int kStartupStateCount = 9;

// The JSON form ("transcript-ready").
std::string_view stored_name(CaptureState state);
std::string_view stored_name(StartupState state);
// The form used in error texts ("TranscriptReady").
std::string_view display_name(CaptureState state);
std::string_view display_name(StartupState state);

// True for the states whose entry time is recorded.
bool is_timed(CaptureState state);

// The fixed transition tables; a move from a state to itself is never allowed.
bool capture_transition_allowed(CaptureState from, CaptureState to);
bool startup_transition_allowed(StartupState from, StartupState to);

// Who holds the exclusive-operation slot.
enum class ExclusiveOperation { StartupTransition, CaptureTransition };

struct ReducerError {
  enum class Kind { ExclusiveOperationActive, InvalidStartupTransition, InvalidCaptureTransition };
  Kind kind = Kind::ExclusiveOperationActive;
  // Meaningful for InvalidStartupTransition.
  StartupState startup_from = StartupState::ShellRendered;
  StartupState startup_to = StartupState::ShellRendered;
  // Meaningful for InvalidCaptureTransition.
  CaptureState capture_from = CaptureState::Idle;
  CaptureState capture_to = CaptureState::Idle;

  static ReducerError exclusive_operation_active();
  static ReducerError invalid_startup(StartupState from, StartupState to);
  static ReducerError invalid_capture(CaptureState from, CaptureState to);

  // "invalid capture transition from Idle to Recording" and the like.
  std::string message() const;
  friend bool operator==(const ReducerError&, const ReducerError&) = default;
};

struct ReducerState {
  StartupState startup = StartupState::ShellRendered;
  CaptureState capture = CaptureState::Idle;
  // Present exactly while `capture` is a timed state.
  std::optional<std::uint64_t> capture_state_started_at_epoch_seconds;
  std::optional<ExclusiveOperation> exclusive_operation;

  // Moves the start-up state along an allowed edge.
  std::expected<void, ReducerError> transition_startup(StartupState to);
  // Moves the capture state along an allowed edge and records when a timed
  // state was entered (whole seconds; 0 for a clock before the epoch).
  std::expected<void, ReducerError> transition_capture(
      CaptureState to, const clock::Clock& clock = clock::system_clock());
  // Start-up only: shows the newest restored transcript as TranscriptReady.
  // Does not touch the capture time and does not claim the slot.
  std::expected<void, ReducerError> restore_transcript_ready();

  // {"startup": ..., "capture": ..., "capture_state_started_at_epoch_seconds": n or null}
  json::Json snapshot_json() const;
};

}  // namespace session_core::reducer

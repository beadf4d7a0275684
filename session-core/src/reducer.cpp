/*
 * Backs the two reducer state machines with two lookup tables indexed by enum value, which give
 * each state its stored and display names and, for capture states, whether its entry time is
 * recorded. The transition checks are fixed switch tables that list the only allowed moves.
 * ReducerState's transition methods consult those tables, hold the exclusive-operation slot while
 * they decide, and leave every field unchanged when a move is refused. restore_transcript_ready
 * bypasses the capture table and the slot for start-up restore. snapshot_json reports the current
 * states by their stored names.
 */
#include "reducer.hpp"

#include <array>

namespace session_core::reducer {
namespace {

struct CaptureInfo {
  std::string_view display;
  std::string_view stored;
  bool timed;
};

// Indexed by the CaptureState value, so the rows must stay in enum declaration order; the size
// comes from kCaptureStateCount. The third field decides whether transition_capture records an
// entry time. Arming through Transcribing, and Summarizing, are timed. Idle, TranscriptReady,
// Ready, both failure states and RecoveredInterrupted are not.
constexpr std::array<CaptureInfo, kCaptureStateCount> kCaptureInfo{{
    {"Idle", "idle", false},
    {"Arming", "arming", true},
    {"Recording", "recording", true},
    {"Paused", "paused", true},
    {"Stopping", "stopping", true},
    {"Captured", "captured", true},
    {"Transcribing", "transcribing", true},
    {"TranscriptReady", "transcript-ready", false},
    {"Summarizing", "summarizing", true},
    {"Ready", "ready", false},
    {"TranscriptionFailed", "transcription-failed", false},
    {"SummaryFailed", "summary-failed", false},
    {"RecoveredInterrupted", "recovered-interrupted", false},
}};

struct StartupInfo {
  std::string_view display;
  std::string_view stored;
};

// Indexed by the StartupState value in the same way, so the rows follow the enum's declaration
// order.
constexpr std::array<StartupInfo, kStartupStateCount> kStartupInfo{{
    {"ShellRendered", "shell-rendered"},
    {"Checking", "checking"},
    {"ModelRequired", "model-required"},
    {"Ready", "ready"},
    {"RuntimeMissing", "runtime-missing"},
    {"ServiceTimeout", "service-timeout"},
    {"DiagnosticWritten", "diagnostic-written"},
    {"Retrying", "retrying"},
    {"ReinstallRequired", "reinstall-required"},
}};

// The cast value is used directly as an array index, so the state must be one of the enum's
// declared values.
const CaptureInfo& info(CaptureState s) { return kCaptureInfo[static_cast<std::size_t>(s)]; }
const StartupInfo& info(StartupState s) { return kStartupInfo[static_cast<std::size_t>(s)]; }

}  // namespace

std::string_view stored_name(CaptureState state) { return info(state).stored; }
std::string_view stored_name(StartupState state) { return info(state).stored; }
std::string_view display_name(CaptureState state) { return info(state).display; }
std::string_view display_name(StartupState state) { return info(state).display; }
bool is_timed(CaptureState state) { return info(state).timed; }

// Each case lists the only targets reachable from that state, and none lists its own state.
// Arming, Recording, Paused and Stopping can each end in RecoveredInterrupted, and from there the
// only move is back to Idle. Transcribing may go straight to Summarizing without passing
// TranscriptReady.
bool capture_transition_allowed(CaptureState from, CaptureState to) {
  using S = CaptureState;
  switch (from) {
    case S::Idle:
      return to == S::Arming;
    case S::Arming:
      return to == S::Recording || to == S::RecoveredInterrupted;
    case S::Recording:
      return to == S::Paused || to == S::Stopping || to == S::RecoveredInterrupted;
    case S::Paused:
      return to == S::Recording || to == S::Stopping || to == S::RecoveredInterrupted;
    case S::Stopping:
      return to == S::Captured || to == S::RecoveredInterrupted;
    case S::Captured:
      return to == S::Idle || to == S::Transcribing;
    case S::Transcribing:
      return to == S::TranscriptReady || to == S::Summarizing || to == S::TranscriptionFailed;
    case S::TranscriptReady:
      return to == S::Idle;
    case S::Summarizing:
      return to == S::Ready || to == S::SummaryFailed;
    case S::Ready:
      return to == S::Idle;
    case S::TranscriptionFailed:
      return to == S::Idle || to == S::Transcribing;
    case S::SummaryFailed:
      return to == S::Summarizing;
    case S::RecoveredInterrupted:
      return to == S::Idle;
  }
  // Reached only for a value outside the enum, because every declared state returns inside the
  // switch.
  return false;
}

// Example: from Checking, a move to Ready is allowed but a move to Retrying is not. From Retrying,
// ReinstallRequired is also allowed. ReinstallRequired itself allows no move at all.
bool startup_transition_allowed(StartupState from, StartupState to) {
  using S = StartupState;
  // The outcomes a start-up pass (from Checking) or a retry can end in.
  auto outcome = [to] {
    return to == S::ModelRequired || to == S::Ready || to == S::RuntimeMissing ||
           to == S::ServiceTimeout || to == S::DiagnosticWritten;
  };
  switch (from) {
    case S::ShellRendered:
      return to == S::Checking;
    case S::Checking:
      return outcome();
    case S::ModelRequired:
    case S::RuntimeMissing:
    case S::ServiceTimeout:
    case S::DiagnosticWritten:
      return to == S::Retrying;
    // A start-up that already reached Ready can still fall to DiagnosticWritten or be retried.
    case S::Ready:
      return to == S::DiagnosticWritten || to == S::Retrying;
    case S::Retrying:
      return outcome() || to == S::ReinstallRequired;
    case S::ReinstallRequired:
      return false;
  }
  return false;
}

ReducerError ReducerError::exclusive_operation_active() {
  return ReducerError{.kind = Kind::ExclusiveOperationActive};
}

ReducerError ReducerError::invalid_startup(StartupState from, StartupState to) {
  return ReducerError{.kind = Kind::InvalidStartupTransition, .startup_from = from, .startup_to = to};
}

ReducerError ReducerError::invalid_capture(CaptureState from, CaptureState to) {
  return ReducerError{.kind = Kind::InvalidCaptureTransition, .capture_from = from, .capture_to = to};
}

std::string ReducerError::message() const {
  switch (kind) {
    case Kind::ExclusiveOperationActive:
      return "another exclusive operation is already active";
    case Kind::InvalidStartupTransition:
      return "invalid startup transition from " + std::string(display_name(startup_from)) + " to " +
             std::string(display_name(startup_to));
    case Kind::InvalidCaptureTransition:
      return "invalid capture transition from " + std::string(display_name(capture_from)) + " to " +
             std::string(display_name(capture_to));
  }
  return {};
}

// The slot is claimed before the decision and released on both the allowed and the refused path,
// so a refused move leaves startup and the slot as they were. If the slot is already held, the
// call fails without touching anything.
std::expected<void, ReducerError> ReducerState::transition_startup(StartupState to) {
  if (exclusive_operation) return std::unexpected(ReducerError::exclusive_operation_active());
  exclusive_operation = ExclusiveOperation::StartupTransition;
  std::expected<void, ReducerError> result;
  if (startup_transition_allowed(startup, to)) {
    startup = to;
  } else {
    result = std::unexpected(ReducerError::invalid_startup(startup, to));
  }
  exclusive_operation.reset();
  return result;
}

std::expected<void, ReducerError> ReducerState::transition_capture(CaptureState to,
                                                                   const clock::Clock& clock) {
  if (exclusive_operation) return std::unexpected(ReducerError::exclusive_operation_active());
  exclusive_operation = ExclusiveOperation::CaptureTransition;
  std::expected<void, ReducerError> result;
  if (capture_transition_allowed(capture, to)) {
    capture = to;
    // Example: entering Recording while the clock reads 1700000000 stores 1700000000, and a
    // negative reading is stored as 0. Entering a non-timed state such as Idle clears the time, so
    // the field is present only while the capture state is timed.
    if (is_timed(to)) {
      const std::int64_t now = clock.now_unix_seconds();
      capture_state_started_at_epoch_seconds = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    } else {
      capture_state_started_at_epoch_seconds.reset();
    }
  } else {
    result = std::unexpected(ReducerError::invalid_capture(capture, to));
  }
  exclusive_operation.reset();
  return result;
}

// TranscriptReady cannot be reached from Idle through capture_transition_allowed, so this is the
// only way in from Idle. It is allowed while start-up is Checking or Retrying with capture Idle,
// or on a retry that already shows TranscriptReady. A refusal is reported as an invalid capture
// move to TranscriptReady. The slot is only read here.
std::expected<void, ReducerError> ReducerState::restore_transcript_ready() {
  const bool startup_allows = startup == StartupState::Checking || startup == StartupState::Retrying;
  const bool capture_allows =
      capture == CaptureState::Idle ||
      (startup == StartupState::Retrying && capture == CaptureState::TranscriptReady);
  if (exclusive_operation || !startup_allows || !capture_allows) {
    return std::unexpected(ReducerError::invalid_capture(capture, CaptureState::TranscriptReady));
  }
  capture = CaptureState::TranscriptReady;
  return {};
}

json::Json ReducerState::snapshot_json() const {
  json::Json out = json::Json::object();
  out["startup"] = std::string(stored_name(startup));
  out["capture"] = std::string(stored_name(capture));
  // A missing time is written as an explicit null, so the key is present in every snapshot.
  if (capture_state_started_at_epoch_seconds) {
    out["capture_state_started_at_epoch_seconds"] = *capture_state_started_at_epoch_seconds;
  } else {
    out["capture_state_started_at_epoch_seconds"] = nullptr;
  }
  return out;
}

}  // namespace session_core::reducer

// The start-up recovery scan: one pass over meetings/ that closes recordings
// interrupted by a crash, checks captured meetings, reconciles every meeting's
// audio retention, and reports (without touching it) anything doubtful.
//
// It runs on the start-up thread while the caller holds the app-data writer
// lock and the library sequence lock, after the earlier workers and the
// transcription executor were stopped. It takes no lease and no lock of its
// own; its only waiting is the reaping of a recorded process group.
//
// Every step is safe to repeat: a crash anywhere leaves a directory that the
// next scan carries on from. No failure of one meeting changes another.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting.hpp"
#include "ownership.hpp"
#include "retention.hpp"
#include "storage.hpp"

namespace session_core::recovery {

enum class QuarantineReason : std::uint8_t { Malformed, ArtifactMismatch, OwnershipMalformed, RetentionMismatch };

// What the scan did with one entry of meetings/.
struct RecoveryOutcome {
  enum Kind : std::uint8_t {
    Unchanged,             // a later lifecycle whose retention changed nothing
    RecoveredInterrupted,  // rewritten as "recovered-interrupted"
    RetentionReconciled,   // a later lifecycle whose due audio was released or whose release was finished
    CapturedVerified,      // a "captured" meeting whose complete receipt and artifacts verified
    Quarantined,           // left (or only partly changed) and reported; see `reason`
    OwnershipAmbiguous,    // an "incomplete" meeting whose recorded processes are not confirmed gone
  };
  Kind kind = Unchanged;
  std::optional<QuarantineReason> reason;  // set exactly when kind == Quarantined

  static RecoveryOutcome of(Kind kind) { return {kind, std::nullopt}; }
  static RecoveryOutcome quarantined(QuarantineReason reason) { return {Quarantined, reason}; }
  friend bool operator==(const RecoveryOutcome&, const RecoveryOutcome&) = default;
};
// "Unchanged", ..., "Quarantined(Malformed)", ...: for logs and test output.
std::string debug(const RecoveryOutcome& outcome);

struct RecoveryEntry {
  std::string name;  // the entry's name, invalid UTF-8 replaced by U+FFFD
  RecoveryOutcome outcome;
  friend bool operator==(const RecoveryEntry&, const RecoveryEntry&) = default;
};

struct RecoveryReport {
  std::vector<RecoveryEntry> entries;  // in listing order; a regular ".DS_Store" file is skipped
  bool attention_required = false;     // a person must look before start-up may go on
};

// The failure of the whole scan.
struct RecoveryError {
  enum Kind : std::uint8_t { StorageUnavailable, Io };
  Kind kind = StorageUnavailable;
  std::optional<storage::IoError> io;  // Io: the listing's error
};
// "meeting storage cannot be enumerated", or the listing error's own text.
std::string display(const RecoveryError& error);

// Called with a step name right after each durable step of the scan
// ("capture-receipt-removed", "interruption-receipt-written",
// "transcription-queue-removed", "meeting-written"), and passed on to the
// audio release. Crash tests stop the process there.
using StepHook = retention::StepHook;

// Walks meetings/ of `root`. `now` decides whether retention deadlines are
// due; `inspector`, `signaler` and `wait` reap the process group recorded in
// an interrupted meeting's ownership receipt.
std::expected<RecoveryReport, RecoveryError> scan_and_recover(const storage::StorageRoot& root,
                                                              std::uint64_t now_epoch_seconds,
                                                              const supervision::ProcessInspector& inspector,
                                                              const supervision::GroupSignaler& signaler,
                                                              std::chrono::milliseconds wait,
                                                              const StepHook& step_hook = {});

// Binds whatever audio an interrupted capture left in capture/ to `record`,
// which becomes "recovered-interrupted", and settles its capture receipt
// (creating an interruption receipt when needed). Every check runs before
// capture/ is changed. Only the scan needs it; public for its tests.
std::expected<void, meeting::MeetingError> bind_interrupted_artifacts(const std::filesystem::path& meeting_dir,
                                                                      meeting::MeetingRecord& record,
                                                                      const StepHook& step_hook = {});

// ---------------------------------------------------------------------------
// What start-up does with the report

inline constexpr std::string_view kRecoveryFailedCode = "meeting_recovery_failed";
inline constexpr std::string_view kRecoveryAttentionMessage = "meeting recovery requires attention";

struct RecoveryDiagnostic {
  std::string code;
  std::string detail;
  friend bool operator==(const RecoveryDiagnostic&, const RecoveryDiagnostic&) = default;
};

struct RecoveryFollowUp {
  // One per quarantined meeting and per meeting whose processes are not confirmed gone, in report order.
  std::vector<RecoveryDiagnostic> diagnostics;
  // Names of the entries left settled (Unchanged or RetentionReconciled), in
  // order: where the newest transcript projection is restored from.
  std::vector<std::string> restore_candidates;
  // Start-up must stop in "diagnostic-written" with kRecoveryAttentionMessage:
  // the report asks for attention, or a meeting's retention did not reconcile.
  bool stop_startup = false;
};

// Maps a report's outcomes to private diagnostics and the start-up decision.
RecoveryFollowUp follow_up(const RecoveryReport& report);

// The diagnostic for a failed scan ("meeting_recovery_failed" with the error's
// text); start-up then stops with kRecoveryAttentionMessage.
RecoveryDiagnostic failure_diagnostic(const RecoveryError& error);

// Writes each diagnostic to `diagnostics_dir`. A failed write does not stop
// the others and changes no outcome; the number written is returned.
std::size_t write_recovery_diagnostics(const std::filesystem::path& diagnostics_dir,
                                       const std::vector<RecoveryDiagnostic>& diagnostics);

}  // namespace session_core::recovery

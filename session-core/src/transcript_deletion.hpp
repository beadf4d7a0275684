// Deletion of a meeting's transcript and generated notes while the meeting
// stays: transcript/ and notes/ are inventoried into
// deletion/transcript-deletion.json ("transcript-deletion/1"), moved into
// deletion/transcript-deletion-staged/ and removed, and the record returns to
// "captured". The receipt advances "deleting" -> "staged" -> "removed" and
// stays; every call and start-up resumes from it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "destructive.hpp"
#include "meeting.hpp"
#include "meeting_coordination.hpp"
#include "retention.hpp"
#include "storage.hpp"

namespace session_core::transcript_deletion {

inline constexpr std::string_view kTranscriptDeletionSchema = "transcript-deletion/1";
inline constexpr std::string_view kReceiptName = "transcript-deletion.json";
inline constexpr std::string_view kStagingName = "transcript-deletion-staged";

using TranscriptDeletionState = destructive::DeletionState;
using DeletedTranscriptArtifact = destructive::InventoryEntry;
using StepHook = retention::StepHook;

struct TranscriptDeletionReceipt {
  std::string meeting_id;
  TranscriptDeletionState state = TranscriptDeletionState::Deleting;
  meeting::MeetingLifecycle prior_lifecycle = meeting::MeetingLifecycle::TranscriptReady;
  std::string source_transcript_sha256;
  bool notes_directory = false;
  std::vector<DeletedTranscriptArtifact> artifacts;  // strictly ascending by relative_name
  friend bool operator==(const TranscriptDeletionReceipt&, const TranscriptDeletionReceipt&) = default;
};

enum class TranscriptDeletionOutcome : std::uint8_t { Deferred, Removed, InterruptedRemovalCompleted, AlreadyRemoved };

struct TranscriptDeletionError {
  enum Kind : std::uint8_t {
    CoordinationUnavailable,
    Meeting,
    Io,
    Json,
    OperationStore,
    NonterminalProductOperation,
    NoAdmittedTranscript,
    NoSuchMeeting,
    MalformedReceipt,
    UnsafeEntry,
    InventoryTooLarge,
  };
  Kind kind = Io;
  std::string detail;  // the wrapped error's message
  friend bool operator==(const TranscriptDeletionError&, const TranscriptDeletionError&) = default;
};
std::string display(const TranscriptDeletionError& error);

json::Json to_json(const TranscriptDeletionReceipt& receipt);
std::expected<TranscriptDeletionReceipt, TranscriptDeletionError> load_receipt(const std::filesystem::path& path);

// Deletes the transcript and notes of meetings/<id>, or finishes the deletion
// its receipt records. The caller must not hold the sequence lock.
std::expected<TranscriptDeletionOutcome, TranscriptDeletionError> delete_meeting_transcript(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    std::string_view meeting_id, const StepHook& step_hook = {});

class TranscriptDeletionAuthority {
 public:
  TranscriptDeletionAuthority(storage::StorageRoot root,
                              std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination)
      : root_(std::move(root)), coordination_(std::move(coordination)) {}
  std::expected<TranscriptDeletionOutcome, TranscriptDeletionError> delete_transcript(
      std::string_view meeting_id) const {
    return delete_meeting_transcript(root_, *coordination_, meeting_id);
  }

 private:
  storage::StorageRoot root_;
  std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination_;
};

// Whether the meeting's transcript was removed by a finished deletion that its
// record still agrees with. Reads only; takes no lock.
std::expected<bool, TranscriptDeletionError> transcript_deletion_completed(const storage::StorageRoot& root,
                                                                           std::string_view meeting_id);

// A meeting whose unfinished deletion start-up could not finish because its
// receipt does not read, or disagrees with its record or its directories.
// Everything stays as the failure left it (nothing further is removed), and
// every later start-up tries again.
struct QuarantinedTranscriptDeletion {
  std::string meeting_id;
  TranscriptDeletionError error;
  friend bool operator==(const QuarantinedTranscriptDeletion&, const QuarantinedTranscriptDeletion&) = default;
};

struct TranscriptDeletionReconciliation {
  std::vector<std::string> finished;                       // sorted
  std::vector<QuarantinedTranscriptDeletion> quarantined;  // in listing order
};

// Start-up: finishes every unfinished transcript deletion. One meeting's
// damaged deletion is quarantined alone; any other failure ends the walk.
std::expected<TranscriptDeletionReconciliation, TranscriptDeletionError> reconcile_pending_transcript_deletions(
    const storage::StorageRoot& root, meeting_coordination::MeetingStorageCoordination& coordination,
    const StepHook& step_hook = {});

}  // namespace session_core::transcript_deletion

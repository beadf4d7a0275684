// Restoring a withheld turn: a recorded product operation that makes a
// transcript view, written by the transcription worker, the meeting's current
// transcript.
//
// The operation's phases are files of the operation store: request.json (0),
// the worker's view in transcript/ (1), result.json (2), meeting.json pointing
// at the view (3), commit.json (4). Every write is preceded by a fresh check
// of the meeting and of both revisions, so a meeting that changed underneath
// is refused, never overwritten. The meeting's lease is held from the first
// read to the last write.
//
// An operation stopped between phases (a crash, a worker that failed, an
// interrupt) is carried forward, never rolled back: `resume_nonterminal`
// finishes what the stored receipts allow, so a meeting is not left blocked
// for deletion and the Trash by an operation nothing would finish. Start-up
// completes the phases that need no worker; the worker step of an operation
// that stopped before its result is run again for the stored request once a
// worker is there, or by the next restoration request for that meeting.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting.hpp"
#include "meeting_coordination.hpp"
#include "note_generation.hpp"
#include "operation_store.hpp"
#include "storage.hpp"
#include "transcript_restoration.hpp"
#include "transcript_revision_chain.hpp"

namespace session_core::transcript_restoration {

using operations::Uuid;

inline constexpr std::string_view kRestorationOutcomeKind = "restore-withheld-turn";

// Operation ids and the clock.
class RestorationIdentitySource {
 public:
  virtual ~RestorationIdentitySource() = default;
  virtual Uuid operation_id() const = 0;
  virtual std::uint64_t now_epoch_seconds() const = 0;
};

// A random version-4 id; the system clock in whole seconds, at least 1.
class SystemRestorationIdentity final : public RestorationIdentitySource {
 public:
  Uuid operation_id() const override;
  std::uint64_t now_epoch_seconds() const override;
};

// The worker operation "transcript.restore": writes the successor view and
// answers its digests ("base-transcript", "parent-transcript", "transcript").
class TranscriptRestoreWorker {
 public:
  struct Failure {
    // True when the worker answered and declined; false when the request
    // could not be sent or did not complete.
    bool worker_reported_failure = false;
  };
  virtual ~TranscriptRestoreWorker() = default;
  virtual std::expected<std::map<std::string, std::string>, Failure> restore(
      const operations::TranscriptRestoreWorkerArgs& args) = 0;
};

// What one resumption pass did.
struct ResumeReport {
  std::vector<Uuid> completed;  // operations now committed
  std::vector<Uuid> deferred;   // awaiting a worker this pass could not use, or a meeting busy elsewhere
  std::vector<std::pair<Uuid, TranscriptRestorationError>> failed;
};

// Which stored phases a resumption may carry on.
enum class ResumeScope : std::uint8_t {
  StoredPhasesOnly,  // apply and commit: no worker needed
  WithWorker,        // also re-run the worker step of an operation without a result
};

class TranscriptRestorationCoordinator {
 public:
  using Result = std::expected<Uuid, TranscriptRestorationError>;

  // Opens the operation store under the root (Store on failure) with the
  // system identity and no failure hook.
  static std::expected<TranscriptRestorationCoordinator, TranscriptRestorationError> create(
      const storage::StorageRoot& root,
      std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination,
      std::shared_ptr<TranscriptRestoreWorker> worker, std::shared_ptr<const TranscriptArtifactInspector> inspector);
  static std::expected<TranscriptRestorationCoordinator, TranscriptRestorationError> with_runtime(
      const storage::StorageRoot& root,
      std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination,
      std::shared_ptr<TranscriptRestoreWorker> worker, std::shared_ptr<const TranscriptArtifactInspector> inspector,
      std::shared_ptr<const RestorationIdentitySource> identity,
      std::shared_ptr<const note_generation::NoteGenerationFailureInjection> failure_hook);

  // Restores turn `source_turn_index` of the meeting's current transcript
  // `source_transcript_sha256`; the new operation's id. A nonterminal
  // restoration of the meeting is carried forward first (its worker step run
  // again when it has no result). When that earlier operation restored this
  // very turn of this very source, its id is the answer; otherwise the new
  // request is checked against the meeting as it now stands.
  Result restore_withheld_turn(const Uuid& meeting_id, std::string_view source_transcript_sha256,
                               std::uint32_t source_turn_index) const;

  // Carries every nonterminal restoration of the store forward as far as
  // `scope` allows, each under its meeting's lease (a meeting whose lease is
  // held elsewhere is deferred). Store only when the store cannot be scanned.
  std::expected<ResumeReport, TranscriptRestorationError> resume_nonterminal(ResumeScope scope) const;

  const operation_store::OperationStore& store() const { return store_; }

 private:
  TranscriptRestorationCoordinator(storage::StorageRoot root,
                                   std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination,
                                   operation_store::OperationStore store,
                                   std::shared_ptr<TranscriptRestoreWorker> worker,
                                   std::shared_ptr<const TranscriptArtifactInspector> inspector,
                                   std::shared_ptr<const RestorationIdentitySource> identity,
                                   std::shared_ptr<const note_generation::NoteGenerationFailureInjection> hook);

  struct Source {
    InspectedTranscriptRevision revision;
  };
  using Step = std::expected<void, TranscriptRestorationError>;

  std::expected<std::filesystem::path, TranscriptRestorationError> meeting_dir(const Uuid& meeting_id) const;
  std::expected<meeting::MeetingRecord, TranscriptRestorationError> load_and_verify_meeting(
      const std::filesystem::path& dir) const;
  std::expected<std::vector<std::pair<Uuid, operation_store::StoredOperationReceipt>>, TranscriptRestorationError>
  nonterminal_for_meeting(const Uuid& meeting_id) const;
  std::expected<Source, TranscriptRestorationError> require_current_source(
      const std::filesystem::path& dir, const meeting::MeetingRecord& record, const Uuid& meeting_id,
      std::string_view source_transcript_sha256, std::uint32_t source_turn_index,
      const std::optional<std::optional<meeting::NoteRevisionRef>>& expected_prior_note) const;
  // The meeting's verified record and how far the restoration has come on it.
  struct StagedMeeting {
    meeting::MeetingRecord record;
    operations::RestorationRecovery stage;
  };
  std::expected<StagedMeeting, TranscriptRestorationError> classify_meeting(
      const std::filesystem::path& dir, const operations::TranscriptRestorationRequest& request,
      const std::optional<operations::TranscriptRestorationResult>& result) const;
  // The record, once the meeting is at `expected` and the stored result still
  // inspects clean; a conflict with `mismatch` at any other stage.
  std::expected<meeting::MeetingRecord, TranscriptRestorationError> meeting_at_stage(
      const std::filesystem::path& dir, const operations::TranscriptRestorationRequest& request,
      const operations::TranscriptRestorationResult& result, operations::RestorationRecovery expected,
      std::string_view mismatch) const;
  Step execute_request(const std::filesystem::path& dir, const operations::TranscriptRestorationRequest& request) const;
  Step inspect_stored_result(const std::filesystem::path& dir, const operations::TranscriptRestorationRequest& request,
                             const operations::TranscriptRestorationResult& result) const;
  Step apply_result(const std::filesystem::path& dir, const operations::TranscriptRestorationRequest& request,
                    const operations::TranscriptRestorationResult& result) const;
  Step write_terminal_commit(const std::filesystem::path& dir, const operations::TranscriptRestorationRequest& request,
                             const operations::TranscriptRestorationResult& result) const;
  Step after_phase(std::uint8_t phase) const;

  // One stored operation carried forward under a lease the caller holds;
  // NeedsWorker when it has no result and the scope forbids the worker step.
  enum class Resumed : std::uint8_t { Completed, NeedsWorker };
  std::expected<Resumed, TranscriptRestorationError> resume_one(
      const std::filesystem::path& dir, const operation_store::StoredOperationReceipt& receipt,
      ResumeScope scope) const;

  storage::StorageRoot root_;
  std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination_;
  operation_store::OperationStore store_;
  std::shared_ptr<TranscriptRestoreWorker> worker_;
  std::shared_ptr<const TranscriptArtifactInspector> inspector_;
  std::shared_ptr<const RestorationIdentitySource> identity_;
  std::shared_ptr<const note_generation::NoteGenerationFailureInjection> hook_;
};

}  // namespace session_core::transcript_restoration

/*
 * Runs the restoration of a withheld transcript turn as a chain of phases, each persisted in the
 * operation store, while the meeting's lease is held. `restore_withheld_turn` first finishes any
 * unfinished operation for the meeting. It then records a new request and calls `execute_request`,
 * which runs the worker and stores a result, then `apply_result`, which rewrites the meeting
 * record, then `write_terminal_commit`. Each later phase re-classifies the meeting and re-inspects
 * both revisions before writing. `after_phase` lets the failure hook stop the chain after any
 * numbered phase, and `resume_nonterminal` and `resume_one` pick a stopped operation up at
 * whatever stage its stored files and the meeting show.
 */
#include "transcript_restoration_coordinator.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "meeting_files.hpp"
#include "uuid.hpp"

namespace session_core::transcript_restoration {
namespace {

namespace fs = std::filesystem;
namespace ops = session_core::operations;
namespace re = restoration_error;
using meeting::MeetingLifecycle;

using Error = TranscriptRestorationError;

// Each helper wraps one error variant in std::unexpected, so a function returning any
// std::expected<T, Error> can return it directly.
std::unexpected<Error> conflict(std::string_view message) {
  return std::unexpected(Error(re::StateConflict{std::string(message)}));
}
std::unexpected<Error> contract(std::string message) {
  return std::unexpected(Error(re::Contract{std::move(message)}));
}
std::unexpected<Error> artifact(TranscriptArtifactError error) {
  return std::unexpected(Error(re::Artifact{error}));
}
std::unexpected<Error> meeting_error(meeting::MeetingError error) {
  return std::unexpected(Error(re::Meeting{std::move(error)}));
}
std::unexpected<Error> store_error(operation_store::OperationStoreError error) {
  return std::unexpected(Error(re::Store{std::move(error)}));
}

// Shared messages: kPendingStorage and kNoTranscript are raised both for fresh requests
// (require_current_source) and for stored ones (classify_meeting), and kNonterminal comes from
// resume_one for a receipt that is not a restoration.
constexpr std::string_view kNonterminal = "another nonterminal operation already exists";
constexpr std::string_view kPendingStorage = "meeting has a pending storage operation";
constexpr std::string_view kNoTranscript = "meeting has no current transcript";

// The meeting states that can take a restoration, and the expected prior note
// (when the stored request names one) against the current one.
std::expected<void, Error> check_lifecycle(const meeting::MeetingRecord& record,
                                           const std::optional<std::optional<meeting::NoteRevisionRef>>& expected) {
  // The outer optional is empty for a request not yet stored, so the prior note is not compared;
  // the inner optional is empty when the request recorded no note. Example: a Ready meeting with
  // note N passes for expected N and for no expectation, but conflicts for N2 or for a recorded
  // "no note".
  const auto& note = record.artifacts.current_note;
  switch (record.lifecycle) {
    case MeetingLifecycle::TranscriptReady:
    case MeetingLifecycle::SummaryFailed:
      if (note) return conflict("meeting lifecycle cannot accept restoration");
      if (expected && expected->has_value()) return conflict("meeting prior note changed");
      return {};
    case MeetingLifecycle::Ready:
      if (!note) return conflict("meeting lifecycle cannot accept restoration");
      if (expected && (!expected->has_value() || **expected != *note)) return conflict("meeting prior note changed");
      return {};
    default:
      return conflict("meeting lifecycle cannot accept restoration");
  }
}

// A digest d maps to "transcript/d.json"; require_current_source compares the current transcript's
// path to this, so the right digest stored at any other path still counts as changed.
std::string view_path(std::string_view digest) { return "transcript/" + std::string(digest) + ".json"; }

}  // namespace

Uuid SystemRestorationIdentity::operation_id() const {
  return *uuid::parse(uuid::new_v4());
}

std::uint64_t SystemRestorationIdentity::now_epoch_seconds() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock at or before the epoch gives 0 or a negative count; both become 1, so the value is
  // never zero and a negative count is never cast to a huge unsigned number.
  return seconds <= 1 ? 1 : static_cast<std::uint64_t>(seconds);
}

// Private, so a coordinator only exists after with_runtime has opened the operation store.
TranscriptRestorationCoordinator::TranscriptRestorationCoordinator(
    storage::StorageRoot root, std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination,
    operation_store::OperationStore store, std::shared_ptr<TranscriptRestoreWorker> worker,
    std::shared_ptr<const TranscriptArtifactInspector> inspector,
    std::shared_ptr<const RestorationIdentitySource> identity,
    std::shared_ptr<const note_generation::NoteGenerationFailureInjection> hook)
    : root_(std::move(root)),
      coordination_(std::move(coordination)),
      store_(std::move(store)),
      worker_(std::move(worker)),
      inspector_(std::move(inspector)),
      identity_(std::move(identity)),
      hook_(std::move(hook)) {}

std::expected<TranscriptRestorationCoordinator, Error> TranscriptRestorationCoordinator::create(
    const storage::StorageRoot& root, std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination,
    std::shared_ptr<TranscriptRestoreWorker> worker, std::shared_ptr<const TranscriptArtifactInspector> inspector) {
  // Same as with_runtime, with the system id and clock source and the no-op failure injection.
  return with_runtime(root, std::move(coordination), std::move(worker), std::move(inspector),
                      std::make_shared<SystemRestorationIdentity>(),
                      std::make_shared<note_generation::NoNoteGenerationFailureInjection>());
}

std::expected<TranscriptRestorationCoordinator, Error> TranscriptRestorationCoordinator::with_runtime(
    const storage::StorageRoot& root, std::shared_ptr<meeting_coordination::MeetingStorageCoordination> coordination,
    std::shared_ptr<TranscriptRestoreWorker> worker, std::shared_ptr<const TranscriptArtifactInspector> inspector,
    std::shared_ptr<const RestorationIdentitySource> identity,
    std::shared_ptr<const note_generation::NoteGenerationFailureInjection> failure_hook) {
  // The store is opened before the coordinator is built; an open failure is returned as a Store
  // error and no coordinator is made.
  auto store = operation_store::OperationStore::open(root);
  if (!store) return store_error(store.error());
  return TranscriptRestorationCoordinator(root, std::move(coordination), std::move(*store), std::move(worker),
                                          std::move(inspector), std::move(identity), std::move(failure_hook));
}

// Resolves "meetings/<uuid text>" under the storage root; a resolve failure becomes MeetingPath
// and carries no detail.
std::expected<fs::path, Error> TranscriptRestorationCoordinator::meeting_dir(const Uuid& meeting_id) const {
  auto dir = root_.resolve(fs::path("meetings") / ops::uuid_text(meeting_id));
  if (!dir) return std::unexpected(Error(re::MeetingPath{}));
  return std::move(*dir);
}

std::expected<meeting::MeetingRecord, Error> TranscriptRestorationCoordinator::load_and_verify_meeting(
    const fs::path& dir) const {
  // Loading alone is not enough: the record's artifacts are verified too, and both failures are
  // reported as Meeting errors.
  auto record = meeting::load_meeting(dir);
  if (!record) return meeting_error(record.error());
  if (auto verified = meeting::verify_record_artifacts(dir, *record); !verified) {
    return meeting_error(verified.error());
  }
  return std::move(*record);
}

std::expected<std::vector<std::pair<Uuid, operation_store::StoredOperationReceipt>>, Error>
TranscriptRestorationCoordinator::nonterminal_for_meeting(const Uuid& meeting_id) const {
  // The store is keyed by the meeting id's text form, the same text used for the lease and the
  // meeting directory.
  auto found = store_.nonterminal_for_meeting(ops::uuid_text(meeting_id));
  if (!found) return store_error(found.error());
  return std::move(*found);
}

std::expected<TranscriptRestorationCoordinator::Source, Error> TranscriptRestorationCoordinator::require_current_source(
    const fs::path& dir, const meeting::MeetingRecord& record, const Uuid& meeting_id, std::string_view source,
    std::uint32_t turn, const std::optional<std::optional<meeting::NoteRevisionRef>>& expected_prior_note) const {
  // Meeting-level checks come first (pending storage, identity, current transcript digest and
  // path, lifecycle and note), and only then is the source revision inspected from disk.
  if (record.pending_storage_operation) return conflict(kPendingStorage);
  if (record.meeting_id != ops::uuid_text(meeting_id)) return conflict("meeting identity changed");
  const auto& current = record.artifacts.current_transcript;
  if (!current) return conflict(kNoTranscript);
  if (current->sha256 != source || current->relative_path != view_path(source)) {
    return conflict("meeting current transcript changed");
  }
  if (auto ok = check_lifecycle(record, expected_prior_note); !ok) return std::unexpected(ok.error());
  auto revision = inspector_->inspect_revision(dir, meeting_id, source);
  if (!revision) return artifact(revision.error());
  // The inspector must describe the digest that was asked for; any other answer is treated as a
  // malformed contract.
  if (revision->transcript_sha256 != source) return artifact(TranscriptArtifactError::ContractMalformed);
  // The turn must be listed as withheld and must not be restored yet. Example: turn 3 with
  // withheld {3,5} and restored [] passes; with restored [3] it conflicts; turn 4 fails as
  // RestoresUnwithheldTurn.
  if (!revision->withheld_turn_indices.contains(turn)) return artifact(TranscriptArtifactError::RestoresUnwithheldTurn);
  const auto& restored = revision->restored_source_turn_indices;
  if (std::find(restored.begin(), restored.end(), turn) != restored.end()) {
    return conflict("requested turn is already restored");
  }
  return Source{std::move(*revision)};
}

// Phase numbers: 0 request stored, 1 worker returned, 2 result stored, 3 meeting written, 4 commit
// stored. An Interrupted error leaves those files in place for resumption.
TranscriptRestorationCoordinator::Step TranscriptRestorationCoordinator::after_phase(std::uint8_t phase) const {
  if (hook_ && hook_->after_phase(phase) == note_generation::PhaseDecision::Interrupt) {
    return std::unexpected(Error(re::Interrupted{phase}));
  }
  return {};
}

TranscriptRestorationCoordinator::Result TranscriptRestorationCoordinator::restore_withheld_turn(
    const Uuid& meeting_id, std::string_view source, std::uint32_t turn) const {
  // The digest format is checked before the lease is taken, so malformed input never contends for
  // the meeting.
  if (!digest::is_lower_hex64(source)) return contract(std::string(ops::detail::kDigestMessage));
  // The lease object stays in scope until this function returns, covering both the earlier
  // operations and the new one.
  auto lease = coordination_->acquire(ops::uuid_text(meeting_id));
  if (!lease) return std::unexpected(Error(re::Lease{lease.error()}));

  auto earlier = nonterminal_for_meeting(meeting_id);
  if (!earlier) return std::unexpected(earlier.error());
  // Earlier operations are carried forward with the worker step allowed. Any failure among them
  // aborts the new request.
  if (!earlier->empty()) {
    // An earlier restoration of this meeting stopped short: finish it first
    // (it was asked for before this one), worker step included.
    auto dir = meeting_dir(meeting_id);
    if (!dir) return std::unexpected(dir.error());
    for (const auto& [operation_id, receipt] : *earlier) {
      auto resumed = resume_one(*dir, receipt, ResumeScope::WithWorker);
      if (!resumed) return std::unexpected(resumed.error());
      // std::get cannot throw here, because resume_one has already returned a conflict for any
      // receipt whose request is not a restoration.
      const auto& request = std::get<ops::TranscriptRestorationRequest>(receipt.request);
      // A repeat of a request that was left unfinished returns the earlier operation's id instead
      // of creating a second operation for the same turn.
      if (request.source_transcript_sha256 == source && request.source_turn_index == turn) return operation_id;
    }
  }

  // The meeting is read again after any earlier operations ran, so these checks see the state
  // those operations left.
  const Uuid operation_id = identity_->operation_id();
  auto dir = meeting_dir(meeting_id);
  if (!dir) return std::unexpected(dir.error());
  auto record = load_and_verify_meeting(*dir);
  if (!record) return std::unexpected(record.error());
  // nullopt means the prior note is not compared yet; the current note is recorded in the request
  // below and becomes the expectation whenever the request is executed or re-run.
  if (auto src = require_current_source(*dir, *record, meeting_id, source, turn, std::nullopt); !src) {
    return std::unexpected(src.error());
  }
  ops::TranscriptRestorationRequest request;
  request.operation_id = operation_id;
  request.meeting_id = meeting_id;
  request.source_transcript_sha256 = std::string(source);
  request.source_turn_index = turn;
  request.requested_at_epoch_seconds = identity_->now_epoch_seconds();
  request.prior_note = record->artifacts.current_note;
  // Nothing is stored unless the request validates. Once it is written, phase 0 is durable and a
  // later resumption can re-run it.
  if (auto ok = request.validate(); !ok) return contract(ok.error());
  if (auto written = store_.write_request(request); !written) return store_error(written.error());
  if (auto ok = after_phase(0); !ok) return std::unexpected(ok.error());
  if (auto done = execute_request(*dir, request); !done) return std::unexpected(done.error());
  return operation_id;
}

TranscriptRestorationCoordinator::Step TranscriptRestorationCoordinator::execute_request(
    const fs::path& dir, const ops::TranscriptRestorationRequest& request) const {
  // Runs for fresh and for resumed requests alike; the meeting is re-read and checked against the
  // request's recorded prior note, so a note changed since the request was stored is refused.
  auto record = load_and_verify_meeting(dir);
  if (!record) return std::unexpected(record.error());
  auto src = require_current_source(dir, *record, request.meeting_id, request.source_transcript_sha256,
                                    request.source_turn_index, request.prior_note);
  if (!src) return std::unexpected(src.error());

  ops::TranscriptRestoreWorkerArgs args{request.meeting_id, request.source_transcript_sha256,
                                        request.source_turn_index};
  // A validation failure here is reported with the digest message.
  if (auto ok = args.validate(); !ok) return contract(std::string(ops::detail::kDigestMessage));
  auto digests = worker_->restore(args);
  // On worker failure nothing is stored, so the request stays without a result; the error keeps
  // whether the worker itself declined.
  if (!digests) return std::unexpected(Error(re::Worker{digests.error().worker_reported_failure}));
  if (auto ok = after_phase(1); !ok) return ok;

  // The worker's digests are validated against the source before use. at() throws
  // std::out_of_range if "transcript" is absent.
  if (auto ok = ops::validate_restore_worker_digests(*digests, request.source_transcript_sha256); !ok) {
    return contract(ok.error());
  }
  const std::string& view_digest = digests->at("transcript");
  auto next = inspector_->inspect_revision(dir, request.meeting_id, view_digest);
  if (!next) return artifact(next.error());
  // The successor must inspect as a tip view carrying exactly the digest the worker reported.
  if (next->transcript_sha256 != view_digest || !next->tip_view) {
    return artifact(TranscriptArtifactError::ContractMalformed);
  }

  // The result's fields come from the inspected successor revision. validate_restore_worker_join
  // then cross-checks them against the worker's digests, the request and both tip views.
  ops::TranscriptRestorationResult result;
  result.operation_id = request.operation_id;
  result.meeting_id = request.meeting_id;
  result.source_transcript_sha256 = request.source_transcript_sha256;
  result.view = meeting::ArtifactRef{view_path(view_digest), view_digest};
  result.base_transcript_sha256 = next->base_transcript_sha256;
  result.parent_transcript_sha256 = next->tip_view->parent_transcript_sha256;
  result.restored_source_turn_indices = next->restored_source_turn_indices;
  if (auto ok = ops::validate_restore_worker_join(*digests, request, src->revision.tip_view, *next->tip_view, result);
      !ok) {
    return contract(ok.error());
  }
  // The result is stored before the meeting is touched, so a stop after this point resumes at the
  // meeting update without re-running the worker.
  if (auto written = store_.write_result(request.operation_id, result); !written) return store_error(written.error());
  if (auto ok = after_phase(2); !ok) return ok;
  return apply_result(dir, request, result);
}

TranscriptRestorationCoordinator::Step TranscriptRestorationCoordinator::inspect_stored_result(
    const fs::path& dir, const ops::TranscriptRestorationRequest& request,
    const ops::TranscriptRestorationResult& result) const {
  // Both revisions are re-inspected from disk, so a result stored in an earlier run is checked
  // again before the meeting or the commit is written.
  auto source = inspector_->inspect_revision(dir, request.meeting_id, request.source_transcript_sha256);
  if (!source) return artifact(source.error());
  auto next = inspector_->inspect_revision(dir, request.meeting_id, result.view.sha256);
  if (!next) return artifact(next.error());
  if (source->transcript_sha256 != request.source_transcript_sha256 || next->transcript_sha256 != result.view.sha256 ||
      !next->tip_view) {
    return artifact(TranscriptArtifactError::ContractMalformed);
  }
  if (auto ok = ops::validate_restoration_join(request, source->tip_view, *next->tip_view, result); !ok) {
    return contract(ok.error());
  }
  // The successor must match the stored base and restored-index list exactly, and must still list
  // the requested turn among its withheld indices.
  if (next->base_transcript_sha256 != result.base_transcript_sha256 ||
      next->restored_source_turn_indices != result.restored_source_turn_indices ||
      !next->withheld_turn_indices.contains(request.source_turn_index)) {
    return artifact(TranscriptArtifactError::ContractMalformed);
  }
  return {};
}

std::expected<TranscriptRestorationCoordinator::StagedMeeting, Error> TranscriptRestorationCoordinator::classify_meeting(
    const fs::path& dir, const ops::TranscriptRestorationRequest& request,
    const std::optional<ops::TranscriptRestorationResult>& result) const {
  // A pending storage operation or a missing current transcript is refused before any
  // classification; otherwise the stage is derived from the request, the optional result, the
  // lifecycle, the current transcript digest and the current note.
  auto record = load_and_verify_meeting(dir);
  if (!record) return std::unexpected(record.error());
  if (record->pending_storage_operation) return conflict(kPendingStorage);
  if (!record->artifacts.current_transcript) return conflict(kNoTranscript);
  auto stage = ops::classify_restoration_recovery(request, result, record->lifecycle,
                                                  record->artifacts.current_transcript->sha256,
                                                  record->artifacts.current_note);
  if (!stage) return contract(stage.error());
  return StagedMeeting{std::move(*record), *stage};
}

std::expected<meeting::MeetingRecord, Error> TranscriptRestorationCoordinator::meeting_at_stage(
    const fs::path& dir, const ops::TranscriptRestorationRequest& request,
    const ops::TranscriptRestorationResult& result, ops::RestorationRecovery expected,
    std::string_view mismatch) const {
  // Classification comes before result inspection; a stage mismatch returns the caller's own
  // conflict message.
  auto staged = classify_meeting(dir, request, result);
  if (!staged) return std::unexpected(staged.error());
  if (staged->stage != expected) return conflict(mismatch);
  if (auto ok = inspect_stored_result(dir, request, result); !ok) return std::unexpected(ok.error());
  return std::move(staged->record);
}

TranscriptRestorationCoordinator::Step TranscriptRestorationCoordinator::apply_result(
    const fs::path& dir, const ops::TranscriptRestorationRequest& request,
    const ops::TranscriptRestorationResult& result) const {
  // The update runs only at AwaitingMeetingUpdate. It points the meeting at the restored view,
  // drops any note (a Ready meeting loses its note) and sets TranscriptReady.
  auto record = meeting_at_stage(dir, request, result, ops::RestorationRecovery::AwaitingMeetingUpdate,
                                 "meeting no longer accepts the validated result");
  if (!record) return std::unexpected(record.error());
  record->artifacts.current_transcript = result.view;
  record->artifacts.current_note.reset();
  record->lifecycle = MeetingLifecycle::TranscriptReady;
  // Phase 3: the meeting file now names the successor view, and only the commit is still to be
  // written.
  if (auto written = meeting::write_meeting(dir, *record); !written) return meeting_error(written.error());
  if (auto ok = after_phase(3); !ok) return ok;
  return write_terminal_commit(dir, request, result);
}

TranscriptRestorationCoordinator::Step TranscriptRestorationCoordinator::write_terminal_commit(
    const fs::path& dir, const ops::TranscriptRestorationRequest& request,
    const ops::TranscriptRestorationResult& result) const {
  // The commit requires AwaitingCommit, the stage the meeting write above is checked against when
  // resumed.
  auto record = meeting_at_stage(dir, request, result, ops::RestorationRecovery::AwaitingCommit,
                                 "meeting does not match the exact successor state");
  if (!record) return std::unexpected(record.error());
  // The bytes on disk must equal the canonical serialization of the verified record, so the
  // commit's meeting digest covers exactly what is stored; any other byte content is a conflict.
  auto bytes = meeting::read_private_bytes(dir / std::string(meeting::kMeetingFileName), meeting::kMeetingRecordCap);
  if (!bytes) return meeting_error(bytes.error());
  auto canonical = canonical_bytes(*record);
  if (!canonical) return std::unexpected(canonical.error());
  if (*canonical != *bytes) return conflict("meeting bytes are not canonical");
  // Request and result are digested in canonical form, so the commit binds the exact stored
  // request and result.
  auto request_sha = digest_canonical(request);
  if (!request_sha) return std::unexpected(request_sha.error());
  auto result_sha = digest_canonical(result);
  if (!result_sha) return std::unexpected(result_sha.error());

  ops::MeetingOperationCommit commit;
  commit.operation_id = request.operation_id;
  commit.meeting_id = request.meeting_id;
  commit.kind = ops::ProductOperationKind::RestoreWithheldTurn;
  commit.outcome = ops::ProductOperationOutcome::TranscriptRestored;
  commit.request_sha256 = std::move(*request_sha);
  commit.result_sha256 = std::move(*result_sha);
  // The digest is taken from the bytes just read, not from a fresh serialization.
  commit.committed_meeting_sha256 = ops::digest_bytes(*bytes);
  commit.committed_at_epoch_seconds = identity_->now_epoch_seconds();
  commit.lifecycle = record->lifecycle;
  commit.current_transcript_sha256 = record->artifacts.current_transcript->sha256;
  commit.current_note = record->artifacts.current_note;
  // The store receives the record and its bytes together with the commit.
  if (auto written = store_.write_commit(request.operation_id, commit, *record, *bytes); !written) {
    return store_error(written.error());
  }
  // The hook still runs after the commit is stored; an interrupt here reports an error although
  // the operation is already terminal.
  return after_phase(4);
}

std::expected<TranscriptRestorationCoordinator::Resumed, Error> TranscriptRestorationCoordinator::resume_one(
    const fs::path& dir, const operation_store::StoredOperationReceipt& receipt, ResumeScope scope) const {
  const auto* request = std::get_if<ops::TranscriptRestorationRequest>(&receipt.request);
  // This conflict also makes restore_withheld_turn refuse a new restoration while any other kind
  // of operation is unfinished for the meeting.
  if (request == nullptr) return conflict(kNonterminal);  // not ours to finish
  const std::optional<ops::TranscriptRestorationResult> result =
      receipt.result ? std::optional(std::get<ops::TranscriptRestorationResult>(*receipt.result)) : std::nullopt;

  auto staged = classify_meeting(dir, *request, result);
  if (!staged) return std::unexpected(staged.error());
  Step done;
  // The stage decides where to start. Each phase calls the next, so a single call runs through to
  // the commit unless a check fails or the hook interrupts.
  switch (staged->stage) {
    case ops::RestorationRecovery::AwaitingResult:
      // Under StoredPhasesOnly an operation without a result is left untouched and reported as
      // needing a worker.
      if (scope == ResumeScope::StoredPhasesOnly) return Resumed::NeedsWorker;
      done = execute_request(dir, *request);
      break;
    case ops::RestorationRecovery::AwaitingMeetingUpdate:
      done = apply_result(dir, *request, *result);
      break;
    case ops::RestorationRecovery::AwaitingCommit:
      done = write_terminal_commit(dir, *request, *result);
      break;
  }
  if (!done) return std::unexpected(done.error());
  return Resumed::Completed;
}

std::expected<ResumeReport, Error> TranscriptRestorationCoordinator::resume_nonterminal(ResumeScope scope) const {
  // Failure to scan the store is the only error that stops the whole pass; failures of single
  // operations go into the report.
  auto scanned = store_.scan();
  if (!scanned) return store_error(scanned.error());
  ResumeReport report;
  for (const auto& [operation_id, found] : *scanned) {
    // Committed operations and those that are not restorations are skipped and not reported.
    if (found.commit) continue;
    const auto* request = std::get_if<ops::TranscriptRestorationRequest>(&found.request);
    if (request == nullptr) continue;
    // The lease lives until the end of this iteration. AlreadyActive means another holder is busy
    // with the meeting, so the operation is deferred rather than failed.
    auto lease = coordination_->acquire(ops::uuid_text(request->meeting_id));
    if (!lease) {
      if (lease.error() == meeting_coordination::MeetingCoordinationError::AlreadyActive) {
        report.deferred.push_back(operation_id);
      } else {
        report.failed.emplace_back(operation_id, Error(re::Lease{lease.error()}));
      }
      continue;
    }
    // Read again under the lease: whoever held it may have finished it.
    auto receipt = [&]() -> std::expected<operation_store::StoredOperationReceipt, Error> {
      auto dir = store_.existing_operation_dir(operation_id);
      if (!dir) return store_error(dir.error());
      auto loaded = store_.load_from_dir(*dir, operation_id);
      if (!loaded) return store_error(loaded.error());
      return std::move(*loaded);
    }();
    if (!receipt) {
      report.failed.emplace_back(operation_id, receipt.error());
      continue;
    }
    // An operation committed since the scan is skipped silently and is not counted as completed.
    if (receipt->commit) continue;
    auto dir = meeting_dir(request->meeting_id);
    if (!dir) {
      report.failed.emplace_back(operation_id, dir.error());
      continue;
    }
    // Each outcome lands in one list: errors in failed, NeedsWorker in deferred, finished
    // operations in completed.
    auto resumed = resume_one(*dir, *receipt, scope);
    if (!resumed) {
      report.failed.emplace_back(operation_id, resumed.error());
    } else if (*resumed == Resumed::NeedsWorker) {
      report.deferred.push_back(operation_id);
    } else {
      report.completed.push_back(operation_id);
    }
  }
  return report;
}

}  // namespace session_core::transcript_restoration

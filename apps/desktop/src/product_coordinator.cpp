/*
 * Implements the desktop side of product operations over stored meetings. Each call first copies
 * the storage root or the shared writer lock out of its slot, so an empty slot becomes Unavailable
 * before any disk work. A transcript retry runs in a fixed order. First retry_source_binding
 * checks the meeting record under its lease, and discover_pending_retry returns any candidate
 * already awaiting a decision. Otherwise the worker is asked, its digests and candidate file are
 * checked, and the retry authority creates the candidate, which inspect_retry_under_lease reads
 * back. Deciding re-runs the source binding and re-inspects the stored receipt before promoting
 * the candidate or keeping the current transcript.
 */
#include "product_coordinator.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "capture_receipts.hpp"
#include "meeting.hpp"
#include "meeting_files.hpp"
#include "operation_store.hpp"
#include "uuid.hpp"
#include "withheld_turn_restoration.hpp"

namespace desktop::product_coordinator {

namespace meeting = session_core::meeting;
namespace retry = session_core::transcript_retry;
namespace protocol = session_core::protocol;
using session_core::json::Json;
using session_core::storage::StorageRoot;

namespace {

// Keys of the worker result's artifact_digests map: worker_digests_fit requires all five, and
// start_transcript_retry reads the new candidate digest under the first.
constexpr std::string_view kCandidateKey = "candidate-transcript";
constexpr std::string_view kSourceKey = "source-transcript";
constexpr std::string_view kSessionKey = "capture-session";
constexpr std::string_view kMicKey = "capture-mic";
constexpr std::string_view kSystemKey = "capture-system";

// Which of the two errors a check returns is chosen per call site, so the same condition, such as
// a meeting directory that cannot be resolved, is Unavailable in source_for but Refused in
// retry_source_binding.
std::unexpected<CoordinatorError> unavailable() { return std::unexpected(CoordinatorError::Unavailable); }
std::unexpected<CoordinatorError> refused() { return std::unexpected(CoordinatorError::Refused); }

// Wraps raw operation bytes from session-core records into the desktop Uuid type; nothing is
// validated here.
Uuid desktop_uuid(const std::array<std::uint8_t, 16>& bytes) {
  Uuid id;
  id.bytes = bytes;
  return id;
}

// The candidate reference is derived from its digest: digest d gives the path "transcript/d.json",
// the same file start_transcript_retry reads and hashes.
TranscriptRetryOperation operation_from(std::string source, const std::string& candidate_digest,
                                        const Uuid& operation_id, const Uuid& meeting_id) {
  return TranscriptRetryOperation{std::move(source),
                                  meeting::ArtifactRef{"transcript/" + candidate_digest + ".json", candidate_digest},
                                  operation_id, meeting_id};
}

// The worker's answer must name exactly the five digests, every one a
// lower-case digest, the four source digests equal to the binding.
bool worker_digests_fit(const protocol::WorkerResult& result, const retry::TranscriptRetrySourceBinding& binding) {
  if (!result.ok) return false;
  const auto& digests = result.artifact_digests;
  if (digests.size() != 5) return false;
  // A null bound marks the candidate, which has no stored counterpart yet and is checked only for
  // digest form.
  const std::array<std::pair<std::string_view, const std::string*>, 5> expected{{
      {kCandidateKey, nullptr},
      {kSourceKey, &binding.source_transcript_sha256},
      {kSessionKey, &binding.capture_session_sha256},
      {kMicKey, &binding.microphone_audio_sha256},
      {kSystemKey, &binding.system_audio_sha256},
  }};
  for (const auto& [key, bound] : expected) {
    auto found = digests.find(std::string(key));
    if (found == digests.end() || !retry::is_digest(found->second)) return false;
    if (bound != nullptr && found->second != *bound) return false;
  }
  return true;
}

// Under the meeting's lease, right before a retry writes: no restoration of
// the meeting may be unfinished (a store that cannot be read refuses too).
retry::ChangeGuard no_unfinished_operation(const StorageRoot& root) {
  // The lambda captures root by value and reopens the store on each call, so it sees the store as
  // it is at write time rather than when the guard was built.
  return [root](std::string_view meeting_id) {
    auto store = session_core::operation_store::OperationStore::open(root);
    if (!store) return false;
    auto unfinished = store->has_nonterminal_operation(meeting_id);
    return unfinished && !*unfinished;
  };
}

}  // namespace

// Delegates to the slot constructor, wrapping the state's worker and its running flag in a
// ProcessWorkerPort shared by this coordinator.
DesktopProductCoordinator::DesktopProductCoordinator(ApplicationState& state)
    : DesktopProductCoordinator(state.storage_context, state.storage_coordination,
                                std::make_shared<ProcessWorkerPort>(state.worker, state.worker_running)) {}

DesktopProductCoordinator::DesktopProductCoordinator(StorageContextSlot storage_context,
                                                     StorageCoordinationSlot storage_coordination,
                                                     std::shared_ptr<WorkerPort> worker)
    : storage_context_(std::move(storage_context)),
      storage_coordination_(std::move(storage_coordination)),
      worker_(std::move(worker)) {}

CoordinatorResult<StorageRoot> DesktopProductCoordinator::storage_root() {
  auto guard = storage_context_->lock();
  if (!guard || !(*guard)->has_value()) return unavailable();
  // The root is rebuilt from the stored canonical path on every call, so the next operation sees
  // any change of the storage context.
  return StorageRoot::from_canonical((**guard)->storage_root);
}

CoordinatorResult<std::shared_ptr<session_core::retention::AppDataWriterLock>> DesktopProductCoordinator::writer_lock() {
  auto guard = storage_coordination_->lock();
  if (!guard || !**guard) return unavailable();
  return **guard;
}

CoordinatorResult<std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination>>
DesktopProductCoordinator::coordination() {
  // Coordination is reached through the writer lock, so it fails exactly when writer_lock does and
  // returns the same error.
  auto lock = writer_lock();
  if (!lock) return std::unexpected(lock.error());
  return (*lock)->coordination();
}

// The id returned is parsed from the stored record rather than copied from the argument, so the
// facade's source_matches can catch a record filed under another id. A meeting without a current
// transcript is Refused, since every retry is bound to that digest.
CoordinatorResult<ProductOperationSource> DesktopProductCoordinator::source_for(const Uuid& meeting_id) {
  auto root = storage_root();
  if (!root) return std::unexpected(root.error());
  auto dir = session_core::retention::meeting_dir(*root, meeting_id.text());
  if (!dir) return unavailable();
  auto record = meeting::load_meeting(*dir);
  if (!record) return unavailable();
  auto parsed = Uuid::parse(record->meeting_id);
  if (!parsed) return refused();
  if (!record->artifacts.current_transcript) return refused();
  return ProductOperationSource{record->artifacts.current_transcript->sha256, *parsed,
                                record->artifacts.current_note.has_value(), record->lifecycle};
}

// Resolves the root and the shared coordination, then hands the restoration to accept_restore_with
// together with this coordinator's worker.
CoordinatorResult<Uuid> DesktopProductCoordinator::accept_restore(const product_facade::RestoreWithheldTurnUiArgs& args) {
  auto root = storage_root();
  if (!root) return std::unexpected(root.error());
  auto shared = coordination();
  if (!shared) return std::unexpected(shared.error());
  return accept_restore_with(*root, std::move(*shared), worker_, args);
}

CoordinatorResult<void> DesktopProductCoordinator::accept_regeneration() { return unavailable(); }

// Opens the operation store afresh for each query. An unopenable store or a failed query is
// Unavailable rather than false, so callers never read a failure as nothing unfinished.
CoordinatorResult<bool> DesktopProductCoordinator::has_unfinished_operation(const Uuid& meeting_id) {
  auto root = storage_root();
  if (!root) return std::unexpected(root.error());
  auto store = session_core::operation_store::OperationStore::open(*root);
  if (!store) return unavailable();
  auto unfinished = store->has_nonterminal_operation(meeting_id.text());
  if (!unfinished) return unavailable();
  return *unfinished;
}

// Accepts the meeting only if all of the following hold. The record's id equals the formatted
// argument, audio is still Retained and no storage operation is pending. The stored artifacts must
// also verify, all four source artifacts must exist, and the current transcript digest must equal
// the one the UI sent. The binding carries those four digests with an empty candidate, which
// start_transcript_retry fills from the worker.
CoordinatorResult<DesktopProductCoordinator::RetrySource> DesktopProductCoordinator::retry_source_binding(
    const product_facade::TranscriptRetryUiArgs& args) {
  auto root = storage_root();
  if (!root) return std::unexpected(root.error());
  auto shared = coordination();
  if (!shared) return std::unexpected(shared.error());
  const std::string id = session_core::uuid::format(args.meeting_id);
  // lease is a local that lives until return, so every check below runs while it is held.
  auto lease = (*shared)->acquire(id);
  if (!lease) return unavailable();
  auto dir = session_core::retention::meeting_dir(*root, id);
  if (!dir) return refused();
  auto record = meeting::load_meeting(*dir);
  if (!record) return refused();
  if (record->meeting_id != id) return refused();
  if (record->retention.state != meeting::AudioState::Retained) return refused();
  if (record->pending_storage_operation) return refused();
  if (!meeting::verify_record_artifacts(*dir, *record)) return refused();
  const auto& artifacts = record->artifacts;
  if (!artifacts.capture_session || !artifacts.microphone_audio || !artifacts.system_audio ||
      !artifacts.current_transcript) {
    return refused();
  }
  if (artifacts.current_transcript->sha256 != args.source_transcript_sha256) return refused();
  return RetrySource{*root,
                     retry::TranscriptRetrySourceBinding{artifacts.current_transcript->sha256,
                                                         artifacts.capture_session->sha256,
                                                         artifacts.microphone_audio->sha256,
                                                         artifacts.system_audio->sha256, std::string()}};
}

// No candidate is a success with an empty optional. A candidate is Refused if it is bound to
// another source digest, is not CandidateAvailableForComparison, or has an unparsable meeting id.
// Because of that, a stale candidate makes a new start fail rather than being skipped.
CoordinatorResult<std::optional<TranscriptRetryOperation>> DesktopProductCoordinator::discover_pending_retry(
    const product_facade::TranscriptRetryUiArgs& args) {
  auto lock = writer_lock();
  if (!lock) return std::unexpected(lock.error());
  const StorageRoot root = StorageRoot::from_canonical((*lock)->root_path());
  retry::TranscriptRetryAuthority authority(root, (*lock)->coordination());
  auto pending = authority.discover_pending_candidate(session_core::uuid::format(args.meeting_id));
  if (!pending) return refused();
  if (!*pending) return std::optional<TranscriptRetryOperation>();
  const auto& candidate = **pending;
  auto meeting_id = Uuid::parse(candidate.meeting_id);
  if (candidate.source_transcript_sha256 != args.source_transcript_sha256 ||
      candidate.state != retry::TranscriptRetryState::CandidateAvailableForComparison || !meeting_id) {
    return refused();
  }
  return std::optional<TranscriptRetryOperation>(operation_from(candidate.source_transcript_sha256,
                                                                candidate.candidate_transcript_sha256,
                                                                desktop_uuid(candidate.operation_id), *meeting_id));
}

// The operation returned is built from the stored receipt, not from the arguments, so callers can
// compare it with what they asked for.
CoordinatorResult<TranscriptRetryOperation> DesktopProductCoordinator::inspect_retry_under_lease(
    const Uuid& meeting_id, const Uuid& operation_id) {
  auto shared = coordination();
  if (!shared) return std::unexpected(shared.error());
  auto lock = writer_lock();
  if (!lock) return std::unexpected(lock.error());
  auto lease = (*shared)->acquire(meeting_id.text());
  if (!lease) return unavailable();
  const StorageRoot root = StorageRoot::from_canonical((*lock)->root_path());
  retry::TranscriptRetryAuthority authority(root, (*lock)->coordination());
  auto receipt = authority.inspect_candidate(meeting_id.text(), operation_id.bytes);
  if (!receipt) return refused();
  auto receipt_meeting = Uuid::parse(receipt->meeting_id);
  if (!receipt_meeting) return refused();
  return TranscriptRetryOperation{receipt->source_transcript_sha256, receipt->candidate_transcript,
                                  desktop_uuid(receipt->operation_id), *receipt_meeting};
}

// The source binding is checked first, so a changed or unretained meeting is refused before any
// pending candidate is returned or the worker is asked.
CoordinatorResult<TranscriptRetryOperation> DesktopProductCoordinator::start_transcript_retry(
    const product_facade::TranscriptRetryUiArgs& args) {
  auto source = retry_source_binding(args);
  if (!source) return std::unexpected(source.error());
  auto pending = discover_pending_retry(args);
  if (!pending) return std::unexpected(pending.error());
  // A candidate awaiting a decision is the answer: the worker is not asked again.
  if (*pending) return std::move(**pending);

  const std::string id = session_core::uuid::format(args.meeting_id);
  auto binding = source->binding;
  // Sends the meeting id and the four bound source digests; worker_digests_fit then requires the
  // reply to echo the same four.
  const Json arguments = {
      {"capture_session_sha256", binding.capture_session_sha256},
      {"meeting_id", id},
      {"microphone_audio_sha256", binding.microphone_audio_sha256},
      {"source_transcript_sha256", binding.source_transcript_sha256},
      {"system_audio_sha256", binding.system_audio_sha256},
  };
  // A failed request is Unavailable, while an answer with a wrong, missing or malformed digest is
  // Refused.
  auto result = worker_->request_transcript_retry(arguments, kTranscriptRetryTimeout);
  if (!result) return unavailable();
  if (!worker_digests_fit(*result, binding)) return refused();
  // at() finds the key here because worker_digests_fit already required it.
  binding.candidate_transcript_sha256 = result->artifact_digests.at(std::string(kCandidateKey));

  // The digest was checked as 64 lower-case hexadecimal digits above, so it
  // names a file inside transcript/ and nothing else.
  auto dir = session_core::retention::meeting_dir(source->root, id);
  if (!dir) return refused();
  // The file is read with a size cap and rehashed. A hash differing from the worker's report is
  // Refused, so the bytes stored as the candidate are the ones the worker named.
  auto bytes = meeting::read_private_bytes_hashed(
      *dir / "transcript" / (binding.candidate_transcript_sha256 + ".json"), retry::kMaxCandidateBytes);
  if (!bytes || bytes->sha256 != binding.candidate_transcript_sha256) return refused();

  // A fresh random id is generated as text and parsed back to bytes; a parse failure is
  // Unavailable.
  const auto operation_id = session_core::uuid::parse(session_core::uuid::new_v4());
  if (!operation_id) return unavailable();
  auto lock = writer_lock();
  if (!lock) return std::unexpected(lock.error());
  const StorageRoot root = StorageRoot::from_canonical((*lock)->root_path());
  // The guard makes the authority recheck, right before it writes, that no restoration became
  // unfinished after the facade's own check.
  retry::TranscriptRetryAuthority authority(root, (*lock)->coordination(), no_unfinished_operation(root));
  if (!authority.create_candidate(id, *operation_id, bytes->bytes, binding)) return refused();
  // The result is read back from storage rather than assembled locally, so the caller gets what
  // was actually recorded.
  return inspect_retry_under_lease(desktop_uuid(args.meeting_id), desktop_uuid(*operation_id));
}

// Rechecks the source binding before looking for a candidate, so a pending candidate is reported
// only while the meeting is still retryable against the same transcript.
CoordinatorResult<std::optional<TranscriptRetryOperation>> DesktopProductCoordinator::pending_transcript_retry(
    const product_facade::TranscriptRetryUiArgs& args) {
  auto source = retry_source_binding(args);
  if (!source) return std::unexpected(source.error());
  return discover_pending_retry(args);
}

// Rebuilds the UI arguments from the operation to reverify the source binding. It then compares
// the stored receipt with the operation the UI holds, refusing any mismatch of source digest or
// candidate reference before promote or keep runs.
CoordinatorResult<product_facade::TranscriptRetryState> DesktopProductCoordinator::decide_transcript_retry(
    const TranscriptRetryOperation& operation, RetryDecision decision) {
  product_facade::TranscriptRetryUiArgs args;
  args.meeting_id = operation.meeting_id.bytes;
  args.source_transcript_sha256 = operation.source_transcript_sha256;
  auto source = retry_source_binding(args);
  if (!source) return std::unexpected(source.error());
  auto lock = writer_lock();
  if (!lock) return std::unexpected(lock.error());
  const StorageRoot root = StorageRoot::from_canonical((*lock)->root_path());
  retry::TranscriptRetryAuthority authority(root, (*lock)->coordination(), no_unfinished_operation(root));
  const std::string id = operation.meeting_id.text();
  auto receipt = authority.inspect_candidate(id, operation.operation_id.bytes);
  if (!receipt) return refused();
  if (receipt->source_transcript_sha256 != operation.source_transcript_sha256 ||
      receipt->candidate_transcript != operation.candidate) {
    return refused();
  }
  // UseRetry promotes the candidate and any other decision keeps the current transcript; both run
  // under the no-unfinished-operation guard.
  auto state = decision == RetryDecision::UseRetry ? authority.promote_candidate(id, operation.operation_id.bytes)
                                                   : authority.keep_current(id, operation.operation_id.bytes);
  if (!state) return refused();
  return *state;
}

}  // namespace desktop::product_coordinator

/*
 * Carries out the restore_withheld_turn command and the start-up pass that resumes stored
 * restorations, both over the session core's transcript restoration coordinator. The command
 * passes guards in a fixed order (no setup recording, idle capture, valid arguments, a claimed
 * product operation slot, an unchanged meeting source) before restoring; the claim is then settled
 * as a running operation, the cached library reader reset and a receipt returned. The worker
 * bridge and accept_restore_with turn worker and coordinator failures into Unavailable or Refused.
 * The resume pass claims the slot only when the store holds an unfinished restoration.
 */
#include "withheld_turn_restoration.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "digest.hpp"
#include "meeting.hpp"
#include "note_trace.hpp"
#include "operation_store.hpp"
#include "operations.hpp"

namespace desktop {

namespace tr = session_core::transcript_restoration;
namespace meeting = session_core::meeting;

namespace product_coordinator {

// Failure carries false when the request itself failed and true when the worker answered with ok
// false; on success the worker's artifact digests are returned.
std::expected<std::map<std::string, std::string>, WorkerProcessRestoreBridge::Failure>
WorkerProcessRestoreBridge::restore(const session_core::operations::TranscriptRestoreWorkerArgs& args) {
  auto result = port_->request(session_core::protocol::Operation::TranscriptRestore, args.to_json(),
                               kTranscriptRestoreTimeout);
  if (!result) return std::unexpected(Failure{false});
  if (!result->ok) return std::unexpected(Failure{true});
  return result->artifact_digests;
}

product_facade::CoordinatorResult<Uuid> accept_restore_with(
    const session_core::storage::StorageRoot& root,
    std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> coordination,
    std::shared_ptr<WorkerPort> port, const product_facade::RestoreWithheldTurnUiArgs& args) {
  using product_facade::CoordinatorError;
  // A new coordinator is built for each call, with the port wrapped in the worker bridge.
  auto coordinator = tr::TranscriptRestorationCoordinator::create(
      root, std::move(coordination), std::make_shared<WorkerProcessRestoreBridge>(std::move(port)),
      std::make_shared<tr::StoredTranscriptArtifactInspector>());
  if (!coordinator) return std::unexpected(CoordinatorError::Unavailable);
  auto restored =
      coordinator->restore_withheld_turn(args.meeting_id, args.source_transcript_sha256, args.source_turn_index);
  if (!restored) {
    const auto& error = restored.error();
    // Only a worker error the worker did not report itself, that is an unreachable port, counts as
    // Unavailable; a worker that declined is Refused.
    const auto* worker = std::get_if<tr::restoration_error::Worker>(&error);
    const bool unreachable = worker != nullptr && !worker->worker_reported_failure;
    if (unreachable || std::holds_alternative<tr::restoration_error::MeetingPath>(error)) {
      return std::unexpected(CoordinatorError::Unavailable);
    }
    return std::unexpected(CoordinatorError::Refused);
  }
  // The restoration's 16-byte identifier becomes the operation's Uuid.
  Uuid id;
  id.bytes = *restored;
  return id;
}

}  // namespace product_coordinator

namespace product_facade {
namespace {

// Refusal sentences for the two recording checks that come before any claim on the slot.
constexpr std::string_view kSetupRecording = "Finish the setup recording first.";
constexpr std::string_view kCurrentRecording = "Finish the current recording first.";

std::string flag(bool value) { return value ? "true" : "false"; }

// The lifecycle and the note agree: without a note before the note step,
// with one after it; never in any other lifecycle.
bool lifecycle_accepts(meeting::MeetingLifecycle lifecycle, bool has_note) {
  switch (lifecycle) {
    case meeting::MeetingLifecycle::TranscriptReady:
    case meeting::MeetingLifecycle::SummaryFailed:
      return !has_note;
    case meeting::MeetingLifecycle::Ready:
      return has_note;
    default:
      return false;
  }
}

}  // namespace

// The recording and argument checks refuse before the operation slot is claimed, so they never
// hold it.
std::expected<Json, std::string> restore_withheld_turn(const Uuid& meeting_id,
                                                       const std::string& source_transcript_sha256,
                                                       std::uint32_t source_turn_index,
                                                       ProductOperationFacade& facade, ApplicationState& state) {
  auto refuse = [](std::string_view sentence) { return std::unexpected(std::string(sentence)); };
  if (sitting_task_active(state)) return refuse(kSetupRecording);
  {
    // The braces release the model lock before the slot is claimed; a poisoned lock is refused
    // like a running capture.
    auto model = state.model.lock();
    if (!model || (*model)->reducer.capture != session_core::reducer::CaptureState::Idle) {
      return refuse(kCurrentRecording);
    }
  }
  const RestoreWithheldTurnUiArgs args{meeting_id.bytes, source_transcript_sha256, source_turn_index};
  // Arguments that fail validation get the TranscriptChanged sentence, not a separate one.
  if (!args.validate()) return refuse(sentence(ProductOperationError::TranscriptChanged));

  auto claim = facade.claim();
  if (!claim) return refuse(sentence(claim.error()));
  const auto& coordinator = facade.coordinator();
  auto source = coordinator->source_for(meeting_id);
  if (!source) {
    note_trace("facade source_for failed: " + std::string(debug_name(source.error())));
    return refuse(sentence(ProductOperationError::Unavailable));
  }
  // The source must still be this meeting with the transcript the caller saw and a lifecycle that
  // fits its note; otherwise the four facts are traced, for example sha_match=false when the
  // transcript changed since the caller read it.
  const bool id_match = source->meeting_id == meeting_id;
  const bool sha_match = source->current_transcript_sha256 == source_transcript_sha256;
  if (!id_match || !sha_match || !lifecycle_accepts(source->lifecycle, source->has_note)) {
    note_trace("facade source changed: id_match=" + flag(id_match) + " sha_match=" + flag(sha_match) +
               " lifecycle=" + std::string(meeting::enumerator_name(source->lifecycle)) +
               " has_note=" + flag(source->has_note));
    return refuse(sentence(ProductOperationError::TranscriptChanged));
  }
  // The restoration runs to its commit while the slot is reserved.
  auto restored = coordinator->accept_restore(args);
  // Every failure of the restoration itself yields the Unavailable sentence here, whichever error
  // the coordinator reported.
  if (!restored) return refuse(sentence(ProductOperationError::Unavailable));
  // The running operation is recorded under the restoration's id in state Correcting, and settle
  // consumes the claim.
  const ActiveOperation running{ProductOperationKind::RestoreWithheldTurn, ProductOperationState::Correcting,
                                *restored, meeting_id};
  if (auto settled = OperationClaim::settle(std::move(*claim), running); !settled) {
    return refuse(sentence(settled.error()));
  }
  facade.finish(*restored);
  // The meeting now shows another transcript: handles minted from the cached
  // library reader must not outlive that.
  if (auto reader = state.library_reader.lock()) (*reader)->reset();

  // The receipt reuses the restoration id as operationId; both ids are in lower-case hyphenated
  // text.
  Json receipt = Json::object();
  receipt["schema"] = "ui-operation/1";
  receipt["operationId"] = restored->text();
  receipt["meetingId"] = meeting_id.text();
  receipt["kind"] = std::string(kind_text(ProductOperationKind::RestoreWithheldTurn));
  receipt["state"] = std::string(state_text(ProductOperationState::Correcting));
  return receipt;
}

}  // namespace product_facade

HandlerResult restore_withheld_turn_command(const Injected& in, const RestoreWithheldTurnArgs& args) {
  auto answer = product_facade::restore_withheld_turn(args.meeting_id, args.source_transcript_sha256,
                                                      args.source_turn_index, *in.facade, *in.state);
  // A facade sentence becomes the handler's refusal; a receipt is returned as the answer.
  if (!answer) return refuse(answer.error());
  return std::move(*answer);
}

namespace {

// Whether the store holds a restoration without its commit. A store that
// cannot be read counts as holding one, so that the pass runs and reports it.
bool restoration_unfinished(const session_core::storage::StorageRoot& root) {
  auto store = session_core::operation_store::OperationStore::open(root);
  if (!store) return true;
  auto scanned = store->scan();
  if (!scanned) return true;
  // Unfinished receipts of other operations do not count; only a TranscriptRestorationRequest
  // without a commit does.
  return std::ranges::any_of(*scanned, [](const auto& entry) {
    const auto& receipt = entry.second;
    return !receipt.commit && std::holds_alternative<session_core::operations::TranscriptRestorationRequest>(receipt.request);
  });
}

}  // namespace

void resume_stored_restorations(ApplicationState& state, const session_core::storage::StorageRoot& root,
                                bool with_worker, product_facade::ProductOperationFacade* facade) {
  // Stays empty in the pass without the worker; otherwise holds the slot for the rest of the pass.
  std::optional<product_facade::OperationClaim> claim;
  if (with_worker) {
    // The worker step is a product operation like any other. This pass runs
    // once start-up shows ready, so it takes the slot only when there is
    // something to carry on: otherwise a model change or a note asked for at
    // that moment would be told to wait for nothing.
    if (facade == nullptr || !restoration_unfinished(root)) return;
    auto claimed = facade->claim();
    // Nothing is reported when the claim fails.
    if (!claimed) return;
    claim.emplace(std::move(*claimed));
  }
  auto coordination = state.meeting_storage_coordination();
  if (!coordination) {
    write_diagnostic(state, "transcript_restoration_resume_failed", coordination.error());
    return;
  }
  // Left null without the worker, matching the StoredPhasesOnly scope below.
  std::shared_ptr<tr::TranscriptRestoreWorker> worker;
  if (with_worker) {
    worker = std::make_shared<product_coordinator::WorkerProcessRestoreBridge>(
        std::make_shared<product_coordinator::ProcessWorkerPort>(state.worker, state.worker_running));
  }
  auto coordinator = tr::TranscriptRestorationCoordinator::create(
      root, *coordination, std::move(worker), std::make_shared<tr::StoredTranscriptArtifactInspector>());
  if (!coordinator) {
    write_diagnostic(state, "transcript_restoration_resume_failed", tr::describe(coordinator.error()));
    return;
  }
  auto report = coordinator->resume_nonterminal(with_worker ? tr::ResumeScope::WithWorker
                                                            : tr::ResumeScope::StoredPhasesOnly);
  if (!report) {
    write_diagnostic(state, "transcript_restoration_resume_failed", tr::describe(report.error()));
    return;
  }
  // One diagnostic per failed operation, formatted as "<id>: <description>".
  for (const auto& [operation_id, error] : report->failed) {
    write_diagnostic(state, "transcript_restoration_resume_failed",
                     session_core::operations::uuid_text(operation_id) + ": " + tr::describe(error));
  }
}

}  // namespace desktop

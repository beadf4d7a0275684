/*
 * Handles the three transcript retry commands. Each first refuses while a setup task or a
 * recording is under way, then asks the product facade to start, look up or decide a retry. Start
 * and pending answer with a comparison that retry_comparison_response reads from a storage clone
 * while holding the meeting's lease, after re-checking that the stored current transcript still
 * has the digest the operation began from. Decide rebuilds the operation from the page's
 * arguments, and after a promotion it drops the cached library reader.
 */
#include "retry_commands.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "capture_quality.hpp"
#include "capture_receipts.hpp"
#include "meeting.hpp"
#include "meeting_coordination.hpp"
#include "review_commands.hpp"
#include "storage.hpp"
#include "transcript_projection.hpp"
#include "transcript_retry_diff.hpp"
#include "writer_lock.hpp"

namespace desktop {
namespace {

namespace meeting = session_core::meeting;
namespace quality = session_core::capture_quality;
namespace diff = session_core::transcript_retry_diff;
using error_codes::CommandError;
using product_facade::ProductOperationError;
using product_facade::RetryDecision;
using product_facade::TranscriptRetryOperation;
using product_facade::TranscriptRetryState;
using session_core::reducer::CaptureState;

// These are the user-facing refusal sentences. The two "Finish" texts come from the availability
// check; the others come from the comparison and the decision.
constexpr std::string_view kSetupRecording = "Finish the setup recording first.";
constexpr std::string_view kCurrentRecording = "Finish the current recording first.";
constexpr std::string_view kStorageUnavailable = "Local meeting storage is unavailable. Reopen the app and try again.";
constexpr std::string_view kNoRetainedTranscript = "This meeting no longer has a retained transcript.";
constexpr std::string_view kStillAwaiting = "The retry candidate is still awaiting a decision.";
constexpr std::string_view kCurrentKept = "The current transcript was kept.";
constexpr std::string_view kPromoted =
    "The retry transcript is now current. Existing AI drafts are no longer current; your notes and transcript "
    "remain available.";
constexpr std::string_view kPromotedNotRefreshed =
    "The retry transcript was selected, but the library could not refresh.";

// There are two overloads, so each step can refuse with whatever its call returned: a command
// error passes as is, and a facade error becomes its user sentence.
HandlerResult refusal(const CommandError& error) { return refuse(error); }
HandlerResult refusal(ProductOperationError error) { return refuse(CommandError::from(product_facade::sentence(error))); }

// True only for exactly 64 characters drawn from 0-9 and a-f. An upper-case digest or a
// 63-character string fails.
bool lowercase_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Only the meeting id bytes and the source transcript digest are passed on to the facade.
product_facade::TranscriptRetryUiArgs ui_args(const TranscriptArgs& args) {
  product_facade::TranscriptRetryUiArgs out;
  out.meeting_id = args.meeting_id.bytes;
  out.source_transcript_sha256 = args.source_transcript_sha256;
  return out;
}

HandlerResult comparison(ApplicationState& state, const TranscriptRetryOperation& operation) {
  auto response = retry_comparison_response(state, operation);
  if (!response) return refusal(response.error());
  return std::move(*response);
}

// Availability is checked first, so a recording in progress refuses before the facade does any
// work. If the comparison fails after finish has run, the operation stays finished; only the reply
// becomes a refusal.
HandlerResult transcript_retry_start(const Injected& in, const TranscriptArgs& args) {
  if (auto available = retry_command_is_available(*in.state); !available) return refusal(available.error());
  auto operation = in.facade->start_transcript_retry(ui_args(args));
  if (!operation) return refusal(operation.error());
  // The slot is free again before the comparison is read.
  in.facade->finish(operation->operation_id);
  return comparison(*in.state, *operation);
}

// The facade answers with an optional. When no candidate is stored, the reply is a JSON null
// rather than a refusal, so the page can tell "nothing pending" from an error.
HandlerResult transcript_retry_pending(const Injected& in, const TranscriptArgs& args) {
  if (auto available = retry_command_is_available(*in.state); !available) return refusal(available.error());
  auto pending = in.facade->pending_transcript_retry(ui_args(args));
  if (!pending) return refusal(pending.error());
  if (!*pending) return Json(nullptr);
  return comparison(*in.state, **pending);
}

HandlerResult transcript_retry_decide(const Injected& in, const RetryDecideArgs& args) {
  if (auto available = retry_command_is_available(*in.state); !available) return refusal(available.error());
  RetryDecision decision;
  // Only these two exact strings are accepted. Any other spelling or casing is refused before the
  // facade is asked.
  if (args.decision == "keep-current") {
    decision = RetryDecision::KeepCurrent;
  } else if (args.decision == "use-retry") {
    decision = RetryDecision::UseRetry;
  } else {
    return refuse("decision must be \"keep-current\" or \"use-retry\"");
  }
  // The digest is checked before it becomes part of the artifact path, so that path is always
  // "transcript/" plus 64 hex characters plus ".json". A malformed digest reads as a changed
  // candidate.
  if (!lowercase_digest(args.candidate_transcript_sha256)) {
    return refusal(CommandError::registered("retry-candidate-changed"));
  }
  // The operation is rebuilt from the page's own arguments, so the facade decides on exactly the
  // source and candidate digests the page compared.
  const TranscriptRetryOperation operation{
      args.source_transcript_sha256,
      meeting::ArtifactRef{"transcript/" + args.candidate_transcript_sha256 + ".json", args.candidate_transcript_sha256},
      args.operation_id, args.meeting_id};
  auto decided = in.facade->decide_transcript_retry(operation, decision);
  if (!decided) return refusal(decided.error());
  Json out = Json::object();
  // A candidate still awaiting comparison after the call is a refusal. Keeping the current
  // transcript changes nothing the library shows, so it answers at once.
  switch (*decided) {
    case TranscriptRetryState::CandidateAvailableForComparison:
      return refusal(CommandError::from(kStillAwaiting));
    case TranscriptRetryState::CurrentKept:
      out["outcome"] = "current-kept";
      out["message"] = kCurrentKept;
      return out;
    case TranscriptRetryState::CandidatePromoted:
      break;
  }
  // The promotion is stored; the next library request rebuilds the reader
  // with the new current transcript.
  if (drop_cached_library_reader(*in.state)) return refusal(CommandError::from(kPromotedNotRefreshed));
  out["outcome"] = "candidate-promoted";
  out["message"] = kPromoted;
  return out;
}

// Withheld turns are passed with empty text, so their words never reach the diff, but they still
// count as turns. The views point into the caller's turns, which must outlive the returned vector.
std::vector<diff::DiffTurn> diff_inputs(std::span<const TranscriptTurn> turns) {
  std::vector<diff::DiffTurn> inputs;
  inputs.reserve(turns.size());
  for (const auto& turn : turns) {
    inputs.push_back(diff::DiffTurn{turn.withheld ? std::string_view() : std::string_view(turn.text), turn.withheld});
  }
  return inputs;
}

}  // namespace

// The setup check comes first, so when a setup task and a recording both hold, the setup sentence
// wins.
std::expected<void, CommandError> retry_command_is_available(ApplicationState& state) {
  if (sitting_task_active(state)) return std::unexpected(CommandError::from(kSetupRecording));
  auto model = state.model.lock();
  if (!model || (*model)->reducer.capture != CaptureState::Idle) {
    return std::unexpected(CommandError::from(kCurrentRecording));
  }
  return {};
}

Json retry_diff_projection(std::span<const TranscriptTurn> current, std::span<const TranscriptTurn> candidate) {
  const auto current_inputs = diff_inputs(current);
  const auto candidate_inputs = diff_inputs(candidate);
  return diff::diff_projection_json(diff::diff_transcript_turns(current_inputs, candidate_inputs));
}

// Every read happens while the meeting's lease is held, and the record's artifacts are verified
// before any transcript is loaded.
std::expected<Json, CommandError> retry_comparison_response(ApplicationState& state,
                                                            const TranscriptRetryOperation& operation) {
  auto root = preview_storage_clone(state);
  if (!root) return std::unexpected(CommandError::from(kStorageUnavailable));
  auto coordination = state.meeting_storage_coordination();
  if (!coordination) return std::unexpected(CommandError::from(coordination.error()));
  const std::string meeting_id = operation.meeting_id.text();
  auto lease = (*coordination)->acquire(meeting_id);
  // If another action holds the meeting's lease, the command refuses with the registered
  // "meeting-action-in-use" code.
  if (!lease) return std::unexpected(CommandError::registered("meeting-action-in-use"));

  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(*root), meeting_id);
  if (!dir) return std::unexpected(CommandError::from(error_text(dir.error())));
  auto record = meeting::load_meeting(*dir);
  if (!record) return std::unexpected(CommandError::from(error_text(record.error())));
  if (auto verified = meeting::verify_record_artifacts(*dir, *record); !verified) {
    return std::unexpected(CommandError::from(error_text(verified.error())));
  }
  // A missing current transcript is checked before the digest. Without the digest check, a
  // transcript replaced since the retry began would be compared against a candidate made from the
  // older one.
  if (!record->artifacts.current_transcript) return std::unexpected(CommandError::from(kNoRetainedTranscript));
  if (record->artifacts.current_transcript->sha256 != operation.source_transcript_sha256) {
    return std::unexpected(CommandError::from(product_facade::sentence(ProductOperationError::TranscriptChanged)));
  }
  auto current = load_transcript_projection_with_corrections(*dir, meeting_id, *record->artifacts.current_transcript,
                                                             true);
  if (!current) return std::unexpected(CommandError::from(current.error()));
  auto candidate = load_transcript_projection_with_corrections(*dir, meeting_id, operation.candidate, false);
  if (!candidate) return std::unexpected(CommandError::from(candidate.error()));
  // Each evidence projection has its own registered refusal code, so the page can tell which part
  // of the capture evidence no longer reads.
  auto quality_evidence = quality::project_capture_quality(*dir, *record);
  if (!quality_evidence) return std::unexpected(CommandError::registered("retry-quality-evidence-changed"));
  auto device = quality::project_recording_device(*dir, *record);
  if (!device) return std::unexpected(CommandError::registered("retry-device-evidence-changed"));
  auto pauses = quality::project_capture_pauses(*dir, *record);
  if (!pauses) return std::unexpected(CommandError::registered("retry-pause-evidence-changed"));

  Json out = Json::object();
  out["meetingId"] = meeting_id;
  out["operationId"] = operation.operation_id.text();
  out["sourceTranscriptSha256"] = operation.source_transcript_sha256;
  out["candidateTranscriptSha256"] = operation.candidate.sha256;
  out["current"] = current->to_json();
  out["candidate"] = candidate->to_json();
  out["quality"] = quality_evidence->to_json();
  out["recordingDevice"] = device->to_json();
  out["pauses"] = pauses->to_json();
  // The diff is built from the same loaded turns that are sent as "current" and "candidate", so
  // the diff and the two transcripts agree.
  out["diff"] = retry_diff_projection(current->turns, candidate->turns);
  return out;
}

void wire_retry_commands(CommandHandlers& handlers) {
  handlers.transcript_retry_start = transcript_retry_start;
  handlers.transcript_retry_pending = transcript_retry_pending;
  handlers.transcript_retry_decide = transcript_retry_decide;
}

}  // namespace desktop

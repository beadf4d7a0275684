/*
 * Runs one speaker analysis for a meeting: it checks a fixed sequence of conditions, starts a
 * temporary worker, asks it for speaker suggestions once, stops it, and reports one sentence. The
 * atomic `speaker_analysis_running` flag and `command_lock` on ApplicationState are the shared
 * state. The flag keeps a second analysis from waiting, and the lock serializes this command with
 * other commands. The storage context is cloned so its lock is not held while the rest runs. The
 * worker lives only in a slot local to `analyze_speakers`. Success is reported only after the
 * meeting record is reloaded and its transcript and microphone references are found unchanged.
 */
#include "speaker_analysis.hpp"

#include <optional>
#include <utility>

#include "capture_receipts.hpp"
#include "meeting.hpp"
#include "nemotron_model.hpp"
#include "runtime.hpp"
#include "side_documents.hpp"
#include "spawn.hpp"
#include "supervision.hpp"
#include "worker_port.hpp"
#include "unicode_text.hpp"
#include "writer_lock.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace meeting = session_core::meeting;
namespace protocol = session_core::protocol;
namespace supervision = session_core::supervision;
using session_core::json::Json;

// A worker's reason reaches the page as it was sent, but only when it is a
// short line of text; anything else is the generic sentence.
constexpr std::size_t kReasonCap = 1024;

// Accepts 1 to 1024 bytes with no byte below 0x20 and no 0x7F. Bytes from 0x80 up pass, so UTF-8
// text survives, but a reason such as "disk full\n" fails on its 0x0A.
bool presentable_reason(std::string_view text) {
  if (text.empty() || text.size() > kReasonCap) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Clears the running flag on the way out, after the command lock (declared
// after this guard) has been released.
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) {}
  // The store is unconditional, so whichever path leaves `analyze_speakers` after the flag was
  // won, the flag is released.
  ~RunningFlag() { flag_.store(false); }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Copies the sentence into an owned string so the constant views can serve as the error value.
std::unexpected<std::string> refuse_with(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

Json SpeakerAnalysisResponse::to_json() const { return Json{{"message", message}}; }

// Yields one of three outcomes. A failed exchange keeps its text in the failure. A reply with `ok`
// false gives a failure with no text. Any other reply hands back its `artifact_digests` map, from
// which the caller reads "status" and "reason".
std::expected<std::map<std::string, std::string>, SpeakerRequestFailure> request_worker_on(WorkerSlot& slot,
                                                                                          const Json& arguments) {
  // No progress is expected: an empty callback refuses any progress event.
  product_coordinator::ProcessWorkerPort port(slot);
  auto result = port.request_with_progress(protocol::Operation::SpeakerSuggest, arguments,
                                           product_coordinator::kSpeakerSuggestTimeout,
                                           supervision::ProgressCallback{});
  if (!result) return std::unexpected(SpeakerRequestFailure{std::move(result.error())});
  if (!result->ok) return std::unexpected(SpeakerRequestFailure{});
  return std::move(result->artifact_digests);
}

std::expected<SpeakerAnalysisResponse, std::string> analyze_speakers(const SpeakerAnalysisRequest& request,
                                                                     ApplicationState& state) {
  // 1. A second analysis is refused at once instead of waiting.
  bool expected = false;
  // Only the caller that flips false to true goes on. The loser returns before the RunningFlag
  // guard exists, so it never clears the winner's flag.
  if (!state.speaker_analysis_running.compare_exchange_strong(expected, true)) {
    return refuse_with(kAnalysisAlreadyRunning);
  }
  RunningFlag running(state.speaker_analysis_running);
  // 2.
  auto command = lock_or_panic(state.command_lock);
  // 3.
  std::optional<StorageContext> context;
  {
    // A failed lock or an empty context refuses. The clone lets the guard go at the end of this
    // block.
    auto guard = state.storage_context->lock();
    if (!guard || !(**guard)) return refuse_with(kSpeakerWorkspaceUnavailable);
    context = (**guard)->clone();
  }
  // 4-5.
  auto diarizer = verified_speaker_analysis_runtime(*context);
  if (!diarizer) return std::unexpected(diarizer.error());
  const auto root = session_core::storage::StorageRoot::from_canonical(context->storage_root);
  auto model_file = NemotronModel().verify(root);
  if (!model_file) return refuse_with(kAnalysisNeedsModel);
  // 6. The id comes from a page: it must be an opaque id before it names a path.
  if (!meeting::valid_opaque_id(request.meeting_id)) {
    return std::unexpected(meeting::display(meeting::MeetingError::malformed("meeting identifier is invalid")));
  }
  auto dir = session_core::retention::meeting_dir(root, request.meeting_id);
  if (!dir) return std::unexpected(session_core::storage::display(dir.error()));
  // 7.
  const auto lock = meeting_lock::read(*dir);
  // An unreadable lock file refuses exactly like a locked meeting.
  if (lock.locked || lock.unreadable) return refuse_with(kAnalysisLocked);
  // 8-13.
  auto record = meeting::load_meeting(*dir);
  if (!record) return std::unexpected(meeting::display(record.error()));
  if (!meeting::bears_transcript(record->lifecycle)) return refuse_with(kAnalysisUnfinished);
  const auto transcript = record->artifacts.current_transcript;
  if (!transcript) return refuse_with(kAnalysisNoTranscript);
  // The page's digest must equal the record's current transcript, so a page showing an older
  // revision is refused before any file is touched.
  if (transcript->sha256 != request.source_transcript_sha256) return refuse_with(kAnalysisTranscriptChanged);
  const auto microphone = record->artifacts.microphone_audio;
  if (!microphone) return refuse_with(kAnalysisNoMicrophone);
  if (record->retention.state != meeting::AudioState::Retained) return refuse_with(kAnalysisNotRetained);
  // 14-15.
  if (!meeting::verify_artifact_ref(*dir, *transcript)) return refuse_with(kAnalysisTranscriptChanged);
  if (!meeting::verify_artifact_ref(*dir, *microphone)) return refuse_with(kAnalysisMicrophoneChanged);
  // 16-17.
  auto manifest = session_core::runtime::RuntimeManifest::load_and_verify(context->runtime_manifest_path);
  if (!manifest) return std::unexpected(session_core::runtime::display(manifest.error()));
  // Only the InternalAlpha admission allows analysis; any other admission refuses even with a
  // verified manifest.
  if (manifest->admission != session_core::runtime::RuntimeAdmission::InternalAlpha) {
    return refuse_with(kSpeakerAnalysisUnavailable);
  }
  // 18. The temporary worker: no engine, locale or model receipt.
  session_core::spawn::Command start;
  // The program is the manifest's runtime path under the resource directory. The worker is given
  // the storage root, the manifest path, and the diarizer and model file verified above.
  start.program = (context->resource_dir / manifest->runtime.path).string();
  start.working_directory = context->resource_dir.string();
  start.args = {"-E",
                "-s",
                "-B",
                "-m",
                "worker.main",
                "--app-data-root",
                context->storage_root.string(),
                "--runtime-manifest",
                context->runtime_manifest_path.string(),
                "--speaker-only",
                "--diarizer-executable",
                diarizer->string(),
                "--diarizer-model",
                model_file->string()};
  auto child = supervision::OwnedChild::spawn(std::move(start));
  if (!child) return refuse_with(kAnalysisCouldNotStart);
  // 19. The slot lives as long as this command; dropping it stops a worker
  //     still inside.
  WorkerSlot slot = make_shared_role_mutex<std::optional<supervision::OwnedChild>>(kTemporaryWorkerLock);
  std::optional<protocol::WorkerReady> ready;
  {
    auto guard = slot->lock();
    if (!guard) panic_poisoned(guard.error());
    **guard = std::move(*child);
    // If the moved-in child is empty, the command refuses. A ready failure returns with the child
    // still in the slot.
    if (!**guard) return refuse_with(kAnalysisCouldNotStart);
    auto waited = (**guard)->wait_ready(supervision::kReadyTimeout, {protocol::Operation::SpeakerSuggest});
    if (!waited) return refuse_with(kAnalysisRuntimeUnavailable);
    ready = std::move(*waited);
  }
  // 20.
  if (!session_core::runtime::RuntimeManifest::matches_ready(*manifest, *ready)) {
    return refuse_with(kAnalysisWorkerMismatch);
  }
  // 21.
  Json arguments = Json::object();
  // The request names the same two digests that were just checked on disk.
  arguments["meeting_id"] = request.meeting_id;
  arguments["microphone_audio_sha256"] = microphone->sha256;
  arguments["source_transcript_sha256"] = transcript->sha256;
  auto answer = request_worker_on(slot, arguments);
  // 22. The worker goes whatever the outcome.
  {
    auto guard = slot->lock();
    if (guard && **guard) {
      // The slot is emptied before the stop, and the stop's result is ignored because the answer
      // alone decides the outcome. If the lock fails or the slot is already empty, nothing is
      // stopped here.
      std::optional<supervision::OwnedChild> worker = std::exchange(**guard, std::nullopt);
      (void)worker->stop_and_wait(kTemporaryWorkerGrace);
    }
  }
  // 23.
  if (!answer) return refuse_with(kAnalysisDidNotComplete);
  // 24.
  const auto status = answer->find("status");
  // Only "suggestions-ready" counts as success. The record is read again, and a transcript or
  // microphone reference replaced during the run refuses even though the worker finished.
  if (status != answer->end() && status->second == "suggestions-ready") {
    auto after = meeting::load_meeting(*dir);
    if (!after) return std::unexpected(meeting::display(after.error()));
    if (after->artifacts.current_transcript != transcript || after->artifacts.microphone_audio != microphone) {
      return refuse_with(kAnalysisMeetingChanged);
    }
    return SpeakerAnalysisResponse{std::string(kAnalysisReady)};
  }
  // 25.
  const auto reason = answer->find("reason");
  // Any other status shows the worker's reason when it is presentable. A 2000-byte or multi-line
  // reason falls back to the generic sentence.
  if (reason != answer->end() && presentable_reason(reason->second)) return std::unexpected(reason->second);
  return refuse_with(kAnalysisCouldNotComplete);
}

// An error string becomes a refusal; success becomes {"message": ...}.
HandlerResult analyze_speakers_command(const Injected& in, const SpeakerAnalysisArgs& args) {
  auto answer = analyze_speakers(args.request, *in.state);
  if (!answer) return refuse(answer.error());
  return answer->to_json();
}

}  // namespace desktop

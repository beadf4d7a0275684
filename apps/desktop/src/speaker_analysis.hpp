// Speaker analysis of one finished meeting: after the model, the runtime
// and the meeting's transcript and microphone recording have checked out, a
// temporary worker in speaker-only mode runs drumlin and writes the review
// set under the meeting's speaker-suggestions directory. The worker never
// outlives the command, and the command writes nothing into the meeting.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "command_handlers.hpp"
#include "command_records.hpp"
#include "json.hpp"

namespace desktop {

inline constexpr std::string_view kAnalysisReady = "Anonymous speaker suggestions are ready for review.";
inline constexpr std::string_view kAnalysisAlreadyRunning = "Speaker analysis is already running for another meeting.";
inline constexpr std::string_view kAnalysisNeedsModel =
    "Download and verify the speaker-analysis model in Settings before analyzing speakers.";
inline constexpr std::string_view kAnalysisLocked = "This meeting is locked. Unlock it before analyzing speakers.";
inline constexpr std::string_view kAnalysisUnfinished = "Finish this meeting before analyzing speakers.";
inline constexpr std::string_view kAnalysisNoTranscript = "This meeting has no completed transcript to analyze.";
inline constexpr std::string_view kAnalysisTranscriptChanged =
    "The transcript changed. Reopen this meeting before analyzing speakers.";
inline constexpr std::string_view kAnalysisNoMicrophone =
    "This meeting has no retained microphone recording for speaker analysis.";
inline constexpr std::string_view kAnalysisNotRetained = "The microphone recording is no longer retained for this meeting.";
inline constexpr std::string_view kAnalysisMicrophoneChanged =
    "The retained microphone recording changed and cannot be analyzed.";
inline constexpr std::string_view kAnalysisCouldNotStart = "The local speaker-analysis runtime could not start.";
inline constexpr std::string_view kAnalysisRuntimeUnavailable = "The local speaker-analysis runtime is unavailable.";
inline constexpr std::string_view kAnalysisWorkerMismatch =
    "The local speaker-analysis worker does not match this app build.";
inline constexpr std::string_view kAnalysisDidNotComplete =
    "Speaker analysis did not complete. The transcript and recording were left unchanged.";
inline constexpr std::string_view kAnalysisMeetingChanged =
    "The meeting changed while speaker analysis ran. Reopen it and try again.";
inline constexpr std::string_view kAnalysisCouldNotComplete = "Speaker analysis could not complete.";
inline constexpr std::string_view kTemporaryWorkerLock = "temporary worker lock";
inline constexpr std::chrono::milliseconds kTemporaryWorkerGrace{750};

struct SpeakerAnalysisResponse {
  std::string message;
  session_core::json::Json to_json() const;  // {"message": ...}
};

// The worker's `artifact_digests`, a refusal without text (`ok` false), or
// the exchange's failure text.
struct SpeakerRequestFailure {
  std::optional<std::string> text;
};
std::expected<std::map<std::string, std::string>, SpeakerRequestFailure> request_worker_on(
    WorkerSlot& slot, const session_core::json::Json& arguments);

std::expected<SpeakerAnalysisResponse, std::string> analyze_speakers(const SpeakerAnalysisRequest& request,
                                                                     ApplicationState& state);

HandlerResult analyze_speakers_command(const Injected& in, const SpeakerAnalysisArgs& args);

}  // namespace desktop

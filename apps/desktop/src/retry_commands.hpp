// The transcript retry commands: `transcript_retry_start` transcribes a
// meeting's retained recording once more and answers with the comparison of
// the fresh candidate against the current transcript (or with the candidate
// that already awaits a decision), `transcript_retry_pending` answers with
// that comparison while no decision is stored, and `transcript_retry_decide`
// keeps the current transcript or adopts the candidate. The work goes
// through the product operation facade; the comparison is read under the
// meeting's lease so that both transcripts and the capture evidence belong
// to one state of the meeting.
#pragma once

#include <expected>
#include <span>

#include "command_handlers.hpp"
#include "error_codes.hpp"
#include "json.hpp"
#include "product_facade.hpp"
#include "transcript_document.hpp"

namespace desktop {

class ApplicationState;

// Refuses while a setup recording runs or the capture state is anything but
// "idle" (a poisoned model lock counts as a recording).
std::expected<void, error_codes::CommandError> retry_command_is_available(ApplicationState& state);

// {"state":"computed"|"skipped","current":[...],"candidate":[...]}: the
// changed word spans of every turn that is not withheld.
Json retry_diff_projection(std::span<const TranscriptTurn> current, std::span<const TranscriptTurn> candidate);

// {meetingId, operationId, sourceTranscriptSha256, candidateTranscriptSha256,
// current, candidate, quality, recordingDevice, pauses, diff}, in that order.
std::expected<Json, error_codes::CommandError> retry_comparison_response(
    ApplicationState& state, const product_facade::TranscriptRetryOperation& operation);

// Attaches the three retry commands.
void wire_retry_commands(CommandHandlers& handlers);

}  // namespace desktop

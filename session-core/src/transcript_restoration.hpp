// Restoration contracts and transcript views.
//
// Restoring a withheld turn never edits a stored transcript: it adds a small
// "transcript-view/1" document naming the base transcript, the revision it
// succeeds and the sorted base-turn indices restored so far, each view adding
// exactly one turn. The request and result of that operation are stored as
// product operation receipts, in the canonical form of operations.hpp; the
// validators here bind request, views, result and the worker's answer to each
// other, and tell where an interrupted restoration stands.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "operations.hpp"

namespace session_core::operations {

inline constexpr std::string_view kRestorationRequestSchema = "transcript-restoration-request/1";
inline constexpr std::string_view kRestorationResultSchema = "transcript-restoration-result/1";
inline constexpr std::string_view kTranscriptViewSchema = "transcript-view/1";

struct TranscriptRestorationRequest {
  Uuid operation_id{};
  Uuid meeting_id{};
  std::uint64_t requested_at_epoch_seconds = 0;
  std::string source_transcript_sha256;
  std::uint32_t source_turn_index = 0;
  std::optional<meeting::NoteRevisionRef> prior_note;  // always written, null when none

  Check validate() const;
  friend bool operator==(const TranscriptRestorationRequest&,
                         const TranscriptRestorationRequest&) = default;
};

struct TranscriptRestorationResult {
  Uuid operation_id{};
  Uuid meeting_id{};
  std::string source_transcript_sha256;
  meeting::ArtifactRef view;  // transcript/<sha256>.json
  std::string base_transcript_sha256;
  std::string parent_transcript_sha256;
  std::vector<std::uint32_t> restored_source_turn_indices;

  Check validate() const;
  friend bool operator==(const TranscriptRestorationResult&,
                         const TranscriptRestorationResult&) = default;
};

struct TranscriptView {
  Uuid meeting_id{};
  std::string base_transcript_sha256;
  std::string parent_transcript_sha256;
  std::vector<std::uint32_t> restored_source_turn_indices;

  Check validate() const;
  friend bool operator==(const TranscriptView&, const TranscriptView&) = default;
};

// The arguments of the worker operation "transcript.restore".
struct TranscriptRestoreWorkerArgs {
  Uuid meeting_id{};
  std::string source_transcript_sha256;
  std::uint32_t source_turn_index = 0;

  Check validate() const;
  // {meeting_id, source_transcript_sha256, source_turn_index}, in that order.
  json::Json to_json() const;
};

// The page command's arguments (meetingId, sourceTranscriptSha256,
// sourceTurnIndex) carry the same three values under the same rule.
using RestoreWithheldTurnUiArgs = TranscriptRestoreWorkerArgs;

enum class RestorationRecovery { AwaitingResult, AwaitingMeetingUpdate, AwaitingCommit };

// The names of a restoration answer's digest map.
inline constexpr std::array<std::string_view, 3> kRestoreWorkerDigestNames = {
    "base-transcript", "parent-transcript", "transcript"};

std::expected<std::string, std::string> canonical_bytes(const TranscriptRestorationRequest& record);
std::expected<std::string, std::string> canonical_bytes(const TranscriptRestorationResult& record);
std::expected<std::string, std::string> canonical_bytes(const TranscriptView& record);

std::expected<TranscriptRestorationRequest, json::JsonError> read_restoration_request(
    std::string_view bytes);
std::expected<TranscriptRestorationResult, json::JsonError> read_restoration_result(
    std::string_view bytes);
std::expected<TranscriptView, json::JsonError> read_transcript_view(std::string_view bytes);

// Request, view and result describe one restoration; with a parent view (the
// tip of the source revision) the new view adds exactly the requested turn to
// it, without one it restores only that turn of the base.
Check validate_restoration_join(const TranscriptRestorationRequest& request,
                                const std::optional<TranscriptView>& parent_view,
                                const TranscriptView& view,
                                const TranscriptRestorationResult& result);

// The worker's digest map has exactly the three names, lower-case digests and
// the request's source as its parent.
Check validate_restore_worker_digests(const std::map<std::string, std::string>& digests,
                                      std::string_view source_transcript_sha256);

// Both checks above, and the map names the view's base, parent and digest.
Check validate_restore_worker_join(const std::map<std::string, std::string>& digests,
                                   const TranscriptRestorationRequest& request,
                                   const std::optional<TranscriptView>& parent_view,
                                   const TranscriptView& view,
                                   const TranscriptRestorationResult& result);

// Where a stored restoration stands against the meeting's current state.
std::expected<RestorationRecovery, std::string> classify_restoration_recovery(
    const TranscriptRestorationRequest& request,
    const std::optional<TranscriptRestorationResult>& result, meeting::MeetingLifecycle lifecycle,
    std::string_view current_transcript_sha256,
    const std::optional<meeting::NoteRevisionRef>& current_note);

}  // namespace session_core::operations

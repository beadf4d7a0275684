// In-memory fixtures for the operation contract and store tests.
#pragma once

#include <string>

#include "meeting.hpp"
#include "operations.hpp"
#include "transcript_restoration.hpp"
#include "uuid.hpp"

namespace operation_test {

namespace meeting = session_core::meeting;
namespace ops = session_core::operations;

// Lower-case canonical UUID text. kBase and kOther are 64-character digests filled with 'b' and
// 'e', so they are well-formed yet differ.
inline const std::string kMeetingId = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline const std::string kOperationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kBase(64, 'b');
inline const std::string kOther(64, 'e');

// Dereferences without a check, so the text passed in must parse as a UUID.
inline ops::Uuid uuid(std::string_view text) { return *session_core::uuid::parse(text); }

// A validator's verdict as text: "valid" or its message.
inline std::string message(const ops::Check& c) { return c ? std::string("valid") : c.error(); }

// Path and digest share one fill character, e.g. ("notes", '1', "json") gives "notes/" plus 64 '1'
// characters plus ".json", with digest 64 '1' characters.
inline meeting::ArtifactRef digest_ref(std::string_view dir, char fill, std::string_view ext) {
  const std::string sha(64, fill);
  return {std::string(dir) + "/" + sha + "." + std::string(ext), sha};
}

// A note made from `source`.
inline meeting::NoteRevisionRef note_for(const std::string& source) {
  // Fills '1' and '2' keep the JSON and Markdown references distinct.
  return {digest_ref("notes", '1', "json"), digest_ref("notes", '2', "md"), source};
}

// A valid meeting record named kMeetingId in the given lifecycle, showing
// `transcript` (and `note` when given).
inline meeting::MeetingRecord meeting_record(meeting::MeetingLifecycle lifecycle,
                                             const std::string& transcript,
                                             std::optional<meeting::NoteRevisionRef> note = {}) {
  // The retention policy digest is computed from the rule it sits next to, so the two agree. Each
  // capture artifact has its own fill character, 3 to 7.
  meeting::MeetingRecord r;
  r.meeting_id = kMeetingId;
  r.lifecycle = lifecycle;
  r.retention.rule = meeting::AudioRetentionRule::delete_after(86400);
  r.retention.policy_sha256 = meeting::retention_policy_sha256(r.retention.rule);
  r.retention.next_deletion_at_epoch_seconds = 1'800'000'000;
  r.retention.state = meeting::AudioState::Retained;
  r.artifacts.attempt = {"attempt.json", std::string(64, '3')};
  r.artifacts.ownership = meeting::ArtifactRef{"ownership.json", std::string(64, '4')};
  r.artifacts.capture_session = meeting::ArtifactRef{"capture/session.json", std::string(64, '5')};
  r.artifacts.microphone_audio = meeting::ArtifactRef{"capture/mic.wav", std::string(64, '6')};
  r.artifacts.system_audio = meeting::ArtifactRef{"capture/system.wav", std::string(64, '7')};
  // An empty transcript leaves current_transcript unset; otherwise the transcript digest is also
  // its file name, as in "transcript/<digest>.json".
  if (!transcript.empty()) {
    r.artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + transcript + ".json", transcript};
  }
  r.artifacts.current_note = std::move(note);
  return r;
}

// A "note-generation-request/2" with only its required members.
inline ops::NoteGenerationRequest minimal_note_request(std::uint64_t requested_at = 1700000000) {
  // Only the schema, ids, request time and source digest are set; every other member keeps its
  // default.
  ops::NoteGenerationRequest r;
  r.schema = ops::NoteGenerationRequestSchema::V2;
  r.operation_id = uuid(kOperationId);
  r.meeting_id = uuid(kMeetingId);
  r.requested_at_epoch_seconds = requested_at;
  r.source_transcript_sha256 = kBase;
  return r;
}

inline ops::TranscriptRestorationRequest restoration_request(
    std::uint32_t turn = 3, const std::string& source = kBase,
    std::optional<meeting::NoteRevisionRef> prior = {}) {
  // Defaults give turn 3 restored from kBase with no prior note.
  ops::TranscriptRestorationRequest r;
  r.operation_id = uuid(kOperationId);
  r.meeting_id = uuid(kMeetingId);
  r.requested_at_epoch_seconds = 1700000000;
  r.source_transcript_sha256 = source;
  r.source_turn_index = turn;
  r.prior_note = std::move(prior);
  return r;
}

inline ops::TranscriptView view_of(const std::string& parent, std::vector<std::uint32_t> indices,
                                   const std::string& base = kBase) {
  // Members in order: meeting id, base digest, parent digest, restored turn indices.
  return {uuid(kMeetingId), base, parent, std::move(indices)};
}

// The view's pretty digest is what result_for and the store tests use as the restored transcript's
// name and digest; the result is dereferenced unchecked.
inline std::string view_digest(const ops::TranscriptView& view) { return *ops::digest_pretty(view); }

inline ops::TranscriptRestorationResult result_for(const ops::TranscriptRestorationRequest& request,
                                                   const ops::TranscriptView& view) {
  // The result's base, parent and indices are copied from the view, and its transcript reference
  // is named by the view's digest, so result and view agree.
  const std::string sha = view_digest(view);
  return {request.operation_id,     request.meeting_id,
          request.source_transcript_sha256, {"transcript/" + sha + ".json", sha},
          view.base_transcript_sha256,      view.parent_transcript_sha256,
          view.restored_source_turn_indices};
}

}  // namespace operation_test

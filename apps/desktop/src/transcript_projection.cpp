/*
 * Turns a meeting's stored transcript into the turns and warnings the desktop shows, but only
 * after the bytes are checked against the meeting record. Each loader reads through
 * read_referenced or read_transcript, compares the digests, and passes the bytes to
 * project_current_transcript. That function resolves a restoration view to its base, parses the
 * document and overlays saved speaker names. load_bound_preview_transcript_projection reads the
 * record before and after reading the file, so a pointer that moves in between is refused.
 * load_latest_transcript_projection picks one meeting from the candidates by its capture attempt
 * time, and every failure comes back as a display text.
 */
#include "transcript_projection.hpp"

#include <utility>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "meeting_files.hpp"
#include "speaker_correction.hpp"
#include "transcript_revision_chain.hpp"
#include "uuid.hpp"
#include "writer_lock.hpp"

namespace desktop {
namespace {

namespace meeting = session_core::meeting;
using session_core::json::Json;

// Byte cap for a capture attempt receipt (262144 bytes). A receipt over it is refused in
// read_referenced as invalid storage.
constexpr std::uint64_t kAttemptCap = 262144;

// Both overloads turn an error into the plain-text failure that every function here returns; the
// MeetingError overload uses the error's display text.
std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> failure(const meeting::MeetingError& error) {
  return std::unexpected(meeting::display(error));
}

// Chooses the projection path. It is true only for a strict-parse JSON object, within the
// transcript depth limit, whose "schema" is the string "transcript-view/1". Unparseable bytes, a
// non-object, or a missing or non-string schema all give false, so those bytes go to the
// capture-transcript parser and fail there if they are not valid.
bool is_view(std::string_view bytes) {
  auto parsed = session_core::json::parse_strict(bytes, {.max_depth = kTranscriptMaxDepth});
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("schema");
  return it != parsed->end() && it->is_string() && *it == "transcript-view/1";
}

// Example: with labels {"S1" -> "Host"}, a turn whose source_speaker is "S1" shows "Host" and gets
// speaker_corrected set. A withheld "S1" turn keeps its label, and a source with no entry is left
// as it is. An empty map returns before any turn is touched.
void apply_labels(RetryTranscriptProjection& projection, const speaker_correction::LabelMap& labels) {
  if (labels.empty()) return;
  for (TranscriptTurn& turn : projection.turns) {
    if (turn.withheld) continue;
    auto found = labels.find(turn.source_speaker);
    if (found == labels.end()) continue;
    turn.speaker = found->second;
    turn.speaker_corrected = true;
  }
}

// The transcript file's bytes, read once under the cap with their digest.
std::expected<meeting::HashedBytes, meeting::MeetingError> read_transcript(const std::filesystem::path& meeting_dir,
                                                                           const meeting::ArtifactRef& reference) {
  // The relative path is resolved under meeting_dir first, and a resolution error is returned
  // unchanged. No digest is compared here, so the caller must compare the returned sha256 with the
  // reference itself.
  auto path = meeting::resolve_artifact(meeting_dir, reference.relative_path);
  if (!path) return std::unexpected(path.error());
  return meeting::read_private_bytes_hashed(*path, meeting::kTranscriptCap);
}

// A referenced file read once: opened, hashed whole and kept up to `cap`.
// A digest other than the record's is `changed`; a file over the cap is
// refused after that, as a stored file that grew is a changed one first.
std::expected<std::string, std::string> read_referenced(const std::filesystem::path& meeting_dir,
                                                         const meeting::ArtifactRef& reference, std::uint64_t cap,
                                                         std::string_view changed) {
  // An ArtifactChanged error is reported with the caller's `changed` text, so each artifact kind
  // names itself. Every other error keeps its own display text.
  auto read = meeting::read_verified_artifact(meeting_dir, reference, cap);
  if (!read) {
    if (read.error().kind == meeting::MeetingError::ArtifactChanged) return failure(changed);
    return failure(read.error());
  }
  if (read->over_cap(cap)) return failure(meeting::MeetingError::invalid_storage());
  return std::move(read->bytes);
}

// The creation time of a transcript-bearing meeting, from its checked attempt receipt.
std::expected<std::uint64_t, std::string> attempt_created_at(const std::filesystem::path& meeting_dir,
                                                             const meeting::MeetingRecord& record) {
  // What is parsed is what was checked against the record.
  auto bytes = read_referenced(meeting_dir, record.artifacts.attempt, kAttemptCap, kAttemptNoLongerMatches);
  if (!bytes) return std::unexpected(bytes.error());
  auto receipt = meeting::parse_capture_attempt(*bytes);
  if (!receipt) return std::unexpected(receipt.error());
  // Bytes that matched the record can still be refused here: the parsed receipt must name this
  // meeting id and the record's retention policy digest.
  if (!meeting::attempt_matches_meeting(*receipt, record.meeting_id, record.retention.policy_sha256)) {
    return failure(kAttemptInvalid);
  }
  return receipt->created_at_epoch_seconds;
}

}  // namespace

std::expected<RetryTranscriptProjection, std::string> project_current_transcript(
    const std::filesystem::path& meeting_dir, std::string_view meeting_id, std::string_view transcript_sha256,
    std::string_view bytes, bool apply_corrections) {
  // The view check runs on the raw bytes before anything else, and it decides which of the two
  // parse paths below is taken.
  const bool view = is_view(bytes);
  const auto uuid = session_core::uuid::parse(meeting_id);
  // Both the restoration chain and the correction lookup take the parsed UUID, so an unparseable
  // id fails before either runs.
  if (!uuid) return failure("meeting id is not a UUID");

  std::expected<RetryTranscriptProjection, std::string> projection;
  if (view) {
    // The view is resolved through its revision chain. The base transcript bytes are projected
    // with the view's restored source turn indices, so those turns are no longer withheld.
    auto resolved = session_core::transcript_restoration::resolve_stored_transcript_primed(
        meeting_dir, *uuid, transcript_sha256, std::string(bytes));
    if (!resolved) return failure(session_core::transcript_restoration::display(resolved.error()));
    const auto& indices = resolved->revision.restored_source_turn_indices;
    projection = parse_transcript_projection_with(resolved->base_transcript_bytes,
                                                  RestoredTurnIndices(indices.begin(), indices.end()));
  } else {
    // Bytes that are not a view are projected as they are, with no turns restored.
    projection = parse_transcript_projection_with(bytes, std::nullopt);
  }
  // A parse failure, or a caller that wants no corrections, gets the bare projection back, and the
  // saved labels are never read.
  if (!projection || !apply_corrections) return projection;

  // Labels are looked up by this transcript digest, so names saved for another transcript of the
  // meeting do not apply.
  auto labels = speaker_correction::current_labels(meeting_dir, *uuid, transcript_sha256);
  // Unreadable corrections do not fail the projection. It still succeeds with the source labels
  // and one added warning.
  if (!labels) {
    projection->warnings.emplace_back(kCorrectionsUnreadableWarning);
  } else {
    apply_labels(*projection, *labels);
  }
  return projection;
}

std::expected<RetryTranscriptProjection, std::string> load_transcript_projection_with_corrections(
    const std::filesystem::path& meeting_dir, std::string_view meeting_id,
    const meeting::ArtifactRef& reference, bool apply_corrections) {
  // The digest check inside read_referenced is what gives project_current_transcript its
  // precondition: the bytes already match reference.sha256.
  auto bytes = read_referenced(meeting_dir, reference, meeting::kTranscriptCap, kTranscriptNoLongerMatches);
  if (!bytes) return std::unexpected(bytes.error());
  return project_current_transcript(meeting_dir, meeting_id, reference.sha256, *bytes, apply_corrections);
}

std::expected<LibraryTranscriptResult, std::string> load_bound_preview_transcript_projection(
    const session_core::storage::StorageRoot& root, std::string_view meeting_id,
    const meeting::ArtifactRef& bound) {
  auto dir = session_core::retention::meeting_dir(root, meeting_id);
  if (!dir) return failure(session_core::storage::display(dir.error()));
  auto record = meeting::load_meeting(*dir);
  if (!record) return failure(record.error());
  // Checked before anything is read. A record whose current transcript no longer equals the bound
  // reference is refused at once.
  if (record->artifacts.current_transcript != bound) return failure(kSelectedPointerChanged);

  auto read = read_transcript(*dir, bound);
  if (!read) return failure(read.error());
  // read_transcript does not compare digests, so this line is what ties the bytes to the bound
  // reference.
  if (read->sha256 != bound.sha256) return failure(kSelectedBytesChanged);
  // The library view always applies the saved speaker corrections.
  auto projection = project_current_transcript(*dir, meeting_id, bound.sha256, read->bytes, true);
  if (!projection) return std::unexpected(projection.error());

  LibraryTranscriptResult result;
  const auto& microphone = record->artifacts.microphone_audio;
  // Suggestions are read only when a microphone artifact exists and the record says the audio is
  // retained. Otherwise speaker_suggestions stays default-constructed.
  if (microphone && record->retention.state == meeting::AudioState::Retained) {
    // The microphone file is verified again against its reference. A mismatch makes the
    // suggestions unavailable with the changed message; the transcript view itself does not fail.
    if (meeting::verify_audio_ref(*dir, *microphone)) {
      std::vector<speaker_suggestion::PresentedTurnSpan> spans;
      spans.reserve(projection->turns.size());
      for (const TranscriptTurn& turn : projection->turns) {
        // One span per projected turn, with its times and source index, plus a flag that is set
        // only when the source speaker is exactly "Me".
        spans.push_back({turn.start, turn.end, turn.source_turn_index, turn.source_speaker == "Me"});
      }
      // The suggestions read is tied to both the transcript digest and the microphone digest.
      result.speaker_suggestions = speaker_suggestion::read_current(*dir, bound.sha256, microphone->sha256, spans);
    } else {
      result.speaker_suggestions = speaker_suggestion::SuggestionsRead::unavailable(kMicrophoneChangedMessage);
    }
  }

  // The record and the file must still be what the view was built from.
  auto reloaded = meeting::load_meeting(*dir);
  if (!reloaded) return failure(reloaded.error());
  if (reloaded->artifacts.current_transcript != bound) return failure(kSelectedChangedWhileOpening);
  // The reference is derived again from the file on disk. This catches a file replaced in place,
  // which comparing the record alone would not show.
  auto recomputed = meeting::artifact_ref(*dir, bound.relative_path);
  if (!recomputed || *recomputed != bound) return failure(kSelectedChangedWhileOpening);

  result.turns = std::move(projection->turns);
  result.warnings = std::move(projection->warnings);
  // The released-audio warning follows the reloaded record, so a release that happened while the
  // view was opening is still reported.
  if (reloaded->retention.state == meeting::AudioState::Released) {
    result.warnings.emplace_back(kAudioReleasedWarning);
  }
  return result;
}

std::expected<std::optional<RestoredTranscriptProjection>, std::string> load_latest_transcript_projection(
    const session_core::storage::StorageRoot& root, std::span<const std::string> candidate_meeting_ids) {
  // The best candidate so far. It keeps its directory and record so that the winner needs no
  // reload.
  struct Newest {
    std::filesystem::path dir;
    meeting::MeetingRecord record;
    std::uint64_t created_at = 0;
  };
  std::optional<Newest> newest;
  for (const std::string& id : candidate_meeting_ids) {
    auto dir = session_core::retention::meeting_dir(root, id);
    // A candidate whose directory or record cannot be loaded fails the whole scan; it is not
    // skipped.
    if (!dir) return failure(session_core::storage::display(dir.error()));
    auto record = meeting::load_meeting(*dir);
    if (!record) return failure(record.error());
    // Meetings whose lifecycle bears no transcript are skipped without error.
    if (!meeting::bears_transcript(record->lifecycle)) continue;
    // A transcript-bearing meeting with no current transcript pointer is an error, not a skip.
    if (!record->artifacts.current_transcript) return failure(kNoCurrentTranscript);
    auto created_at = attempt_created_at(*dir, *record);
    if (!created_at) return std::unexpected(created_at.error());
    // std::string compares bytes as unsigned and a longer id wins over its prefix.
    if (!newest || *created_at > newest->created_at ||
        (*created_at == newest->created_at && record->meeting_id > newest->record.meeting_id)) {
      // Example: two meetings both created at 1000 with ids beginning "a1" and "b2". The "b2"
      // meeting wins because its id is greater. A meeting created at 1001 beats both, whatever its
      // id.
      newest = Newest{std::move(*dir), std::move(*record), *created_at};
    }
  }
  // An empty candidate list, or one with no transcript-bearing meeting, gives an empty optional
  // rather than an error.
  if (!newest) return std::nullopt;

  const meeting::ArtifactRef& current = *newest->record.artifacts.current_transcript;
  // Only the winner is read and projected. The digests of the other candidates' transcripts are
  // never checked here.
  auto projection =
      load_transcript_projection_with_corrections(newest->dir, newest->record.meeting_id, current, true);
  if (!projection) return std::unexpected(projection.error());
  // The released warning is appended after any warning the projection itself added.
  if (newest->record.retention.state == meeting::AudioState::Released) {
    projection->warnings.emplace_back(kAudioReleasedWarning);
  }
  return RestoredTranscriptProjection{newest->record.meeting_id, std::move(projection->turns), current.sha256,
                                      std::move(projection->warnings)};
}

}  // namespace desktop

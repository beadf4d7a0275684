// Loading a meeting's current transcript for whatever shows or works on it.
//
// A transcript is never projected from a reference alone: the file's digest is
// recomputed and compared with the reference, the bytes are read whole under
// the 16 MiB cap and hashed again, and only then projected. Projection layers
// three things in a fixed order: the restoration-view chain decides which
// withheld turns are restored, the document rules of transcript_document.hpp
// build the turns and warnings, and the saved speaker names of
// speaker_correction.hpp replace speaker labels.
//
// CONTRACT FOR CALLERS. Every meeting-changing command and the background
// transcription executor check a transcript through
// `load_transcript_projection_with_corrections(meeting_dir, meeting_id,
// record.artifacts.current_transcript, true)`: it succeeds exactly when the
// file `transcript/<sha256>.json` is a private 0600 file (under a real 0700
// `transcript` directory) whose bytes hash to the reference, and those bytes
// are either a "capture-transcript/1" document accepted by
// parse_transcript_projection_with, or a "transcript-view/1" whose chain
// resolves to such a document. Unreadable saved corrections never fail it;
// they add a warning. Failures are plain texts, passed on unchanged.
//
// Nothing here writes a file; the loaders take no lock of their own (callers
// that change the meeting hold its storage lease while loading).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting.hpp"
#include "speaker_suggestion.hpp"
#include "storage.hpp"
#include "transcript_document.hpp"

namespace desktop {

inline constexpr std::string_view kCorrectionsUnreadableWarning =
    "Saved speaker corrections could not be read. Source speaker labels are shown.";
inline constexpr std::string_view kAudioReleasedWarning =
    "Meeting audio was deleted under the selected retention period. The transcript remains.";
inline constexpr std::string_view kMicrophoneChangedMessage =
    "Speaker suggestions are unavailable because the retained microphone recording changed.";

inline constexpr std::string_view kTranscriptNoLongerMatches = "retained transcript no longer matches its meeting record";
inline constexpr std::string_view kSelectedPointerChanged = "the selected transcript pointer changed";
inline constexpr std::string_view kSelectedBytesChanged = "the selected transcript bytes changed";
inline constexpr std::string_view kSelectedChangedWhileOpening = "the selected transcript changed while opening";
inline constexpr std::string_view kNoCurrentTranscript = "transcript-bearing meeting has no current transcript";
inline constexpr std::string_view kAttemptNoLongerMatches = "capture attempt no longer matches its meeting record";
inline constexpr std::string_view kAttemptInvalid = "capture attempt metadata is invalid";

// Projects bytes the caller has already checked against `transcript_sha256`:
// a restoration view is resolved through its chain (its base projected with
// the restored turns), anything else is read as "capture-transcript/1". With
// `apply_corrections` the saved names of this digest replace the labels of
// turns that are not withheld.
std::expected<RetryTranscriptProjection, std::string> project_current_transcript(
    const std::filesystem::path& meeting_dir, std::string_view meeting_id, std::string_view transcript_sha256,
    std::string_view bytes, bool apply_corrections);

// Re-derives the reference, reads the file under the cap, re-hashes the bytes
// and projects them.
std::expected<RetryTranscriptProjection, std::string> load_transcript_projection_with_corrections(
    const std::filesystem::path& meeting_dir, std::string_view meeting_id,
    const session_core::meeting::ArtifactRef& reference, bool apply_corrections);

// The library's transcript view: turns, warnings and speaker suggestions.
struct LibraryTranscriptResult {
  std::vector<TranscriptTurn> turns;
  std::vector<std::string> warnings;
  speaker_suggestion::SuggestionsRead speaker_suggestions;
};

// The transcript a library handle was bound to, refused when the meeting's
// current transcript is no longer that reference (before or after reading).
std::expected<LibraryTranscriptResult, std::string> load_bound_preview_transcript_projection(
    const session_core::storage::StorageRoot& root, std::string_view meeting_id,
    const session_core::meeting::ArtifactRef& bound);

// The newest transcript, found at start-up.
struct RestoredTranscriptProjection {
  std::string meeting_id;
  std::vector<TranscriptTurn> turns;
  std::string current_transcript_sha256;
  std::vector<std::string> warnings;
};

// Walks the candidates (the meetings the recovery scan kept): skips those
// without a transcript-bearing lifecycle, checks each other one's capture
// attempt receipt, and projects the current transcript of the newest (by the
// receipt's creation time, then the greater id). Nothing when none qualifies.
// One damaged transcript-bearing meeting fails the whole restore.
std::expected<std::optional<RestoredTranscriptProjection>, std::string> load_latest_transcript_projection(
    const session_core::storage::StorageRoot& root, std::span<const std::string> candidate_meeting_ids);

// Puts a restored projection into the application model (desktop::AppModel),
// whose lock the caller holds. Allowed only while no reducer transition runs,
// start-up is "checking" or "retrying", and the capture state is "idle" (or
// already "transcript-ready" while retrying); otherwise the reducer's
// capture-transition text, with the model unchanged. Generic over the model so
// that this library does not depend on the shell core.
template <typename Model>
std::expected<void, std::string> apply_restored_transcript_projection(Model& model,
                                                                      RestoredTranscriptProjection projection) {
  if (auto moved = model.reducer.restore_transcript_ready(); !moved) return std::unexpected(moved.error().message());
  model.meeting_id = std::move(projection.meeting_id);
  model.turns.clear();
  model.turns.reserve(projection.turns.size());
  for (const TranscriptTurn& turn : projection.turns) model.turns.push_back(turn.to_json());
  model.current_transcript_sha256 = std::move(projection.current_transcript_sha256);
  model.warnings = std::move(projection.warnings);
  return {};
}

// Drops the cached library reader (desktop::library_reader::LibraryReader in
// the application state's library reader slot) so that the next library
// snapshot builds a new one and every handle the old one gave out goes stale.
// Returns true when the slot's lock is poisoned (nothing changed), false after
// the reader was dropped. Takes that lock alone and releases it before
// returning. Generic over the state for the same reason as above.
template <typename State>
bool with_preview_library_invalidated(State& state) {
  auto slot = state.library_reader.lock();
  if (!slot) return true;
  **slot = {};
  return false;
}

}  // namespace desktop

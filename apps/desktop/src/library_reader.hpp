// The pages' only window onto the meeting library: one library projection
// and the opaque single-use handles minted from it.
//
// A handle is a fresh UUID v4 text that stands for one grant in one of six
// maps; it is never a path or a meeting id. Every view first checks that it
// is still current (the same active meetings as at the build, and a rescan
// that agrees with the projection); a view that is not answers "stale". Every
// snapshot empties all six maps, so the handles alive are those of the latest
// view the pages were given.
//
// Not thread-safe: callers hold the application state's `library_reader`
// mutex around every call (the projection's hit map changes on reads).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "capture_quality.hpp"
#include "command_records.hpp"
#include "error_codes.hpp"
#include "fsx.hpp"
#include "json.hpp"
#include "library_currency.hpp"
#include "library_read.hpp"
#include "side_documents.hpp"

namespace desktop::meeting_export {
struct ExportInput;
struct ExportOutcome;
}  // namespace desktop::meeting_export

namespace desktop::library_reader {

using session_core::json::Json;
using session_core::library_read::LibraryHit;

inline constexpr std::string_view kStaleMessage = "That view is no longer current. Reopen it and try again.";
inline constexpr std::string_view kUnavailableMessage = "The local library is unavailable. Reopen the app and try again.";
inline constexpr std::string_view kMeetingChangedCode = "meeting-changed-unavailable";
inline constexpr std::string_view kMeetingChangedMessage =
    "This meeting changed or is no longer available. Reopen it and try again.";

struct LibraryFolder {
  std::string id;
  std::string name;
};

struct LibrarySnapshotRow {
  std::string handle;
  std::string meeting_id;
  std::optional<std::string> label;
  std::string label_source;  // "operator", "derived", "date"
  std::optional<std::string> folder_id;
  std::uint64_t created_at_epoch_seconds = 0;
  bool transcript_available = false;
  std::optional<std::string> note_preview;
  bool locked = false;
  std::optional<std::uint64_t> duration_seconds;
  std::optional<std::string> recovery;
  Json to_json() const;
};

struct LibrarySnapshot {
  std::string state;  // populated, populated-incomplete, empty, incomplete, stale, unavailable
  std::vector<LibrarySnapshotRow> rows;
  std::uint64_t unavailable_count = 0;
  std::optional<std::uint64_t> metadata_revision;
  std::vector<LibraryFolder> folders;
  std::uint64_t total = 0;
  std::uint64_t shown = 0;
  bool filter_active = false;
  std::string message;
  Json to_json() const;
};

// The empty reply of a view that is no longer current / of a library that
// cannot be reached.
LibrarySnapshot stale_snapshot();
LibrarySnapshot unavailable_snapshot();

enum class AudioTrack : std::uint8_t { Microphone, System };

// What a retained-audio playback handle grants: one leg of one meeting, as the
// record named it when the handle was minted.
struct RetainedAudioPlaybackHandle {
  LibraryHit meeting;
  session_core::meeting::ArtifactRef artifact;
  AudioTrack track = AudioTrack::Microphone;
};

struct LibraryAudioRetention {
  std::string state;
  std::string policy;
  std::optional<std::uint64_t> deadline_epoch_seconds;
  std::optional<std::uint64_t> retained_bytes;
  std::string message;
  static LibraryAudioRetention unavailable();
  Json to_json() const;
};

// A spent playback handle that passed every check: the leg, opened as a
// private file, hashed against the record and rewound.
struct LibraryAudioPlaybackGrant {
  session_core::fsx::UniqueFd file;
  AudioTrack track = AudioTrack::Microphone;
};

// A refused playback: "stale", "locked" or "unavailable".
struct LibraryAudioPlaybackAccess {
  std::string message;
  std::string state;
};

using LibraryAudioPlaybackResult = std::variant<LibraryAudioPlaybackGrant, LibraryAudioPlaybackAccess>;

// What a deletion authorization decided from the current library. The
// meeting id is absent for the stale and unavailable results.
struct LibraryAudioDeletionAccess {
  std::string message;
  std::optional<std::string> meeting_id;
  std::string state;
  std::optional<std::string> code;
};

// A Trash restore authorization: "authorized" or "not-found".
struct TrashRestoreAccess {
  std::string state;
  std::string message;
};

struct LibraryClaimSpan {
  std::uint32_t source_turn_index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
};

struct LibraryClaim {
  std::string handle;
  std::uint64_t ordinal = 0;
  std::string claim_type;
  std::string claim;
  std::uint64_t locator_count = 0;
  std::vector<LibraryClaimSpan> spans;
  Json to_json() const;
};

struct TurnCitation {
  std::uint32_t turn = 0;
  std::vector<std::uint64_t> claim_ordinals;
  friend bool operator==(const TurnCitation&, const TurnCitation&) = default;
};

// The reply of a note view (22 keys).
struct LibraryNoteResponse {
  std::string state;
  std::optional<std::string> transcript_handle;
  std::optional<std::string> operator_note_handle;
  std::optional<std::string> audio_deletion_handle;
  std::optional<std::string> microphone_playback_handle;
  std::optional<std::string> system_playback_handle;
  std::optional<std::string> transcript_deletion_handle;
  std::optional<std::string> meeting_deletion_handle;
  std::string meeting_id;
  std::optional<std::string> regeneration_source_sha256;
  bool note_generation_available = false;
  std::optional<std::string> note_generation_unavailable_reason;
  std::vector<LibraryClaim> claims;
  LibraryAudioRetention audio_retention = LibraryAudioRetention::unavailable();
  session_core::capture_quality::CapturePauseProjection capture_pauses =
      session_core::capture_quality::CapturePauseProjection::unchecked();
  TextDocument operator_note;
  TextDocument meeting_context;
  std::vector<TurnCitation> turns_cited;
  meeting_lock::MeetingLock lock;
  std::optional<std::string> lock_token;
  bool can_confirm_operator = false;
  std::string message;
  Json to_json() const;
};

// A row's meeting as the lock commands see it: its id, its directory (none
// when it no longer resolves) and its lock (unlocked without a directory).
struct LockedMeeting {
  std::string meeting_id;
  std::optional<std::filesystem::path> dir;
  meeting_lock::MeetingLock lock;
};

// The set of active meeting ids as the coordination hands it out.
using ActiveIds = std::unordered_set<std::string>;

// What the export view runs once it has bound the meeting: the export itself,
// or the sentence that ends it.
using ExportStep = std::function<std::expected<meeting_export::ExportOutcome, std::string>(
    const meeting_export::ExportInput&)>;

session_core::library_read::LibraryFilter to_filter(const LibraryFilterArgs& args);

class LibraryReader {
 public:
  // With `rescanned`, the reads of a current-view check that just found this
  // library changed (under the same sequence lock) stand in for reading every
  // meeting again; the rebuild is then the one that check's moment gives.
  static session_core::library_read::LibraryResult<LibraryReader> rebuild_with_projector(
      const std::filesystem::path& root, const ActiveIds& active,
      std::shared_ptr<const session_core::note_projection::NoteProjector> projector,
      std::optional<session_core::library_read::RescanReads> rescanned = std::nullopt);

  LibrarySnapshot snapshot_filtered(const ActiveIds& active, const LibraryFilterArgs& filter);

  // The current-view check every view runs first.
  bool is_current(const ActiveIds& active) const;
  // What the last current-view check read when it rescanned and found the
  // library changed; none after any other answer. Taken once.
  std::optional<session_core::library_read::RescanReads> take_rescan_reads() { return std::exchange(rescanned_, {}); }

  std::string retain_handle(const LibraryHit& hit);
  std::optional<std::string> retain_transcript_handle(std::string_view meeting_id);
  std::optional<std::string> retain_operator_note_handle(std::string_view meeting_id);
  // Spends an operator-note handle and saves `text` as that meeting's note,
  // returning the meeting id with the note read back; a refusal of the view
  // (a CommandError) or the write's sentence otherwise. A view that is no
  // longer current, or a handle the map does not hold, empties all six maps.
  std::expected<std::pair<std::string, TextDocument>, error_codes::CommandError> open_operator_note_bound(
      const std::string& handle, const ActiveIds& active, std::string_view text);

  // The meeting behind a row handle, re-opened against this projection; the
  // handle stays usable. None when the handle is not held or its meeting no
  // longer opens. No current-view check: locking must work on a view that
  // is a little behind.
  std::optional<LockedMeeting> with_locked_meeting(const std::string& handle) const;

  // Spends a transcript-file or row handle and runs `step` on its meeting
  // with the title, creation time and, for a "ready" meeting, every claim with
  // its cited words re-checked against the transcript. Refused as a whole
  // ("meeting-changed-unavailable") when the view is not current, the handle
  // is not held, the meeting is being recorded or any claim no longer
  // locates; a sentence from the step is passed on without a code. Whatever
  // the outcome, the meeting's own hit is sealed again afterwards, so the note
  // view's other handles keep working.
  std::expected<meeting_export::ExportOutcome, error_codes::CommandError> open_export_bound(const std::string& handle,
                                                                                          const ActiveIds& active,
                                                                                          const ExportStep& step);

  // The note view of a row handle; `authorized` is the meeting an "open" lock
  // token was just spent for.
  LibraryNoteResponse open_note(const std::string& handle, const ActiveIds& active,
                                const std::optional<std::string>& authorized);
  LibraryNoteResponse open_note_current(const std::string& handle, const ActiveIds& active,
                                        const std::optional<std::string>& authorized);
  static LibraryNoteResponse stale_note(std::string meeting_id);
  static LibraryNoteResponse unavailable_note(std::string meeting_id);

  LibraryAudioRetention read_audio_retention(std::string_view meeting_id) const;
  std::optional<session_core::meeting::ArtifactRef> retained_audio_artifact(std::string_view meeting_id,
                                                                            AudioTrack track) const;
  // A playback handle for `leg`, which the caller verified within this
  // command after its current-view check; none for an active meeting.
  std::optional<std::string> retain_audio_playback_handle(std::string_view meeting_id, AudioTrack track,
                                                          const std::optional<session_core::meeting::ArtifactRef>& leg,
                                                          const ActiveIds& active);
  std::optional<std::string> retain_meeting_deletion_handle(std::string_view meeting_id);

  // Spends a playback handle (and every other handle of the view except the
  // operator-note ones). `confirmed` is the meeting a playback token was just
  // spent for. The grant's file holds exactly the bytes the record names now.
  LibraryAudioPlaybackResult authorize_audio_playback(const std::string& handle, const ActiveIds& active,
                                                      const std::optional<std::string>& confirmed);
  static LibraryAudioPlaybackAccess stale_audio_playback();
  static LibraryAudioPlaybackAccess unavailable_audio_playback();

  // The three deletion authorizations: each spends its handle and every other
  // handle of the view, whatever it decides.
  LibraryAudioDeletionAccess authorize_audio_deletion(const std::string& handle, const ActiveIds& active);
  LibraryAudioDeletionAccess authorize_transcript_deletion(const std::string& handle, const ActiveIds& active);
  LibraryAudioDeletionAccess authorize_meeting_deletion(const std::string& handle, const ActiveIds& active);
  // Whether `meeting_id` is listed in the Trash now; touches no handle.
  TrashRestoreAccess authorize_trash_restore(std::string_view meeting_id) const;

  // Takes the handle out of its map; none when the map does not hold it.
  std::optional<LibraryHit> take_open_handle(const std::string& handle);
  std::optional<LibraryHit> take_operator_note_handle(const std::string& handle);
  void clear_all_handles();
  void clear_non_note_handles();

  const std::filesystem::path& root() const { return root_; }
  const session_core::library_read::LibraryProjection& projection() const { return projection_; }
  const std::set<std::string>& excluded_meeting_ids() const { return excluded_; }
  // Count of live handles in every map, for tests and diagnostics.
  std::size_t handle_count() const;

  std::unordered_map<std::string, LibraryHit> open_handles;
  std::unordered_map<std::string, LibraryHit> operator_note_handles;
  std::unordered_map<std::string, LibraryHit> audio_deletion_handles;
  std::unordered_map<std::string, RetainedAudioPlaybackHandle> playback_handles;
  std::unordered_map<std::string, LibraryHit> transcript_deletion_handles;
  std::unordered_map<std::string, LibraryHit> meeting_deletion_handles;

 private:
  LibraryReader(std::filesystem::path root, session_core::library_read::LibraryProjection projection,
                std::set<std::string> excluded, session_core::library_read::LibrarySignature signature)
      : root_(std::move(root)),
        projection_(std::move(projection)),
        excluded_(std::move(excluded)),
        signature_(std::move(signature)) {}

  std::filesystem::path root_;
  session_core::library_read::LibraryProjection projection_;
  std::set<std::string> excluded_;
  // What the projection was built from, as the file system described it just
  // before; renewed by a current-view check that had to rescan.
  mutable session_core::library_read::LibrarySignature signature_;
  mutable std::optional<session_core::library_read::RescanReads> rescanned_;
  // What a snapshot row reads beside the projection, by meeting id, as read
  // while `signature_` had the serial `row_facts_serial_`.
  struct RowFacts {
    std::optional<std::uint64_t> duration_seconds;
    bool locked = false;
  };
  std::unordered_map<std::string, RowFacts> row_facts_;
  std::uint64_t row_facts_serial_ = 0;
};

// The audio-retention view from the storage root alone.
LibraryAudioRetention read_audio_retention(const std::filesystem::path& root, std::string_view meeting_id);
// The same view of a record already loaded from `meeting_dir`.
LibraryAudioRetention audio_retention_of(const std::filesystem::path& meeting_dir,
                                         const session_core::meeting::MeetingRecord& record);
// Whether the user permanently deleted this meeting's transcript (the
// retention core's finished deletion receipt); a failed check reads as false.
bool transcript_deletion_completed(const std::filesystem::path& root, std::string_view meeting_id);

// The lock state of a meeting; unlocked when its directory cannot be resolved.
meeting_lock::MeetingLock meeting_lock_of(const std::filesystem::path& root, std::string_view meeting_id);
// Whole seconds of the longer retained WAV leg, from the headers and file sizes.
std::optional<std::uint64_t> recording_duration_seconds(const std::filesystem::path& root,
                                                        std::string_view meeting_id);
// Process-wide count of snapshot rows whose duration and lock were read from
// the meeting's files rather than remembered, for tests and benchmarks.
std::uint64_t row_fact_reads();
// The first sentence of the meeting's first "summary" claim, cut to 140 scalars.
std::optional<std::string> note_preview_for(const session_core::library_read::LibraryProjection& projection,
                                            std::string_view meeting_id);
// The preview rule on one claim text.
std::string preview_text(std::string_view claim_text);
// (turn index, claim ordinal) pairs grouped by turn, ordinals unique and ascending.
std::vector<TurnCitation> turns_cited(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& pairs);

}  // namespace desktop::library_reader

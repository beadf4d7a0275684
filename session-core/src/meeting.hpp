// The meeting record "meeting/2": the content of meetings/<id>/meeting.json.
//
// It says which meeting it is, where the meeting stands in its lifecycle, how
// long its audio is kept and in which state that audio is, which files of the
// meeting directory belong to it (each bound to its SHA-256), and which
// destructive storage operation is in progress.
//
// The canonical text of a record is binding byte for byte: equal records give
// identical bytes, and other modules compare stored bytes with the canonical
// text of the record they expect. A record that breaks the consistency rules of
// `MeetingRecord::validate` is never written and never returned by a read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fsx.hpp"
#include "json.hpp"
#include "meeting_error.hpp"

namespace session_core::meeting {

// meeting.json is read whole, never more than this.
inline constexpr std::size_t kMeetingRecordCap = 262144;
inline constexpr std::string_view kMeetingFileName = "meeting.json";

// Fixed locations of the referenced files, relative to the meeting directory.
inline constexpr std::string_view kAttemptPath = "attempt.json";
inline constexpr std::string_view kOwnershipPath = "ownership.json";
inline constexpr std::string_view kCaptureSessionPath = "capture/session.json";
inline constexpr std::string_view kMicrophoneFinalPath = "capture/mic.wav";
inline constexpr std::string_view kMicrophonePartialPath = "capture/.mic.wav.partial";
inline constexpr std::string_view kSystemFinalPath = "capture/system.wav";
inline constexpr std::string_view kSystemPartialPath = "capture/.system.wav.partial";
inline constexpr std::string_view kDeletionReceiptPath = "deletion/audio-deletion.json";
inline constexpr std::string_view kTranscriptDirectory = "transcript";
inline constexpr std::string_view kNotesDirectory = "notes";

// ---------------------------------------------------------------------------
// Types

enum class MeetingSchema { Meeting2 };  // "meeting/2"

enum class MeetingLifecycle {
  Incomplete,
  Captured,
  TranscriptReady,
  TranscriptionFailed,
  SummaryFailed,
  Ready,
  RecoveredInterrupted,
};

// "transcript-ready" and the like: the stored form, also handed out as text.
std::string_view stored_name(MeetingLifecycle lifecycle);
// "TranscriptReady" and the like, for trace lines.
std::string_view enumerator_name(MeetingLifecycle lifecycle);
// The lifecycle whose stored name is exactly `name`.
std::optional<MeetingLifecycle> lifecycle_from_stored_name(std::string_view name);
// The lifecycles in which a meeting has a current transcript.
constexpr bool bears_transcript(MeetingLifecycle lifecycle) {
  return lifecycle == MeetingLifecycle::TranscriptReady || lifecycle == MeetingLifecycle::SummaryFailed ||
         lifecycle == MeetingLifecycle::Ready;
}

// "delete-after": audio is released `seconds` after the recording.
struct RetentionDeleteAfter {
  std::uint64_t seconds = 0;
  friend bool operator==(const RetentionDeleteAfter&, const RetentionDeleteAfter&) = default;
};
// "until-manual-deletion": audio stays until the user deletes it.
struct RetentionUntilManualDeletion {
  friend bool operator==(const RetentionUntilManualDeletion&,
                         const RetentionUntilManualDeletion&) = default;
};

// The tagged union stored under "rule" (tag "kind").
struct AudioRetentionRule {
  using DeleteAfter = RetentionDeleteAfter;
  using UntilManualDeletion = RetentionUntilManualDeletion;

  std::variant<DeleteAfter, UntilManualDeletion> value;

  static AudioRetentionRule delete_after(std::uint64_t seconds) {
    return AudioRetentionRule{DeleteAfter{seconds}};
  }
  static AudioRetentionRule until_manual_deletion() {
    return AudioRetentionRule{UntilManualDeletion{}};
  }
  // The "delete-after" variant, or null for "until-manual-deletion".
  const DeleteAfter* as_delete_after() const { return std::get_if<DeleteAfter>(&value); }
  bool is_until_manual_deletion() const {
    return std::holds_alternative<UntilManualDeletion>(value);
  }
  friend bool operator==(const AudioRetentionRule&, const AudioRetentionRule&) = default;
};

enum class AudioState { NeverCreated, Retained, Deleting, Released };
std::string_view stored_name(AudioState state);

// The destructive storage operation in progress; absence is std::nullopt.
enum class PendingStorageOperation { AudioDeletion, TranscriptDeletion };
// "audio-deletion/1" or "transcript-deletion/1".
std::string_view stored_name(PendingStorageOperation operation);

// A file of the meeting directory bound to its content digest.
struct ArtifactRef {
  std::string relative_path;  // "/" between components
  std::string sha256;         // 64 lower-case hex digits
  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

struct NoteRevisionRef {
  ArtifactRef json;
  ArtifactRef markdown;
  std::string source_transcript_sha256;

  // Both files named by their own digests under "notes", then the source digest.
  std::expected<void, MeetingError> validate() const;
  friend bool operator==(const NoteRevisionRef&, const NoteRevisionRef&) = default;
};

struct MeetingArtifacts {
  ArtifactRef attempt;
  std::optional<ArtifactRef> ownership;
  std::optional<ArtifactRef> capture_session;
  std::optional<ArtifactRef> microphone_audio;
  std::optional<ArtifactRef> system_audio;
  std::optional<ArtifactRef> current_transcript;
  std::optional<NoteRevisionRef> current_note;
  friend bool operator==(const MeetingArtifacts&, const MeetingArtifacts&) = default;
};

struct AudioRetention {
  AudioRetentionRule rule;
  std::string policy_sha256;
  std::optional<std::uint64_t> next_deletion_at_epoch_seconds;
  AudioState state = AudioState::NeverCreated;
  std::optional<ArtifactRef> deletion_receipt;
  friend bool operator==(const AudioRetention&, const AudioRetention&) = default;
};

struct MeetingRecord {
  MeetingSchema schema = MeetingSchema::Meeting2;
  std::string meeting_id;
  MeetingLifecycle lifecycle = MeetingLifecycle::Incomplete;
  AudioRetention retention;
  MeetingArtifacts artifacts;
  std::optional<PendingStorageOperation> pending_storage_operation;

  // The one consistency gate: may this record exist in a meeting directory
  // named `directory_name`? Pure; the first failing rule decides, always as
  // MeetingError Malformed with a fixed text.
  std::expected<void, MeetingError> validate(std::string_view directory_name) const;

  friend bool operator==(const MeetingRecord&, const MeetingRecord&) = default;
};

// ---------------------------------------------------------------------------
// Identifiers and the retention policy

// 1 to 128 ASCII letters, digits, "_" or "-", and never "." or "..".
bool valid_opaque_id(std::string_view text);

// The compact "audio-retention-policy/1" text of a rule (no final newline).
std::string retention_policy_text(const AudioRetentionRule& rule);
// SHA-256 of the policy text, 64 lower-case hex digits.
std::string retention_policy_sha256(const AudioRetentionRule& rule);

// ---------------------------------------------------------------------------
// JSON forms

// {"relative_path": ..., "sha256": ...}; other records that reference meeting
// files use the same form.
json::Json to_json(const ArtifactRef& reference);
// Exactly the two keys, both strings (a JSON error otherwise).
std::expected<ArtifactRef, json::JsonError> artifact_ref_from_json(const json::Json& value);

json::Json to_json(const MeetingRecord& record);
// The exact bytes of meeting.json (pretty form, no final newline).
std::expected<std::string, MeetingError> canonical_text(const MeetingRecord& record);
// Reads meeting.json bytes under the closed reading rules. Every refusal is
// MeetingError Json; the consistency rules are not applied here.
std::expected<MeetingRecord, MeetingError> parse_meeting(std::string_view bytes);

// ---------------------------------------------------------------------------
// Reference checks used by `validate` (each Malformed with a fixed text).

// Path equal to `expected_path`, then a valid digest.
std::expected<void, MeetingError> validate_ref(const ArtifactRef& reference,
                                               std::string_view expected_path);
// Path equal to the final path (or the partial path when allowed), then a valid digest.
std::expected<void, MeetingError> validate_audio_ref(const ArtifactRef& reference,
                                                     std::string_view final_path,
                                                     std::string_view partial_path,
                                                     bool partial_allowed);
// A valid digest, then the path "<directory>/<digest>.<extension>".
std::expected<void, MeetingError> validate_digest_named_ref(const ArtifactRef& reference,
                                                            std::string_view directory,
                                                            std::string_view extension);
// The audio naming rule of a "recovered-interrupted" record: no mix of final
// and partial names, and never a single final name.
std::expected<void, MeetingError> validate_interrupted_audio_family(
    const MeetingArtifacts& artifacts);

// ---------------------------------------------------------------------------
// The file

// Reads, parses and validates <meeting_dir>/meeting.json. The directory must
// be a real 0700 directory (not a link) whose name the record carries.
std::expected<MeetingRecord, MeetingError> load_meeting(const std::filesystem::path& meeting_dir);
// The same, judging the directory by the status (not following a link) a
// listing of its parent took just before, instead of taking it again.
std::expected<MeetingRecord, MeetingError> load_meeting(const std::filesystem::path& meeting_dir,
                                                        const fsx::FileStatus& directory_status);

// The same checks on meeting.json bytes the caller already read from
// <meeting_dir>: the directory, the size cap, the parse and the validation.
std::expected<MeetingRecord, MeetingError> load_meeting_from_bytes(const std::filesystem::path& meeting_dir,
                                                                   std::string_view bytes);

// Validates the record against the directory's name and durably replaces
// <meeting_dir>/meeting.json with its canonical text. On failure the previous
// file is left as it was.
std::expected<void, MeetingError> write_meeting(const std::filesystem::path& meeting_dir,
                                                const MeetingRecord& record);

}  // namespace session_core::meeting

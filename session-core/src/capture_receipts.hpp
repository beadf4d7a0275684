// Capture receipts and artifact verification: what binds a meeting record to
// the files of its meeting directory.
//
// A meeting that holds recorded audio also holds a capture receipt at
// capture/session.json: either the worker's "capture-session/2", written when
// a capture is finalised, or the "capture-interruption/1" that start-up
// recovery writes for audio left behind by a crash. Both name the captured WAV
// files as CaptureReceiptArtifact entries.
//
// Every operation here reads only; a failure leaves the directory and the
// record as they were. Files are opened without following a symbolic link in
// the last component and checked through the open descriptor; intermediate
// directories must be real 0700 directories.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "meeting.hpp"
#include "meeting_error.hpp"

namespace session_core::meeting {

// A capture receipt is never read beyond this.
inline constexpr std::uint64_t kCaptureReceiptCap = 262144;
// A WAV file shorter than its header cannot hold a recording.
inline constexpr std::uint64_t kMinimumWavBytes = 44;

inline constexpr std::string_view kCaptureAttemptSchema = "capture-attempt/1";
inline constexpr std::string_view kParticipantNoticeVersion = "internal-transcript-alpha/1";
inline constexpr std::string_view kCaptureSessionSchema = "capture-session/2";
inline constexpr std::string_view kCaptureInterruptionSchema = "capture-interruption/1";

// "capture-attempt/1" (`attempt.json`), written once when a recording starts.
struct CaptureAttempt {
  std::string schema;
  std::string meeting_id;
  std::string attempt_id;
  std::uint64_t created_at_epoch_seconds = 0;
  std::string application_build_sha256;
  std::string participant_notice_version;
  bool participants_consented = false;
  bool headphones = false;
  bool operator_alone = false;
  std::string retention_policy_sha256;
};

// The forms of attempt.json a reader takes. Every reader takes the object
// form; each keeps what else it has always taken, so a stored attempt one
// reader accepts is never refused by it later.
enum class AttemptForms {
  // The capture records and the transcript projection: both the attempt and
  // its attestation are objects, and the creation time is any integer of at
  // least zero (also when written "-0").
  Objects,
  // The library scan: the attempt may also be an array of its eight members
  // and the attestation an array of its three flags, each in the key order
  // above; the creation time is an integer written without a sign.
  ObjectsOrArrays,
};

// Reads attempt bytes: one object with all eight keys, each once, no other
// key, the attestation with exactly its three boolean keys (or the arrays
// `forms` allows). The error is the JSON reader's text.
std::expected<CaptureAttempt, std::string> parse_capture_attempt(std::string_view bytes,
                                                                 AttemptForms forms = AttemptForms::Objects);

// The content rules a stored attempt meets against its meeting: the schema
// and notice version, the meeting's id, a UUID attempt id, a lower-case build
// digest, all three attestation flags true and the retention policy digest of
// the meeting's record.
bool attempt_matches_meeting(const CaptureAttempt& attempt, std::string_view meeting_id,
                             std::string_view retention_policy_sha256);

// One captured file as a receipt lists it.
struct CaptureReceiptArtifact {
  std::string name;         // last path component, e.g. "mic.wav" or ".system.wav.partial"
  std::uint64_t bytes = 0;  // file size
  std::string sha256;       // 64 lower-case hex digits
  std::string mode;         // "0600" in every list this system builds
  friend bool operator==(const CaptureReceiptArtifact&, const CaptureReceiptArtifact&) = default;
};

enum class CaptureSessionStatus { Incomplete, Complete, Failed, Abandoned };
// "incomplete", "complete", "failed" or "abandoned".
std::string_view stored_name(CaptureSessionStatus status);

// "capture-session/2", written by the outside worker. Only the JSON types of
// the opaque members are ever looked at.
struct CaptureSessionReceipt {
  CaptureSessionStatus status = CaptureSessionStatus::Incomplete;
  json::Json started_at;
  json::Json finalized_at;
  json::Json health;
  std::optional<json::Json> quality;     // "capture-quality/1"; absent or null: none
  std::optional<json::Json> microphone;  // "capture-microphone/1"; absent or null: none
  std::optional<json::Json> pauses;      // "capture-pauses/1"; absent or null: none
  json::Json reconciliation;
  std::vector<CaptureReceiptArtifact> artifacts;
};

// "capture-interruption/1" (status "interrupted", reason
// "fresh-process-recovery"), written by start-up recovery.
struct CaptureInterruptionReceipt {
  std::string meeting_id;
  std::vector<CaptureReceiptArtifact> artifacts;
  friend bool operator==(const CaptureInterruptionReceipt&,
                         const CaptureInterruptionReceipt&) = default;
};

// Closed readers: unknown, repeated or missing keys and wrong values are
// MeetingError Json.
std::expected<CaptureSessionReceipt, MeetingError> read_capture_session_receipt(
    const json::Json& value);
std::expected<CaptureInterruptionReceipt, MeetingError> read_capture_interruption_receipt(
    const json::Json& value);

json::Json to_json(const CaptureReceiptArtifact& artifact);
json::Json to_json(const CaptureInterruptionReceipt& receipt);
// The bytes start-up recovery stores (pretty form, keys in order, no final newline).
std::expected<std::string, MeetingError> interruption_receipt_text(
    const CaptureInterruptionReceipt& receipt);

// Status "complete", string time stamps, object health and reconciliation, and
// no audio reference of the record under a hidden "capture/." name.
bool is_complete_canonical_acquisition(const CaptureSessionReceipt& receipt,
                                       const MeetingRecord& record);

// ---------------------------------------------------------------------------
// Artifacts

// `relative` inside `meeting_dir`: refuses absolute paths and any ".", ".." or
// root component ("artifact path is unsafe"); every directory on the way must
// be a real 0700 directory. The last component is not examined.
std::expected<std::filesystem::path, MeetingError> resolve_artifact(
    const std::filesystem::path& meeting_dir, std::string_view relative);

// The reference {relative exactly as given, SHA-256 of the private file}.
std::expected<ArtifactRef, MeetingError> artifact_ref(const std::filesystem::path& meeting_dir,
                                                      std::string_view relative);

// The file still has the reference's digest (ArtifactChanged otherwise).
std::expected<void, MeetingError> verify_artifact_ref(const std::filesystem::path& meeting_dir,
                                                      const ArtifactRef& reference);

// A recording (an audio reference) still has the reference's digest
// (ArtifactChanged otherwise). Inside a start-up verification scope a file
// unchanged since it was last verified is proven by its identity; elsewhere
// it is read in full. Its size is returned.
std::expected<std::uint64_t, MeetingError> verify_audio_ref(const std::filesystem::path& meeting_dir,
                                                            const ArtifactRef& reference);

// A referenced file read once and verified: the whole file went through the
// digest, and at most `cap` of its bytes were kept.
struct VerifiedArtifactBytes {
  std::string bytes;       // the whole content when `size` <= cap
  std::uint64_t size = 0;  // bytes hashed
  bool over_cap(std::uint64_t cap) const { return size > cap; }
};
// Resolves, opens (as open_private_file does) and hashes the file in one pass.
// A digest other than the reference's is ArtifactChanged. The caller refuses an
// oversized file (InvalidStorage) at the point where its rules read it; what
// it parses is exactly what was hashed, so no later swap can slip in.
std::expected<VerifiedArtifactBytes, MeetingError> read_verified_artifact(
    const std::filesystem::path& meeting_dir, const ArtifactRef& reference, std::uint64_t cap);

// The artifact list a receipt of this record must carry: its audio
// references (microphone, then system) sorted by name. With `verify_files`
// each file is checked against its digest and its size is taken; without,
// sizes are 0.
std::expected<std::vector<CaptureReceiptArtifact>, MeetingError> receipt_artifacts(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record, bool verify_files);

// Same length, and entry by entry equal name, digest and mode, a receipt size
// of at least 44, and equal sizes when `compare_sizes`.
bool receipt_artifacts_match(const std::vector<CaptureReceiptArtifact>& receipt,
                             const std::vector<CaptureReceiptArtifact>& expected,
                             bool compare_sizes);

// Every reference except retained audio and the deletion receipt, plus, for a
// "recovered-interrupted" meeting, the content of its capture receipt.
std::expected<void, MeetingError> verify_record_static_artifacts(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record);

// Retained audio, then the deletion receipt: what verify_record_artifacts
// checks beyond the static artifacts, for a caller that has just verified
// those itself.
std::expected<void, MeetingError> verify_record_audio_artifacts(const std::filesystem::path& meeting_dir,
                                                                const MeetingRecord& record);

// The static artifacts, then retained audio, then the deletion receipt.
std::expected<void, MeetingError> verify_record_artifacts(const std::filesystem::path& meeting_dir,
                                                          const MeetingRecord& record);

}  // namespace session_core::meeting

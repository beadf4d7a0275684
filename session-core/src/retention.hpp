// Retention of meeting storage: the audio release of one meeting directory,
// its receipt and its transcription guard (implemented in retention.cpp, which
// needs the meeting record, the queue and the operation store). The app-data
// writer lock and meeting_dir, which every writer needs, are in writer_lock.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "destructive.hpp"
#include "meeting.hpp"
#include "storage.hpp"
#include "transcription_queue_receipts.hpp"

namespace session_core::retention {

// ---------------------------------------------------------------------------
// Audio release
//
// A meeting's recorded audio is released through a receipt,
// deletion/audio-deletion.json ("audio-deletion/1"), in three durable states:
// "deleting" (the inventory is written; the legs may still be live or already
// moved aside), "staged" (every leg has left capture/; moved-aside copies may
// remain in deletion/), "removed" (the copies are gone). The record goes from
// "retained" to "deleting" (pending "audio-deletion/1") and then straight to
// "released" with the receipt as its deletion_receipt. Nothing is rolled back:
// every call resumes from the receipt and carries the release to the end. The
// receipt stays in state "removed" as the meeting's proof of release.
//
// Exactly four files are ever handled, each with its staged name:
//   capture/mic.wav               deletion/mic.wav.staged
//   capture/system.wav            deletion/system.wav.staged
//   capture/.mic.wav.partial      deletion/.mic.wav.partial.staged
//   capture/.system.wav.partial   deletion/.system.wav.partial.staged
//
// The entry points take no lock. The caller holds the meeting's storage lease,
// or the library sequence lock for a whole pass, or is the start-up scan under
// the app-data writer lock.

inline constexpr std::string_view kAudioDeletionSchema = "audio-deletion/1";
inline constexpr std::string_view kDeletionDirectory = "deletion";
inline constexpr std::string_view kAudioDeletionReceiptName = "audio-deletion.json";

using DeletionState = destructive::DeletionState;
using DeletedArtifact = destructive::InventoryEntry;

// The receipt's content; the schema is implied.
struct AudioDeletionReceipt {
  std::string capture_session_sha256;  // the record's capture_session digest when the release began
  DeletionState state = DeletionState::Deleting;
  std::vector<DeletedArtifact> artifacts;  // sorted by relative_name, never empty
  friend bool operator==(const AudioDeletionReceipt&, const AudioDeletionReceipt&) = default;
};

enum class AudioReleaseOutcome : std::uint8_t {
  Unchanged,                    // not due, never created, or a finished release confirmed
  Released,                     // this call started a release and finished it
  InterruptedReleaseCompleted,  // this call found an unfinished receipt and finished it
};

// The error of the audio-retention services. The variants carry no fixed text;
// callers map them to their own outcomes or sentences.
struct RetentionError {
  enum Kind : std::uint8_t {
    Unsafe,              // record, receipt and files disagree, or a release cannot start safely
    InvalidReceipt,      // unparsable, not bound to this record, or names a foreign file
    UnsafeAudioFile,     // an audio file is a link, unreadable by status, or not a regular 0600 file
    Meeting,             // wraps a meeting error
    Io,                  // wraps an I/O error
    Json,                // the receipt cannot be serialised
    TranscriptionQueue,  // wraps the queue's discovery error
  };
  Kind kind = Unsafe;
  std::optional<meeting::MeetingError> meeting;                     // Meeting
  std::optional<storage::IoError> io;                               // Io (and UnsafeAudioFile when known)
  std::string message;                                              // Json
  std::optional<transcription_queue::TranscriptionQueueError> queue;  // TranscriptionQueue

  static RetentionError of(Kind kind) { return RetentionError{kind, {}, {}, {}, {}}; }
  static RetentionError from_meeting(meeting::MeetingError error) {
    return RetentionError{Meeting, std::move(error), {}, {}, {}};
  }
  static RetentionError from_io(storage::IoError error) {
    return RetentionError{Io, {}, std::move(error), {}, {}};
  }
};
// The variant's name ("Unsafe", ...), with the carried error's text in
// parentheses where there is one; for logs and test output.
std::string debug(const RetentionError& error);

// The receipt's JSON form and its stored bytes (pretty, keys in order).
json::Json to_json(const AudioDeletionReceipt& receipt);
std::expected<std::string, RetentionError> audio_deletion_receipt_text(const AudioDeletionReceipt& receipt);
// Strict reading of receipt bytes: exactly the four keys, the schema, a
// lower-case digest, one of the three states and a non-empty list of entries
// (InvalidReceipt otherwise).
std::expected<AudioDeletionReceipt, RetentionError> parse_audio_deletion_receipt(std::string_view bytes);

// deletion/<last component>.staged for one of the four audio names
// (InvalidReceipt for any other name).
std::expected<std::filesystem::path, RetentionError> staged_path(const std::filesystem::path& meeting_dir,
                                                                 std::string_view live_name);

// Whether the retention deadline has come: the record has one and `now` is at or past it.
bool retention_due(const meeting::MeetingRecord& record, std::uint64_t now_epoch_seconds);

// Called with a step name right after each durable step of a release:
// "deletion-directory-created", "receipt-deleting-written",
// "record-deleting-written", "audio-staged" (once per leg), "capture-flushed",
// "deletion-flushed", "receipt-staged-written", "staged-audio-removed" (once
// per leg), "receipt-removed-written", "record-released-written". Crash tests
// stop the process there.
using StepHook = std::function<void(std::string_view step)>;

// Checks, without changing anything, that the record, the receipt (when there
// is one) and the audio files agree.
std::expected<void, RetentionError> preflight_meeting_retention(const std::filesystem::path& meeting_dir,
                                                                const meeting::MeetingRecord& record);

// The scheduled pass's cheap check for a meeting that is not due: true when
// the record is retained (or never had audio), is not due at
// `now_epoch_seconds`, has no deletion receipt, and passes every check of the
// preflight except the hashing of its audio legs (which need only be private
// regular files). False when the full reconciliation must decide instead.
std::expected<bool, RetentionError> check_not_due_without_hashing(const std::filesystem::path& meeting_dir,
                                                                  const meeting::MeetingRecord& record,
                                                                  std::uint64_t now_epoch_seconds);

// Resumes an interrupted release, or starts one when `due` and carries it to
// the end. On success `record` equals what was written to meeting.json; after
// a failure it may hold changes that were not written, and everything already
// made durable stays for the next call to resume.
std::expected<AudioReleaseOutcome, RetentionError> reconcile_meeting_audio_deletion(
    const std::filesystem::path& meeting_dir, meeting::MeetingRecord& record, bool due,
    const StepHook& step_hook = {});

// The transcription guard of the audio release: Unsafe when the meeting has
// unfinished transcription work, TranscriptionQueue when discovery fails.
std::expected<void, RetentionError> ensure_transcription_safe_for_destructive_work(
    const storage::StorageRoot& root, std::string_view meeting_id);
// The same guard from a walk made for every meeting at once (its failure is
// every meeting's TranscriptionQueue failure).
std::expected<void, RetentionError> ensure_transcription_safe_for_destructive_work(
    const transcription_queue::QueueResult<transcription_queue::MeetingDiscoveries>& discoveries,
    std::string_view meeting_id);

}  // namespace session_core::retention

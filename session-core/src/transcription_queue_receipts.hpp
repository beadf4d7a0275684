// The receipts of the transcription queue: one file per step of a request's
// life, each written once in its canonical form and re-read strictly.
//
// Receipts are compared by value, never by bytes: a file whose keys stand in
// another order reads as the same record. The queue operations that write and
// read these files live in transcription_queue.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json.hpp"
#include "meeting.hpp"
#include "storage.hpp"

namespace session_core::transcription_queue {

// A request or claim id, compared as its 128-bit value.
using Uuid = std::array<std::uint8_t, 16>;

// Parses a UUID text (hyphenated, either letter case).
std::optional<Uuid> parse_uuid(std::string_view text);
// The 36-character hyphenated lower-case form.
std::string uuid_text(const Uuid& id);
// A fresh random version-4 id.
Uuid new_uuid();

inline constexpr std::size_t kReceiptCap = 262144;
inline constexpr std::size_t kTranscriptCap = 16 * 1024 * 1024;

// ---------------------------------------------------------------------------
// Errors

enum class TranscriptionQueueErrorKind {
  StorageInvalid,
  ReceiptMalformed,
  RequestConflict,
  ItemMissingOrChanged,
  AnotherActiveClaim,
  ResultMissing,
  ItemTerminal,
  AlreadyCommitted,
  MeetingNotEligible,
  Io,
  Json,
  Meeting,
  Storage,
};

struct TranscriptionQueueError {
  TranscriptionQueueErrorKind kind;
  // ReceiptMalformed: the fixed reason; Io/Json/Meeting/Storage: the carried text.
  std::string detail;
  // Io only: the underlying error (EEXIST for an existing receipt).
  std::optional<storage::IoError> io;

  static TranscriptionQueueError of(TranscriptionQueueErrorKind kind) { return {kind, {}, {}}; }
  static TranscriptionQueueError malformed(std::string_view reason) {
    return {TranscriptionQueueErrorKind::ReceiptMalformed, std::string(reason), {}};
  }
  static TranscriptionQueueError from_io(storage::IoError error) {
    std::string text = storage::display(error);
    return {TranscriptionQueueErrorKind::Io, std::move(text), std::move(error)};
  }
  static TranscriptionQueueError from_json(std::string text) {
    return {TranscriptionQueueErrorKind::Json, std::move(text), {}};
  }
  static TranscriptionQueueError from_meeting(const meeting::MeetingError& error);
  static TranscriptionQueueError from_storage(const storage::StorageError& error);
};

// The fixed message of the error (the reason or carried text filled in).
std::string display(const TranscriptionQueueError& error);

template <typename T>
using QueueResult = std::expected<T, TranscriptionQueueError>;

// ---------------------------------------------------------------------------
// Records

// Each record's schema is its own one-value type.
struct TranscriptionRequestSchema {
  static constexpr std::string_view kValue = "transcription-request/1";
};
struct TranscriptionClaimSchema {
  static constexpr std::string_view kValue = "transcription-claim/1";
};
struct TranscriptionClaimReleaseSchema {
  static constexpr std::string_view kValue = "transcription-claim-release/1";
};
struct TranscriptionResultSchema {
  static constexpr std::string_view kValue = "transcription-result/1";
};
struct TranscriptionTerminalSchema {
  static constexpr std::string_view kValue = "transcription-terminal/1";
};
struct TranscriptionCommitSchema {
  static constexpr std::string_view kValue = "transcription-commit/1";
};

// The engine that must produce a request's transcript.
struct TranscriptionProducer {
  struct Whisper {
    std::string model_identity;
    friend bool operator==(const Whisper&, const Whisper&) = default;
  };
  struct AppleNative {
    std::string locale;
    std::string helper_sha256;
    std::string asset_identity;
    std::string os_version;
    friend bool operator==(const AppleNative&, const AppleNative&) = default;
  };
  std::variant<Whisper, AppleNative> engine;

  // The shape rules of the variant's fields.
  bool validates() const;
  // Same variant and every field byte for byte equal.
  bool eq(const TranscriptionProducer& other) const { return engine == other.engine; }
  TranscriptionProducer clone() const { return *this; }
  friend bool operator==(const TranscriptionProducer& a, const TranscriptionProducer& b) {
    return a.eq(b);
  }
};

struct TranscriptionRequest {
  TranscriptionRequestSchema schema;
  Uuid request_id{};
  std::string meeting_id;
  std::string capture_session_sha256;
  std::string microphone_audio_sha256;
  std::string system_audio_sha256;
  std::string model_identity;
  std::optional<TranscriptionProducer> producer;
  std::string worker_runtime_identity;
  std::uint64_t enqueued_at_epoch_seconds = 0;

  // Every field equal (the enqueue time included); producers both null or equal.
  bool eq(const TranscriptionRequest& other) const;
  friend bool operator==(const TranscriptionRequest& a, const TranscriptionRequest& b) {
    return a.eq(b);
  }
};

struct TranscriptionClaim {
  TranscriptionClaimSchema schema;
  Uuid request_id{};
  Uuid claim_id{};
  std::string worker_runtime_identity;
  std::uint64_t claimed_at_epoch_seconds = 0;
  friend bool operator==(const TranscriptionClaim& a, const TranscriptionClaim& b) {
    return a.request_id == b.request_id && a.claim_id == b.claim_id &&
           a.worker_runtime_identity == b.worker_runtime_identity &&
           a.claimed_at_epoch_seconds == b.claimed_at_epoch_seconds;
  }
};

struct TranscriptionClaimRelease {
  TranscriptionClaimReleaseSchema schema;
  Uuid request_id{};
  Uuid claim_id{};
  std::uint64_t released_at_epoch_seconds = 0;
  friend bool operator==(const TranscriptionClaimRelease& a, const TranscriptionClaimRelease& b) {
    return a.request_id == b.request_id && a.claim_id == b.claim_id &&
           a.released_at_epoch_seconds == b.released_at_epoch_seconds;
  }
};

struct TranscriptionResult {
  TranscriptionResultSchema schema;
  Uuid request_id{};
  std::string meeting_id;
  meeting::ArtifactRef transcript;
  std::string result_sha256;
  std::uint64_t produced_at_epoch_seconds = 0;
  friend bool operator==(const TranscriptionResult& a, const TranscriptionResult& b) {
    return a.request_id == b.request_id && a.meeting_id == b.meeting_id &&
           a.transcript.relative_path == b.transcript.relative_path &&
           a.transcript.sha256 == b.transcript.sha256 && a.result_sha256 == b.result_sha256 &&
           a.produced_at_epoch_seconds == b.produced_at_epoch_seconds;
  }
};

enum class TranscriptionTerminalKind { Failed, Quarantined };
std::string_view terminal_kind_text(TranscriptionTerminalKind kind);

struct TranscriptionTerminal {
  TranscriptionTerminalSchema schema;
  Uuid request_id{};
  TranscriptionTerminalKind kind = TranscriptionTerminalKind::Failed;
  std::uint64_t at_epoch_seconds = 0;
  friend bool operator==(const TranscriptionTerminal& a, const TranscriptionTerminal& b) {
    return a.request_id == b.request_id && a.kind == b.kind &&
           a.at_epoch_seconds == b.at_epoch_seconds;
  }
};

struct TranscriptionCommit {
  TranscriptionCommitSchema schema;
  Uuid request_id{};
  std::string meeting_id;
  std::string result_sha256;
  std::string committed_meeting_sha256;
  std::uint64_t committed_at_epoch_seconds = 0;
  friend bool operator==(const TranscriptionCommit& a, const TranscriptionCommit& b) {
    return a.request_id == b.request_id && a.meeting_id == b.meeting_id &&
           a.result_sha256 == b.result_sha256 &&
           a.committed_meeting_sha256 == b.committed_meeting_sha256 &&
           a.committed_at_epoch_seconds == b.committed_at_epoch_seconds;
  }
};

// ---------------------------------------------------------------------------
// Canonical bytes: pretty JSON, keys in declared order, no final line break.
// A failure (text that is not UTF-8) is the Json variant.

QueueResult<std::string> canonical(const TranscriptionRequest& record);
QueueResult<std::string> canonical(const TranscriptionClaim& record);
QueueResult<std::string> canonical(const TranscriptionClaimRelease& record);
QueueResult<std::string> canonical(const TranscriptionResult& record);
QueueResult<std::string> canonical(const TranscriptionTerminal& record);
QueueResult<std::string> canonical(const TranscriptionCommit& record);

// ---------------------------------------------------------------------------
// Strict readers of receipt bytes: exactly one JSON object with exactly the
// record's keys (only a request's producer may be missing), each of its JSON
// type, the record's own schema, UUIDs that parse and unsigned 64-bit integers.
// Values are not re-validated beyond their encoding.

std::expected<TranscriptionRequest, json::JsonError> read_request(std::string_view bytes);
std::expected<TranscriptionClaim, json::JsonError> read_claim(std::string_view bytes);
std::expected<TranscriptionClaimRelease, json::JsonError> read_claim_release(
    std::string_view bytes);
std::expected<TranscriptionResult, json::JsonError> read_result(std::string_view bytes);
std::expected<TranscriptionTerminal, json::JsonError> read_terminal(std::string_view bytes);
std::expected<TranscriptionCommit, json::JsonError> read_commit(std::string_view bytes);

// ---------------------------------------------------------------------------
// Checks

// The enqueue-time checks of a request: "request identity", "transcription
// producer", "source digest" (as ReceiptMalformed), in that order.
QueueResult<void> validate_request(const TranscriptionRequest& request);

// The shape of a transcript reference before anything is stored under it:
// "transcript/<name>.json" with a 64-hex digest, and no ".." anywhere.
QueueResult<void> verify_transcript_ref(const meeting::ArtifactRef& ref);

}  // namespace session_core::transcription_queue

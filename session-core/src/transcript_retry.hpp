// Transcript retry candidates: the storage authority for a second
// transcription of a meeting's retained audio.
//
// A retry keeps its result as a candidate beside the current transcript until
// the user compares the two and decides. Each retry operation has a receipt,
// `transcript-retry/<operation_id>/receipt.json` ("transcript-retry-candidate/1"),
// binding the candidate to the exact transcript and audio it was made from.
// At most one receipt of a meeting awaits a decision; keeping the current
// transcript only marks the receipt, promoting the candidate changes
// meeting.json first. Everything but `inspect_candidate` runs under the
// meeting's lease.
//
// An operation directory appears whole or not at all: it is built with its
// receipt in `.transcript-retry-staging/` inside the meeting directory and
// published by one rename, so a crash never leaves a retry directory without
// a receipt (which would make every later discovery of the meeting fail).
// `remove_retry_staging_leftovers` clears what a crash left in the staging
// directory; start-up runs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "meeting.hpp"
#include "meeting_coordination.hpp"
#include "meeting_error.hpp"
#include "storage.hpp"

namespace session_core::transcript_retry {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kCandidateSchema = "transcript-retry-candidate/1";
inline constexpr std::string_view kRetryDirectory = "transcript-retry";
inline constexpr std::string_view kRetryStagingDirectory = ".transcript-retry-staging";
inline constexpr std::string_view kReceiptName = "receipt.json";
inline constexpr std::size_t kMaxCandidateBytes = 16777216;
inline constexpr std::size_t kMaxReceiptBytes = 262144;
inline constexpr std::size_t kMaxRetryEntries = 256;

enum class TranscriptRetryState : std::uint8_t { CandidateAvailableForComparison, CurrentKept, CandidatePromoted };
// "candidate-available-for-comparison", "current-kept", "candidate-promoted".
std::string_view state_text(TranscriptRetryState state);
std::optional<TranscriptRetryState> state_from_text(std::string_view text);

// The receipt, keys in this order.
struct TranscriptRetryCandidate {
  Uuid operation_id{};
  std::string meeting_id;
  TranscriptRetryState state = TranscriptRetryState::CandidateAvailableForComparison;
  std::string source_transcript_sha256;
  std::string capture_session_sha256;
  std::string microphone_audio_sha256;
  std::string system_audio_sha256;
  meeting::ArtifactRef candidate_transcript;
  friend bool operator==(const TranscriptRetryCandidate&, const TranscriptRetryCandidate&) = default;
};

// The five digests a candidate is proved against.
struct TranscriptRetrySourceBinding {
  std::string source_transcript_sha256;
  std::string capture_session_sha256;
  std::string microphone_audio_sha256;
  std::string system_audio_sha256;
  std::string candidate_transcript_sha256;
  friend bool operator==(const TranscriptRetrySourceBinding&, const TranscriptRetrySourceBinding&) = default;
};

struct TranscriptRetryPendingCandidate {
  std::string meeting_id;
  std::string source_transcript_sha256;
  std::string capture_session_sha256;
  std::string microphone_audio_sha256;
  std::string system_audio_sha256;
  std::string candidate_transcript_sha256;
  Uuid operation_id{};
  TranscriptRetryState state = TranscriptRetryState::CandidateAvailableForComparison;
};

struct TranscriptRetryError {
  enum Kind : std::uint8_t {
    Coordination,
    Meeting,
    Io,
    Json,
    MeetingMissing,
    NoCurrentTranscript,
    AudioNotRetained,
    CandidateArtifact,
    IdentityMismatch,
    MalformedReceipt,
    ReceiptConflict,
    SourceChanged,
    BindingMismatch,
    CandidateDigestMismatch,
    LifecycleNotEligible,
    PendingStorageOperation,
    AnotherPendingCandidate,
    TooManyRetryEntries,
    UnfinishedOperation,  // the caller's guard refused a change (see TranscriptRetryAuthority)
  };
  Kind kind = Io;
  std::variant<std::monostate, meeting_coordination::MeetingCoordinationError, meeting::MeetingError,
               storage::IoError, std::string>
      detail;  // the cause for Coordination, Meeting, Io and Json

  static TranscriptRetryError of(Kind kind) { return {kind, std::monostate{}}; }
};
// The kind's name, and its cause when it has one (for diagnostics and tests).
std::string display(const TranscriptRetryError& error);

template <class T>
using RetryResult = std::expected<T, TranscriptRetryError>;

// 64 characters from "0123456789abcdef".
bool is_digest(std::string_view text);
// Lower-case hexadecimal SHA-256 of `bytes`.
std::string digest_bytes(std::string_view bytes);

// The receipt's bytes: pretty, two-space indentation, no final line break.
RetryResult<std::string> receipt_bytes(const TranscriptRetryCandidate& receipt);
// Strict reading: every key exactly once, nothing else, exact types.
RetryResult<TranscriptRetryCandidate> parse_receipt(std::string_view bytes);
RetryResult<void> validate_candidate_shape(const TranscriptRetryCandidate& receipt);
bool binding_matches_meeting(const TranscriptRetrySourceBinding& binding, const meeting::MeetingRecord& record);
bool binding_matches_candidate(const TranscriptRetrySourceBinding& binding, const TranscriptRetryCandidate& receipt);

// Asked under the meeting's lease right before a candidate, a receipt or the
// meeting record is written; false refuses the change with
// UnfinishedOperation. The desktop refuses while a restoration of the meeting
// is unfinished, so that the stored restoration can always be carried on.
using ChangeGuard = std::function<bool(std::string_view meeting_id)>;

class TranscriptRetryAuthority {
 public:
  TranscriptRetryAuthority(const storage::StorageRoot& root,
                           const std::shared_ptr<meeting_coordination::MeetingStorageCoordination>& coordination,
                           ChangeGuard may_change = {})
      : root_(root), coordination_(coordination), may_change_(std::move(may_change)) {}

  RetryResult<TranscriptRetryState> create_candidate(std::string_view meeting_id, const Uuid& operation_id,
                                                     std::string_view candidate_bytes,
                                                     const TranscriptRetrySourceBinding& binding) const;
  // No lease: the caller confirms under the lease before acting on it.
  RetryResult<TranscriptRetryCandidate> inspect_candidate(std::string_view meeting_id, const Uuid& operation_id) const;
  RetryResult<TranscriptRetryState> keep_current(std::string_view meeting_id, const Uuid& operation_id) const;
  RetryResult<TranscriptRetryState> promote_candidate(std::string_view meeting_id, const Uuid& operation_id) const;
  RetryResult<std::optional<TranscriptRetryPendingCandidate>> discover_pending_candidate(
      std::string_view meeting_id) const;

 private:
  RetryResult<std::filesystem::path> meeting_dir(std::string_view meeting_id) const;
  RetryResult<void> check_may_change(std::string_view meeting_id) const;

  const storage::StorageRoot& root_;
  const std::shared_ptr<meeting_coordination::MeetingStorageCoordination>& coordination_;
  ChangeGuard may_change_;
};

// Removes whatever a crash left in `.transcript-retry-staging/` of every
// meeting directory. Start-up runs it while no writer is busy.
RetryResult<void> remove_retry_staging_leftovers(const storage::StorageRoot& root);

}  // namespace session_core::transcript_retry

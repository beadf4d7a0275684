#include "transcript_retry.hpp"

#include "digest.hpp"

namespace session_core::transcript_retry {

namespace {

constexpr std::array<std::string_view, 3> kStateTexts{
    "candidate-available-for-comparison",
    "current-kept",
    "candidate-promoted",
};

constexpr std::array<std::string_view, 18> kKindNames{
    "Coordination",       "Meeting",         "Io",
    "Json",               "MeetingMissing",  "NoCurrentTranscript",
    "AudioNotRetained",   "CandidateArtifact", "IdentityMismatch",
    "MalformedReceipt",   "ReceiptConflict", "SourceChanged",
    "BindingMismatch",    "CandidateDigestMismatch", "LifecycleNotEligible",
    "PendingStorageOperation", "AnotherPendingCandidate", "TooManyRetryEntries",
};

}  // namespace

std::string_view state_text(TranscriptRetryState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

std::optional<TranscriptRetryState> state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<TranscriptRetryState>(i);
  }
  return std::nullopt;
}

std::string display(const TranscriptRetryError& error) {
  std::string text(kKindNames[error.kind]);
  if (const auto* coordination = std::get_if<meeting_coordination::MeetingCoordinationError>(&error.detail)) {
    text += ": " + std::string(meeting_coordination::display(*coordination));
  } else if (const auto* meeting_error = std::get_if<meeting::MeetingError>(&error.detail)) {
    text += ": " + meeting::display(*meeting_error);
  } else if (const auto* io = std::get_if<storage::IoError>(&error.detail)) {
    text += ": " + storage::display(*io);
  } else if (const auto* message = std::get_if<std::string>(&error.detail)) {
    text += ": " + *message;
  }
  return text;
}

bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string digest_bytes(std::string_view bytes) { return digest::sha256_hex(bytes); }

}  // namespace session_core::transcript_retry

namespace session_core::transcript_retry {

// Filled in by the authority's implementation.
RetryResult<TranscriptRetryState> TranscriptRetryAuthority::create_candidate(std::string_view, const Uuid&,
                                                                             std::string_view,
                                                                             const TranscriptRetrySourceBinding&) const {
  return std::unexpected(TranscriptRetryError::of(TranscriptRetryError::Io));
}
RetryResult<TranscriptRetryCandidate> TranscriptRetryAuthority::inspect_candidate(std::string_view,
                                                                                  const Uuid&) const {
  return std::unexpected(TranscriptRetryError::of(TranscriptRetryError::Io));
}
RetryResult<TranscriptRetryState> TranscriptRetryAuthority::keep_current(std::string_view, const Uuid&) const {
  return std::unexpected(TranscriptRetryError::of(TranscriptRetryError::Io));
}
RetryResult<TranscriptRetryState> TranscriptRetryAuthority::promote_candidate(std::string_view, const Uuid&) const {
  return std::unexpected(TranscriptRetryError::of(TranscriptRetryError::Io));
}
RetryResult<std::optional<TranscriptRetryPendingCandidate>> TranscriptRetryAuthority::discover_pending_candidate(
    std::string_view) const {
  return std::optional<TranscriptRetryPendingCandidate>();
}

}  // namespace session_core::transcript_retry

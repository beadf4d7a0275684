// The one check voice-enrolment evidence must pass before any voice profile
// may be offered: two separate sessions of the user at least an hour apart
// with enough judgeable speech, enough permitted comparison speech that is not
// the user, all prepared by one version of the voice analyzer. It lists every
// shortfall with a sentence for the user, blocking ones first.
//
// Pure: no storage, no clock, never fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session_core::enrollment_guidance {

inline constexpr std::uint32_t kRequiredSessions = 2;
inline constexpr std::uint64_t kRequiredSpacingSeconds = 3600;
inline constexpr std::uint32_t kRequiredSpacingMinutes = 60;
inline constexpr std::uint32_t kRequiredSessionSegments = 4;
inline constexpr std::uint32_t kRequiredTotalSegments = 10;
inline constexpr std::uint32_t kAdvisedTotalSegments = 30;
inline constexpr double kRequiredComparisonSeconds = 60.0;
inline constexpr std::uint32_t kRequiredComparisonSegments = 20;

// The source labels comparison speech may carry.
inline constexpr std::string_view kConsentingPerson = "consenting-person";
inline constexpr std::string_view kPublicOrLicensed = "public-or-licensed";

struct VoiceSessionEvidence {
  std::optional<std::uint64_t> captured_at_epoch_seconds;
  std::string recording_identity;
  // Absent while the recording is stored whole and not yet prepared.
  std::optional<std::string> analyzer_version;
  std::uint32_t judgeable_segments = 0;
};

struct ComparisonSpeechEvidence {
  std::string source_label;
  std::string recording_identity;
  std::optional<std::string> analyzer_version;
  double judgeable_seconds = 0.0;
  std::uint32_t judgeable_segments = 0;
};

struct EnrollmentEvidence {
  std::vector<VoiceSessionEvidence> voice_sessions;
  std::vector<ComparisonSpeechEvidence> comparison_speech;
};

// Numbered in evaluation order; the number is part of the contract.
enum class ShortfallKind : std::uint8_t {
  CaptureTimeMissing = 0,
  TooFewSessions = 1,
  SessionsTooClose = 2,
  DuplicateSession = 3,
  SessionTooThin = 4,
  TooFewSegments = 5,
  ComparisonMissing = 6,
  ComparisonNotPermitted = 7,
  DuplicateComparison = 8,
  ComparisonTooShort = 9,
  ComparisonTooFewSegments = 10,
  MaterialPending = 11,
  MixedAnalyzerVersions = 12,
  AnalyzerVersionMismatch = 13,
};

// Kinds 0, 3, 7, 8, 12 and 13: something must be recorded again or setup restarted.
bool is_blocking(ShortfallKind kind);

// One shortfall with the values its sentence needs. Which fields a kind uses:
//  TooFewSessions: value = sessions recorded, required = 2
//  SessionsTooClose: value = whole minutes apart, required = 60
//  SessionTooThin: value = smallest session's segments, required = 4
//  TooFewSegments: value = total session segments, required = 10
//  ComparisonTooFewSegments: value = comparison segments, required = 20
//  ComparisonTooShort: seconds, required_seconds = 60.0
//  DuplicateSession, DuplicateComparison: text = the recording identity
//  ComparisonNotPermitted: text = the source label
//  MaterialPending: value = sessions not prepared, pending_comparisons
struct EnrollmentShortfall {
  ShortfallKind kind = ShortfallKind::CaptureTimeMissing;
  std::uint32_t value = 0;
  std::uint32_t required = 0;
  double seconds = 0.0;
  double required_seconds = 0.0;
  std::string text;
  std::uint32_t pending_comparisons = 0;

  // The sentence shown to the user for this shortfall.
  std::string sentence() const;

  friend bool operator==(const EnrollmentShortfall&, const EnrollmentShortfall&) = default;
};

// A non-blocking hint: where the evidence stands and what would be better.
struct EnrollmentAdvisory {
  std::uint32_t value = 0;
  std::uint32_t target = 0;
  friend bool operator==(const EnrollmentAdvisory&, const EnrollmentAdvisory&) = default;
};

enum class EnrollmentStatus : std::uint8_t {
  NoSessions = 0,
  OneSession = 1,
  SessionsIncomplete = 2,
  ComparisonNeeded = 3,
  Ready = 4,
  Blocked = 5,
};

inline constexpr std::array<std::string_view, 3> kEnrollmentNotices = {
    "Voice sessions are recorded by you, on this Mac. This build cannot record one yet.",
    "The options you review are measured from your own recordings; none is chosen in advance.",
    "Completing these steps does not approve a profile: the app runs its own final check again before anything "
    "is stored.",
};

struct EnrollmentGuidance {
  std::vector<EnrollmentShortfall> shortfalls;  // blocking ones first
  std::vector<EnrollmentAdvisory> advisories;
  std::optional<std::string> headline;  // the first shortfall's sentence
  EnrollmentStatus status = EnrollmentStatus::NoSessions;
  std::uint32_t session_count = 0;
  std::uint32_t sessions_pending = 0;
  std::uint32_t comparisons_pending = 0;
  double comparison_seconds = 0.0;  // permitted, counted recordings only
  std::uint32_t session_segments = 0;
  std::uint32_t comparison_segments = 0;
  std::array<std::string_view, 3> notices = kEnrollmentNotices;
};

// Evaluates the evidence; `expected_analyzer_version` is the version this
// build uses, when it has one.
EnrollmentGuidance evaluate_enrollment_evidence(const EnrollmentEvidence& evidence,
                                                const std::optional<std::string>& expected_analyzer_version);

}  // namespace session_core::enrollment_guidance

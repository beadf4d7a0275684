// The small records of one recording besides its audio: the attempt receipt
// (`attempt.json`, "capture-attempt/1"), the pause ledger with its
// "capture-pauses/1" document for the finalisation request, and the start
// journey's timing receipt (`capture-timing.json`, "capture-timing/1").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_receipts.hpp"
#include "command_records.hpp"
#include "json.hpp"

namespace desktop {

inline constexpr std::string_view kCaptureAttemptSchema = session_core::meeting::kCaptureAttemptSchema;
inline constexpr std::string_view kParticipantNoticeVersion = session_core::meeting::kParticipantNoticeVersion;
inline constexpr std::string_view kCapturePausesSchema = "capture-pauses/1";
inline constexpr std::string_view kCaptureTimingSchema = "capture-timing/1";
inline constexpr std::string_view kCaptureTimingFile = "capture-timing.json";
inline constexpr std::size_t kAttemptReceiptCap = 262144;
// 24 hours on the 16 kHz capture clock: the longest recording and offset.
inline constexpr std::uint64_t kMaxCaptureSamples = 1'382'400'000;
inline constexpr std::size_t kMaxPauseSpans = 64;

inline constexpr std::string_view kAttemptInvalidText = "capture attempt metadata is invalid";
inline constexpr std::string_view kTooManyPausesText =
    "the recording was paused more times than a receipt can record";
inline constexpr std::string_view kPauseOffsetText = "a pause offset is outside the supported range";

// `attempt.json`: written once, before anything else of the meeting but its
// directories.
struct CaptureAttemptReceipt {
  std::string schema{kCaptureAttemptSchema};
  std::string meeting_id;
  std::string attempt_id;
  std::uint64_t created_at_epoch_seconds = 0;
  std::string application_build_sha256;
  std::string participant_notice_version{kParticipantNoticeVersion};
  StartAttestation operator_attestation;
  std::string retention_policy_sha256;

  Json to_json() const;
  // Pretty, two-space indentation, keys in declared order, no final newline.
  std::expected<std::string, std::string> bytes() const;
  friend bool operator==(const CaptureAttemptReceipt&, const CaptureAttemptReceipt&) = default;
};

// Reads receipt bytes by session-core's parse_capture_attempt: all eight keys,
// each once, no other key, the attestation with exactly its three boolean
// keys. The error is the reader's message.
std::expected<CaptureAttemptReceipt, std::string> parse_attempt_receipt(std::string_view bytes);

// The content rules of session-core's attempt_matches_meeting (schema, meeting
// id, attempt id a UUID, lower-case build digest, notice version, three true
// flags, retention digest). "capture attempt metadata is invalid" otherwise.
std::expected<void, std::string> check_attempt_receipt(const CaptureAttemptReceipt& receipt,
                                                       std::string_view meeting_id,
                                                       std::string_view retention_policy_sha256);

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicDuration = std::chrono::steady_clock::duration;

// One closed pause, as offsets from the start of recording along the
// monotonic clock, pauses included.
struct PauseSpan {
  MonotonicDuration start{};
  MonotonicDuration end{};
  friend bool operator==(const PauseSpan&, const PauseSpan&) = default;
};

// The pause bookkeeping of one recording, owned by the capture task.
struct PauseLedger {
  std::vector<PauseSpan> spans;
  MonotonicDuration recorded{};
  MonotonicDuration paused_total{};
  std::optional<MonotonicInstant> recording_since;
  std::optional<MonotonicInstant> paused_since;

  // A ledger whose recording began at `began`.
  static PauseLedger started_at(MonotonicInstant began);

  // The helper acknowledged a pause; without a running stretch nothing changes.
  void begin_pause(MonotonicInstant now);
  // The helper acknowledged a resume; without an open pause nothing changes.
  void end_pause(MonotonicInstant now);
  // The recording stopped: an open pause closes at `now`.
  void finish(MonotonicInstant now);

  // The "capture-pauses/1" document of the spans; none when never paused.
  std::expected<std::optional<Json>, std::string> receipt() const;
};

// A duration on the 16 kHz clock, rounded half away from zero; none when it
// is infinite, not a number or above 24 hours of samples.
std::optional<std::uint64_t> duration_samples(MonotonicDuration duration);

namespace capture_timing {

// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t now_epoch_millis();

// Checks t0 <= t1 <= t2 <= t3 <= t4 and durably replaces
// `capture-timing.json` in the meeting directory (compact, no newline).
std::expected<void, std::string> write(const std::filesystem::path& meeting_dir, const JourneyTiming& journey,
                                       std::uint64_t t3, std::uint64_t t4, std::string_view app_version);

// The exact bytes `write` stores (after the order check).
std::expected<std::string, std::string> bytes(const JourneyTiming& journey, std::uint64_t t3, std::uint64_t t4,
                                              std::string_view app_version);

}  // namespace capture_timing

}  // namespace desktop

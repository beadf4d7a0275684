/*
 * Writes, reads and checks the attempt receipt by handing the key and content rules to
 * session-core's capture-attempt reader and matcher, copying fields between the desktop struct and
 * session-core's CaptureAttempt. PauseLedger is driven in order: started_at, then alternating
 * begin_pause and end_pause calls, then finish, then receipt. At any moment at most one of
 * recording_since and paused_since is set, and closed pauses become offsets from the start of
 * recording. duration_samples turns those offsets into 16 kHz sample counts, capped at
 * kMaxCaptureSamples. capture_timing checks that five millisecond checkpoints are in order and
 * stores them, with two derived spans, through durable_replace.
 */
#include "capture_records.hpp"

#include <cmath>
#include <limits>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "storage.hpp"
#include "uuid.hpp"

namespace desktop {

namespace json = session_core::json;

// The attestation is nested as its own object from its to_json; every other field is a flat key.
Json CaptureAttemptReceipt::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["meeting_id"] = meeting_id;
  out["attempt_id"] = attempt_id;
  out["created_at_epoch_seconds"] = created_at_epoch_seconds;
  out["application_build_sha256"] = application_build_sha256;
  out["participant_notice_version"] = participant_notice_version;
  out["operator_attestation"] = operator_attestation.to_json();
  out["retention_policy_sha256"] = retention_policy_sha256;
  return out;
}

// An encoder failure comes back as its message only; on success the text is moved out.
std::expected<std::string, std::string> CaptureAttemptReceipt::bytes() const {
  auto text = json::write_pretty(to_json());
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// Session-core does all key and type checks; this only copies fields, rebuilding the attestation
// from three flat booleans whose brace order must match StartAttestation's member order.
std::expected<CaptureAttemptReceipt, std::string> parse_attempt_receipt(std::string_view bytes) {
  auto read = session_core::meeting::parse_capture_attempt(bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  CaptureAttemptReceipt out;
  out.schema = std::move(read->schema);
  out.meeting_id = std::move(read->meeting_id);
  out.attempt_id = std::move(read->attempt_id);
  out.created_at_epoch_seconds = read->created_at_epoch_seconds;
  out.application_build_sha256 = std::move(read->application_build_sha256);
  out.participant_notice_version = std::move(read->participant_notice_version);
  out.operator_attestation = {read->participants_consented, read->headphones, read->operator_alone};
  out.retention_policy_sha256 = std::move(read->retention_policy_sha256);
  return out;
}

std::expected<void, std::string> check_attempt_receipt(const CaptureAttemptReceipt& receipt,
                                                       std::string_view meeting_id,
                                                       std::string_view retention_policy_sha256) {
  const auto& a = receipt.operator_attestation;
  // Positional aggregate initialisation: the order must follow session-core's CaptureAttempt
  // declaration, and since most fields are strings a reordering there would swap values without a
  // compile error.
  const session_core::meeting::CaptureAttempt stored{receipt.schema,
                                                     receipt.meeting_id,
                                                     receipt.attempt_id,
                                                     receipt.created_at_epoch_seconds,
                                                     receipt.application_build_sha256,
                                                     receipt.participant_notice_version,
                                                     a.participants_consented,
                                                     a.headphones,
                                                     a.operator_alone,
                                                     receipt.retention_policy_sha256};
  // The matcher answers only yes or no, so every content fault gets the same fixed text.
  if (!session_core::meeting::attempt_matches_meeting(stored, meeting_id, retention_policy_sha256)) {
    return std::unexpected(std::string(kAttemptInvalidText));
  }
  return {};
}

// --- Pause ledger -------------------------------------------------------------

PauseLedger PauseLedger::started_at(MonotonicInstant began) {
  // Only recording_since is set; spans, recorded and paused_total start empty or zero.
  PauseLedger ledger;
  ledger.recording_since = began;
  return ledger;
}

// Clearing recording_since and returning when it was empty makes a second pause, or a pause after
// finish, a no-op that also leaves paused_since unset. Example: began at 0 s, pause at 10 s gives
// recorded 10 s and paused_since 10 s.
void PauseLedger::begin_pause(MonotonicInstant now) {
  auto since = std::exchange(recording_since, std::nullopt);
  if (!since) return;
  recorded += now - *since;
  paused_since = now;
}

// The span's start is recorded plus paused_total, which is the offset from `began` with earlier
// pauses counted. Continuing the example: resume at 15 s gives span 10 to 15 s, paused_total 5 s;
// a pause at 30 s makes recorded 25 s, and a resume at 32 s gives span 30 to 32 s.
void PauseLedger::end_pause(MonotonicInstant now) {
  auto since = std::exchange(paused_since, std::nullopt);
  if (!since) return;
  const MonotonicDuration start = recorded + paused_total;
  const MonotonicDuration length = now - *since;
  spans.push_back(PauseSpan{start, start + length});
  paused_total += length;
  recording_since = now;
}

// end_pause sets recording_since again, so it is reset at once, otherwise the ledger would look
// like it was still running; a second finish changes nothing because both optionals are empty.
void PauseLedger::finish(MonotonicInstant now) {
  if (paused_since) {
    end_pause(now);
    recording_since.reset();
    return;
  }
  auto since = std::exchange(recording_since, std::nullopt);
  if (since) recorded += now - *since;
}

namespace {

// Samples of a duration in double precision, before any range check.
double raw_samples(MonotonicDuration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0) * 16000.0;
}

}  // namespace

// The comparison is strictly greater, so exactly 24 hours (86400 times 16000 = 1,382,400,000) is
// accepted. Negative durations are refused here too.
std::optional<std::uint64_t> duration_samples(MonotonicDuration duration) {
  const double samples = raw_samples(duration);
  if (!std::isfinite(samples) || samples > static_cast<double>(kMaxCaptureSamples) || samples < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(std::round(samples));
}

// Never paused is success with no document, which the caller sends as null. The span cap is
// checked before any conversion, and one out-of-range offset fails the whole receipt. Only closed
// spans appear, so finish must run first for an open pause to be included.
std::expected<std::optional<Json>, std::string> PauseLedger::receipt() const {
  if (spans.empty()) return std::optional<Json>{};
  if (spans.size() > kMaxPauseSpans) return std::unexpected(std::string(kTooManyPausesText));
  Json list = Json::array();
  for (const auto& span : spans) {
    auto paused = duration_samples(span.start);
    auto resumed = duration_samples(span.end);
    if (!paused || !resumed) return std::unexpected(std::string(kPauseOffsetText));
    Json entry = Json::object();
    entry["paused_at_samples"] = *paused;
    entry["resumed_at_samples"] = *resumed;
    list.push_back(std::move(entry));
  }
  Json document = Json::object();
  document["schema"] = std::string(kCapturePausesSchema);
  document["spans"] = std::move(list);
  return std::optional<Json>(std::move(document));
}

// --- Timing receipt -------------------------------------------------------------

namespace capture_timing {

std::uint64_t now_epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The system clock can be set before the epoch; such a reading is clamped to 0 rather than
  // wrapped into a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<std::string, std::string> bytes(const JourneyTiming& journey, std::uint64_t t3, std::uint64_t t4,
                                              std::string_view app_version) {
  const std::uint64_t t0 = journey.t0_epoch_ms, t1 = journey.t1_epoch_ms, t2 = journey.t2_epoch_ms;
  // The order check keeps the unsigned subtractions below from wrapping; equal checkpoints pass.
  // Example: t0 1000, t2 4000, t4 4500 gives operator_span_ms 3000 and app_span_ms 500.
  if (!(t0 <= t1 && t1 <= t2 && t2 <= t3 && t3 <= t4)) {
    return std::unexpected(std::string("capture-timing receipt rejected: checkpoints are not in order"));
  }
  Json record = Json::object();
  record["schema"] = std::string(kCaptureTimingSchema);
  record["t0_epoch_ms"] = t0;
  record["t1_epoch_ms"] = t1;
  record["t2_epoch_ms"] = t2;
  record["t3_epoch_ms"] = t3;
  record["t4_epoch_ms"] = t4;
  record["operator_span_ms"] = t2 - t0;
  record["app_span_ms"] = t4 - t2;
  record["app_version"] = std::string(app_version);
  auto text = json::write_compact(record);
  if (!text) return std::unexpected(std::string("capture-timing receipt could not be encoded"));
  return std::move(*text);
}

std::expected<void, std::string> write(const std::filesystem::path& meeting_dir, const JourneyTiming& journey,
                                       std::uint64_t t3, std::uint64_t t4, std::string_view app_version) {
  auto text = bytes(journey, t3, t4, app_version);
  if (!text) return std::unexpected(text.error());
  // Any storage failure is reported with one fixed text; the file is replaced as a whole, never
  // appended.
  if (!session_core::storage::durable_replace(meeting_dir / kCaptureTimingFile, *text)) {
    return std::unexpected(std::string("capture-timing receipt could not be saved"));
  }
  return {};
}

}  // namespace capture_timing

}  // namespace desktop

/*
 * Turns a meeting's capture receipt into three verdicts for display: its pause history, what the
 * microphone-signal quality evidence says, and whether a microphone identity was recorded. Each
 * project_ function first checks which artifacts the record holds. It then calls read_receipt,
 * which reads the receipt once through its recorded digest and, for quality and device, also
 * checks the digest of the retained microphone recording. Digest, read and parse failures come
 * back as MeetingError. Once the receipt parses, content that breaks a rule makes read_pauses,
 * read_quality or microphone_identified return nothing or false, and the caller answers with a
 * fixed cautious projection. Calls share no state apart from the function-local empty reference in
 * retained_microphone.
 */
#include "capture_quality.hpp"

#include <utf8proc.h>

#include <array>
#include <limits>

#include "capture_receipts.hpp"
#include "meeting_title.hpp"

namespace session_core::capture_quality {
namespace {

using json::Json;
using meeting::ArtifactRef;

// is_session_receipt requires this schema name. A receipt under any other schema, such as an
// interruption receipt, gets a cautious projection rather than an error.
constexpr std::string_view kReceiptSchema = "capture-session/2";
constexpr std::string_view kQualitySchema = "capture-quality/1";
constexpr std::string_view kMicrophoneSchema = "capture-microphone/1";
constexpr std::string_view kPausesSchema = "capture-pauses/1";
// Upper bound on the pause list. A longer list makes read_pauses treat the whole section as
// unverifiable rather than cut it short.
constexpr std::size_t kMaximumPauseSpans = 64;
// Pause offsets are divided by this to get whole seconds, rounding down.
constexpr std::uint64_t kSamplesPerSecond = 16000;  // the capture clock

// Goes with state "available". The two messages below go with "unavailable" when the receipt, or
// the retained microphone audio, is missing.
constexpr std::string_view kQualityAvailableMessage =
    "Recording-quality evidence describes the retained microphone signal; it is guidance, not a "
    "capture-integrity verdict.";
constexpr std::string_view kNoReceiptQualityMessage =
    "Recording-quality evidence is unavailable for this meeting.";
constexpr std::string_view kNoAudioQualityMessage =
    "Recording-quality evidence cannot be verified without retained microphone audio.";
// Placed in nextAction for every "unknown" device verdict built here. The "identified" verdict
// carries none.
constexpr std::string_view kNextAction = "check-audio-input";

// One row per quality observation: the key it has under the receipt's "observations" object, the
// label it gets in the output, and the fixed message for each of the three accepted statuses.
struct ObservationKind {
  std::string_view member;  // in the receipt
  std::string_view kind;    // in the output
  std::string_view observed;
  std::string_view not_observed;
  std::string_view unknown;
};

// The order of this table is the order of the output observations, whatever order the receipt's
// keys have.
constexpr std::array<ObservationKind, 4> kObservationKinds{{
    {"silence", "silence", "The microphone recording may be mostly silent.",
     "The microphone recording contains measurable signal.",
     "Murlo could not assess whether the microphone recording is silent."},
    {"clipping", "clipping", "The microphone signal may be clipped.",
     "No material microphone clipping was observed.", "Murlo could not assess microphone clipping."},
    {"low_input", "low-input", "The microphone level may be too low.",
     "The microphone level cleared the low-input floor.",
     "Murlo could not assess the microphone input level."},
    {"background_noise", "background-noise",
     "Steady background sound may reduce transcription quality.",
     "No material steady background sound was observed.",
     "Murlo could not assess steady background sound."},
}};

// A JSON integer of 0 or more (a fraction or a negative number is not).
std::optional<std::uint64_t> unsigned_integer(const Json& value) {
  // The unsigned form is tested first, so a value above the signed 64-bit range is never read
  // through the signed getter. A signed value is accepted only when it is 0 or more, so 5 gives 5
  // and -1 gives nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// False when the key is missing, holds a non-string, or differs from expected in any byte. The
// comparison is exact, with no folding of case or space.
bool has_string(const Json& object, std::string_view key, std::string_view expected) {
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Only whether require_keys succeeded is kept and its error text is dropped, because callers here
// answer a broken section with a fixed verdict, not with a message.
bool keys_fit(const Json& object, std::initializer_list<std::string_view> required,
              std::initializer_list<std::string_view> optional = {}) {
  return json::require_keys(object, required, optional).has_value();
}

// Walks the text one UTF-8 code point at a time and stops at the first one that meeting_title does
// not call white space. An empty string, or one made only of white space, gives false.
bool has_non_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) return true;  // not white space, whatever it is
    if (!meeting_title::is_white_space(static_cast<char32_t>(cp))) return true;
    p += used;
    left -= used;
  }
  return false;
}

// The microphone recording as far as these projections are concerned: audio
// that is being deleted or was released is treated as absent, even though its
// reference stays in the record.
const std::optional<ArtifactRef>& retained_microphone(const MeetingRecord& record) {
  // The empty optional is a function-local static, so both branches can return a reference that
  // outlives the call. In every other state the record's own microphone reference is returned, and
  // it may itself be empty.
  static const std::optional<ArtifactRef> none;
  const auto state = record.retention.state;
  if (state == meeting::AudioState::Deleting || state == meeting::AudioState::Released) return none;
  return record.artifacts.microphone_audio;
}

// The receipt's bytes, read once and checked against the record's digest.
// `also_verify` is checked after the receipt's digest and before its size, the
// order in which the receipt would be verified, the recording verified and the
// receipt then read.
std::expected<Json, MeetingError> read_receipt(const std::filesystem::path& meeting_dir,
                                               const ArtifactRef& receipt,
                                               const std::optional<ArtifactRef>& also_verify) {
  // Nothing is returned unless the receipt's bytes match the digest the record holds for it.
  auto read = meeting::read_verified_artifact(meeting_dir, receipt, meeting::kCaptureReceiptCap);
  if (!read) return std::unexpected(read.error());
  if (also_verify) {
    if (auto ok = meeting::verify_artifact_ref(meeting_dir, *also_verify); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (read->over_cap(meeting::kCaptureReceiptCap)) {
    return std::unexpected(MeetingError::invalid_storage());
  }
  // A receipt whose digest matches but which is not strict JSON surfaces as a MeetingError, not as
  // a cautious projection.
  auto value = json::parse_strict(read->bytes);
  if (!value) return std::unexpected(MeetingError::from_json(value.error()));
  return std::move(*value);
}

// Only the top-level schema is checked here. The callers look up the sections they need one by
// one, so the other members of the root are not examined.
bool is_session_receipt(const Json& root) {
  return root.is_object() && has_string(root, "schema", kReceiptSchema);
}

// The pause section, or nothing when it breaks a rule.
std::optional<CapturePauseProjection> read_pauses(const Json& section) {
  // A rule broken anywhere below discards the whole section, so a partial count or total is never
  // reported.
  if (!section.is_object() || !keys_fit(section, {"schema", "spans"})) return std::nullopt;
  if (!has_string(section, "schema", kPausesSchema)) return std::nullopt;
  const Json& spans = section.at("spans");
  if (!spans.is_array() || spans.size() > kMaximumPauseSpans) return std::nullopt;
  std::uint64_t total = 0;
  // Spans must come in time order. A pause may start exactly at the previous resume but not before
  // it: {0,100} then {100,200} is accepted, while {0,100} then {50,200} is refused.
  std::optional<std::uint64_t> previous_resume;
  for (const Json& span : spans) {
    if (!span.is_object() || !keys_fit(span, {"paused_at_samples", "resumed_at_samples"})) {
      return std::nullopt;
    }
    const auto paused = unsigned_integer(span.at("paused_at_samples"));
    const auto resumed = unsigned_integer(span.at("resumed_at_samples"));
    // A missing or non-integer offset is refused, and so is a span whose resume is not after its
    // pause.
    if (!paused || !resumed || *resumed <= *paused) return std::nullopt;
    if (previous_resume && *paused < *previous_resume) return std::nullopt;
    const std::uint64_t length = *resumed - *paused;
    // Checks for wrapping past the 64-bit maximum before adding, so huge offsets make the section
    // unverifiable instead of producing a small wrong total.
    if (total > std::numeric_limits<std::uint64_t>::max() - length) return std::nullopt;
    total += length;
    previous_resume = resumed;
  }
  // An empty list is accepted and means not paused, the same verdict as a missing or null section.
  if (spans.empty()) return CapturePauseProjection::not_paused();
  const std::uint64_t count = spans.size();
  // Seconds round down. Spans {0,16000} and {32000,56000} give 40000 samples, which is 2 seconds,
  // so the message reads "paused 2 times, for 0:02 in total".
  const std::uint64_t seconds = total / kSamplesPerSecond;
  // Count and wording agree: one span gives "1 time" and "that gap", and any other count gives
  // "times" and "those gaps".
  const bool one = count == 1;
  std::string message = "Recording was paused " + std::to_string(count) + (one ? " time" : " times") +
                        ", for " + clock_label(seconds) + " in total. Nothing was captured during " +
                        (one ? "that gap." : "those gaps.");
  return CapturePauseProjection{"paused", count, seconds, std::move(message)};
}

// The four observations, or nothing when the quality section breaks a rule.
std::optional<std::vector<CaptureQualityObservation>> read_quality(const Json& section,
                                                                   const ArtifactRef& microphone) {
  // The optional "metrics" member, at this level and inside each entry, is never read. Only each
  // observation's status reaches the output.
  if (!section.is_object() || !keys_fit(section, {"schema", "source", "observations"}, {"metrics"})) {
    return std::nullopt;
  }
  if (!has_string(section, "schema", kQualitySchema)) return std::nullopt;
  const Json& source = section.at("source");
  if (!source.is_object() || !keys_fit(source, {"leg", "artifact", "sha256"}, {"samples"})) {
    return std::nullopt;
  }
  // The evidence must name the microphone leg and file, and its digest must equal the record's
  // retained microphone digest. Evidence computed over other audio is therefore treated as
  // unverifiable.
  if (!has_string(source, "leg", "mic") || !has_string(source, "artifact", "mic.wav") ||
      !has_string(source, "sha256", microphone.sha256)) {
    return std::nullopt;
  }
  const Json& observations = section.at("observations");
  // All four observation keys are required, so a receipt lacking any one of them yields no
  // observations at all rather than a partial list.
  if (!observations.is_object() ||
      !keys_fit(observations, {"silence", "clipping", "low_input", "background_noise"})) {
    return std::nullopt;
  }
  std::vector<CaptureQualityObservation> out;
  for (const ObservationKind& kind : kObservationKinds) {
    const Json& entry = observations.at(std::string(kind.member));
    if (!entry.is_object() || !keys_fit(entry, {"status"}, {"detail", "metrics"})) return std::nullopt;
    const Json& status = entry.at("status");
    if (!status.is_string()) return std::nullopt;
    const auto& text = status.get_ref<const std::string&>();
    // Receipt statuses use underscores and output statuses use hyphens. Any other string,
    // including a differently cased one, rejects the whole section.
    if (text == "observed") {
      out.push_back({std::string(kind.kind), "observed", std::string(kind.observed)});
    } else if (text == "not_observed") {
      out.push_back({std::string(kind.kind), "not-observed", std::string(kind.not_observed)});
    } else if (text == "unknown") {
      out.push_back({std::string(kind.kind), "unknown", std::string(kind.unknown)});
    } else {
      return std::nullopt;
    }
  }
  // On success the vector holds exactly four entries, one per row of kObservationKinds.
  return out;
}

// True only when the section has the expected schema, an integer index of 0 or more, and a name
// with at least one character that is not white space. If hostapi is present, it too must be an
// integer of 0 or more.
bool microphone_identified(const Json& section) {
  if (!section.is_object() || !keys_fit(section, {"schema", "index", "name"}, {"hostapi"})) {
    return false;
  }
  if (!has_string(section, "schema", kMicrophoneSchema)) return false;
  // Only the form of the index is checked; its value is not used.
  if (!unsigned_integer(section.at("index"))) return false;
  if (auto hostapi = section.find("hostapi"); hostapi != section.end() && !unsigned_integer(*hostapi)) {
    return false;
  }
  const Json& name = section.at("name");
  return name.is_string() && has_non_white_space(name.get_ref<const std::string&>());
}

}  // namespace

// ---------------------------------------------------------------------------
// Fixed projections and JSON forms

CapturePauseProjection CapturePauseProjection::unchecked() {
  // Shares the "unavailable" state with malformed_pause_projection, so only the message tells a
  // missing receipt from a pause section that broke a rule.
  return {"unavailable", 0, 0, "Murlo could not check whether this recording was paused."};
}

CapturePauseProjection CapturePauseProjection::not_paused() {
  return {"not-paused", 0, 0, "Recording was not paused during this meeting."};
}

CapturePauseProjection malformed_pause_projection() {
  return {"unavailable", 0, 0, "Murlo could not verify whether this recording was paused."};
}

// Keys follow the header's camelCase JSON form. Count and seconds are written as numbers.
json::Json CapturePauseProjection::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["count"] = count;
  out["totalPausedSeconds"] = total_paused_seconds;
  out["message"] = message;
  return out;
}

json::Json CaptureQualityObservation::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["status"] = status;
  out["message"] = message;
  return out;
}

// Used when a session receipt has no "quality" member at all, as opposed to one that is present
// but breaks a rule.
CaptureQualityProjection CaptureQualityProjection::unavailable() {
  return {"unavailable", {}, "This meeting predates persisted recording-quality evidence."};
}

CaptureQualityProjection malformed_projection() {
  return {"unavailable", {}, "Recording-quality evidence is present but could not be verified."};
}

json::Json CaptureQualityProjection::to_json() const {
  Json list = Json::array();
  // Observations keep their stored order, so an "available" projection lists silence, clipping,
  // low-input and background-noise in that order.
  for (const auto& observation : observations) list.push_back(observation.to_json());
  Json out = Json::object();
  out["state"] = state;
  out["observations"] = std::move(list);
  out["message"] = message;
  return out;
}

RecordingDeviceProjection unknown_device_projection() {
  return {"unknown", "Murlo could not verify that a microphone identity was recorded for this meeting.",
          std::string(kNextAction)};
}

json::Json RecordingDeviceProjection::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["message"] = message;
  // When next_action is empty, the key is left out rather than written as null.
  if (next_action) out["nextAction"] = *next_action;
  return out;
}

// Minutes are not folded into hours and only the seconds are padded: 9 gives "0:09", and 7325
// gives "122:05".
std::string clock_label(std::uint64_t seconds) {
  const std::uint64_t rest = seconds % 60;
  return std::to_string(seconds / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

// ---------------------------------------------------------------------------
// Projections

std::expected<CapturePauseProjection, MeetingError> project_capture_pauses(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record) {
  const auto& receipt = record.artifacts.capture_session;
  // A meeting without a receipt is not an error; it gets the "could not check" verdict.
  if (!receipt) return CapturePauseProjection::unchecked();
  // No microphone reference is passed, so the pause verdict does not depend on the audio still
  // being retained.
  auto root = read_receipt(meeting_dir, *receipt, std::nullopt);
  // A digest mismatch, a read failure or invalid JSON is passed up as an error rather than turned
  // into a verdict.
  if (!root) return std::unexpected(root.error());
  if (!is_session_receipt(*root)) return malformed_pause_projection();
  auto section = root->find("pauses");
  if (section == root->end() || section->is_null()) return CapturePauseProjection::not_paused();
  // A section that is present but breaks a rule never becomes an error, only the malformed
  // "unavailable" verdict.
  return read_pauses(*section).value_or(malformed_pause_projection());
}

std::expected<CaptureQualityProjection, MeetingError> project_capture_quality(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record) {
  const auto& receipt = record.artifacts.capture_session;
  // The missing-receipt case and the missing-or-unretained-audio case each get their own message,
  // and both are decided before any file is opened.
  if (!receipt) return CaptureQualityProjection{"unavailable", {}, std::string(kNoReceiptQualityMessage)};
  const auto& microphone = retained_microphone(record);
  if (!microphone) return CaptureQualityProjection{"unavailable", {}, std::string(kNoAudioQualityMessage)};
  // Passing the microphone makes read_receipt also check the recording's digest, so quality
  // evidence is reported only while the audio it describes still matches the record.
  auto root = read_receipt(meeting_dir, *receipt, microphone);
  if (!root) return std::unexpected(root.error());
  if (!is_session_receipt(*root)) return malformed_projection();
  auto section = root->find("quality");
  if (section == root->end()) return CaptureQualityProjection::unavailable();
  auto observations = read_quality(*section, *microphone);
  if (!observations) return malformed_projection();
  return CaptureQualityProjection{"available", std::move(*observations),
                                  std::string(kQualityAvailableMessage)};
}

std::expected<RecordingDeviceProjection, MeetingError> project_recording_device(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record) {
  const auto& receipt = record.artifacts.capture_session;
  const auto& microphone = retained_microphone(record);
  // Unlike the quality projection, this does not tell a missing receipt from missing audio. Both
  // give the generic unknown verdict with its next action.
  if (!receipt || !microphone) return unknown_device_projection();
  auto root = read_receipt(meeting_dir, *receipt, microphone);
  if (!root) return std::unexpected(root.error());
  // A receipt under another schema is not reported as malformed here, just as unknown.
  if (!is_session_receipt(*root)) return unknown_device_projection();
  auto section = root->find("microphone");
  if (section == root->end()) {
    return RecordingDeviceProjection{"unknown",
                                     "This meeting predates persisted recording-device evidence.",
                                     std::string(kNextAction)};
  }
  // Only the form of the section decides the verdict. The name and index are never shown, and the
  // message makes no claim about which device was used.
  if (!microphone_identified(*section)) return unknown_device_projection();
  return RecordingDeviceProjection{
      "identified",
      "Murlo verified that a microphone identity was recorded for this meeting. This does not "
      "confirm it was the audio input you intended to use.",
      std::nullopt};
}

}  // namespace session_core::capture_quality

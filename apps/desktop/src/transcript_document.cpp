/*
 * Reads a stored transcript in two stages. read_transcript_document strictly parses the bytes,
 * checks the set of top-level keys, and fills a TranscriptDocument through small readers, each of
 * which stops at the first missing or wrongly typed key. parse_transcript_projection_with then
 * checks the schema, the attribution, the turn count and each turn. It turns gated turns that were
 * not restored into text-less withheld turns, and builds the warnings from the voiceprint report,
 * the attribution and the withheld count. The to_json methods give the JSON sent to the pages.
 */
#include "transcript_document.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace desktop {
namespace {

using session_core::json::Json;
using session_core::json::JsonError;

// Each reader returns as soon as one step fails, so the first bad key in reading order decides the
// message the caller sees.
template <typename T>
using Read = std::expected<T, std::string>;

// For example, type_error("start", "a number") gives: invalid type for key "start": expected a
// number.
std::unexpected<std::string> type_error(std::string_view key, std::string_view expected) {
  return std::unexpected("invalid type for key \"" + std::string(key) + "\": expected " +
                         std::string(expected));
}

// The pointer refers into `object` and is only usable while that value lives; nullptr means the
// key is absent.
const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A key that is present with the value null counts as present here, so required_string and
// required_number reject it as a wrong type, not as a missing key.
Read<const Json*> required(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::unexpected("missing key \"" + std::string(key) + "\"");
  return value;
}

Read<std::string> required_string(const Json& object, std::string_view key) {
  auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return type_error(key, "a string");
  return (*value)->get<std::string>();
}

Read<double> required_number(const Json& object, std::string_view key) {
  auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) return type_error(key, "a number");
  return (*value)->get<double>();
}

// Absent and null both read as std::nullopt.
Read<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  // Absent keys and null both read as empty, and any other value that is not a string fails the
  // whole read.
  const Json* value = find(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return type_error(key, "a string or null");
  return std::optional<std::string>(value->get<std::string>());
}

Read<std::optional<double>> optional_number(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (!value->is_number()) return type_error(key, "a number or null");
  return std::optional<double>(value->get<double>());
}

Read<std::optional<bool>> optional_bool(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return type_error(key, "a boolean or null");
  return std::optional<bool>(value->get<bool>());
}

// Unlike the optional readers, null is refused here; only an absent key falls back to false.
Read<bool> defaulted_bool(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) return type_error(key, "a boolean");
  return value->get<bool>();
}

// Accepts an unsigned integer up to 4294967295 or a signed integer equal to zero; 4294967296, -1
// and 3.0 all fail with the same message.
Read<std::optional<std::uint32_t>> optional_u32(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>();
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) {
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
    }
  } else if (value->is_number_integer() && value->get<std::int64_t>() == 0) {
    return std::optional<std::uint32_t>(0u);
  }
  return type_error(key, "an integer from 0 to 4294967295 or null");
}

// Unknown keys are ignored inside the report.
Read<VoiceprintReport> read_voiceprint(const Json& object) {
  VoiceprintReport report;
  auto applied = defaulted_bool(object, "applied");
  if (!applied) return std::unexpected(applied.error());
  auto persistent = defaulted_bool(object, "persistent_other");
  if (!persistent) return std::unexpected(persistent.error());
  auto rejected = optional_number(object, "rejected_seconds");
  if (!rejected) return std::unexpected(rejected.error());
  auto share = optional_number(object, "coherent_share");
  if (!share) return std::unexpected(share.error());
  auto frr = optional_number(object, "measured_frr");
  if (!frr) return std::unexpected(frr.error());
  auto sittings = optional_u32(object, "n_sittings");
  if (!sittings) return std::unexpected(sittings.error());
  report.applied = *applied;
  report.persistent_other = *persistent;
  report.rejected_seconds = *rejected;
  report.coherent_share = *share;
  report.measured_frr = *frr;
  report.n_sittings = *sittings;
  return report;
}

Read<TranscriptInputTurn> read_turn(const Json& value) {
  // The key check runs before any type check, so an unknown key is reported even when another key
  // has a bad value; bounds such as text length are left to turn_is_valid.
  if (!value.is_object()) return std::unexpected(std::string("invalid type for a turn: expected an object"));
  if (auto keys = session_core::json::require_keys(
          value, {"start", "end", "text"}, {"speaker", "gated", "gate_score", "gate_reason"});
      !keys) {
    return std::unexpected(keys.error().message);
  }
  TranscriptInputTurn turn;
  auto start = required_number(value, "start");
  if (!start) return std::unexpected(start.error());
  auto end = required_number(value, "end");
  if (!end) return std::unexpected(end.error());
  auto speaker = optional_string(value, "speaker");
  if (!speaker) return std::unexpected(speaker.error());
  auto text = required_string(value, "text");
  if (!text) return std::unexpected(text.error());
  auto gated = optional_bool(value, "gated");
  if (!gated) return std::unexpected(gated.error());
  auto score = optional_number(value, "gate_score");
  if (!score) return std::unexpected(score.error());
  auto reason = optional_string(value, "gate_reason");
  if (!reason) return std::unexpected(reason.error());
  turn.start = *start;
  turn.end = *end;
  turn.speaker = std::move(*speaker);
  turn.text = std::move(*text);
  turn.gated = *gated;
  turn.gate_score = *score;
  turn.gate_reason = std::move(*reason);
  return turn;
}

// printf rounds the exact binary value to the nearest whole number, an exact
// half to even.
std::string whole_half_even(double value) {
  // %.0f of any finite double has at most 309 digits plus a sign, so the 512-byte buffer holds it;
  // callers only pass values that is_presentable or is_fraction has bounded.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

// std::round sends halves away from zero, so 2.5 prints as "3" here but as "2" through
// whole_half_even.
std::string whole_half_away(double value) { return whole_half_even(std::round(value)); }

// Empty, NaN, infinite, zero and negative values are all false.
bool finite_positive(const std::optional<double>& value) {
  return value && std::isfinite(*value) && *value > 0;
}

// A stored report is outside input: a share above one would read as "750%",
// a huge product as "inf" or as digits no count of seconds can have.
bool is_fraction(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }
// For example, rejected_seconds 1e300 with share 0.5 fails this test, so the seconds detail is
// dropped while the warning itself is kept.
bool is_presentable(double value) { return std::isfinite(value) && std::fabs(value) < 9007199254740992.0; }

// Warnings come in a fixed order: the repeated-voice warning, missing speaker labels, the withheld
// count, then the threshold note.
std::vector<std::string> build_warnings(const TranscriptDocument& document,
                                        TranscriptAttribution attribution,
                                        std::uint64_t withheld_count) {
  std::vector<std::string> warnings;
  const auto& voiceprint = document.voiceprint;
  if (voiceprint && voiceprint->applied && voiceprint->persistent_other) {
    std::string detail;
    // With rejected_seconds 120 and coherent_share 0.25, the detail reads "About 30 seconds of it
    // were withheld — 25% of everything the check dropped."
    if (finite_positive(voiceprint->rejected_seconds) && finite_positive(voiceprint->coherent_share) &&
        is_fraction(*voiceprint->coherent_share) &&
        is_presentable(*voiceprint->rejected_seconds * *voiceprint->coherent_share)) {
      const double share = *voiceprint->coherent_share;
      detail = " About " + whole_half_away(*voiceprint->rejected_seconds * share) +
               " seconds of it were withheld — " + whole_half_even(share * 100) +
               "% of everything the check dropped.";
    }
    warnings.push_back(
        "The withheld speech keeps returning as one voice, which is what it looks like when someone "
        "next to you is being removed from this record." +
        detail + " Restore any turn that should be here — this meeting cannot be re-run.");
  }
  if (attribution == TranscriptAttribution::None) {
    warnings.emplace_back("Speaker labels are unavailable because the channel split could not be trusted.");
  }
  // withheld_count counts only gated turns that were not restored, so restoring every gated turn
  // removes this warning.
  if (withheld_count > 0) {
    warnings.push_back("The voice check withheld " + std::to_string(withheld_count) +
                       " microphone segment(s); review the retained capture if words appear missing.");
  }
  if (voiceprint && voiceprint->applied) {
    std::string detail;
    // With measured_frr 0.25 and n_sittings 3, the detail reads "It was set from 3 enrolment
    // sitting(s), where it withheld 25% of your own speech."; a sittings count of 0 drops the
    // detail.
    if (voiceprint->measured_frr && is_fraction(*voiceprint->measured_frr) && voiceprint->n_sittings &&
        *voiceprint->n_sittings != 0) {
      detail = " It was set from " + std::to_string(*voiceprint->n_sittings) +
               " enrolment sitting(s), where it withheld " +
               whole_half_even(*voiceprint->measured_frr * 100) + "% of your own speech.";
    }
    warnings.push_back(
        "The voice check's threshold was measured on your enrolment recordings, not on meeting audio." +
        detail);
  }
  return warnings;
}

// An absent text is written as JSON null, not left out, so every page object has the same keys.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::expected<TranscriptDocument, std::string> read_transcript_document(std::string_view bytes) {
  // The depth limit is applied while parsing, before bleed or capture_health are copied or walked.
  auto parsed = session_core::json::parse_strict(bytes, {.max_depth = kTranscriptMaxDepth});
  if (!parsed) return std::unexpected(parsed.error().message);
  const Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(std::string("invalid type for the transcript: expected an object"));
  if (auto keys = session_core::json::require_keys(
          root, {"schema", "source", "attribution", "capture_health", "turns"}, {"bleed", "voiceprint"});
      !keys) {
    return std::unexpected(keys.error().message);
  }
  TranscriptDocument document;
  auto schema = required_string(root, "schema");
  if (!schema) return std::unexpected(schema.error());
  auto source = required_string(root, "source");
  if (!source) return std::unexpected(source.error());
  auto attribution = required_string(root, "attribution");
  if (!attribution) return std::unexpected(attribution.error());
  document.schema = std::move(*schema);
  document.source = std::move(*source);
  document.attribution = std::move(*attribution);
  // bleed is copied as it is, of any type; when it is absent the field keeps its default value.
  if (const Json* bleed = find(root, "bleed")) document.bleed = *bleed;
  // A voiceprint that is null is treated like an absent one and leaves document.voiceprint empty.
  if (const Json* voiceprint = find(root, "voiceprint"); voiceprint && !voiceprint->is_null()) {
    if (!voiceprint->is_object()) return type_error("voiceprint", "an object or null");
    auto report = read_voiceprint(*voiceprint);
    if (!report) return std::unexpected(report.error());
    document.voiceprint = *report;
  }
  // These dereferences rely on require_keys having already rejected any document without
  // "capture_health" or "turns".
  document.capture_health = *find(root, "capture_health");
  const Json& turns = *find(root, "turns");
  if (!turns.is_array()) return type_error("turns", "an array");
  document.turns.reserve(turns.size());
  for (const Json& value : turns) {
    auto turn = read_turn(value);
    if (!turn) return std::unexpected(turn.error());
    document.turns.push_back(std::move(*turn));
  }
  return document;
}

// end is not written, and a start that is not finite is written as null.
Json TranscriptTurn::to_json() const {
  Json out = Json::object();
  out["sourceTurnIndex"] = source_turn_index;
  out["sourceSpeaker"] = optional_text(source_speaker);
  out["speaker"] = optional_text(speaker);
  out["speakerCorrected"] = speaker_corrected;
  out["start"] = std::isfinite(start) ? Json(start) : Json(nullptr);
  out["text"] = text;
  out["withheld"] = withheld;
  return out;
}

Json RetryTranscriptProjection::to_json() const {
  Json out = Json::object();
  Json list = Json::array();
  for (const auto& turn : turns) list.push_back(turn.to_json());
  out["turns"] = std::move(list);
  Json texts = Json::array();
  for (const auto& warning : warnings) texts.push_back(warning);
  out["warnings"] = std::move(texts);
  return out;
}

// Reads the document first, so JSON and key errors come back as the reader's own text; the
// projection's own failures use the fixed texts from the header.
std::expected<RetryTranscriptProjection, std::string> parse_transcript_projection_with(
    std::string_view bytes, const std::optional<RestoredTurnIndices>& restored) {
  auto read = read_transcript_document(bytes);
  if (!read) return std::unexpected(read.error());
  TranscriptDocument& document = *read;

  // A wrong schema, an unknown attribution and too many turns all give the same kSchemaInvalid
  // text.
  if (document.schema != kCaptureTranscriptSchema) return std::unexpected(std::string(kSchemaInvalid));
  TranscriptAttribution attribution;
  if (document.attribution == "channel") {
    attribution = TranscriptAttribution::Channel;
  } else if (document.attribution == "none") {
    attribution = TranscriptAttribution::None;
  } else {
    return std::unexpected(std::string(kSchemaInvalid));
  }
  if (document.turns.size() > kMaxTranscriptTurns) return std::unexpected(std::string(kSchemaInvalid));

  RetryTranscriptProjection projection;
  projection.turns.reserve(document.turns.size());
  std::uint64_t withheld_count = 0;
  for (std::size_t i = 0; i < document.turns.size(); ++i) {
    TranscriptInputTurn& input = document.turns[i];
    // The channel flag makes turn_is_valid apply the Me/Them speaker rules only to "channel"
    // documents.
    if (!session_core::capture_transcript::turn_is_valid(input, attribution == TranscriptAttribution::Channel)) {
      return std::unexpected(std::string(kTurnInvalid));
    }
    // The cast cannot lose bits because the count was already checked against kMaxTranscriptTurns.
    const auto index = static_cast<std::uint32_t>(i);  // at most 20000 turns
    const bool gated = input.gated.value_or(false);
    // With no restored set, no turn counts as restored, so every gated turn is withheld.
    const bool is_restored = restored && restored->contains(index);
    // Restoring a turn that was never gated fails the whole projection rather than being skipped.
    if (is_restored && !gated) return std::unexpected(std::string(kRestoredTurnNotWithheld));

    TranscriptTurn turn;
    turn.start = input.start;
    turn.end = input.end;
    turn.source_turn_index = index;
    // A withheld turn keeps its index, start and end but gets no text and no speaker, so the pages
    // can show where speech was held back.
    if (gated && !is_restored) {
      turn.withheld = true;
      ++withheld_count;
    } else {
      turn.text = std::move(input.text);
      // Under "none", a stored speaker is dropped and both speaker fields stay empty; under
      // "channel", speaker and source_speaker start out equal, with speaker_corrected false.
      if (attribution == TranscriptAttribution::Channel) {
        turn.source_speaker = input.speaker;
        turn.speaker = input.speaker;
      }
    }
    projection.turns.push_back(std::move(turn));
  }
  // Warnings are built after every turn has passed, so a failed projection never carries partial
  // warnings.
  projection.warnings = build_warnings(document, attribution, withheld_count);
  return projection;
}

}  // namespace desktop

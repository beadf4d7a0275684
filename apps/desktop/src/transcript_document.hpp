// The stored transcript "capture-transcript/1" and the presented turns the
// pages show for it.
//
// A meeting's transcript lies in its meeting directory as
// `transcript/<sha256>.json`, named by the SHA-256 of its own bytes. The
// transcription worker writes it; the desktop never composes or edits one.
//
// CONTRACT FOR WRITERS (the worker, its stand-ins and test fixtures). A
// document is accepted exactly when `parse_transcript_projection_with(bytes,
// std::nullopt)` succeeds. Spelled out:
//  - one JSON object in UTF-8, nothing but white space after it, no key twice,
//    no key outside the lists below, nesting at most kTranscriptMaxDepth deep;
//  - top level: "schema" = "capture-transcript/1" (string, required);
//    "source" (string, required, free text); "attribution" = "channel" or
//    "none" (string, required); "bleed" (any value, optional);
//    "voiceprint" (object or null, optional; see VoiceprintReport, unknown keys
//    inside it are ignored); "capture_health" (any value, required);
//    "turns" (array of at most 20000 turn objects, required);
//  - a turn: "start", "end" (numbers, finite, 0 <= start <= end, required);
//    "text" (string of at most 100000 bytes, required); "speaker" (string of
//    at most 256 bytes, or null, optional; under "channel" exactly "Me" for
//    the microphone or "Them" for system audio); "gated" (boolean or null,
//    optional); "gate_score" (number or null) and "gate_reason" (string or
//    null), optional, non-null only when "gated" is true; under "channel" a
//    gated turn must have speaker "Me".
// Keys may come in any order. A document that a restoration view may later
// build on must also pass the view walk (transcript_revision_chain.hpp): so
// write "gated" as a boolean or leave it out (never null), and write
// "capture_health" as an object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture_transcript.hpp"
#include "json.hpp"

namespace desktop {

inline constexpr std::string_view kCaptureTranscriptSchema = session_core::capture_transcript::kSchema;
inline constexpr std::size_t kMaxTranscriptTurns = session_core::capture_transcript::kMaxTurns;
inline constexpr std::size_t kMaxTurnTextBytes = session_core::capture_transcript::kMaxTurnTextBytes;
inline constexpr std::size_t kMaxSpeakerBytes = session_core::capture_transcript::kMaxSpeakerBytes;
// `bleed` and `capture_health` may hold any JSON value; without a bound a
// deeply nested one would exhaust the stack of whoever walks or frees it.
inline constexpr std::size_t kTranscriptMaxDepth = 64;

// Failure texts of the projection, besides the JSON reader's own texts.
inline constexpr std::string_view kSchemaInvalid = "transcript presentation schema is invalid";
inline constexpr std::string_view kTurnInvalid = "transcript turn is invalid";
inline constexpr std::string_view kRestoredTurnNotWithheld =
    "a restored turn is not withheld in the base transcript";

enum class TranscriptAttribution { Channel, None };

// The voice-check report; absent optional values are std::nullopt.
struct VoiceprintReport {
  bool applied = false;
  bool persistent_other = false;
  std::optional<double> rejected_seconds;
  std::optional<double> coherent_share;
  std::optional<double> measured_frr;
  std::optional<std::uint32_t> n_sittings;
};

// One stored turn as read (bounds are checked by the projection, not here).
using TranscriptInputTurn = session_core::capture_transcript::StoredTurnFields;

// The document as the desktop reads it: it has no sections.
struct TranscriptDocument {
  std::string schema;
  std::string source;
  std::string attribution;  // checked against "channel"/"none" by the projection
  session_core::json::Json bleed;  // null when absent
  std::optional<VoiceprintReport> voiceprint;
  session_core::json::Json capture_health;
  std::vector<TranscriptInputTurn> turns;
};

// Reads the bytes by the key and type rules above; the failure is the reader's
// own text (unknown, missing or repeated key, wrong type, bad JSON).
std::expected<TranscriptDocument, std::string> read_transcript_document(std::string_view bytes);

// One presented turn.
struct TranscriptTurn {
  std::string text;
  std::optional<std::string> source_speaker;
  std::optional<std::string> speaker;
  double start = 0;
  double end = 0;  // kept for speaker suggestions; not sent to the pages
  std::uint32_t source_turn_index = 0;
  bool speaker_corrected = false;
  bool withheld = false;

  // {sourceTurnIndex, sourceSpeaker, speaker, speakerCorrected, start, text, withheld}
  session_core::json::Json to_json() const;
  friend bool operator==(const TranscriptTurn&, const TranscriptTurn&) = default;
};

// The presented turns and the warnings, as every transcript loader returns them.
struct RetryTranscriptProjection {
  std::vector<TranscriptTurn> turns;
  std::vector<std::string> warnings;

  // {"turns": [...], "warnings": [...]}
  session_core::json::Json to_json() const;
};

// The set of base-turn indices a restoration view restored.
using RestoredTurnIndices = std::set<std::uint32_t>;

// Turns a stored document into presented turns and warnings. `restored` is
// absent when the bytes are themselves the current revision. Pure: reads no
// file. One bad turn fails the whole document.
std::expected<RetryTranscriptProjection, std::string> parse_transcript_projection_with(
    std::string_view bytes, const std::optional<RestoredTurnIndices>& restored);

}  // namespace desktop

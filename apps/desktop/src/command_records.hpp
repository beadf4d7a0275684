// The record arguments that commands read from a call's body. Each is read
// from a JSON object with its camelCase keys, or from a JSON array holding the
// members in declared order; the error is the reader's detail ("missing field
// `headphones`", "unknown field `x`, expected one of ...").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json.hpp"

namespace desktop {

using session_core::json::Json;

// The operator's three start confirmations. Exactly these keys; no other key.
struct StartAttestation {
  bool participants_consented = false;  // "participantsConsented"
  bool headphones = false;              // "headphones"
  bool operator_alone = false;          // "operatorAlone"

  static std::expected<StartAttestation, std::string> from_json(const Json& value);
  Json to_json() const;
  friend bool operator==(const StartAttestation&, const StartAttestation&) = default;
};

// The start sheet's three clock readings (ms since the epoch, earliest
// first). Exactly these keys; no other key.
struct JourneyTiming {
  std::uint64_t t0_epoch_ms = 0;  // "t0EpochMs"
  std::uint64_t t1_epoch_ms = 0;  // "t1EpochMs"
  std::uint64_t t2_epoch_ms = 0;  // "t2EpochMs"

  static std::expected<JourneyTiming, std::string> from_json(const Json& value);
  friend bool operator==(const JourneyTiming&, const JourneyTiming&) = default;
};

// The `request` of a speaker analysis. Other keys are ignored.
struct SpeakerAnalysisRequest {
  std::string meeting_id;                // "meetingId"
  std::string source_transcript_sha256;  // "sourceTranscriptSha256"

  static std::expected<SpeakerAnalysisRequest, std::string> from_json(const Json& value);
  friend bool operator==(const SpeakerAnalysisRequest&, const SpeakerAnalysisRequest&) = default;
};

namespace library_reader {

// The optional `filter` of a library snapshot. Every key optional, null is
// absent; no other key. Array form: folderId, unfiled, startEpochSeconds,
// endEpochSeconds, title.
struct LibraryFilterArgs {
  std::optional<std::string> folder_id;                  // "folderId"
  std::optional<bool> unfiled;                           // "unfiled"
  std::optional<std::uint64_t> start_epoch_seconds;      // "startEpochSeconds"
  std::optional<std::uint64_t> end_epoch_seconds;        // "endEpochSeconds"
  std::optional<std::string> title;                      // "title"

  static std::expected<LibraryFilterArgs, std::string> from_json(const Json& value);
  friend bool operator==(const LibraryFilterArgs&, const LibraryFilterArgs&) = default;
};

}  // namespace library_reader
}  // namespace desktop

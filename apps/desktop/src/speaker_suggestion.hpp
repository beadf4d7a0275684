// Speaker suggestions: the review sets "speaker-diarization-suggestion/1" in a
// meeting's `speaker-suggestions/` directory, read strictly and projected per
// microphone turn (which anonymous clusters speak in it, and whether two of
// them speak at once).
//
// The desktop never writes the directory. CONTRACT FOR WRITERS (the speaker
// analysis and its stand-ins): the directory is a private 0700 directory of at
// most 16 entries, every entry a private 0600 regular file of at most 8 MiB
// named "<sha256 of its bytes>.json" (64 lower-case hex digits), complete under
// its final name (write it elsewhere, then rename it in). A set carries one
// `mic_turn_suggestions` entry for every presented turn whose source speaker is
// "Me" (withheld turns have no source speaker and get none), with one presence
// entry per cluster heard in the turn whose `seconds` is the length of the
// union of that cluster's intervals clipped to the turn (within 5e-7 s).
//
// Reading never writes and never fails as an error: every problem is the state
// "unavailable" with one of four fixed sentences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"

namespace desktop::speaker_suggestion {

inline constexpr std::string_view kSuggestionsDirName = "speaker-suggestions";
inline constexpr std::string_view kSuggestionSchema = "speaker-diarization-suggestion/1";
inline constexpr std::uint64_t kReviewSetCap = 8388608;
inline constexpr std::size_t kMaxEntries = 16;
inline constexpr std::size_t kMaxIntervals = 50000;
inline constexpr std::uint64_t kMaxClusters = 8;
inline constexpr double kMaxDurationSeconds = 86400;
inline constexpr double kPresenceTolerance = 5e-7;

inline constexpr std::string_view kCannotRead =
    "Speaker suggestions are unavailable because their local review data cannot be read.";
inline constexpr std::string_view kInvalid =
    "Speaker suggestions are unavailable because their local review data is invalid.";
inline constexpr std::string_view kTooManyFiles =
    "Speaker suggestions are unavailable because too many review files were found.";
inline constexpr std::string_view kNeedSingleSet =
    "Speaker suggestions need a single review set before they can be shown.";

// --- The stored review set -------------------------------------------------

struct StoredSource {
  std::string transcript_sha256;
  std::string microphone_audio_sha256;
  std::string diarizer_executable_sha256;
  std::string diarizer_model_sha256;
  std::string diarizer_output_sha256;
};

struct StoredInterval {
  double start = 0;
  double end = 0;
  std::string cluster;
};

struct StoredPresence {
  std::string cluster;
  double seconds = 0;
};

struct StoredTurnSuggestion {
  std::uint32_t source_turn_index = 0;
  std::vector<StoredPresence> speaker_presence;
};

struct StoredSuggestion {
  std::string schema;
  std::string status;  // "review-required" or "no-speakers"
  StoredSource source;
  double duration_seconds = 0;
  std::uint64_t anonymous_cluster_count = 0;
  std::vector<StoredInterval> intervals;
  std::vector<StoredTurnSuggestion> mic_turn_suggestions;
};

// Parses one file by the key and type rules (every key required, nothing
// else, no repeats, integer types as integer literals in range). The set rules
// are not applied here.
std::optional<StoredSuggestion> parse_stored_suggestion(std::string_view bytes);

// --- What the pages get ------------------------------------------------------

struct SuggestionTurn {
  std::uint32_t source_turn_index = 0;
  std::vector<std::string> clusters;  // ascending byte order
  bool has_overlap = false;
  friend bool operator==(const SuggestionTurn&, const SuggestionTurn&) = default;
};

struct SuggestionSet {
  std::vector<SuggestionTurn> turns;  // in file order
  friend bool operator==(const SuggestionSet&, const SuggestionSet&) = default;
};

struct SuggestionsRead {
  enum class State { None, ReviewRequired, Unavailable };
  State state = State::None;
  SuggestionSet suggestion;  // ReviewRequired only
  std::string message;       // Unavailable only

  static SuggestionsRead none() { return {}; }
  static SuggestionsRead review_required(SuggestionSet set) { return {State::ReviewRequired, std::move(set), {}}; }
  static SuggestionsRead unavailable(std::string_view message) {
    return {State::Unavailable, {}, std::string(message)};
  }

  // {"state":"none"} | {"state":"review-required","suggestion":{"turns":[...]}}
  // | {"state":"unavailable","message":...}
  session_core::json::Json to_json() const;
  friend bool operator==(const SuggestionsRead&, const SuggestionsRead&) = default;
};

// One presented turn as the reader needs it (withheld turns included).
struct PresentedTurnSpan {
  double start = 0;
  double end = 0;
  std::uint32_t source_turn_index = 0;
  bool is_microphone = false;  // source speaker is exactly "Me"
};

// The suggestion state of the transcript `transcript_sha256` over the retained
// microphone recording `microphone_sha256` (a verified reference's digest).
SuggestionsRead read_current(const std::filesystem::path& meeting_dir, std::string_view transcript_sha256,
                             std::string_view microphone_sha256, std::span<const PresentedTurnSpan> turns);

// --- Auxiliary operations ----------------------------------------------------

// Total length of the union of [start, end) ranges (touching ranges merge).
double union_seconds(std::vector<std::pair<double, double>> ranges);

// Whether two different clusters speak at the same moment within the turn
// (pieces that only touch do not overlap).
bool intervals_overlap_in_turn(std::span<const StoredInterval> intervals, double turn_start, double turn_end);

// "cluster-" followed by an unsigned decimal (optional "+", leading zeros
// allowed) whose value is 1 to 8.
bool valid_cluster(std::string_view name);

}  // namespace desktop::speaker_suggestion

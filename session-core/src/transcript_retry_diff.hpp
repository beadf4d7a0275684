// The word comparison behind the transcript retry view: for each visible turn
// of the current transcript and of a retry candidate, the runs of words the
// other side does not share. Pure: no files, no locks, no state; it cannot
// fail, but it gives up (too_large) rather than spend unbounded time or memory
// on a very long side or two very different sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"

namespace session_core::transcript_retry_diff {

// Tokens of one side, withheld markers included, above which nothing is
// compared.
inline constexpr std::size_t kMaxTokens = 20000;
// Largest edit distance (removed plus added tokens) that is still searched.
inline constexpr std::size_t kMaxDistance = 4000;

// One presented turn, borrowed from the caller. `text` is not looked at when
// the turn is withheld.
struct DiffTurn {
  std::string_view text;
  bool withheld = false;
};

// A half-open range [first, second) of word positions within one turn.
using WordSpan = std::pair<std::uint32_t, std::uint32_t>;

// The changed words of one turn that is not withheld.
struct TurnDiffSpans {
  std::vector<WordSpan> spans;  // ascending, separated by unchanged words
  std::uint32_t turn_index = 0;  // position among all turns of its side
  std::uint32_t word_count = 0;
  bool operator==(const TurnDiffSpans&) const = default;
};

struct TranscriptRetryDiff {
  std::vector<TurnDiffSpans> current;
  std::vector<TurnDiffSpans> candidate;
  bool too_large = false;  // nothing compared; both lists are empty
  bool operator==(const TranscriptRetryDiff&) const = default;
};

// Where a token came from. A marker stands for a whole withheld turn and
// matches no token, not even another marker.
struct TokenOrigin {
  std::uint32_t turn = 0;
  std::uint32_t word = 0;
  bool marker = false;
};

// A side as tokens: views into the caller's texts (empty for markers) and
// their origins, index for index.
struct TokenSequence {
  std::vector<std::string_view> words;
  std::vector<TokenOrigin> origins;
};

// The Unicode White_Space property, which separates words.
bool is_white_space(char32_t c);

// The words of a text: maximal runs outside White_Space, as byte views. A
// byte that does not start valid UTF-8 belongs to a word.
std::vector<std::string_view> split_words(std::string_view text);

// Tokens of a side, in turn order: one marker per withheld turn, one token per
// word of every other turn.
TokenSequence build_sequence(std::span<const DiffTurn> turns);

// Per visible turn, in turn order, the spans covering the changed tokens
// (ascending token positions into `origins`).
std::vector<TurnDiffSpans> turn_diff_entries(std::span<const DiffTurn> turns,
                                             std::span<const TokenOrigin> origins,
                                             std::span<const std::size_t> changed);

// The shortest word-level edit between the two sides, reported as changed
// spans per visible turn. Among several shortest edits the one that removes
// earlier and adds later is chosen, so results are stable across versions.
TranscriptRetryDiff diff_transcript_turns(std::span<const DiffTurn> current,
                                          std::span<const DiffTurn> candidate);

// The page's form of a diff: {"state":"computed"|"skipped","current":[...],
// "candidate":[...]}, each entry {"turnIndex","wordCount","spans":[
// {"startWord","endWord"}]}, keys in that order.
json::Json diff_projection_json(const TranscriptRetryDiff& diff);

// The page's diff of two presented transcripts (withheld turns get no entry).
json::Json retry_diff_projection(std::span<const DiffTurn> current, std::span<const DiffTurn> candidate);

}  // namespace session_core::transcript_retry_diff

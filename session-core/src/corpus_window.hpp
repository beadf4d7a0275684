// A meeting's visible words cut into windows of 128 words. Each window keeps,
// per run of words from one turn, the turn and the character range the run
// came from, so its text can be rebuilt from the turns and compared by digest.
//
// Offsets count Unicode scalar values, end exclusive. A word is a maximal run
// of characters that are neither Unicode White_Space nor U+001C-U+001F.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session_core::corpus_window {

inline constexpr std::uint32_t kWindowWords = 128;

// One transcript turn as the index sees it.
struct CorpusTurn {
  std::uint64_t source_turn_index = 0;         // position in the transcript
  std::optional<std::uint64_t> visible_index;  // ordinal among visible turns; none when withheld
  std::string text;
  bool withheld = false;
  friend bool operator==(const CorpusTurn&, const CorpusTurn&) = default;
};

// (start, end) in Unicode scalars of one text.
struct WordSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const WordSpan&, const WordSpan&) = default;
};

struct WindowSegment {
  std::uint64_t source_turn_index = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const WindowSegment&, const WindowSegment&) = default;
};

struct CorpusWindow {
  std::vector<WindowSegment> segments;
  std::uint64_t window_index = 0;
  std::uint32_t word_count = 0;
  friend bool operator==(const CorpusWindow&, const CorpusWindow&) = default;
};

// True for the characters that separate words.
bool is_separator(char32_t c);

// The words of `text`. A byte that starts no valid UTF-8 sequence counts as
// one (non-separator) character.
std::vector<WordSpan> word_spans(std::string_view text);

// The windows of one meeting's turns (in transcript order), withheld turns
// skipped; numbered from 0; none without visible words.
std::vector<CorpusWindow> windows(const std::vector<CorpusTurn>& turns);

// The characters [start, end) of `text`; nothing when end < start or end is
// past the text's length in characters.
std::optional<std::string_view> scalar_slice(std::string_view text, std::size_t start, std::size_t end);

// The window's words joined by single spaces, rebuilt from `turns`; nothing
// when a turn is missing, a slice fails or the word count differs.
std::optional<std::string> window_text(const CorpusWindow& window, const std::vector<CorpusTurn>& turns);
// `window_text` of each window, in one walk of each turn when the windows come
// in order (as `windows` gives them): linear in the turns' length.
std::vector<std::optional<std::string>> window_texts(const std::vector<CorpusWindow>& windows,
                                                     const std::vector<CorpusTurn>& turns);

// SHA-256 of the window text, 64 lower-case hexadecimal digits.
std::string window_digest(std::string_view text);

}  // namespace session_core::corpus_window

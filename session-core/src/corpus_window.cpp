#include "corpus_window.hpp"

#include <utf8proc.h>

#include <unordered_map>

#include "digest.hpp"
#include "meeting_title.hpp"

namespace session_core::corpus_window {

namespace {

// The character at byte `at`; a byte that starts no valid sequence is one
// character of its own.
struct Scalar {
  char32_t c;
  std::size_t length;
};
Scalar next_scalar(std::string_view text, std::size_t at) {
  utf8proc_int32_t cp = 0;
  const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                     static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  if (used <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(used)};
}

}  // namespace

bool is_separator(char32_t c) { return meeting_title::is_white_space(c) || (c >= 0x1C && c <= 0x1F); }

std::vector<WordSpan> word_spans(std::string_view text) {
  std::vector<WordSpan> out;
  std::optional<std::size_t> start;
  std::size_t position = 0;
  for (std::size_t at = 0; at < text.size(); ++position) {
    const auto scalar = next_scalar(text, at);
    if (is_separator(scalar.c)) {
      if (start) out.push_back({*start, position});
      start.reset();
    } else if (!start) {
      start = position;
    }
    at += scalar.length;
  }
  if (start) out.push_back({*start, position});
  return out;
}

std::vector<CorpusWindow> windows(const std::vector<CorpusTurn>& turns) {
  std::vector<CorpusWindow> out;
  CorpusWindow current;
  for (const auto& turn : turns) {
    if (turn.withheld) continue;
    for (const auto& word : word_spans(turn.text)) {
      if (!current.segments.empty() && current.segments.back().source_turn_index == turn.source_turn_index) {
        current.segments.back().end = word.end;
      } else {
        current.segments.push_back({turn.source_turn_index, word.start, word.end});
      }
      if (++current.word_count == kWindowWords) {
        current.window_index = out.size();
        out.push_back(std::move(current));
        current = CorpusWindow{};
      }
    }
  }
  if (current.word_count > 0) {
    current.window_index = out.size();
    out.push_back(std::move(current));
  }
  return out;
}

std::optional<std::string_view> scalar_slice(std::string_view text, std::size_t start, std::size_t end) {
  if (end < start) return std::nullopt;
  std::optional<std::size_t> from;
  std::optional<std::size_t> to;
  std::size_t position = 0;
  std::size_t at = 0;
  for (;;) {
    if (position == start) from = at;
    if (position == end) {
      to = at;
      break;
    }
    if (at >= text.size()) break;
    at += next_scalar(text, at).length;
    ++position;
  }
  if (!from || !to) return std::nullopt;
  return text.substr(*from, *to - *from);
}

namespace {

// Walks one text forward by characters; moving back starts again from the
// first character. Windows ask for a turn's ranges in increasing order, so the
// texts of all of a meeting's windows cost one walk of each turn.
class ScalarCursor {
 public:
  explicit ScalarCursor(std::string_view text) : text_(text) {}

  // Moves to character `position`; false when the text is shorter.
  bool seek(std::size_t position) {
    if (position < position_) {
      position_ = 0;
      at_ = 0;
    }
    while (position_ < position) {
      if (at_ >= text_.size()) return false;
      at_ += next_scalar(text_, at_).length;
      ++position_;
    }
    return true;
  }
  // The words of characters [position, end), each handed to `word` as bytes,
  // exactly as `word_spans` finds them in that slice alone; the cursor ends at
  // `end`. False when the text is shorter than `end`.
  template <class Word>
  bool words_until(std::size_t end, Word&& word) {
    std::optional<std::size_t> start;
    while (position_ < end) {
      if (at_ >= text_.size()) return false;
      const auto scalar = next_scalar(text_, at_);
      if (is_separator(scalar.c)) {
        if (start) word(text_.substr(*start, at_ - *start));
        start.reset();
      } else if (!start) {
        start = at_;
      }
      at_ += scalar.length;
      ++position_;
    }
    if (start) word(text_.substr(*start, at_ - *start));
    return true;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t at_ = 0;
};

// The texts of windows over one set of turns, sharing one cursor per turn.
class WindowTexts {
 public:
  explicit WindowTexts(const std::vector<CorpusTurn>& turns) : turns_(turns) {}

  std::optional<std::string> text(const CorpusWindow& window) {
    std::string out;
    std::uint64_t words = 0;
    for (const auto& segment : window.segments) {
      ScalarCursor* cursor = cursor_for(segment.source_turn_index);
      if (cursor == nullptr || segment.end < segment.start || !cursor->seek(segment.start)) return std::nullopt;
      const bool whole = cursor->words_until(segment.end, [&](std::string_view piece) {
        if (words++ > 0) out += ' ';
        out += piece;
      });
      if (!whole) return std::nullopt;
    }
    if (words != window.word_count) return std::nullopt;
    return out;
  }

 private:
  // The first turn with that index, as a search from the front finds it.
  ScalarCursor* cursor_for(std::uint64_t source_turn_index) {
    auto known = cursors_.find(source_turn_index);
    if (known != cursors_.end()) return &known->second;
    for (const auto& turn : turns_) {
      if (turn.source_turn_index == source_turn_index) {
        return &cursors_.emplace(source_turn_index, ScalarCursor(turn.text)).first->second;
      }
    }
    return nullptr;
  }

  const std::vector<CorpusTurn>& turns_;
  std::unordered_map<std::uint64_t, ScalarCursor> cursors_;
};

}  // namespace

std::optional<std::string> window_text(const CorpusWindow& window, const std::vector<CorpusTurn>& turns) {
  return WindowTexts(turns).text(window);
}

std::vector<std::optional<std::string>> window_texts(const std::vector<CorpusWindow>& windows,
                                                     const std::vector<CorpusTurn>& turns) {
  WindowTexts texts(turns);
  std::vector<std::optional<std::string>> out;
  out.reserve(windows.size());
  for (const auto& window : windows) out.push_back(texts.text(window));
  return out;
}

std::string window_digest(std::string_view text) { return digest::sha256_hex(text); }

}  // namespace session_core::corpus_window

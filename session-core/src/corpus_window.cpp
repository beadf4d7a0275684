#include "corpus_window.hpp"

#include <utf8proc.h>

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

std::optional<std::string> window_text(const CorpusWindow& window, const std::vector<CorpusTurn>& turns) {
  std::string out;
  std::uint64_t words = 0;
  for (const auto& segment : window.segments) {
    const CorpusTurn* turn = nullptr;
    for (const auto& t : turns) {
      if (t.source_turn_index == segment.source_turn_index) {
        turn = &t;
        break;
      }
    }
    if (turn == nullptr) return std::nullopt;
    auto slice = scalar_slice(turn->text, segment.start, segment.end);
    if (!slice) return std::nullopt;
    for (const auto& word : word_spans(*slice)) {
      auto piece = scalar_slice(*slice, word.start, word.end);
      if (!piece) return std::nullopt;
      if (words++ > 0) out += ' ';
      out += *piece;
    }
  }
  if (words != window.word_count) return std::nullopt;
  return out;
}

std::string window_digest(std::string_view text) { return digest::sha256_hex(text); }

}  // namespace session_core::corpus_window

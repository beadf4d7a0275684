#include "transcript_retry_diff.hpp"

#include <algorithm>
#include <limits>

#include <utf8proc.h>

namespace session_core::transcript_retry_diff {

namespace {

// The length of the White_Space scalar at the start of `text`, or 0 when the
// text does not start with one (an invalid byte is not white space).
std::size_t white_space_at(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text.front());
  if (byte < 0x80) return is_white_space(byte) ? 1 : 0;
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                 static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (used <= 0) return 0;
  return is_white_space(static_cast<char32_t>(cp)) ? static_cast<std::size_t>(used) : 0;
}

// Calls `word(view)` for every word of `text`, in order.
template <typename F>
void for_each_word(std::string_view text, F&& word) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t ws = white_space_at(text.substr(i));
    if (ws == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) {
      word(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += ws;
  }
  if (start != std::string_view::npos) word(text.substr(start));
}

// Tokens of a side, counted without storing them and stopping past `cap`, so
// that a 16 MiB transcript over the limit costs no memory.
std::size_t count_tokens_capped(std::span<const DiffTurn> turns, std::size_t cap) {
  std::size_t count = 0;
  for (const DiffTurn& turn : turns) {
    if (turn.withheld) {
      ++count;
    } else {
      // Counting a long turn costs time linear in its bytes, but no memory.
      for_each_word(turn.text, [&](std::string_view) { ++count; });
    }
    if (count > cap) return count;
  }
  return count;
}

// The frontiers of the forward search, kept per iteration only on the
// diagonals it can reach: iteration D writes diagonals -D, -D+2, ..., D, so its
// row holds D + 1 values and the rows of a search to distance D hold
// (D + 1)(D + 2) / 2. Values are token counts of one side (at most kMaxTokens),
// so 32 bits suffice. At the distance bound this is about 32 MB, a quarter of
// what whole-frontier snapshots of 64-bit values would take.
class FrontierTrace {
 public:
  explicit FrontierTrace(std::size_t bound) {
    // Reserved once so that growing never holds two copies; pages of rows
    // never reached are never touched.
    rows_.reserve((bound + 1) * (bound + 2) / 2);
  }

  // Appends the frontier after iteration d from the working array.
  void append_row(int d, const std::vector<std::int32_t>& v, int offset) {
    for (int k = -d; k <= d; k += 2) rows_.push_back(v[static_cast<std::size_t>(k + offset)]);
  }

  // The value of diagonal k in the snapshot taken at the start of iteration
  // d, i.e. after iteration d - 1. Diagonals that iteration never wrote hold
  // their starting value 0, as a whole-frontier snapshot would.
  std::int32_t snapshot(int d, int k) const {
    if (d == 0) return 0;
    const int row = d - 1;
    if (k < -row || k > row || ((k + row) & 1) != 0) return 0;
    const std::size_t start = static_cast<std::size_t>(row) * static_cast<std::size_t>(row + 1) / 2;
    return rows_[start + static_cast<std::size_t>((k + row) / 2)];
  }

 private:
  std::vector<std::int32_t> rows_;
};

bool same_token(const TokenSequence& a, std::size_t i, const TokenSequence& b, std::size_t j) {
  return !a.origins[i].marker && !b.origins[j].marker && a.words[i] == b.words[j];
}

json::Json turn_entries_json(const std::vector<TurnDiffSpans>& entries) {
  json::Json out = json::Json::array();
  for (const TurnDiffSpans& entry : entries) {
    json::Json spans = json::Json::array();
    for (const WordSpan& span : entry.spans) {
      json::Json s = json::Json::object();
      s["startWord"] = span.first;
      s["endWord"] = span.second;
      spans.push_back(std::move(s));
    }
    json::Json e = json::Json::object();
    e["turnIndex"] = entry.turn_index;
    e["wordCount"] = entry.word_count;
    e["spans"] = std::move(spans);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_word(text, [&](std::string_view w) { words.push_back(w); });
  return words;
}

TokenSequence build_sequence(std::span<const DiffTurn> turns) {
  TokenSequence seq;
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const auto turn = static_cast<std::uint32_t>(t);
    if (turns[t].withheld) {
      seq.words.emplace_back();
      seq.origins.push_back({turn, 0, true});
      continue;
    }
    std::uint32_t word = 0;
    for_each_word(turns[t].text, [&](std::string_view w) {
      seq.words.push_back(w);
      seq.origins.push_back({turn, word++, false});
    });
  }
  return seq;
}

std::vector<TurnDiffSpans> turn_diff_entries(std::span<const DiffTurn> turns,
                                             std::span<const TokenOrigin> origins,
                                             std::span<const std::size_t> changed) {
  std::vector<std::vector<WordSpan>> spans(turns.size());
  std::vector<std::uint32_t> word_counts(turns.size(), 0);
  for (const TokenOrigin& origin : origins) {
    if (!origin.marker && origin.turn < word_counts.size()) ++word_counts[origin.turn];
  }

  bool open = false;
  std::uint32_t open_turn = 0;
  WordSpan open_span{0, 0};
  const auto close = [&] {
    if (open) spans[open_turn].push_back(open_span);
    open = false;
  };
  for (const std::size_t position : changed) {
    const TokenOrigin& origin = origins[position];
    if (origin.marker) {
      close();
      continue;
    }
    if (open && open_turn == origin.turn && open_span.second == origin.word) {
      open_span.second = origin.word + 1;
      continue;
    }
    close();
    open = true;
    open_turn = origin.turn;
    open_span = {origin.word, origin.word + 1};
  }
  close();

  std::vector<TurnDiffSpans> entries;
  for (std::size_t t = 0; t < turns.size(); ++t) {
    if (turns[t].withheld) continue;
    entries.push_back({std::move(spans[t]), static_cast<std::uint32_t>(t), word_counts[t]});
  }
  return entries;
}

TranscriptRetryDiff diff_transcript_turns(std::span<const DiffTurn> current, std::span<const DiffTurn> candidate) {
  // Over-long sides are recognised before any token is stored.
  if (count_tokens_capped(current, kMaxTokens) > kMaxTokens ||
      count_tokens_capped(candidate, kMaxTokens) > kMaxTokens) {
    return {{}, {}, true};
  }
  const TokenSequence a = build_sequence(current);
  const TokenSequence b = build_sequence(candidate);
  const int n = static_cast<int>(a.words.size());
  const int m = static_cast<int>(b.words.size());
  const int bound = std::min(n + m, static_cast<int>(kMaxDistance));

  // Forward greedy search; v[k + offset] is the number of A tokens consumed on
  // diagonal k (x - y = k).
  const int offset = bound + 1;
  std::vector<std::int32_t> v(static_cast<std::size_t>(2 * bound + 3), 0);
  const auto at = [&](int k) -> std::int32_t& { return v[static_cast<std::size_t>(k + offset)]; };
  FrontierTrace trace(static_cast<std::size_t>(bound));
  int distance = -1;
  for (int d = 0; d <= bound && distance < 0; ++d) {
    for (int k = -d; k <= d; k += 2) {
      // On a tie between the two neighbours the removal (from k - 1) wins;
      // the backward pass repeats this rule on the same values.
      std::int32_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      std::int32_t y = x - k;
      while (x < n && y < m &&
             same_token(a, static_cast<std::size_t>(x), b, static_cast<std::size_t>(y))) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x >= n && y >= m) {
        distance = d;
        break;
      }
    }
    if (distance < 0) trace.append_row(d, v, offset);
  }
  if (distance < 0) return {{}, {}, true};

  // Backward pass over the snapshots, from the end point to the origin.
  std::vector<std::size_t> removed;
  std::vector<std::size_t> added;
  std::int32_t x = n;
  std::int32_t y = m;
  for (int d = distance; d >= 0; --d) {
    const int k = x - y;
    const int prev_k =
        (k == -d || (k != d && trace.snapshot(d, k - 1) < trace.snapshot(d, k + 1))) ? k + 1 : k - 1;
    const std::int32_t prev_x = trace.snapshot(d, prev_k);
    const std::int32_t prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      --x;
      --y;
    }
    if (d > 0) {
      if (x == prev_x) {
        added.push_back(static_cast<std::size_t>(y - 1));
      } else {
        removed.push_back(static_cast<std::size_t>(x - 1));
      }
    }
    x = prev_x;
    y = prev_y;
  }
  std::reverse(removed.begin(), removed.end());
  std::reverse(added.begin(), added.end());

  return {turn_diff_entries(current, a.origins, removed), turn_diff_entries(candidate, b.origins, added), false};
}

json::Json diff_projection_json(const TranscriptRetryDiff& diff) {
  json::Json out = json::Json::object();
  out["state"] = diff.too_large ? "skipped" : "computed";
  out["current"] = turn_entries_json(diff.current);
  out["candidate"] = turn_entries_json(diff.candidate);
  return out;
}

json::Json retry_diff_projection(std::span<const DiffTurn> current, std::span<const DiffTurn> candidate) {
  // A withheld turn's text must never reach the comparison, whatever the
  // caller left in it.
  const auto blank_withheld = [](std::span<const DiffTurn> turns) {
    std::vector<DiffTurn> out(turns.begin(), turns.end());
    for (DiffTurn& turn : out) {
      if (turn.withheld) turn.text = {};
    }
    return out;
  };
  const std::vector<DiffTurn> a = blank_withheld(current);
  const std::vector<DiffTurn> b = blank_withheld(candidate);
  return diff_projection_json(diff_transcript_turns(a, b));
}

}  // namespace session_core::transcript_retry_diff

/*
 * Tests the word-level diff between current and candidate transcript turns. Text splits into words
 * at Unicode White_Space, and each withheld turn becomes one marker token that never matches. Both
 * sides are compared as single token sequences. The result lists, for each visible turn, its
 * index, its word count and half-open spans of changed words; it carries only a too_large flag
 * when a side passes 20,000 tokens or the edit needs more than min(n + m, 4,000) steps. The tests
 * fix tie-breaking with golden cases, probe both limits and peak memory in a forked child, compare
 * random inputs against a whole-snapshot search, and check the JSON page projection.
 */
#include "transcript_retry_diff.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace session_core::transcript_retry_diff;

using Spans = std::vector<WordSpan>;

// Visible turns that own their texts (the diff only borrows them).
class Turns {
 public:
  // The texts are moved into texts_ once and never resized, so each DiffTurn built here keeps
  // pointing at its own string for the object's lifetime.
  Turns(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (const std::string& text : texts_) turns_.push_back({text, false});
  }
  // Copying is deleted because a copy's turns would still borrow the original's strings; declaring
  // it also removes the implicit move, so a Turns is only ever built in place.
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;
  // Lets a Turns be passed straight to diff_transcript_turns as a read-only span of turns.
  operator std::span<const DiffTurn>() const { return turns_; }

 private:
  std::vector<std::string> texts_;
  std::vector<DiffTurn> turns_;
};

Turns turns(std::vector<std::string> texts) { return Turns(std::move(texts)); }

// A text of `count` words named prefix0, prefix1, ...
std::string numbered_words(const std::string& prefix, int count, int first = 0) {
  std::string text;
  // Every word differs from the others, so texts built with two different prefixes share no word
  // at all; prefix "w" with count 3 gives "w0 w1 w2".
  for (int i = first; i < first + count; ++i) {
    if (!text.empty()) text += ' ';
    text += prefix + std::to_string(i);
  }
  return text;
}

TEST(TranscriptRetryDiff, GoldenCasesFollowTheTieRule) {
  struct Case {
    std::string current;
    std::string candidate;
    Spans current_spans;
    Spans candidate_spans;
  };
  // Trace of the second case: "two" (word 1) is removed, and "five" is added after "four" at
  // candidate word 3, so each side has one single-word span.
  const std::vector<Case> cases = {
      // X is removed first and added back after Y, never the other way round.
      {"X Y", "Y X", {{0, 1}}, {{1, 2}}},
      {"one two three four", "one three four five", {{1, 2}}, {{3, 4}}},
      {"alpha beta gamma", "alpha delta gamma", {{1, 2}}, {{1, 2}}},
      // Case and punctuation are changes.
      {"Hello world", "hello world.", {{0, 2}}, {{0, 2}}},
      // Non-adjacent changes stay separate spans.
      {"a b c d e", "a x c y e", {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}},
      {"same words here", "same words here", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " | " + c.candidate);
    const auto current = turns({c.current});
    const auto candidate = turns({c.candidate});
    // Each side is a single turn, so each diff has exactly one entry, and only its spans vary
    // between cases.
    const TranscriptRetryDiff diff = diff_transcript_turns(current, candidate);
    ASSERT_FALSE(diff.too_large);
    ASSERT_EQ(diff.current.size(), 1u);
    ASSERT_EQ(diff.candidate.size(), 1u);
    EXPECT_EQ(diff.current[0].spans, c.current_spans);
    EXPECT_EQ(diff.candidate[0].spans, c.candidate_spans);
  }
}

TEST(TranscriptRetryDiff, WordsAreRunsOutsideWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"  one  two\tthree\n", {"one", "two", "three"}},
      {"a\xC2\x85" "b\xC2\xA0" "c\xE1\x9A\x80" "d", {"a", "b", "c", "d"}},           // U+0085 U+00A0 U+1680
      {"a\xE2\x80\x80" "b\xE2\x80\x8A" "c\xE2\x80\xA8" "d", {"a", "b", "c", "d"}},   // U+2000 U+200A U+2028
      {"a\xE2\x80\xA9" "b\xE2\x80\xAF" "c\xE2\x81\x9F" "d\xE3\x80\x80" "e", {"a", "b", "c", "d", "e"}},
      // U+200B (zero width space) and U+180E are not White_Space.
      {"a\xE2\x80\x8B" "b \xE1\xA0\x8E", {"a\xE2\x80\x8B" "b", "\xE1\xA0\x8E"}},
      // An invalid byte belongs to its word, and a lone continuation byte too.
      {"ab\xFF" "c d\x80", {"ab\xFF" "c", "d\x80"}},
      {"café naïve", {"café", "naïve"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto words = split_words(c.text);
    // The split words are copied into strings so that the comparison sees their exact bytes.
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words);
  }
}

TEST(TranscriptRetryDiff, SeparatorsAreExactlyTheWhiteSpaceProperty) {
  // Checks every scalar value against ICU's White_Space property; surrogate code points are
  // skipped because they are not scalar values.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(is_white_space(c), u_isUWhiteSpace(static_cast<UChar32>(c)) != 0) << std::hex << "U+" << static_cast<std::uint32_t>(c);
  }
}

TEST(TranscriptRetryDiff, SpacingAloneIsNoChange) {
  const auto current = turns({"one two\nthree", "four"});
  const auto candidate = turns({"  one\ttwo   three ", "four\xE3\x80\x80"});
  const TranscriptRetryDiff diff = diff_transcript_turns(current, candidate);
  ASSERT_FALSE(diff.too_large);
  // Each entry is its spans, the turn index, then the word count; runs of spacing and a trailing
  // White_Space character leave both sides unchanged.
  const std::vector<TurnDiffSpans> expected = {{{}, 0, 3}, {{}, 1, 1}};
  EXPECT_EQ(diff.current, expected);
  EXPECT_EQ(diff.candidate, expected);
}

TEST(TranscriptRetryDiff, ChangesAcrossATurnBoundaryGiveOneSpanPerTurn) {
  const auto current = turns({"a b c", "d e f"});
  const auto candidate = turns({"a", "f"});
  const TranscriptRetryDiff diff = diff_transcript_turns(current, candidate);
  ASSERT_FALSE(diff.too_large);
  // In token order, "b c d e" are removed as one run, but the run crosses the turn boundary, so it
  // splits into {1,3} in turn 0 and {0,2} in turn 1.
  const std::vector<TurnDiffSpans> expected_current = {{{{1, 3}}, 0, 3}, {{{0, 2}}, 1, 3}};
  const std::vector<TurnDiffSpans> expected_candidate = {{{}, 0, 1}, {{}, 1, 1}};
  EXPECT_EQ(diff.current, expected_current);
  EXPECT_EQ(diff.candidate, expected_candidate);
}

TEST(TranscriptRetryDiff, WithheldTurnsAreMarkersThatNeverMatch) {
  // The same withheld turn on both sides: no entry, the following turn keeps
  // its own position, and the marker splits what would otherwise be one span.
  std::vector<DiffTurn> current = {{"a b", false}, {"", true}, {"c d", false}};
  std::vector<DiffTurn> candidate = {{"a b", false}, {"", true}, {"c d", false}};
  TranscriptRetryDiff diff = diff_transcript_turns(current, candidate);
  ASSERT_FALSE(diff.too_large);
  const std::vector<TurnDiffSpans> unchanged = {{{}, 0, 2}, {{}, 2, 2}};
  // The withheld turn gets no entry on either side, and "c d" keeps turn index 2.
  EXPECT_EQ(diff.current, unchanged);
  EXPECT_EQ(diff.candidate, unchanged);

  // The text of a withheld turn is never compared.
  current[1].text = "hidden words";
  candidate[1].text = "hidden words";
  EXPECT_EQ(diff_transcript_turns(current, candidate), diff);

  // A current withheld turn shown by the candidate as text: every word of the
  // candidate's turn is changed.
  const std::vector<DiffTurn> shown = {{"a b", false}, {"hidden words here", false}, {"c d", false}};
  diff = diff_transcript_turns(current, shown);
  ASSERT_FALSE(diff.too_large);
  // Removing the current marker gives no visible span, because marker turns have no entry; the
  // candidate's newly shown turn is changed in all three of its words.
  EXPECT_EQ(diff.current, unchanged);
  const std::vector<TurnDiffSpans> expected = {{{}, 0, 2}, {{{0, 3}}, 1, 3}, {{}, 2, 2}};
  EXPECT_EQ(diff.candidate, expected);
}

TEST(TranscriptRetryDiff, EmptyCurrentSideMarksEveryCandidateWord) {
  const TranscriptRetryDiff diff =
      diff_transcript_turns({}, turns({"one two three four", "five six", "", "seven eight nine ten"}));
  ASSERT_FALSE(diff.too_large);
  EXPECT_TRUE(diff.current.empty());
  // The empty text turn still gets an entry, with word count 0 and no spans.
  const std::vector<TurnDiffSpans> expected = {{{{0, 4}}, 0, 4}, {{{0, 2}}, 1, 2}, {{}, 2, 0}, {{{0, 4}}, 3, 4}};
  EXPECT_EQ(diff.candidate, expected);
}

TEST(TranscriptRetryDiff, TokenLimitCountsMarkersOnEitherSide) {
  // 19,999 words and one withheld turn are exactly 20,000 tokens.
  const std::string long_text = numbered_words("w", 19999);
  std::string changed = long_text;
  // Only the first word changes, so the diff at the limit is one single-word span on each side.
  changed.replace(0, 2, "zz");  // "w0" becomes "zz"
  const std::vector<DiffTurn> at_limit = {{long_text, false}, {"", true}};
  const std::vector<DiffTurn> at_limit_changed = {{changed, false}, {"", true}};
  const TranscriptRetryDiff diff = diff_transcript_turns(at_limit, at_limit_changed);
  ASSERT_FALSE(diff.too_large);
  ASSERT_EQ(diff.current.size(), 1u);
  EXPECT_EQ(diff.current[0].word_count, 19999u);
  EXPECT_EQ(diff.current[0].spans, (Spans{{0, 1}}));
  EXPECT_EQ(diff.candidate[0].spans, (Spans{{0, 1}}));

  const std::vector<DiffTurn> over_limit = {{long_text, false}, {"", true}, {"", true}};
  const std::string longer_text = long_text + " extra";
  const std::vector<DiffTurn> over_by_a_word = {{longer_text, false}, {"", true}};
  // Two markers (20,001 tokens) or one extra word both pass the limit; the result is then empty on
  // both sides, whichever side is too large.
  for (const auto& over : {over_limit, over_by_a_word}) {
    EXPECT_EQ(diff_transcript_turns(over, at_limit), (TranscriptRetryDiff{{}, {}, true}));
    EXPECT_EQ(diff_transcript_turns(at_limit, over), (TranscriptRetryDiff{{}, {}, true}));
  }
}

TEST(TranscriptRetryDiff, DistanceBoundIsInclusive) {
  // A shared prefix keeps n + m above the bound, so the bound is 4,000.
  const std::string shared = numbered_words("s", 1000);
  struct Case {
    int removed;
    int added;
    bool too_large;
  };
  // With the 1,000 shared words, n + m stays above 4,000 in every case; e.g. 2,000 removed and
  // 2,000 added is a distance of exactly 4,000 and completes, while 2,001 and 2,000 is 4,001 and
  // does not.
  for (const Case c : {Case{2000, 2000, false}, Case{1, 3999, false}, Case{2001, 2000, true}, Case{0, 4001, true}}) {
    SCOPED_TRACE(std::to_string(c.removed) + " removed, " + std::to_string(c.added) + " added");
    const auto current = turns({shared, numbered_words("a", c.removed)});
    const auto candidate = turns({shared, numbered_words("b", c.added)});
    const TranscriptRetryDiff diff = diff_transcript_turns(current, candidate);
    ASSERT_EQ(diff.too_large, c.too_large);
    if (c.too_large) continue;
    // A turn with no words has no span; otherwise the whole turn is one span, since its words
    // share nothing with the other side.
    const auto whole = [](int words) { return words == 0 ? Spans{} : Spans{{0u, static_cast<std::uint32_t>(words)}}; };
    EXPECT_EQ(diff.current[1].spans, whole(c.removed));
    EXPECT_EQ(diff.candidate[1].spans, whole(c.added));
    EXPECT_TRUE(diff.current[0].spans.empty());
  }

  // Withheld markers count toward the distance: 3,999 differing words plus a
  // marker on each side is 4,001.
  std::vector<DiffTurn> current = {{shared, false}, {"", true}};
  const std::string added = numbered_words("b", 3999);
  std::vector<DiffTurn> candidate = {{shared, false}, {"", true}, {added, false}};
  // Markers never match, so the two markers and 3,999 added words give a distance of 4,001; with
  // 3,998 words, it falls to 4,000 and completes.
  EXPECT_TRUE(diff_transcript_turns(current, candidate).too_large);
  const std::string fewer_added = numbered_words("b", 3998);
  candidate.back().text = fewer_added;
  EXPECT_FALSE(diff_transcript_turns(current, candidate).too_large);
}

TEST(TranscriptRetryDiff, SmallSidesAlwaysComplete) {
  // With n + m at most 4,000 the bound is n + m, which every edit fits.
  const auto current = turns({numbered_words("a", 2000)});
  const auto candidate = turns({numbered_words("b", 2000)});
  const TranscriptRetryDiff diff = diff_transcript_turns(current, candidate);
  ASSERT_FALSE(diff.too_large);
  // No word matches, so each whole turn is a single span.
  EXPECT_EQ(diff.current[0].spans, (Spans{{0, 2000}}));
  EXPECT_EQ(diff.candidate[0].spans, (Spans{{0, 2000}}));
}

TEST(TranscriptRetryDiff, PeakMemoryAtTheDistanceBoundStaysBounded) {
  // 20,000 words a side, every tenth replaced: distance exactly 4,000 with
  // short runs of equal words, so the search keeps every iteration's row.
  std::string current_text;
  std::string candidate_text;
  for (int w = 0; w < 20000; ++w) {
    const std::string word = "w" + std::to_string(w);
    current_text += word + ' ';
    // Words with w % 10 == 5 are replaced, 2,000 of them, each costing one removal and one
    // addition, so the distance is 4,000 and each side gets 2,000 single-word spans.
    candidate_text += (w % 10 == 5 ? "x" + std::to_string(w) : word) + ' ';
  }
  const std::vector<DiffTurn> current = {{current_text, false}};
  const std::vector<DiffTurn> candidate = {{candidate_text, false}};

  // In a child of its own, so that the peak is this comparison's alone. Whole
  // 64-bit frontiers per iteration would need about 256 MB here; the trace of
  // reachable diagonals needs about 32 MB (plus the sanitizer's shadow).
  constexpr long kBoundKiB = 64 * 1024;
  // ru_maxrss is a high-water mark for the whole process, so the comparison runs in a fresh child
  // and only its growth is measured.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long before = usage.ru_maxrss;
    const TranscriptRetryDiff diff = diff_transcript_turns(current, candidate);
    getrusage(RUSAGE_SELF, &usage);
    // Passes only if the diff completed, found all 2,000 spans and raised the peak by less than
    // the bound.
    const bool ok = !diff.too_large && diff.current[0].spans.size() == 2000 && usage.ru_maxrss - before < kBoundKiB;
    // _exit ends the child without running the test framework's exit handlers twice; the parent
    // reads the result only from the exit status.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the comparison failed or its peak grew by 64 MiB or more";
}

// The search exactly as first designed: a whole-frontier snapshot of signed
// 64-bit values per iteration. The compact trace must give the same edit.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> reference_edit(const TokenSequence& a,
                                                                             const TokenSequence& b) {
  // Marker tokens never compare equal, not even to each other.
  const auto eq = [&](std::int64_t i, std::int64_t j) {
    const auto ui = static_cast<std::size_t>(i);
    const auto uj = static_cast<std::size_t>(j);
    return !a.origins[ui].marker && !b.origins[uj].marker && a.words[ui] == b.words[uj];
  };
  const std::int64_t n = static_cast<std::int64_t>(a.words.size());
  const std::int64_t m = static_cast<std::int64_t>(b.words.size());
  // The search stops at the same bound as the code under test, so both agree on which inputs
  // complete.
  const std::int64_t bound = std::min<std::int64_t>(n + m, 4000);
  const std::int64_t off = bound + 1;
  // Holds one slot per diagonal k = x - y, from -(bound + 1) to bound + 1, so k - 1 and k + 1 stay
  // in range for every k in [-d, d].
  std::vector<std::int64_t> v(static_cast<std::size_t>(2 * bound + 3), 0);
  std::vector<std::vector<std::int64_t>> snaps;
  const auto V = [&](std::vector<std::int64_t>& f, std::int64_t k) -> std::int64_t& {
    return f[static_cast<std::size_t>(k + off)];
  };
  std::int64_t dist = -1;
  for (std::int64_t d = 0; d <= bound && dist < 0; ++d) {
    // The snapshot holds the frontier from before iteration d, and the backtrack uses it to find
    // the predecessor of each step.
    snaps.push_back(v);
    for (std::int64_t k = -d; k <= d; k += 2) {
      // Steps down from diagonal k + 1 (an addition) at the lower edge, or when k - 1 reaches a
      // smaller x; on equal values, the step right from k - 1 (a removal) wins, which is why
      // removals come before additions in the golden cases.
      std::int64_t x = (k == -d || (k != d && V(v, k - 1) < V(v, k + 1))) ? V(v, k + 1) : V(v, k - 1) + 1;
      std::int64_t y = x - k;
      while (x < n && y < m && eq(x, y)) ++x, ++y;
      V(v, k) = x;
      if (x >= n && y >= m) {
        dist = d;
        break;
      }
    }
  }
  EXPECT_GE(dist, 0);
  std::vector<std::size_t> removed, added;
  // Walks back from (n, m), undoing one edit per d, and inserts each index at the front so both
  // lists come out ascending.
  std::int64_t x = n, y = m;
  for (std::int64_t d = dist; d >= 0; --d) {
    auto& s = snaps[static_cast<std::size_t>(d)];
    const std::int64_t k = x - y;
    const std::int64_t pk = (k == -d || (k != d && V(s, k - 1) < V(s, k + 1))) ? k + 1 : k - 1;
    const std::int64_t px = V(s, pk), py = px - pk;
    while (x > px && y > py) --x, --y;
    if (d > 0) {
      // An unchanged x means the step was downward, i.e. candidate word y - 1 was added; otherwise
      // current word x - 1 was removed.
      if (x == px) added.insert(added.begin(), static_cast<std::size_t>(y - 1));
      else removed.insert(removed.begin(), static_cast<std::size_t>(x - 1));
    }
    x = px;
    y = py;
  }
  return {removed, added};
}

TEST(TranscriptRetryDiff, CompactTraceGivesTheSameEditAsWholeSnapshots) {
  // A fixed seed keeps the 300 random cases the same on every run.
  std::mt19937 rng(29);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // A tiny vocabulary makes ties and long snakes common.
    const auto side = [&] {
      std::vector<std::string> texts;
      std::vector<bool> withheld;
      // Up to five turns of up to seven words, one in five withheld, so n + m stays far below
      // 4,000 and every case completes.
      const int turn_count = static_cast<int>(rng() % 6);
      for (int t = 0; t < turn_count; ++t) {
        withheld.push_back(rng() % 5 == 0);
        std::string text;
        const int words = static_cast<int>(rng() % 8);
        for (int w = 0; w < words; ++w) text += std::string(1, static_cast<char>('a' + rng() % 3)) + ' ';
        texts.push_back(text);
      }
      return std::pair{texts, withheld};
    };
    const auto [ta, wa] = side();
    const auto [tb, wb] = side();
    std::vector<DiffTurn> a, b;
    for (std::size_t i = 0; i < ta.size(); ++i) a.push_back({ta[i], wa[i]});
    for (std::size_t i = 0; i < tb.size(); ++i) b.push_back({tb[i], wb[i]});

    const TokenSequence sa = build_sequence(a);
    const TokenSequence sb = build_sequence(b);
    const auto [removed, added] = reference_edit(sa, sb);
    // turn_diff_entries maps the reference's token indices back to per-turn spans, so any
    // difference comes from the search alone.
    const TranscriptRetryDiff expected{turn_diff_entries(a, sa.origins, removed),
                                       turn_diff_entries(b, sb.origins, added), false};
    EXPECT_EQ(diff_transcript_turns(a, b), expected);
  }
}

TEST(RetryDiffProjection, PageFormHasItsKeysInOrder) {
  const std::vector<DiffTurn> current = {{"X Y", false}, {"secret", true}, {"same", false}};
  const std::vector<DiffTurn> candidate = {{"Y X", false}, {"same", false}};
  // The withheld current turn has no entry, so current goes from turn 0 to turn 2, while the
  // candidate's "same" is its turn 1.
  EXPECT_EQ(retry_diff_projection(current, candidate).dump(),
            R"({"state":"computed","current":[{"turnIndex":0,"wordCount":2,"spans":[{"startWord":0,"endWord":1}]},)"
            R"({"turnIndex":2,"wordCount":1,"spans":[]}],"candidate":[{"turnIndex":0,"wordCount":2,"spans":)"
            R"([{"startWord":1,"endWord":2}]},{"turnIndex":1,"wordCount":1,"spans":[]}]})");
}

TEST(RetryDiffProjection, CandidateOverTwentyThousandWordsIsSkipped) {
  const std::string big = numbered_words("w", 20001);
  const std::vector<DiffTurn> current = {{"a short current transcript", false}};
  const std::vector<DiffTurn> candidate = {{big, false}};
  // A candidate over 20,000 words is too large, so the projection reports "skipped" with empty
  // arrays.
  EXPECT_EQ(retry_diff_projection(current, candidate).dump(), R"({"state":"skipped","current":[],"candidate":[]})");
}

}  // namespace

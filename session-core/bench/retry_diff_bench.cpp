// Measures the worst cases of the retry word comparison: two sides at the
// token limit (20,000) whose edit distance is exactly the bound (4,000, still
// computed) and one more (4,001, searched to the end and given up), with the
// changes spread evenly so that no long run of equal words shortens the
// search; and two random texts of two words, the most comparisons the bound
// allows. Each case runs in a child process of its own, so its peak resident
// memory is its own; the figure printed is the growth of the peak over the
// child's state once the inputs are built. Time is the best of several runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "transcript_retry_diff.hpp"

namespace {

using namespace session_core::transcript_retry_diff;

constexpr int kRuns = 3;
constexpr int kWordsPerTurn = 20;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

enum class Shape { Spread, SpreadPlusOne, TwoWords };

// 20,000 words in turns of 20. Spread: the candidate replaces every tenth word
// (2,000 removals and 2,000 additions); SpreadPlusOne also drops the last
// word. TwoWords: both sides are random texts of two words ("a", "b"), so that
// every diagonal's run of equal words is long and keeps growing: the search
// goes to the bound and does the most comparisons per iteration.
std::pair<std::vector<std::string>, std::vector<std::string>> sides(Shape shape) {
  std::vector<std::string> current;
  std::vector<std::string> candidate;
  const int words = static_cast<int>(kMaxTokens);
  const bool extra = shape == Shape::SpreadPlusOne;
  std::mt19937 rng(29);
  for (int turn = 0; turn < words / kWordsPerTurn; ++turn) {
    if (shape == Shape::TwoWords) {
      std::string a;
      std::string b;
      for (int w = 0; w < kWordsPerTurn; ++w) {
        a += (rng() & 1) ? "a " : "b ";
        b += (rng() & 1) ? "a " : "b ";
      }
      current.push_back(std::move(a));
      candidate.push_back(std::move(b));
      continue;
    }
    std::string a;
    std::string b;
    for (int w = turn * kWordsPerTurn; w < (turn + 1) * kWordsPerTurn; ++w) {
      const std::string word = "w" + std::to_string(w);
      a += word + ' ';
      if (extra && w == words - 1) continue;
      b += (w % 10 == 5 ? "x" + std::to_string(w) : word) + ' ';
    }
    current.push_back(std::move(a));
    candidate.push_back(std::move(b));
  }
  return {current, candidate};
}

void run_case(const char* name, Shape shape, bool expect_too_large) {
  const auto [current_texts, candidate_texts] = sides(shape);
  std::vector<DiffTurn> current;
  std::vector<DiffTurn> candidate;
  for (const auto& t : current_texts) current.push_back({t, false});
  for (const auto& t : candidate_texts) candidate.push_back({t, false});

  const long before = peak_rss_kib();
  double best_ms = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const TranscriptRetryDiff diff = diff_transcript_turns(current, candidate);
    const auto end = std::chrono::steady_clock::now();
    if (diff.too_large != expect_too_large) {
      std::fprintf(stderr, "%s: unexpected result\n", name);
      std::exit(1);
    }
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(end - start).count());
  }
  const long after = peak_rss_kib();
  std::printf("retry diff %-40s %8.1f ms   peak memory +%.1f MiB\n", name, best_ms,
              static_cast<double>(after - before) / 1024.0);
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    Shape shape;
    bool too_large;
  };
  const Case cases[] = {
      {"20000 tokens, distance 4000 (computed)", Shape::Spread, false},
      {"20000 tokens, distance 4001 (too large)", Shape::SpreadPlusOne, true},
      {"20000 tokens of two words (too large)", Shape::TwoWords, true},
  };
  for (const Case& c : cases) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      run_case(c.name, c.shape, c.too_large);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

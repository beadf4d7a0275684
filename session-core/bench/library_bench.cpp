// Measures a full library rebuild and a two-word search on a storage root of
// 100 transcript-ready one-hour meetings (about 9,000 words each), each beside
// a floor measured in the same run:
//  - rebuild floor: reading and hashing once every file the rebuild reads;
//  - search floor: one NFC and lower-case pass over the same turn texts.
// Each figure is the best of several runs. Prints one line per measurement.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "digest.hpp"
#include "json.hpp"
#include "library_bench_fixture.hpp"
#include "library_read.hpp"
#include "meeting.hpp"
#include "storage.hpp"
#include "unicode_text.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace session_core;

constexpr int kMeetings = 100;
constexpr int kTurnsPerMeeting = 600;  // one turn every six seconds for an hour
constexpr int kWordsPerTurn = 15;      // 9,000 words per transcript
constexpr int kRuns = 9;

const char* const kWords[] = {
    "the",      "budget",   "review",   "we",       "should",  "ship",    "on",       "friday",   "and",
    "customer", "feedback", "about",    "latency",  "was",     "mixed",   "team",     "agreed",   "to",
    "revisit",  "roadmap",  "next",     "quarter",  "meeting", "notes",   "action",   "item",     "for",
    "design",   "question", "whether",  "migration", "plan",   "is",      "ready",    "testing",  "release",
    "support",  "tickets",  "increase", "after",    "launch",  "hiring",  "update",   "security", "audit",
    "schedule", "risk",     "owner",    "follow",   "up",      "with",    "partners", "pricing",  "change",
    // A few accented words, so that most turns leave the ASCII-only path.
    "café",     "résumé",   "naïve",
};

using library_bench_fixture::make_private_dir;

// Runs each measurement kRuns times, taking turns so that a busy machine
// weighs on all of them alike, and keeps the best time of each.
std::vector<double> best_ms(const std::vector<std::function<void()>>& runs) {
  std::vector<double> best(runs.size(), 1e300);
  for (int i = 0; i < kRuns; ++i) {
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const auto start = std::chrono::steady_clock::now();
      runs[k]();
      const auto end = std::chrono::steady_clock::now();
      best[k] = std::min(best[k], std::chrono::duration<double, std::milli>(end - start).count());
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // `--write DIR` only writes the storage root (DIR must exist and be empty);
  // `--rebuild DIR` only rebuilds it once, and `--floor DIR` only reads,
  // hashes and strictly parses once each file the rebuild reads: apart, so
  // that system calls can be counted for each alone.
  const std::string mode = argc == 3 ? argv[1] : "";
  if (argc != 1 && mode != "--write" && mode != "--rebuild" && mode != "--floor") {
    std::fprintf(stderr, "usage: library_bench [--write DIR | --rebuild DIR | --floor DIR]\n");
    return 2;
  }
  if (mode == "--floor") {
    for (const auto& entry : fs::directory_iterator(fs::path(argv[2]) / "meetings")) {
      std::vector<fs::path> files = {entry.path() / "meeting.json", entry.path() / "attempt.json",
                                     entry.path() / "ownership.json", entry.path() / "capture/session.json"};
      for (const auto& t : fs::directory_iterator(entry.path() / "transcript")) files.push_back(t.path());
      for (const fs::path& path : files) {
        const std::string content = library_bench_fixture::read_whole(path);
        if (digest::sha256_hex(content).empty() || !json::parse_strict(content)) return 1;
      }
    }
    return 0;
  }
  const auto projector = std::make_shared<note_projection::UnavailableProjector>();
  if (mode == "--rebuild") {
    const auto root = storage::StorageRoot::from_canonical(fs::canonical(argv[2]));
    auto built = library_read::LibraryProjection::rebuild_with_projector_excluding(root, {}, projector, {});
    return built && built->rows().size() == kMeetings ? 0 : 1;
  }
  std::string templ = (fs::temp_directory_path() / "murlo-library-bench-XXXXXX").string();
  if (mode.empty() && ::mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path base = fs::canonical(mode.empty() ? fs::path(templ) : fs::path(argv[2]));
  make_private_dir(base / "meetings");
  std::mt19937 random(42);
  std::vector<fs::path> files;
  for (int i = 0; i < kMeetings; ++i) {
    auto more = library_bench_fixture::make_meeting(base / "meetings", i, random,
                                                    {kWords, kTurnsPerMeeting, kWordsPerTurn}, std::string(44, 'w'));
    files.insert(files.end(), more.begin(), more.end());
  }
  if (!mode.empty()) return 0;
  const auto root = storage::StorageRoot::from_canonical(base);

  std::uint64_t bytes_read = 0;
  auto rebuild_floor_run = [&] {
    bytes_read = 0;
    for (const fs::path& path : files) {
      const std::string content = library_bench_fixture::read_whole(path);
      bytes_read += content.size();
      if (digest::sha256_hex(content).empty()) std::abort();
    }
  };
  // Not a floor the rebuild is held to, but what one strict JSON parse of
  // each file adds to it: the part of the rebuild no re-read can avoid.
  auto parse_floor_run = [&] {
    for (const fs::path& path : files) {
      const std::string content = library_bench_fixture::read_whole(path);
      if (digest::sha256_hex(content).empty() || !json::parse_strict(content)) std::abort();
    }
  };
  std::optional<library_read::LibraryProjection> projection;
  auto rebuild_run = [&] {
    auto built = library_read::LibraryProjection::rebuild_with_projector_excluding(root, {}, projector, {});
    if (!built || built->rows().size() != kMeetings) std::abort();
    projection.emplace(std::move(*built));
  };
  const auto rebuild_times = best_ms({rebuild_floor_run, parse_floor_run, rebuild_run});
  const double rebuild_floor = rebuild_times[0];
  const double parse_floor = rebuild_times[1];
  const double rebuild = rebuild_times[2];

  std::size_t scalars = 0;
  auto search_floor_run = [&] {
    scalars = 0;
    for (const auto& row : projection->rows()) {
      for (const auto& turn : row.turns) scalars += unicode_text::fold_whole(turn.text).size();
    }
  };
  std::uint64_t total = 0;
  auto search_run = [&] {
    auto found = projection->search_filtered_excluding("budget review", {}, {});
    if (!found) std::abort();
    total = found->total;
  };
  const auto search_times = best_ms({search_floor_run, search_run});
  const double search_floor = search_times[0];
  const double search = search_times[1];

  std::printf("library corpus: %d meetings, %d words each, %llu bytes read by a rebuild, %zu scalars of turn text\n",
              kMeetings, kTurnsPerMeeting * kWordsPerTurn, static_cast<unsigned long long>(bytes_read), scalars);
  std::printf("library rebuild: %.1f ms, floor %.1f ms, ratio %.2f\n", rebuild, rebuild_floor, rebuild / rebuild_floor);
  std::printf("library rebuild beside one read, hash and strict JSON parse of each file: %.1f ms, ratio %.2f\n",
              parse_floor, rebuild / parse_floor);
  std::printf("library search \"budget review\": %.1f ms (%llu hits), floor %.1f ms, ratio %.2f\n", search,
              static_cast<unsigned long long>(total), search_floor, search / search_floor);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}

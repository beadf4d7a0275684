// Measures the library commands the pages call most, on a storage root of 100
// transcript-ready meetings (about 9,000 words each) with two retained
// one-hour legs each (16 kHz mono 16-bit, 115,200,044 bytes, stored sparse),
// through the command handlers the dispatcher runs, and prints each goal with
// its figure and "met" or "over":
//  - library_snapshot with the cached reader (the current-view check, rows):
//    at most 10 ms;
//  - one note view (library_open_note) of a meeting whose legs are unchanged
//    since they were last verified: at most 20 ms;
//  - a title-filter answer (library_snapshot with a title, cached reader): at
//    most 10 ms.
//  - the first library_snapshot after one meeting goes and after one appears
//    (the check that finds the change, the rebuild and the corpus index's
//    full rewrite): at most 1.5 times the floor of that rewrite alone, the
//    index written once from rows already in memory, measured in the same run.
// The snapshot with no cached reader (a rebuild and a corpus index sync that
// finds the index current) is printed beside one read and SHA-256 of every
// file the rebuild reads; the rebuild's goal, against one read, hash and
// strict parse of each file, is library_bench's.
// Then, on one meeting with two one-hour legs: the commit's check of the legs
// (hashed in full and remembered), the first note view after it (goal: at
// most 20 ms), and a later view beside one full hash of a leg, to show what
// the view would cost if it read its legs.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "audio_verification.hpp"
#include "corpus_index.hpp"
#include "command_handlers.hpp"
#include "digest.hpp"
#include "fsx.hpp"
#include "json.hpp"
#include "library_bench_fixture.hpp"
#include "capture_receipts.hpp"
#include "library_commands.hpp"
#include "library_currency.hpp"
#include "library_read.hpp"
#include "meeting.hpp"
#include "storage.hpp"
#include "uuid.hpp"
#include "writer_lock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace session_core;
using desktop::Json;

constexpr int kMeetings = 100;
constexpr int kTurnsPerMeeting = 600;  // one turn every six seconds for an hour
constexpr int kWordsPerTurn = 15;
constexpr std::uint64_t kHourLegBytes = 44 + 3600ull * 16000 * 2;

const char* const kWords[] = {"the",     "budget",  "review", "we",       "should",   "ship",    "on",     "friday",
                              "and",     "customer", "feedback", "about", "latency",  "was",     "mixed",  "team",
                              "agreed",  "to",      "revisit", "roadmap", "next",     "quarter", "meeting", "notes",
                              "action",  "item",    "design", "question", "migration", "plan",   "ready",  "café"};

using library_bench_fixture::make_private_dir;

// A WAV leg of `bytes` bytes (a 44-byte header, then silence).
std::string leg(std::uint64_t bytes) {
  std::string out(bytes, '\0');
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto le16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
  };
  out.replace(0, 4, "RIFF");
  le32(4, static_cast<std::uint32_t>(bytes - 8));
  out.replace(8, 8, "WAVEfmt ");
  le32(16, 16);
  le16(20, 1);
  le16(22, 1);
  le32(24, 16000);
  le32(28, 32000);
  le16(32, 2);
  le16(34, 16);
  out.replace(36, 4, "data");
  le32(40, static_cast<std::uint32_t>(bytes - 44));
  return out;
}

std::vector<fs::path> make_meeting(const fs::path& meetings, int index, std::mt19937& random,
                                  const library_bench_fixture::AudioLeg& audio) {
  return library_bench_fixture::make_meeting(meetings, index, random, {kWords, kTurnsPerMeeting, kWordsPerTurn},
                                             audio);
}

// An application state over `root` with its writer lock, as start-up leaves it.
struct Library {
  explicit Library(const fs::path& root)
      : state([](const fs::path&, std::string_view, std::string_view) {}) {
    auto storage = storage::StorageRoot::from_canonical(root);
    **state.storage_context->lock() = desktop::StorageContext::from(root, "/nonexistent-resources");
    auto lock = retention::AppDataWriterLock::acquire(storage);
    if (!lock) std::abort();
    **state.storage_coordination->lock() = std::make_shared<retention::AppDataWriterLock>(std::move(*lock));
    in.state = &state;
  }
  Json snapshot(std::optional<std::string> title = std::nullopt) {
    desktop::LibrarySnapshotArgs args;
    if (title) args.filter = desktop::library_reader::LibraryFilterArgs{{}, {}, {}, {}, title};
    auto answer = desktop::library_snapshot_command(in, args);
    // A title that no meeting shows answers "empty", which is still an answer.
    if (!answer || (answer->at("state") != "populated" && !(title && answer->at("state") == "empty"))) std::abort();
    return *answer;
  }
  void note(const std::string& handle) {
    auto answer = desktop::library_open_note_command(in, desktop::HandleLockTokenArgs{handle, std::nullopt});
    if (!answer || answer->at("state") != "transcript-only" || answer->at("audioRetention").at("state") != "retained") {
      std::fprintf(stderr, "note view: %s\n", answer ? answer->dump().c_str() : "refused");
      std::abort();
    }
  }
  desktop::ApplicationState state;
  desktop::Injected in;
};

double ms_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The best time of `runs` runs; `prepare` runs before each, untimed.
double best_ms(int runs, const std::function<void()>& prepare, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    prepare();
    best = std::min(best, ms_of(run));
  }
  return best;
}

void report(const char* what, double total_ms, int meetings) {
  std::printf("%-44s %9.1f ms   %8.3f ms per meeting\n", what, total_ms, total_ms / meetings);
}

fs::path fresh_root(const char* name) {
  std::string templ = (fs::temp_directory_path() / name).string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  const fs::path base = fs::canonical(templ);
  ::chmod(base.c_str(), 0700);
  make_private_dir(base / "meetings");
  return base;
}

// The floor of an uncached snapshot: each file the rebuild reads, opened,
// read whole and hashed once.
void read_and_hash(const std::vector<fs::path>& files) {
  for (const fs::path& path : files) {
    if (digest::sha256_hex(library_bench_fixture::read_whole(path)).empty()) std::abort();
  }
}

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The corpus index's rows of a projection, as the library reader hands them over.
std::vector<corpus_index::DerivedRow> index_rows(const library_read::LibraryProjection& projection) {
  std::vector<corpus_index::DerivedRow> out;
  for (const auto& row : projection.rows()) {
    corpus_index::DerivedRow r;
    r.meeting_id = row.meeting_id;
    r.lifecycle = row.lifecycle;
    r.created_at_epoch_seconds = row.created_at_epoch_seconds;
    r.meeting_record_sha256 = row.record_sha256;
    r.attempt_sha256 = row.attempt_sha256;
    r.transcript_sha256 = row.transcript_sha256;
    r.transcript_relative_path = row.transcript_path;
    r.note_json_sha256 = row.note_sha256;
    r.note_markdown_sha256 = row.note_markdown_sha256;
    r.title = row.title;
    r.folder = row.folder_name;
    for (const auto& turn : row.turns) {
      r.turns.push_back(corpus_window::CorpusTurn{turn.source_turn_index, turn.ordinal, turn.text, turn.withheld});
    }
    out.push_back(std::move(r));
  }
  return out;
}

void goal(const char* what, double figure_ms, double limit_ms, const std::string& limit_text) {
  std::printf("goal: %-46s %8.2f ms  against %-34s %s\n", what, figure_ms, limit_text.c_str(),
              figure_ms <= limit_ms ? "met" : "over");
}

std::string load_average() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char buf[64] = {};
  if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
  std::fclose(f);
  std::string out(buf);
  std::size_t cut = 0;
  for (int spaces = 0; cut < out.size() && spaces < 3; ++cut) {
    if (out[cut] == ' ') ++spaces;
  }
  return out.substr(0, cut > 0 ? cut - 1 : 0);
}

// A recording is remembered only once its time stamps lie clearly before the
// check that proves it, as after any real recording.
void let_files_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

int main() {
  std::mt19937 random(42);
  {
    const fs::path base = fresh_root("murlo-library-view-bench-XXXXXX");
    const auto hour_leg = library_bench_fixture::AudioLeg::sparse(leg(44), kHourLegBytes, base);
    std::vector<fs::path> read_by_rebuild;
    for (int i = 0; i < kMeetings; ++i) {
      auto files = make_meeting(base / "meetings", i, random, hour_leg);
      read_by_rebuild.insert(read_by_rebuild.end(), files.begin(), files.end());
    }
    let_files_settle();
    Library library(base);
    std::printf("== library views: %d transcript-ready meetings (%d turns, %d words, two one-hour legs each); "
                "load average %s\n",
                kMeetings, kTurnsPerMeeting, kTurnsPerMeeting * kWordsPerTurn, load_average().c_str());
    std::printf("   (the machine may be shared: absolute times are noisy, the floor is measured in the same run)\n");
    report("library_snapshot, first (empty corpus index)", ms_of([&] { library.snapshot(); }), kMeetings);
    auto drop = [&] { desktop::drop_library_reader(library.state); };
    const double floor = best_ms(5, [] {}, [&] { read_and_hash(read_by_rebuild); });
    const double uncached = best_ms(5, drop, [&] { library.snapshot(); });
    report("library_snapshot, no cached reader", uncached, kMeetings);
    const double cached = best_ms(9, [] {}, [&] { library.snapshot(); });
    report("library_snapshot, cached reader", cached, kMeetings);
    const double filtered = best_ms(9, [] {}, [&] { library.snapshot("budget"); });
    report("library_snapshot, title filter \"budget\"", filtered, kMeetings);
    std::string handle;
    auto fresh_handle = [&] { handle = library.snapshot()["rows"][0]["handle"]; };
    // The first view of the meeting verifies its legs in full and remembers
    // them, as start-up does for every retained meeting.
    fresh_handle();
    const auto before_first = audio_verification::counters();
    const double first_note = ms_of([&] { library.note(handle); });
    const auto after_first = audio_verification::counters();
    const double note = best_ms(9, fresh_handle, [&] { library.note(handle); });
    const auto after_notes = audio_verification::counters();
    std::printf("%-44s %9.1f ms   (%llu legs hashed)\n", "library_open_note, legs not yet remembered", first_note,
                static_cast<unsigned long long>(after_first.hashed - before_first.hashed));
    std::printf("%-44s %9.1f ms   (%llu legs hashed, %llu proven in 9 views)\n",
                "library_open_note, legs unchanged", note,
                static_cast<unsigned long long>(after_notes.hashed - after_first.hashed),
                static_cast<unsigned long long>(after_notes.proven - after_first.proven));
    // One meeting goes and comes back: each time the first snapshot finds
    // the change, rebuilds and rewrites the corpus index in full. The floor,
    // the index written once from the rows of a projection already in
    // memory, is taken in each round beside them: a shared machine's speed
    // drifts (the same rewrite has taken from 370 to 610 ms of CPU from one
    // run to the next), and a floor taken once after the rounds compared
    // them with a faster or slower moment than their own.
    const fs::path moved = base / "meetings" / ("meeting-" + std::to_string(1000 + kMeetings - 1));
    const fs::path aside = base / "aside";
    auto projection = library_read::LibraryProjection::rebuild_with_projector_excluding(
        storage::StorageRoot::from_canonical(base), {}, nullptr, {});
    if (!projection) std::abort();
    const auto rows = index_rows(*projection);
    auto index = corpus_index::CorpusIndex::open(storage::StorageRoot::from_canonical(base));
    if (!index) std::abort();
    double after_goes = 1e300, after_appears = 1e300, rewrite = 1e300;
    double goes_cpu = 1e300, appears_cpu = 1e300, rewrite_cpu = 1e300;
    const std::uint64_t reused_before = library_read::scan_reads_reused();
    // The pages ask once told of the change, not within the same
    // file-system tick: a snapshot taken while the changed directory's time
    // stamps are that fresh cannot trust its signature, and its rebuilt
    // reader's own check rescans once more (see the figure after this loop).
    constexpr int kRounds = 5;
    for (int i = 0; i < kRounds; ++i) {
      library.snapshot();
      fs::rename(moved, aside);
      let_files_settle();
      double cpu = cpu_ms();
      after_goes = std::min(after_goes, ms_of([&] { library.snapshot(); }));
      goes_cpu = std::min(goes_cpu, cpu_ms() - cpu);
      fs::rename(aside, moved);
      let_files_settle();
      cpu = cpu_ms();
      after_appears = std::min(after_appears, ms_of([&] { library.snapshot(); }));
      appears_cpu = std::min(appears_cpu, cpu_ms() - cpu);
      cpu = cpu_ms();
      rewrite = std::min(rewrite, ms_of([&] {
        if (!index->replace_from_projection_excluding(rows, {})) std::abort();
      }));
      rewrite_cpu = std::min(rewrite_cpu, cpu_ms() - cpu);
    }
    const auto reused = library_read::scan_reads_reused() - reused_before;
    library.snapshot();
    fs::rename(moved, aside);
    const std::uint64_t rescans_before = library_read::currency_rescans();
    const double at_once = ms_of([&] { library.snapshot(); });
    const auto at_once_rescans = library_read::currency_rescans() - rescans_before;
    fs::rename(aside, moved);
    library.snapshot();
    report("library_snapshot, first after one goes", after_goes, kMeetings);
    report("library_snapshot, first after one appears", after_appears, kMeetings);
    std::printf("%-44s %9.1f ms   (%llu rescans)\n", "  the same, asked within the change's tick", at_once,
                static_cast<unsigned long long>(at_once_rescans));
    std::printf("%-44s %9.1f ms   (CPU: goes %.1f ms, appears %.1f ms, rewrite %.1f ms; %llu of %d rebuilds "
                "took the check's reads)\n",
                "floor: the index rewritten from memory", rewrite, goes_cpu, appears_cpu, rewrite_cpu,
                static_cast<unsigned long long>(reused), 2 * kRounds);
    std::printf("floor: one read and SHA-256 of the %zu files a rebuild reads: %.2f ms (no cached reader: %.2fx)\n",
                read_by_rebuild.size(), floor, uncached / floor);
    goal("library_snapshot, cached reader", cached, 10.0, "10 ms");
    char text[64];
    goal("library_open_note, unchanged one-hour legs", note, 20.0, "20 ms");
    goal("title-filter answer", filtered, 10.0, "10 ms");
    std::snprintf(text, sizeof text, "1.5x rewrite = %.2f ms (%.2fx)", 1.5 * rewrite, after_goes / rewrite);
    goal("library_snapshot, first after one goes", after_goes, 1.5 * rewrite, text);
    std::snprintf(text, sizeof text, "1.5x rewrite = %.2f ms (%.2fx)", 1.5 * rewrite, after_appears / rewrite);
    goal("library_snapshot, first after one appears", after_appears, 1.5 * rewrite, text);
    fs::remove_all(base);
  }
  {
    const fs::path base = fresh_root("murlo-library-view-bench-audio-XXXXXX");
    const auto hour_leg = library_bench_fixture::AudioLeg::sparse(leg(44), kHourLegBytes, base);
    make_meeting(base / "meetings", 0, random, hour_leg);
    let_files_settle();
    Library library(base);
    std::printf("== note view of one meeting with two one-hour legs (%llu bytes each)\n",
                static_cast<unsigned long long>(kHourLegBytes));
    std::string handle;
    auto fresh_handle = [&] { handle = library.snapshot()["rows"][0]["handle"]; };
    // The legs as a capture's commit leaves them: hashed in full and
    // remembered as verified (the commit's own check); then the meeting's
    // first note view.
    const fs::path meeting_dir = base / "meetings/meeting-1000";
    auto record = meeting::load_meeting(meeting_dir);
    if (!record) std::abort();
    const double commit_check = ms_of([&] {
      const audio_verification::VerificationScope remembered(base, audio_verification::ScopeKeeps::AlsoTheRest,
                                                             audio_verification::ScopeProves::Never);
      if (!meeting::verify_audio_ref(meeting_dir, *record->artifacts.microphone_audio) ||
          !meeting::verify_audio_ref(meeting_dir, *record->artifacts.system_audio)) {
        std::abort();
      }
    });
    fresh_handle();
    const auto before_first = audio_verification::counters();
    const double first_note = ms_of([&] { library.note(handle); });
    const auto after_first = audio_verification::counters();
    const double note = best_ms(3, fresh_handle, [&] { library.note(handle); });
    std::printf("%-44s %9.1f ms\n", "the commit's check of both legs (remembered)", commit_check);
    std::printf("%-44s %9.1f ms   (%llu legs hashed)\n", "library_open_note, first after the commit", first_note,
                static_cast<unsigned long long>(after_first.hashed - before_first.hashed));
    const double hash = best_ms(3, [] {}, [&] {
      if (!desktop::sha256_file(base / "meetings/meeting-1000/capture/mic.wav")) std::abort();
    });
    std::printf("%-44s %9.1f ms\n", "library_open_note, legs unchanged", note);
    std::printf("%-44s %9.1f ms   (the view costs %.2f leg hashes)\n", "one leg hashed (SHA-256, 64 KiB reads)", hash,
                note / hash);
    goal("library_open_note, first after a one-hour capture", first_note, 20.0, "20 ms");
    fs::remove_all(base);
  }
  return 0;
}

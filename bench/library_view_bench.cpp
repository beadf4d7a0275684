// Measures the library commands the pages call most, on a storage root of 100
// transcript-ready one-hour meetings (about 9,000 words each), through the
// command handlers the dispatcher runs:
//  - library_snapshot with no cached reader (a rebuild of the projection and
//    the corpus index sync), first on an empty corpus index, then warm;
//  - library_snapshot with the cached reader (the current-view check, rows);
//  - one note view (library_open_note), its snapshot taken beforehand;
// each printed as a total and per meeting. The audio legs of these meetings
// are header-sized, so a second root holds one meeting with two one-hour legs
// (16 kHz mono 16-bit, 115,200,044 bytes each) to show what the note view's
// digest checks of retained audio cost.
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

#include "app_state.hpp"
#include "command_handlers.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "library_bench_fixture.hpp"
#include "library_commands.hpp"
#include "meeting.hpp"
#include "retention.hpp"
#include "storage.hpp"
#include "uuid.hpp"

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

void make_meeting(const fs::path& meetings, int index, std::mt19937& random, const std::string& audio) {
  library_bench_fixture::make_meeting(meetings, index, random, {kWords, kTurnsPerMeeting, kWordsPerTurn}, audio);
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
  Json snapshot() {
    auto answer = desktop::library_snapshot_command(in, desktop::LibrarySnapshotArgs{});
    if (!answer || answer->at("state") != "populated") std::abort();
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

}  // namespace

int main() {
  std::mt19937 random(42);
  {
    const fs::path base = fresh_root("murlo-library-view-bench-XXXXXX");
    const std::string header_only = leg(44);
    for (int i = 0; i < kMeetings; ++i) make_meeting(base / "meetings", i, random, header_only);
    Library library(base);
    std::printf("== library views: %d transcript-ready one-hour meetings (%d turns, %d words each)\n", kMeetings,
                kTurnsPerMeeting, kTurnsPerMeeting * kWordsPerTurn);
    report("library_snapshot, first (empty corpus index)", ms_of([&] { library.snapshot(); }), kMeetings);
    auto drop = [&] { desktop::drop_library_reader(library.state); };
    report("library_snapshot, no cached reader", best_ms(5, drop, [&] { library.snapshot(); }), kMeetings);
    report("library_snapshot, cached reader", best_ms(9, [] {}, [&] { library.snapshot(); }), kMeetings);
    std::string handle;
    auto fresh_handle = [&] { handle = library.snapshot()["rows"][0]["handle"]; };
    report("library_open_note (one meeting)", best_ms(9, fresh_handle, [&] { library.note(handle); }), kMeetings);
    fs::remove_all(base);
  }
  {
    const fs::path base = fresh_root("murlo-library-view-bench-audio-XXXXXX");
    make_meeting(base / "meetings", 0, random, leg(kHourLegBytes));
    Library library(base);
    std::printf("== note view of one meeting with two one-hour legs (%llu bytes each)\n",
                static_cast<unsigned long long>(kHourLegBytes));
    std::string handle;
    auto fresh_handle = [&] { handle = library.snapshot()["rows"][0]["handle"]; };
    const double note = best_ms(3, fresh_handle, [&] { library.note(handle); });
    const double hash = best_ms(3, [] {}, [&] {
      if (!desktop::sha256_file(base / "meetings/meeting-1000/capture/mic.wav")) std::abort();
    });
    std::printf("%-44s %9.1f ms\n", "library_open_note", note);
    std::printf("%-44s %9.1f ms   (%.1f leg hashes per note view)\n", "one leg hashed (SHA-256, 64 KiB reads)", hash,
                note / hash);
    fs::remove_all(base);
  }
  return 0;
}

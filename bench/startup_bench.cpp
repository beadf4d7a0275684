// Start-up benchmark: the recovery scan over N generated captured meetings
// (two real WAV legs of a chosen length each, a complete capture receipt),
// beside the floor of reading every meeting.json once, in the same run.
//
//   startup_bench --dir DIR --meetings N --seconds S
//
// DIR must not exist; it is created as a private storage root and removed at
// the end. Figures are wall-clock medians of three runs, except the first
// (cold) scan, which runs once: it is the scan that finds no cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio_verification.hpp"
#include "capture_receipts.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "meeting.hpp"
#include "recovery.hpp"
#include "retention_pass.hpp"

namespace fs = std::filesystem;
namespace sc = session_core;
using namespace std::chrono_literals;

namespace {

// Reports every process as absent, so the recovery scan sees no live capture process behind any
// generated meeting.
class NothingRunning final : public sc::supervision::ProcessInspector {
 public:
  sc::storage::IoResult<sc::supervision::ProcessObservation> inspect(std::uint32_t) const override {
    return sc::supervision::ProcessObservation::absent();
  }
};
// Answers success without sending any signal, so a scan that asks to terminate a group changes
// nothing on the machine.
class NoSignals final : public sc::supervision::GroupSignaler {
 public:
  sc::storage::IoResult<void> terminate(std::int32_t) const override { return {}; }
};

// O_EXCL makes an existing file an error, and a short write counts as failure too; either prints
// the path's error and ends the benchmark with status 1, leaving what was already generated on
// disk.
void write_private(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::fchmod(fd, 0600);
  ::close(fd);
}

void make_private_dir(const fs::path& path) {
  // mkdir fails on a path that already exists, which stops a reused root or a repeated meeting id;
  // the chmod sets 0700 even where the umask cleared bits from mkdir's mode.
  if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// Emits the low `bytes` bytes of v, least significant first, as WAV header fields need: le(16000,
// 4) gives 0x80 0x3E 0x00 0x00.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// 16 kHz mono 16-bit: a tone, different for each leg and meeting.
std::string wav(std::uint32_t seconds, double hz) {
  // For 120 s: 1,920,000 samples, 3,840,000 data bytes, a RIFF size 36 larger and a file of
  // 3,840,044 bytes with the 44-byte header; these sizes are 32-bit unsigned, so they wrap once
  // seconds*32000 passes 2^32.
  const std::uint32_t samples = seconds * 16000;
  // PCM format 1, one channel, 16000 samples/s, 32000 bytes/s (rate × 2 bytes), block align 2, 16
  // bits per sample.
  std::string out = "RIFF" + le(36 + samples * 2, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                    le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(samples * 2, 4);
  out.reserve(out.size() + samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) {
    // Sample i is 3000·sin(2π·hz·i/16000), i.e. hz cycles per second; going through int16 to
    // uint16 keeps a negative sample's two's-complement bytes.
    out += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(3000 * std::sin(i * hz * 6.283185307 / 16000))), 2);
  }
  return out;
}

// One receipt artifact: the size and SHA-256 of exactly the bytes written, with mode given as the
// 0600 that write_private sets.
sc::json::Json receipt_entry(const std::string& name, const std::string& bytes) {
  sc::json::Json entry = sc::json::Json::object();
  entry["name"] = name;
  entry["bytes"] = bytes.size();
  entry["sha256"] = sc::digest::sha256_hex(bytes);
  entry["mode"] = "0600";
  return entry;
}

void generate(const fs::path& root, int meetings, std::uint32_t seconds) {
  make_private_dir(root);
  make_private_dir(root / "meetings");
  for (int n = 0; n < meetings; ++n) {
    char id[32];
    // Ids run bench-00000, bench-00001, … ; the zero padding keeps them the same width up to
    // 99999.
    std::snprintf(id, sizeof id, "bench-%05d", n);
    const fs::path dir = root / "meetings" / id;
    make_private_dir(dir);
    const std::string attempt = R"({"attempt":1})";
    const std::string ownership = R"({"owner":"bench"})";
    write_private(dir / "attempt.json", attempt);
    write_private(dir / "ownership.json", ownership);
    make_private_dir(dir / "capture");
    // Leg tones of 300+n and 700+n Hz make each leg's bytes and digest differ; mic of meeting
    // n+400 would equal system of meeting n, so that holds only below 401 meetings.
    const std::string mic = wav(seconds, 300 + n);
    const std::string system = wav(seconds, 700 + n);
    write_private(dir / "capture/mic.wav", mic);
    write_private(dir / "capture/system.wav", system);
    sc::json::Json artifacts = sc::json::Json::array();
    artifacts.push_back(receipt_entry("mic.wav", mic));
    artifacts.push_back(receipt_entry("system.wav", system));
    sc::json::Json receipt = sc::json::Json::object();
    receipt["schema"] = "capture-session/2";
    receipt["status"] = "complete";
    receipt["started_at"] = "2026-05-01T09:00:00Z";
    receipt["finalized_at"] = "2026-05-01T10:00:00Z";
    receipt["health"] = sc::json::Json::object();
    receipt["reconciliation"] = sc::json::Json::object();
    receipt["artifacts"] = artifacts;
    // The receipt is serialized once; these same bytes are written and hashed into the record.
    const std::string session = *sc::json::write_pretty(receipt);
    write_private(dir / "capture/session.json", session);

    // meeting.json names every artifact by relative path and digest, so it is written last, after
    // all the files it points to exist.
    sc::meeting::MeetingRecord record;
    record.meeting_id = id;
    record.lifecycle = sc::meeting::MeetingLifecycle::Captured;
    record.retention.rule = sc::meeting::AudioRetentionRule::delete_after(604800);
    record.retention.policy_sha256 =
        sc::meeting::retention_policy_sha256(sc::meeting::AudioRetentionRule::delete_after(604800));
    record.retention.next_deletion_at_epoch_seconds = 4'000'000'000;
    record.retention.state = sc::meeting::AudioState::Retained;
    record.artifacts.attempt = {"attempt.json", sc::digest::sha256_hex(attempt)};
    record.artifacts.ownership = sc::meeting::ArtifactRef{"ownership.json", sc::digest::sha256_hex(ownership)};
    record.artifacts.capture_session = sc::meeting::ArtifactRef{"capture/session.json", sc::digest::sha256_hex(session)};
    record.artifacts.microphone_audio = sc::meeting::ArtifactRef{"capture/mic.wav", sc::digest::sha256_hex(mic)};
    record.artifacts.system_audio = sc::meeting::ArtifactRef{"capture/system.wav", sc::digest::sha256_hex(system)};
    // A record the meeting layer refuses to write ends the run with its error text and status 1.
    if (auto ok = sc::meeting::write_meeting(dir, record); !ok) {
      std::fprintf(stderr, "meeting %s: %s\n", id, sc::meeting::display(ok.error()).c_str());
      std::exit(1);
    }
  }
}

// steady_clock, so wall-clock adjustments during a run do not bend the figure.
double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Three back-to-back runs, middle one returned: 0.9, 0.4, 0.5 s gives 0.5 s, so one outlier either
// way does not move it.
double median3(const std::function<void()>& run) {
  std::vector<double> t = {seconds_of(run), seconds_of(run), seconds_of(run)};
  std::sort(t.begin(), t.end());
  return t[1];
}

// Every meeting.json opened, read whole and closed: what any start-up must at least do.
void read_floor(const fs::path& root) {
  // One 1 MiB buffer reused for all files; reads loop until end of file or error and discard the
  // bytes, so only open/read/close is timed.
  std::string buffer(1 << 20, '\0');
  for (const auto& entry : fs::directory_iterator(root / "meetings")) {
    const int fd = ::open((entry.path() / "meeting.json").c_str(), O_RDONLY | O_CLOEXEC);
    // Every entry under meetings must hold a meeting.json; a missing one ends the run with 1.
    if (fd < 0) std::exit(1);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

// Every record loaded through the meeting layer (read, parsed, validated):
// what any start-up that lists the meetings must do.
void load_floor(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root / "meetings")) {
    // One failed load ends the run, so the timing only ever covers a fully loadable library.
    if (!sc::meeting::load_meeting(entry.path())) std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  int meetings = 10;
  std::uint32_t seconds = 120;
  // Flags are read in pairs; unknown flags and a lone trailing argument are ignored, atoi yields 0
  // for non-numbers, and a negative seconds value wraps through the unsigned cast.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--meetings") meetings = std::atoi(argv[i + 1]);
    else if (flag == "--seconds") seconds = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
  }
  // Requiring a new directory lets generate create it private and lets remove_all delete only what
  // the benchmark made.
  if (dir.empty() || fs::exists(dir)) {
    std::fprintf(stderr, "usage: startup_bench --dir NEW_DIR --meetings N --seconds S\n");
    return 2;
  }
  generate(dir, meetings, seconds);
  std::this_thread::sleep_for(100ms);  // time stamps settle before the first scan
  // fs::canonical needs an existing path, so the root is resolved only after generate.
  const auto root = sc::storage::StorageRoot::from_canonical(fs::canonical(dir));
  const NothingRunning inspector;
  const NoSignals signaler;
  bool failed = false;
  // A scan passes only with a report, no attention required, one entry per meeting and every entry
  // CapturedVerified; `failed` is never cleared, so one bad scan fails the whole run.
  auto scan = [&] {
    auto report = sc::recovery::scan_and_recover(root, 1'700'000'000, inspector, signaler, 50ms);
    if (!report || report->attention_required || report->entries.size() != static_cast<std::size_t>(meetings)) {
      failed = true;
      return;
    }
    for (const auto& e : report->entries) {
      if (e.outcome.kind != sc::recovery::RecoveryOutcome::CapturedVerified) failed = true;
    }
  };

  // All three reference timings run before `cold`, so the cold scan is the first scan_and_recover
  // call on this root.
  const double floor = median3([&] { read_floor(dir); });
  const double loaded = median3([&] { load_floor(dir); });
  // The scheduled retention pass over the same library (none due, none
  // transcribed): its transcription guard walks every meeting's queue once.
  const double retention_pass = median3([&] {
    auto outcomes = sc::retention::execute_due_retention_excluding(root, 1'700'000'000, {});
    if (!outcomes || outcomes->size() != static_cast<std::size_t>(meetings)) failed = true;
  });
  // Counter snapshots bracket the cold scan and the three warm scans; the differences give legs
  // proven and hashed per phase.
  auto before = sc::audio_verification::counters();
  const double cold = seconds_of(scan);
  auto mid = sc::audio_verification::counters();
  const double warm = median3(scan);
  auto after = sc::audio_verification::counters();
  std::error_code ec;
  // Removal happens before the failure check and ignores errors via ec, so the root is deleted
  // even when a scan failed.
  fs::remove_all(dir, ec);
  if (failed) {
    std::fprintf(stderr, "a scan did not verify every meeting\n");
    return 1;
  }
  // Both legs per meeting with a 44-byte header each: 10 meetings × 120 s gives 10 × 2 × 3,840,044
  // / 1e6 ≈ 76.8 MB.
  const double audio_mb = meetings * 2.0 * (44 + seconds * 32000.0) / 1e6;
  // Warm counts are divided by 3 because median3 ran three scans; a ratio prints 0 when its floor
  // measured 0 s.
  std::printf("%5d meetings x %4us legs (%7.1f MB audio): meeting.json read floor %7.4f s, loaded and validated %7.4f s"
              " | scan without cache %7.4f s (%llu legs hashed) | scan with cache %7.4f s (%llu proven, %llu hashed)"
              " = %.1fx read floor, %.1fx load floor\n",
              meetings, seconds, audio_mb, floor, loaded, cold, static_cast<unsigned long long>(mid.hashed - before.hashed),
              warm, static_cast<unsigned long long>((after.proven - mid.proven) / 3),
              static_cast<unsigned long long>((after.hashed - mid.hashed) / 3), floor > 0 ? warm / floor : 0.0,
              loaded > 0 ? warm / loaded : 0.0);
  // Compared against the load floor, since the retention pass also loads each meeting's record.
  std::printf("%5d meetings: scheduled retention pass %7.4f s = %.1fx load floor\n", meetings, retention_pass,
              loaded > 0 ? retention_pass / loaded : 0.0);
  return 0;
}

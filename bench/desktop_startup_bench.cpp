// Whole start-up benchmark: the application's start-up sequence, from the
// idle shell to "ready" (workspace checks, recovery of saved meetings, runtime
// and speech model verification, both transcription workers started and
// identified), over storage roots of N generated transcript-ready meetings,
// beside the floor of reading every meeting.json once, in the same run.
//
//   desktop_startup_bench --resources DIR --dir NEW_DIR [--meetings 0,10,100] [--seconds 3600] [--runs 3]
//
// --resources is a generated runtime resource directory (its sibling
// model-files holds the catalog's speech model files). DIR must not exist;
// one storage root per N is made under it (all of them side by side) and
// everything is removed at the end. Each meeting has two retained legs of
// --seconds of 16 kHz mono 16-bit audio written as sparse files (a header and
// a hole: the bytes are real to every reader, the disk holds almost nothing),
// a complete capture receipt and a transcript.
//
// Every start-up runs in a child process of its own, as a launch does, with
// the shell's own objects (the page bridge's set-up without the bridge) and
// the wired command handlers, and ends with the orderly quit. The first
// start-up of a root finds no verification cache; the figure after it is the
// median of --runs start-ups that do, taken in turns over the roots. The fixed
// cost is the median start-up of the root with no meetings. Each launch also
// times the part of its start-up that works on the saved meetings; what the
// meetings add to that part, measured inside each launch, does not carry the
// workers' start, which varies by tens of milliseconds from launch to launch.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "command_handlers.hpp"
#include "diagnostic.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "library_bench_fixture.hpp"
#include "meeting.hpp"
#include "model_settings.hpp"
#include "model_store.hpp"
#include "product_coordinator.hpp"
#include "product_facade.hpp"
#include "quit.hpp"
#include "runtime.hpp"
#include "shell.hpp"
#include "startup.hpp"
#include "storage.hpp"
#include "uuid.hpp"

namespace fs = std::filesystem;
namespace sc = session_core;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "desktop_startup_bench: %s\n", what.c_str());
  std::exit(1);
}

void make_private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0) die("mkdir " + path.string());
}

void write_private(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    die("write " + path.string());
  }
  ::close(fd);
}

std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A WAV header for `seconds` of 16 kHz mono 16-bit audio, the samples a hole.
void write_sparse_leg(const fs::path& path, std::uint32_t seconds) {
  const std::uint32_t data = seconds * 32000;
  write_private(path, "RIFF" + le(36 + data, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
                          le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4));
  if (::truncate(path.c_str(), 44 + static_cast<off_t>(data)) != 0) die("truncate " + path.string());
}

std::string sha256_of_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path.string());
  auto hex = sc::digest::sha256_fd_hex(fd, 1 << 20);
  ::close(fd);
  if (!hex) die("hash " + path.string());
  return *hex;
}

// Writes `doc` canonically at dir/relative and returns its reference.
sc::meeting::ArtifactRef store(const fs::path& dir, const std::string& relative, const sc::json::Json& doc) {
  auto bytes = sc::json::write_pretty(doc);
  if (!bytes) die("json");
  write_private(dir / relative, *bytes);
  return sc::meeting::ArtifactRef{relative, sc::digest::sha256_hex(*bytes)};
}

sc::json::Json leg_entry(const std::string& name, std::uint64_t bytes, const std::string& sha) {
  sc::json::Json entry = sc::json::Json::object();
  entry["name"] = name;
  entry["bytes"] = bytes;
  entry["sha256"] = sha;
  entry["mode"] = "0600";
  return entry;
}

// One transcript-ready meeting as a finished recording and transcription leave it.
void write_meeting(const fs::path& meetings, std::uint32_t seconds, std::uint64_t created) {
  const std::string id = sc::uuid::new_v4();
  const fs::path dir = meetings / id;
  make_private_dir(dir);
  make_private_dir(dir / "capture");
  make_private_dir(dir / "transcript");

  sc::meeting::MeetingRecord record;
  record.meeting_id = id;
  record.lifecycle = sc::meeting::MeetingLifecycle::TranscriptReady;
  record.retention.rule = sc::meeting::AudioRetentionRule::delete_after(604800);
  record.retention.policy_sha256 = sc::meeting::retention_policy_sha256(record.retention.rule);
  record.retention.next_deletion_at_epoch_seconds = created + 30ULL * 86400;  // kept by start-up's retention pass
  record.retention.state = sc::meeting::AudioState::Retained;

  sc::json::Json attestation = sc::json::Json::object();
  attestation["participantsConsented"] = true;
  attestation["headphones"] = true;
  attestation["operatorAlone"] = true;
  sc::json::Json attempt = sc::json::Json::object();
  attempt["schema"] = "capture-attempt/1";
  attempt["meeting_id"] = id;
  attempt["attempt_id"] = sc::uuid::new_v4();
  attempt["created_at_epoch_seconds"] = created;
  attempt["application_build_sha256"] = std::string(64, 'a');
  attempt["participant_notice_version"] = "internal-transcript-alpha/1";
  attempt["operator_attestation"] = std::move(attestation);
  attempt["retention_policy_sha256"] = record.retention.policy_sha256;
  sc::json::Json ownership = sc::json::Json::object();
  ownership["owner"] = "bench";

  write_sparse_leg(dir / "capture/mic.wav", seconds);
  write_sparse_leg(dir / "capture/system.wav", seconds);
  // Both legs hold the same bytes; one hash serves every meeting of this length.
  static std::string leg_sha;
  static std::uint32_t leg_seconds = 0;
  if (leg_sha.empty() || leg_seconds != seconds) {
    leg_sha = sha256_of_file(dir / "capture/mic.wav");
    leg_seconds = seconds;
  }
  const std::uint64_t leg_bytes = 44 + std::uint64_t{seconds} * 32000;
  sc::json::Json legs = sc::json::Json::array();
  legs.push_back(leg_entry("mic.wav", leg_bytes, leg_sha));
  legs.push_back(leg_entry("system.wav", leg_bytes, leg_sha));
  sc::json::Json receipt = sc::json::Json::object();
  receipt["schema"] = "capture-session/2";
  receipt["status"] = "complete";
  receipt["started_at"] = "2026-05-01T09:00:00Z";
  receipt["finalized_at"] = "2026-05-01T10:00:00Z";
  receipt["health"] = sc::json::Json::object();
  receipt["reconciliation"] = sc::json::Json::object();
  receipt["artifacts"] = std::move(legs);

  sc::json::Json transcript = sc::json::Json::object();
  transcript["schema"] = "capture-transcript/1";
  transcript["source"] = "fixture";
  transcript["attribution"] = "none";
  transcript["capture_health"] = sc::json::Json::object();
  sc::json::Json turns = sc::json::Json::array();
  for (int t = 0; t < 20; ++t) {
    sc::json::Json turn = sc::json::Json::object();
    turn["start"] = t * 6.0;
    turn["end"] = t * 6.0 + 5.0;
    turn["text"] = "we agreed to review the budget before the next planning meeting";
    turns.push_back(std::move(turn));
  }
  transcript["turns"] = std::move(turns);
  auto transcript_bytes = sc::json::write_pretty(transcript);
  if (!transcript_bytes) die("json");
  const std::string transcript_sha = sc::digest::sha256_hex(*transcript_bytes);
  write_private(dir / "transcript" / (transcript_sha + ".json"), *transcript_bytes);

  record.artifacts.attempt = store(dir, "attempt.json", attempt);
  record.artifacts.ownership = store(dir, "ownership.json", ownership);
  record.artifacts.capture_session = store(dir, "capture/session.json", receipt);
  record.artifacts.microphone_audio = sc::meeting::ArtifactRef{"capture/mic.wav", leg_sha};
  record.artifacts.system_audio = sc::meeting::ArtifactRef{"capture/system.wav", leg_sha};
  record.artifacts.current_transcript = sc::meeting::ArtifactRef{"transcript/" + transcript_sha + ".json", transcript_sha};
  if (auto written = sc::meeting::write_meeting(dir, record); !written) die("meeting record refused: " + id);
  library_bench_fixture::write_committed_queue(dir, record, created);
}

// The catalog's first speech model placed in the store and made active, as a
// finished download leaves it, so start-up reaches "ready".
void install_speech_model(const fs::path& data_dir, const fs::path& resources) {
  auto root = sc::storage::StorageRoot::create(data_dir, resources);
  if (!root) die("storage root");
  const fs::path manifest_path = resources / "app-runtime.json";
  auto manifest = sc::runtime::RuntimeManifest::read_unverified(manifest_path);
  if (!manifest) die("runtime manifest");
  auto catalog = desktop::verified_model_catalog(manifest_path, *manifest);
  if (!catalog || !*catalog || (*catalog)->models.empty()) die("model catalog");
  const sc::model_store::TranscriptModel model = (*catalog)->models.at(0);
  const fs::path dir = root->path() / model.relative_path();
  if (!sc::storage::create_private_dir(dir)) die("model directory");
  const fs::path files = resources.parent_path() / "model-files" / model.id / model.revision;
  for (const auto& file : model.files) {
    std::ifstream in(files / file.name, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    write_private(dir / file.name, bytes);
  }
  write_private(dir / "model-install.json", sc::model_store::install_receipt_bytes(model));
  if (!sc::model_store::activate_model(*root, model)) die("model activation");
}

// Every meeting.json opened, read whole and closed: what any start-up must at least do.
void read_floor(const fs::path& meetings) {
  std::string buffer(1 << 20, '\0');
  for (const auto& entry : fs::directory_iterator(meetings)) {
    const int fd = ::open((entry.path() / "meeting.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open meeting.json");
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class NoWindows final : public desktop::WindowHost {
 public:
  std::expected<void, std::string> show_settings_window() override { return {}; }
  void show_and_focus_main() override {}
  void start_dragging(std::string_view) override {}
};

void quiet_diagnostic(const fs::path& dir, std::string_view code, std::string_view detail) {
  (void)sc::diagnostic::write_private_diagnostic(dir, code, detail);
}

// The start-up's own services, with the moments at which start-up reaches
// them: the first storage reconciliation (the start of the work on the saved
// meetings) and the retention executor (right after the recovery scan and the
// transcript it reopens). The rest of start-up does not depend on the
// meetings: the transcription queue executor, which looks at every meeting's
// queue, starts after "ready".
class TimedServices final : public desktop::RuntimeServices {
 public:
  using Clock = std::chrono::steady_clock;
  std::expected<void, std::string> reconcile_pending_meeting_deletions(
      const sc::storage::StorageRoot& root, sc::meeting_coordination::MeetingStorageCoordination& coordination) override {
    meetings_begin = Clock::now();
    return RuntimeServices::reconcile_pending_meeting_deletions(root, coordination);
  }
  void start_retention_executor(desktop::ApplicationState& state, const desktop::StorageContext& context) override {
    meetings_end = Clock::now();
    RuntimeServices::start_retention_executor(state, context);
  }
  Clock::time_point meetings_begin{}, meetings_end{};
};

// What one launch measured, in seconds: the whole start-up to "ready", and the
// part of it that works on the saved meetings (the storage reconciliations,
// the recovery scan and the reopened transcript). Negative when start-up
// rested elsewhere than "ready".
struct Launch {
  double whole = -1;
  double meetings = -1;
};

// One launch in this process: the shell's objects, the start-up thread, and
// the wait until the application model shows start-up at rest.
Launch launch_once(const fs::path& data_dir, const fs::path& resources) {
  desktop::ApplicationState state(quiet_diagnostic);
  desktop::product_facade::ProductOperationFacade facade(
      std::make_shared<desktop::product_coordinator::DesktopProductCoordinator>(state));
  desktop::SerialExecutor main_thread("shell-main");
  desktop::TaskRuntime tasks;
  desktop::EventBus events;
  NoWindows windows;
  desktop::AppHandle app(&state, &facade, main_thread, tasks, events, windows);
  desktop::Shell shell(app, desktop::wired_handlers());
  auto environment = std::make_shared<desktop::StartupEnvironment>();
  environment->app_data_dir = [data_dir]() -> std::expected<fs::path, std::string> { return data_dir; };
  environment->resource_dir = [resources]() -> std::expected<fs::path, std::string> { return resources; };
  auto services = std::make_shared<TimedServices>();
  environment->services = services;
  state.startup_environment = std::move(environment);

  using session_core::reducer::StartupState;
  const auto start = std::chrono::steady_clock::now();
  if (!desktop::start_runtime_startup(app)) return {};
  StartupState rest = StartupState::ShellRendered;
  std::string message;
  for (;;) {
    {
      auto model = state.model.lock();
      if (!model) return {};
      rest = (*model)->reducer.startup;
      message = (*model)->startup_message + " " + (*model)->error.value_or("");
    }
    if (rest != StartupState::ShellRendered && rest != StartupState::Checking && rest != StartupState::Retrying) break;
    std::this_thread::sleep_for(1ms);
  }
  const auto ready = std::chrono::steady_clock::now();
  desktop::join_startup_threads(state);
  (void)desktop::quit_application(app);
  if (rest != StartupState::Ready) {
    std::fprintf(stderr, "start-up rested at: %s\n", message.c_str());
    return {};
  }
  using Seconds = std::chrono::duration<double>;
  return {Seconds(ready - start).count(), Seconds(services->meetings_end - services->meetings_begin).count()};
}

// A launch in a child process, so that every start-up begins from a fresh
// process as the application's does.
Launch launch(const fs::path& data_dir, const fs::path& resources) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) die("pipe");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const Launch measured = launch_once(data_dir, resources);
    const ssize_t wrote = ::write(pipe_fds[1], &measured, sizeof measured);
    ::_exit(wrote == sizeof measured ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  Launch measured;
  const ssize_t got = ::read(pipe_fds[0], &measured, sizeof measured);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof measured || measured.whole < 0) die("start-up did not reach ready in " + data_dir.string());
  return measured;
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = text.find(',', at);
    out.push_back(std::atoi(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at).c_str()));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  fs::path resources;
  std::vector<int> counts = {0, 10, 100};
  std::uint32_t seconds = 3600;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--resources") resources = argv[i + 1];
    else if (flag == "--meetings") counts = parse_counts(argv[i + 1]);
    else if (flag == "--seconds") seconds = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    else if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (dir.empty() || fs::exists(dir) || resources.empty() || !fs::exists(resources / "app-runtime.json")) {
    std::fprintf(stderr,
                 "usage: desktop_startup_bench --resources DIR --dir NEW_DIR [--meetings 0,10,100] [--seconds S] "
                 "[--runs R]\n");
    return 2;
  }
  resources = fs::canonical(resources);
  make_private_dir(dir);
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  struct Root {
    int meetings;
    fs::path data_dir;
    double floor;
    double first;
    std::vector<double> warm;
    std::vector<double> warm_meetings;  // the part of each that works on the saved meetings
  };
  std::vector<Root> roots;
  for (const int n : counts) {
    char name[32];
    std::snprintf(name, sizeof name, "root-%zu-%d", roots.size(), n);
    Root root{n, dir / name, 0, 0, {}, {}};
    make_private_dir(root.data_dir);
    install_speech_model(root.data_dir, resources);
    if (!fs::is_directory(root.data_dir / "meetings")) make_private_dir(root.data_dir / "meetings");
    for (int m = 0; m < n; ++m) write_meeting(root.data_dir / "meetings", seconds, now - 3600 + m);
    roots.push_back(std::move(root));
  }
  ::sync();
  std::this_thread::sleep_for(100ms);  // time stamps settle before the first scan
  for (auto& root : roots) {
    std::vector<double> floors;
    for (int r = 0; r < 3; ++r) floors.push_back(seconds_of([&] { read_floor(root.data_dir / "meetings"); }));
    root.floor = median(floors);
    root.first = launch(root.data_dir, resources).whole;
  }
  // The launches with the cache take turns over the roots, so that a change in
  // what else the machine does falls on every root alike.
  for (int r = 0; r < runs; ++r) {
    for (auto& root : roots) {
      const Launch measured = launch(root.data_dir, resources);
      root.warm.push_back(measured.whole);
      root.warm_meetings.push_back(measured.meetings);
    }
  }
  double fixed = -1;
  double fixed_meetings = -1;
  for (const auto& root : roots) {
    const double rest = median(root.warm);
    const double rest_meetings = median(root.warm_meetings);
    if (root.meetings == 0 && fixed < 0) {
      fixed = rest;
      fixed_meetings = rest_meetings;
    }
    std::printf("%4d meetings x %4us legs (%6.1f GB of audio, sparse): meeting.json read floor %7.4f s"
                " | start-up to ready: first (no cache) %7.3f s, then %7.3f s (median of %d)",
                root.meetings, seconds, root.meetings * 2.0 * (44 + seconds * 32000.0) / 1e9, root.floor, root.first,
                rest, runs);
    if (fixed >= 0 && root.meetings > 0) {
      const double goal = fixed + 2 * root.floor;
      std::printf(" | fixed cost %.3f s + 2x floor = %.3f s: %s (%+.3f s)", fixed, goal,
                  rest <= goal ? "within" : "over", rest - goal);
    }
    std::printf("\n");
    // The same comparison on the part of start-up that works on the saved
    // meetings, taken inside each launch, without the workers' start and
    // its variation from launch to launch.
    std::printf("      the part that works on the saved meetings: %7.4f s (median of %d)", rest_meetings, runs);
    if (fixed_meetings >= 0 && root.meetings > 0) {
      const double added = rest_meetings - fixed_meetings;
      std::printf(" | %d meetings add %.4f s (%.3f ms each) against 2x floor %.4f s: %.1fx", root.meetings, added,
                  1e3 * added / root.meetings, 2 * root.floor, added / (2 * root.floor));
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// What a crash leaves, and what the next start-up makes of it, through the
// real application: the start-up sequence against the packaged resources and
// the stand-in worker, then the executor's own queue recovery.
//
// RandomKill: a child process runs one storage operation (a queue claim, an
// operation-store write, an audio release, a recovery scan, an export, a new
// meeting built in the meeting staging directory) and is killed with SIGKILL
// at a uniformly random moment of it; a real start-up then runs on the same
// data directory and every meeting must end committed, released, recovered,
// cleanly claimable or not there at all, with nothing wedged and no write
// temporary or staged private copy left. MURLO_CRASH_RUNS sets the kills per
// operation (20 here, 5 for the new meeting; scripts/crash-check runs 200 and
// more and prints the tallies). The worker's durable writes are killed the
// same way, from inside the real worker, and the queue then runs too (1 here).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "app_test_support.hpp"
#include "capture_files.hpp"
#include "capture_receipts.hpp"
#include "capture_task.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "meeting.hpp"
#include "meeting_export.hpp"
#include "operation_fixture.hpp"
#include "operation_store.hpp"
#include "ownership.hpp"
#include "recovery.hpp"
#include "retention.hpp"
#include "startup.hpp"
#include "protocol.hpp"
#include "supervision.hpp"
#include "spawn.hpp"
#include "runtime.hpp"
#include "startup_fixture.hpp"
#include "transcription_executor.hpp"
#include "transcription_queue.hpp"
#include "transcript_retry.hpp"
#include "uuid.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace tq = session_core::transcription_queue;
namespace meeting = session_core::meeting;
namespace store = session_core::operation_store;
namespace retention = session_core::retention;
namespace supervision = session_core::supervision;
namespace protocol = session_core::protocol;
using namespace std::chrono_literals;
using session_core::json::Json;
using desktop_test_support::generated_resources;

// --- Files -------------------------------------------------------------------

void write_private(const fs::path& path, std::string_view bytes) {
  auto wrote = session_core::storage::durable_create_new(path, bytes);
  ASSERT_TRUE(wrote) << path << ": " << session_core::storage::display(wrote.error());
}

void make_private_dir(const fs::path& path) {
  auto made = session_core::storage::create_private_dir(path);
  ASSERT_TRUE(made) << path;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
  return out;
}

// A mono 16-bit 16 kHz WAV file of `samples` samples.
std::string wav(std::uint32_t samples, std::uint8_t seed) {
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const std::uint32_t data = samples * 2;
  std::string out = "RIFF" + le(36 + data, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
                    le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4);
  for (std::uint32_t i = 0; i < samples; ++i) out += le((i * 37 + seed) & 0xFFFF, 2);
  return out;
}

meeting::ArtifactRef ref(const fs::path& dir, std::string_view relative) {
  auto r = meeting::artifact_ref(dir, relative);
  EXPECT_TRUE(r) << relative;
  return r ? *r : meeting::ArtifactRef{};
}

// A record past its audio deadline (start-up releases due audio).
meeting::MeetingRecord base_record(const std::string& id, const fs::path& dir, std::uint64_t deadline) {
  meeting::MeetingRecord record;
  record.meeting_id = id;
  record.retention.rule = meeting::AudioRetentionRule::delete_after(7 * 86400);
  record.retention.policy_sha256 = meeting::retention_policy_sha256(record.retention.rule);
  record.retention.next_deletion_at_epoch_seconds = deadline;
  record.artifacts.attempt = ref(dir, "attempt.json");
  record.artifacts.ownership = ref(dir, "ownership.json");
  return record;
}

constexpr std::uint64_t kFarDeadline = 4'000'000'000;
constexpr std::uint64_t kPastDeadline = 1'600'000'000;

// A pid that no process has: a child that has already been reaped.
std::uint32_t vanished_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// A "captured" meeting with a complete worker receipt and retained final audio.
meeting::MeetingRecord captured_meeting(const fs::path& meetings, const std::string& id) {
  const fs::path dir = meetings / id;
  make_private_dir(dir / "capture");
  write_private(dir / "attempt.json", R"({"schema":"capture-attempt/1"})");
  write_private(dir / "ownership.json", R"({"schema":"capture-ownership/1"})");
  write_private(dir / "capture/mic.wav", wav(4000, 3));
  write_private(dir / "capture/system.wav", wav(3000, 9));
  write_private(dir / "capture/session.json",
                R"({"schema":"capture-session/2","status":"complete","started_at":"2026-05-01T09:00:00Z",)"
                R"("finalized_at":"2026-05-01T09:30:00Z","health":{},"reconciliation":{}})");
  meeting::MeetingRecord record = base_record(id, dir, kFarDeadline);
  record.lifecycle = meeting::MeetingLifecycle::Captured;
  record.retention.state = meeting::AudioState::Retained;
  record.artifacts.capture_session = ref(dir, "capture/session.json");
  record.artifacts.microphone_audio = ref(dir, "capture/mic.wav");
  record.artifacts.system_audio = ref(dir, "capture/system.wav");
  EXPECT_TRUE(meeting::write_meeting(dir, record));
  return record;
}

// A "recovered-interrupted" meeting whose partial audio is due for release.
void interrupted_meeting_due(const fs::path& meetings, const std::string& id) {
  const fs::path dir = meetings / id;
  make_private_dir(dir / "capture");
  write_private(dir / "attempt.json", R"({"schema":"capture-attempt/1"})");
  write_private(dir / "ownership.json", R"({"schema":"capture-ownership/1"})");
  write_private(dir / "capture/.mic.wav.partial", wav(60000, 4));
  write_private(dir / "capture/.system.wav.partial", wav(50000, 8));
  meeting::MeetingRecord record = base_record(id, dir, kPastDeadline);
  record.lifecycle = meeting::MeetingLifecycle::RecoveredInterrupted;
  record.retention.state = meeting::AudioState::Retained;
  record.artifacts.microphone_audio = ref(dir, "capture/.mic.wav.partial");
  record.artifacts.system_audio = ref(dir, "capture/.system.wav.partial");
  auto list = meeting::receipt_artifacts(dir, record, true);
  ASSERT_TRUE(list);
  auto text = meeting::interruption_receipt_text({id, *list});
  ASSERT_TRUE(text);
  write_private(dir / "capture/session.json", *text);
  record.artifacts.capture_session = ref(dir, "capture/session.json");
  ASSERT_TRUE(meeting::write_meeting(dir, record));
}

// An "incomplete" meeting (the app died while recording) whose recorded
// processes are gone, with partial audio and a half-written worker receipt,
// due for release once recovered.
void incomplete_meeting_due(const fs::path& meetings, const std::string& id) {
  const fs::path dir = meetings / id;
  make_private_dir(dir / "capture");
  write_private(dir / "attempt.json", R"({"schema":"capture-attempt/1"})");
  const std::uint32_t pid = vanished_pid();
  supervision::OwnershipReceipt receipt;
  receipt.process_group_id = static_cast<std::int32_t>(pid);
  receipt.application_build_sha256 = std::string(64, 'a');
  receipt.worker_build_sha256 = std::string(64, 'b');
  receipt.tap_build_sha256 = std::string(64, 'c');
  receipt.children = {{pid, 1'690'000'000, "/usr/lib/murlo/worker", std::string(64, 'd')}};
  write_private(dir / "ownership.json", supervision::ownership_receipt_bytes(receipt));
  write_private(dir / "capture/.mic.wav.partial", wav(60000, 5));
  write_private(dir / "capture/.system.wav.partial", wav(50000, 6));
  write_private(dir / "capture/session.json", R"({"schema":"capture-session/2","status":"recording"})");
  meeting::MeetingRecord record = base_record(id, dir, kPastDeadline);
  record.lifecycle = meeting::MeetingLifecycle::Incomplete;
  record.retention.state = meeting::AudioState::NeverCreated;
  ASSERT_TRUE(meeting::write_meeting(dir, record));
}

// --- The application ------------------------------------------------------------

// Start-up's own steps, except that the executor is not started: its first
// step (the queue recovery) is run by the checks themselves, and nothing else
// may change the meetings under them.
class HeldExecutorServices final : public RuntimeServices {
 public:
  void start_transcription_queue_executor(ApplicationState&, const fs::path&, const RuntimeIdentity& id) override {
    std::lock_guard lock(mutex_);
    identity_ = id.clone();
  }
  std::optional<RuntimeIdentity> identity() {
    std::lock_guard lock(mutex_);
    if (!identity_) return std::nullopt;
    return identity_->clone();
  }

 private:
  std::mutex mutex_;
  std::optional<RuntimeIdentity> identity_;
};

// The packaged resources as "app-runtime/1" (no catalog, no speech helper),
// so that start-up reaches ready on the bundled model. Made once.
const fs::path& resources() {
  static const fs::path made = [] {
    const fs::path dir = generated_resources().parent_path() / ("workspace-recovery-resources-" +
                                                                 std::to_string(::getpid()));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    desktop_test_support::link_tree(generated_resources(), dir);
    desktop_test_support::without_catalog_or_helper(dir);
    std::atexit([] {
      std::error_code e;
      fs::remove_all(generated_resources().parent_path() /
                         ("workspace-recovery-resources-" + std::to_string(::getpid())),
                     e);
    });
    return dir;
  }();
  return made;
}

class Scratch : public desktop_test_support::ScratchDir {
 public:
  Scratch() : ScratchDir(generated_resources().parent_path() / "workspace-recovery-scratch") {}
};

class WorkspaceRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(generated_resources().empty()) << "MURLO_TEST_RESOURCE_DIR is not set";
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1), 0);
    (void)resources();
  }
  Scratch scratch;
};

session_core::storage::StorageRoot make_root(const fs::path& data) {
  auto root = session_core::storage::StorageRoot::create(data, resources());
  EXPECT_TRUE(root);
  return *root;
}

// --- Start-up clears what crashed writers left aside --------------------------

TEST_F(WorkspaceRecovery, StartupRemovesEveryStagingLeftoverBeforeItRecovers) {
  const fs::path data = scratch.path() / "data";
  const auto root = make_root(data);
  const fs::path meetings = root.path() / "meetings";
  const std::string id = session_core::uuid::new_v4();
  captured_meeting(meetings, id);
  // A queue staging directory (an enqueue or claim killed before its rename),
  // an operation staging directory and a meeting staging directory.
  const fs::path queue_stage = meetings / id / tq::kQueueStagingDirectory / session_core::uuid::new_v4();
  make_private_dir(queue_stage);
  write_private(queue_stage / "claim.json", "{\"half");
  const fs::path operation_stage =
      root.path() / std::string(store::kOperationsStagingDirectory) / session_core::uuid::new_v4();
  make_private_dir(operation_stage);
  write_private(operation_stage / "request.json", "{");
  const fs::path meeting_stage = root.path() / std::string(kMeetingStagingDirectory) / session_core::uuid::new_v4();
  make_private_dir(meeting_stage / "capture");
  write_private(meeting_stage / "attempt.json", "{}");
  // A retry operation directory built aside, its receipt half written.
  const fs::path retry_stage =
      meetings / id / std::string(session_core::transcript_retry::kRetryStagingDirectory) / session_core::uuid::new_v4();
  make_private_dir(retry_stage);
  write_private(retry_stage / "receipt.json", "{\"schema\":");

  auto services = std::make_shared<HeldExecutorServices>();
  desktop_test_support::DesktopApp app(data, resources(), 60s, services);
  const Json snap = app.start();
  EXPECT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_FALSE(fs::exists(meetings / id / tq::kQueueStagingDirectory));
  EXPECT_FALSE(fs::exists(root.path() / std::string(store::kOperationsStagingDirectory)));
  EXPECT_FALSE(fs::exists(root.path() / std::string(kMeetingStagingDirectory)));
  EXPECT_FALSE(fs::exists(meetings / id / std::string(session_core::transcript_retry::kRetryStagingDirectory)));
  EXPECT_TRUE(meeting::load_meeting(meetings / id));
}

// --- Reruns and failures publish what is true --------------------------------

// A rerun publishes the engine settings after it let go of its claim, and a
// fault inside an engine switch's rerun ends in diagnostic-written, not in
// "retrying" for good.
TEST_F(WorkspaceRecovery, RerunsPublishTheEndOfTheirOperationAndEndOnAFault) {
  const fs::path data = scratch.path() / "data";
  auto services = std::make_shared<HeldExecutorServices>();
  desktop_test_support::DesktopApp app(data, resources(), 60s, services);
  Json snap = app.start();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(snap["transcriptionEngine"]["operationActive"], false);

  // The engine switch (to the engine already running) reruns start-up.
  auto [ok, switched] = app.call("select_transcription_engine", Json{{"engine", "whisper"}});
  ASSERT_TRUE(ok) << switched.dump();
  snap = app.wait_for_rest();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(snap["transcriptionEngine"]["operationActive"], false) << snap["transcriptionEngine"].dump();

  // A fault inside the rerun: the identity lock is poisoned.
  try {
    auto guard = app.state.runtime_identity.lock();
    throw std::runtime_error("a writer failed while holding the identity");
  } catch (const std::runtime_error&) {
  }
  std::tie(ok, switched) = app.call("select_transcription_engine", Json{{"engine", "whisper"}});
  ASSERT_TRUE(ok) << switched.dump();
  snap = app.wait_for_rest();
  EXPECT_EQ(snap["startup"], "diagnostic-written") << snap.dump();
  EXPECT_EQ(snap["startup_message"], "Startup needs attention.");
  EXPECT_EQ(snap["error"], std::string(kStartupFaultText));
  EXPECT_EQ(snap["transcriptionEngine"]["operationActive"], false) << snap["transcriptionEngine"].dump();
}

TEST_F(WorkspaceRecovery, AnEscalatedCaptureFailureSaysStartupNeedsAttention) {
  const fs::path data = scratch.path() / "data";
  auto services = std::make_shared<HeldExecutorServices>();
  desktop_test_support::DesktopApp app(data, resources(), 60s, services);
  ASSERT_EQ(app.start()["startup"], "ready");
  fail_capture_task(app.app, /*escalate=*/true, "capture_helper_spawn_failed", "detail", "The recorder failed.");
  const Json snap = app.snapshot();
  EXPECT_EQ(snap["startup"], "diagnostic-written");
  EXPECT_EQ(snap["startup_message"], "Startup needs attention.");
  EXPECT_EQ(snap["error"], "The recorder failed.");
}

// --- Random kills -----------------------------------------------------------------

using desktop_test_support::crash_seed;
using desktop_test_support::runs_per_operation;

using RootCheck =
    std::function<void(const session_core::storage::StorageRoot&, ApplicationState&, const RuntimeIdentity&)>;
using RootPaths = std::function<std::vector<std::string>(const session_core::storage::StorageRoot&)>;

// One storage operation under test: the meetings it starts from, what the
// child does, and what must hold after the next start-up.
struct Operation {
  std::string name;
  std::function<void(const session_core::storage::StorageRoot&)> prepare;
  std::function<bool(const session_core::storage::StorageRoot&)> act;  // in the child
  RootCheck check;
  // After start-up: private copies the killed operation may have left where
  // nothing reads them (paths under the root); none may be there. Optional.
  RootPaths private_leftovers = {};
  int runs_without_setting = 20;  // kills per run of the test when MURLO_CRASH_RUNS is not set
};

// Runs `act` in a child. With an offset, kills it that long after it
// reported its start (unless it ended before); returns the child's own
// duration of the operation when it finished, and whether it was killed.
struct ChildRun {
  bool killed = false;
  std::chrono::microseconds took{0};
};

ChildRun run_child(const Operation& op, const session_core::storage::StorageRoot& root,
                   std::optional<std::chrono::microseconds> kill_after) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const char start = 's';
    (void)!::write(pipe_fds[1], &start, 1);
    const auto began = std::chrono::steady_clock::now();
    const bool ok = op.act(root);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    const std::int64_t micros = took.count();
    (void)!::write(pipe_fds[1], &micros, sizeof micros);
    ::_exit(ok ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  char start = 0;
  EXPECT_EQ(::read(pipe_fds[0], &start, 1), 1);
  if (kill_after) {
    // A spin, not a sleep: offsets are often shorter than a timer's slack.
    const auto until = std::chrono::steady_clock::now() + *kill_after;
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(child, SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  ChildRun out;
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!out.killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << op.name << ": the operation itself failed";
    std::int64_t micros = 0;
    if (::read(pipe_fds[0], &micros, sizeof micros) == sizeof micros) out.took = std::chrono::microseconds(micros);
  }
  ::close(pipe_fds[0]);
  return out;
}

struct Tally {
  int runs = 0;
  int killed = 0;
  int wedged = 0;
  int left_over = 0;  // runs after whose start-up a write temporary or a private copy was still there
  std::chrono::microseconds span{0};
  std::chrono::milliseconds startup_total{0};
};

int failures_so_far() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// The application's start-up on `data` after a kill: it must come up ready,
// `check` must hold, and neither a write temporary nor any of `leftovers`
// (optional; paths under the root, reported after `leftover_message`) may be
// there. A run with a failure since `failures_before` (when not given: since
// start-up ended) counts as wedged.
void start_up_and_tally(const fs::path& data, const session_core::storage::StorageRoot& root, const RootCheck& check,
                        const RootPaths& leftovers, std::string_view leftover_message,
                        std::optional<int> failures_before, Tally& tally) {
  auto services = std::make_shared<HeldExecutorServices>();
  desktop_test_support::DesktopApp app(data, resources(), 60s, services);
  const auto began = std::chrono::steady_clock::now();
  const Json snap = app.start();
  tally.startup_total += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const int failures = failures_before ? *failures_before : failures_so_far();
  EXPECT_EQ(snap["startup"], "ready") << snap.dump();
  auto identity = services->identity();
  if (snap["startup"] == "ready" && identity) check(root, app.state, *identity);
  if (failures_so_far() != failures) ++tally.wedged;
  auto left = startup_test::write_temporaries_under(data);
  if (leftovers) {
    const auto found = leftovers(root);
    left.insert(left.end(), found.begin(), found.end());
  }
  EXPECT_TRUE(left.empty()) << leftover_message << left.front();
  if (!left.empty()) ++tally.left_over;
}

void random_kills(const Operation& op, Tally& tally) {
  const int runs = runs_per_operation(op.runs_without_setting);
  const std::uint64_t s = crash_seed();
  std::mt19937_64 random(s);
  const fs::path base = generated_resources().parent_path() / "workspace-recovery-scratch";

  // The operation's length: the median of five runs nobody kills.
  std::vector<std::chrono::microseconds> lengths;
  for (int i = 0; i < 5; ++i) {
    desktop_test_support::ScratchDir dir(base);
    const auto root = make_root(dir.path() / "data");
    op.prepare(root);
    lengths.push_back(run_child(op, root, std::nullopt).took);
  }
  std::sort(lengths.begin(), lengths.end());
  tally.span = lengths[lengths.size() / 2];
  ASSERT_GT(tally.span.count(), 0) << op.name;
  std::uniform_int_distribution<std::int64_t> offset(0, tally.span.count());

  for (int run = 0; run < runs; ++run) {
    const std::chrono::microseconds at(offset(random));
    SCOPED_TRACE(op.name + " run " + std::to_string(run) + " killed at " + std::to_string(at.count()) +
                 " us (seed " + std::to_string(s) + ")");
    desktop_test_support::ScratchDir dir(base);
    const fs::path data = dir.path() / "data";
    const auto root = make_root(data);
    op.prepare(root);
    const ChildRun child = run_child(op, root, at);
    ++tally.runs;
    if (child.killed) ++tally.killed;
    // A killed durable write's private copy is gone once start-up is done,
    // and so is what the operation staged aside.
    start_up_and_tally(data, root, op.check, op.private_leftovers, "a write temporary or private copy after start-up: ",
                       std::nullopt, tally);
  }
}

void report(const std::string& name, const Tally& tally) {
  std::cout << "crash-check " << name << ": " << tally.runs << " runs, " << tally.killed << " killed mid-operation, "
            << tally.runs - tally.killed << " finished first, " << tally.wedged << " wedged, " << tally.left_over << " left over; operation "
            << tally.span.count() << " us; start-up "
            << (tally.runs == 0 ? 0 : tally.startup_total.count() / tally.runs) << " ms on average" << std::endl;
}

// The claim of a queued request.
Operation queue_claim() {
  static const std::string id = "6d1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  static const tq::Uuid request_id = *tq::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  return Operation{
      "queue claim",
      [](const auto& root) {
        const auto record = captured_meeting(root.path() / "meetings", id);
        tq::TranscriptionRequest request;
        request.request_id = request_id;
        request.meeting_id = id;
        request.capture_session_sha256 = record.artifacts.capture_session->sha256;
        request.microphone_audio_sha256 = record.artifacts.microphone_audio->sha256;
        request.system_audio_sha256 = record.artifacts.system_audio->sha256;
        request.model_identity = "ggml-base.en";
        request.worker_runtime_identity = "runtime";
        request.enqueued_at_epoch_seconds = 100;
        auto queued = tq::TranscriptionQueue(root).enqueue(request);
        ASSERT_TRUE(queued) << tq::display(queued.error());
      },
      [](const auto& root) { return tq::TranscriptionQueue(root).claim(request_id, "runtime", 200).has_value(); },
      [](const auto& root, ApplicationState& state, const RuntimeIdentity& identity) {
        tq::TranscriptionQueue queue(root);
        auto recovered = recover_transcription_queue(state, root.path(), identity, queue);
        ASSERT_TRUE(recovered) << recovered.error();
        ASSERT_EQ(recovered->items.size(), 1u);
        EXPECT_TRUE(recovered->skipped.empty());
        const auto& item = recovered->items.front();
        EXPECT_TRUE(item.unfinished());
        EXPECT_FALSE(item.live_claim);
        auto claimed = queue.claim(request_id, "runtime-2", 300);
        EXPECT_TRUE(claimed) << "not claimable: " << tq::display(claimed.error());
        EXPECT_TRUE(queue.discover()) << "discovery is wedged";
      }};
}

// The first write of an operation (the store's directory and the request).
Operation operation_store() {
  return Operation{
      "operation store",
      [](const auto&) {},
      [](const auto& root) {
        auto opened = store::OperationStore::open(root);
        return opened && opened->write_request(operation_test::restoration_request(3));
      },
      [](const auto& root, ApplicationState&, const RuntimeIdentity&) {
        EXPECT_FALSE(fs::exists(root.path() / std::string(store::kOperationsStagingDirectory)));
        auto opened = store::OperationStore::open(root);
        ASSERT_TRUE(opened) << store::display(opened.error());
        auto scanned = opened->scan();
        ASSERT_TRUE(scanned) << "the store is wedged: " << store::display(scanned.error());
        ASSERT_LE(scanned->size(), 1u);
        if (scanned->empty()) {
          auto again = opened->write_request(operation_test::restoration_request(3));
          EXPECT_TRUE(again) << store::display(again.error());
        }
        auto nonterminal = opened->has_nonterminal_operation(operation_test::kMeetingId);
        ASSERT_TRUE(nonterminal) << store::display(nonterminal.error());
        EXPECT_TRUE(*nonterminal);
      }};
}

// What a released meeting must look like, whoever finished the release.
void expect_released(const fs::path& dir) {
  auto record = meeting::load_meeting(dir);
  ASSERT_TRUE(record) << meeting::display(record.error());
  EXPECT_EQ(record->retention.state, meeting::AudioState::Released);
  EXPECT_FALSE(record->pending_storage_operation);
  EXPECT_TRUE(retention::preflight_meeting_retention(dir, *record));
  EXPECT_EQ(names_in(dir / "capture"), std::set<std::string>{"session.json"});
  EXPECT_EQ(names_in(dir / "deletion"), std::set<std::string>{"audio-deletion.json"});
}

// The release of a meeting's due audio.
Operation audio_release() {
  static const std::string id = "7e2d3c4b-5e6f-4a71-9b8c-0d1e2f3a4b5c";
  return Operation{"audio release",
                   [](const auto& root) { interrupted_meeting_due(root.path() / "meetings", id); },
                   [](const auto& root) {
                     const fs::path dir = root.path() / "meetings" / id;
                     auto record = meeting::load_meeting(dir);
                     return record && retention::reconcile_meeting_audio_deletion(dir, *record, true).has_value();
                   },
                   [](const auto& root, ApplicationState&, const RuntimeIdentity&) {
                     expect_released(root.path() / "meetings" / id);
                   }};
}

// Start-up's recovery scan itself, on a recording the app died during.
Operation recovery_scan() {
  static const std::string id = "8f3e4d5c-6f70-4b82-8c9d-1e2f3a4b5c6d";
  return Operation{
      "recovery",
      [](const auto& root) { incomplete_meeting_due(root.path() / "meetings", id); },
      [](const auto& root) {
        const supervision::SystemProcessInspector inspector(root.path() / supervision::kBootClockFileName);
        auto report = session_core::recovery::scan_and_recover(
            root, static_cast<std::uint64_t>(std::time(nullptr)), inspector, supervision::SystemGroupSignaler{}, 1s);
        return report && !report->attention_required;
      },
      [](const auto& root, ApplicationState&, const RuntimeIdentity&) {
        const fs::path dir = root.path() / "meetings" / id;
        auto record = meeting::load_meeting(dir);
        ASSERT_TRUE(record) << meeting::display(record.error());
        EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::RecoveredInterrupted);
        expect_released(dir);
      }};
}

// The export of a captured meeting: its folder of receipts and its archive,
// each written durably inside the meeting directory.
meeting_export::ExportInput export_input(const session_core::storage::StorageRoot& root, const std::string& id) {
  meeting_export::ExportInput input;
  input.root = root.path();
  input.meeting_id = id;
  input.created_at_epoch_seconds = 100;
  return input;
}

Operation meeting_export_run() {
  static const std::string id = "9a4f5e6d-7081-4c93-9dae-2f3a4b5c6d7e";
  return Operation{
      "export",
      [](const auto& root) { captured_meeting(root.path() / "meetings", id); },
      [](const auto& root) { return meeting_export::export_meeting(export_input(root, id)).has_value(); },
      [](const auto& root, ApplicationState&, const RuntimeIdentity&) {
        // The person exports again, and gets the whole export.
        auto again = meeting_export::export_meeting(export_input(root, id));
        ASSERT_TRUE(again) << again.error();
        const fs::path folder = root.path() / "meetings" / id / "export";
        EXPECT_TRUE(fs::is_regular_file(folder / "README.txt"));
        EXPECT_TRUE(fs::is_regular_file(folder / "receipts/capture-attempt.json"));
        EXPECT_TRUE(fs::is_regular_file(folder / meeting_export::archive_name(std::nullopt, 100)));
      }};
}

// A new meeting, built in the meeting staging directory and renamed into
// meetings/ whole (what starting a recording does first). Killed anywhere,
// start-up leaves either the whole meeting or nothing: no staging directory,
// no other copy of its attempt receipt. The person then records again.
Operation new_meeting() {
  static const std::string id = "0b5a6f7e-8192-4da4-8ebf-3a4b5c6d7e8f";
  static const std::string attempt_id = "1c6b7a8f-92a3-4eb5-9fc0-4b5c6d7e8f90";
  // The build digest is taken of a small stand-in for the program, so that
  // the kills fall among the staging writes rather than in hashing a binary.
  static const auto program = [](const session_core::storage::StorageRoot& root) {
    return root.path().parent_path() / "program";
  };
  static const auto context = [](const session_core::storage::StorageRoot& root) {
    return StorageContext::from(root.path(), resources());
  };
  return Operation{
      "new meeting",
      [](const auto& root) { write_private(program(root), "a program"); },
      [](const auto& root) {
        return create_attempt(context(root), id, attempt_id, 30, StartAttestation{true, true, true}, program(root))
            .has_value();
      },
      [](const auto& root, ApplicationState&, const RuntimeIdentity&) {
        EXPECT_FALSE(fs::exists(root.path() / std::string(kMeetingStagingDirectory)));
        const fs::path dir = root.path() / "meetings" / id;
        if (fs::exists(dir)) {
          auto record = meeting::load_meeting(dir);
          ASSERT_TRUE(record) << "a published meeting does not load: " << meeting::display(record.error());
          EXPECT_TRUE(load_attempt_receipt(dir, *record)) << "its attempt receipt does not read";
        }
        // The person starts another recording.
        const std::string again = session_core::uuid::new_v4();
        auto made = create_attempt(context(root), again, session_core::uuid::new_v4(), 30,
                                   StartAttestation{true, true, true}, program(root));
        ASSERT_TRUE(made) << made.error();
        EXPECT_TRUE(meeting::load_meeting(made->meeting_dir));
        EXPECT_FALSE(fs::exists(root.path() / std::string(kMeetingStagingDirectory)));
      },
      [](const auto& root) {
        // The attempt id is written only into the new meeting's attempt.json.
        std::vector<std::string> stray;
        for (const auto& path : startup_test::files_containing(root.path(), attempt_id)) {
          if (path != "meetings/" + id + "/" + std::string(meeting::kAttemptPath)) stray.push_back(path);
        }
        return stray;
      },
      5};
}

class RandomKill : public WorkspaceRecovery {};

TEST_F(RandomKill, QueueClaim) {
  Tally tally;
  random_kills(queue_claim(), tally);
  report("queue claim", tally);
}

TEST_F(RandomKill, OperationStore) {
  Tally tally;
  random_kills(operation_store(), tally);
  report("operation store", tally);
}

TEST_F(RandomKill, AudioRelease) {
  Tally tally;
  random_kills(audio_release(), tally);
  report("audio release", tally);
}

TEST_F(RandomKill, Recovery) {
  Tally tally;
  random_kills(recovery_scan(), tally);
  report("recovery", tally);
}

TEST_F(RandomKill, Export) {
  Tally tally;
  random_kills(meeting_export_run(), tally);
  report("export", tally);
}

TEST_F(RandomKill, NewMeeting) {
  Tally tally;
  random_kills(new_meeting(), tally);
  report("new meeting", tally);
}

// --- The worker's durable writes, killed inside -----------------------------------

// The packaged worker runs under a wrapper that kills it inside one of its
// durable writes (see the script); start-up and the queue then run on what
// it left, through the real application and its own dedicated worker.
const fs::path kWriteKill = MURLO_WORKER_WRITE_KILL;

struct WorkerWrite {
  std::string name;
  std::string suffix;  // the written file's name ends so
  std::function<void(const session_core::storage::StorageRoot&)> prepare;
  protocol::Operation operation;
  std::function<Json()> arguments;
  std::function<supervision::ProgressCallback()> progress;  // a fresh filter for each request
  // After start-up, with the application's state and runtime identity.
  RootCheck check;
  // After the check: files the killed write may have left damaged. Optional.
  RootPaths damaged = {};
};

constexpr std::string_view kWorkerMeeting = "2d7c8b9a-a3b4-4fc6-8ad1-5c6d7e8f90a1";

// Runs the worker's request with `kill` given to the wrapper; true when the
// worker died before it answered.
bool run_worker_killed(const WorkerWrite& write, const fs::path& data, const std::vector<std::string>& kill) {
  const fs::path manifest_path = resources() / "app-runtime.json";
  auto manifest = session_core::runtime::RuntimeManifest::load_and_verify(manifest_path);
  EXPECT_TRUE(manifest);
  if (!manifest) return false;
  session_core::spawn::Command command;
  command.program = (resources() / manifest->runtime.path).string();
  command.working_directory = resources().string();
  command.args = {"-E", "-s", "-B", kWriteKill.string(), write.suffix};
  command.args.insert(command.args.end(), kill.begin(), kill.end());
  command.args.insert(command.args.end(),
                      {"--", "--app-data-root", data.string(), "--runtime-manifest", manifest_path.string()});
  auto child = supervision::OwnedChild::spawn(std::move(command));
  EXPECT_TRUE(child);
  if (!child) return false;
  auto ready = child->wait_ready(supervision::kReadyTimeout, supervision::internal_alpha_operations());
  EXPECT_TRUE(ready) << (ready ? "" : supervision::display(ready.error()));
  auto slot = make_shared_role_mutex<std::optional<supervision::OwnedChild>>(role::kTranscriptionWorkerProcess);
  **slot->lock() = std::move(*child);
  const auto outcome = request_worker_on(slot, write.operation, write.arguments(), 600, write.progress());
  if (auto held = slot->lock(); held && (*held)->has_value()) {
    (void)(**held)->stop_and_wait(supervision::kStopGrace);
    (*held)->reset();
  }
  if (std::holds_alternative<WorkerRefused>(outcome)) {
    ADD_FAILURE() << write.name << ": the worker refused the request";
  }
  return std::holds_alternative<WorkerRequestFailed>(outcome);
}

// One run: a fresh data directory, the worker killed as `kill` says, then
// the application's start-up and the write's check.
void worker_write_run(const WorkerWrite& write, const std::vector<std::string>& kill, Tally& tally) {
  const fs::path base = generated_resources().parent_path() / "workspace-recovery-scratch";
  desktop_test_support::ScratchDir dir(base);
  const fs::path data = dir.path() / "data";
  const auto root = make_root(data);
  write.prepare(root);
  const int failures_before = failures_so_far();
  ++tally.runs;
  if (run_worker_killed(write, data, kill)) ++tally.killed;
  start_up_and_tally(data, root, write.check, write.damaged, "a write temporary or a damaged file after start-up: ",
                     failures_before, tally);
}

// The queue after start-up: the executor, with the application's own
// dedicated worker, must take the meeting to a transcript.
void expect_transcribed(const session_core::storage::StorageRoot& root, ApplicationState& state,
                        const RuntimeIdentity& identity) {
  const fs::path dir = root.path() / "meetings" / std::string(kWorkerMeeting);
  TranscriptionExecutorTiming timing;
  timing.idle = 20ms;
  timing.failure_backoff = 50ms;
  timing.failure_backoff_max = 200ms;
  start_transcription_queue_executor(state, root.path(), identity, timing);
  tq::TranscriptionQueue queue(root);
  auto settled = [&] {
    auto record = meeting::load_meeting(dir);
    if (record && record->lifecycle == meeting::MeetingLifecycle::TranscriptReady) return true;
    auto found = queue.discover_for_meeting(kWorkerMeeting);
    return found && std::ranges::any_of(found->items, [](const auto& item) { return item.terminal.has_value(); });
  };
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  stop_transcription_queue_executor(state);
  auto record = meeting::load_meeting(dir);
  ASSERT_TRUE(record) << meeting::display(record.error());
  EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::TranscriptReady) << "the meeting is not transcribed";
  if (record->artifacts.current_transcript) {
    EXPECT_TRUE(meeting::verify_artifact_ref(dir, *record->artifacts.current_transcript));
  }
}

supervision::ProgressCallback any_progress() {
  return [](const protocol::WorkerProgress&) -> std::expected<void, protocol::ProtocolError> { return {}; };
}

// The transcript of a captured meeting (named by its digest), and the speech
// regions kept beside it for a retry.
WorkerWrite transcript_write(std::string name, std::string suffix) {
  return WorkerWrite{
      std::move(name),
      std::move(suffix),
      [](const auto& root) { captured_meeting(root.path() / "meetings", std::string(kWorkerMeeting)); },
      protocol::Operation::TranscriptCreate,
      [] { return Json{{"meeting_id", kWorkerMeeting}}; },
      [] { return transcription_progress_pin(std::string(kWorkerMeeting)); },
      expect_transcribed,
      [](const auto& root) {
        // A regions file, when there is one, is whole.
        std::vector<std::string> out;
        const fs::path transcript = root.path() / "meetings" / std::string(kWorkerMeeting) / "transcript";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(transcript, ec)) {
          const std::string file = entry.path().filename().string();
          if (!file.ends_with(".speech-regions")) continue;
          auto parsed = session_core::json::parse_strict(desktop_test_support::read_file(entry.path()));
          if (!parsed || !parsed->is_object() || !parsed->contains("legs")) out.push_back(entry.path().string());
        }
        return out;
      }};
}

// The capture receipt the worker writes when a recording stops, before the
// application commits the meeting as captured. A kill there leaves an
// "incomplete" meeting with both final WAV files, which start-up recovers
// with its audio.
WorkerWrite receipt_write() {
  return WorkerWrite{
      "capture receipt",
      "session.json",
      [](const auto& root) {
        const fs::path dir = root.path() / "meetings" / std::string(kWorkerMeeting);
        make_private_dir(dir / "capture");
        write_private(dir / "attempt.json", R"({"schema":"capture-attempt/1"})");
        const std::uint32_t pid = vanished_pid();
        supervision::OwnershipReceipt receipt;
        receipt.process_group_id = static_cast<std::int32_t>(pid);
        receipt.application_build_sha256 = std::string(64, 'a');
        receipt.worker_build_sha256 = std::string(64, 'b');
        receipt.tap_build_sha256 = std::string(64, 'c');
        receipt.children = {{pid, 1'690'000'000, "/usr/lib/murlo/worker", std::string(64, 'd')}};
        write_private(dir / "ownership.json", supervision::ownership_receipt_bytes(receipt));
        write_private(dir / "capture/mic.wav", wav(32000, 5));
        write_private(dir / "capture/system.wav", wav(32000, 6));
        meeting::MeetingRecord record = base_record(std::string(kWorkerMeeting), dir, kFarDeadline);
        record.lifecycle = meeting::MeetingLifecycle::Incomplete;
        record.retention.state = meeting::AudioState::NeverCreated;
        ASSERT_TRUE(meeting::write_meeting(dir, record));
      },
      protocol::Operation::CaptureFinalize,
      [] {
        return Json{{"capture_elapsed_samples", 32000},
                    {"meeting_id", kWorkerMeeting},
                    {"pauses", nullptr},
                    {"started_at_epoch_seconds", 1'690'000'000}};
      },
      any_progress,
      [](const auto& root, ApplicationState&, const RuntimeIdentity&) {
        const fs::path dir = root.path() / "meetings" / std::string(kWorkerMeeting);
        auto record = meeting::load_meeting(dir);
        ASSERT_TRUE(record) << meeting::display(record.error());
        EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::RecoveredInterrupted) << "the meeting was not recovered";
        EXPECT_EQ(record->retention.state, meeting::AudioState::Retained);
        EXPECT_TRUE(meeting::verify_record_static_artifacts(dir, *record));
        EXPECT_EQ(names_in(dir / "capture"), (std::set<std::string>{"mic.wav", "session.json", "system.wav"}));
      }};
}

std::vector<WorkerWrite> worker_writes() {
  return {transcript_write("worker transcript", ".json"), transcript_write("worker speech regions", ".speech-regions"),
          receipt_write()};
}

// Kills at chosen moments of each write, counted in the write's system calls
// (create the temporary, set its mode, write, sync, close, link, sync the
// directory, remove the temporary, sync again): before its bytes, before the
// link, before the temporary's removal; and a write nobody kills.
TEST_F(WorkspaceRecovery, AWorkerKilledInsideADurableWriteLeavesNothingThatWedges) {
  const std::map<std::string, std::vector<int>> steps = {
      {"worker transcript", {2, 5, 7, 99}}, {"worker speech regions", {2}}, {"capture receipt", {2, 5, 7, 99}}};
  for (const auto& write : worker_writes()) {
    Tally tally;
    for (const int step : steps.at(write.name)) {
      SCOPED_TRACE(write.name + " killed before system call " + std::to_string(step));
      const int killed = tally.killed;
      worker_write_run(write, {"step", std::to_string(step)}, tally);
      EXPECT_EQ(tally.killed - killed, step < 99 ? 1 : 0) << "the kill did not come as planned";
    }
    report(write.name + " (steps)", tally);
  }
}

// Random moments inside each write, as long as it takes when nobody kills it.
TEST_F(RandomKill, WorkerWrites) {
  const int runs = runs_per_operation(1);
  const std::uint64_t s = crash_seed();
  std::mt19937_64 random(s);
  for (const auto& write : worker_writes()) {
    std::vector<std::int64_t> lengths;
    for (int i = 0; i < (runs > 1 ? 3 : 1); ++i) {
      desktop_test_support::ScratchDir dir(generated_resources().parent_path() / "workspace-recovery-scratch");
      const fs::path data = dir.path() / "data";
      const auto root = make_root(data);
      write.prepare(root);
      const fs::path measured = dir.path() / "length";
      EXPECT_FALSE(run_worker_killed(write, data, {"measure", measured.string()})) << write.name;
      std::int64_t micros = 0;
      std::ifstream(measured) >> micros;
      lengths.push_back(micros);
    }
    std::sort(lengths.begin(), lengths.end());
    Tally tally;
    tally.span = std::chrono::microseconds(lengths[lengths.size() / 2]);
    ASSERT_GT(tally.span.count(), 0) << write.name;
    std::uniform_int_distribution<std::int64_t> offset(0, tally.span.count());
    for (int run = 0; run < runs; ++run) {
      const std::int64_t at = offset(random);
      SCOPED_TRACE(write.name + " run " + std::to_string(run) + " killed at " + std::to_string(at) + " us (seed " +
                   std::to_string(s) + ")");
      worker_write_run(write, {"after", std::to_string(at)}, tally);
    }
    report(write.name, tally);
  }
}

}  // namespace
}  // namespace desktop

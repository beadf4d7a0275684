// What the real worker leaves of a meeting when it is stopped in the middle of
// a transcription. While it transcribes, the worker copies each leg's speech
// into scratch files and reads the recogniser's answers (transcript text)
// from others, and unpacks the speech model. A SIGKILL or a SIGTERM there,
// then a worker started again on the same data root: nothing of it may remain
// outside the meeting's own files, neither in the user's temporary directory
// (TMPDIR points at a private directory here) nor in the data root. A worker
// that ends on SIGTERM removes its scratch itself; one started while another
// still works leaves the other's scratch alone.
//
// RandomKill.WorkerMidTranscription kills the worker at random moments of the
// whole request instead (MURLO_CRASH_RUNS times, 2 here; scripts/crash-check
// runs it at length and prints the tally).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "app_test_support.hpp"
#include "json.hpp"
#include "model_store.hpp"
#include "protocol.hpp"
#include "runtime.hpp"
#include "spawn.hpp"
#include "storage.hpp"
#include "supervision.hpp"
#include "transcription_app.hpp"
#include "transcription_executor.hpp"
#include "transcription_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = session_core::protocol;
namespace supervision = session_core::supervision;
using namespace std::chrono_literals;
using session_core::json::Json;
using transcription_app::read_file;
using transcription_app::replace_file;

constexpr std::string_view kMeeting = "5b0e7a1c-2f3d-4c5e-9a7b-8c9d0e1f2a3b";

// A private TMPDIR for this process and the workers it starts.
class PrivateTmpdir {
 public:
  explicit PrivateTmpdir(const fs::path& dir) : dir_(created(dir)), env_("TMPDIR", dir_.string()) {}
  const fs::path& path() const { return dir_; }

 private:
  static fs::path created(const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    return dir;
  }

  fs::path dir_;
  desktop_test_support::ScopedEnv env_;
};

// Every entry below `dir` that is not a directory, relative to `dir`.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->symlink_status().type() != fs::file_type::directory) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// Every entry directly in `dir`.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

std::string listing(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += "\n  " + name;
  return out;
}

// A data root with the fixture catalog's speech model installed (its weights
// archive carries the model, which the worker unpacks for every request) and
// one captured meeting of flite speech on both legs.
struct Workspace {
  fs::path resources;
  fs::path data;  // canonical
  fs::path receipt;
  fs::path tmpdir;
};

Workspace workspace(const fs::path& scratch, const fs::path& resources) {
  Workspace out;
  out.resources = resources;
  const fs::path data = scratch / "data";
  transcription_app::install_fixture_model(data, resources);
  out.data = fs::canonical(data);
  namespace ms = session_core::model_store;
  auto catalog = ms::parse_catalog(read_file(transcription_app::kModelFixture / "model-catalog.json"));
  EXPECT_TRUE(catalog);
  out.receipt = out.data / catalog->models.at(0).relative_path() / std::string(ms::kInstallReceiptName);
  const std::string mic = transcription_test::speech_wav(
      scratch, "mic", "hello and welcome to the weekly planning meeting, we will review the budget on thursday");
  const std::string system = transcription_test::speech_wav(
      scratch, "system", "please send the report to the whole team before noon, the quick brown fox jumps");
  fs::remove(scratch / "mic.wav");
  fs::remove(scratch / "system.wav");
  transcription_test::captured_meeting(transcription_test::RootAt{out.data}, kMeeting, mic, system);
  return out;
}

// The worker as the application starts its dedicated transcription worker.
std::optional<supervision::OwnedChild> start_worker(const Workspace& w) {
  return transcription_test::start_dedicated_worker(w.resources, w.data,
                                                    {"--transcript-model-receipt", w.receipt.string()});
}

// A worker with its "transcript.create" running on a thread of its own.
class Transcription {
 public:
  explicit Transcription(supervision::OwnedChild child)
      : pid_(child.pid()),
        slot_(desktop::make_shared_role_mutex<std::optional<supervision::OwnedChild>>(
            desktop::role::kTranscriptionWorkerProcess)) {
    **slot_->lock() = std::move(child);
    thread_ = std::thread([this] {
      outcome_ = desktop::request_worker_on(slot_, protocol::Operation::TranscriptCreate,
                                            Json{{"meeting_id", std::string(kMeeting)}}, 600,
                                            desktop::transcription_progress_pin(std::string(kMeeting)));
    });
  }
  ~Transcription() { finish(); }

  pid_t pid() const { return pid_; }

  // Waits for the answer, then stops the worker's whole group as the
  // application does; true when the request was answered.
  bool finish() {
    if (thread_.joinable()) thread_.join();
    if (auto held = slot_->lock(); held && (*held)->has_value()) {
      (void)(**held)->stop_and_wait(supervision::kStopGrace);
      (*held)->reset();
    }
    return outcome_ && std::holds_alternative<desktop::WorkerAnswered>(*outcome_);
  }

 private:
  pid_t pid_;
  desktop::WorkerSlot slot_;
  std::thread thread_;
  std::optional<desktop::WorkerRequestOutcome> outcome_;
};

// What a stopped worker may leave: the files that were there before its
// request, and the transcript files the request writes in the meeting.
void expect_nothing_left(const Workspace& w, const std::set<std::string>& before, const std::string& when) {
  const std::set<std::string> in_tmp = files_under(w.tmpdir);
  EXPECT_TRUE(entries_of(w.tmpdir).empty()) << when << ": the temporary directory holds" << listing(in_tmp)
                                            << (in_tmp.empty() ? " empty folders" : "");
  std::set<std::string> new_files;
  const std::string transcript = (fs::path("meetings") / std::string(kMeeting) / "transcript").string() + "/";
  for (const auto& file : files_under(w.data)) {
    if (!before.contains(file) && !file.starts_with(transcript)) new_files.insert(file);
  }
  EXPECT_TRUE(new_files.empty()) << when << ": the data root holds" << listing(new_files);
}

// Scratch folders of workers in the data root: none but those of `live` workers,
// each empty.
void expect_scratch_of(const Workspace& w, std::size_t live, const std::string& when) {
  const fs::path scratch = w.data / "scratch";
  EXPECT_EQ(entries_of(scratch).size(), live) << when;
  EXPECT_TRUE(files_under(scratch).empty()) << when << ": scratch holds" << listing(files_under(scratch));
}

// The resource copy whose worker, once it has handed the first segment to
// its recogniser, names itself in `entered` and waits while `hold` exists.
fs::path held_resources(const fs::path& scratch, const fs::path& hold, const fs::path& entered) {
  const fs::path resources = transcription_app::resources_with_fixture_catalog(scratch / "resources");
  desktop_test_support::hold_worker_at(resources, "worker/operations/speech_engines.py",
                                       "                next_job += 1\n", hold, entered);
  return resources;
}

struct Stop {
  const char* name;
  int signal;
};

void PrintTo(const Stop& stop, std::ostream* out) { *out << stop.name; }

class WorkerScratch : public ::testing::TestWithParam<Stop> {};

// Held after its first segment went to the recogniser, the worker has
// speech copies (and soon answers) in scratch; a second worker starting
// meanwhile leaves them alone; then the first is stopped.
TEST_P(WorkerScratch, NothingOfTheMeetingOutlivesAStoppedWorker) {
  const Stop stop = GetParam();
  transcription_app::Scratch scratch;
  const fs::path hold = scratch.path() / "hold";
  const fs::path entered = scratch.path() / "entered";
  replace_file(hold, "");
  const fs::path resources = held_resources(scratch.path(), hold, entered);
  ASSERT_FALSE(HasFailure());
  PrivateTmpdir tmp(scratch.path() / "tmp");
  Workspace w = workspace(scratch.path(), resources);
  w.tmpdir = tmp.path();
  ASSERT_FALSE(HasFailure());
  const std::set<std::string> before = files_under(w.data);

  auto worker = start_worker(w);
  ASSERT_TRUE(worker);
  Transcription request(std::move(*worker));
  ASSERT_TRUE(transcription_test::eventually([&] { return fs::exists(entered); }, 120s));
  ASSERT_EQ(std::stol(read_file(entered)), request.pid());
  // The copy of the first segment is in the worker's own scratch folder.
  const auto copies = [&] {
    std::set<std::string> out;
    for (const auto& file : files_under(w.data / "scratch")) {
      if (file.ends_with(".wav")) out.insert(file);
    }
    return out;
  };
  EXPECT_FALSE(copies().empty()) << "no speech copy in the data root's scratch; the temporary directory holds"
                                 << listing(files_under(w.tmpdir));

  {
    auto other = start_worker(w);
    ASSERT_TRUE(other);
    EXPECT_FALSE(copies().empty()) << "a starting worker removed the scratch of one still working";
    ASSERT_TRUE(other->stop_and_wait(supervision::kStopGrace));
  }
  EXPECT_FALSE(copies().empty()) << "a worker's way out removed the scratch of another";

  ASSERT_EQ(::kill(request.pid(), stop.signal), 0);
  EXPECT_FALSE(request.finish()) << "the request was answered";
  if (stop.signal == SIGTERM) {
    // On SIGTERM the worker removes its own scratch before it exits.
    expect_scratch_of(w, 0, "after SIGTERM");
    expect_nothing_left(w, before, "after SIGTERM");
  }

  fs::remove(hold);
  auto again = start_worker(w);
  ASSERT_TRUE(again);
  expect_scratch_of(w, 1, std::string("worker started after ") + stop.name);
  expect_nothing_left(w, before, std::string("worker started after ") + stop.name);
  ASSERT_TRUE(again->stop_and_wait(supervision::kStopGrace));
  expect_scratch_of(w, 0, "second worker stopped");
}

INSTANTIATE_TEST_SUITE_P(Stops, WorkerScratch,
                         ::testing::Values(Stop{"SIGKILL", SIGKILL}, Stop{"SIGTERM", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole request, killed at a uniformly random moment of it (SIGKILL and
// SIGTERM in turn), then a worker started again.
TEST(RandomKill, WorkerMidTranscription) {
  const int runs = desktop_test_support::runs_per_operation(2);
  const std::uint64_t s = desktop_test_support::crash_seed();
  std::mt19937_64 random(s);
  transcription_app::Scratch scratch;
  const fs::path resources = transcription_app::resources_with_fixture_catalog(scratch.path() / "resources");
  PrivateTmpdir tmp(scratch.path() / "tmp");

  // The request's length when nobody stops it.
  std::chrono::microseconds span{0};
  {
    const fs::path dir = scratch.path() / "measure";
    fs::create_directories(dir);
    Workspace w = workspace(dir, resources);
    w.tmpdir = tmp.path();
    auto worker = start_worker(w);
    ASSERT_TRUE(worker);
    const auto began = std::chrono::steady_clock::now();
    Transcription request(std::move(*worker));
    ASSERT_TRUE(request.finish()) << "the request failed";
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    fs::remove_all(dir);
  }
  std::uniform_int_distribution<std::int64_t> offset(0, span.count());
  int killed = 0;
  int left_over = 0;
  for (int run = 0; run < runs; ++run) {
    const int signal = run % 2 == 0 ? SIGKILL : SIGTERM;
    const std::int64_t at = offset(random);
    SCOPED_TRACE("run " + std::to_string(run) + (signal == SIGKILL ? " SIGKILL" : " SIGTERM") + " at " +
                 std::to_string(at) + " us (seed " + std::to_string(s) + ")");
    const fs::path dir = scratch.path() / ("run-" + std::to_string(run));
    fs::create_directories(dir);
    Workspace w = workspace(dir, resources);
    w.tmpdir = tmp.path();
    ASSERT_FALSE(HasFailure());
    const std::set<std::string> before = files_under(w.data);
    const int failures = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    {
      auto worker = start_worker(w);
      ASSERT_TRUE(worker);
      Transcription request(std::move(*worker));
      std::this_thread::sleep_for(std::chrono::microseconds(at));
      ::kill(request.pid(), signal);
      if (!request.finish()) ++killed;
    }
    auto again = start_worker(w);
    ASSERT_TRUE(again);
    expect_scratch_of(w, 1, "worker started again");
    expect_nothing_left(w, before, "worker started again");
    ASSERT_TRUE(again->stop_and_wait(supervision::kStopGrace));
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failures) {
      ++left_over;
    }
    fs::remove_all(dir);
  }
  std::cout << "crash-check worker mid-transcription: " << runs << " runs, " << killed << " killed mid-operation, "
            << runs - killed << " finished first, 0 wedged, " << left_over << " left over; operation "
            << span.count() << " us" << std::endl;
}

}  // namespace

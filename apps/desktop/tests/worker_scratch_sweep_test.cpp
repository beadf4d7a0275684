// Speech a killed worker left in its scratch folder goes with the meeting's
// audio. Scratch folders are claimed, locked and filled by the worker's own
// scratch module in real processes: one killed (its lock free, a speech copy
// inside), one still running (its lock held). Each way the application
// releases audio runs through a whole start-up: the retention executor's
// pass, and the recording deletion through the dispatcher.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "deletion_fixture.hpp"
#include "library_fixture.hpp"
#include "retention_executor.hpp"
#include "spawn.hpp"
#include "startup.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace spawn = session_core::spawn;
using session_core::json::Json;
using session_core::retention::RetentionOutcome;

constexpr std::chrono::seconds kBound{60};
// The fixture meeting's release time (a seven-day rule).
constexpr std::int64_t kReleaseSeconds = 1'800'000'000;
const std::string kMeeting = "meeting-released";
const std::string kSpeech = "speech copy of a leg";

// Claims a scratch folder as a worker does, puts a speech copy in a folder
// of its own inside, says where, and holds the lock until its input ends.
constexpr const char* kOwnerScript = R"(
import os, sys
from worker import scratch
scratch.start(sys.argv[1])
legs = scratch.make_directory("murlo-legs-")
with open(os.path.join(legs, "1-0.wav"), "w") as f:
    f.write(sys.argv[2])
print(legs, flush=True)
sys.stdin.read()
)";

// One process that owns a scratch folder through the worker's own module.
class ScratchOwner {
 public:
  ScratchOwner(const fs::path& resources, const fs::path& data_root) {
    auto input = spawn::make_pipe();
    auto output = spawn::make_pipe();
    if (!input || !output) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    spawn::Command command;
    command.program = (resources / "runtime" / "python3").string();
    command.args = {"-E", "-s", "-B", "-c", kOwnerScript, data_root.string(), kSpeech};
    command.working_directory = resources.string();
    command.fds = {{0, input->read.get()}, {1, output->write.get()}};
    auto started = spawn::start(command);
    if (!started) {
      ADD_FAILURE() << "the scratch owner did not start: " << started.error().message();
      return;
    }
    child_ = std::move(*started);
    input_ = std::move(input->write);
    output->write.reset();
    // The folder is claimed and locked once the line arrives.
    std::string line;
    char c = 0;
    while (::read(output->read.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    legs_ = line;
    EXPECT_TRUE(fs::exists(legs_ / "1-0.wav")) << "the owner did not set up its folder: '" << line << "'";
  }
  ~ScratchOwner() { end(); }

  // The worker's own folder, scratch/<uuid>/.
  fs::path folder() const { return legs_.parent_path(); }
  fs::path speech() const { return legs_ / "1-0.wav"; }

  // As a SIGKILL leaves it: the folder and what is in it, with its lock free.
  void kill() {
    ASSERT_EQ(::kill(child_.pid(), SIGKILL), 0);
    end();
  }

 private:
  void end() {
    if (child_.status() || child_.pid() < 0) return;
    input_.reset();
    ASSERT_TRUE(child_.wait());
  }

  spawn::Child child_;
  session_core::fsx::UniqueFd input_;
  fs::path legs_;
};

// Before the release time until the test moves it there.
class TestClock final : public session_core::clock::Clock {
 public:
  std::int64_t now_unix_ms() const override { return ms_.load(); }
  void set_seconds(std::int64_t seconds) { ms_.store(seconds * 1000); }

 private:
  std::atomic<std::int64_t> ms_{(kReleaseSeconds - 1) * 1000};
};

// The default services, except that the executor runs on the test's period
// and clock, and reports each pass.
class ExecutorServices final : public RuntimeServices {
 public:
  explicit ExecutorServices(std::chrono::milliseconds period) : period_(period) {}
  void start_retention_executor(ApplicationState& state, const StorageContext& context) override {
    RetentionExecutorTiming timing;
    timing.period = period_;
    timing.clock = clock;
    timing.after_pass = [this](const RetentionPassResult& result) {
      std::lock_guard lock(mutex_);
      passes_.push_back(result);
      changed_.notify_all();
    };
    desktop::start_retention_executor(state, context, library_organization(), timing);
  }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();

  // Waits for the pass that released `id`'s audio.
  bool released(const std::string& id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      for (const auto& pass : passes_) {
        const auto* report = std::get_if<RetentionTickReport>(&pass);
        if (report == nullptr) continue;
        for (const auto& outcome : report->audio) {
          if (outcome.meeting_id == id && outcome.kind == RetentionOutcome::Released) return true;
        }
      }
      return false;
    });
  }

 private:
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RetentionPassResult> passes_;
};

// Deletes the meeting's recording as the note view's button does.
void delete_recording(desktop_test_support::DesktopApp& app) {
  auto [listed_ok, listing] = app.call("library_snapshot", Json{{"rebuild", true}});
  ASSERT_TRUE(listed_ok) << listing.dump();
  Json handle;
  for (const auto& row : listing["rows"]) {
    if (row["meetingId"] == kMeeting) handle = row["handle"];
  }
  ASSERT_TRUE(handle.is_string()) << listing.dump();
  auto [opened_ok, note] = app.call("library_open_note", Json{{"handle", handle}});
  ASSERT_TRUE(opened_ok) << note.dump();
  ASSERT_TRUE(note["audioDeletionHandle"].is_string()) << note.dump();
  auto [deleted_ok, reply] =
      app.call("preview_delete_meeting_audio", Json{{"handle", note["audioDeletionHandle"]}});
  ASSERT_TRUE(deleted_ok) << reply.dump();
  EXPECT_EQ(reply["state"], "released") << reply.dump();
}

struct ReleasePath {
  std::string name;
  // The executor's wait between passes: a path that does not go through the
  // executor must not be helped by one of its passes.
  std::chrono::milliseconds period;
  std::function<void(desktop_test_support::DesktopApp&, ExecutorServices&)> release;
};

TEST(WorkerScratchSweep, ReleasingAudioRemovesWhatKilledWorkersLeftAndKeepsWhatRunningOnesHold) {
  const std::vector<ReleasePath> paths = {
      {"the retention executor's pass", std::chrono::milliseconds(5),
       [](desktop_test_support::DesktopApp&, ExecutorServices& services) {
         services.clock->set_seconds(kReleaseSeconds);
         EXPECT_TRUE(services.released(kMeeting)) << "no pass released the meeting within the bound";
       }},
      {"the recording deletion", std::chrono::hours(1),
       [](desktop_test_support::DesktopApp& app, ExecutorServices&) { delete_recording(app); }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    desktop_test_support::ScratchDir scratch(desktop_test_support::generated_resources().parent_path() /
                                             "worker-scratch-sweep");
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1), 0);
    const fs::path resources = scratch.path() / "resources";
    desktop_test_support::link_tree(desktop_test_support::generated_resources(), resources);
    desktop_test_support::without_catalog_or_helper(resources, "internal-alpha");
    deletion_test::TempRoot data;
    ASSERT_TRUE(session_core::storage::StorageRoot::create(data.path(), resources));
    {
      library_test::LibraryMeeting meeting(data, kMeeting, 100);
      meeting.write();
      deletion_test::make_dir(meeting.dir() / "transcription-queue");
    }

    auto services = std::make_shared<ExecutorServices>(path.period);
    {
      // Start-up starts workers, and each sweeps what ended workers left when
      // it starts: the folders below are made after it, as a retry killed
      // while the application keeps running leaves its folder.
      desktop_test_support::DesktopApp app(data.path(), resources, kBound, services);
      const Json snap = app.start(std::chrono::milliseconds(5));
      ASSERT_EQ(snap["startup"], "ready") << snap.dump();

      // What no sweep may follow: links out of a killed worker's folder and
      // out of the scratch parent, to files the user keeps.
      const fs::path outside = scratch.path() / "outside";
      fs::create_directories(outside);
      deletion_test::write_file(outside / "kept.txt", "not scratch");

      // The running owner first: the killed one's own start sweeps what it can.
      ScratchOwner running(resources, data.path());
      ScratchOwner killed(resources, data.path());
      ASSERT_NE(running.folder(), killed.folder());
      fs::create_directory_symlink(outside, killed.folder() / "models");
      fs::create_directory_symlink(outside, data.path() / "scratch" / "stray-link");
      killed.kill();
      // Nothing has swept since the kill, unless an executor pass ran.
      if (path.period > kBound) {
        ASSERT_EQ(desktop_test_support::read_file(killed.speech()), kSpeech);
      }
      path.release(app, *services);

      auto record = session_core::meeting::load_meeting(data.meetings() / kMeeting);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->retention.state, session_core::meeting::AudioState::Released);
      EXPECT_FALSE(fs::exists(fs::symlink_status(killed.folder()))) << "a killed worker's speech outlived the audio";
      EXPECT_FALSE(fs::exists(fs::symlink_status(data.path() / "scratch" / "stray-link")));
      EXPECT_EQ(desktop_test_support::read_file(running.speech()), kSpeech) << "a running worker's scratch was taken";
      EXPECT_EQ(desktop_test_support::read_file(outside / "kept.txt"), "not scratch");
    }
  }
}

}  // namespace
}  // namespace desktop

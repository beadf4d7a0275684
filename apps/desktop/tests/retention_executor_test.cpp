// The retention executor in a whole application: real start-ups over a
// private data directory, the executor started by start-up and reached only
// through it, commands through the dispatcher. The tests shorten the wait
// between passes and give the executor a clock of their own, and they follow
// the passes through its after-pass hook instead of sleeping.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "deletion_fixture.hpp"
#include "library_fixture.hpp"
#include "library_organization_file.hpp"
#include "meeting_trash.hpp"
#include "retention_executor.hpp"
#include "startup.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace mt = session_core::meeting_trash;
using session_core::json::Json;
using session_core::retention::RetentionOutcome;
using TrashPurge = session_core::meeting_trash::TrashPurgeOutcome;

constexpr std::chrono::seconds kBound{60};
// The executor's clock at start: before the fixtures' release time.
constexpr std::int64_t kStartSeconds = 1'799'000'000;
// The fixtures' release time (a seven-day rule).
constexpr std::int64_t kReleaseSeconds = 1'800'000'000;

class TestClock final : public session_core::clock::Clock {
 public:
  std::int64_t now_unix_ms() const override { return ms_.load(); }
  void set_seconds(std::int64_t seconds) { ms_.store(seconds * 1000); }

 private:
  std::atomic<std::int64_t> ms_{kStartSeconds * 1000};
};

// Every pass the executor ran, with the thread that ran it.
class PassLog {
 public:
  struct Pass {
    long tid = 0;
    RetentionPassResult result;
  };
  void add(const RetentionPassResult& result) {
    std::lock_guard lock(mutex_);
    passes_.push_back({static_cast<long>(::syscall(SYS_gettid)), result});
    changed_.notify_all();
  }
  // Waits for a pass that starts after this call and satisfies `wanted`.
  Pass next(const std::function<bool(const RetentionPassResult&)>& wanted) {
    std::unique_lock lock(mutex_);
    std::size_t from = passes_.size();
    Pass found;
    const bool seen = changed_.wait_for(lock, kBound, [&] {
      for (; from < passes_.size(); ++from) {
        if (wanted(passes_[from].result)) {
          found = passes_[from];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no such pass within the bound";
    return found;
  }
  std::set<long> threads() {
    std::lock_guard lock(mutex_);
    std::set<long> out;
    for (const auto& pass : passes_) out.insert(pass.tid);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Pass> passes_;
};

bool is_report(const RetentionPassResult& r) { return std::holds_alternative<RetentionTickReport>(r); }
bool is_failure(const RetentionPassResult& r) { return std::holds_alternative<RetentionPassFailure>(r); }
bool is_skipped(const RetentionPassResult& r) { return std::holds_alternative<RetentionPassSkipped>(r); }

std::optional<RetentionOutcome::Kind> audio_outcome(const RetentionPassResult& r, const std::string& id) {
  const auto* report = std::get_if<RetentionTickReport>(&r);
  if (report == nullptr) return std::nullopt;
  for (const auto& o : report->audio) {
    if (o.meeting_id == id) return o.kind;
  }
  return std::nullopt;
}

// The default services, except that the executor runs with the test's
// period, clock and pass log.
class ExecutorServices final : public RuntimeServices {
 public:
  void start_retention_executor(ApplicationState& state, const StorageContext& context) override {
    ++starts;
    RetentionExecutorTiming timing;
    timing.period = std::chrono::milliseconds(5);
    timing.clock = clock;
    timing.after_pass = [this](const RetentionPassResult& result) {
      log.add(result);
      if (fault_after_next_pass.exchange(false)) throw std::runtime_error("retention pass fault");
    };
    desktop::start_retention_executor(state, context, library_organization(), timing);
  }
  std::atomic<int> starts{0};
  // The next pass ends on a program fault (on the executor thread).
  std::atomic<bool> fault_after_next_pass{false};
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  PassLog log;
};

// A data directory with meeting fixtures, and the application over it.
class RetentionExecutor : public ::testing::Test {
 protected:
  RetentionExecutor()
      : scratch_(desktop_test_support::generated_resources().parent_path() / "retention-executor-scratch") {
    EXPECT_EQ(::setenv("XDG_DATA_HOME", (scratch_.path() / "xdg").c_str(), 1), 0);
    resources_ = scratch_.path() / "resources";
    desktop_test_support::link_tree(desktop_test_support::generated_resources(), resources_);
    desktop_test_support::without_catalog_or_helper(resources_, "internal-alpha");
    auto root = session_core::storage::StorageRoot::create(data_.path(), resources_);
    EXPECT_TRUE(root) << session_core::storage::display(root.error());
  }

  // A captured meeting with retained audio released a week after it started
  // (at kReleaseSeconds), and an empty transcription queue.
  fs::path captured(const std::string& id) {
    deletion_test::FixtureMeeting m(data_, id);
    m.capture();
    deletion_test::make_dir(m.dir() / "transcription-queue");
    EXPECT_TRUE(session_core::meeting::write_meeting(m.dir(), m.record()));
    return m.dir();
  }

  desktop_test_support::DesktopApp& start() {
    app_.emplace(data_.path(), resources_, kBound, services_);
    const Json snap = app_->start(std::chrono::milliseconds(5));
    EXPECT_EQ(snap["startup"], "ready") << snap.dump();
    EXPECT_EQ(snap["retention_operational"], true);
    return *app_;
  }

  // The diagnostics with `code`: their texts.
  std::vector<std::string> diagnostics(std::string_view code) const {
    std::vector<std::string> out;
    const fs::path dir = data_.path() / "diagnostics";
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string text = desktop_test_support::read_file(entry.path());
      if (text.starts_with("code=" + std::string(code) + "\n")) out.push_back(std::move(text));
    }
    return out;
  }

  bool retained(const fs::path& dir) const {
    auto record = session_core::meeting::load_meeting(dir);
    EXPECT_TRUE(record);
    return record && record->retention.state == session_core::meeting::AudioState::Retained &&
           deletion_test::present(dir / "capture/mic.wav") && deletion_test::present(dir / "capture/system.wav");
  }
  bool released(const fs::path& dir) const {
    auto record = session_core::meeting::load_meeting(dir);
    EXPECT_TRUE(record);
    return record && record->retention.state == session_core::meeting::AudioState::Released &&
           !deletion_test::present(dir / "capture/mic.wav") && !deletion_test::present(dir / "capture/system.wav");
  }

  desktop_test_support::ScratchDir scratch_;
  fs::path resources_;
  deletion_test::TempRoot data_;
  std::shared_ptr<ExecutorServices> services_ = std::make_shared<ExecutorServices>();
  std::optional<desktop_test_support::DesktopApp> app_;
};

// A player the test ends by hand; the pass may only ask it.
class FakePlayer final : public RetainedAudioPlayback {
 public:
  FakePlayer(std::atomic<bool>& exited, std::atomic<bool>& stopped) : exited_(exited), stopped_(stopped) {}
  void stop() noexcept override { stopped_ = true; }
  std::expected<bool, std::string> poll_exited() override { return exited_.load(); }

 private:
  std::atomic<bool>& exited_;
  std::atomic<bool>& stopped_;
};

TEST_F(RetentionExecutor, ReleasesDueAudioOnlyOnceNothingPlaysAndNoLeaseIsHeld) {
  const fs::path due = captured("meeting-due");
  const fs::path leased = captured("meeting-leased");
  {
    // One the library lists (its attempt has a creation time), to read the
    // release back through the note view.
    library_test::LibraryMeeting listed(data_, "meeting-listed", 100);
    listed.write();
    deletion_test::make_dir(listed.dir() / "transcription-queue");
  }
  auto& app = start();
  auto& log = services_->log;

  // Before the release time every meeting is looked at and left alone.
  auto first = log.next(is_report);
  EXPECT_EQ(audio_outcome(first.result, "meeting-due"), RetentionOutcome::Unchanged);
  EXPECT_EQ(audio_outcome(first.result, "meeting-leased"), RetentionOutcome::Unchanged);

  auto coordination = app.state.meeting_storage_coordination();
  ASSERT_TRUE(coordination);
  std::optional<session_core::meeting_coordination::ActiveMeetingLease> lease;
  {
    auto acquired = (*coordination)->acquire("meeting-leased");
    ASSERT_TRUE(acquired);
    lease.emplace(std::move(*acquired));
  }
  std::atomic<bool> exited{false};
  std::atomic<bool> stopped{false};
  **app.state.retained_audio_playback.lock() = std::make_unique<FakePlayer>(exited, stopped);
  services_->clock->set_seconds(kReleaseSeconds);

  // While the recording plays, passes do nothing at all.
  log.next(is_skipped);
  log.next(is_skipped);
  EXPECT_TRUE(retained(due));
  EXPECT_FALSE(stopped);

  // The player ends: the next pass clears it from the slot and releases the
  // due audio, except that of the meeting whose lease is held.
  exited = true;
  auto release = log.next(is_report);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(**app.state.retained_audio_playback.lock());
  EXPECT_EQ(audio_outcome(release.result, "meeting-due"), RetentionOutcome::Released);
  EXPECT_EQ(audio_outcome(release.result, "meeting-leased"), RetentionOutcome::Leased);
  EXPECT_EQ(audio_outcome(release.result, "meeting-listed"), RetentionOutcome::Released);
  EXPECT_TRUE(released(due));
  EXPECT_TRUE(retained(leased));

  // The note view shows the release, with the rule's deadline and nothing to play.
  auto [listed_ok, listing] = app.call("library_snapshot", Json{{"rebuild", true}});
  ASSERT_TRUE(listed_ok) << listing.dump();
  Json row_handle;
  for (const auto& row : listing["rows"]) {
    if (row["meetingId"] == "meeting-listed") row_handle = row["handle"];
  }
  ASSERT_TRUE(row_handle.is_string()) << listing.dump();
  auto [opened_ok, note] = app.call("library_open_note", Json{{"handle", row_handle}});
  ASSERT_TRUE(opened_ok);
  EXPECT_EQ(note["audioRetention"].dump(),
            R"({"state":"released","policy":"scheduled","deadlineEpochSeconds":1800000000,"retainedBytes":null,)"
            R"("message":"Meeting audio was deleted. The transcript, note, and evidence remain."})");
  EXPECT_EQ(note["microphonePlaybackHandle"], nullptr);
  EXPECT_EQ(note["audioDeletionHandle"], nullptr);

  lease.reset();
  log.next([](const RetentionPassResult& r) {
    return audio_outcome(r, "meeting-leased") == RetentionOutcome::Released;
  });
  EXPECT_TRUE(released(leased));

  const Json snap = app.snapshot();
  EXPECT_EQ(snap["retention_operational"], true);
  EXPECT_EQ(snap["startup"], "ready");
  EXPECT_TRUE(diagnostics("retention_tick_failed").empty());
}

TEST_F(RetentionExecutor, EachQuarantineIsReportedOncePerRun) {
  const fs::path damaged = captured("meeting-damaged");
  captured("meeting-gone");
  {
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    session_core::library_organization::MetadataFileOrganization organization;
    auto root = session_core::storage::StorageRoot::from_canonical(data_.path());
    ASSERT_TRUE(mt::trash_meeting_wholly(root, coordination, organization, "meeting-gone", kStartSeconds));
  }
  auto& app = start();
  auto& log = services_->log;
  log.next(is_report);

  // Damaged audio cannot be released, and a Trash entry whose directory
  // vanished cannot be purged; both stay so on every pass.
  deletion_test::flip_byte(damaged / "capture/mic.wav", 100);
  // Moved away in one step, so that no pass sees it half removed.
  fs::rename(data_.path() / "trash/meeting-gone", data_.path() / "moved-away");
  services_->clock->set_seconds(static_cast<std::int64_t>(mt::purge_after(kStartSeconds)));
  log.next([](const RetentionPassResult& r) { return is_report(r) && !std::get<RetentionTickReport>(r).purge.empty(); });
  for (int i = 0; i < 5; ++i) {
    const auto pass = log.next(is_report);
    EXPECT_EQ(audio_outcome(pass.result, "meeting-damaged"), RetentionOutcome::Quarantined);
    const auto& purge = std::get<RetentionTickReport>(pass.result).purge;
    EXPECT_EQ(purge, (std::vector<TrashPurge>{{"meeting-gone", TrashPurge::Failed}}));
  }

  const auto meeting = diagnostics("retention_meeting_quarantined");
  ASSERT_EQ(meeting.size(), 1u) << ::testing::PrintToString(meeting);
  EXPECT_TRUE(meeting[0].starts_with("code=retention_meeting_quarantined\n"
                                     "detail=meeting meeting-damaged was quarantined without mutation\n"
                                     "count=1\n"))
      << meeting[0];
  const auto trash = diagnostics("trash_purge_quarantined");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_TRUE(trash[0].starts_with("code=trash_purge_quarantined\n"
                                   "detail=trash entry meeting-gone could not be purged\ncount=1\n"))
      << trash[0];
  // A quarantine is no failed pass.
  EXPECT_EQ(app.snapshot()["retention_operational"], true);
}

// A pass forced to fail, one way per row: retention stops being operational,
// start-up shows it, recordings are refused, and only a retried start-up
// brings it back. Three start-ups share the one executor thread, which the
// application's teardown joins.
TEST_F(RetentionExecutor, FailedPassStopsRecordingsUntilStartupIsRetried) {
  captured("meeting-kept");
  const fs::path trash = data_.path() / "trash";
  struct Case {
    std::string name;
    std::function<void(ApplicationState&)> force;
    std::function<void(ApplicationState&)> repair;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"the Trash cannot be listed",
       [&](ApplicationState&) {
         fs::remove_all(trash);
         deletion_test::write_file(trash, "not a directory");
       },
       [&](ApplicationState&) {
         fs::remove(trash);
         deletion_test::make_dir(trash);
       },
       "retention_tick_failed", "scheduled retained-audio release could not complete"},
      {"the app-data writer lock is gone",
       [](ApplicationState& state) { **state.storage_coordination->lock() = nullptr; },
       [&](ApplicationState& state) {
         auto lock = session_core::retention::AppDataWriterLock::acquire(
             session_core::storage::StorageRoot::from_canonical(data_.path()));
         ASSERT_TRUE(lock);
         **state.storage_coordination->lock() =
             std::make_shared<session_core::retention::AppDataWriterLock>(std::move(*lock));
       },
       "retention_coordination_failed", "meeting storage coordination is unavailable"},
  };

  long executor_tid = 0;
  {
    auto& app = start();
    executor_tid = services_->log.next(is_report).tid;
    ASSERT_TRUE(fs::exists("/proc/self/task/" + std::to_string(executor_tid)));

    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.force(app.state);
      services_->log.next(is_failure);
      Json snap = app.snapshot();
      EXPECT_EQ(snap["retention_operational"], false);
      EXPECT_EQ(snap["error"], "Audio retention needs attention before another meeting can start.");
      EXPECT_EQ(snap["startup"], "diagnostic-written");
      const auto written = diagnostics(c.code);
      ASSERT_FALSE(written.empty());
      EXPECT_TRUE(written[0].starts_with("code=" + c.code + "\ndetail=" + c.detail + "\n")) << written[0];

      const auto [started, refusal] =
          app.call("start_meeting",
                   {{"retentionDays", 7},
                    {"attestation", {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}}},
                    {"journeyTiming", {{"t0EpochMs", 1}, {"t1EpochMs", 2}, {"t2EpochMs", 3}}}});
      EXPECT_FALSE(started) << refusal.dump();
      EXPECT_EQ(refusal, "A meeting cannot start from the current state.");

      // A pass that succeeds again changes nothing by itself.
      c.repair(app.state);
      services_->log.next(is_report);
      EXPECT_EQ(app.snapshot()["retention_operational"], false);
      const auto [retried, reply] = app.call("retry_startup");
      ASSERT_TRUE(retried) << reply.dump();
      snap = app.wait_for_rest(std::chrono::milliseconds(5));
      EXPECT_EQ(snap["startup"], "ready") << snap.dump();
      EXPECT_EQ(snap["retention_operational"], true);
      EXPECT_EQ(services_->log.next(is_report).tid, executor_tid);
    }
    EXPECT_EQ(services_->starts, 3);
    EXPECT_EQ(services_->log.threads(), std::set<long>{executor_tid});
    EXPECT_TRUE(app.state.retention_executor_started);
  }
  app_.reset();
  // The teardown joined the thread: the kernel no longer lists it.
  EXPECT_FALSE(fs::exists("/proc/self/task/" + std::to_string(executor_tid)));
}

// The Trash listing follows the entries on disk: newest first, with the
// kept title or the untitled label, and without what the executor purged.
TEST_F(RetentionExecutor, TrashListingShowsTrashedEntriesUntilTheyArePurged) {
  const std::string untitled = "3f2c9a1e-7b44-4c1a-9d0e-5a6b7c8d9e0f";
  captured("meeting-titled");
  captured(untitled);
  captured("meeting-trashing");
  {
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    deletion_test::FileOrganization organization(data_.path() / "org-fake");
    organization.set("meeting-titled", {"Budget review", std::nullopt});
    auto root = session_core::storage::StorageRoot::from_canonical(data_.path());
    ASSERT_TRUE(mt::trash_meeting_wholly(root, coordination, organization, "meeting-titled", kStartSeconds));
    ASSERT_TRUE(mt::trash_meeting_wholly(root, coordination, organization, untitled, kStartSeconds + 10));
  }
  desktop_test_support::DesktopApp& app = app_.emplace(data_.path(), resources_, kBound, services_);
  const Json unavailable = Json::parse(R"({"state":"unavailable","entries":[]})");
  // No storage root before start-up has fixed one.
  EXPECT_EQ(app.call("preview_list_trash"), std::make_pair(true, unavailable));
  const Json snap = app.start(std::chrono::milliseconds(5));
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();

  const Json both = Json::parse(R"({"state":"ok","entries":[
      {"meetingId":"3f2c9a1e-7b44-4c1a-9d0e-5a6b7c8d9e0f","label":"Meeting · 3f2c9a1e",
       "deletedAtEpochSeconds":1799000010,"purgeAfterEpochSeconds":1801592010},
      {"meetingId":"meeting-titled","label":"Budget review",
       "deletedAtEpochSeconds":1799000000,"purgeAfterEpochSeconds":1801592000}]})");
  EXPECT_EQ(app.call("preview_list_trash"), std::make_pair(true, both));

  // A move that stopped half way is no entry of the list. (The stop unwinds
  // through the coordination's locks, so it gets one of its own.)
  {
    deletion_test::FileOrganization organization(data_.path() / "org-fake");
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    auto root = session_core::storage::StorageRoot::from_canonical(data_.path());
    try {
      (void)mt::trash_meeting_wholly(root, coordination, organization, "meeting-trashing", kStartSeconds + 20,
                                     [](std::string_view step) {
                                       if (step == "receipt-trashing-written") throw std::runtime_error("stopped");
                                     });
      ADD_FAILURE() << "the move did not stop";
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(app.call("preview_list_trash"), std::make_pair(true, both));

  services_->clock->set_seconds(1'801'592'000);
  const auto purged = services_->log.next([](const RetentionPassResult& r) {
    return is_report(r) && !std::get<RetentionTickReport>(r).purge.empty();
  });
  EXPECT_EQ(std::get<RetentionTickReport>(purged.result).purge,
            (std::vector<TrashPurge>{{"meeting-titled", TrashPurge::Purged}}));
  EXPECT_FALSE(deletion_test::present(data_.path() / "trash/meeting-titled"));
  Json rest = both;
  rest["entries"].erase(1);
  EXPECT_EQ(app.call("preview_list_trash"), std::make_pair(true, rest));

  // A Trash that cannot be listed.
  fs::rename(data_.path() / "trash", data_.path() / "trash-aside");
  deletion_test::write_file(data_.path() / "trash", "not a directory");
  EXPECT_EQ(app.call("preview_list_trash"), std::make_pair(true, unavailable));
}

// A thread ended by a fault no longer enforces retention: recordings are
// refused until a retried start-up, which starts a new thread in its place.
TEST_F(RetentionExecutor, AThreadEndedByAFaultIsReplacedByTheNextStartup) {
  auto& app = start();
  const long first = services_->log.next(is_report).tid;
  services_->fault_after_next_pass = true;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  Json snap = app.snapshot();
  while (snap["startup"] != "diagnostic-written" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    snap = app.snapshot();
  }
  EXPECT_EQ(snap["startup"], "diagnostic-written") << snap.dump();
  EXPECT_EQ(snap["retention_operational"], false);
  EXPECT_EQ(snap["error"], "Audio retention needs attention before another meeting can start.");

  const auto [retried, reply] = app.call("retry_startup");
  ASSERT_TRUE(retried) << reply.dump();
  snap = app.wait_for_rest(std::chrono::milliseconds(5));
  EXPECT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(snap["retention_operational"], true);
  const long second = services_->log.next(is_report).tid;
  EXPECT_NE(second, first);
  // The ended thread was joined when it was replaced.
  EXPECT_FALSE(fs::exists("/proc/self/task/" + std::to_string(first)));
  EXPECT_EQ(services_->starts, 2);
}

}  // namespace
}  // namespace desktop

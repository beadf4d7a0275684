// The background transcription executor against fixture meetings: the real
// stand-in worker for transcripts, the supervision tests' fake worker for
// answers the stand-in never gives.
#include "transcription_executor.hpp"

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "meeting_coordination.hpp"
#include "spawn.hpp"
#include "uuid.hpp"
#include "transcript_projection.hpp"
#include "transcription_support.hpp"
#include "writer_lock.hpp"

namespace {

using namespace transcription_test;
using desktop::ApplicationState;
using desktop::StorageContext;

constexpr std::string_view kMeetingA = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kMeetingB = "22222222-2222-4222-8222-222222222222";

desktop::TranscriptionExecutorTiming fast_timing() {
  desktop::TranscriptionExecutorTiming timing;
  timing.idle = 20ms;
  timing.failure_backoff = 50ms;
  timing.failure_backoff_max = 200ms;
  timing.request_deadline_seconds = 120;
  return timing;
}

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() : state_(log_.writer()) {
    // As the application does: a write to a worker killed under it is an
    // error of that write, not the end of the process.
    session_core::spawn::ignore_sigpipe();
    **state_.storage_context->lock() = StorageContext::from(root_.path(), kResources);
    // As after a start-up: the writer lock carries the meeting leases.
    auto lock = session_core::retention::AppDataWriterLock::acquire(root_.root());
    EXPECT_TRUE(lock);
    if (lock) **state_.storage_coordination->lock() = std::make_shared<session_core::retention::AppDataWriterLock>(std::move(*lock));
  }
  ~ExecutorTest() override {
    desktop::stop_transcription_queue_executor(state_);
    if (auto slot = state_.transcription_worker->lock(); slot && (*slot)->has_value()) {
      (void)(**slot)->stop_and_wait(supervision::kStopGrace);
      (*slot)->reset();
    }
  }

  void put_worker(supervision::OwnedChild child) { **state_.transcription_worker->lock() = std::move(child); }
  void put_fake_worker(std::vector<std::string> args) {
    session_core::spawn::Command command;
    command.program = MURLO_FAKE_WORKER;
    command.args = std::move(args);
    auto child = supervision::OwnedChild::spawn(std::move(command));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_ready(supervision::kReadyTimeout, supervision::internal_alpha_operations()));
    put_worker(std::move(*child));
  }
  void start(const desktop::RuntimeIdentity& identity = whisper_identity()) {
    desktop::start_transcription_queue_executor(state_, root_.path(), identity, fast_timing());
  }
  tq::TranscriptionQueue queue() const { return tq::TranscriptionQueue(root_.root()); }
  std::optional<tq::TranscriptionQueueItem> only_item(std::string_view meeting_id) {
    auto found = queue().discover();
    if (!found) return std::nullopt;
    for (auto& item : found->items) {
      if (item.request.meeting_id == meeting_id) return item;
    }
    return std::nullopt;
  }
  std::optional<tq::TranscriptionQueueItem> only_item_verified(std::string_view meeting_id) {
    auto found = queue().discover_verified();
    if (!found) return std::nullopt;
    for (auto& item : found->items) {
      if (item.request.meeting_id == meeting_id) return item;
    }
    return std::nullopt;
  }
  bool lifecycle_is(std::string_view id, meeting::MeetingLifecycle lifecycle) {
    auto record = load(root_, id);
    return record && record->lifecycle == lifecycle;
  }

  queue_test::TempRoot root_;
  DiagnosticLog log_;
  ApplicationState state_;
};

// Speech for both legs, made once for the whole file.
struct Speech {
  std::string them;
  std::string me;
};
const Speech& speech() {
  static const Speech made = [] {
    queue_test::TempRoot scratch;
    return Speech{speech_wav(scratch.path(), "them", "the quick brown fox jumps over the lazy dog"),
                  speech_wav(scratch.path(), "me", "hello world")};
  }();
  return made;
}

TEST_F(ExecutorTest, EnqueuesCommitsAndSkipsAMismatchedProducerOnTheWay) {
  // Meeting A was queued by the "apple-native" engine; B was captured without
  // a request. The whisper runtime ends A and then transcribes B.
  auto& f = *this;
  auto a = captured_meeting(f.root_, kMeetingA, speech().me, speech().them);
  tq::TranscriptionProducer apple;
  apple.engine = tq::TranscriptionProducer::AppleNative{"en-US", std::string(64, 'c'), "os-managed", "Debian"};
  ASSERT_TRUE(f.queue().enqueue(request_for(a, apple)));
  captured_meeting(f.root_, kMeetingB, speech().me, speech().them);
  f.put_worker(dedicated_worker(f.root_.path()));
  f.start();

  // The meeting record moves first, then the commit receipt is written.
  ASSERT_TRUE(eventually([&] {
    auto item = f.only_item(kMeetingB);
    return item && item->commit;
  }));
  EXPECT_TRUE(f.lifecycle_is(kMeetingB, meeting::MeetingLifecycle::TranscriptReady));
  auto ended = f.only_item(kMeetingA);
  ASSERT_TRUE(ended && ended->terminal);
  EXPECT_EQ(ended->terminal->kind, tq::TranscriptionTerminalKind::Failed);
  EXPECT_TRUE(f.lifecycle_is(kMeetingA, meeting::MeetingLifecycle::Captured));
  EXPECT_TRUE(f.log_.has("transcription_queue_producer_mismatch"));

  auto record = load(f.root_, kMeetingB);
  ASSERT_TRUE(record && record->artifacts.current_transcript);
  auto projection = desktop::load_transcript_projection_with_corrections(
      f.root_.meeting_dir(kMeetingB), kMeetingB, *record->artifacts.current_transcript, true);
  ASSERT_TRUE(projection) << projection.error();
  EXPECT_NE(speaker_words(projection->turns, "Them").find("quick brown fox"), std::string::npos);
  EXPECT_NE(speaker_words(projection->turns, "Me").find("hello world"), std::string::npos);
  auto committed = f.only_item(kMeetingB);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->request.producer, whisper_identity().producer);

  // Nothing is left to do: the counters say so.
  ASSERT_TRUE(eventually([&] {
    auto model = f.state_.model.lock();
    return !(*model)->background_transcription_active && (*model)->background_transcription_queued_count == 0;
  }));
  EXPECT_FALSE(desktop::transcription_work_pending(f.state_));
}

TEST_F(ExecutorTest, WithoutAWorkerNothingIsClaimedAndAKilledWorkerLeavesTheClaimReleased) {
  auto record = captured_meeting(root_, kMeetingA, speech().me, speech().them);
  ASSERT_TRUE(queue().enqueue(request_for(record, whisper_identity().producer)));
  start();
  // No worker: the request stays queued, and no claim is written while waiting.
  ASSERT_TRUE(eventually([&] { return state_.model.lock().value()->background_transcription_queued_count == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(claim_count(root_, kMeetingA), 0u);

  // A worker that dies in the middle of the request.
  put_fake_worker({"--on-request=silent"});
  pid_t worker_pid = 0;
  {
    auto slot = state_.transcription_worker->lock();
    ASSERT_TRUE(slot);
    worker_pid = (**slot)->pid();
  }
  ASSERT_TRUE(eventually([&] { return claim_count(root_, kMeetingA) == 1; }, 10s));
  ASSERT_EQ(::kill(worker_pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    auto item = only_item(kMeetingA);
    return item && !item->live_claim && !item->terminal;
  }, 10s));
  // The slot is empty now; the executor waits instead of claiming again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(claim_count(root_, kMeetingA), 1u);
  EXPECT_FALSE(state_.transcription_worker->lock().value()->has_value());

  // The next start-up brings a worker: the same request is transcribed.
  put_worker(dedicated_worker(root_.path()));
  ASSERT_TRUE(eventually([&] { return lifecycle_is(kMeetingA, meeting::MeetingLifecycle::TranscriptReady); }));
  EXPECT_EQ(claim_count(root_, kMeetingA), 2u);
}

TEST_F(ExecutorTest, WorkerAnswersEndTheRequestAsTheirKindSays) {
  struct Case {
    std::vector<std::string> worker;
    tq::TranscriptionTerminalKind kind;
    std::string diagnostic;
  };
  // A refusal fails the request; a digest set other than {"transcript"} quarantines it.
  const std::vector<Case> cases = {
      {{"--result=fail"}, tq::TranscriptionTerminalKind::Failed, ""},
      {{"--result=ok"}, tq::TranscriptionTerminalKind::Quarantined, "transcription_queue_digest_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worker.front());
    queue_test::TempRoot root;
    DiagnosticLog log;
    ApplicationState state(log.writer());
    **state.storage_context->lock() = StorageContext::from(root.path(), kResources);
    auto record = captured_meeting(root, kMeetingA, speech().me, speech().them);
    ASSERT_TRUE(tq::TranscriptionQueue(root.root()).enqueue(request_for(record, whisper_identity().producer)));
    session_core::spawn::Command command;
    command.program = MURLO_FAKE_WORKER;
    command.args = c.worker;
    auto child = supervision::OwnedChild::spawn(std::move(command));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_ready(supervision::kReadyTimeout, supervision::internal_alpha_operations()));
    **state.transcription_worker->lock() = std::move(*child);
    desktop::start_transcription_queue_executor(state, root.path(), whisper_identity(), fast_timing());
    ASSERT_TRUE(eventually([&] {
      auto found = tq::TranscriptionQueue(root.root()).discover();
      return found && found->items.size() == 1 && found->items[0].terminal;
    }, 20s));
    // The next pass finds nothing pending and says so.
    ASSERT_TRUE(eventually([&] { return state.model.lock().value()->background_transcription_queued_count == 0; }, 10s));
    desktop::stop_transcription_queue_executor(state);
    auto found = tq::TranscriptionQueue(root.root()).discover();
    EXPECT_EQ(found->items[0].terminal->kind, c.kind);
    if (!c.diagnostic.empty()) {
      EXPECT_TRUE(log.has(c.diagnostic));
    }
    // A quarantined item is not pending work; a failed one is not either.
    EXPECT_FALSE(desktop::transcription_work_pending(state));
  }
}

TEST_F(ExecutorTest, RecoveryReleasesALeftoverClaimAndCommitsAnAdmittedResult) {
  auto a = captured_meeting(root_, kMeetingA, speech().me, speech().them);
  auto b = captured_meeting(root_, kMeetingB, speech().me, speech().them);
  auto request_a = request_for(a, whisper_identity().producer);
  ASSERT_TRUE(queue().enqueue(request_a));
  ASSERT_TRUE(queue().claim(request_a.request_id, "crashed-process", 1'700'000'001));
  // B's result was admitted by a process that died before committing it.
  auto request_b = request_for(b, whisper_identity().producer);
  ASSERT_TRUE(queue().enqueue(request_b));
  const std::string transcript =
      R"({"schema":"capture-transcript/1","source":"test","attribution":"channel","capture_health":{},)"
      R"("turns":[{"start":0,"end":1,"speaker":"Me","text":"hello"}]})";
  const std::string sha = session_core::digest::sha256_hex(transcript);
  const meeting::ArtifactRef reference{"transcript/" + sha + ".json", sha};
  // The claim that produced it is released first: one live claim at a time.
  {
    auto claimed = queue().claim(request_b.request_id, "crashed-process", 1'700'000'002);
    ASSERT_FALSE(claimed);  // A holds the one live claim
  }
  auto discovery = desktop::recover_transcription_queue(state_, root_.path(), whisper_identity(), queue());
  ASSERT_TRUE(discovery) << discovery.error();
  for (const auto& item : discovery->items) EXPECT_FALSE(item.live_claim);
  auto claimed_b = queue().claim(request_b.request_id, "crashed-process", 1'700'000'003);
  ASSERT_TRUE(claimed_b);
  ASSERT_TRUE(queue().admit_result(request_b.request_id, transcript, reference, 1'700'000'004));

  discovery = desktop::recover_transcription_queue(state_, root_.path(), whisper_identity(), queue());
  ASSERT_TRUE(discovery) << discovery.error();
  EXPECT_TRUE(lifecycle_is(kMeetingB, meeting::MeetingLifecycle::TranscriptReady));
  EXPECT_TRUE(log_.entries().empty());
  auto item_a = only_item(kMeetingA);
  ASSERT_TRUE(item_a);
  EXPECT_FALSE(item_a->live_claim);
  EXPECT_FALSE(item_a->terminal);
}

// The capture task commits "captured" before it enqueues, holding the
// meeting's lease until it has. A recovery pass in that gap must leave the
// meeting to the task: one request per meeting.
TEST_F(ExecutorTest, RecoveryLeavesACapturedMeetingWhoseLeaseIsHeldToItsTask) {
  auto a = captured_meeting(root_, kMeetingA, speech().me, speech().them);
  auto coordination = state_.meeting_storage_coordination();
  ASSERT_TRUE(coordination) << coordination.error();
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    const std::string id = session_core::uuid::new_v4();
    captured_meeting(root_, id, speech().me, speech().them);
    {
      auto lease = (*coordination)->acquire(id);
      ASSERT_TRUE(lease);
      auto discovery = desktop::recover_transcription_queue(state_, root_.path(), whisper_identity(), queue());
      ASSERT_TRUE(discovery) << discovery.error();
      EXPECT_EQ(std::ranges::count(discovery->unqueued_captured_meetings, id), 1);
      EXPECT_FALSE(fs::exists(root_.meeting_dir(id) / tq::kQueueDirectory));
      // The task's own request, then its lease goes.
      auto record = load(root_, id);
      ASSERT_TRUE(record);
      ASSERT_TRUE(queue().enqueue(request_for(*record, whisper_identity().producer)));
    }
    auto discovery = desktop::recover_transcription_queue(state_, root_.path(), whisper_identity(), queue());
    ASSERT_TRUE(discovery) << discovery.error();
    EXPECT_EQ(std::ranges::count_if(discovery->items, [&](const auto& item) { return item.request.meeting_id == id; }),
              1);
  }
  // A meeting without a task (and so without a lease) is queued by the pass.
  auto discovery = desktop::recover_transcription_queue(state_, root_.path(), whisper_identity(), queue());
  ASSERT_TRUE(discovery) << discovery.error();
  EXPECT_EQ(std::ranges::count_if(discovery->items,
                                  [&](const auto& item) { return item.request.meeting_id == kMeetingA; }),
            1);
  (void)a;
}

// One queued meeting whose audio changed must not stop the others: the
// executor transcribes the rest, reports the damaged one once, and the
// guards that protect data still count it as unfinished work.
TEST_F(ExecutorTest, ADamagedQueuedMeetingIsSkippedAndReportedOnceWhileTheOthersGoOn) {
  auto a = captured_meeting(root_, kMeetingA, speech().me, speech().them);
  ASSERT_TRUE(queue().enqueue(request_for(a, whisper_identity().producer)));
  auto b = captured_meeting(root_, kMeetingB, speech().me, speech().them);
  ASSERT_TRUE(queue().enqueue(request_for(b, whisper_identity().producer)));
  // One changed byte in A's microphone audio.
  const fs::path mic = root_.meeting_dir(kMeetingA) / a.artifacts.microphone_audio->relative_path;
  {
    std::fstream file(mic, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5a');
  }
  ASSERT_FALSE(queue().discover());
  auto verified = queue().discover_verified();
  ASSERT_TRUE(verified) << tq::display(verified.error());
  ASSERT_EQ(verified->skipped.size(), 1u);
  EXPECT_EQ(verified->skipped[0].meeting, kMeetingA);
  ASSERT_EQ(verified->items.size(), 1u);
  EXPECT_EQ(verified->items[0].request.meeting_id, kMeetingB);

  put_worker(dedicated_worker(root_.path()));
  start();
  ASSERT_TRUE(eventually([&] {
    auto item = only_item_verified(kMeetingB);
    return item && item->commit;
  }));
  // A few more passes: the report stays single.
  ASSERT_TRUE(eventually([&] { return state_.model.lock().value()->background_transcription_queued_count == 0; }));
  desktop::stop_transcription_queue_executor(state_);
  std::vector<std::string> reports;
  for (const auto& [code, detail] : log_.entries()) {
    if (code == "transcription_queue_item_skipped") reports.push_back(detail);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("meeting " + std::string(kMeetingA) + ": ")) << reports[0];
  EXPECT_FALSE(log_.has("transcription_queue_recovery_failed"));
  EXPECT_TRUE(lifecycle_is(kMeetingA, meeting::MeetingLifecycle::Captured));
  EXPECT_TRUE(desktop::transcription_work_pending(state_));
}

// Entries of meetings/ that are no meeting (a stray file, a link) and a
// captured meeting that cannot be queued (its audio changed) stop only
// themselves: the queued meeting beside them is transcribed, the failure to
// queue the damaged one is written once however many passes meet it, and
// nothing counts as pending work once the good meeting is done.
TEST_F(ExecutorTest, StrayEntriesAndADamagedMeetingStopOnlyThemselves) {
  auto a = captured_meeting(root_, kMeetingA, speech().me, speech().them);
  ASSERT_TRUE(queue().enqueue(request_for(a, whisper_identity().producer)));
  auto b = captured_meeting(root_, kMeetingB, speech().me, speech().them);
  {
    std::fstream file(root_.meeting_dir(kMeetingB) / b.artifacts.microphone_audio->relative_path,
                      std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5a');
  }
  const fs::path meetings = root_.path() / "meetings";
  std::ofstream(meetings / "notes.txt") << "remember the milk";
  fs::create_directory_symlink(root_.meeting_dir(kMeetingA), meetings / "linked");

  put_worker(dedicated_worker(root_.path()));
  start();
  ASSERT_TRUE(eventually([&] {
    auto item = only_item_verified(kMeetingA);
    return item && item->commit;
  }));
  EXPECT_TRUE(lifecycle_is(kMeetingA, meeting::MeetingLifecycle::TranscriptReady));
  // The count is published by a pass after the commit, which met B again.
  ASSERT_TRUE(eventually([&] { return state_.model.lock().value()->background_transcription_queued_count == 0; }));
  desktop::stop_transcription_queue_executor(state_);

  std::vector<std::string> failures;
  for (const auto& [code, detail] : log_.entries()) {
    if (code == "transcription_queue_recovery_failed") failures.push_back(detail);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("meeting " + std::string(kMeetingB) + ": ")) << failures[0];
  EXPECT_TRUE(lifecycle_is(kMeetingB, meeting::MeetingLifecycle::Captured));
  EXPECT_FALSE(fs::exists(root_.meeting_dir(kMeetingB) / std::string(tq::kQueueDirectory)));
  EXPECT_FALSE(desktop::transcription_work_pending(state_));
}

// What keeps recovery from going on is written again only when it changes:
// a failure met on every pass is written once; a second one adds its own.
TEST_F(ExecutorTest, ARecoveryFailureIsWrittenOncePerChange) {
  auto damage = [&](std::string_view id) {
    auto record = captured_meeting(root_, id, speech().me, speech().them);
    std::fstream file(root_.meeting_dir(id) / record.artifacts.microphone_audio->relative_path,
                      std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5a');
  };
  auto failures = [&] {
    std::vector<std::string> found;
    for (const auto& [code, detail] : log_.entries()) {
      if (code == "transcription_queue_recovery_failed") found.push_back(detail);
    }
    return found;
  };
  // Without a worker nothing is claimed: the executor recovers and waits,
  // pass after pass, and each pass publishes the count it found.
  auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      state_.model.lock().value()->background_transcription_queued_count = 99;
      ASSERT_TRUE(eventually([&] { return state_.model.lock().value()->background_transcription_queued_count != 99; }));
    }
  };
  damage(kMeetingA);
  start();
  passes(5);
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_TRUE(failures()[0].starts_with("meeting " + std::string(kMeetingA) + ": ")) << failures()[0];
  damage(kMeetingB);
  passes(5);
  ASSERT_EQ(failures().size(), 2u);
  EXPECT_TRUE(failures()[1].starts_with("meeting " + std::string(kMeetingB) + ": ")) << failures()[1];
  desktop::stop_transcription_queue_executor(state_);
}

TEST_F(ExecutorTest, PendingWorkFollowsTheCaptureStateAndTheQueue) {
  EXPECT_FALSE(desktop::transcription_work_pending(state_));
  state_.model.lock().value()->reducer.capture = session_core::reducer::CaptureState::Recording;
  EXPECT_TRUE(desktop::transcription_work_pending(state_));
  state_.model.lock().value()->reducer.capture = session_core::reducer::CaptureState::Idle;
  auto record = captured_meeting(root_, kMeetingA, speech().me, speech().them);
  ASSERT_TRUE(queue().enqueue(request_for(record, whisper_identity().producer)));
  EXPECT_TRUE(desktop::transcription_work_pending(state_));
  **state_.storage_context->lock() = std::nullopt;
  EXPECT_TRUE(desktop::transcription_work_pending(state_));
}

// Start-up asks whether work is pending and then starts the executor: one
// walk of the queue serves both. Anywhere else each look reads afresh.
TEST_F(ExecutorTest, AtStartUpThePendingCheckAndTheFirstPassReadTheQueueOnce) {
  auto record = captured_meeting(root_, kMeetingA, speech().me, speech().them);
  auto queued = queue().enqueue(request_for(record, whisper_identity().producer));
  ASSERT_TRUE(queued) << tq::display(queued.error());
  auto located = queue().locate(queued->request.request_id);
  ASSERT_TRUE(located);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, located->request_dir.c_str(), IN_OPEN), 0);
  const auto request_opens = [&] {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && std::string_view(event->name) == "request.json") ++opens;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  };
  // Without a worker a pass counts the request and then waits, here until
  // stopped. The count it leaves would answer the next pending check without
  // a look at the queue: it is taken back.
  desktop::TranscriptionExecutorTiming timing = fast_timing();
  timing.idle = 1h;
  const auto first_pass = [&] {
    desktop::start_transcription_queue_executor(state_, root_.path(), whisper_identity(), timing);
    EXPECT_TRUE(eventually([&] { return state_.model.lock().value()->background_transcription_queued_count == 1; }));
    desktop::stop_transcription_queue_executor(state_);
    auto model = state_.model.lock().value();
    model->background_transcription_queued_count = 0;
    model->background_transcription_active = false;
  };

  // (The kernel merges an event into an identical one not yet read: each
  // step's opens are read before the next step.)
  {
    desktop::StartupQueueWalk walk(state_);
    EXPECT_TRUE(desktop::transcription_work_pending(state_));
    EXPECT_EQ(request_opens(), 1);
    first_pass();
    EXPECT_EQ(request_opens(), 0);
  }

  EXPECT_TRUE(desktop::transcription_work_pending(state_));
  EXPECT_EQ(request_opens(), 1);
  first_pass();
  EXPECT_EQ(request_opens(), 1);
  ::close(watch);
}

TEST_F(ExecutorTest, StopsPromptlyWhileIdleAndStartsOnlyOnce) {
  desktop::TranscriptionExecutorTiming timing;  // the product's 250 ms idle wait
  desktop::start_transcription_queue_executor(state_, root_.path(), whisper_identity(), timing);
  desktop::start_transcription_queue_executor(state_, root_.path(), whisper_identity(), timing);
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  desktop::stop_transcription_queue_executor(state_);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(state_.transcription_executor.lock().value()->has_value());
  desktop::stop_transcription_queue_executor(state_);  // nothing runs: nothing happens
}

}  // namespace

namespace {

// A copy of the packaged resources (hard links) whose worker module `module`
// has its first `anchor` replaced, the worker's build listing and digest
// pinned again; removed at the end.
class PatchedResources {
 public:
  PatchedResources(const fs::path& module, const std::string& anchor, const std::string& replacement)
      : scratch_(kResources.parent_path() / "executor-test-scratch") {
    desktop_test_support::link_tree(kResources, path());
    desktop_test_support::patch_worker_module(path(), module, anchor, replacement);
  }

  // This copy's stand-in started as the dedicated transcription worker.
  supervision::OwnedChild worker(const fs::path& data_root) const {
    return start_dedicated_worker(path(), data_root).value();
  }

 private:
  fs::path path() const { return scratch_.path() / "resources"; }

  desktop_test_support::ScratchDir scratch_;
};

// What the stand-in's "transcript.create" does in place of recognising the
// meeting: the lines after its first progress report.
constexpr std::string_view kCreateAnchor = "        progress()\n        # The speech regions";

std::string instead_of_recognition(const std::string& lines) {
  return "        progress()\n" + lines + "        # The speech regions";
}

}  // namespace

// A transcript the worker reports that is not the file it names, or that does
// not project, is quarantined with its diagnostic; so is an admitted result
// whose transcript changed before it was committed. The meeting stays
// captured with its audio, and nothing counts as pending work afterwards.
TEST_F(ExecutorTest, TranscriptsThatDoNotHoldUpAreQuarantined) {
  const std::string not_a_transcript = R"({"schema": "capture-transcript/1", "turns": "none"})";
  struct Case {
    const char* name;
    std::optional<std::string> worker;  // the worker's lines in place of recognition; none: no worker, an admitted result
    std::string code;
    std::string detail;  // empty: checked for the prefix below only
  };
  const Case cases[] = {
      {"the file changed after its digest was taken",
       "        sha = write_document(meeting_fd, " + not_a_transcript + ")\n"
       "        fd = os.open(\"transcript/\" + sha + \".json\", os.O_WRONLY | os.O_APPEND, dir_fd=meeting_fd)\n"
       "        os.write(fd, b\" \")\n"
       "        os.close(fd)\n"
       "        return sha\n",
       "transcription_queue_artifact_invalid", "worker digest does not match the private artifact"},
      {"the digest names no file", "        return \"0\" * 64\n", "transcription_queue_artifact_invalid",
       "No such file or directory"},
      {"the transcript does not project",
       "        return write_document(meeting_fd, " + not_a_transcript + ")\n",
       "transcription_queue_projection_invalid", ""},
      {"an admitted transcript changed before its commit", std::nullopt, "transcription_queue_projection_invalid",
       "stored transcript projection could not be revalidated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue_test::TempRoot root;
    DiagnosticLog log;
    ApplicationState state(log.writer());
    **state.storage_context->lock() = StorageContext::from(root.path(), kResources);
    auto record = captured_meeting(root, kMeetingA, speech().me, speech().them);
    const auto request = request_for(record, whisper_identity().producer);
    tq::TranscriptionQueue queue(root.root());
    ASSERT_TRUE(queue.enqueue(request));
    std::optional<PatchedResources> resources;
    if (c.worker) {
      resources.emplace("worker/operations/transcript_create.py", std::string(kCreateAnchor),
                        instead_of_recognition(*c.worker));
      **state.transcription_worker->lock() = resources->worker(root.path());
    } else {
      // A process that died between admitting and committing; the transcript
      // it admitted was changed afterwards.
      const std::string transcript =
          R"({"schema":"capture-transcript/1","source":"test","attribution":"channel","capture_health":{},)"
          R"("turns":[{"start":0,"end":1,"speaker":"Me","text":"hello"}]})";
      const std::string sha = session_core::digest::sha256_hex(transcript);
      ASSERT_TRUE(queue.claim(request.request_id, "crashed-process", 1'700'000'001));
      ASSERT_TRUE(queue.admit_result(request.request_id, transcript, {"transcript/" + sha + ".json", sha},
                                     1'700'000'002));
      const fs::path file = root.meeting_dir(kMeetingA) / "transcript" / (sha + ".json");
      ASSERT_TRUE(fs::is_regular_file(file));
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
      std::ofstream(file, std::ios::binary | std::ios::app) << " ";
    }
    desktop::start_transcription_queue_executor(state, root.path(), whisper_identity(), fast_timing());
    ASSERT_TRUE(eventually([&] {
      auto found = queue.discover();
      return found && found->items.size() == 1 && found->items[0].terminal;
    }, 10s)) << [&] {
      std::string written;
      for (const auto& [code, detail] : log.entries()) written += code + ": " + detail + "\n";
      return written;
    }();
    // A pass after the terminal publishes that nothing is pending.
    ASSERT_TRUE(eventually([&] { return state.model.lock().value()->background_transcription_queued_count == 0; }, 10s));
    desktop::stop_transcription_queue_executor(state);
    if (auto slot = state.transcription_worker->lock(); slot && (*slot)->has_value()) {
      (void)(**slot)->stop_and_wait(supervision::kStopGrace);
      (*slot)->reset();
    }

    auto found = queue.discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->items[0].terminal->kind, tq::TranscriptionTerminalKind::Quarantined);
    EXPECT_FALSE(found->items[0].commit);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << entries.size() << " diagnostics";
    EXPECT_EQ(entries[0].first, c.code);
    if (!c.detail.empty()) {
      EXPECT_EQ(entries[0].second, c.detail);
    } else {
      EXPECT_FALSE(entries[0].second.empty());
    }
    auto after = load(root, kMeetingA);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->lifecycle, meeting::MeetingLifecycle::Captured);
    EXPECT_EQ(after->retention.state, meeting::AudioState::Retained);
    EXPECT_TRUE(meeting::verify_record_artifacts(root.meeting_dir(kMeetingA), *after));
    EXPECT_FALSE(desktop::transcription_work_pending(state));
  }
}

// Kills a process after each durable step of enqueue, claim, admit and commit,
// then runs the application's start-up storage steps and the executor's
// repair pass, and checks that the request is either committed or cleanly
// claimable: never lost and never stuck. Last, the person deletes the meeting
// for good, and nothing under the root may still hold a write temporary or
// the transcript.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "meeting_fixture.hpp"
#include "meeting_trash.hpp"
#include "queue_fixture.hpp"
#include "startup_fixture.hpp"
#include "transcription_queue.hpp"

namespace tq = session_core::transcription_queue;
namespace digest = session_core::digest;
namespace mt = session_core::meeting_trash;
using namespace queue_test;

namespace {

constexpr std::string_view kMeeting = "meeting-crash";
// Before any retention deadline, so start-up's scan keeps the audio.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kTranscript = R"({"schema":"capture-transcript/1","turns":[]})";

// The durable steps of the happy path, in order.
const std::vector<std::string> kSteps = {
    "request-staged",    "request-published", "claim-staged",    "claim-published",
    "transcript-stored", "result-written",    "meeting-written", "commit-written",
};

// A request without a producer.
tq::TranscriptionRequest request_for(const meeting::MeetingRecord& record) {
  tq::TranscriptionRequest r = transcription_request(record, kRequestId, "runtime", 100);
  r.producer.reset();
  return r;
}

meeting::ArtifactRef transcript_ref() {
  const std::string sha = digest::sha256_hex(kTranscript);
  return {"transcript/" + sha + ".json", sha};
}

// The whole road; returns false at the first refusal.
bool run_path(const tq::TranscriptionQueue& queue, const tq::TranscriptionRequest& request) {
  const tq::Uuid rid = request.request_id;
  return queue.enqueue(request) && queue.claim(rid, "runtime", 200) &&
         queue.admit_result(rid, kTranscript, transcript_ref(), 300) && queue.commit(rid, 400);
}

// What the executor's repair pass does after a restart: release left-over
// claims, commit admitted results and queue captured meetings without a queue.
void recover(const tq::TranscriptionQueue& queue, const tq::TranscriptionRequest& request) {
  auto discovery = queue.discover();
  ASSERT_TRUE(discovery.has_value()) << tq::display(discovery.error());
  for (const std::string& m : discovery->unqueued_captured_meetings) {
    ASSERT_EQ(m, kMeeting);
    auto queued = queue.enqueue(request);
    ASSERT_TRUE(queued.has_value()) << tq::display(queued.error());
  }
  for (const auto& item : discovery->items) {
    if (!item.unfinished()) continue;
    if (item.live_claim) {
      auto released =
          queue.release_claim(item.request.request_id, item.live_claim->claim_id, 500);
      ASSERT_TRUE(released.has_value()) << tq::display(released.error());
    }
    if (item.result) {
      auto committed = queue.commit(item.request.request_id, 500);
      ASSERT_TRUE(committed.has_value()) << tq::display(committed.error());
    }
  }
}

struct Dir {
  meeting_test::TempRoot temp;
  const fs::path& path() const { return temp.path(); }
  storage::StorageRoot root() const { return storage::StorageRoot::from_canonical(temp.path()); }
  fs::path meeting_dir(std::string_view id) const { return temp.meetings() / std::string(id); }
};

TEST(QueueCrash, KilledAfterEachDurableStepTheRequestIsCommittedOrClaimable) {
  for (std::size_t kill_at = 1; kill_at <= kSteps.size() + 1; ++kill_at) {
    SCOPED_TRACE(kill_at <= kSteps.size() ? "killed after " + kSteps[kill_at - 1]
                                          : std::string("not killed"));
    // A meeting as capture leaves it (real audio, the worker's receipt), so
    // start-up's recovery scan accepts it as captured.
    Dir tmp;
    meeting_test::FixtureMeeting captured(tmp.temp, std::string(kMeeting));
    captured.capture();
    ASSERT_TRUE(meeting::write_meeting(captured.dir(), captured.record()));
    const meeting::MeetingRecord record = captured.record();
    const tq::TranscriptionRequest request = request_for(record);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::size_t seen = 0;
      std::vector<std::string> order;
      tq::TranscriptionQueue queue(tmp.root(), [&](std::string_view step) {
        order.emplace_back(step);
        if (++seen == kill_at) ::raise(SIGKILL);
      });
      const bool ok = run_path(queue, request);
      ::_exit(ok && order == kSteps ? 0 : 3);
    }
    ASSERT_NO_FATAL_FAILURE(reap_child(child, kill_at <= kSteps.size()));

    tq::TranscriptionQueue queue(tmp.root());
    // Readers never see a half-built directory, even before the cleanup.
    auto before_cleanup = queue.discover();
    ASSERT_TRUE(before_cleanup.has_value()) << tq::display(before_cleanup.error());

    auto started = startup_test::run_startup(tmp.path(), kNow);
    ASSERT_TRUE(started.result) << "start-up stopped: " << started.result.error();
    for (const auto& d : started.diagnostics) ADD_FAILURE() << "start-up diagnostic " << d;
    EXPECT_FALSE(fs::exists(tmp.meeting_dir(kMeeting) / tq::kQueueStagingDirectory));
    recover(queue, request);

    auto located = queue.locate(request.request_id);
    ASSERT_TRUE(located.has_value()) << "request lost: " << tq::display(located.error());
    auto item = queue.load_item(located->request_dir, request.request_id);
    ASSERT_TRUE(item.has_value()) << tq::display(item.error());
    ASSERT_FALSE(item->terminal.has_value());
    if (!item->commit) {
      ASSERT_FALSE(item->live_claim.has_value());
      auto claimed = queue.claim(request.request_id, "runtime-2", 600);
      ASSERT_TRUE(claimed.has_value()) << "stuck: " << tq::display(claimed.error());
      if (!claimed->result) {
        ASSERT_TRUE(queue.admit_result(request.request_id, kTranscript, transcript_ref(), 601));
      }
      auto committed = queue.commit(request.request_id, 602);
      ASSERT_TRUE(committed.has_value()) << tq::display(committed.error());
      item = *committed;
    }
    const std::string meeting_bytes = read_file(tmp.meeting_dir(kMeeting) / "meeting.json");
    EXPECT_EQ(item->commit->committed_meeting_sha256, digest::sha256_hex(meeting_bytes));
    auto after = meeting::load_meeting(tmp.meeting_dir(kMeeting));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->lifecycle, meeting::MeetingLifecycle::TranscriptReady);
    EXPECT_EQ(after->artifacts.current_transcript, transcript_ref());
    auto final_discovery = queue.discover();
    ASSERT_TRUE(final_discovery.has_value());
    EXPECT_EQ(final_discovery->items.size(), 1u);

    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    session_core::library_organization::MetadataFileOrganization organization;
    auto trashed = mt::trash_meeting_wholly(tmp.root(), coordination, organization, std::string(kMeeting), 2000);
    ASSERT_TRUE(trashed) << mt::display(trashed.error());
    auto purged = mt::execute_due_trash_purge(tmp.root(), coordination, organization, kNow);
    ASSERT_TRUE(purged) << mt::display(purged.error());
    const auto left = startup_test::write_temporaries_under(tmp.path());
    EXPECT_TRUE(left.empty()) << "a write temporary outlived the deletion: " << left.front();
    const auto holding = startup_test::files_containing(tmp.path(), kTranscript);
    EXPECT_TRUE(holding.empty()) << "the deleted transcript is still in " << holding.front();
  }
}

}  // namespace

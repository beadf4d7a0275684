/*
 * Exercises the transcription queue on a real temporary storage root. Env makes one captured
 * meeting and a queue over it, and its helpers drive the usual order: enqueue, claim, optionally
 * release, admit_result, commit, or fail instead. The tests pin the exact receipt bytes and the
 * layout under <meeting>/transcription-queue/<request id>/ (request.json, claims/<claim
 * id>/claim.json and claim-release.json, result.json, terminal.json, commit.json), the private
 * modes, and idempotent repeats. Two tables tie every malformed reason and every other error
 * variant to an operation that raises it. The rest covers discovery across meetings, staging
 * leftovers, interrupted commits and the equivalence of one walk with per-meeting walks.
 */
#include "transcription_queue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "queue_fixture.hpp"
#include "staged_directory.hpp"

namespace tq = session_core::transcription_queue;
namespace digest = session_core::digest;
using tq::TranscriptionQueueErrorKind;
using namespace queue_test;

namespace {

// Two meeting names and two request ids let a test put requests in the same meeting or in
// different ones.
constexpr std::string_view kMeeting = "meeting-a";
constexpr std::string_view kOtherMeeting = "meeting-b";
constexpr std::string_view kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOtherRequestId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr std::string_view kWorker = "runtime-digest";
// The transcript admitted as a result. Its sha256 names the stored artifact through
// transcript_ref.
const std::string kTranscript = R"({"schema":"capture-transcript/1","turns":[]})";

tq::Uuid id(std::string_view text) { return *tq::parse_uuid(text); }

// Builds the request for record with this file's worker identity. The default time 100 is the
// enqueue time the whole-life test expects to find in request.json.
tq::TranscriptionRequest request_for(const meeting::MeetingRecord& record, std::string_view rid,
                                     std::uint64_t at = 100) {
  return transcription_request(record, rid, kWorker, at);
}

// The reference has the form transcript/<sha>.json, which verify_transcript_ref accepts. Its
// digest is computed from the bytes themselves, so admit_result finds them matching.
meeting::ArtifactRef transcript_ref(std::string_view bytes) {
  const std::string sha = digest::sha256_hex(bytes);
  return {"transcript/" + sha + ".json", sha};
}

// Turns any result into comparable text: "success" or the displayed error. This lets EXPECT_EQ
// against a message show the actual outcome when it fails.
template <typename T>
std::string error_text(const tq::QueueResult<T>& r) {
  return r ? std::string("success") : tq::display(r.error());
}

// A storage root with one captured meeting and a queue over it.
struct Env {
  // tmp is declared before queue, so it is constructed first and tmp.root() is valid in queue's
  // initialiser. record is filled in afterwards from the captured meeting.
  Env() : queue(tmp.root()) { record = make_captured_meeting(tmp, kMeeting); }

  // The request directory lies at <meeting dir>/transcription-queue/<request id>, the layout the
  // queue publishes into.
  fs::path request_dir(std::string_view meeting_id = kMeeting,
                       std::string_view rid = kRequestId) const {
    return tmp.meeting_dir(meeting_id) / "transcription-queue" / std::string(rid);
  }
  // A failure is recorded without stopping the test, and a default item is returned. Later checks
  // on that item then fail with context instead of crashing.
  tq::TranscriptionQueueItem enqueue(std::string_view rid = kRequestId) {
    auto item = queue.enqueue(request_for(record, rid));
    EXPECT_TRUE(item.has_value()) << error_text(item);
    return item ? *item : tq::TranscriptionQueueItem{};
  }
  tq::TranscriptionQueueItem claim(std::string_view rid = kRequestId) {
    // The fixed times are 200 for claim, 300 for admit and 400 for commit. They must match the
    // expected receipt bytes in the whole-life test.
    auto item = queue.claim(id(rid), kWorker, 200);
    EXPECT_TRUE(item.has_value()) << error_text(item);
    return item ? *item : tq::TranscriptionQueueItem{};
  }
  void admit(std::string_view rid = kRequestId) {
    auto item = queue.admit_result(id(rid), kTranscript, transcript_ref(kTranscript), 300);
    EXPECT_TRUE(item.has_value()) << error_text(item);
  }
  void commit(std::string_view rid = kRequestId) {
    auto item = queue.commit(id(rid), 400);
    EXPECT_TRUE(item.has_value()) << error_text(item);
  }
  // Replaces a receipt file by hand (tests of what loading refuses).
  void put(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    std::error_code ec;
    // Errors from remove are ignored, so put works whether or not the file exists, and write_file
    // then creates it with the given mode.
    fs::remove(path, ec);
    write_file(path, bytes, mode);
  }

  TempRoot tmp;
  tq::TranscriptionQueue queue;
  meeting::MeetingRecord record;
};

// Gives TEST_F bodies direct use of Env's members. The table tests below build a fresh Env per
// case instead.
class QueueTest : public ::testing::Test, public Env {};

TEST_F(QueueTest, WholeLifeOfARequestWithExactReceiptBytes) {
  const tq::TranscriptionRequest request = request_for(record, kRequestId);
  const tq::TranscriptionQueueItem queued = enqueue();
  EXPECT_TRUE(queued.request.eq(request));
  // A fresh item has no live claim, result, commit or terminal; only the request exists.
  EXPECT_FALSE(queued.live_claim || queued.result || queued.commit || queued.terminal);
  const std::string d = request.capture_session_sha256;
  EXPECT_EQ(read_file(request_dir() / "request.json"),
            "{\n"
            "  \"schema\": \"transcription-request/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"meeting-a\",\n"
            "  \"capture_session_sha256\": \"" + request.capture_session_sha256 + "\",\n"
            "  \"microphone_audio_sha256\": \"" + request.microphone_audio_sha256 + "\",\n"
            "  \"system_audio_sha256\": \"" + request.system_audio_sha256 + "\",\n"
            "  \"model_identity\": \"ggml-base.en\",\n"
            "  \"producer\": {\n"
            "    \"engine\": \"whisper\",\n"
            "    \"model_identity\": \"ggml-base.en\"\n"
            "  },\n"
            "  \"worker_runtime_identity\": \"runtime-digest\",\n"
            "  \"enqueued_at_epoch_seconds\": 100\n"
            "}");
  // Nothing of the staging is left beside the published request.
  EXPECT_FALSE(fs::exists(tmp.meeting_dir(kMeeting) / tq::kQueueStagingDirectory));
  // Masking with 07777 keeps the permission bits together with setuid, setgid and sticky, so the
  // check also proves none of those are set.
  struct stat st {};
  ASSERT_EQ(::stat(request_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const tq::TranscriptionQueueItem claimed = claim();
  ASSERT_TRUE(claimed.live_claim.has_value());
  // The queue chooses the claim id, so the expected claim directory and bytes are taken from the
  // returned item.
  const std::string claim_id = tq::uuid_text(claimed.live_claim->claim_id);
  const fs::path claim_dir = request_dir() / "claims" / claim_id;
  EXPECT_EQ(read_file(claim_dir / "claim.json"),
            "{\n"
            "  \"schema\": \"transcription-claim/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"claim_id\": \"" + claim_id + "\",\n"
            "  \"worker_runtime_identity\": \"runtime-digest\",\n"
            "  \"claimed_at_epoch_seconds\": 200\n"
            "}");

  // Releasing writes claim-release.json beside claim.json in the same claim directory. The
  // returned item no longer has a live claim.
  auto released = queue.release_claim(id(kRequestId), claimed.live_claim->claim_id, 250);
  ASSERT_TRUE(released.has_value()) << error_text(released);
  EXPECT_FALSE(released->live_claim.has_value());
  EXPECT_EQ(read_file(claim_dir / "claim-release.json"),
            "{\n"
            "  \"schema\": \"transcription-claim-release/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"claim_id\": \"" + claim_id + "\",\n"
            "  \"released_at_epoch_seconds\": 250\n"
            "}");
  // A second release of the same claim reports "claim missing": once released, the claim is no
  // longer live.
  auto again = queue.release_claim(id(kRequestId), claimed.live_claim->claim_id, 251);
  EXPECT_EQ(error_text(again), "transcription queue receipt is malformed: claim missing");

  // A new claim is allowed after the release, and admit then stores the transcript under the
  // meeting at ref.relative_path.
  claim();
  admit();
  const meeting::ArtifactRef ref = transcript_ref(kTranscript);
  EXPECT_EQ(read_file(tmp.meeting_dir(kMeeting) / ref.relative_path), kTranscript);
  // In this result, result_sha256 equals the transcript reference's sha256.
  EXPECT_EQ(read_file(request_dir() / "result.json"),
            "{\n"
            "  \"schema\": \"transcription-result/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"meeting-a\",\n"
            "  \"transcript\": {\n"
            "    \"relative_path\": \"" + ref.relative_path + "\",\n"
            "    \"sha256\": \"" + ref.sha256 + "\"\n"
            "  },\n"
            "  \"result_sha256\": \"" + ref.sha256 + "\",\n"
            "  \"produced_at_epoch_seconds\": 300\n"
            "}");

  // The commit changes meeting.json only as expected shows: lifecycle becomes TranscriptReady and
  // the current transcript is set. Audio stays retained and the rest of the record is unchanged.
  auto committed = queue.commit(id(kRequestId), 400);
  ASSERT_TRUE(committed.has_value()) << error_text(committed);
  const std::string meeting_bytes = read_file(tmp.meeting_dir(kMeeting) / "meeting.json");
  auto after = meeting::load_meeting(tmp.meeting_dir(kMeeting));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->lifecycle, meeting::MeetingLifecycle::TranscriptReady);
  EXPECT_EQ(after->artifacts.current_transcript, ref);
  EXPECT_EQ(after->retention.state, meeting::AudioState::Retained);
  meeting::MeetingRecord expected = record;
  expected.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
  expected.artifacts.current_transcript = ref;
  EXPECT_EQ(*after, expected);
  // committed_meeting_sha256 is the digest of meeting.json exactly as the commit left it on disk.
  EXPECT_EQ(read_file(request_dir() / "commit.json"),
            "{\n"
            "  \"schema\": \"transcription-commit/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"meeting-a\",\n"
            "  \"result_sha256\": \"" + ref.sha256 + "\",\n"
            "  \"committed_meeting_sha256\": \"" + digest::sha256_hex(meeting_bytes) + "\",\n"
            "  \"committed_at_epoch_seconds\": 400\n"
            "}");

  // Repeating the commit returns the item unchanged; the claim left over from
  // the worker can still be released after the meeting moved on.
  auto repeat = queue.commit(id(kRequestId), 401);
  ASSERT_TRUE(repeat.has_value()) << error_text(repeat);
  // The repeated commit keeps the first commit's time of 400, not 401, so nothing was rewritten.
  EXPECT_EQ(repeat->commit->committed_at_epoch_seconds, 400u);
  // Committing does not end the claim; it stays live until the worker releases it.
  ASSERT_TRUE(repeat->live_claim.has_value());
  auto late_release = queue.release_claim(id(kRequestId), repeat->live_claim->claim_id, 402);
  EXPECT_TRUE(late_release.has_value()) << error_text(late_release);

  auto discovery = queue.discover();
  ASSERT_TRUE(discovery.has_value()) << error_text(discovery);
  ASSERT_EQ(discovery->items.size(), 1u);
  EXPECT_TRUE(discovery->items[0].commit.has_value());
  // The committed meeting is no longer reported among the unqueued captured meetings.
  EXPECT_TRUE(discovery->unqueued_captured_meetings.empty());
}

// Same inode and same nanosecond modification time show that repeating an identical enqueue leaves
// the file untouched. Only a byte difference, here the time 101, is a conflict.
TEST_F(QueueTest, EnqueueIsIdempotentAndRefusesAChangedRequest) {
  enqueue();
  struct stat before {};
  ASSERT_EQ(::stat((request_dir() / "request.json").c_str(), &before), 0);
  auto same = queue.enqueue(request_for(record, kRequestId));
  ASSERT_TRUE(same.has_value()) << error_text(same);
  struct stat after {};
  ASSERT_EQ(::stat((request_dir() / "request.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  auto changed = queue.enqueue(request_for(record, kRequestId, 101));
  EXPECT_EQ(error_text(changed), "transcription queue request conflicts with existing bytes");

  // A second request of the same meeting goes into the existing queue.
  enqueue(kOtherRequestId);
  auto discovery = queue.discover();
  ASSERT_TRUE(discovery.has_value()) << error_text(discovery);
  EXPECT_EQ(discovery->items.size(), 2u);
}

TEST_F(QueueTest, DiscoveryListsUnqueuedCapturedMeetingsAndSkipsUnreadableOnes) {
  // meeting-b is captured but not queued. broken has an unreadable meeting.json and must be
  // skipped without ending discovery. The dot-file is a plain file among the meeting directories.
  make_captured_meeting(tmp, kOtherMeeting);
  make_dir(tmp.meeting_dir("broken"));
  write_file(tmp.meeting_dir("broken") / "meeting.json", "{");
  write_file(tmp.path() / "meetings" / ".DS_Store", "");
  enqueue();
  auto discovery = queue.discover();
  ASSERT_TRUE(discovery.has_value()) << error_text(discovery);
  EXPECT_EQ(discovery->items.size(), 1u);
  EXPECT_EQ(discovery->unqueued_captured_meetings, std::vector<std::string>{"meeting-b"});

  // Entries that are not meeting directories are no meeting's work, for
  // every kind of discovery.
  write_file(tmp.path() / "meetings" / "stray", "");
  // A symbolic link to meeting-b's directory is not a second meeting. discover and
  // discover_verified both list meeting-b once and report nothing as skipped.
  fs::create_directory_symlink(tmp.meeting_dir(kOtherMeeting), tmp.path() / "meetings" / "linked");
  for (const auto& again : {queue.discover(), queue.discover_verified()}) {
    ASSERT_TRUE(again.has_value()) << error_text(again);
    EXPECT_EQ(again->items.size(), 1u);
    EXPECT_EQ(again->unqueued_captured_meetings, std::vector<std::string>{"meeting-b"});
    EXPECT_TRUE(again->skipped.empty());
  }
}

// A meeting directory is judged by the status the listing of the meetings
// took: one others may read is left out with its queue, by the walk for one
// meeting and by the walk for every meeting alike.
TEST_F(QueueTest, DiscoveryLeavesOutAMeetingDirectoryOthersMayRead) {
  make_captured_meeting(tmp, kOtherMeeting);
  enqueue();
  ::chmod(tmp.meeting_dir(kMeeting).c_str(), 0755);
  auto discovery = queue.discover();
  ASSERT_TRUE(discovery.has_value()) << error_text(discovery);
  EXPECT_TRUE(discovery->items.empty());
  EXPECT_EQ(discovery->unqueued_captured_meetings, std::vector<std::string>{"meeting-b"});
  // The per-meeting answer from one walk over every meeting leaves meeting-a out in the same way:
  // no items and no unqueued entry.
  auto each = queue.discover_for_each_meeting();
  ASSERT_TRUE(each.has_value()) << error_text(each);
  auto own = each->for_meeting(kMeeting);
  ASSERT_TRUE(own.has_value()) << error_text(own);
  EXPECT_TRUE(own->items.empty());
  EXPECT_TRUE(own->unqueued_captured_meetings.empty());

  ::chmod(tmp.meeting_dir(kMeeting).c_str(), 0700);
  // With the mode back at 0700 the item is listed again, so leaving it out depends on the mode at
  // the time of the walk.
  auto again = queue.discover();
  ASSERT_TRUE(again.has_value()) << error_text(again);
  EXPECT_EQ(again->items.size(), 1u);
}

// A claim receipt written by hand into a new claim directory.
void put_claim(Env& env, std::string_view request_id) {
  // new_uuid supplies the name of the claim directory. The receipt inside may name any request id,
  // which the cases below use to plant a mismatch.
  const tq::Uuid claim_id = tq::new_uuid();
  const fs::path dir = env.request_dir() / "claims" / tq::uuid_text(claim_id);
  std::error_code ec;
  // create_directories may leave claims/ with a default mode. It is tightened to 0700, like the
  // queue's own directories, so the case reaches the receipt contents instead of a permission
  // check.
  fs::create_directories(dir.parent_path(), ec);
  ::chmod(dir.parent_path().c_str(), 0700);
  make_dir(dir);
  tq::TranscriptionClaim claim{{}, id(request_id), claim_id, "w", 1};
  write_file(dir / "claim.json", *tq::canonical(claim));
}

// Returns the first entry under claims/, or an empty path if there is none. Use it only when
// exactly one claim exists.
fs::path only_claim_dir(Env& env) {
  for (const auto& e : fs::directory_iterator(env.request_dir() / "claims")) return e.path();
  return {};
}

// Every malformed-receipt reason, with the operation that raises it.
TEST(QueueReasons, EveryMalformedReasonWithTheOperationThatRaisesIt) {
  using Run = std::function<std::string(Env&)>;
  struct Case {
    const char* reason;
    const char* operation;
    Run run;
  };
  // Most load cases end in a plain discover; the loader reads every receipt of every request it
  // finds.
  auto discover = [](Env& e) { return error_text(e.queue.discover()); };
  const std::vector<Case> cases = {
      {"request identity", "enqueue",
       [](Env& e) {
         // The three enqueue cases show that validate_request's reasons reach the caller through
         // enqueue unchanged.
         auto r = request_for(e.record, kRequestId);
         r.worker_runtime_identity.clear();
         return error_text(e.queue.enqueue(r));
       }},
      {"transcription producer", "enqueue",
       [](Env& e) {
         auto r = request_for(e.record, kRequestId);
         r.producer = tq::TranscriptionProducer{tq::TranscriptionProducer::Whisper{"a b"}};
         return error_text(e.queue.enqueue(r));
       }},
      {"source digest", "enqueue",
       [](Env& e) {
         auto r = request_for(e.record, kRequestId);
         r.microphone_audio_sha256 += "0";
         return error_text(e.queue.enqueue(r));
       }},
      {"request identifier", "load (discover)",
       [&](Env& e) {
         e.enqueue();
         // request.json is replaced by a request naming another id, so it no longer matches its
         // directory's name.
         e.put(e.request_dir() / "request.json",
               *tq::canonical(request_for(e.record, kOtherRequestId)));
         return discover(e);
       }},
      {"claim request identifier", "load (discover)",
       [&](Env& e) {
         e.enqueue();
         put_claim(e, kOtherRequestId);
         return discover(e);
       }},
      {"claim release identifier", "load (discover)",
       [&](Env& e) {
         e.enqueue();
         e.claim();
         // The release names a fresh claim id but lies in the directory of the existing claim.
         tq::TranscriptionClaimRelease release{{}, id(kRequestId), tq::new_uuid(), 1};
         write_file(only_claim_dir(e) / "claim-release.json", *tq::canonical(release));
         return discover(e);
       }},
      {"multiple live claims", "load (claim)",
       [](Env& e) {
         e.enqueue();
         e.claim();
         // A hand-written second claim beside the queue's own gives two live claims. The refusal
         // comes when claim loads the item.
         put_claim(e, kRequestId);
         return error_text(e.queue.claim(id(kRequestId), kWorker, 1));
       }},
      {"commit without result", "load (discover)",
       [&](Env& e) {
         e.enqueue();
         // commit.json is present without result.json.
         tq::TranscriptionCommit c{{}, id(kRequestId), "meeting-a", std::string(64, 'a'),
                                   std::string(64, 'b'), 1};
         write_file(e.request_dir() / "commit.json", *tq::canonical(c));
         return discover(e);
       }},
      {"result and ordinary terminal both present", "load (discover)",
       [&](Env& e) {
         e.enqueue();
         e.admit();
         // A Failed terminal beside a result is refused. A Quarantined terminal after a result is
         // allowed, as the commit case in QueueErrors shows.
         tq::TranscriptionTerminal t{{}, id(kRequestId), tq::TranscriptionTerminalKind::Failed, 1};
         write_file(e.request_dir() / "terminal.json", *tq::canonical(t));
         return discover(e);
       }},
      {"commit and terminal both present", "load (discover)",
       [&](Env& e) {
         e.enqueue();
         e.admit();
         e.commit();
         tq::TranscriptionTerminal t{{}, id(kRequestId),
                                     tq::TranscriptionTerminalKind::Quarantined, 1};
         write_file(e.request_dir() / "terminal.json", *tq::canonical(t));
         return discover(e);
       }},
      {"request directory id", "discover",
       [&](Env& e) {
         e.enqueue();
         // Every directory in a queue must be named by a UUID; this one is not.
         make_dir(e.tmp.meeting_dir(kMeeting) / "transcription-queue" / "not-a-uuid");
         return discover(e);
       }},
      {"request not found", "locate (claim)",
       [](Env& e) { return error_text(e.queue.claim(id(kRequestId), kWorker, 1)); }},
      {"worker identity", "claim",
       [](Env& e) {
         e.enqueue();
         // A worker identity of 257 bytes is refused when claiming.
         return error_text(e.queue.claim(id(kRequestId), std::string(257, 'w'), 1));
       }},
      {"claim missing", "release_claim",
       [](Env& e) {
         e.enqueue();
         // With no claim at all the reason is "claim missing". With a claim present but an unknown
         // id it is "claim identifier", as in the case below.
         return error_text(e.queue.release_claim(id(kRequestId), tq::new_uuid(), 1));
       }},
      {"claim identifier", "release_claim",
       [](Env& e) {
         e.enqueue();
         e.claim();
         return error_text(e.queue.release_claim(id(kRequestId), tq::new_uuid(), 1));
       }},
      {"transcript size", "admit_result",
       [](Env& e) {
         e.enqueue();
         // An empty transcript fails the size check, so the accepted range starts above zero
         // bytes.
         return error_text(e.queue.admit_result(id(kRequestId), "", transcript_ref(""), 1));
       }},
      {"transcript artifact reference", "admit_result",
       [](Env& e) {
         e.enqueue();
         const std::string sha = digest::sha256_hex(kTranscript);
         // The digest matches the bytes, but a path under notes/ fails the artifact reference
         // check.
         return error_text(
             e.queue.admit_result(id(kRequestId), kTranscript, {"notes/" + sha + ".json", sha}, 1));
       }},
      {"ordinary failure cannot follow an admitted result", "fail",
       [](Env& e) {
         e.enqueue();
         e.admit();
         // Once a result is admitted, only a quarantine may still end the request; an ordinary
         // Failed is refused as malformed.
         return error_text(e.queue.fail(id(kRequestId), tq::TranscriptionTerminalKind::Failed, 1));
       }},
  };
  for (const Case& c : cases) {
    // A fresh Env for each case keeps files written by one case out of the next.
    Env env;
    EXPECT_EQ(c.run(env), std::string("transcription queue receipt is malformed: ") + c.reason)
        << c.operation;
  }
}

// Every other variant of TranscriptionQueueError, with an operation raising it.
TEST(QueueErrors, EveryErrorVariantWithTheOperationThatRaisesIt) {
  struct Case {
    const char* operation;
    std::function<std::string(Env&)> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"discover: a stray file in claims",
       [](Env& e) {
         e.enqueue();
         e.claim();
         write_file(e.request_dir() / "claims" / ".DS_Store", "");
         // A regular dot-file in claims/ is tolerated, but any other stray regular file makes the
         // storage invalid.
         EXPECT_TRUE(e.queue.discover().has_value()) << "a regular .DS_Store is skipped";
         write_file(e.request_dir() / "claims" / "stray", "");
         return error_text(e.queue.discover());
       },
       "transcription queue storage is invalid"},
      {"enqueue: same id, other time",
       [](Env& e) {
         e.enqueue();
         return error_text(e.queue.enqueue(request_for(e.record, kRequestId, 7)));
       },
       "transcription queue request conflicts with existing bytes"},
      {"fail: failed after quarantined",
       [](Env& e) {
         e.enqueue();
         // Repeating the same Quarantined terminal returns the item unchanged, still dated 1. Only
         // a different kind conflicts with the existing bytes.
         auto q = e.queue.fail(id(kRequestId), tq::TranscriptionTerminalKind::Quarantined, 1);
         auto q2 = e.queue.fail(id(kRequestId), tq::TranscriptionTerminalKind::Quarantined, 2);
         EXPECT_TRUE(q2.has_value());
         EXPECT_EQ(q2->terminal->at_epoch_seconds, 1u) << "returned unchanged";
         return error_text(e.queue.fail(id(kRequestId), tq::TranscriptionTerminalKind::Failed, 3));
       },
       "transcription queue request conflicts with existing bytes"},
      {"enqueue: microphone digest differs",
       [](Env& e) {
         auto r = request_for(e.record, kRequestId);
         // The digest no longer matches the meeting's audio. No queue directory is left behind, so
         // the check runs before anything is written.
         r.microphone_audio_sha256 = std::string(64, '0');
         auto text = error_text(e.queue.enqueue(r));
         EXPECT_FALSE(fs::exists(e.tmp.meeting_dir(kMeeting) / "transcription-queue"));
         return text;
       },
       "transcription queue item is missing or changed"},
      {"admit_result: digest differs from the bytes",
       [](Env& e) {
         e.enqueue();
         // The reference was made from other bytes, so the digest given differs from the
         // transcript's actual one.
         return error_text(
             e.queue.admit_result(id(kRequestId), kTranscript, transcript_ref("other"), 1));
       },
       "transcription queue item is missing or changed"},
      {"claim: another meeting holds an unfinished claim",
       [](Env& e) {
         auto other = make_captured_meeting(e.tmp, kOtherMeeting);
         EXPECT_TRUE(e.queue.enqueue(request_for(other, kOtherRequestId)).has_value());
         e.enqueue();
         auto b = e.queue.claim(id(kOtherRequestId), kWorker, 1);
         EXPECT_TRUE(b.has_value());
         // One unfinished claim in any meeting blocks a claim in another. After it is released,
         // the request here can be claimed.
         auto text = error_text(e.queue.claim(id(kRequestId), kWorker, 1));
         // Once the other claim is released, this request can be claimed.
         EXPECT_TRUE(e.queue.release_claim(id(kOtherRequestId), b->live_claim->claim_id, 2));
         EXPECT_TRUE(e.queue.claim(id(kRequestId), kWorker, 3).has_value());
         return text;
       },
       "transcription queue has another active claim"},
      {"claim: its own live claim",
       [](Env& e) {
         e.enqueue();
         e.claim();
         // A request's own live claim blocks a second claim just as a claim elsewhere does.
         return error_text(e.queue.claim(id(kRequestId), kWorker, 1));
       },
       "transcription queue has another active claim"},
      {"commit: no result",
       [](Env& e) {
         e.enqueue();
         return error_text(e.queue.commit(id(kRequestId), 1));
       },
       "transcription queue result is missing"},
      {"commit: quarantined after result",
       [](Env& e) {
         e.enqueue();
         e.admit();
         // Quarantine is still allowed after a result, but the item is then terminal and commit
         // refuses it.
         EXPECT_TRUE(
             e.queue.fail(id(kRequestId), tq::TranscriptionTerminalKind::Quarantined, 1));
         return error_text(e.queue.commit(id(kRequestId), 2));
       },
       "transcription queue item is terminal"},
      {"claim: a failed request",
       [](Env& e) {
         e.enqueue();
         EXPECT_TRUE(e.queue.fail(id(kRequestId), tq::TranscriptionTerminalKind::Failed, 1));
         return error_text(e.queue.claim(id(kRequestId), kWorker, 2));
       },
       "transcription queue item is terminal"},
      {"fail: a committed request",
       [](Env& e) {
         e.enqueue();
         e.admit();
         e.commit();
         return error_text(
             e.queue.fail(id(kRequestId), tq::TranscriptionTerminalKind::Quarantined, 1));
       },
       "transcription queue item is already committed"},
      {"enqueue: meeting already transcript-ready",
       [](Env& e) {
         e.enqueue();
         e.admit();
         e.commit();
         // e.record still holds the record from before the commit, so the refusal reflects the
         // meeting as stored, now TranscriptReady.
         return error_text(e.queue.enqueue(request_for(e.record, kOtherRequestId)));
       },
       "transcription queue meeting is not eligible"},
      {"admit_result: a second admission",
       [](Env& e) {
         e.enqueue();
         e.admit();
         auto again = e.queue.admit_result(id(kRequestId), kTranscript, transcript_ref(kTranscript), 2);
         // The second admission fails with an io error whose already_exists() holds; its text is
         // the system's EEXIST message.
         EXPECT_TRUE(!again && again.error().io && again.error().io->already_exists());
         return error_text(again);
       },
       std::error_code(EEXIST, std::generic_category()).message()},
      {"discover: request.json with an added key",
       [](Env& e) {
         e.enqueue();
         std::string bytes = *tq::canonical(request_for(e.record, kRequestId));
         // Canonical bytes end in "\n}", so inserting at size() - 2 places the key before the
         // final newline. The result is still valid JSON with one unknown member.
         bytes.insert(bytes.size() - 2, ",\n  \"extra\": 1");
         e.put(e.request_dir() / "request.json", bytes);
         auto r = e.queue.discover();
         EXPECT_TRUE(!r && r.error().kind == TranscriptionQueueErrorKind::Json);
         // The reader's own message is passed through.
         return error_text(r);
       },
       "unknown key \"extra\""},
      {"discover: request.json readable by others",
       [](Env& e) {
         e.enqueue();
         ::chmod((e.request_dir() / "request.json").c_str(), 0644);
         return error_text(e.queue.discover());
       },
       "private meeting storage is invalid"},
      // The optional receipts are read without a look first; what the read
      // cannot open is still reported as a look before it would have it.
      {"discover: result.json readable by others",
       [](Env& e) {
         e.enqueue();
         e.admit();
         ::chmod((e.request_dir() / "result.json").c_str(), 0644);
         auto r = e.queue.discover();
         // The error kind is Meeting, so the failure comes from the meeting storage layer rather
         // than from the queue's own checks.
         EXPECT_TRUE(!r && r.error().kind == TranscriptionQueueErrorKind::Meeting);
         return error_text(r);
       },
       "private meeting storage is invalid"},
      {"discover: commit.json is a symbolic link",
       [](Env& e) {
         e.enqueue();
         e.admit();
         e.commit();
         // commit.json is replaced by a symbolic link to a copy of itself. The expected text is
         // the system's ELOOP message.
         const fs::path commit = e.request_dir() / "commit.json";
         fs::rename(commit, e.request_dir() / "commit-target.json");
         fs::create_symlink("commit-target.json", commit);
         auto r = e.queue.discover();
         EXPECT_TRUE(!r && r.error().kind == TranscriptionQueueErrorKind::Meeting);
         return error_text(r);
       },
       std::error_code(ELOOP, std::system_category()).message()},
      {"discover: claim-release.json is a directory",
       [](Env& e) {
         e.enqueue();
         const auto claimed = e.claim();
         const fs::path claim_dir = e.request_dir() / "claims" / tq::uuid_text(claimed.live_claim->claim_id);
         // A directory in the place of claim-release.json is reported as invalid private meeting
         // storage.
         make_dir(claim_dir / "claim-release.json");
         return error_text(e.queue.discover());
       },
       "private meeting storage is invalid"},
      // The request directory is judged by the status its queue's listing took.
      {"discover: a request directory others may read",
       [](Env& e) {
         e.enqueue();
         ::chmod(e.request_dir().c_str(), 0755);
         return error_text(e.queue.discover());
       },
       "private meeting storage is invalid"},
      {"enqueue: meeting directory is a symbolic link",
       [](Env& e) {
         // meeting-b's directory is moved elsewhere and replaced by a symbolic link, so enqueue
         // meets a linked meeting path.
         auto other = make_captured_meeting(e.tmp, kOtherMeeting);
         fs::rename(e.tmp.meeting_dir(kOtherMeeting), e.tmp.path() / "elsewhere");
         fs::create_directory_symlink(e.tmp.path() / "elsewhere", e.tmp.meeting_dir(kOtherMeeting));
         return error_text(e.queue.enqueue(request_for(other, kOtherRequestId)));
       },
       "application data path is a symlink"},
  };
  for (const Case& c : cases) {
    Env env;
    EXPECT_EQ(c.run(env), c.message) << c.operation;
  }
}

TEST_F(QueueTest, AdmitAcceptsSixteenMebibytesWithoutAClaimButNotOneByteMore) {
  enqueue();
  // 16 MiB is 16,777,216 bytes. One byte more is refused for size, and exactly that many is
  // admitted with no claim ever taken.
  const std::string big(16 * 1024 * 1024 + 1, 'x');
  EXPECT_EQ(error_text(queue.admit_result(id(kRequestId), big, transcript_ref(big), 1)),
            "transcription queue receipt is malformed: transcript size");
  const std::string_view fits(big.data(), big.size() - 1);
  auto admitted = queue.admit_result(id(kRequestId), fits, transcript_ref(fits), 1);
  ASSERT_TRUE(admitted.has_value()) << error_text(admitted);
  EXPECT_FALSE(admitted->live_claim.has_value());
  EXPECT_TRUE(admitted->result.has_value());
}

TEST_F(QueueTest, CommitFinishesAnInterruptedCommitWithOnlyTheCommitReceipt) {
  enqueue();
  const tq::TranscriptionQueueItem claimed = claim();
  admit();
  // An earlier commit wrote the meeting and stopped before commit.json.
  meeting::MeetingRecord next = record;
  next.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
  next.artifacts.current_transcript = transcript_ref(kTranscript);
  ASSERT_TRUE(meeting::write_meeting(tmp.meeting_dir(kMeeting), next).has_value());
  const std::string before = read_file(tmp.meeting_dir(kMeeting) / "meeting.json");
  // The worker's claim is left over; releasing it must not need a "captured" meeting.
  auto released = queue.release_claim(id(kRequestId), claimed.live_claim->claim_id, 8);
  ASSERT_TRUE(released.has_value()) << error_text(released);
  auto committed = queue.commit(id(kRequestId), 9);
  ASSERT_TRUE(committed.has_value()) << error_text(committed);
  // The commit leaves meeting.json byte-identical and records the digest of those existing bytes.
  EXPECT_EQ(read_file(tmp.meeting_dir(kMeeting) / "meeting.json"), before);
  EXPECT_EQ(committed->commit->committed_meeting_sha256, digest::sha256_hex(before));
}

// Finished requests are cross-checked only: a later transcript deletion or
// audio release must not stop discovery (and with it all transcription).
TEST_F(QueueTest, DiscoveryDoesNotReverifyFinishedRequests) {
  enqueue();
  admit();
  commit();
  auto other = make_captured_meeting(tmp, kOtherMeeting);
  ASSERT_TRUE(queue.enqueue(request_for(other, kOtherRequestId)).has_value());
  // The second meeting's request ends as Failed, so both items are finished: one committed, one
  // failed.
  ASSERT_TRUE(queue.fail(id(kOtherRequestId), tq::TranscriptionTerminalKind::Failed, 5));

  // The committed request's transcript is deleted and the failed request's microphone audio is
  // changed. Discovery still lists both items.
  fs::remove(tmp.meeting_dir(kMeeting) / transcript_ref(kTranscript).relative_path);
  put(tmp.meeting_dir(kOtherMeeting) / "capture/mic.wav", "changed audio");
  auto discovery = queue.discover();
  ASSERT_TRUE(discovery.has_value()) << error_text(discovery);
  EXPECT_EQ(discovery->items.size(), 2u);

  // An unfinished request keeps the full checks, and its error ends discovery.
  make_captured_meeting(tmp, "meeting-c");
  auto third = meeting::load_meeting(tmp.meeting_dir("meeting-c"));
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(queue.enqueue(request_for(*third, "a3bb189e-8bf9-4888-9912-ace4e6543002")));
  put(tmp.meeting_dir("meeting-c") / "capture/system.wav", "changed audio");
  // The changed system audio of the unfinished request is reported with the meeting layer's
  // message, and discovery returns that error instead of a listing.
  EXPECT_EQ(error_text(queue.discover()), "meeting artifact is missing or changed");
}

// A crash while a request or claim directory was being built leaves only a
// staging directory, which readers never see and start-up removes.
TEST_F(QueueTest, StagingLeftoversAreInvisibleAndRemovedAtStartUp) {
  // A staging directory holds a stage that contains a directory named like a request. discover
  // ignores it and still counts meeting-a as unqueued.
  const fs::path staging = tmp.meeting_dir(kMeeting) / tq::kQueueStagingDirectory;
  make_dir(staging);
  make_dir(staging / "9b2f0c55-3c61-4d2c-9f5b-3e6a1b0c7d21");
  make_dir(staging / "9b2f0c55-3c61-4d2c-9f5b-3e6a1b0c7d21" / std::string(kRequestId));
  auto discovery = queue.discover();
  ASSERT_TRUE(discovery.has_value()) << error_text(discovery);
  EXPECT_TRUE(discovery->items.empty());
  EXPECT_EQ(discovery->unqueued_captured_meetings, std::vector<std::string>{"meeting-a"});

  // remove_staging_leftovers deletes the whole staging directory. Run again after a real enqueue,
  // it leaves the published request in place.
  ASSERT_TRUE(queue.remove_staging_leftovers().has_value());
  EXPECT_FALSE(fs::exists(staging));
  enqueue();
  EXPECT_TRUE(queue.remove_staging_leftovers().has_value());
  EXPECT_TRUE(fs::exists(request_dir() / "request.json"));
}

// Two writers share a meeting's staging parent (the capture's enqueue and the
// executor's claim do): the first to finish removes it once it is empty,
// which can fall between the other's rename and its last flush. That
// publication is in place and must be reported as such.
TEST_F(QueueTest, APublicationStandsWhenAnotherWriterDiscardsTheEmptiedStagingParent) {
  namespace staging = session_core::staging;
  const fs::path parent = tmp.meeting_dir(kMeeting) / tq::kQueueStagingDirectory;
  const fs::path target = tmp.meeting_dir(kMeeting) / "published";
  // The stage is created inside the shared staging parent and filled before it is published.
  auto stage = staging::create_stage(parent);
  ASSERT_TRUE(stage) << storage::display(stage.error());
  write_file(*stage / "request.json", "{}");
  // The hook discards the parent in the middle of publish. publish still reports success, the
  // parent is gone and the target holds the staged file.
  auto published = staging::publish(*stage, target, [&] { staging::discard_staging_parent(parent); });
  ASSERT_TRUE(published) << storage::display(published.error());
  EXPECT_FALSE(fs::exists(parent));
  EXPECT_EQ(read_file(target / "request.json"), "{}");

  // An occupied target is still refused, its stage left to its writer; a
  // stage still inside keeps the parent from being discarded.
  auto first = staging::create_stage(parent);
  auto second = staging::create_stage(parent);
  ASSERT_TRUE(first && second);
  // publish into an occupied target fails with already_exists and leaves the first stage where it
  // was.
  auto refused = staging::publish(*first, target);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().already_exists());
  // The second stage publishes elsewhere with the discard hook. The parent is kept because the
  // first stage is still inside it.
  ASSERT_TRUE(staging::publish(*second, target.parent_path() / "other",
                               [&] { staging::discard_staging_parent(parent); }));
  EXPECT_TRUE(fs::exists(*first));
}

// What one walk answers for every meeting is what a walk for that meeting
// alone answers, damage included: a meeting's own damaged queue, a damaged
// item naming it from another meeting's queue, unreadable meetings and stray
// entries, finished and unqueued work.
TEST_F(QueueTest, OneWalkForEveryMeetingAnswersAsAWalkForEachMeeting) {
  // Renders a discovery as one comparable line, listing items as id@meeting and then the unqueued
  // names, or gives the error text.
  auto answer = [](const tq::QueueResult<tq::QueueDiscovery>& r) {
    if (!r) return "error: " + tq::display(r.error());
    std::string text = "items:";
    for (const auto& item : r->items) text += " " + tq::uuid_text(item.request.request_id) + "@" + item.request.meeting_id;
    text += " unqueued:";
    for (const auto& name : r->unqueued_captured_meetings) text += " " + name;
    return text;
  };
  // Takes one walk over every meeting, then compares each name's answer from it with a separate
  // discover_for_meeting call.
  auto compare = [&](const std::vector<std::string>& names) {
    auto each = queue.discover_for_each_meeting();
    ASSERT_TRUE(each.has_value()) << error_text(each);
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(answer(each->for_meeting(name)), answer(queue.discover_for_meeting(name)));
    }
  };
  // fs::copy may not keep private modes. The copied tree is set to 0700 for directories and 0600
  // for files, so it is judged by content rather than refused for permissions.
  auto private_tree = [](const fs::path& top) {
    ::chmod(top.c_str(), 0700);
    for (const auto& e : fs::recursive_directory_iterator(top)) ::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
  };
  // The names include meeting directories, the broken meeting, a stray file and "nobody", which
  // has nothing on disk.
  const std::vector<std::string> names = {"meeting-a", "meeting-b", "meeting-c", "meeting-d", "meeting-e",
                                          "meeting-f", "meeting-g", "broken", "stray", "nobody"};
  // meeting-a: queued, unfinished; meeting-b: captured without a queue.
  enqueue();
  make_captured_meeting(tmp, kOtherMeeting);
  // meeting-c: its request finished; meeting-d: unfinished, its audio changed.
  const auto c = make_captured_meeting(tmp, "meeting-c");
  const std::string c_request = "a3bb189e-8bf9-4888-9912-ace4e6543001";
  ASSERT_TRUE(queue.enqueue(request_for(c, c_request)));
  ASSERT_TRUE(queue.claim(id(c_request), kWorker, 200));
  ASSERT_TRUE(queue.admit_result(id(c_request), kTranscript, transcript_ref(kTranscript), 300));
  ASSERT_TRUE(queue.commit(id(c_request), 400));
  const auto d = make_captured_meeting(tmp, "meeting-d");
  ASSERT_TRUE(queue.enqueue(request_for(d, "a3bb189e-8bf9-4888-9912-ace4e6543002")));
  write_file(tmp.meeting_dir("meeting-d") / "capture/mic.wav", "changed audio");
  // meeting-e: a stray file in its queue; meeting-g: a request directory
  // whose name is no id; an unreadable meeting and a stray file beside.
  const auto e = make_captured_meeting(tmp, "meeting-e");
  ASSERT_TRUE(queue.enqueue(request_for(e, "a3bb189e-8bf9-4888-9912-ace4e6543003")));
  write_file(tmp.meeting_dir("meeting-e") / "transcription-queue/stray", "x");
  const auto g = make_captured_meeting(tmp, "meeting-g");
  ASSERT_TRUE(queue.enqueue(request_for(g, "a3bb189e-8bf9-4888-9912-ace4e6543004")));
  make_dir(tmp.meeting_dir("meeting-g") / "transcription-queue/not-an-id");
  make_dir(tmp.meeting_dir("broken"));
  write_file(tmp.meeting_dir("broken") / "meeting.json", "{");
  write_file(tmp.path() / "meetings" / "stray", "");
  compare(names);

  // meeting-f's queue holds a copy of meeting-a's unfinished request, which
  // does not match meeting-f's audio: an answer refused for both.
  const auto f = make_captured_meeting(tmp, "meeting-f");
  ASSERT_TRUE(queue.enqueue(request_for(f, "a3bb189e-8bf9-4888-9912-ace4e6543005")));
  const fs::path copy = tmp.meeting_dir("meeting-f") / "transcription-queue" / std::string(kRequestId);
  // The copy keeps meeting-a's request id but lies in meeting-f's queue, so it names a meeting
  // whose audio it does not match.
  fs::copy(request_dir(), copy, fs::copy_options::recursive);
  private_tree(copy);
  compare(names);
  // meeting-a's own answer becomes an error, because a damaged item naming it from another
  // meeting's queue spoils its answer too.
  EXPECT_NE(answer(queue.discover_for_meeting("meeting-a")).find("error"), std::string::npos);
}

}  // namespace

// The transcript retry through the real dispatcher: the commands, the facade,
// the product coordinator and the retry candidate storage, with a controllable
// worker port standing in for the main worker; and the process worker port
// against a real supervised child that never answers.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "meeting_fixture.hpp"
#include "operation_store.hpp"
#include "product_coordinator.hpp"
#include "shell_harness.hpp"
#include "supervision.hpp"
#include "uuid.hpp"
#include "worker_port.hpp"

namespace {

namespace fs = std::filesystem;
namespace meeting = session_core::meeting;
namespace protocol = session_core::protocol;
namespace supervision = session_core::supervision;
using desktop::Json;
using desktop::product_coordinator::DesktopProductCoordinator;
using desktop::product_coordinator::ProcessWorkerPort;
using desktop::product_coordinator::WorkerPort;
using desktop::product_coordinator::WorkerRequestResult;

// The one meeting the fixture creates; every command argument, the attempt receipt and the
// worker's expected meeting_id use this value.
constexpr std::string_view kMeetingId = "3f1c2a6e-8d4b-4c7a-9e2f-1a2b3c4d5e6f";
// The generic refusal text. Tests compare the whole answer object, with a null code, so a refusal
// does not reveal which check failed.
constexpr std::string_view kUnavailable = "This action is not available right now. Try again.";
// The message decide gives when the comparison's source digest is no longer the record's current
// transcript, as after a promotion.
constexpr std::string_view kChanged = "The transcript changed. Refresh the meeting and try again.";

// Builds capture-transcript/1 bytes from (speaker, text) pairs, with turn i spanning i to i+1
// seconds, so three turns start at 0, 1 and 2. Callers hash the returned bytes, and that hash both
// names the file and serves as the digest the commands compare.
std::string transcript_bytes(const std::vector<std::pair<std::string, std::string>>& turns,
                             std::optional<std::size_t> gated = std::nullopt) {
  Json doc = Json::object();
  doc["schema"] = "capture-transcript/1";
  doc["source"] = "test-worker";
  doc["attribution"] = "channel";
  doc["capture_health"] = Json::object();
  Json list = Json::array();
  double at = 0;
  for (const auto& [speaker, text] : turns) {
    list.push_back(Json{{"start", at}, {"end", at + 1}, {"speaker", speaker}, {"text", text}});
    // list.size() - 1 is the index of the turn just pushed, so gated = 1 marks the second turn as
    // gated, with its score and reason.
    if (gated && *gated == list.size() - 1) {
      list.back()["gated"] = true;
      list.back()["gate_score"] = 0.1;
      list.back()["gate_reason"] = "quiet-second-voice";
    }
    at += 1;
  }
  doc["turns"] = std::move(list);
  // Any change to these bytes, layout included, gives a different digest and so a different
  // artifact identity.
  return *session_core::json::write_pretty(doc);
}

// The worker as the test wants it: it writes `candidate` into the meeting's
// transcript directory and answers with the five digests, bent by `bend`.
class ControlledWorker final : public WorkerPort {
 public:
  // Forwards with an empty progress callback, so both entry points count and record a call in the
  // same way.
  WorkerRequestResult request(protocol::Operation operation, const Json& arguments,
                              supervision::Duration timeout) override {
    return request_with_progress(operation, arguments, timeout, {});
  }
  WorkerRequestResult request_with_progress(protocol::Operation operation, const Json& arguments,
                                            supervision::Duration timeout,
                                            const supervision::ProgressCallback&) override {
    // Records each call so tests can prove that a reuse or a refusal never reached the worker.
    ++requests;
    last_operation = operation;
    last_arguments = arguments;
    last_timeout = timeout;
    // The candidate is written under its own digest before the answer returns, so the coordinator
    // finds the file the answer names. A repeated call with the same candidate rewrites the same
    // file.
    const std::string digest = meeting_test::sha(candidate);
    meeting_test::write_file(meeting_dir / "transcript" / (digest + ".json"), candidate);
    protocol::WorkerResult result;
    result.ok = true;
    // The four input digests are echoed back unchanged, so by default the answer fits the request
    // exactly. at() throws if the coordinator left out one of these arguments.
    result.artifact_digests = {
        {"candidate-transcript", digest},
        {"source-transcript", arguments.at("source_transcript_sha256").get<std::string>()},
        {"capture-session", arguments.at("capture_session_sha256").get<std::string>()},
        {"capture-mic", arguments.at("microphone_audio_sha256").get<std::string>()},
        {"capture-system", arguments.at("system_audio_sha256").get<std::string>()},
    };
    // bend runs last, so a test can break exactly one field of an otherwise fitting answer.
    if (bend) bend(result);
    return result;
  }

  fs::path meeting_dir;
  std::string candidate;
  std::function<void(protocol::WorkerResult&)> bend;
  int requests = 0;
  // Starts at CaptureFinalize, so the TranscriptRetry check can only pass after a request has set
  // it.
  protocol::Operation last_operation = protocol::Operation::CaptureFinalize;
  Json last_arguments;
  supervision::Duration last_timeout{};
};

// The shell harness with a facade over the desktop coordinator and the
// controlled worker.
struct RetryShell : desktop::testing::ShellHarness {
  // The factory captures the shared port, so every coordinator the harness builds sends its
  // requests to this one worker. It passes the state's storage context and storage coordination
  // handles, which the fixture constructor fills in.
  explicit RetryShell(std::shared_ptr<WorkerPort> port)
      : ShellHarness(desktop::wired_handlers(), true, nullptr, [port](desktop::ApplicationState& state) {
          return std::make_shared<DesktopProductCoordinator>(state.storage_context, state.storage_coordination, port);
        }) {}
};

// The members below are built in declaration order. root_ therefore exists before fixture_ uses
// it, and worker_ exists before shell_ captures it.
class RetryCommandsTest : public ::testing::Test {
 protected:
  RetryCommandsTest() : fixture_(root_, std::string(kMeetingId)) {
    fixture_.capture();
    // An attempt receipt the library reader accepts.
    Json attempt{{"schema", "capture-attempt/1"},
                 {"meeting_id", kMeetingId},
                 {"attempt_id", "0b8f2f2e-8c1a-4d3b-9e5f-6a7b8c9d0e1f"},
                 {"created_at_epoch_seconds", 1700000000},
                 {"application_build_sha256", std::string(64, 'a')},
                 {"participant_notice_version", "internal-transcript-alpha/1"},
                 {"operator_attestation", {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}}},
                 {"retention_policy_sha256", meeting_test::policy_7_days()}};
    const std::string attempt_bytes = *session_core::json::write_pretty(attempt);
    meeting_test::write_file(fixture_.dir() / "attempt.json", attempt_bytes);
    // The attempt is recorded by the digest of exactly the bytes written above, so the reader's
    // digest check on the file matches.
    fixture_.record().artifacts.attempt = meeting::ArtifactRef{"attempt.json", meeting_test::sha(attempt_bytes)};
    // The transcript directory must exist before the current transcript is written, and the worker
    // also writes its candidates there.
    meeting_test::make_dir(fixture_.dir() / "transcript");
    // The current transcript has three turns. Its digest, source_, names the file and is the
    // source digest every command sends.
    const std::string current =
        transcript_bytes({{"Me", "one two three four"}, {"Them", "X Y"}, {"Me", "same words here"}});
    source_ = meeting_test::sha(current);
    meeting_test::write_file(fixture_.dir() / "transcript" / (source_ + ".json"), current);
    fixture_.record().artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + source_ + ".json", source_};
    // TranscriptReady is set before the record is saved; the promotion test later checks this
    // lifecycle again.
    fixture_.record().lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    save();

    worker_->meeting_dir = fixture_.dir();
    // Against the current transcript, turn 0 drops "two" and adds "five", turn 1 swaps its two
    // words, and turn 2 is unchanged. These differences produce the golden diff.
    worker_->candidate =
        transcript_bytes({{"Me", "one three four five"}, {"Them", "Y X"}, {"Me", "same words here"}});
    auto& state = shell_.state;
    **state.storage_context->lock() = desktop::StorageContext::from(root_.path(), root_.path());
    // The app-data writer lock on the temporary root is given to the state. EXPECT is used because
    // a constructor cannot return on ASSERT; if the lock fails, coordination stays unset and the
    // test fails later.
    auto lock = session_core::retention::AppDataWriterLock::acquire(
        session_core::storage::StorageRoot::from_canonical(root_.path()));
    EXPECT_TRUE(lock);
    if (lock) {
      **state.storage_coordination->lock() =
          std::make_shared<session_core::retention::AppDataWriterLock>(std::move(*lock));
    }
  }

  // ASSERT inside a void helper only returns from save, so the calling test keeps running after a
  // failed write.
  void save() { ASSERT_TRUE(meeting::write_meeting(fixture_.dir(), fixture_.record())); }
  Json args() const { return Json{{"meetingId", kMeetingId}, {"sourceTranscriptSha256", source_}}; }
  desktop::testing::Answer start() { return shell_.invoke("transcript_retry_start", args()); }
  // Echoes the comparison's operationId and both digests, so a test can alter a copy of a
  // comparison to make exactly one of them mismatch.
  desktop::testing::Answer decide(const Json& comparison, std::string_view decision) {
    return shell_.invoke("transcript_retry_decide",
                         Json{{"meetingId", kMeetingId},
                              {"operationId", comparison.at("operationId")},
                              {"sourceTranscriptSha256", comparison.at("sourceTranscriptSha256")},
                              {"candidateTranscriptSha256", comparison.at("candidateTranscriptSha256")},
                              {"decision", decision}});
  }
  // The raw bytes of meeting.json, used to check that a refusal or keep-current left the record
  // byte-identical.
  std::string meeting_bytes() const { return meeting_test::read_file(fixture_.dir() / "meeting.json"); }
  bool has_retry_directory() const { return fs::exists(fixture_.dir() / "transcript-retry"); }

  meeting_test::TempRoot root_;
  meeting_test::FixtureMeeting fixture_;
  std::string source_;
  std::shared_ptr<ControlledWorker> worker_ = std::make_shared<ControlledWorker>();
  RetryShell shell_{worker_};
};

TEST_F(RetryCommandsTest, StartAnswersTheComparisonAndASecondStartReusesTheWaitingCandidate) {
  auto first = start();
  ASSERT_TRUE(first.ok) << first.value.dump();
  // Exactly one TranscriptRetry request, with a 30 second timeout, addressed to this meeting.
  EXPECT_EQ(worker_->requests, 1);
  EXPECT_EQ(worker_->last_operation, protocol::Operation::TranscriptRetry);
  EXPECT_EQ(worker_->last_timeout, std::chrono::seconds(30));
  EXPECT_EQ(worker_->last_arguments.at("meeting_id"), kMeetingId);

  const Json& comparison = first.value;
  // Collects the keys in the order the Json iterates them, so the check below pins both the set of
  // fields and their order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : comparison.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"meetingId", "operationId", "sourceTranscriptSha256",
                                            "candidateTranscriptSha256", "current", "candidate", "quality",
                                            "recordingDevice", "pauses", "diff"}));
  EXPECT_EQ(comparison.at("sourceTranscriptSha256"), source_);
  EXPECT_EQ(comparison.at("candidateTranscriptSha256"), meeting_test::sha(worker_->candidate));
  EXPECT_EQ(comparison.at("current").at("turns").size(), 3u);
  // The golden cases of the word diff, each in its own turn.
  EXPECT_EQ(comparison.at("diff").dump(),
            R"({"state":"computed","current":[)"
            R"({"turnIndex":0,"wordCount":4,"spans":[{"startWord":1,"endWord":2}]},)"
            R"({"turnIndex":1,"wordCount":2,"spans":[{"startWord":0,"endWord":1}]},)"
            R"({"turnIndex":2,"wordCount":3,"spans":[]}],"candidate":[)"
            R"({"turnIndex":0,"wordCount":4,"spans":[{"startWord":3,"endWord":4}]},)"
            R"({"turnIndex":1,"wordCount":2,"spans":[{"startWord":1,"endWord":2}]},)"
            R"({"turnIndex":2,"wordCount":3,"spans":[]}]})");
  // The receipt was published whole; no staging directory is left.
  EXPECT_TRUE(fs::exists(fixture_.dir() / "transcript-retry" / comparison.at("operationId").get<std::string>() /
                         "receipt.json"));
  // The staging directory is gone once the receipt is in place under the operation's own
  // directory.
  EXPECT_FALSE(fs::exists(fixture_.dir() / ".transcript-retry-staging"));

  auto second = start();
  ASSERT_TRUE(second.ok) << second.value.dump();
  // The second start answers with the same operationId and the request count stays at 1, so the
  // waiting candidate is reused without asking the worker again.
  EXPECT_EQ(second.value.at("operationId"), comparison.at("operationId"));
  EXPECT_EQ(worker_->requests, 1);

  // pending returns the same waiting operation when given the same meeting and source.
  auto pending = shell_.invoke("transcript_retry_pending", args());
  ASSERT_TRUE(pending.ok) << pending.value.dump();
  EXPECT_EQ(pending.value.at("operationId"), comparison.at("operationId"));
  // The slot was finished: another operation may claim it.
  EXPECT_FALSE(shell_.facade.is_active());
}

TEST_F(RetryCommandsTest, AWorkerAnswerThatDoesNotFitIsRefusedWithNoReceipt) {
  struct Case {
    const char* name;
    std::function<void(protocol::WorkerResult&)> bend;
  };
  // Each case breaks one part of an answer that would otherwise fit: an extra digest key, an
  // upper-cased copy of the right digest, a different microphone digest, a missing key, or ok set
  // to false.
  const std::vector<Case> cases = {
      {"sixth key", [](protocol::WorkerResult& r) { r.artifact_digests["transcript"] = std::string(64, 'a'); }},
      {"upper-case digest",
       [](protocol::WorkerResult& r) {
         auto& mic = r.artifact_digests["capture-mic"];
         for (char& c : mic) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"other capture-mic", [](protocol::WorkerResult& r) { r.artifact_digests["capture-mic"] = std::string(64, 'b'); }},
      {"missing key", [](protocol::WorkerResult& r) { r.artifact_digests.erase("capture-system"); }},
      {"ok false", [](protocol::WorkerResult& r) { r.ok = false; }},
  };
  // The cases run in one fixture one after another, so each case also shows that the refusals
  // before it left no retry directory and no change to the record.
  const std::string before = meeting_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker_->bend = c.bend;
    auto answer = start();
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, (Json{{"code", nullptr}, {"message", kUnavailable}}));
    EXPECT_FALSE(has_retry_directory());
    EXPECT_EQ(meeting_bytes(), before);
    EXPECT_FALSE(shell_.facade.is_active());
  }
}

TEST_F(RetryCommandsTest, KeepCurrentLeavesTheMeetingRecordByteIdenticalAndUseRetryPromotes) {
  const std::string before = meeting_bytes();
  auto first = start();
  ASSERT_TRUE(first.ok) << first.value.dump();
  // keep-current returns a fixed outcome and message, leaves meeting.json unchanged, and
  // afterwards pending answers null.
  auto kept = decide(first.value, "keep-current");
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_EQ(kept.value, (Json{{"outcome", "current-kept"}, {"message", "The current transcript was kept."}}));
  EXPECT_EQ(meeting_bytes(), before);
  auto none = shell_.invoke("transcript_retry_pending", args());
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());

  // A new retry, now adopted.
  worker_->candidate = transcript_bytes({{"Me", "a fresh take"}});
  // A different candidate gives a new digest, so this start asks the worker a second time and gets
  // a new operationId.
  auto second = start();
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_NE(second.value.at("operationId"), first.value.at("operationId"));
  EXPECT_EQ(worker_->requests, 2);
  // The snapshot builds and caches a library reader. Its pointer is kept so it can be compared
  // after the promotion.
  auto before_snapshot = shell_.invoke("library_snapshot", Json{{"filter", nullptr}});
  ASSERT_TRUE(before_snapshot.ok) << before_snapshot.error_text();
  ASSERT_EQ(before_snapshot.value.at("state"), "populated") << before_snapshot.value.dump();
  const auto old_reader = *shell_.state.library_reader.lock().value();
  ASSERT_TRUE(old_reader);
  auto promoted = decide(second.value, "use-retry");
  ASSERT_TRUE(promoted.ok) << promoted.value.dump();
  EXPECT_EQ(promoted.value.at("outcome"), "candidate-promoted");
  auto record = meeting::load_meeting(fixture_.dir());
  ASSERT_TRUE(record);
  // After promotion the record's current transcript is the candidate's digest, and the lifecycle
  // stays TranscriptReady.
  EXPECT_EQ(record->artifacts.current_transcript->sha256, second.value.at("candidateTranscriptSha256"));
  EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::TranscriptReady);
  // The cached library reader was dropped: the next snapshot builds a new
  // one, so the handles the old one gave out are void.
  EXPECT_FALSE(*shell_.state.library_reader.lock().value());
  auto after_snapshot = shell_.invoke("library_snapshot", Json{{"filter", nullptr}});
  ASSERT_TRUE(after_snapshot.ok) << after_snapshot.error_text();
  ASSERT_EQ(after_snapshot.value.at("rows").size(), 1u);
  EXPECT_NE(after_snapshot.value.at("rows")[0].at("handle"), before_snapshot.value.at("rows")[0].at("handle"));
  const auto new_reader = *shell_.state.library_reader.lock().value();
  EXPECT_TRUE(new_reader);
  EXPECT_NE(new_reader, old_reader);

  // The old source no longer matches.
  auto again = decide(second.value, "use-retry");
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value.at("message"), kChanged);
}

// A withheld turn is shown on both sides but never compared: it has no
// entry in the diff, and the turns after it keep their own positions.
TEST_F(RetryCommandsTest, AWithheldTurnIsListedButHasNoDiffEntry) {
  // gated = 1 marks the second turn, "quiet words". The diff then holds entries only for turns 0
  // and 2, with their original indices.
  worker_->candidate = transcript_bytes({{"Me", "one two three four"}, {"Me", "quiet words"}, {"Them", "X Y"}}, 1);
  auto answer = start();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const Json& candidate = answer.value.at("candidate");
  ASSERT_EQ(candidate.at("turns").size(), 3u);
  EXPECT_EQ(candidate.at("turns")[1].at("withheld"), true);
  const Json& entries = answer.value.at("diff").at("candidate");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("turnIndex"), 0);
  EXPECT_EQ(entries[1].at("turnIndex"), 2);
}

TEST_F(RetryCommandsTest, DecideRefusesAMalformedCandidateDigestBeforeTheFacade) {
  auto first = start();
  ASSERT_TRUE(first.ok);
  Json bent = first.value;
  std::string upper = bent.at("candidateTranscriptSha256");
  // Only the letter case changes, so the digest names the same hex value but no longer matches the
  // candidate exactly.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bent["candidateTranscriptSha256"] = upper;
  auto refused = decide(bent, "use-retry");
  ASSERT_FALSE(refused.ok);
  // Unlike the generic refusals, this one carries a specific code.
  EXPECT_EQ(refused.value.at("code"), "retry-candidate-changed");
}

TEST_F(RetryCommandsTest, ACandidateOverTwentyThousandWordsIsShownWholeWithTheDiffSkipped) {
  std::string many;
  // The first word has no leading space, so the text is 20001 space-separated words cycling
  // through w0 to w6. With the 2 words of the second turn, the candidate has 20003 words.
  for (int i = 0; i < 20001; ++i) many += (i ? " w" : "w") + std::to_string(i % 7);
  worker_->candidate = transcript_bytes({{"Me", many}, {"Them", "X Y"}});
  auto answer = start();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // The diff is skipped, with empty lists on both sides, while both transcripts are still returned
  // with all their turns.
  EXPECT_EQ(answer.value.at("diff").dump(), R"({"state":"skipped","current":[],"candidate":[]})");
  EXPECT_EQ(answer.value.at("current").at("turns").size(), 3u);
  EXPECT_EQ(answer.value.at("candidate").at("turns").size(), 2u);
}

TEST_F(RetryCommandsTest, PendingAndDecideRefuseCleanlyOnceTheAudioIsReleased) {
  auto first = start();
  ASSERT_TRUE(first.ok);
  // Marking the audio released, with a deletion receipt, after a candidate is waiting is what
  // makes pending, both decisions and a new start refuse.
  fixture_.record().retention.state = meeting::AudioState::Released;
  fixture_.record().retention.deletion_receipt =
      meeting::ArtifactRef{"deletion/audio-deletion.json", std::string(64, 'd')};
  save();
  const std::string before = meeting_bytes();
  // The receipt is read now so the test can show that the refusals neither removed nor rewrote the
  // waiting candidate.
  const std::string receipt_path =
      (fixture_.dir() / "transcript-retry" / first.value.at("operationId").get<std::string>() / "receipt.json");
  const std::string receipt = meeting_test::read_file(receipt_path);

  auto pending = shell_.invoke("transcript_retry_pending", args());
  ASSERT_FALSE(pending.ok);
  EXPECT_EQ(pending.value, (Json{{"code", nullptr}, {"message", kUnavailable}}));
  for (const char* decision : {"keep-current", "use-retry"}) {
    auto decided = decide(first.value, decision);
    ASSERT_FALSE(decided.ok);
    EXPECT_EQ(decided.value, (Json{{"code", nullptr}, {"message", kUnavailable}}));
  }
  auto again = start();
  ASSERT_FALSE(again.ok);
  // The refused start did not reach the worker; the count is still the one request from the first
  // start.
  EXPECT_EQ(worker_->requests, 1);
  // Nothing was lost: the record and the candidate's receipt are as they were.
  EXPECT_EQ(meeting_bytes(), before);
  EXPECT_EQ(meeting_test::read_file(receipt_path), receipt);
}

// While a restoration of the meeting is stored unfinished, a retry neither
// starts nor decides, so the stored restoration can always be carried on.
TEST_F(RetryCommandsTest, StartAndDecideAreBusyWhileARestorationIsUnfinished) {
  auto first = start();
  ASSERT_TRUE(first.ok);
  session_core::operations::TranscriptRestorationRequest request;
  // The restoration has its own operation id, while its meeting, source digest and turn 0 point at
  // this meeting's current transcript.
  request.operation_id = *session_core::uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  request.meeting_id = *session_core::uuid::parse(kMeetingId);
  request.requested_at_epoch_seconds = 1700000000;
  request.source_transcript_sha256 = source_;
  request.source_turn_index = 0;
  auto store = session_core::operation_store::OperationStore::open(
      session_core::storage::StorageRoot::from_canonical(root_.path()));
  ASSERT_TRUE(store);
  // Storing the request through the operation store on the same root leaves it unfinished, and
  // that is the state the retry commands check.
  ASSERT_TRUE(store->write_request(request));
  const std::string before = meeting_bytes();

  const Json busy{{"code", nullptr}, {"message", "Another meeting action is already in progress."}};
  auto started = start();
  ASSERT_FALSE(started.ok);
  EXPECT_EQ(started.value, busy);
  for (const char* decision : {"keep-current", "use-retry"}) {
    auto decided = decide(first.value, decision);
    ASSERT_FALSE(decided.ok);
    EXPECT_EQ(decided.value, busy);
  }
  EXPECT_EQ(worker_->requests, 1);
  EXPECT_EQ(meeting_bytes(), before);
  // The busy refusals leave the facade slot unclaimed.
  EXPECT_FALSE(shell_.facade.is_active());
}

TEST_F(RetryCommandsTest, CommandsRefuseWhileARecordingRuns) {
  // Setting the reducer's capture state to Paused is enough for the commands to refuse. The worker
  // count stays at 0, so the check runs before any request.
  shell_.state.model.lock().value()->reducer.capture = session_core::reducer::CaptureState::Paused;
  auto answer = start();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, (Json{{"code", nullptr}, {"message", "Finish the current recording first."}}));
  EXPECT_EQ(worker_->requests, 0);
}

// A worker that never answers: the request ends at the coordinator's 30 s
// deadline with the supervision text, the worker's process group is gone,
// and the slot is empty for the next request.
TEST(ProcessWorkerPortTest, AWorkerPastItsDeadlineIsStoppedAndTheSlotEmptied) {
  // The slot holds an optional owned child behind a role mutex. The port takes the worker from it,
  // and the test checks that it is emptied.
  desktop::WorkerSlot slot = desktop::make_shared_role_mutex<std::optional<supervision::OwnedChild>>(
      desktop::role::kWorkerProcess);
  session_core::spawn::Command command;
  command.program = MURLO_FAKE_WORKER;
  command.args = {"--on-request=silent"};
  auto child = supervision::OwnedChild::spawn(std::move(command));
  ASSERT_TRUE(child);
  // The request is sent only after the child has reported ready within kReadyTimeout, so the wait
  // measured below belongs to the request and not to startup.
  ASSERT_TRUE(child->wait_ready(supervision::kReadyTimeout, supervision::internal_alpha_operations()));
  // The process group id is read before the child is moved into the slot, because the group is
  // checked after the port has stopped the child.
  const pid_t group = child->process_group_id();
  **slot->lock() = std::move(*child);

  ProcessWorkerPort port(slot);
  const auto started = std::chrono::steady_clock::now();
  // Well-formed 64-character lower-case digests, so the request is shaped correctly and only the
  // silence of the child decides the outcome.
  const std::string digest(64, 'a');
  const Json arguments{{"capture_session_sha256", digest},
                       {"meeting_id", kMeetingId},
                       {"microphone_audio_sha256", digest},
                       {"source_transcript_sha256", digest},
                       {"system_audio_sha256", digest}};
  // The port is given the coordinator's transcript retry timeout, the same deadline the
  // coordinator uses.
  auto failed = port.request_transcript_retry(arguments, desktop::product_coordinator::kTranscriptRetryTimeout);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "worker request exceeded its deadline");
  EXPECT_GE(waited, std::chrono::seconds(30));
  // kill with signal 0 on a negative id sends nothing and only asks whether the group exists. A
  // result of -1 with ESRCH means no process in the group remains.
  EXPECT_EQ(::kill(-group, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE((*slot->lock())->has_value());

  // With the slot now empty, the next request fails at once as unavailable instead of waiting for
  // a deadline.
  auto next = port.request_transcript_retry(arguments, std::chrono::seconds(30));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "worker is unavailable");
}

}  // namespace

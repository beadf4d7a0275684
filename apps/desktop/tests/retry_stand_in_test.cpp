// The transcript retry end to end on a meeting with real speech: the packaged
// stand-in worker, supervised in the main worker slot, transcribes the
// meeting and then answers "transcript.retry" with a second decoding pass;
// the commands run through the real dispatcher and the desktop coordinator.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "meeting_fixture.hpp"
#include "product_coordinator.hpp"
#include "shell_harness.hpp"
#include "transcription_support.hpp"
#include "worker_port.hpp"

namespace {

namespace fs = std::filesystem;
namespace meeting = session_core::meeting;
namespace protocol = session_core::protocol;
namespace supervision = session_core::supervision;
using desktop::Json;
using desktop::product_coordinator::DesktopProductCoordinator;
using desktop::product_coordinator::ProcessWorkerPort;

constexpr std::string_view kMeetingId = "7a2b3c4d-5e6f-4a1b-8c9d-0e1f2a3b4c5d";

struct StandInShell : desktop::testing::ShellHarness {
  StandInShell()
      : ShellHarness(desktop::wired_handlers(), true, nullptr, [](desktop::ApplicationState& state) {
          return std::make_shared<DesktopProductCoordinator>(state);
        }) {}
};

class RetryStandInTest : public ::testing::Test {
 protected:
  RetryStandInTest() : fixture_(root_, std::string(kMeetingId)) {
    fixture_.capture();
    const fs::path scratch = root_.path() / "speech";
    meeting_test::make_dir(scratch);
    const std::string me =
        transcription_test::speech_wav(scratch, "me", "hello world this is the first speaker talking");
    const std::string them = transcription_test::speech_wav(scratch, "them", "the quick brown fox jumps over the lazy dog");
    meeting_test::write_file(fixture_.dir() / "capture/mic.wav", me);
    meeting_test::write_file(fixture_.dir() / "capture/system.wav", them);
    Json list = Json::array();
    list.push_back(meeting_test::receipt_entry("mic.wav", me));
    list.push_back(meeting_test::receipt_entry("system.wav", them));
    fixture_.set_receipt(meeting_test::worker_receipt(list));
    fixture_.record().artifacts.microphone_audio = meeting::ArtifactRef{"capture/mic.wav", meeting_test::sha(me)};
    fixture_.record().artifacts.system_audio = meeting::ArtifactRef{"capture/system.wav", meeting_test::sha(them)};
    save();

    auto& state = shell_.state;
    **state.storage_context->lock() = desktop::StorageContext::from(root_.path(), transcription_test::kResources);
    auto lock = session_core::retention::AppDataWriterLock::acquire(
        session_core::storage::StorageRoot::from_canonical(root_.path()));
    EXPECT_TRUE(lock);
    if (lock) {
      **state.storage_coordination->lock() =
          std::make_shared<session_core::retention::AppDataWriterLock>(std::move(*lock));
    }
    // The stand-in as the main worker, with the bundled speech model.
    **state.worker->lock() = transcription_test::dedicated_worker(
        root_.path(), {"--transcription-engine", "whisper", "--speech-locale", "en-US"});
  }
  ~RetryStandInTest() override {
    if (auto slot = shell_.state.worker->lock(); slot && (*slot)->has_value()) {
      (void)(**slot)->stop_and_wait(supervision::kStopGrace);
      (*slot)->reset();
    }
  }

  void save() { ASSERT_TRUE(meeting::write_meeting(fixture_.dir(), fixture_.record())); }

  // "transcript.create" on the main worker, then the meeting made
  // "transcript-ready" with it, as the transcription queue would.
  std::string transcribe() {
    ProcessWorkerPort port(shell_.state.worker, shell_.state.worker_running);
    auto result = port.request_with_progress(protocol::Operation::TranscriptCreate, Json{{"meeting_id", kMeetingId}},
                                             std::chrono::seconds(300),
                                             [](const protocol::WorkerProgress&) -> std::expected<void, protocol::ProtocolError> {
                                               return {};
                                             });
    EXPECT_TRUE(result && result->ok) << (result ? "ok false" : result.error());
    if (!result || !result->ok) return {};
    const std::string digest = result->artifact_digests.at("transcript");
    fixture_.record().artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + digest + ".json", digest};
    fixture_.record().lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    save();
    return digest;
  }

  Json args(const std::string& source) const { return Json{{"meetingId", kMeetingId}, {"sourceTranscriptSha256", source}}; }

  meeting_test::TempRoot root_;
  meeting_test::FixtureMeeting fixture_;
  StandInShell shell_;
};

TEST_F(RetryStandInTest, TheStandInRetriesFromItsKeptSpeechRegionsAndTheCandidateCanBeAdopted) {
  const std::string source = transcribe();
  ASSERT_FALSE(source.empty());
  // transcript.create kept the speech regions beside the transcript.
  EXPECT_TRUE(fs::exists(fixture_.dir() / "transcript" / (source + ".speech-regions")));

  auto first = shell_.invoke("transcript_retry_start", args(source));
  ASSERT_TRUE(first.ok) << first.value.dump();
  const Json& comparison = first.value;
  const std::string candidate = comparison.at("candidateTranscriptSha256");
  EXPECT_NE(candidate, source);
  EXPECT_TRUE(fs::exists(fixture_.dir() / "transcript" / (candidate + ".json")));
  EXPECT_TRUE(fs::exists(fixture_.dir() / "transcript" / (candidate + ".speech-regions")));
  const Json& diff = comparison.at("diff");
  EXPECT_EQ(diff.at("state"), "computed");
  EXPECT_EQ(diff.at("current").size(), comparison.at("current").at("turns").size());
  EXPECT_EQ(diff.at("candidate").size(), comparison.at("candidate").at("turns").size());
  // The second pass weighs the language model more; on this speech it hears
  // some words otherwise, and the diff marks them.
  std::size_t spans = 0;
  for (const auto& entry : diff.at("candidate")) spans += entry.at("spans").size();
  EXPECT_GT(spans, 0u) << comparison.dump();
  std::string heard;
  for (const auto& turn : comparison.at("candidate").at("turns")) heard += turn.at("text").get<std::string>() + " ";
  EXPECT_NE(heard.find("brown fox"), std::string::npos) << heard;

  // With the worker gone, a second start can only answer from the stored
  // candidate: the worker is not asked again.
  {
    auto slot = shell_.state.worker->lock();
    (void)(**slot)->stop_and_wait(supervision::kStopGrace);
    (*slot)->reset();
  }
  auto second = shell_.invoke("transcript_retry_start", args(source));
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value.at("operationId"), comparison.at("operationId"));

  auto adopted = shell_.invoke("transcript_retry_decide",
                               Json{{"meetingId", kMeetingId},
                                    {"operationId", comparison.at("operationId")},
                                    {"sourceTranscriptSha256", source},
                                    {"candidateTranscriptSha256", candidate},
                                    {"decision", "use-retry"}});
  ASSERT_TRUE(adopted.ok) << adopted.value.dump();
  EXPECT_EQ(adopted.value.at("outcome"), "candidate-promoted");
  auto record = meeting::load_meeting(fixture_.dir());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->artifacts.current_transcript->sha256, candidate);
}

// Speech too long to decode again within the deadline is refused up front:
// the worker answers ok false and stays, and nothing is stored.
TEST_F(RetryStandInTest, AMeetingTooLongToRetryInTimeIsRefusedAndTheWorkerStays) {
  const std::string source = transcribe();
  ASSERT_FALSE(source.empty());
  // The kept regions now say the meeting holds 100 s of speech.
  meeting_test::write_file(fixture_.dir() / "transcript" / (source + ".speech-regions"),
                           R"({"schema":"speech-regions/1","legs":[[[[0,10000]]],[]]})");
  const std::string before = meeting_test::read_file(fixture_.dir() / "meeting.json");
  auto refused = shell_.invoke("transcript_retry_start", args(source));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            (Json{{"code", nullptr}, {"message", "This action is not available right now. Try again."}}));
  EXPECT_FALSE(fs::exists(fixture_.dir() / "transcript-retry"));
  EXPECT_EQ(meeting_test::read_file(fixture_.dir() / "meeting.json"), before);
  EXPECT_TRUE((*shell_.state.worker->lock())->has_value());
}

}  // namespace

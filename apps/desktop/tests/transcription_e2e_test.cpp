// The whole road as a user takes it, once per engine: start-up, a recording
// on a private PulseAudio daemon while flite speech plays in turn into the
// default sink (the other side) and into the microphone feed (the operator),
// stop, and the background executor's transcript: the four phrases' turns in
// the order they were spoken, "Them", "Me", "Them", "Me", each side's two
// phrases at least 8 s apart, and the meeting is "transcript-ready".
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/pulse_daemon.hpp"
#include "meeting.hpp"
#include "transcript_projection.hpp"
#include "transcription_app.hpp"
#include "transcription_support.hpp"

namespace {

using namespace transcription_app;
using capture_common::testing::Feed;
using transcription_test::eventually;
using transcription_test::speaker_words;

constexpr const char* kThemPhrase = "the quick brown fox jumps over the lazy dog";
constexpr const char* kMePhrase = "hello world this is a test of the meeting recorder";
constexpr const char* kThemAgain = "please send the report to the whole team";
constexpr const char* kMeAgain = "thursday works for me";
// Every turn is played padded with silence to this length, so each side's
// second turn starts at least 8 s after its first, the other side's turn
// between them.
constexpr double kTurnSeconds = 4.0;

Json start_body() {
  return {{"retentionDays", 7},
          {"attestation", {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}}},
          {"journeyTiming", {{"t0EpochMs", 1}, {"t1EpochMs", 2}, {"t2EpochMs", 3}}}};
}

// The phrase spoken by flite, then silence up to kTurnSeconds.
std::string flite(const fs::path& dir, const std::string& name, const char* text) {
  const std::string raw = (dir / (name + "-speech.wav")).string();
  const std::string out = (dir / (name + ".wav")).string();
  const std::string command = std::string("flite -voice awb -t '") + text + "' -o '" + raw + "' && sox -D '" +
                              raw + "' '" + out + "' pad 0 " + std::to_string(kTurnSeconds) + " trim 0 " +
                              std::to_string(kTurnSeconds);
  EXPECT_EQ(std::system(command.c_str()), 0) << "flite and sox are required";
  return out;
}

// PULSE_SERVER for the capture helper the application starts.
struct ServerEnvironment {
  explicit ServerEnvironment(const std::string& server) { ::setenv("PULSE_SERVER", server.c_str(), 1); }
  ~ServerEnvironment() { ::unsetenv("PULSE_SERVER"); }
};

// Records one meeting through the commands; its id, or empty on failure.
std::string record(capture_common::testing::PulseDaemon& pulse, App& app, const fs::path& scratch) {
  const std::string them = flite(scratch, "them", kThemPhrase);
  const std::string me = flite(scratch, "me", kMePhrase);
  const std::string them_again = flite(scratch, "them-again", kThemAgain);
  const std::string me_again = flite(scratch, "me-again", kMeAgain);

  auto [started, answer] = app.call("start_meeting", start_body());
  EXPECT_TRUE(started) << answer.dump();
  if (!started || !eventually([&] { return app.snapshot()["capture"] == "recording"; }, 30s)) {
    ADD_FAILURE() << app.snapshot().dump();
    return {};
  }
  const std::string meeting_id = app.snapshot()["meeting_id"].get<std::string>();

  EXPECT_TRUE(pulse.play(Feed::SystemAudio, them, 20s));
  EXPECT_TRUE(pulse.play(Feed::Microphone, me, 20s));
  EXPECT_TRUE(pulse.play(Feed::SystemAudio, them_again, 20s));
  EXPECT_TRUE(pulse.play(Feed::Microphone, me_again, 20s));
  // A null sink renders in blocks of up to two seconds: leave them time to arrive.
  std::this_thread::sleep_for(2500ms);
  auto [stopped, stop_answer] = app.call("stop_meeting");
  EXPECT_TRUE(stopped) << stop_answer.dump();
  return stopped ? meeting_id : std::string();
}

void record_and_transcribe(capture_common::testing::PulseDaemon& pulse, App& app, const fs::path& scratch,
                           const fs::path& data) {
  const std::string meeting_id = record(pulse, app, scratch);
  ASSERT_FALSE(meeting_id.empty());

  const fs::path meeting_dir = fs::canonical(data) / "meetings" / meeting_id;
  std::optional<session_core::meeting::MeetingRecord> record;
  ASSERT_TRUE(eventually(
      [&] {
        auto loaded = session_core::meeting::load_meeting(meeting_dir);
        if (!loaded || loaded->lifecycle != session_core::meeting::MeetingLifecycle::TranscriptReady) return false;
        record = *loaded;
        return true;
      },
      90s))
      << app.snapshot().dump();
  ASSERT_TRUE(record->artifacts.current_transcript);
  auto projection = desktop::load_transcript_projection_with_corrections(meeting_dir, meeting_id,
                                                                         *record->artifacts.current_transcript, true);
  ASSERT_TRUE(projection) << projection.error();
  const std::string them_words = speaker_words(projection->turns, "Them");
  const std::string me_words = speaker_words(projection->turns, "Me");
  for (const char* word : {"quick", "brown", "fox", "lazy", "dog"}) {
    EXPECT_NE(them_words.find(word), std::string::npos) << word << " in Them: " << them_words;
  }
  for (const char* word : {"hello", "world", "test", "meeting"}) {
    EXPECT_NE(me_words.find(word), std::string::npos) << word << " in Me: " << me_words;
  }
  EXPECT_EQ(me_words.find("fox"), std::string::npos) << me_words;
  EXPECT_EQ(them_words.find("hello"), std::string::npos) << them_words;

  // The turns in time order, each side's two kept apart: no turn takes in
  // the other side's turn that came between. A side's words may come as more
  // than one turn in a row (a turn is an utterance, and a loaded machine can
  // leave a pause inside a played phrase), so the order is that of the runs
  // of one side's turns. A withheld turn shows neither words nor side (a
  // sliver of a phrase cut off by such a pause can be quiet enough for the
  // gate), so it belongs to no run.
  std::string order;
  std::vector<std::string> texts;
  std::string turns;
  std::optional<std::string> previous;
  for (const auto& turn : projection->turns) {
    const std::string speaker = turn.withheld ? "withheld" : turn.source_speaker.value_or("?");
    turns += speaker + " [" + std::to_string(turn.start) + ", " + std::to_string(turn.end) + "] " + turn.text + "\n";
    if (turn.withheld) continue;
    if (speaker != previous) {
      order += speaker + " ";
      texts.emplace_back();
      previous = speaker;
    }
    texts.back() += turn.text + " ";
  }
  ASSERT_EQ(order, "Them Me Them Me ") << turns;
  EXPECT_NE(texts[0].find("fox"), std::string::npos) << turns;
  EXPECT_NE(texts[1].find("hello"), std::string::npos) << turns;
  EXPECT_NE(texts[2].find("team"), std::string::npos) << turns;
  EXPECT_NE(texts[3].find("thursday"), std::string::npos) << turns;
}

TEST(TranscriptionEndToEnd, AppleSpeechTranscribesARecordedMeeting) {
  MURLO_START_PULSE_DAEMON(pulse);
  ServerEnvironment env(pulse.server());
  Scratch scratch;
  install_speech_assets(scratch.path());
  const fs::path data = scratch.path() / "data";
  App app(data, kGenerated);
  const Json snap = app.start();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  // No stored choice, no installed model, Apple speech ready: it runs.
  ASSERT_EQ(option_value(app.worker_cmdline(true), "--transcription-engine"), "apple-native");
  record_and_transcribe(pulse, app, scratch.path(), data);
}

TEST(TranscriptionEndToEnd, WhisperTranscribesARecordedMeeting) {
  MURLO_START_PULSE_DAEMON(pulse);
  ServerEnvironment env(pulse.server());
  Scratch scratch;
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1), 0);
  const auto [resources, data] = workspace_with_fixture_model(scratch.path());
  App app(data, resources);
  const Json snap = app.start();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  ASSERT_EQ(snap["transcriptionEngine"]["selected"], "whisper");
  record_and_transcribe(pulse, app, scratch.path(), data);
}

// True when `pid` is the dedicated transcription worker of the application
// using `data`: the worker process started without an engine option (whisper).
bool is_dedicated_worker(pid_t pid, const fs::path& data) {
  const std::vector<std::string> argv = desktop_test_support::process_cmdline(pid);
  return option_value(argv, "-m") == "worker.main" &&
         option_value(argv, "--app-data-root") == fs::canonical(data).string() &&
         !option_value(argv, "--transcription-engine");
}

TEST(TranscriptionEndToEnd, AWorkerKilledMidRequestLeavesItForTheNextStart) {
  MURLO_START_PULSE_DAEMON(pulse);
  ServerEnvironment env(pulse.server());
  Scratch scratch;
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1), 0);
  const fs::path resources = resources_with_fixture_catalog(scratch.path() / "resources");
  // While `hold` exists, the worker process that takes a transcription names
  // itself in `entered` and then waits, so the kill below always lands inside
  // the request, on the process that holds it.
  const fs::path hold = scratch.path() / "hold";
  const fs::path entered = scratch.path() / "entered";
  replace_file(hold, "");
  desktop_test_support::hold_worker_at(resources, "worker/operations/transcript_create.py", "        progress()\n",
                                       hold, entered);
  ASSERT_FALSE(HasFailure());
  const fs::path data = scratch.path() / "data";
  install_fixture_model(data, resources);
  const transcription_test::RootAt root{fs::canonical(data)};
  auto queue_item = [&] {
    auto found = session_core::transcription_queue::TranscriptionQueue(
                     session_core::storage::StorageRoot::from_canonical(root.path))
                     .discover();
    return found && found->items.size() == 1 ? std::optional(found->items[0]) : std::nullopt;
  };
  {
    App app(data, resources);
    ASSERT_EQ(app.start()["startup"], "ready");
    const std::string meeting_id = record(pulse, app, scratch.path());
    ASSERT_FALSE(meeting_id.empty());
    // The executor queues the captured meeting and claims it for the worker.
    ASSERT_TRUE(eventually([&] { return transcription_test::claim_count(root, meeting_id) == 1; },
                                               30s));
    ASSERT_TRUE(eventually([&] { return fs::exists(entered); }, 60s));
    const pid_t worker = static_cast<pid_t>(std::stol(read_file(entered)));
    ASSERT_TRUE(is_dedicated_worker(worker, data)) << worker;
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      auto item = queue_item();
      return item && !item->live_claim && !item->terminal && !item->commit;
    }, 60s)) << "the claim was not released after the worker " << worker << " was killed";
    // No worker until the next start: the request is not claimed again.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(transcription_test::claim_count(root, meeting_id), 1u);
  }
  // The application starts again: the same request is transcribed.
  fs::remove(hold);
  const std::string meeting_id = queue_item()->request.meeting_id;
  App again(data, resources);
  ASSERT_EQ(again.start()["startup"], "ready");
  ASSERT_TRUE(eventually([&] {
    auto item = queue_item();
    return item && item->commit;
  }, 60s));
  EXPECT_EQ(transcription_test::claim_count(root, meeting_id), 2u);
  auto stored = session_core::meeting::load_meeting(root.meeting_dir(meeting_id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lifecycle, session_core::meeting::MeetingLifecycle::TranscriptReady);
}

}  // namespace

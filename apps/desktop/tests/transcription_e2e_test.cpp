// The whole road as a user takes it, once per engine: start-up, a recording
// on a private PulseAudio daemon while flite speech plays into the default
// sink (the other side) and into the microphone feed (the operator), stop,
// and the background executor's transcript: "Them" turns hold the first
// phrase, "Me" turns the second, and the meeting is "transcript-ready".
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/testing/pulse_daemon.hpp"
#include "meeting.hpp"
#include "transcript_projection.hpp"
#include "transcription_app.hpp"

namespace {

using namespace transcription_app;
using capture_common::testing::Feed;

constexpr const char* kThemPhrase = "the quick brown fox jumps over the lazy dog";
constexpr const char* kMePhrase = "hello world this is a test of the meeting recorder";

Json start_body() {
  return {{"retentionDays", 7},
          {"attestation", {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}}},
          {"journeyTiming", {{"t0EpochMs", 1}, {"t1EpochMs", 2}, {"t2EpochMs", 3}}}};
}

std::string flite(const fs::path& dir, const std::string& name, const char* text) {
  const std::string out = (dir / (name + ".wav")).string();
  const std::string command = std::string("flite -voice awb -t '") + text + "' -o '" + out + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << "flite is required";
  return out;
}

std::string words_of(const std::vector<desktop::TranscriptTurn>& turns, std::string_view speaker) {
  std::string text;
  for (const auto& turn : turns) {
    if (turn.source_speaker == speaker) text += turn.text + " ";
  }
  return text;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// PULSE_SERVER for the capture helper the application starts.
struct ServerEnvironment {
  explicit ServerEnvironment(const std::string& server) { ::setenv("PULSE_SERVER", server.c_str(), 1); }
  ~ServerEnvironment() { ::unsetenv("PULSE_SERVER"); }
};

void record_and_transcribe(capture_common::testing::PulseDaemon& pulse, App& app, const fs::path& scratch,
                           const fs::path& data) {
  const std::string them = flite(scratch, "them", kThemPhrase);
  const std::string me = flite(scratch, "me", kMePhrase);

  auto [started, answer] = app.call("start_meeting", start_body());
  ASSERT_TRUE(started) << answer.dump();
  ASSERT_TRUE(wait_for([&] { return app.snapshot()["capture"] == "recording"; }, 30s)) << app.snapshot().dump();
  const std::string meeting_id = app.snapshot()["meeting_id"].get<std::string>();

  ASSERT_TRUE(pulse.play(Feed::SystemAudio, them, 20s));
  ASSERT_TRUE(pulse.play(Feed::Microphone, me, 20s));
  // A null sink renders in blocks of up to two seconds: leave them time to arrive.
  std::this_thread::sleep_for(2500ms);
  auto [stopped, stop_answer] = app.call("stop_meeting");
  ASSERT_TRUE(stopped) << stop_answer.dump();

  const fs::path meeting_dir = fs::canonical(data) / "meetings" / meeting_id;
  std::optional<session_core::meeting::MeetingRecord> record;
  ASSERT_TRUE(wait_for(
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
  const std::string them_words = words_of(projection->turns, "Them");
  const std::string me_words = words_of(projection->turns, "Me");
  for (const char* word : {"quick", "brown", "fox", "lazy", "dog"}) {
    EXPECT_NE(them_words.find(word), std::string::npos) << word << " in Them: " << them_words;
  }
  for (const char* word : {"hello", "world", "test", "meeting"}) {
    EXPECT_NE(me_words.find(word), std::string::npos) << word << " in Me: " << me_words;
  }
  EXPECT_EQ(me_words.find("fox"), std::string::npos) << me_words;
  EXPECT_EQ(them_words.find("hello"), std::string::npos) << them_words;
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
  const fs::path resources = resources_with_fixture_catalog(scratch.path() / "resources");
  const fs::path data = scratch.path() / "data";
  install_fixture_model(data, resources);
  App app(data, resources);
  const Json snap = app.start();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  ASSERT_EQ(snap["transcriptionEngine"]["selected"], "whisper");
  record_and_transcribe(pulse, app, scratch.path(), data);
}

}  // namespace

// Speaker analysis as a user reaches it: start-up, a meeting recorded on a
// private PulseAudio daemon while a conversation of two flite voices plays
// into the microphone feed, the background transcript, then Analyze
// speakers through the dispatcher on the packaged worker and drumlin.
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "common/testing/pulse_daemon.hpp"
#include "meeting.hpp"
#include "nemotron_model.hpp"
#include "queue_fixture.hpp"
#include "speaker_suggestion.hpp"
#include "transcript_projection.hpp"

namespace {

namespace fs = std::filesystem;
namespace meeting = session_core::meeting;
using capture_common::testing::Feed;
using desktop_test_support::read_file;
using session_core::json::Json;
using namespace std::chrono_literals;

// Both paths come from build-time definitions: the test resources directory and the drumlin
// parameters file.
const fs::path kResources = MURLO_TEST_RESOURCE_DIR;
const fs::path kParameters = MURLO_DRUMLIN_PARAMETERS;

// Points PulseAudio clients started by this test at the private daemon, overwriting any existing
// value, and removes the variable when the test ends.
struct ServerEnvironment {
  explicit ServerEnvironment(const std::string& server) { ::setenv("PULSE_SERVER", server.c_str(), 1); }
  ~ServerEnvironment() { ::unsetenv("PULSE_SERVER"); }
};

// Polls every 50 ms until the bound, then checks once more, so a condition that turns true near
// the deadline still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Two flite voices taking turns, a second of silence after each sentence.
std::string conversation(const fs::path& dir) {
  // Two flite voices alternate over four sentences, which gives the analysis two distinct
  // speakers.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"awb", "the quarterly numbers are ready and the budget looks fine for the next release"},
      {"slt", "thank you, I have a question about the schedule for the design review next week"},
      {"awb", "we can move the design review to thursday if the team agrees with that plan"},
      {"slt", "thursday works for me, and I will send the notes to everyone after the meeting"},
  };
  const std::string gap = (dir / "gap.wav").string();
  std::string join = "sox -D";
  // Makes one second of 16 kHz mono 16-bit silence with dither off. EXPECT_EQ lets the test
  // continue so the missing tool is reported.
  EXPECT_EQ(std::system(("sox -D -n -r 16000 -c 1 -b 16 '" + gap + "' trim 0 1").c_str()), 0) << "sox is required";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string raw = (dir / ("raw" + std::to_string(i) + ".wav")).string();
    const std::string part = (dir / ("part" + std::to_string(i) + ".wav")).string();
    EXPECT_EQ(std::system(("flite -voice " + lines[i].first + " -t '" + lines[i].second + "' -o '" + raw + "'").c_str()), 0)
        << "flite is required";
    // Converts each synthesized sentence to the same 16 kHz mono 16-bit signed format so sox can
    // join the parts.
    EXPECT_EQ(std::system(("sox -D '" + raw + "' -r 16000 -c 1 -b 16 -e signed-integer '" + part + "'").c_str()), 0);
    // The join command grows as part0 gap part1 gap ..., so a second of silence follows every
    // sentence.
    join += " '" + part + "' '" + gap + "'";
  }
  const std::string out = (dir / "conversation.wav").string();
  EXPECT_EQ(std::system((join + " '" + out + "'").c_str()), 0);
  return out;
}

TEST(SpeakerAnalysisEndToEnd, ARecordedConversationOfTwoVoicesGivesTwoClusters) {
  MURLO_START_PULSE_DAEMON(pulse);
  ServerEnvironment env(pulse.server());
  // The scratch directory sits beside the resources, and the speech assets are copied into it
  // before the app starts.
  desktop_test_support::ScratchDir scratch(kResources.parent_path() / "speaker-analysis-scratch");
  desktop_test_support::install_speech_assets(kResources, scratch.path());
  const fs::path data = scratch.path() / "data";
  desktop_test_support::DesktopApp app(data, kResources, 300s);
  const Json snap = app.start();
  // Recording is only attempted once start-up reports ready.
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  const std::string speech = conversation(scratch.path());

  // Record: the conversation is the operator's microphone.
  auto [started, answer] = app.call(
      "start_meeting",
      {{"retentionDays", 7},
       {"attestation", {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}}},
       {"journeyTiming", {{"t0EpochMs", 1}, {"t1EpochMs", 2}, {"t2EpochMs", 3}}}});
  ASSERT_TRUE(started) << answer.dump();
  // Capture starts asynchronously after the call returns, so the test waits up to 30 s for the
  // snapshot to say recording.
  ASSERT_TRUE(eventually([&] { return app.snapshot()["capture"] == "recording"; }, 30s)) << app.snapshot().dump();
  const std::string id = app.snapshot()["meeting_id"].get<std::string>();
  // The conversation is played into the microphone feed of the private daemon, allowing up to 60
  // s.
  ASSERT_TRUE(pulse.play(Feed::Microphone, speech, 60s));
  // A null sink renders in blocks of up to two seconds: leave them time to arrive.
  std::this_thread::sleep_for(2500ms);
  auto [stopped, stop_answer] = app.call("stop_meeting");
  ASSERT_TRUE(stopped) << stop_answer.dump();

  const fs::path root = fs::canonical(data);
  const fs::path dir = root / "meetings" / id;
  std::optional<meeting::MeetingRecord> record;
  // The transcript is produced in the background after stop, so the test waits up to 120 s for
  // TranscriptReady. It keeps that record for its transcript digest.
  ASSERT_TRUE(eventually(
      [&] {
        auto loaded = meeting::load_meeting(dir);
        if (!loaded || loaded->lifecycle != meeting::MeetingLifecycle::TranscriptReady) return false;
        record = *loaded;
        return true;
      },
      120s))
      << app.snapshot().dump();

  // The model as a finished download leaves it.
  const fs::path model = root / "models/diarizer.d" / std::string(desktop::kNemotronModelId) /
                         std::string(desktop::kNemotronRevision);
  // Creates each directory level in turn down to the revision directory.
  for (const fs::path& d : {root / "models/diarizer.d", root / "models/diarizer.d" / std::string(desktop::kNemotronModelId), model}) {
    queue_test::make_dir(d);
  }
  // The parameters file and the install receipt together make the model appear installed, and the
  // settings call must then report ready.
  queue_test::write_file(model / std::string(desktop::kNemotronFileName), read_file(kParameters));
  queue_test::write_file(model / "model-install.json", desktop::nemotron_receipt_bytes());
  auto [settings_ok, settings] = app.call("nemotron_model_settings");
  ASSERT_EQ(settings["state"], "ready") << settings.dump();

  // The request names the transcript by its sha256, binding the analysis to that exact transcript.
  const std::string transcript = record->artifacts.current_transcript->sha256;
  auto [ok, analyzed] =
      app.call("analyze_speakers", {{"request", {{"meetingId", id}, {"sourceTranscriptSha256", transcript}}}});
  ASSERT_TRUE(ok) << analyzed.dump();
  EXPECT_EQ(analyzed["message"], "Anonymous speaker suggestions are ready for review.");

  std::vector<fs::path> sets;
  // Exactly one suggestion set must be written for the single analysis.
  for (const auto& entry : fs::directory_iterator(dir / "speaker-suggestions")) sets.push_back(entry.path());
  ASSERT_EQ(sets.size(), 1u);
  const Json stored = session_core::json::parse_strict(read_file(sets.front())).value();
  // The stored set must report two anonymous clusters, one per voice.
  EXPECT_EQ(stored["anonymous_cluster_count"], 2) << stored.dump();

  // The suggestions are read back through the preview projection bound to the current transcript,
  // as the user would see them.
  auto shown = desktop::load_bound_preview_transcript_projection(
      session_core::storage::StorageRoot::from_canonical(root), id, *record->artifacts.current_transcript);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(shown->speaker_suggestions.state, desktop::speaker_suggestion::SuggestionsRead::State::ReviewRequired)
      << shown->speaker_suggestions.message;
  std::set<std::string> heard;
  // The union of the cluster labels across all turns must be exactly the two clusters.
  for (const auto& turn : shown->speaker_suggestions.suggestion.turns) heard.insert(turn.clusters.begin(), turn.clusters.end());
  EXPECT_EQ(heard, (std::set<std::string>{"cluster-1", "cluster-2"}));

  // No temporary worker outlives the command.
  std::size_t speaker_workers = 0;
  // Only numeric /proc entries are processes. Each one whose command line holds both
  // --speaker-only and this root counts as a leftover worker, with the bool adding 0 or 1.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto line = desktop_test_support::process_cmdline(std::stoi(name));
    speaker_workers += std::find(line.begin(), line.end(), "--speaker-only") != line.end() &&
                       std::find(line.begin(), line.end(), root.string()) != line.end();
  }
  EXPECT_EQ(speaker_workers, 0u);
}

}  // namespace

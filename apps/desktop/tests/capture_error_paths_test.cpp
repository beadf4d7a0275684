// The capture task's failures that only a helper breaking its protocol, or a
// recording of a day, can bring about: the application after a real start-up
// against the packaged resources, with the capture helper on scripted legs
// that withholds, holds back or rewrites its events as each case says, and a
// capture clock the test moves by hand. Each case ends with the meeting's
// state, the diagnostic, the user's sentence and the audio left on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "app_test_support.hpp"
#include "capture_app.hpp"
#include "capture_task.hpp"
#include "capture_test_clock.hpp"
#include "digest.hpp"
#include "meeting.hpp"
#include "spawn.hpp"
#include "startup.hpp"
#include "transcription_queue.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace meeting = session_core::meeting;
using namespace std::chrono_literals;
using desktop::testing::ManualCaptureClock;
using session_core::json::Json;

using desktop_test_support::generated_resources;
using desktop_test_support::read_file;
using desktop_test_support::start_body;
using App = desktop_test_support::CaptureApp;

// One recorded sample at 16 kHz.
constexpr std::chrono::nanoseconds kOneSample{62'500};

// Waits until the file exists; false after `bound`.
bool wait_for_file(const fs::path& path, std::chrono::seconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What a case's script drives: the application, the clock, the meeting and
// the hold of the event script ("<hold>.held" appears when the helper's event
// is held back, "<hold>.release" lets it go, "<hold>.sent" follows).
struct Drive {
  App& app;
  ManualCaptureClock& clock;
  fs::path meeting_dir;
  fs::path hold;

  void held() { ASSERT_TRUE(wait_for_file(hold.string() + ".held")) << "the helper's event never came"; }
  void release() {
    std::ofstream(hold.string() + ".release") << "go";
    ASSERT_TRUE(wait_for_file(hold.string() + ".sent"));
  }
  // The task's next clock reading waits; true once it does.
  void stop_task_at_next_reading() {
    clock.arm_gate();
    ASSERT_TRUE(clock.wait_at_gate(30000ms)) << "the capture task never read its clock";
  }
  // Lets the task's stopped reading go on and stops its next one.
  void stop_task_at_the_reading_after() {
    clock.pass_gate();
    ASSERT_TRUE(clock.wait_at_gate(30000ms)) << "the capture task never read its clock again";
  }
  // The acknowledgement reaches a task stopped at its pending-change check;
  // the task takes it (its pause begins at the second reading), stops, and
  // the pause closes at the third reading, two seconds later.
  void acknowledge_then_stop_two_seconds_later() {
    release();
    stop_task_at_the_reading_after();
    stop_task_at_the_reading_after();
    clock.advance(2s);
    clock.open_gate();
  }
  // Until the helper has written audio past the header of both legs.
  void audio_on_both_legs() { ASSERT_TRUE(desktop_test_support::wait_for_audio_on_both_legs(meeting_dir, 30s)); }
};

// The audio a case leaves in the meeting's capture directory.
enum class Audio {
  None,     // no leg holds a sample
  Partial,  // both legs hold samples, still under their partial names (Stop was never sent)
  Final,    // both legs hold samples under their final names
};

struct Case {
  const char* name;
  std::string events;  // the helper's event script; "<hold>" stands for the hold's path
  std::function<void(Drive&)> drive;
  // The outcome. No code: the recording was committed and queued.
  std::string capture;
  std::string startup;
  std::optional<std::string> code;
  std::string detail;
  std::optional<std::string> sentence;
  meeting::MeetingLifecycle lifecycle;
  Audio audio;
  // Of a committed meeting: the recorded samples and the pause spans the
  // worker was given (capture/session.json).
  std::uint64_t elapsed = 0;
  Json pauses = nullptr;
};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), with);
  return text;
}

// The (code, detail) of every diagnostic written.
std::vector<std::pair<std::string, std::string>> diagnostics(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string text = read_file(entry.path());
    const auto code_end = text.find('\n');
    const auto detail_end = text.find('\n', code_end + 1);
    found.emplace_back(text.substr(5, code_end - 5), text.substr(code_end + 8, detail_end - code_end - 8));
  }
  return found;
}

bool holds_samples(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return !error && size > 44;
}

Audio audio_left(const fs::path& capture_dir) {
  const bool final_legs = holds_samples(capture_dir / "mic.wav") && holds_samples(capture_dir / "system.wav");
  const bool partial_legs =
      holds_samples(capture_dir / ".mic.wav.partial") && holds_samples(capture_dir / ".system.wav.partial");
  if (final_legs && !fs::exists(capture_dir / ".mic.wav.partial")) return Audio::Final;
  if (partial_legs && !fs::exists(capture_dir / "mic.wav")) return Audio::Partial;
  for (const auto& entry : fs::directory_iterator(capture_dir)) {
    if (holds_samples(entry.path())) return static_cast<Audio>(-1);  // anything else: reported as a mismatch
  }
  return Audio::None;
}

const char* audio_name(Audio audio) {
  switch (audio) {
    case Audio::None: return "none";
    case Audio::Partial: return "partial";
    case Audio::Final: return "final";
  }
  return "a mixture";
}

std::string finalized(std::uint64_t mic, std::optional<std::uint64_t> system) {
  std::string legs = R"({"mic":{"samples":)" + std::to_string(mic) + "}";
  if (system) legs += R"(,"system":{"samples":)" + std::to_string(*system) + "}";
  return R"({"schema":"capture-event/1","event":"finalized","legs":)" + legs + "}}";
}

class CaptureErrorPaths : public desktop_test_support::CaptureAppTest {
 protected:
  void SetUp() override {
    CaptureAppTest::SetUp();
    if (HasFatalFailure()) return;
    resources_ = scripted_resources();
  }
  void TearDown() override {
    ::unsetenv("TAPWELL_SCRIPT_EVENTS");
    ::unsetenv("TAPWELL_SCRIPT_MIC");
    ::unsetenv("TAPWELL_SCRIPT_SYSTEM");
  }

  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    const fs::path data = scratch_ / "data";
    const fs::path hold = scratch_ / "hold";
    std::error_code ignored;
    fs::remove_all(data, ignored);
    for (const char* suffix : {".held", ".release", ".sent"}) fs::remove(hold.string() + suffix, ignored);
    ASSERT_EQ(::setenv("TAPWELL_SCRIPT_EVENTS", replaced(c.events, "<hold>", hold.string()).c_str(), 1), 0);
    ASSERT_EQ(::setenv("TAPWELL_SCRIPT_MIC", "stream=640", 1), 0);
    ASSERT_EQ(::setenv("TAPWELL_SCRIPT_SYSTEM", "stream=640", 1), 0);

    auto clock = std::make_shared<ManualCaptureClock>();
    auto app = std::make_unique<App>(data, resources_);
    app->state.capture_clock = clock;
    ASSERT_EQ(app->start()["startup"], "ready");
    auto [started, armed] = app->call("start_meeting", start_body());
    ASSERT_TRUE(started) << armed.dump();
    const std::string id = armed["meeting_id"].get<std::string>();
    const fs::path root = (*app->state.storage_context->lock())->value().storage_root;
    const fs::path dir = root / "meetings" / id;
    {
      Drive drive{*app, *clock, dir, hold};
      c.drive(drive);
      // Whatever the script did, the task is not left waiting at the gate.
      clock->open_gate();
    }
    ASSERT_TRUE(wait_for_capture_tasks(60s));

    const Json snap = app->snapshot();
    EXPECT_EQ(snap["capture"], c.capture) << snap.dump();
    EXPECT_EQ(snap["startup"], c.startup);
    EXPECT_EQ(snap["error"], c.sentence ? Json(*c.sentence) : Json(nullptr));
    const auto written = diagnostics(root / "diagnostics");
    if (c.code) {
      ASSERT_EQ(written.size(), 1u) << written.size() << " diagnostics";
      EXPECT_EQ(written[0].first, *c.code);
      EXPECT_EQ(written[0].second, c.detail);
    } else {
      EXPECT_TRUE(written.empty()) << written[0].first << ": " << written[0].second;
    }
    auto record = meeting::load_meeting(dir);
    ASSERT_TRUE(record) << meeting::display(record.error());
    EXPECT_EQ(record->lifecycle, c.lifecycle);
    // Audio is retained (and counts for the retention) from the commit on.
    EXPECT_EQ(record->retention.state, c.code ? meeting::AudioState::NeverCreated : meeting::AudioState::Retained);
    const Audio left = audio_left(dir / "capture");
    EXPECT_EQ(left, c.audio) << "audio left: " << audio_name(left) << ", expected " << audio_name(c.audio);

    session_core::transcription_queue::TranscriptionQueue queue(
        session_core::storage::StorageRoot::from_canonical(root));
    auto discovered = queue.discover();
    ASSERT_TRUE(discovered);
    EXPECT_EQ(discovered->items.size(), c.code ? 0u : 1u);
    if (!c.code) {
      EXPECT_TRUE(meeting::verify_record_artifacts(dir, *record));
      ASSERT_TRUE(fs::is_regular_file(dir / "capture/session.json"));
      const Json session = Json::parse(read_file(dir / "capture/session.json"));
      EXPECT_EQ(session["health"]["capture_elapsed_samples"], c.elapsed);
      EXPECT_EQ(session["pauses"], c.pauses);
    }
  }

  fs::path resources_;
};

Json one_span(std::uint64_t paused_at, std::uint64_t resumed_at) {
  return {{"schema", "capture-pauses/1"},
          {"spans", Json::array({{{"paused_at_samples", paused_at}, {"resumed_at_samples", resumed_at}}})}};
}

constexpr const char* kPauseTimeoutDetail = "capture helper did not confirm the pause change";
constexpr const char* kPauseTimeoutSentence = "The recording did not confirm the pause. Nothing was marked complete.";

// A pause or resume the helper never confirms ends the recording 20 s (on the
// task's clock) after it was asked for, a Stop pressed meanwhile included; a
// confirmation that comes after Stop was pressed does not pause the meeting,
// and its pause closes where the recording stopped.
TEST_F(CaptureErrorPaths, PauseChangesTheHelperConfirmsLateOrNever) {
  ASSERT_FALSE(resources_.empty());
  const Case cases[] = {
      {"pause never confirmed", "hold suspended <hold>",
       [](Drive& d) {
         d.app.wait_for_capture("recording");
         d.audio_on_both_legs();
         d.app.command("pause_meeting", "recording");
         d.held();
         d.clock.advance(20s);
       },
       "recovered-interrupted", "diagnostic-written", "capture_pause_change_timeout", kPauseTimeoutDetail,
       kPauseTimeoutSentence, meeting::MeetingLifecycle::Incomplete, Audio::Partial},
      {"resume never confirmed", "hold resumed <hold>",
       [](Drive& d) {
         d.app.wait_for_capture("recording");
         d.audio_on_both_legs();
         d.app.command("pause_meeting", "recording");
         d.app.wait_for_capture("paused");
         d.app.command("resume_meeting", "paused");
         d.held();
         d.clock.advance(20s);
       },
       "recovered-interrupted", "diagnostic-written", "capture_pause_change_timeout", kPauseTimeoutDetail,
       kPauseTimeoutSentence, meeting::MeetingLifecycle::Incomplete, Audio::Partial},
      {"pause never confirmed, Stop pressed meanwhile", "hold suspended <hold>",
       [](Drive& d) {
         d.app.wait_for_capture("recording");
         d.audio_on_both_legs();
         d.app.command("pause_meeting", "recording");
         d.held();
         d.app.command("stop_meeting", "stopping");
         d.clock.advance(20s);
       },
       "recovered-interrupted", "diagnostic-written", "capture_pause_change_timeout", kPauseTimeoutDetail,
       kPauseTimeoutSentence, meeting::MeetingLifecycle::Incomplete, Audio::Partial},
      {"pause confirmed after the task took Stop", "hold suspended <hold>",
       [](Drive& d) {
         d.app.wait_for_capture("recording");
         d.audio_on_both_legs();
         d.clock.advance(1s);
         d.app.command("pause_meeting", "recording");
         d.held();
         d.app.command("stop_meeting", "stopping");
         // The second reading comes from a pass that polled its commands after Stop was sent.
         d.stop_task_at_next_reading();
         d.clock.open_gate();
         d.stop_task_at_next_reading();
         d.acknowledge_then_stop_two_seconds_later();
       },
       "idle", "ready", std::nullopt, "", std::nullopt, meeting::MeetingLifecycle::Captured, Audio::Final, 16000,
       one_span(16000, 48000)},
      {"pause confirmed as Stop is pressed, before the task took it", "hold suspended <hold>",
       [](Drive& d) {
         d.app.wait_for_capture("recording");
         d.audio_on_both_legs();
         d.clock.advance(1s);
         d.app.command("pause_meeting", "recording");
         d.held();
         // The task has polled its commands for this pass; Stop comes next,
         // and then the confirmation, before its next poll.
         d.stop_task_at_next_reading();
         d.app.command("stop_meeting", "stopping");
         d.acknowledge_then_stop_two_seconds_later();
       },
       "idle", "ready", std::nullopt, "", std::nullopt, meeting::MeetingLifecycle::Captured, Audio::Final, 16000,
       one_span(16000, 48000)},
  };
  for (const auto& c : cases) run(c);
}

constexpr const char* kFinalizeSentence = "Both audio files could not be finalized.";
constexpr const char* kFinalizeInvalidDetail = "capture helper did not return a valid finalized event";
constexpr const char* kStalledSentence =
    "Recording stopped because the microphone stopped sending audio. Check your microphone connection. Nothing was "
    "marked complete.";

// Records a second of the task's clock, then stops.
void record_then_stop(Drive& d) {
  d.app.wait_for_capture("recording");
  d.audio_on_both_legs();
  d.clock.advance(1s);
  d.app.command("stop_meeting", "stopping");
}

// What the helper says first, and what it says for Stop: anything but a
// clean "finalized" with both legs and counts from 1 to 24 hours of samples
// ends the recording, and the audio stays where the helper left it.
TEST_F(CaptureErrorPaths, TheHelpersFirstAndLastEventsAreChecked) {
  ASSERT_FALSE(resources_.empty());
  const Case cases[] = {
      {"not paused at first", R"(replace paused {"schema":"capture-event/1","event":"suspended"})",
       [](Drive&) {}, "recovered-interrupted", "ready", "capture_helper_bad_pause",
       "capture helper did not begin in paused state", "The audio helper did not start safely.",
       meeting::MeetingLifecycle::RecoveredInterrupted, Audio::None},
      {"finalized garbled", "replace finalized {\"schema\":\"capture-event/1\",\"event\":\"finali", record_then_stop,
       "recovered-interrupted", "diagnostic-written", "capture_finalize_event_failed",
       "capture helper returned an invalid event", kFinalizeSentence, meeting::MeetingLifecycle::Incomplete,
       Audio::Final},
      {"event stream ends instead of finalized", "end finalized", record_then_stop, "recovered-interrupted",
       "diagnostic-written", "capture_finalize_event_failed", "capture helper exited before completing",
       kFinalizeSentence, meeting::MeetingLifecycle::Incomplete, Audio::Final},
      {"failed instead of finalized",
       R"(replace finalized {"schema":"capture-event/1","event":"failed","code":"microphone_audio_stalled","detail":"","leg":"mic"})",
       record_then_stop, "recovered-interrupted", "diagnostic-written", "capture_finalize_failed",
       "capture helper failed with code microphone_audio_stalled", kStalledSentence,
       meeting::MeetingLifecycle::Incomplete, Audio::Final},
      {"a count of 0", "replace finalized " + finalized(0, 5), record_then_stop, "recovered-interrupted",
       "diagnostic-written", "capture_finalize_event_invalid", kFinalizeInvalidDetail, kFinalizeSentence,
       meeting::MeetingLifecycle::Incomplete, Audio::Final},
      {"microphone leg only", "replace finalized " + finalized(16000, std::nullopt), record_then_stop,
       "recovered-interrupted", "diagnostic-written", "capture_finalize_event_invalid", kFinalizeInvalidDetail,
       kFinalizeSentence, meeting::MeetingLifecycle::Incomplete, Audio::Final},
      {"one sample over 24 hours", "replace finalized " + finalized(1'382'400'001, 16000), record_then_stop,
       "recovered-interrupted", "diagnostic-written", "capture_sample_count_invalid",
       "capture helper returned an out-of-range sample count", "The finalized audio timing was invalid.",
       meeting::MeetingLifecycle::Incomplete, Audio::Final},
      {"exactly 24 hours", "replace finalized " + finalized(1'382'400'000, 1'382'400'000), record_then_stop, "idle",
       "ready", std::nullopt, "", std::nullopt, meeting::MeetingLifecycle::Captured, Audio::Final, 16000},
  };
  for (const auto& c : cases) run(c);
}

// The recorded time, pauses left out, may reach 24 hours but not one sample
// more; the longer recording ends before Stop reaches the helper.
TEST_F(CaptureErrorPaths, RecordedTimeIsBoundedAtADay) {
  ASSERT_FALSE(resources_.empty());
  const Case cases[] = {
      {"24 hours with an hour's pause", "",
       [](Drive& d) {
         d.app.wait_for_capture("recording");
         d.audio_on_both_legs();
         d.clock.advance(12h);
         d.app.command("pause_meeting", "recording");
         d.app.wait_for_capture("paused");
         d.clock.advance(1h);
         d.app.command("resume_meeting", "paused");
         d.app.wait_for_capture("recording");
         d.clock.advance(12h);
         d.app.command("stop_meeting", "stopping");
       },
       "idle", "ready", std::nullopt, "", std::nullopt, meeting::MeetingLifecycle::Captured, Audio::Final,
       1'382'400'000, one_span(691'200'000, 748'800'000)},
      {"24 hours and one sample", "",
       [](Drive& d) {
         d.app.wait_for_capture("recording");
         d.audio_on_both_legs();
         d.clock.advance(24h + kOneSample);
         d.app.command("stop_meeting", "stopping");
       },
       "recovered-interrupted", "diagnostic-written", "capture_elapsed_time_invalid",
       "capture elapsed time is outside the supported range", "The recording exceeded the supported duration.",
       meeting::MeetingLifecycle::Incomplete, Audio::Partial},
  };
  for (const auto& c : cases) run(c);
}

}  // namespace
}  // namespace desktop

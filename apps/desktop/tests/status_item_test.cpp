/*
 * Checks the tray status in two layers. `status_for` turns the start-up state, capture state and
 * degraded flag into a glyph title and a tooltip, and `recording_active` decides which capture
 * states show the stop items. `TrayUpdater` reads the shared model on each tick and hands the host
 * only what changed, through the main thread. `RecordingStatusItem` logs every host call under a
 * mutex so the test thread can take them after each tick. A poisoned model lock makes a tick post
 * nothing.
 */
#include "status_item.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include "shell_harness.hpp"

namespace desktop {
namespace {

using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;

// Any start-up state other than Ready decides the text alone, whatever the capture state or
// degraded flag: ShellRendered with Recording and degraded still shows the checking text. The
// degraded flag changes only Recording and Stopping to "●!", so Ready with Idle or Paused and
// degraded gets the plain text.
TEST(StatusTable, EveryRowGivesItsGlyphAndTooltip) {
  struct Case {
    StartupState startup;
    CaptureState capture;
    bool degraded;
    std::string_view title;
    std::string_view tooltip;
  };
  const std::string_view checking = "Checking the local runtime. Nothing is recording";
  const std::string_view attention = "The app needs attention. Nothing is recording";
  const Case cases[] = {
      {StartupState::ShellRendered, CaptureState::Recording, true, "\u25CB", checking},
      {StartupState::Checking, CaptureState::Idle, false, "\u25CB", checking},
      {StartupState::Retrying, CaptureState::TranscriptReady, false, "\u25CB", checking},
      {StartupState::ModelRequired, CaptureState::Idle, false, "\u25CC", "One-time setup: choose a speech model."},
      {StartupState::RuntimeMissing, CaptureState::Idle, false, "\u00D7", attention},
      {StartupState::ServiceTimeout, CaptureState::Idle, false, "\u00D7", attention},
      {StartupState::DiagnosticWritten, CaptureState::Idle, false, "\u00D7", attention},
      {StartupState::ReinstallRequired, CaptureState::Idle, false, "\u00D7", attention},
      {StartupState::Ready, CaptureState::Idle, true, "\u25CB", "Nothing is recording"},
      {StartupState::Ready, CaptureState::Arming, false, "\u25CB", "Preparing to record. Nothing is recording yet"},
      {StartupState::Ready, CaptureState::Recording, false, "\u25CF", "Recording"},
      {StartupState::Ready, CaptureState::Stopping, false, "\u25CF", "Recording"},
      {StartupState::Ready, CaptureState::Recording, true, "\u25CF!", "Recording \u2014 one audio channel needs attention"},
      {StartupState::Ready, CaptureState::Stopping, true, "\u25CF!", "Recording \u2014 one audio channel needs attention"},
      {StartupState::Ready, CaptureState::Paused, true, "\u25CB", "Paused \u2014 the meeting is open, nothing is recording"},
      {StartupState::Ready, CaptureState::Captured, false, "\u25D0", "Transcribing the finished recording"},
      {StartupState::Ready, CaptureState::Transcribing, false, "\u25D0", "Transcribing the finished recording"},
      {StartupState::Ready, CaptureState::Summarizing, false, "\u25D0", "Transcribing the finished recording"},
      {StartupState::Ready, CaptureState::TranscriptReady, false, "\u25CD", "Your meeting is ready to read."},
      {StartupState::Ready, CaptureState::Ready, false, "\u25CD", "Your meeting is ready to read."},
      {StartupState::Ready, CaptureState::TranscriptionFailed, false, "\u00D7", "The last recording needs attention"},
      {StartupState::Ready, CaptureState::SummaryFailed, false, "\u00D7", "The last recording needs attention"},
      {StartupState::Ready, CaptureState::RecoveredInterrupted, false, "\u00D7", "The last recording needs attention"},
  };
  // Each row is checked independently, so one wrong row does not hide the others.
  for (const auto& c : cases) {
    const StatusText got = status_for(c.startup, c.capture, c.degraded);
    // The expected tooltip is streamed into the title failure so the failing row can be
    // identified.
    EXPECT_EQ(got.title, c.title) << c.tooltip;
    EXPECT_EQ(got.tooltip, c.tooltip);
  }
  // Paused counts as active so the stop items stay during a pause. Stopping is not active even
  // though its title still reads "Recording".
  EXPECT_TRUE(recording_active(CaptureState::Recording));
  EXPECT_TRUE(recording_active(CaptureState::Paused));
  EXPECT_FALSE(recording_active(CaptureState::Arming));
  EXPECT_FALSE(recording_active(CaptureState::Stopping));
}

// Host calls arrive on the main thread while `take` runs on the test thread, hence the shared
// mutex.
class RecordingStatusItem final : public StatusItemHost {
 public:
  void set_title_and_tooltip(std::string_view title, std::string_view tooltip) override {
    std::lock_guard lock(mutex);
    log.push_back("title " + std::string(title) + " | " + std::string(tooltip));
  }
  void set_recording_active(bool active) override {
    std::lock_guard lock(mutex);
    log.push_back(active ? "stop items on" : "stop items off");
  }
  // Swapping the log for an empty one makes each `take` return only the calls made since the
  // previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(log, {});
  }
  std::mutex mutex;
  std::vector<std::string> log;
};

class TrayUpdaterTest : public ::testing::Test {
 protected:
  // One tick, then wait until the main thread ran what it posted.
  std::vector<std::string> tick() {
    updater.tick();
    // The drain task is queued after whatever `tick` posted, so waiting on it relies on the main
    // thread running posts in order.
    std::promise<void> drained;
    harness.main.post([&] { drained.set_value(); });
    drained.get_future().wait();
    return item.take();
  }
  void set(StartupState startup, CaptureState capture, bool degraded = false) {
    // All three fields are written under one lock, so a tick never sees a half-set state.
    auto model = harness.state.model.lock();
    (**model).reducer.startup = startup;
    (**model).reducer.capture = capture;
    (**model).degraded = degraded;
  }

  testing::ShellHarness harness;
  RecordingStatusItem item;
  // Declared after `harness` and `item`, so it is built after them and destroyed before them.
  TrayUpdater updater{harness.app, item};
};

// The first tick posts the start-up text because the initial state differs from nothing shown yet.
// Stop items are announced only on transitions: on with Recording, unchanged through Paused, off
// at Stopping even though the title still reads "Recording".
TEST_F(TrayUpdaterTest, PostsOnlyChangesAndTogglesTheStopItemsWithTheRecording) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tick(), V{"title \u25CB | Checking the local runtime. Nothing is recording"});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tick(), V{}) << "unchanged state, tick " << i;

  set(StartupState::Ready, CaptureState::Idle);
  EXPECT_EQ(tick(), V{"title \u25CB | Nothing is recording"});
  set(StartupState::Ready, CaptureState::Recording);
  EXPECT_EQ(tick(), (V{"title \u25CF | Recording", "stop items on"}));
  set(StartupState::Ready, CaptureState::Recording, true);
  EXPECT_EQ(tick(), V{"title \u25CF! | Recording \u2014 one audio channel needs attention"});
  set(StartupState::Ready, CaptureState::Recording, false);
  EXPECT_EQ(tick(), V{"title \u25CF | Recording"});
  set(StartupState::Ready, CaptureState::Paused);
  EXPECT_EQ(tick(), V{"title \u25CB | Paused \u2014 the meeting is open, nothing is recording"})
      << "paused keeps the stop items";
  set(StartupState::Ready, CaptureState::Stopping);
  EXPECT_EQ(tick(), (V{"title \u25CF | Recording", "stop items off"}));
  set(StartupState::Retrying, CaptureState::TranscriptReady);
  // Retrying overrides the TranscriptReady capture state, as in the table.
  EXPECT_EQ(tick(), V{"title \u25CB | Checking the local runtime. Nothing is recording"});
}

TEST_F(TrayUpdaterTest, PoisonedModelSkipsTheTick) {
  // Throwing while the lock guard is held leaves the model poisoned, so the updater's later lock
  // attempt fails.
  try {
    auto model = harness.state.model.lock();
    throw std::runtime_error("failed while publishing");
  } catch (const std::runtime_error&) {
  }
  // The tick posts nothing, not even the start-up text a first tick would otherwise give.
  EXPECT_TRUE(tick().empty());
}

}  // namespace
}  // namespace desktop

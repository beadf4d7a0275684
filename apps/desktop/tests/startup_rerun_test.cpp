// What a rerun of start-up (a change of speech engine, Check again) does to
// the meeting the window shows, on a whole application whose start-up runs
// against the packaged resources with the test catalog's model installed, a
// library holding one transcribed meeting, and the stand-in worker.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "startup.hpp"
#include "transcription_app.hpp"

namespace {

using namespace transcription_app;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;

constexpr const char* kMeetingId = "7b2e4c1a-5d3f-4a6b-8c9d-0e1f2a3b4c5d";

// A workspace with the fixture model, the speech helper's assets, and one
// transcribed meeting written by the library seeding tool.
FixtureModelWorkspace workspace_with_a_meeting(const fs::path& scratch) {
  install_speech_assets(scratch);
  FixtureModelWorkspace workspace = workspace_with_fixture_model(scratch);
  const std::string command = std::string(MURLO_LIBRARY_SEED) + " " + workspace.data.string() + " " + kMeetingId + " " +
                              std::to_string(std::time(nullptr) - 3600) + " 'The one meeting.' >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return workspace;
}

// Start-up reopens the newest meeting as the finished capture.
void expect_newest_reopened(const Json& snap) {
  EXPECT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(snap["capture"], "transcript-ready") << snap.dump();
  EXPECT_EQ(snap["meeting_id"], kMeetingId) << snap.dump();
}

// A change of engine reopens the newest meeting only where it still shows:
// once the user has left it, the window stays where the user went.
TEST(StartupRerun, AnEngineChangeReopensTheNewestMeetingOnlyWhereItStillShows) {
  struct Row {
    const char* name;
    bool dismissed;
    const char* capture;
    Json meeting_id;
  };
  const std::vector<Row> rows = {
      {"dismissed before the change", true, "idle", nullptr},
      {"still showing at the change", false, "transcript-ready", kMeetingId},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    const auto [resources, data] = workspace_with_a_meeting(scratch.path());
    App app(data, resources);
    expect_newest_reopened(app.start());
    if (row.dismissed) {
      auto [ok, dismissed] = app.call("dismiss_meeting");
      ASSERT_TRUE(ok) << dismissed.dump();
      EXPECT_EQ(dismissed["capture"], "idle");
    }

    auto [switched, answer] = app.call("select_transcription_engine", {{"engine", "apple-native"}});
    ASSERT_TRUE(switched) << answer.dump();
    const Json snap = app.wait_for_rest();
    EXPECT_EQ(snap["startup"], "ready") << snap.dump();
    EXPECT_EQ(snap["capture"], row.capture) << snap.dump();
    EXPECT_EQ(snap["meeting_id"], row.meeting_id) << snap.dump();
    EXPECT_EQ(option_value(app.worker_cmdline(false), "--transcription-engine"), "apple-native");
  }
}

// Check again after a capture failure that took start-up with it: while the
// rerun runs, the capture's sentence is no start-up failure, so the snapshot
// carries none (the page shows the checking card); once ready, the failed
// capture and its sentence are back, and the library's newest transcript
// does not displace it.
TEST(StartupRerun, CheckAgainAfterAFailedCaptureShowsNoErrorWhileItRunsAndKeepsTheCapture) {
  Scratch scratch;
  const auto [resources, data] = workspace_with_a_meeting(scratch.path());
  App app(data, resources);
  expect_newest_reopened(app.start());
  ASSERT_TRUE(app.call("dismiss_meeting").first);

  // What the capture task leaves after a failure that escalates.
  const std::string sentence = "The recording task ended before Stop completed.";
  {
    auto model = app.state.model.lock();
    ASSERT_TRUE(model);
    (*model)->reducer.capture = CaptureState::RecoveredInterrupted;
    (*model)->meeting_id = "1d2c3b4a-5e6f-4a7b-8c9d-0a1b2c3d4e5f";
    (*model)->error = sentence;
    ASSERT_TRUE(desktop::transition_startup(**model, StartupState::DiagnosticWritten));
  }

  auto [ok, retrying] = app.call("retry_startup");
  ASSERT_TRUE(ok) << retrying.dump();
  EXPECT_EQ(retrying["startup"], "retrying");
  EXPECT_EQ(retrying["error"], nullptr) << retrying.dump();
  std::vector<Json> with_error;  // snapshots of the running rerun that carried an error
  const Json snap = app.wait_for_rest(std::chrono::milliseconds(5), [&](const Json& s) {
    if (s["startup"] == "retrying" && s["error"] != nullptr) with_error.push_back(s);
  });
  EXPECT_TRUE(with_error.empty()) << with_error.size() << " such as " << with_error.front().dump();
  EXPECT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(snap["capture"], "recovered-interrupted") << snap.dump();
  EXPECT_EQ(snap["meeting_id"], "1d2c3b4a-5e6f-4a7b-8c9d-0a1b2c3d4e5f") << snap.dump();
  EXPECT_EQ(snap["error"], sentence) << snap.dump();

  // Dismissed, the failed capture and its sentence are gone for good.
  auto [dismissed_ok, dismissed] = app.call("dismiss_meeting");
  ASSERT_TRUE(dismissed_ok) << dismissed.dump();
  EXPECT_EQ(dismissed["capture"], "idle");
  EXPECT_EQ(dismissed["error"], nullptr);
}

}  // namespace

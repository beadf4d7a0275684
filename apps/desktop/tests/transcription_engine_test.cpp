// The engine commands and the speech asset installation through the
// dispatcher, on a whole application whose start-up runs against the packaged
// resources (or a variant pinning the test catalog) and the stand-in worker.
#include <gtest/gtest.h>

#include "engine_commands.hpp"
#include "engine_preference.hpp"
#include "speech_assets.hpp"
#include "transcription_app.hpp"

namespace {

using namespace transcription_app;

// A load error fails the test and is then read as no stored preference, the same as when nothing
// was ever stored.
std::optional<desktop::TranscriptionEngine> stored_preference(const fs::path& data) {
  auto root = session_core::storage::StorageRoot::from_canonical(fs::canonical(data));
  auto loaded = desktop::load_transcription_engine_preference(root);
  EXPECT_TRUE(loaded);
  return loaded ? *loaded : std::nullopt;
}

// The fixture model is installed and the speech assets are prepared, so both engines are ready and
// switching is allowed in either direction.
TEST(TranscriptionEngineChoice, SwitchingRestartsBothWorkersWithTheNewEngine) {
  Scratch scratch;
  install_speech_assets(scratch.path());
  const auto [resources, data] = workspace_with_fixture_model(scratch.path());

  App app(data, resources);
  Json snap = app.start();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  // An installed model and no stored choice: whisper, with the model's receipt.
  EXPECT_EQ(option_value(app.worker_cmdline(false), "--transcription-engine"), "whisper");
  EXPECT_FALSE(option_value(app.worker_cmdline(true), "--transcription-engine"));
  EXPECT_TRUE(option_value(app.worker_cmdline(true), "--transcript-model-receipt"));

  auto [ok, settings] = app.call("get_transcription_engine_settings");
  ASSERT_TRUE(ok) << settings.dump();
  EXPECT_EQ(settings["selected"], "whisper");
  // A ready whisper reports an explicit null reason rather than omitting the field.
  EXPECT_EQ(settings["whisper"], (Json{{"state", "ready"}, {"reason", nullptr}}));
  EXPECT_EQ(settings["apple"]["state"], "ready");
  EXPECT_EQ(settings["canChange"], true);

  // To "apple-native": the answer shows the change running, start-up passes
  // through retrying to ready, and both workers carry the engine.
  auto [switched, during] = app.call("select_transcription_engine", {{"engine", "apple-native"}});
  ASSERT_TRUE(switched) << during.dump();
  // The answer comes back while the change is still running, so `canChange` is false and the new
  // selection is already shown.
  EXPECT_EQ(during["operationActive"], true);
  EXPECT_EQ(during["canChange"], false);
  EXPECT_EQ(during["selected"], "apple-native");
  // The worker command lines are read only after start-up has settled, so they belong to the
  // restarted workers.
  snap = app.wait_for_rest();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(stored_preference(data), desktop::TranscriptionEngine::AppleNative);
  EXPECT_EQ(option_value(app.worker_cmdline(false), "--transcription-engine"), "apple-native");
  EXPECT_EQ(option_value(app.worker_cmdline(true), "--transcription-engine"), "apple-native");

  // And back, given as {"whisper": null}: the dedicated worker has no engine options.
  auto [back, answer] = app.call("select_transcription_engine", {{"engine", {{"whisper", nullptr}}}});
  ASSERT_TRUE(back) << answer.dump();
  snap = app.wait_for_rest();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(option_value(app.worker_cmdline(false), "--transcription-engine"), "whisper");
  EXPECT_FALSE(option_value(app.worker_cmdline(true), "--transcription-engine"));
  // Once the change has finished, the operation flag is cleared.
  EXPECT_EQ(app.call("get_transcription_engine_settings").second["operationActive"], false);
}

TEST(TranscriptionEngineChoice, RefusalsChangeNothing) {
  Scratch scratch;
  install_speech_assets(scratch.path());
  const fs::path data = scratch.path() / "data";
  App app(data, kGenerated);
  // Before start-up: no workspace yet, and start-up has not finished.
  EXPECT_EQ(app.call("get_transcription_engine_settings").second, "the private workspace is unavailable");
  EXPECT_EQ(app.call("select_transcription_engine", {{"engine", "whisper"}}).second,
            "Wait for Murlo to finish starting before changing speech models.");
  ASSERT_EQ(app.start()["startup"], "ready");

  // No model installed from the catalog: Apple speech runs, whisper cannot be chosen.
  auto [ok, settings] = app.call("get_transcription_engine_settings");
  ASSERT_TRUE(ok);
  // Only the packaged catalog is present and no model is installed, so whisper needs a download
  // and selecting it is refused.
  EXPECT_EQ(settings["whisper"]["state"], "download-required");
  EXPECT_EQ(app.call("select_transcription_engine", {{"engine", "whisper"}}).second,
            "Download a speech model before choosing Whisper transcription.");
  EXPECT_FALSE(stored_preference(data));
  // Engine names are matched exactly: "Whisper" is not accepted.
  EXPECT_EQ(app.call("select_transcription_engine", {{"engine", "Whisper"}}).first, false);

  // A held operation slot refuses a change first.
  {
    // The claim holds the operation slot until this scope ends, and that refusal is given before
    // the capture state is considered.
    auto claim = app.facade.claim();
    ASSERT_TRUE(claim);
    EXPECT_EQ(app.call("select_transcription_engine", {{"engine", "apple-native"}}).second,
              "Wait for the current note, transcript or model change to finish.");
    EXPECT_EQ(app.call("install_voxlet_assets").second,
              "Wait for the current note, transcript or model change to finish.");
  }
  // A recording in progress counts as unfinished transcription work.
  app.state.model.lock().value()->reducer.capture = session_core::reducer::CaptureState::Recording;
  EXPECT_EQ(app.call("select_transcription_engine", {{"engine", "apple-native"}}).second,
            "Finish queued or active transcription before changing the transcription engine.");
  EXPECT_EQ(app.call("install_voxlet_assets").second,
            "Finish queued or active transcription before preparing Apple speech.");
  app.state.model.lock().value()->reducer.capture = session_core::reducer::CaptureState::Idle;
  // None of the refused calls stored a preference.
  EXPECT_FALSE(stored_preference(data));
}

// Installing the assets stores AppleNative as the preference and restarts the workers with it,
// even though a whisper model is installed.
TEST(SpeechAssets, InstallingSelectsAppleSpeechAndRestarts) {
  Scratch scratch;
  install_speech_assets(scratch.path());
  const auto [resources, data] = workspace_with_fixture_model(scratch.path());
  App app(data, resources);
  ASSERT_EQ(app.start()["startup"], "ready");
  ASSERT_EQ(option_value(app.worker_cmdline(false), "--transcription-engine"), "whisper");

  auto [ok, answer] = app.call("install_voxlet_assets");
  ASSERT_TRUE(ok) << answer.dump();
  EXPECT_EQ(answer["apple"]["state"], "installing");
  EXPECT_EQ(answer["operationActive"], true);
  const Json snap = app.wait_for_rest();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(stored_preference(data), desktop::TranscriptionEngine::AppleNative);
  EXPECT_EQ(option_value(app.worker_cmdline(true), "--transcription-engine"), "apple-native");
  // The model-change flag is cleared once the restart has completed.
  EXPECT_FALSE(app.state.model_change_active.load());
  EXPECT_EQ(app.call("get_transcription_engine_settings").second["apple"]["state"], "ready");
}

TEST(SpeechAssets, ARuntimeWithoutTheSpeechHelperRefuses) {
  Scratch scratch;
  const fs::path resources = resources_with_fixture_catalog(scratch.path() / "resources");
  // The resource variant is stripped by `without_catalog_or_helper` before the application starts.
  desktop_test_support::without_catalog_or_helper(resources);
  App app(scratch.path() / "data", resources);
  ASSERT_EQ(app.start()["startup"], "ready");
  const Json before = app.call("get_transcription_engine_settings").second;
  EXPECT_EQ(app.call("install_voxlet_assets").second, "Apple speech is not included in this version of Murlo.");
  // A refused install leaves the Apple entry exactly as it was and sets no model-change flag.
  EXPECT_EQ(app.call("get_transcription_engine_settings").second["apple"], before["apple"]);
  EXPECT_FALSE(app.state.model_change_active.load());
}

}  // namespace

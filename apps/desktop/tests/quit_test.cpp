// Quitting in the states a user quits in: while a meeting records, right
// after a capture failed, and while the background executor's transcription
// runs on the dedicated worker. Each run starts the real application core
// (start-up against the packaged resource directory, the real `tapwell` on a
// private PulseAudio daemon, the stand-in workers), quits it as the program
// does after its event loop, and then destroys it; the next start must reach
// ready again. Quitting during a speech model download runs against a
// loopback HTTPS server that stalls after the head or trickles the body. MURLO_QUIT_RUNS sets the runs per state (default 5;
// scripts/crash-check runs 50).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app_state.hpp"
#include "app_test_support.hpp"
#include "capture_task.hpp"
#include "common/testing/pulse_daemon.hpp"
#include "digest.hpp"
#include "https_loopback_server.hpp"
#include "json.hpp"
#include "quit.hpp"
#include "spawn.hpp"
#include "startup.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session_core::json::Json;
using desktop_test_support::generated_resources;
using desktop_test_support::read_file;

constexpr auto kQuitBound = 5s;

int runs() {
  const char* text = std::getenv("MURLO_QUIT_RUNS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 5;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Json start_body() {
  return {{"retentionDays", 7},
          {"attestation", {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}}},
          {"journeyTiming", {{"t0EpochMs", 1000}, {"t1EpochMs", 2000}, {"t2EpochMs", 3000}}}};
}

using App = desktop_test_support::DesktopApp;

class Quitting : public ::testing::Test {
 protected:
  void SetUp() override {
    session_core::spawn::ignore_sigpipe();
    ASSERT_FALSE(generated_resources().empty()) << "MURLO_TEST_RESOURCE_DIR is not set";
    scratch_dir_.emplace(generated_resources().parent_path() / "quit-test-scratch");
    scratch_ = scratch_dir_->path();
    desktop_test_support::install_speech_assets(generated_resources(), scratch_);
  }

  std::unique_ptr<App> ready_app(const fs::path& data, const fs::path& resources) {
    auto app = std::make_unique<App>(data, resources, 60s);
    const Json snap = app->start();
    EXPECT_EQ(snap["startup"], "ready") << snap.dump();
    return app;
  }

  // Quits as the program does after its event loop, within the bound, then
  // destroys the application (the state's teardown included).
  void quit(std::unique_ptr<App> app) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(quit_application(app->app));
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kQuitBound);
    EXPECT_TRUE(wait_for_capture_tasks(0ms)) << "a capture task outlived quitting";
  }

  // Starts a meeting and waits until it records; its id.
  std::string recording(App& app) {
    auto [started, armed] = app.call("start_meeting", start_body());
    EXPECT_TRUE(started) << armed.dump();
    if (!started) return {};
    EXPECT_TRUE(eventually([&] { return app.snapshot()["capture"] == "recording"; })) << app.snapshot().dump();
    return armed["meeting_id"].get<std::string>();
  }

  fs::path storage_root(App& app) { return (*app.state.storage_context->lock())->value().storage_root; }

  std::optional<desktop_test_support::ScratchDir> scratch_dir_;
  fs::path scratch_;
};

TEST_F(Quitting, WhileRecordingAndRightAfterAFailedCapture) {
  MURLO_START_PULSE_DAEMON(pulse);
  ASSERT_EQ(::setenv("PULSE_SERVER", pulse.server().c_str(), 1), 0);
  for (int run = 0; run < runs(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Fresh data folders: the queue takes two waiting meetings at most.
    const fs::path data = scratch_ / ("data-" + std::to_string(run));
    {
      auto app = ready_app(data, generated_resources());
      ASSERT_FALSE(recording(*app).empty());
      quit(std::move(app));
    }
    ASSERT_FALSE(HasFailure());
    // The meeting left by the quit is recovered: start-up reaches ready.
    quit(ready_app(data, generated_resources()));
    ASSERT_FALSE(HasFailure());
    {
      auto app = ready_app(scratch_ / ("failed-" + std::to_string(run)), generated_resources());
      const std::string id = recording(*app);
      ASSERT_FALSE(id.empty());
      const Json ownership = Json::parse(read_file(storage_root(*app) / "meetings" / id / "ownership.json"));
      ASSERT_EQ(::kill(ownership["children"][1]["pid"].get<pid_t>(), SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return app->snapshot()["capture"] == "recovered-interrupted"; }));
      quit(std::move(app));
    }
    ASSERT_FALSE(HasFailure());
  }
  ::unsetenv("PULSE_SERVER");
}

TEST_F(Quitting, WhileTheExecutorWaitsOnARunningTranscription) {
  MURLO_START_PULSE_DAEMON(pulse);
  ASSERT_EQ(::setenv("PULSE_SERVER", pulse.server().c_str(), 1), 0);
  // While `hold` exists, a transcription request never ends on its own: the
  // quit must end it, not wait for it.
  const fs::path resources = scratch_ / "resources";
  desktop_test_support::link_tree(generated_resources(), resources);
  const fs::path hold = scratch_ / "hold";
  const fs::path entered = scratch_ / "entered";
  desktop_test_support::replace_file(hold, "");
  const auto py = [](const fs::path& path) { return Json(path.string()).dump(); };
  desktop_test_support::patch_worker_module(
      resources, "worker/operations/transcript_create.py", "        progress()\n",
      "        progress()\n"
      "        if os.path.exists(" + py(hold) + "):\n"
      "            open(" + py(entered) + ", \"w\").close()\n"
      "            while os.path.exists(" + py(hold) + "):\n"
      "                __import__(\"time\").sleep(0.02)\n");
  ASSERT_FALSE(HasFailure());
  const fs::path data = scratch_ / "data";
  for (int run = 0; run < runs(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove(entered);
    auto app = ready_app(data, resources);
    if (run == 0) {
      ASSERT_FALSE(recording(*app).empty());
      std::this_thread::sleep_for(1500ms);
      auto [stopped, answer] = app->call("stop_meeting");
      ASSERT_TRUE(stopped) << answer.dump();
    }
    // The executor claims the queued meeting and the worker holds the request.
    ASSERT_TRUE(eventually([&] { return fs::exists(entered); }, 90s)) << app->snapshot().dump();
    if (run == 0) {
      // A start-up rerun stops the workers as quitting does: it does not
      // wait for the running request either.
      fs::remove(entered);
      {
        auto model = app->state.model.lock();
        ASSERT_TRUE(model);
        ASSERT_TRUE(transition_startup(**model, session_core::reducer::StartupState::DiagnosticWritten));
      }
      const auto began = std::chrono::steady_clock::now();
      auto [retried, answer] = app->call("retry_startup");
      ASSERT_TRUE(retried) << answer.dump();
      EXPECT_EQ(app->wait_for_rest()["startup"], "ready");
      // The request stays held for as long as the hold file exists, so a
      // start-up that waited for it would never end; the bound leaves room
      // for a start-up under the sanitizers on a busy machine.
      EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
      ASSERT_TRUE(eventually([&] { return fs::exists(entered); }, 90s)) << app->snapshot().dump();
    }
    quit(std::move(app));
    ASSERT_FALSE(HasFailure());
  }
  ::unsetenv("PULSE_SERVER");
}

// The generated resources with the first catalog model's files served from
// `kind` ("stall", "slow") of the loopback server, pinned again in the manifest.
fs::path served_resources(const fs::path& dir, const https_loopback::HttpsServer& server, std::string_view kind) {
  desktop_test_support::link_tree(generated_resources(), dir);
  Json catalog = session_core::json::parse_strict(read_file(generated_resources() / "model-catalog.json")).value();
  Json& model = catalog["models"][0];
  for (auto& file : model["files"]) {
    file["url"] = server.url(kind, model["id"].get<std::string>() + "/" + model["revision"].get<std::string>() + "/" +
                                       file["name"].get<std::string>());
  }
  const std::string bytes = catalog.dump(2);
  desktop_test_support::replace_file(dir / "model-catalog.json", bytes);
  desktop_test_support::edit_manifest(
      dir, [&](Json& manifest) { manifest["model_catalog"]["sha256"] = session_core::digest::sha256_hex(bytes); });
  return dir;
}

std::vector<std::string> install_leftovers(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code missing;
  for (fs::directory_iterator it(data / "models", missing), end; !missing && it != end; it.increment(missing)) {
    if (it->path().filename().string().starts_with(".install-")) out.push_back(it->path().filename().string());
  }
  return out;
}

// A download whose host sends the head and then nothing, and one whose host
// sends a byte now and then: quitting asks the transfer to stop instead of
// waiting out the read bound, ends within its bound, leaves no partial
// download behind, and the next start is ready.
TEST_F(Quitting, DuringAStalledOrTricklingModelDownload) {
  https_loopback::HttpsServer server(scratch_ / "server", MURLO_TEST_MODEL_FILES_DIR);
  for (const std::string kind : {"stall", "slow"}) {
    SCOPED_TRACE(kind);
    const fs::path resources = served_resources(scratch_ / ("resources-" + kind), server, kind);
    const fs::path data = scratch_ / ("download-" + kind);
    const auto with_server_authority = [&](App& app) {
      auto env = std::make_shared<StartupEnvironment>(*app.state.startup_environment);
      env->model_download_ca_file = server.ca_file();
      app.state.startup_environment = env;
    };
    auto app = std::make_unique<App>(data, resources, 60s);
    with_server_authority(*app);
    ASSERT_EQ(app->start()["startup"], "ready");
    server.forget_requests();

    auto [settings_ok, settings] = app->call("transcript_model_settings");
    ASSERT_TRUE(settings_ok) << settings.dump();
    auto [ok, answer] =
        app->call("install_transcript_model", {{"modelId", settings["options"][0]["id"].get<std::string>()}});
    ASSERT_TRUE(ok) << answer.dump();
    if (kind == "stall") {
      // The head has arrived: the server logs the request before answering,
      // and the staging directory exists before the request is sent.
      ASSERT_TRUE(eventually([&] { return !server.requests().empty() && !install_leftovers(data).empty(); }));
    } else {
      ASSERT_TRUE(eventually([&] { return app->snapshot()["model_setup"]["downloadedBytes"].get<std::uint64_t>() > 0; }))
          << app->snapshot().dump();
    }
    quit(std::move(app));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(install_leftovers(data), std::vector<std::string>{});

    auto next = std::make_unique<App>(data, resources, 60s);
    with_server_authority(*next);
    EXPECT_EQ(next->start()["startup"], "ready");
    quit(std::move(next));
    ASSERT_FALSE(HasFailure());
  }
}

}  // namespace
}  // namespace desktop

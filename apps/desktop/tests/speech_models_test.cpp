// The speech-model and note-model commands through the dispatcher, on a whole
// application whose start-up runs against a resource variant and the stand-in
// worker; the catalog's files come from a loopback HTTPS server that only the
// test's own authority vouches for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app_test_support.hpp"
#include "digest.hpp"
#include "engine_preference.hpp"
#include "https_loopback_server.hpp"
#include "json.hpp"
#include "model_download.hpp"
#include "model_store.hpp"
#include "storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = session_core::model_store;
using namespace std::chrono_literals;
using desktop_test_support::read_file;
using desktop_test_support::replace_file;
using session_core::json::Json;

// kGenerated is the generated resource tree with its catalog and manifest; kModelFiles holds the
// model files the loopback server serves.
const fs::path kGenerated = MURLO_TEST_RESOURCE_DIR;
const fs::path kModelFiles = MURLO_TEST_MODEL_FILES_DIR;

// The retired note model's id and revision are shared by store_note_model and note_model_entry, so
// the catalog entry names exactly the directory that is stored.
const std::string kNoteModelId = "retired-note-model";
const std::string kNoteRevision = "fedcba9876543210fedcba9876543210fedcba98";

// The value after `option` in a command line, or none.
std::optional<std::string> option_value(const std::vector<std::string>& argv, std::string_view option) {
  // Stopping one before the end means an option in the last position, with no value after it,
  // gives nullopt; for example {"x", "--a"} with "--a" gives none.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == option) return argv[i + 1];
  }
  return std::nullopt;
}

// Each App takes a copy of the start-up environment, sets the download CA file on it and installs
// the copy, so the shared original is left unchanged.
class App : public desktop_test_support::DesktopApp {
 public:
  App(const fs::path& data, const fs::path& resources, const std::optional<fs::path>& ca_file)
      : DesktopApp(data, resources, 120s) {
    auto env = std::make_shared<desktop::StartupEnvironment>(*state.startup_environment);
    env->model_download_ca_file = ca_file;
    state.startup_environment = env;
  }
  // The worker's pid is read under the slot lock, and its command line is read after the lock is
  // released; a failed lock or an absent worker gives an empty list.
  std::vector<std::string> dedicated_worker_cmdline() {
    pid_t pid = 0;
    {
      auto slot = state.transcription_worker->lock();
      if (!slot || !(*slot)->has_value()) return {};
      pid = (**slot)->pid();
    }
    return desktop_test_support::process_cmdline(pid);
  }
};

// A data directory, and a resource variant whose catalog is rewritten by
// `edit` (with the generated catalog's first speech model as `base`) and
// pinned again in the manifest; the server serves the build's model files.
class Workspace {
 public:
  // The scratch directory sits next to the generated resources, and the server's files are rooted
  // inside it, so scratch_ must be declared and built before server_.
  Workspace()
      : scratch_(kGenerated.parent_path() / "model-commands-scratch"),
        server_(scratch_.path() / "server", kModelFiles) {}

  const Json& base_model() {
    // The generated catalog is parsed strictly once and kept; every served model is a copy of its
    // first speech model.
    if (catalog_.is_null()) catalog_ = session_core::json::parse_strict(read_file(kGenerated / "model-catalog.json")).value();
    return catalog_["models"][0];
  }
  // The base model with its files at `kind` on the server and an other id.
  Json served_model(std::string_view id, std::string_view kind = "files") {
    // Only the id changes; each URL still uses the base model's id, revision and file name,
    // because the server holds the build's files under that base id.
    Json model = base_model();
    model["id"] = std::string(id);
    for (auto& file : model["files"]) {
      file["url"] = server_.url(kind, base_model()["id"].get<std::string>() + "/" +
                                          model["revision"].get<std::string>() + "/" + file["name"].get<std::string>());
    }
    return model;
  }

  // The resource tree is linked into the same scratch directory on every call, the catalog is
  // rewritten and the manifest is pinned to the sha256 of the new catalog bytes so it still
  // verifies.
  fs::path resources(const Json& models, const Json& note_models = Json()) {
    const fs::path dir = scratch_.path() / "resources";
    desktop_test_support::link_tree(kGenerated, dir);
    Json catalog = Json::object();
    catalog["schema"] = "murlo-model-catalog/1";
    catalog["models"] = models;
    // note_models is written only when given, so a catalog without that key can be tested.
    if (!note_models.is_null()) catalog["note_models"] = note_models;
    const std::string bytes = catalog.dump(2);
    replace_file(dir / "model-catalog.json", bytes);
    desktop_test_support::edit_manifest(
        dir, [&](Json& manifest) { manifest["model_catalog"]["sha256"] = session_core::digest::sha256_hex(bytes); });
    return dir;
  }

  fs::path data() const { return scratch_.path() / "data"; }
  fs::path ca_file() const { return server_.ca_file(); }
  const https_loopback::HttpsServer& server() const { return server_; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data() / "models")) {
      // rfind with position 0 is a prefix test: only names beginning with ".install-" count,
      // whether directory, file or symlink.
      if (entry.path().filename().string().rfind(".install-", 0) == 0) out.push_back(entry.path().string());
    }
    return out;
  }

 private:
  desktop_test_support::ScratchDir scratch_;
  https_loopback::HttpsServer server_;
  Json catalog_;
};

// Reads the stored engine preference from the canonical data root; a failed load is recorded by
// the EXPECT and returns nullopt, the same as no stored preference.
std::optional<desktop::TranscriptionEngine> stored_preference(const fs::path& data) {
  auto root = session_core::storage::StorageRoot::from_canonical(fs::canonical(data));
  auto loaded = desktop::load_transcription_engine_preference(root);
  EXPECT_TRUE(loaded);
  return loaded ? *loaded : std::nullopt;
}

// A full install through the catalog: start-up asks for a model, the install downloads from the
// loopback server, and start-up then finishes ready with Whisper selected and the new model's
// receipt passed to the worker.
TEST(SpeechModels, InstallingFromTheCatalogSelectsWhisperAndRestartsWithTheModel) {
  Workspace ws;
  const Json model = ws.served_model("served-speech");
  const fs::path resources = ws.resources(Json::array({model}));
  App app(ws.data(), resources, ws.ca_file());
  Json snap = app.start();
  // No speech model and no Apple speech assets: the user must choose one.
  ASSERT_EQ(snap["startup"], "model-required") << snap.dump();

  auto [settings_ok, before] = app.call("transcript_model_settings");
  ASSERT_TRUE(settings_ok) << before.dump();
  EXPECT_EQ(before["options"][0]["stored"], false);
  EXPECT_EQ(before["activeModelId"], nullptr);
  EXPECT_EQ(before["canChange"], true);

  std::vector<std::uint64_t> seen;
  auto [ok, answer] = app.call("install_transcript_model", {{"modelId", "served-speech"}});
  ASSERT_TRUE(ok) << answer.dump();
  // The install answers at once with the download in progress, its selected id and the catalog's
  // downloadBytes as the total.
  EXPECT_EQ(answer["model_setup"]["state"], "downloading");
  EXPECT_EQ(answer["model_setup"]["selectedModelId"], "served-speech");
  EXPECT_EQ(answer["model_setup"]["totalBytes"], model["downloadBytes"]);
  EXPECT_EQ(answer["startup_message"], "Downloading " + model["title"].get<std::string>() + ".");

  snap = app.wait_for_rest();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  const fs::path dir = ws.data() / "models" / "served-speech" / model["revision"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(dir / "model-install.json"));
  EXPECT_TRUE(fs::is_regular_file(ws.data() / "models" / "active-model.json"));
  EXPECT_EQ(stored_preference(ws.data()), desktop::TranscriptionEngine::Whisper);
  // The dedicated worker is given the canonical path of the new receipt, which shows start-up
  // restarted with the installed model.
  EXPECT_EQ(option_value(app.dedicated_worker_cmdline(), "--transcript-model-receipt"),
            fs::canonical(dir / "model-install.json").string());
  EXPECT_FALSE(app.state.model_change_active.load());
  EXPECT_EQ(ws.leftovers(), std::vector<std::string>{});
  // Two requests reached the server during the whole install.
  EXPECT_EQ(ws.server().requests().size(), 2u);

  auto [after_ok, after] = app.call("transcript_model_settings");
  ASSERT_TRUE(after_ok) << after.dump();
  EXPECT_EQ(after["activeModelId"], "served-speech");
  EXPECT_EQ(after["options"][0]["stored"], true);
  EXPECT_EQ(after["options"][0]["active"], true);
  EXPECT_EQ(after["changeActive"], false);
  EXPECT_EQ(after["canChange"], true);
  EXPECT_EQ(after["unavailableReason"], nullptr);
}

// Polls the snapshot until `done` holds, for at most a minute.
Json snapshot_when(App& app, const std::function<bool(const Json&)>& done) {
  // The snapshot is polled every 10 ms; after a minute the last snapshot is returned even if done
  // is still false, so the caller's EXPECT shows it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    Json snap = app.snapshot();
    if (done(snap) || std::chrono::steady_clock::now() > deadline) return snap;
    std::this_thread::sleep_for(10ms);
  }
}

// The server holds the first file half sent until the test lets it go.
TEST(SpeechModels, ARunningDownloadShowsItsProgressAndHoldsOffOtherChanges) {
  Workspace ws;
  Json model = ws.served_model("held-speech");
  // Only the first file uses the "hold" URL, which makes the server stop halfway through it until
  // release.
  model["files"][0]["url"] = ws.served_model("held-speech", "hold")["files"][0]["url"];
  const fs::path resources = ws.resources(Json::array({model}));
  App app(ws.data(), resources, ws.ca_file());
  ASSERT_EQ(app.start()["startup"], "model-required");
  // Whatever fails below, the held transfer ends before the application
  // joins the download thread.
  struct ReleaseAtExit {
    // release_at_exit is declared after app, so it is destroyed first: the held transfer ends
    // before App's destructor joins the download thread.
    const https_loopback::HttpsServer& server;
    ~ReleaseAtExit() { server.release(); }
  } release_at_exit{ws.server()};

  ASSERT_TRUE(app.call("install_transcript_model", {{"modelId", "held-speech"}}).first);
  // Integer division: a first file of 5 bytes would be held at 2.
  const std::uint64_t half = model["files"][0]["bytes"].get<std::uint64_t>() / 2;
  // The wait ends exactly when progress reaches half, the point where the server holds the
  // transfer.
  const Json during = snapshot_when(app, [&](const Json& s) { return s["model_setup"]["downloadedBytes"] == half; });
  EXPECT_EQ(during["model_setup"]["downloadedBytes"], half) << during.dump();
  EXPECT_EQ(during["model_setup"]["state"], "downloading");

  const Json settings = app.call("transcript_model_settings").second;
  EXPECT_EQ(settings["changeActive"], true);
  EXPECT_EQ(settings["canChange"], false);
  EXPECT_EQ(settings["unavailableReason"], "Wait for the current model change to finish.");
  // Settings reports the same partial byte count as the snapshot.
  EXPECT_EQ(settings["downloadedBytes"], half);
  // The download holds the operation claim: no other model or engine change starts.
  EXPECT_EQ(app.call("install_transcript_model", {{"modelId", "held-speech"}}).second,
            "Wait for the current note, transcript or model change to finish.");
  EXPECT_EQ(app.call("select_transcription_engine", {{"engine", "apple-native"}}).second,
            "Wait for the current note, transcript or model change to finish.");

  // Once released, the download completes and start-up goes on to ready with the held model
  // active.
  ws.server().release();
  const Json snap = app.wait_for_rest();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_FALSE(app.state.model_change_active.load());
  EXPECT_EQ(app.call("transcript_model_settings").second["activeModelId"], "held-speech");
}

// The engine choice cannot be stored (a directory stands where its file goes):
// the new model stays installed and active, and start-up asks to be retried.
TEST(SpeechModels, AnUnstorableEngineChoiceEndsStartUpAsADiagnostic) {
  Workspace ws;
  const fs::path resources = ws.resources(Json::array({ws.served_model("served-speech")}));
  App app(ws.data(), resources, ws.ca_file());
  ASSERT_EQ(app.start()["startup"], "model-required");
  // A non-empty directory stands at the preference file's path, so storing the engine choice fails
  // after the model is installed.
  fs::create_directories(ws.data() / "profile" / "transcription-engine.json" / "blocker");

  ASSERT_TRUE(app.call("install_transcript_model", {{"modelId", "served-speech"}}).first);
  desktop::join_startup_threads(app.state);
  const Json snap = app.snapshot();
  EXPECT_EQ(snap["startup"], "diagnostic-written");
  // Start-up ends in a diagnostic with a retry message, and the model change flag is still
  // released.
  EXPECT_EQ(snap["error"], "The downloaded speech model could not be selected. Check again to retry.");
  EXPECT_FALSE(app.state.model_change_active.load());
  const auto codes = desktop_test_support::diagnostic_codes(ws.data() / "diagnostics");
  EXPECT_NE(std::find(codes.begin(), codes.end(), "speech_preference_failed"), codes.end());
  auto root = session_core::storage::StorageRoot::from_canonical(fs::canonical(ws.data()));
  auto catalog = ms::parse_catalog(read_file(resources / "model-catalog.json"));
  ASSERT_TRUE(catalog);
  // The catalog is parsed from the rewritten resource file, and the installed model found there is
  // the newly downloaded one despite the failed preference.
  auto installed = ms::installed_model(root, *catalog);
  ASSERT_TRUE(installed && *installed);
  EXPECT_EQ((*installed)->model.id, "served-speech");
}

TEST(SpeechModels, OnlyAnInactiveModelIsRemoved) {
  Workspace ws;
  const fs::path resources =
      ws.resources(Json::array({ws.served_model("first-speech"), ws.served_model("second-speech")}));
  App app(ws.data(), resources, ws.ca_file());
  ASSERT_EQ(app.start()["startup"], "model-required");
  // Each install must reach ready before the next, and the second installed model becomes the
  // active one.
  for (const char* id : {"first-speech", "second-speech"}) {
    auto [ok, answer] = app.call("install_transcript_model", {{"modelId", id}});
    ASSERT_TRUE(ok) << answer.dump();
    ASSERT_EQ(app.wait_for_rest()["startup"], "ready");
  }

  // The active model cannot be removed; the user must switch away from it first.
  EXPECT_EQ(app.call("remove_transcript_model", {{"modelId", "second-speech"}}).second,
            "Switch to the other speech model before removing this one.");
  EXPECT_EQ(app.call("remove_transcript_model", {{"modelId", "unknown"}}).second,
            "selected model is not in the signed catalog");
  auto [ok, answer] = app.call("remove_transcript_model", {{"modelId", "first-speech"}});
  ASSERT_TRUE(ok) << answer.dump();
  // The options follow catalog order, so index 0 is first-speech and index 1 is second-speech.
  EXPECT_EQ(answer["options"][0]["id"], "first-speech");
  EXPECT_EQ(answer["options"][0]["stored"], false);
  EXPECT_EQ(answer["options"][1]["stored"], true);
  EXPECT_EQ(answer["activeModelId"], "second-speech");
  // served_model keeps the base revision, so the removed directory is first-speech under that
  // revision.
  EXPECT_FALSE(fs::exists(ws.data() / "models" / "first-speech" / ws.base_model()["revision"].get<std::string>()));
  EXPECT_TRUE(fs::exists(ws.data() / "models" / "second-speech"));
}

TEST(SpeechModels, AFailedDownloadLeavesNothingAndSaysSo) {
  Workspace ws;
  // The "status/404" kind makes the server answer every file request with 404.
  const fs::path resources = ws.resources(Json::array({ws.served_model("missing-speech", "status/404")}));
  App app(ws.data(), resources, ws.ca_file());
  ASSERT_EQ(app.start()["startup"], "model-required");

  auto [ok, answer] = app.call("install_transcript_model", {{"modelId", "missing-speech"}});
  ASSERT_TRUE(ok) << answer.dump();
  desktop::join_startup_threads(app.state);
  const Json snap = app.snapshot();
  // A failed download returns start-up to model-required with a message, instead of the diagnostic
  // state.
  EXPECT_EQ(snap["startup"], "model-required");
  EXPECT_EQ(snap["startup_message"], "Speech model setup needs attention.");
  EXPECT_EQ(snap["model_setup"]["state"], "failed");
  EXPECT_EQ(snap["model_setup"]["error"],
            "The speech model could not be downloaded and verified. Choose it again to retry.");
  EXPECT_FALSE(app.state.model_change_active.load());
  EXPECT_EQ(ws.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(ws.data() / "models" / "missing-speech" / ws.base_model()["revision"].get<std::string>()));
  const auto codes = desktop_test_support::diagnostic_codes(ws.data() / "diagnostics");
  EXPECT_NE(std::find(codes.begin(), codes.end(), "model_download_failed"), codes.end());
  // The claim was released: the next change may start.
  EXPECT_EQ(app.call("transcript_model_settings").second["canChange"], true);
}

// The product's own catalog names a host that does not exist until the build
// is given one: a download then fails as any unreachable host does.
TEST(SpeechModels, TheBuildsCatalogDownloadsNothingWithoutAConfiguredHost) {
  desktop_test_support::ScratchDir scratch(kGenerated.parent_path() / "model-commands-scratch");
  // Without a CA file and with the build's own catalog, the download host cannot be reached.
  App app(scratch.path() / "data", kGenerated, std::nullopt);
  ASSERT_EQ(app.start()["startup"], "model-required");
  const Json catalog = session_core::json::parse_strict(read_file(kGenerated / "model-catalog.json")).value();
  auto [ok, answer] = app.call("install_transcript_model", {{"modelId", catalog["models"][0]["id"]}});
  ASSERT_TRUE(ok) << answer.dump();
  desktop::join_startup_threads(app.state);
  EXPECT_EQ(app.snapshot()["model_setup"]["state"], "failed");
  const auto codes = desktop_test_support::diagnostic_codes(scratch.path() / "data" / "diagnostics");
  EXPECT_NE(std::find(codes.begin(), codes.end(), "model_download_failed"), codes.end());
}

TEST(SpeechModels, RefusalsLeaveTheFlagAndTheSetupAsTheyWere) {
  Workspace ws;
  const fs::path resources = ws.resources(Json::array({ws.served_model("served-speech")}));
  App app(ws.data(), resources, ws.ca_file());
  // Before start the private workspace is not available, so even settings is refused.
  EXPECT_EQ(app.call("transcript_model_settings").second, "the private workspace is unavailable");
  ASSERT_EQ(app.start()["startup"], "model-required");
  // The model_setup seen right after start is kept, to show later that no refusal changed it.
  const Json setup = app.snapshot()["model_setup"];

  EXPECT_EQ(app.call("install_transcript_model", {{"modelId", "unknown"}}).second,
            "selected model is not in the signed catalog");
  EXPECT_FALSE(app.state.model_change_active.load());
  {
    // The facade claim is held only inside this block, and both commands are refused while it is
    // held.
    auto claim = app.facade.claim();
    ASSERT_TRUE(claim);
    for (const char* command : {"install_transcript_model", "remove_transcript_model"}) {
      EXPECT_EQ(app.call(command, {{"modelId", "served-speech"}}).second,
                "Wait for the current note, transcript or model change to finish.");
    }
  }
  // Transcribing counts as audio work; install, remove and settings each give their own sentence
  // for it.
  app.state.model.lock().value()->reducer.capture = session_core::reducer::CaptureState::Transcribing;
  EXPECT_EQ(app.call("install_transcript_model", {{"modelId", "served-speech"}}).second,
            "A speech model cannot be installed while audio work is active.");
  EXPECT_EQ(app.call("remove_transcript_model", {{"modelId", "served-speech"}}).second,
            "Finish the current meeting before removing a speech model.");
  EXPECT_EQ(app.call("transcript_model_settings").second["unavailableReason"],
            "Finish the current meeting before changing speech models.");
  app.state.model.lock().value()->reducer.capture = session_core::reducer::CaptureState::Idle;

  // With the change flag raised by hand, install reports a download in progress while remove and
  // settings ask the user to wait.
  app.state.model_change_active.store(true);
  EXPECT_EQ(app.call("install_transcript_model", {{"modelId", "served-speech"}}).second,
            "A speech model is already downloading.");
  EXPECT_EQ(app.call("remove_transcript_model", {{"modelId", "served-speech"}}).second,
            "Wait for the current model change to finish.");
  const Json during = app.call("transcript_model_settings").second;
  EXPECT_EQ(during["changeActive"], true);
  EXPECT_EQ(during["canChange"], false);
  EXPECT_EQ(during["unavailableReason"], "Wait for the current model change to finish.");
  app.state.model_change_active.store(false);

  // DiagnosticWritten is a start-up state in which models cannot be changed; settings explains
  // that start-up must finish first.
  app.state.model.lock().value()->reducer.startup = session_core::reducer::StartupState::DiagnosticWritten;
  EXPECT_EQ(app.call("install_transcript_model", {{"modelId", "served-speech"}}).second,
            "Speech models cannot be changed from the current state.");
  EXPECT_EQ(app.call("transcript_model_settings").second["unavailableReason"],
            "Murlo must finish starting before speech models can be changed.");
  EXPECT_FALSE(app.state.model_change_active.load());
  EXPECT_EQ(app.snapshot()["model_setup"], setup);
  // The server got no request at all, so none of these refusals started a download.
  EXPECT_EQ(ws.server().requests(), std::vector<std::string>{});
}

TEST(SpeechModels, ARuntimeWithoutACatalogAnswersAllThreeAlike) {
  desktop_test_support::ScratchDir scratch(kGenerated.parent_path() / "model-commands-scratch");
  const fs::path resources = scratch.path() / "resources";
  desktop_test_support::link_tree(kGenerated, resources);
  // The resource variant has no catalog and no helper, so the build does not use downloadable
  // speech models.
  desktop_test_support::without_catalog_or_helper(resources);
  App app(scratch.path() / "data", resources, std::nullopt);
  app.start();
  for (const char* command : {"transcript_model_settings", "install_transcript_model", "remove_transcript_model"}) {
    // All three commands return the same sentence, whatever modelId is passed.
    EXPECT_EQ(app.call(command, {{"modelId", "any"}}).second, "this build does not use downloadable speech models")
        << command;
  }
  EXPECT_FALSE(app.state.model_change_active.load());
}

// A download killed mid-transfer leaves its staging directory with a partial
// file; the next start removes it (and anything else named like one, a link
// as itself) and nothing else in models.
TEST(SpeechModels, TheNextStartRemovesWhatAKilledDownloadLeft) {
  Workspace ws;
  const Json model = ws.served_model("held-speech", "hold");
  const fs::path resources = ws.resources(Json::array({model}));
  {
    // The first App only creates the data directory and is destroyed at the end of this block,
    // before the leftovers are planted.
    App app(ws.data(), resources, ws.ca_file());
    ASSERT_EQ(app.start()["startup"], "model-required");
  }
  const fs::path models = ws.data() / "models";
  const fs::path outside = ws.data().parent_path() / "outside";
  fs::create_directories(models / "kept-dir");
  fs::create_directories(outside);
  // These names are close to the staging prefix but do not start with ".install-", and
  // outside/file lies beyond models; all of them must survive the next start.
  for (const fs::path& file : {models / "kept-dir" / "file", models / "install-kept", models / ".installkept",
                               models / "kept.install-x", outside / "file"}) {
    replace_file(file, "kept");
  }
  // A symlink named like a staging directory points outside models; removing it must delete only
  // the link, not outside/file.
  fs::create_directory_symlink(outside, models / ".install-link");

  // The catalog is verified against the sha256 of its own bytes, so the child installs the same
  // entry the app would.
  auto catalog = ms::ModelCatalog::load_and_verify(
      resources / "model-catalog.json", session_core::digest::sha256_hex(read_file(resources / "model-catalog.json")));
  ASSERT_TRUE(catalog);
  auto entry = catalog->model("held-speech");
  ASSERT_TRUE(entry);
  const pid_t installer = ::fork();
  ASSERT_GE(installer, 0);
  // The child runs the install with the loopback CA and leaves with _exit, skipping the exit
  // handlers and static destructors it inherited from the parent.
  if (installer == 0) {
    desktop::model_download::ClientSettings settings;
    settings.ca_file = ws.ca_file();
    const auto root = session_core::storage::StorageRoot::from_canonical(fs::canonical(ws.data()));
    (void)desktop::model_download::install(root, **entry, {}, settings);
    ::_exit(0);
  }
  // Killed once half of the first file is on disk.
  const std::uint64_t half = model["files"][0]["bytes"].get<std::uint64_t>() / 2;
  const std::string partial = model["files"][0]["name"].get<std::string>();
  std::optional<fs::path> leftover;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!leftover && std::chrono::steady_clock::now() < deadline) {
    for (const auto& dir : ws.leftovers()) {
      std::error_code error;
      const fs::path file = fs::path(dir) / partial;
      // symlink_status keeps the planted link from being taken as the staging directory; only a
      // real directory whose first file is exactly half written qualifies.
      if (fs::is_directory(fs::symlink_status(dir)) && fs::file_size(file, error) == half && !error) leftover = dir;
    }
    if (!leftover) std::this_thread::sleep_for(10ms);
  }
  // The installer is killed once the partial file is found, or after the deadline, and reaped
  // before the checks.
  ASSERT_EQ(::kill(installer, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(installer, &status, 0), installer);
  ASSERT_TRUE(leftover) << "the installer wrote no partial file";
  ASSERT_TRUE(fs::exists(*leftover));

  App app(ws.data(), resources, ws.ca_file());
  // A new start must clear every ".install-" entry, including the link, while leaving every
  // planted file with its "kept" content.
  ASSERT_EQ(app.start()["startup"], "model-required");
  EXPECT_EQ(ws.leftovers(), std::vector<std::string>{});
  for (const fs::path& file : {models / "kept-dir" / "file", models / "install-kept", models / ".installkept",
                               models / "kept.install-x", outside / "file"}) {
    EXPECT_EQ(read_file(file), "kept") << file;
  }
}

// A stored note model as an earlier version left it, active.
void store_note_model(const fs::path& data) {
  // The note model goes under models/note.d/<id>/<revision> with owner-only directories and a
  // config.json holding "{}".
  const fs::path dir = data / "models" / "note.d" / kNoteModelId / kNoteRevision;
  fs::create_directories(dir);
  for (fs::path d = dir; d != data / "models"; d = d.parent_path()) fs::permissions(d, fs::perms::owner_all);
  replace_file(dir / "config.json", "{}", fs::perms::owner_read | fs::perms::owner_write);
  auto root = session_core::storage::StorageRoot::from_canonical(fs::canonical(data));
  // The active-note-model file names the same id and revision and is written with durable_replace.
  ASSERT_TRUE(session_core::storage::durable_replace(
      data / "models" / "active-note-model.json",
      R"({"schema":"murlo-active-note-model/1","id":")" + kNoteModelId + R"(","revision":")" + kNoteRevision + "\"}"));
}

Json note_model_entry() {
  // Both files have 2 bytes and the sha256 of "{}", so downloadBytes and installedBytes are 2 + 2
  // = 4.
  const std::string base = "https://127.0.0.1/notes/" + kNoteModelId + "/" + kNoteRevision + "/";
  return Json{{"id", kNoteModelId},
              {"revision", kNoteRevision},
              {"title", "Retired notes"},
              {"detail", "A note model an earlier version downloaded."},
              {"downloadBytes", 4},
              {"installedBytes", 4},
              {"files",
               Json::array({Json{{"role", "config"},
                                 {"name", "config.json"},
                                 {"url", base + "config.json"},
                                 {"bytes", 2},
                                 {"sha256", session_core::digest::sha256_hex("{}")}},
                            Json{{"role", "weights"},
                                 {"name", "model.safetensors"},
                                 {"url", base + "model.safetensors"},
                                 {"bytes", 2},
                                 {"sha256", session_core::digest::sha256_hex("{}")}}})}};
}

// Sets the cached note-generation admission directly under its lock; a failed lock fails the test
// through the ASSERT.
void set_admission(App& app, desktop::NoteAdmission state, std::optional<std::string> refusal) {
  auto admission = app.state.note_generation_admission.lock();
  ASSERT_TRUE(admission);
  (*admission)->state = state;
  (*admission)->refusal = std::move(refusal);
}

// Reads the cached admission under its lock; a failed lock gives a default-made pair after the
// EXPECT records the failure.
std::pair<desktop::NoteAdmission, std::optional<std::string>> admission(App& app) {
  auto admission = app.state.note_generation_admission.lock();
  EXPECT_TRUE(admission);
  if (!admission) return {};
  return {(*admission)->state, (*admission)->refusal};
}

TEST(RetiredNoteModels, InstallAndSettingsRefuseAndRemovalStillFreesTheDisk) {
  Workspace ws;
  const fs::path resources =
      ws.resources(Json::array({ws.served_model("served-speech")}), Json::array({note_model_entry()}));
  App app(ws.data(), resources, ws.ca_file());
  // Start-up forgets whatever admission was cached before it.
  set_admission(app, desktop::NoteAdmission::Admitted, std::nullopt);
  ASSERT_EQ(app.start()["startup"], "model-required");
  EXPECT_EQ(admission(app), std::pair(desktop::NoteAdmission::NotChecked, std::optional<std::string>()));
  store_note_model(ws.data());
  const fs::path dir = ws.data() / "models" / "note.d" / kNoteModelId / kNoteRevision;
  const auto refused = std::pair(desktop::NoteAdmission::Refused, std::optional<std::string>("no notes"));
  set_admission(app, refused.first, refused.second);

  // Install and settings both give the same retired-feature sentence, while removal is still
  // allowed below so the disk can be freed.
  EXPECT_EQ(app.call("install_note_model", {{"modelId", kNoteModelId}}).second,
            "Automatic note generation is no longer available.");
  EXPECT_EQ(app.call("note_model_settings").second, "Automatic note generation is no longer available.");

  app.state.model.lock().value()->reducer.capture = session_core::reducer::CaptureState::Recording;
  // Removal is refused during recording, and the stored config.json stays.
  EXPECT_EQ(app.call("remove_note_model", {{"modelId", kNoteModelId}}).second,
            "Finish the current meeting before removing the note model.");
  EXPECT_TRUE(fs::exists(dir / "config.json"));
  app.state.model.lock().value()->reducer.capture = session_core::reducer::CaptureState::Idle;

  // An id missing from the catalog is refused, and the cached Refused admission is still kept.
  EXPECT_EQ(app.call("remove_note_model", {{"modelId", "unknown"}}).second,
            "selected model is not in the signed catalog");
  EXPECT_TRUE(fs::exists(dir));
  // A refused removal keeps the cached admission; a removal forgets it.
  EXPECT_EQ(admission(app), refused);

  auto [ok, answer] = app.call("remove_note_model", {{"modelId", kNoteModelId}});
  ASSERT_TRUE(ok) << answer.dump();
  // After a removal the settings show idle with nothing active or stored, the directory and active
  // file are gone, and the admission is reset to NotChecked.
  EXPECT_EQ(answer["state"], "idle");
  EXPECT_EQ(answer["activeModelId"], nullptr);
  EXPECT_EQ(answer["options"][0]["id"], kNoteModelId);
  EXPECT_EQ(answer["options"][0]["stored"], false);
  EXPECT_EQ(answer["options"][0]["active"], false);
  EXPECT_EQ(answer["canChange"], true);
  EXPECT_EQ(answer["unavailableReason"], nullptr);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(ws.data() / "models" / "active-note-model.json"));
  EXPECT_EQ(admission(app), std::pair(desktop::NoteAdmission::NotChecked, std::optional<std::string>()));
}

TEST(RetiredNoteModels, ACatalogWithoutNoteModelsRemovesNothing) {
  Workspace ws;
  const fs::path resources = ws.resources(Json::array({ws.served_model("served-speech")}));
  App app(ws.data(), resources, ws.ca_file());
  ASSERT_EQ(app.start()["startup"], "model-required");
  store_note_model(ws.data());
  // Without note_models in the catalog, the stored model is not named there, so removal is refused
  // and its files remain.
  EXPECT_EQ(app.call("remove_note_model", {{"modelId", kNoteModelId}}).second,
            "selected model is not in the signed catalog");
  EXPECT_TRUE(fs::exists(ws.data() / "models" / "note.d" / kNoteModelId / kNoteRevision / "config.json"));
}

}  // namespace

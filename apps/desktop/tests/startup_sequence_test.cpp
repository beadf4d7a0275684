// The start-up sequence end to end: a shell core whose pages poll
// `app_snapshot` through the dispatcher while start-up runs against the
// packaged resource directory (or a variant of it) and the stand-in worker.
//
// Variants are hard-linked copies of the generated directory; a file that a
// variant changes is replaced, never written through its link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "app_test_support.hpp"
#include "audio_verification.hpp"
#include "diagnostic.hpp"
#include "digest.hpp"
#include "dispatcher.hpp"
#include "engine_preference.hpp"
#include "json.hpp"
#include "meeting_fixture.hpp"
#include "model_settings.hpp"
#include "model_store.hpp"
#include "runtime.hpp"
#include "product_facade.hpp"
#include "shell.hpp"
#include "shell_harness.hpp"
#include "spawn.hpp"
#include "startup.hpp"
#include "transcripts_fixture.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session_core::json::Json;

using desktop_test_support::diagnostic_codes;
using desktop_test_support::generated_resources;
using desktop_test_support::link_tree;
using desktop_test_support::process_cmdline;
using desktop_test_support::read_file;
using desktop_test_support::replace_file;

// A private scratch directory next to the generated resources (same file
// system, so variants can be hard links), removed at the end.
class Scratch : public desktop_test_support::ScratchDir {
 public:
  // Placing the scratch directory beside the generated resources keeps it on the same file system,
  // because hard links cannot cross file systems and variants are built from hard links.
  Scratch() : ScratchDir(generated_resources().parent_path() / "startup-test-scratch") {}
};

// A variant of the resource directory.
class Resources {
 public:
  // Linking the whole generated tree into dir_ makes each variant start identical to the packaged
  // resources; only files a variant method replaces afterwards differ.
  explicit Resources(const fs::path& dir) : dir_(dir) { link_tree(generated_resources(), dir_); }
  const fs::path& dir() const { return dir_; }

  // Reads and parses the manifest on each call, so it reflects any change a variant method has
  // already made.
  Json manifest() const { return session_core::json::parse_strict(read_file(dir_ / "app-runtime.json")).value(); }
  // "app-runtime/1": no catalog and no speech helper.
  void without_catalog_or_helper(std::string_view admission = "internal-alpha") const {
    // The default admission is the one the start-up tests expect to reach ready; other admissions
    // are passed only by the test that expects runtime-missing and then reinstall-required.
    desktop_test_support::without_catalog_or_helper(dir_, admission);
  }
  // The worker stays silent (never writes its ready line) when started with
  // ("--speech-locale" present, the main worker) or without it (the
  // dedicated worker for whisper). Its build listing and digest follow.
  void silent_worker(bool main_worker) const {
    // The anchor is the worker line the patch is inserted before; the inserted text ends with the
    // anchor, so the anchor stays in place after the guard.
    const std::string anchor = "    channel = Channel(sys.stdout.buffer)\n";
    // The guard compares whether "--speech-locale" is in argv with True or False. For
    // main_worker=true the inserted line is `if ("--speech-locale" in sys.argv) == True:`. The
    // matching worker reads stdin to its end and returns 0, so it never writes a ready line and
    // ends only when its stdin closes.
    desktop_test_support::patch_worker_module(
        dir_, "worker/main.py", anchor,
        std::string("    if (\"--speech-locale\" in sys.argv) == ") + (main_worker ? "True" : "False") +
            ":\n        sys.stdin.buffer.read()\n        return 0\n" + anchor);
  }

  // The dedicated worker ends at once, before it is ready.
  void dedicated_worker_ends_at_once() const {
    const std::string anchor = "    channel = Channel(sys.stdout.buffer)\n";
    // Inserted before the channel exists: a worker started without "--speech-locale" returns 3
    // before it can report ready, while the main worker runs on unchanged.
    desktop_test_support::patch_worker_module(dir_, "worker/main.py", anchor,
                                              "    if \"--speech-locale\" not in sys.argv:\n        return 3\n" + anchor);
  }

  // The dedicated worker is ready in time, naming an interpreter other than
  // the packaged one.
  void dedicated_worker_names_another_runtime() const {
    const std::string anchor = "    channel = Channel(sys.stdout.buffer)\n";
    // Wraps ready.ready_event so that only the worker without "--speech-locale" reports a runtime
    // digest of 64 '0' characters, with the rest of the ready event left as packaged.
    desktop_test_support::patch_worker_module(dir_, "worker/main.py", anchor,
                                              "    if \"--speech-locale\" not in sys.argv:\n"
                                              "        packaged = ready.ready_event\n"
                                              "        def another(*args, **kwargs):\n"
                                              "            event = packaged(*args, **kwargs)\n"
                                              "            event[\"runtime\"][\"digest\"] = \"0\" * 64\n"
                                              "            return event\n"
                                              "        ready.ready_event = another\n" +
                                                  anchor);
  }

 private:
  // Lies under the fixture's scratch directory, so it is removed together with it.
  fs::path dir_;
};

// One observed pair of start-up state and message; the defaulted equality lets wait_for_rest drop
// repeats and lets tests compare against an expected road.
struct Step {
  std::string startup;
  std::string message;
  friend bool operator==(const Step&, const Step&) = default;
};

// One desktop application whose pages poll every 5 ms.
class App : public desktop_test_support::DesktopApp {
 public:
  // The fixed 60s and the ready_timeout go to the base class. services defaults to a plain
  // RuntimeServices; tests that watch the steps owned by other parts pass their own instance.
  App(const fs::path& data_dir, const fs::path& resource_dir,
      std::chrono::milliseconds ready_timeout = desktop_test_support::kTestWorkerReady,
      std::shared_ptr<RuntimeServices> services = std::make_shared<RuntimeServices>())
      : DesktopApp(data_dir, resource_dir, 60s, std::move(services), ready_timeout) {}

  // Polls the snapshot until start-up rests in a state other than the
  // running ones; every distinct (state, message) seen is recorded.
  Json wait_for_rest(std::vector<Step>* seen = nullptr) {
    // With seen null, record does nothing. Otherwise a step is appended only when it differs from
    // the last one kept. For example, polls giving checking/A, checking/A, checking/B record two
    // steps.
    const auto record = [seen](const Json& snap) {
      // Expects every snapshot to carry both fields as strings; get<std::string> is applied to
      // both on each poll.
      const Step step{snap["startup"].get<std::string>(), snap["startup_message"].get<std::string>()};
      if (seen && (seen->empty() || seen->back() != step)) seen->push_back(step);
    };
    // Polls every 5 ms and hands each snapshot to record before start-up comes to rest.
    return DesktopApp::wait_for_rest(5ms, record);
  }

  // Starts the sequence and waits, polling every 5 ms, for a resting snapshot without recording
  // steps.
  Json start() { return DesktopApp::start(5ms); }

  bool workers_running() {
    // True if either worker slot still holds a process. Tests use false to check that a failed or
    // refused start-up left no worker running.
    return state.worker->lock().value()->has_value() || state.transcription_worker->lock().value()->has_value();
  }
};

class StartupSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the resource directory was not supplied to the test process, and no
    // later step could run.
    ASSERT_FALSE(generated_resources().empty()) << "MURLO_TEST_RESOURCE_DIR is not set";
    // The manifest must exist because every variant and every start reads it.
    ASSERT_TRUE(fs::exists(generated_resources() / "app-runtime.json")) << generated_resources();
    // The speech helper keeps its assets under the user's data directory.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1), 0);
  }
  // Only a path: the directory does not exist until start-up or a helper creates it.
  fs::path data() const { return scratch.path() / "data"; }
  // Each call links a fresh copy into scratch/name, so every name must be unique within a test.
  Resources variant(std::string_view name) const { return Resources(scratch.path() / name); }

  // Destroyed after the test body, so the variants and data directories go with it.
  Scratch scratch;
};

// ---------------------------------------------------------------------------

TEST_F(StartupSequence, FirstStartWithSpeechAssetsReachesReadyThroughEveryMessage) {
  const fs::path resources = generated_resources();
  // Prepare the speech helper's assets the way the application would.
  session_core::spawn::Command install;
  // The helper binary is run from the packaged resources to install its assets for en-US into the
  // XDG data directory the fixture set.
  install.program = (resources / "bin" / "voxlet").string();
  install.args = {"--install-assets", "--locale", "en-US", "--out", (scratch.path() / "install.json").string()};
  auto installer = session_core::spawn::start(install);
  ASSERT_TRUE(installer);
  auto status = installer->wait();
  // Requires a normal exit with status 0; a helper killed by a signal fails WIFEXITED.
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "voxlet --install-assets failed";

  // Before start-up runs, the constructed window already reports shell-rendered.
  App app(data(), resources);
  EXPECT_EQ(app.snapshot()["startup"], "shell-rendered");
  std::vector<Step> seen;
  // Started directly rather than through start(), so the recording wait_for_rest sees snapshots
  // from the first poll.
  ASSERT_TRUE(start_runtime_startup(app.app));
  const Json snap = app.wait_for_rest(&seen);

  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(snap["startup_message"], "Murlo is ready.");
  EXPECT_EQ(snap["error"], nullptr);
  EXPECT_EQ(snap["admission"], "internal-alpha");
  EXPECT_EQ(snap["retention_operational"], true);
  // With speech assets present and no downloaded model, start-up settles on the native engine
  // while whisper still needs a download.
  EXPECT_EQ(snap["model_setup"]["state"], "native");
  EXPECT_EQ(snap["transcriptionEngine"]["apple"]["state"], "ready");
  EXPECT_EQ(snap["transcriptionEngine"]["whisper"]["state"], "download-required");
  EXPECT_EQ(snap["transcriptionEngine"]["canChange"], true);

  // What was seen is, in order, part of the full road.
  const std::vector<Step> road = {{"shell-rendered", "Preparing your private workspace."},
                                  {"checking", "Checking your private workspace."},
                                  {"checking", "Checking saved meetings on this Mac."},
                                  {"checking", "Verifying on-device speech models."},
                                  {"checking", "Starting the local transcription engine."},
                                  {"checking", "Finishing your private workspace."},
                                  {"ready", "Murlo is ready."}};
  // at only moves forward, so seen must be an in-order subsequence of road. Polling every 5 ms can
  // skip steps, which is why gaps are allowed. For example, seen = shell-rendered,
  // checking/Verifying, ready gives at = 0, 3, 6.
  std::size_t at = 0;
  for (const Step& step : seen) {
    while (at < road.size() && road[at] != step) ++at;
    // A step found nowhere at or after at drives at to road.size(), which fails here.
    ASSERT_LT(at, road.size()) << "unexpected step " << step.startup << " / " << step.message;
  }
  // The last recorded step must be ready with its message, not just any step on the road.
  EXPECT_EQ(seen.back(), road.back());

  // Both workers run with their exact command lines.
  const std::string python = (resources / "runtime" / "python3").string();
  // canonical resolves links in the data path, matching the root the workers are given; it needs
  // the directory to exist, which start-up has ensured.
  const std::string root = fs::canonical(data()).string();
  const std::string manifest = (resources / "app-runtime.json").string();
  // Both workers are expected to get this exact argument list, including the engine and the speech
  // locale.
  const std::vector<std::string> expected = {python,
                                             "-E",
                                             "-s",
                                             "-B",
                                             "-m",
                                             "worker.main",
                                             "--app-data-root",
                                             root,
                                             "--runtime-manifest",
                                             manifest,
                                             "--transcription-engine",
                                             "apple-native",
                                             "--speech-locale",
                                             "en-US"};
  // value() on the worker slot requires that a process is held; after a ready start both slots are
  // filled.
  const pid_t main_pid = app.state.worker->lock().value()->value().pid();
  const pid_t dedicated_pid = app.state.transcription_worker->lock().value()->value().pid();
  EXPECT_EQ(process_cmdline(main_pid), expected);
  EXPECT_EQ(process_cmdline(dedicated_pid), expected);
  const auto identity = app.state.runtime_identity.lock().value()->value();
  EXPECT_EQ(identity.engine, "apple-native");
  // The producer variant must hold the apple-native alternative, matching the engine name.
  EXPECT_TRUE(std::holds_alternative<session_core::transcription_queue::TranscriptionProducer::AppleNative>(
      identity.producer.engine));
  EXPECT_FALSE(identity.encoder_available);
  EXPECT_EQ(app.state.storage_context->lock().value()->value().storage_root, fs::canonical(data()));
  // A successful start writes no diagnostic files.
  EXPECT_TRUE(diagnostic_codes(data() / "diagnostics").empty());
}

TEST_F(StartupSequence, CatalogWithoutModelPreferenceOrSpeechAssetsAsksForAModel) {
  // The generated resources carry a catalog, and the scratch XDG directory holds no speech assets,
  // so nothing can be selected.
  App app(data(), generated_resources());
  const Json snap = app.start();
  ASSERT_EQ(snap["startup"], "model-required") << snap.dump();
  EXPECT_EQ(snap["startup_message"], "Choose the speech model to keep on this Mac.");
  EXPECT_EQ(snap["error"], nullptr);
  EXPECT_EQ(snap["model_setup"]["state"], "choose");
  EXPECT_EQ(snap["model_setup"]["error"], nullptr);
  // The options must follow the catalog's order, so they are compared index by index.
  const Json catalog = Json::parse(read_file(generated_resources() / "model-catalog.json"));
  ASSERT_EQ(snap["model_setup"]["options"].size(), catalog["models"].size());
  for (std::size_t i = 0; i < catalog["models"].size(); ++i) {
    EXPECT_EQ(snap["model_setup"]["options"][i]["id"], catalog["models"][i]["id"]);
  }
  EXPECT_EQ(snap["transcriptionEngine"]["apple"]["state"], "assets-required");
  EXPECT_EQ(snap["transcriptionEngine"]["whisper"]["state"], "download-required");
  EXPECT_EQ(snap["transcriptionEngine"]["selected"], nullptr);
  // model-required is reached before any worker is launched.
  EXPECT_FALSE(app.workers_running());

  // Not a failure: a retry gives back the unchanged snapshot and starts nothing.
  auto [ok, again] = app.call("retry_startup");
  ASSERT_TRUE(ok) << again.dump();
  // The retry's answer must equal a fresh snapshot, which shows the retry changed no state.
  EXPECT_EQ(again, app.snapshot());
}

// Places the catalog's first speech model in the store and activates it, as
// a finished download leaves it.
session_core::model_store::InstalledTranscriptModel install_first_catalog_model(const fs::path& data_dir) {
  namespace model_store = session_core::model_store;
  const fs::path resources = generated_resources();
  auto root = session_core::storage::StorageRoot::create(data_dir, resources);
  EXPECT_TRUE(root);
  const fs::path manifest_path = resources / "app-runtime.json";
  auto manifest = session_core::runtime::RuntimeManifest::read_unverified(manifest_path);
  EXPECT_TRUE(manifest);
  // Success needs both the call and a present catalog, hence catalog && *catalog.
  auto catalog = verified_model_catalog(manifest_path, *manifest);
  EXPECT_TRUE(catalog && *catalog);
  // Copies the catalog's first model; its relative_path and files decide where the store expects
  // it.
  const model_store::TranscriptModel model = (*catalog)->models.at(0);
  const fs::path dir = root->path() / model.relative_path();
  EXPECT_TRUE(session_core::storage::create_private_dir(dir));
  // The model's source files sit beside the resources under model-files/<id>/<revision>.
  const fs::path files = resources.parent_path() / "model-files" / model.id / model.revision;
  // Owner read and write only, the mode applied to each stored file and to the receipt.
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  for (const auto& file : model.files) replace_file(dir / file.name, read_file(files / file.name), private_file);
  // The receipt is written after the files and before activation, as a finished download would
  // leave it.
  replace_file(dir / "model-install.json", model_store::install_receipt_bytes(model), private_file);
  EXPECT_TRUE(model_store::activate_model(*root, model));
  auto installed = model_store::installed_model(*root, **catalog);
  // Reading the model back through the store proves that start-up will find it installed.
  EXPECT_TRUE(installed && *installed);
  return **installed;
}

TEST_F(StartupSequence, InstalledModelIsStartedWithItsReceiptAndAChangedOneAsksForRepair) {
  // Installed before any App exists, so the first start already sees an active model.
  const auto installed = install_first_catalog_model(data());
  const std::string receipt = installed.receipt.string();
  {
    // The scope ends this App, releasing its data directory and workers before the second start on
    // the same directory.
    App app(data(), generated_resources());
    const Json snap = app.start();
    ASSERT_EQ(snap["startup"], "ready") << snap.dump();
    EXPECT_EQ(snap["model_setup"]["state"], "installed");
    EXPECT_EQ(snap["model_setup"]["selectedModelId"], installed.model.id);
    EXPECT_EQ(snap["model_setup"]["downloadedBytes"], installed.model.download_bytes);
    EXPECT_EQ(snap["model_setup"]["totalBytes"], installed.model.download_bytes);
    EXPECT_EQ(snap["model_setup"]["options"].size(), 1u);
    EXPECT_EQ(snap["transcriptionEngine"]["selected"], "whisper");
    EXPECT_EQ(snap["transcriptionEngine"]["whisper"]["state"], "ready");

    const auto main_args = process_cmdline(app.state.worker->lock().value()->value().pid());
    const auto dedicated_args = process_cmdline(app.state.transcription_worker->lock().value()->value().pid());
    // The size check keeps the six-element tail slice in range; the main worker's arguments end
    // with receipt, engine and locale.
    ASSERT_GE(main_args.size(), 16u);
    EXPECT_EQ(std::vector<std::string>(main_args.end() - 6, main_args.end()),
              (std::vector<std::string>{"--transcript-model-receipt", receipt, "--transcription-engine", "whisper",
                                        "--speech-locale", "en-US"}));
    // The dedicated worker's arguments end with manifest and receipt only, with no engine or
    // locale.
    ASSERT_GE(dedicated_args.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(dedicated_args.end() - 4, dedicated_args.end()),
              (std::vector<std::string>{"--runtime-manifest", (generated_resources() / "app-runtime.json").string(),
                                        "--transcript-model-receipt", receipt}));
    const auto identity = app.state.runtime_identity.lock().value()->value();
    // For whisper the engine name is id@revision of the installed model.
    EXPECT_EQ(identity.engine, installed.model.id + "@" + installed.model.revision);
    ASSERT_GE(identity.models.size(), 2u);
    EXPECT_EQ(identity.models.back().identifier, "whisper-transcript-weights");
  }

  // A stored file that no longer matches the catalog: the user chooses again.
  const fs::path weights = installed.directory / installed.model.files.back().name;
  // Appending one byte makes the stored weights differ from the catalog, while the file keeps its
  // private mode.
  replace_file(weights, read_file(weights) + "x", fs::perms::owner_read | fs::perms::owner_write);
  App app(data(), generated_resources());
  const Json snap = app.start();
  EXPECT_EQ(snap["startup"], "model-required");
  EXPECT_EQ(snap["model_setup"]["state"], "failed");
  EXPECT_EQ(snap["model_setup"]["error"],
            "The previous speech model is incomplete or changed. Choose a model to repair it.");
  EXPECT_EQ(snap["error"], nullptr);
  // A model that fails its check stops start-up before any worker is launched.
  EXPECT_FALSE(app.workers_running());
}

TEST_F(StartupSequence, StoredAppleSelectionWithoutCatalogOrSpeechIsAMissingRuntime) {
  // A distinct variant with no catalog and no speech helper, so a stored apple-native selection
  // cannot be met.
  Resources resources = variant("v1");
  resources.without_catalog_or_helper();
  auto root = session_core::storage::StorageRoot::create(data(), resources.dir());
  ASSERT_TRUE(root);
  // The selection is stored before the App exists, as a previous run would have left it.
  ASSERT_TRUE(store_transcription_engine_preference(*root, TranscriptionEngine::AppleNative));

  App app(data(), resources.dir());
  const Json snap = app.start();
  EXPECT_EQ(snap["startup"], "runtime-missing");
  EXPECT_EQ(snap["startup_message"], "Startup needs attention.");
  EXPECT_EQ(snap["error"],
            "This version cannot use the saved Apple speech selection. Install a version that includes Apple speech.");
  // The snapshot still reports the engine as unchecked, while the state's capability below already
  // says it is not included; the test pins both.
  EXPECT_EQ(snap["transcriptionEngine"]["apple"]["reason"], "Apple Speech has not been checked yet.");
  EXPECT_EQ(app.state.transcription_engine.lock().value()->capability.reason,
            "Apple Speech is not included in this version of Murlo.");
  EXPECT_FALSE(app.workers_running());
}

TEST_F(StartupSequence, SecondInstanceOnTheSameDataDirectoryStopsAtTheWriterLock) {
  Resources resources = variant("v1");
  resources.without_catalog_or_helper();
  // The first instance stays alive through the test, keeping the data directory in use.
  App first(data(), resources.dir());
  ASSERT_EQ(first.start()["startup"], "ready");

  App second(data(), resources.dir());
  const Json snap = second.start();
  // The second instance stops at the writer lock with a diagnostic, and the first stays ready.
  EXPECT_EQ(snap["startup"], "diagnostic-written");
  EXPECT_EQ(snap["startup_message"], "Startup needs attention.");
  EXPECT_EQ(snap["error"], "another app process may already be using private meeting storage");
  EXPECT_FALSE(second.workers_running());
  EXPECT_EQ(first.snapshot()["startup"], "ready");
}

TEST_F(StartupSequence, AdmissionOtherThanInternalAlphaIsAMissingRuntimeThenAReinstall) {
  // Each admission gets its own variant and its own data directory, so locks and state do not mix
  // between iterations.
  for (std::string_view admission : {"boundary-test", "product"}) {
    SCOPED_TRACE(admission);
    Resources resources = variant(admission);
    resources.without_catalog_or_helper(admission);
    App app(scratch.path() / ("data-" + std::string(admission)), resources.dir());
    Json snap = app.start();
    EXPECT_EQ(snap["startup"], "runtime-missing");
    EXPECT_EQ(snap["error"], "the packaged runtime is missing or changed");

    // A rerun after runtime-missing does not repeat the same state: it escalates to
    // reinstall-required.
    auto [ok, retrying] = app.call("retry_startup");
    ASSERT_TRUE(ok) << retrying.dump();
    EXPECT_EQ(retrying["startup"], "retrying");
    EXPECT_EQ(retrying["startup_message"], "Restarting local checks.");
    EXPECT_EQ(retrying["error"], nullptr);
    snap = app.wait_for_rest();
    EXPECT_EQ(snap["startup"], "reinstall-required");
    EXPECT_EQ(snap["error"], "the packaged runtime is missing or changed");

    // Terminal: a further retry changes nothing.
    auto [again_ok, again] = app.call("retry_startup");
    EXPECT_TRUE(again_ok);
    EXPECT_EQ(again["startup"], "reinstall-required");
  }
}

TEST_F(StartupSequence, MainWorkerThatNeverAnswersTimesOutOnFirstStartAndRerun) {
  Resources resources = variant("silent-main");
  resources.without_catalog_or_helper();
  resources.silent_worker(/*main_worker=*/true);
  // A short 1500 ms ready bound keeps the silent main worker's timeout quick.
  App app(data(), resources.dir(), /*ready_timeout=*/1500ms);
  Json snap = app.start();
  EXPECT_EQ(snap["startup"], "service-timeout");
  EXPECT_EQ(snap["error"], "the packaged worker did not answer");
  // The timed-out worker is not kept: both slots are empty.
  EXPECT_FALSE(app.workers_running());

  auto [ok, retrying] = app.call("retry_startup");
  ASSERT_TRUE(ok) << retrying.dump();
  EXPECT_EQ(retrying["startup"], "retrying");
  snap = app.wait_for_rest();
  EXPECT_EQ(snap["startup"], "service-timeout");
  EXPECT_EQ(snap["error"], "the packaged worker did not answer");
  EXPECT_FALSE(app.workers_running());
  // A timeout is reported in the snapshot only; no diagnostic file is written.
  EXPECT_TRUE(diagnostic_codes(data() / "diagnostics").empty());
}

// A dedicated worker that is only late (a busy machine) is a timeout the
// user can retry, on the first start and on every rerun, never a reinstall.
TEST_F(StartupSequence, DedicatedWorkerThatNeverAnswersTimesOutOnFirstStartAndRerun) {
  Resources resources = variant("silent-dedicated");
  resources.without_catalog_or_helper();
  resources.silent_worker(/*main_worker=*/false);
  // The main worker must still answer within the bound on a loaded machine.
  App app(data(), resources.dir(), /*ready_timeout=*/5s);
  Json snap = app.start();
  EXPECT_EQ(snap["startup"], "service-timeout");
  EXPECT_EQ(snap["error"], "the dedicated transcription worker failed its startup check");
  EXPECT_FALSE(app.workers_running());
  // No runtime identity is recorded when the dedicated worker never became ready.
  EXPECT_FALSE(app.state.runtime_identity.lock().value()->has_value());

  // Two reruns show that a timeout stays a timeout rather than escalating the way runtime-missing
  // does.
  for (int rerun = 0; rerun < 2; ++rerun) {
    ASSERT_TRUE(app.call("retry_startup").first);
    snap = app.wait_for_rest();
    EXPECT_EQ(snap["startup"], "service-timeout") << "rerun " << rerun;
    EXPECT_EQ(snap["error"], "the dedicated transcription worker failed its startup check");
    EXPECT_FALSE(app.workers_running());
  }
  EXPECT_TRUE(diagnostic_codes(data() / "diagnostics").empty());
}

// One that fails rather than being late, by ending before it is ready or by
// naming another runtime, still asks for a reinstall.
TEST_F(StartupSequence, DedicatedWorkerThatEndsOrIsWrongIsAMissingRuntimeThenAReinstall) {
  // Each case pairs a directory suffix with the Resources method that breaks the dedicated worker.
  const std::pair<std::string, void (Resources::*)() const> cases[] = {
      {"ends-before-ready", &Resources::dedicated_worker_ends_at_once},
      {"another-runtime", &Resources::dedicated_worker_names_another_runtime},
  };
  for (const auto& [name, breaking] : cases) {
    SCOPED_TRACE(name);
    Resources resources = variant("broken-dedicated-" + name);
    resources.without_catalog_or_helper();
    (resources.*breaking)();
    // Each case uses its own data directory under data(), so the cases run one after the other
    // without sharing state.
    App app(data() / name, resources.dir(), /*ready_timeout=*/5s);
    Json snap = app.start();
    EXPECT_EQ(snap["startup"], "runtime-missing");
    EXPECT_EQ(snap["error"], "the dedicated transcription worker failed its startup check");
    EXPECT_FALSE(app.workers_running());
    EXPECT_FALSE(app.state.runtime_identity.lock().value()->has_value());

    ASSERT_TRUE(app.call("retry_startup").first);
    snap = app.wait_for_rest();
    // Unlike a late worker, a failing one escalates on rerun to reinstall-required.
    EXPECT_EQ(snap["startup"], "reinstall-required");
    EXPECT_EQ(snap["error"], "the dedicated transcription worker failed its startup check");
    EXPECT_FALSE(app.workers_running());
  }
}

TEST_F(StartupSequence, RetryFromAFailureReachesReady) {
  Resources resources = variant("v1");
  resources.without_catalog_or_helper();
  auto root = session_core::storage::StorageRoot::create(data(), resources.dir());
  ASSERT_TRUE(root);
  const fs::path preference = root->path() / "profile" / "transcription-engine.json";
  fs::create_directories(preference.parent_path());
  // A file of 4097 spaces, which start-up refuses to read as a selection.
  replace_file(preference, std::string(4097, ' '), fs::perms::owner_read | fs::perms::owner_write);

  App app(data(), resources.dir());
  Json snap = app.start();
  EXPECT_EQ(snap["startup"], "diagnostic-written");
  EXPECT_EQ(snap["error"], "The saved speech selection could not be read safely.");
  // This refusal moves start-up to diagnostic-written yet writes no diagnostic file.
  EXPECT_TRUE(diagnostic_codes(data() / "diagnostics").empty());

  // Removing the bad file before the retry lets the rerun fall back to the default selection.
  fs::remove(preference);
  auto [ok, retrying] = app.call("retry_startup");
  ASSERT_TRUE(ok) << retrying.dump();
  EXPECT_EQ(retrying["startup"], "retrying");
  snap = app.wait_for_rest();
  ASSERT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(snap["startup_message"], "Murlo is ready.");
  EXPECT_EQ(snap["error"], nullptr);
  // Without a catalog, the manifest's bundled model is used, and whisper is the selected engine.
  EXPECT_EQ(snap["model_setup"]["state"], "bundled");
  EXPECT_EQ(snap["transcriptionEngine"]["selected"], "whisper");
  EXPECT_EQ(snap["transcriptionEngine"]["apple"]["reason"], "Apple Speech is not included in this version of Murlo.");
  EXPECT_EQ(snap["transcriptionEngine"]["whisper"]["state"], "ready");

  // The whisper producer names the manifest's first model; the dedicated
  // worker gets no engine arguments.
  const auto identity = app.state.runtime_identity.lock().value()->value();
  const Json manifest = resources.manifest();
  EXPECT_EQ(identity.engine, manifest["models"][0]["id"].get<std::string>());
  const pid_t dedicated_pid = app.state.transcription_worker->lock().value()->value().pid();
  const auto args = process_cmdline(dedicated_pid);
  ASSERT_GE(args.size(), 2u);
  // The second-to-last argument is --runtime-manifest, so the last is the manifest path and
  // nothing follows it.
  EXPECT_EQ(args[args.size() - 2], "--runtime-manifest");

  // From ready a retry is not a rerun.
  auto [ready_ok, unchanged] = app.call("retry_startup");
  EXPECT_TRUE(ready_ok);
  EXPECT_EQ(unchanged["startup"], "ready");
}

TEST_F(StartupSequence, AMeetingRecoveryCannotSettleStopsWithItsDiagnostic) {
  Resources resources = variant("v1");
  resources.without_catalog_or_helper();
  auto root = session_core::storage::StorageRoot::create(data(), resources.dir());
  ASSERT_TRUE(root);
  const fs::path meeting = root->path() / "meetings" / "0b7f3c4e-4a56-4f7d-9a8b-1c2d3e4f5a6b";
  fs::create_directory(meeting);
  // Owner-only permissions on the meeting directory.
  fs::permissions(meeting, fs::perms::owner_all);
  // The record is unparsable, so recovery cannot settle this meeting.
  replace_file(meeting / "meeting.json", "not a meeting record", fs::perms::owner_read | fs::perms::owner_write);

  App app(data(), resources.dir());
  const Json snap = app.start();
  EXPECT_EQ(snap["startup"], "diagnostic-written");
  EXPECT_EQ(snap["error"], "meeting recovery requires attention");
  // A failed recovery leaves retention not running.
  EXPECT_EQ(snap["retention_operational"], false);
  EXPECT_EQ(diagnostic_codes(data() / "diagnostics"), std::vector<std::string>{"meeting_recovery_malformed"});
  EXPECT_FALSE(app.workers_running());
}

// Start-up proves retained audio by its identity once it has read it: the
// second start reads no recording and still reopens the transcript. A
// recording whose bytes changed in place (same size and modification time) is
// read again and refused: the meeting's audio no longer matches its record,
// which stops start-up.
TEST_F(StartupSequence, ASecondStartReadsNoUnchangedRecordingAndAChangedOneIsReadAgainAndRefused) {
  namespace verification = session_core::audio_verification;
  transcripts_test::TempRoot data;
  // A meeting with two recorded legs and a transcript set below, written into a temporary data
  // root.
  transcripts_test::FixtureMeeting meeting(data, "5d0c2b1e-7f3a-4c69-9e21-3a8b4c5d6e7f");
  meeting.set_transcript(transcripts_test::compact(transcripts_test::sample_transcript()));
  // The first start begins once the recordings can be remembered.
  meeting_test::wait_until_settled(meeting.dir());
  Resources resources = variant("v1");
  resources.without_catalog_or_helper();
  struct Start {
    Json snap;
    std::uint64_t hashed;
    std::uint64_t proven;
  };
  // Each start builds and destroys its own App, so the next start can take the data directory. The
  // counters are process-wide, so only their differences count for one start.
  const auto start = [&] {
    const auto before = verification::counters();
    App app(data.path(), resources.dir());
    Json snap = app.start();
    const auto after = verification::counters();
    return Start{std::move(snap), after.hashed - before.hashed, after.proven - before.proven};
  };

  // First start: each leg read once, and checked only once in the scan.
  Start first = start();
  ASSERT_EQ(first.snap["startup"], "ready") << first.snap.dump();
  EXPECT_EQ(first.snap["current_transcript_sha256"], meeting.record().artifacts.current_transcript->sha256);
  EXPECT_EQ(first.hashed, 2u);
  EXPECT_EQ(first.proven, 0u);
  // The first start leaves the identity cache file in the data root for later starts to use.
  EXPECT_TRUE(fs::exists(data.path() / verification::kCacheFileName));
  // Second start: the same checks, every one proven, nothing read.
  Start second = start();
  ASSERT_EQ(second.snap["startup"], "ready") << second.snap.dump();
  EXPECT_EQ(second.snap["current_transcript_sha256"], meeting.record().artifacts.current_transcript->sha256);
  EXPECT_EQ(second.hashed, 0u);
  // Every check the first start made, read or proven, is now proven without reading.
  EXPECT_EQ(second.proven, first.hashed + first.proven);

  // The microphone's first byte changes in place; size and modification time stay.
  const fs::path mic = meeting.dir() / "capture/mic.wav";
  struct stat was {};
  ASSERT_EQ(::stat(mic.c_str(), &was), 0);
  meeting_test::flip_byte(mic, 0);
  const timespec times[2] = {was.st_atim, was.st_mtim};
  // Restores the saved access and modification times, so size and modification time match the
  // earlier start while the contents differ.
  ASSERT_EQ(::utimensat(AT_FDCWD, mic.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  Start third = start();
  EXPECT_EQ(third.snap["startup"], "diagnostic-written");
  EXPECT_EQ(third.snap["error"], "meeting recovery requires attention");
  // Exactly one recording is read and none proven: the changed leg is read again and refused.
  EXPECT_EQ(std::pair(third.hashed, third.proven), std::pair(std::uint64_t{1}, std::uint64_t{0}));
  EXPECT_EQ(diagnostic_codes(data.path() / "diagnostics"),
            std::vector<std::string>{"meeting_recovery_retention_mismatch"});
}

// The steps other parts own, as start-up calls them; `failing` names a
// reconciliation that reports an error.
class RecordingServices final : public RuntimeServices {
 public:
  // The default names no reconciliation, so every reconciliation succeeds.
  explicit RecordingServices(std::string failing = {}) : failing_(std::move(failing)) {}
  void stop_owned_audio_playback(ApplicationState&) override { note("stop playback"); }
  void reset_voice_profile(ApplicationState&) override { note("reset voice profile"); }
  void stop_transcription_queue_executor(ApplicationState&) override { note("stop executor"); }
  void invalidate_note_generation_admission(ApplicationState&) override { note("invalidate admission"); }
  std::expected<void, std::string> reconcile_pending_meeting_deletions(
      const session_core::storage::StorageRoot&, session_core::meeting_coordination::MeetingStorageCoordination&) override {
    return reconcile("deletions");
  }
  std::expected<void, std::string> reconcile_pending_trash(
      const session_core::storage::StorageRoot&, session_core::meeting_coordination::MeetingStorageCoordination&,
      std::uint64_t now) override {
    // start-up must pass a nonzero current time to the trash reconciliation.
    EXPECT_GT(now, 0u);
    return reconcile("trash");
  }
  std::expected<void, std::string> reconcile_pending_transcript_deletions(
      const session_core::storage::StorageRoot&, session_core::meeting_coordination::MeetingStorageCoordination&) override {
    return reconcile("transcript deletions");
  }
  void start_retention_executor(ApplicationState&, const StorageContext&) override { note("start retention"); }
  void start_transcription_queue_executor(ApplicationState&, const fs::path&, const RuntimeIdentity& identity) override {
    note("start executor " + identity.engine);
  }
  // Reports no pending transcription work to start-up.
  bool has_pending_transcription_work(ApplicationState&) override { return false; }

  // Returns a copy taken under the mutex, because note may be called from another thread while the
  // test reads.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::expected<void, std::string> reconcile(const std::string& what) {
    note("reconcile " + what);
    // Every reconciliation is noted before it can fail, so a failing one still appears in calls().
    if (what == failing_) return std::unexpected("the " + what + " receipt is unreadable");
    return {};
  }
  std::string failing_;
  // Guards calls_, since start-up and the test may touch it from different threads.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(StartupSequence, OtherPartsStepsRunInOrderAndAFailedReconciliationStopsWithItsDiagnostic) {
  Resources resources = variant("v1");
  resources.without_catalog_or_helper();
  {
    // Held by the test as well, so calls() can be read after start-up.
    auto services = std::make_shared<RecordingServices>();
    App app(data(), resources.dir(), 10s, services);
    ASSERT_EQ(app.start()["startup"], "ready");
    const std::string model = resources.manifest()["models"][0]["id"].get<std::string>();
    // The order is fixed: stop the running parts, reconcile deletions, trash and transcript
    // deletions in that order, then start retention and the executor with the manifest's first
    // model.
    EXPECT_EQ(services->calls(),
              (std::vector<std::string>{"stop playback", "reset voice profile", "stop executor", "invalidate admission",
                                        "reconcile deletions", "reconcile trash", "reconcile transcript deletions",
                                        "start retention", "start executor " + model}));
  }
  struct Case {
    std::string failing;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"deletions", "meeting_deletion_reconciliation_failed", "an interrupted meeting deletion requires attention"},
      {"trash", "meeting_trash_reconciliation_failed", "an interrupted trash move or restore requires attention"},
      {"transcript deletions", "transcript_deletion_reconciliation_failed",
       "an interrupted transcript deletion requires attention"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A separate data directory per case keeps each case's diagnostics apart for the comparison
    // below.
    const fs::path data_dir = scratch.path() / ("data-" + c.code);
    App app(data_dir, resources.dir(), 10s, std::make_shared<RecordingServices>(c.failing));
    const Json snap = app.start();
    EXPECT_EQ(snap["startup"], "diagnostic-written");
    EXPECT_EQ(snap["error"], c.text);
    EXPECT_EQ(snap["retention_operational"], false);
    EXPECT_EQ(diagnostic_codes(data_dir / "diagnostics"), std::vector<std::string>{c.code});
  }
}

TEST_F(StartupSequence, RetryIsRefusedDuringARecordingOrAnotherOperation) {
  App app(data(), generated_resources());
  // An active capture task makes start-up refuse a retry.
  app.state.capture_task.lock().value()->emplace(CaptureTaskControl{"m", "a"});
  auto [ok, refusal] = app.call("retry_startup");
  EXPECT_FALSE(ok);
  EXPECT_EQ(refusal, "Startup cannot be retried while a meeting is active.");
  // Clearing the task lets the next refusal come from the operation claim alone.
  app.state.capture_task.lock().value()->reset();

  // The claim is held until the end of the test, standing for another operation in progress.
  auto claim = app.facade.claim();
  ASSERT_TRUE(claim);
  std::tie(ok, refusal) = app.call("retry_startup");
  EXPECT_FALSE(ok);
  EXPECT_EQ(refusal, "Wait for the current note, transcript or model change to finish.");
  // Neither refused retry ran start-up, so it is still shell-rendered.
  EXPECT_EQ(app.snapshot()["startup"], "shell-rendered");
}

// A fault inside the sequence must not leave start-up at checking or
// retrying, from where nothing could move it again.
TEST_F(StartupSequence, AFaultDuringStartupEndsInDiagnosticWritten) {
  Resources resources = variant("v1");
  resources.without_catalog_or_helper();
  App app(data(), resources.dir());
  try {
    // The guard is released by unwinding as the exception leaves the scope, leaving the identity
    // lock as a writer that failed mid-change would leave it.
    auto guard = app.state.runtime_identity.lock();
    throw std::runtime_error("a writer failed while holding the identity");
  } catch (const std::runtime_error&) {
  }
  Json snap = app.start();
  EXPECT_EQ(snap["startup"], "diagnostic-written");
  EXPECT_EQ(snap["startup_message"], "Startup needs attention.");
  EXPECT_EQ(snap["error"], "the startup check stopped on an internal fault");

  // The rerun ends on the same internal fault, so a retry does not clear it.
  ASSERT_TRUE(app.call("retry_startup").first);
  snap = app.wait_for_rest();
  EXPECT_EQ(snap["startup"], "diagnostic-written");
  EXPECT_EQ(snap["error"], "the startup check stopped on an internal fault");
}

}  // namespace
}  // namespace desktop

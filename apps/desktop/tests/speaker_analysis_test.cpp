// The speaker-analysis commands through the real dispatcher: the model's
// settings and installation, the runtime receipt check, and analyze_speakers
// running the packaged stand-in worker in speaker-only mode with the built
// drumlin on a meeting whose microphone leg holds two flite voices.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "capture_receipts.hpp"
#include "https_loopback_server.hpp"
#include "json.hpp"
#include "meeting.hpp"
#include "nemotron_model.hpp"
#include "queue_fixture.hpp"
#include "side_documents.hpp"
#include "spawn.hpp"
#include "speaker_analysis.hpp"
#include "speaker_suggestion.hpp"
#include "transcript_projection.hpp"

namespace {

namespace fs = std::filesystem;
namespace meeting = session_core::meeting;
using desktop_test_support::DesktopApp;
using desktop_test_support::read_file;
using desktop_test_support::replace_file;
using session_core::json::Json;
using namespace std::chrono_literals;

// kResources is the resource tree each fixture links into its own scratch directory; the bytes of
// kParameters become the installed model file in install_model and are also what the loopback host
// serves in the install test.
const fs::path kResources = MURLO_TEST_RESOURCE_DIR;
const fs::path kParameters = MURLO_DRUMLIN_PARAMETERS;

// Runs a program to its end; its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv, const fs::path& out = {}) {
  // argv must hold at least the program, since argv.front() is taken unchecked; every later
  // element becomes an argument.
  session_core::spawn::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  auto child = session_core::spawn::start(command);
  // A child that cannot be started reports -1, the same value as a failed wait or a child ended by
  // a signal.
  if (!child) return -1;
  auto status = child->wait();
  (void)out;
  // Only a normal exit yields its code: a child killed by a signal fails WIFEXITED and gives -1,
  // so callers comparing against 0 treat it as failure.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Processes whose command line holds both `a` and `b`.
std::size_t processes_with(const std::string& a, const std::string& b) {
  // Every process whose argv holds both strings as whole, separate arguments is counted; a
  // substring inside a longer argument does not match, because std::find compares entire elements.
  std::size_t found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric /proc entries are processes; names such as "self" or "sys" are skipped before
    // std::stoi could throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto line = desktop_test_support::process_cmdline(std::stoi(name));
    const bool has_a = std::find(line.begin(), line.end(), a) != line.end();
    const bool has_b = std::find(line.begin(), line.end(), b) != line.end();
    // Adding the bool counts each matching process once, however many times either string repeats
    // in its argv.
    found += has_a && has_b;
  }
  return found;
}

// Each test gets a fresh data root holding models and diagnostics, its own linked resource tree,
// and a storage context pointed at both, so edits to resources or the model directory never leak
// between tests.
class SpeakerAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_test::make_dir(root_.path() / "models");
    queue_test::make_dir(root_.path() / "diagnostics");
    // Tests edit the manifest, the runtime receipt and worker modules in resources_, so they work
    // on this linked copy rather than on kResources directly.
    desktop_test_support::link_tree(kResources, resources_);
    auto context = app_.state.storage_context->lock();
    // An ASSERT in SetUp only leaves SetUp; gtest still skips the test body once a fatal failure
    // is recorded.
    ASSERT_TRUE(context);
    **context = desktop::StorageContext::from(root_.path(), resources_);
  }
  void TearDown() override {
    // The download source is global, so it is reset to its default here; otherwise a loopback
    // origin set by one test would steer the next test's download.
    desktop::set_nemotron_download_source({});
    // Joining the start-up threads makes any download begun by the test finish before the app and
    // the temporary directories are destroyed.
    desktop::join_startup_threads(app_.state);
  }

  // The model lives at models/diarizer.d/<model id>/<revision>, the same layout the settings
  // command checks.
  fs::path model_dir() const {
    return root_.path() / "models/diarizer.d" / std::string(desktop::kNemotronModelId) /
           std::string(desktop::kNemotronRevision);
  }
  void install_model() {
    fs::create_directories(model_dir());
    // Every directory from the model directory up to, but not including, the data root is set to
    // owner-only rwx, since create_directories leaves them with the umask's mode.
    for (fs::path p = model_dir(); p != root_.path(); p = p.parent_path()) fs::permissions(p, fs::perms::owner_all);
    // The model file and receipt are written with mode 0600 and the exact bytes the build expects,
    // which makes settings report "ready".
    queue_test::write_file(model_dir() / std::string(desktop::kNemotronFileName), read_file(kParameters), 0600);
    queue_test::write_file(model_dir() / "model-install.json", desktop::nemotron_receipt_bytes(), 0600);
  }

  // The answer is returned even when the call fails; the EXPECT records the failure with the
  // dumped answer.
  Json settings() {
    auto [ok, value] = app_.call("nemotron_model_settings");
    EXPECT_TRUE(ok) << value.dump();
    return value;
  }
  // A non-string answer is dumped rather than thrown away, so a comparison with the expected
  // sentence fails visibly and shows what came back.
  std::string refusal(const std::string& name, Json body = Json::object()) {
    auto [ok, value] = app_.call(name, std::move(body));
    EXPECT_FALSE(ok) << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  // Members are built in declaration order: app_ needs root_.path() and resources_, so both are
  // declared above it, and resources_ needs scratch_ above it.
  queue_test::TempRoot root_{"murlo-speaker"};
  desktop_test_support::ScratchDir scratch_{fs::temp_directory_path() / "murlo-speaker-resources"};
  fs::path resources_ = scratch_.path() / "resources";
  DesktopApp app_{root_.path(), resources_, 300s};
};

// --- Settings and the model directory ----------------------------------------

TEST_F(SpeakerAnalysis, SettingsFollowTheModelDirectory) {
  // Nothing is installed yet: nothing is downloaded, the total is the file's fixed size, and no
  // reason blocks a change.
  const Json required = settings();
  EXPECT_EQ(required.dump(),
            Json({{"state", "download-required"},
                  {"stored", false},
                  {"changeActive", false},
                  {"canChange", true},
                  {"downloadedBytes", 0},
                  {"totalBytes", desktop::kNemotronFileBytes},
                  {"unavailableReason", nullptr}})
                .dump());
  install_model();
  EXPECT_EQ(settings()["state"], "ready");
  EXPECT_EQ(settings()["stored"], true);

  // bend damages the installed model directory and mend puts it back; each case must restore
  // fully, because the loop checks for "ready" again before the next case bends.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> bend;
    std::function<void(const fs::path&)> mend;
  };
  const fs::path file = model_dir() / std::string(desktop::kNemotronFileName);
  const fs::path receipt = model_dir() / "model-install.json";
  const std::string receipt_bytes = desktop::nemotron_receipt_bytes();
  const std::vector<Case> cases = {
      {"an extra file", [](const fs::path& d) { queue_test::write_file(d / ".DS_Store", "x", 0600); },
       [](const fs::path& d) { fs::remove(d / ".DS_Store"); }},
      {"a receipt without its final newline",
       [&](const fs::path&) { replace_file(receipt, receipt_bytes.substr(0, receipt_bytes.size() - 1), fs::perms::owner_read | fs::perms::owner_write); },
       [&](const fs::path&) { replace_file(receipt, receipt_bytes, fs::perms::owner_read | fs::perms::owner_write); }},
      {"a receipt with another key order",
       [&](const fs::path&) {
         // The id line runs from its own indent up to the revision line, so this relies on "id"
         // coming directly before "revision" in the receipt bytes.
         std::string reordered = receipt_bytes;
         const auto id = reordered.find("  \"id\"");
         const auto revision = reordered.find("  \"revision\"");
         const std::string id_line = reordered.substr(id, revision - id);
         reordered.erase(id, id_line.size());
         const auto schema = reordered.find("  \"schema\"");
         // The id line is moved ahead of "schema", which gives JSON with the same keys and values
         // but different bytes; the receipt is then expected to be rejected because it no longer
         // matches byte for byte.
         reordered.insert(schema, id_line);
         // This guards that the move really changed the bytes, so the case tests key order and not
         // the untouched receipt.
         ASSERT_NE(reordered, receipt_bytes);
         replace_file(receipt, reordered, fs::perms::owner_read | fs::perms::owner_write);
       },
       [&](const fs::path&) { replace_file(receipt, receipt_bytes, fs::perms::owner_read | fs::perms::owner_write); }},
      {"a model file with one byte changed",
       [&](const fs::path&) {
         std::string bytes = read_file(kParameters);
         // Flipping the low bit of the middle byte keeps the file size the same, so only the
         // content digest can reveal the change.
         bytes[bytes.size() / 2] ^= 1;
         replace_file(file, bytes, fs::perms::owner_read | fs::perms::owner_write);
       },
       [&](const fs::path&) { replace_file(file, read_file(kParameters), fs::perms::owner_read | fs::perms::owner_write); }},
  };
  for (const Case& c : cases) {
    c.bend(model_dir());
    // Both the settings command and a direct NemotronModel::verify on the same root must reject
    // the damaged directory, which keeps the two views in agreement.
    EXPECT_EQ(settings()["state"], "download-required") << c.name;
    EXPECT_FALSE(desktop::NemotronModel().verify(session_core::storage::StorageRoot::from_canonical(root_.path())))
        << c.name;
    c.mend(model_dir());
    // After mend the state must return to "ready", which proves the check is made fresh on each
    // call and not remembered from the damaged state.
    EXPECT_EQ(settings()["state"], "ready") << c.name;
  }
}

TEST_F(SpeakerAnalysis, AProductAdmissionIsUnavailableInThisBuild) {
  // The product admission alone marks the build as having no speaker analysis, even with the
  // runtime files present.
  desktop_test_support::edit_manifest(resources_, [](Json& manifest) { manifest["admission"] = "product"; });
  const Json answer = settings();
  EXPECT_EQ(answer["unavailableReason"], "Speaker analysis is unavailable in this build.");
  EXPECT_EQ(answer["canChange"], false);
  EXPECT_EQ(refusal("install_nemotron_model"), "Speaker analysis is unavailable in this build.");
  // The refusal comes before a download is claimed, so the downloading flag is never raised.
  EXPECT_FALSE(app_.state.nemotron_downloading.load());
}

TEST_F(SpeakerAnalysis, TheRuntimeReceiptIsCheckedAsTheBuildShipsIt) {
  // The runtime receipt sits at runtime.json inside the nemotron-diarization resource directory;
  // original holds its shipped bytes for every edit.
  const fs::path runtime = resources_ / "nemotron-diarization";
  const fs::path receipt_path = runtime / "runtime.json";
  const std::string original = read_file(receipt_path);
  // Each edit starts from the shipped receipt parsed strictly, so cases never build on one
  // another; it is written back with two-space indentation.
  const auto edited = [&](const std::function<void(Json&)>& edit) {
    Json receipt = session_core::json::parse_strict(original).value();
    edit(receipt);
    replace_file(receipt_path, receipt.dump(2));
  };
  struct Case {
    const char* name;
    std::function<void()> bend;
    std::string sentence;
  };
  // Three sentences separate the failures: a receipt whose content differs from what the build
  // ships, a receipt that cannot be parsed or names unusable paths, and runtime files that do not
  // match the digests the receipt lists.
  const std::string changed = "The optional speaker-analysis runtime receipt is unavailable or changed.";
  const std::string invalid = "The optional speaker-analysis runtime receipt is invalid.";
  const std::string files = "The optional speaker-analysis runtime is unavailable or changed.";
  const std::vector<Case> cases = {
      {"no receipt", [&] { fs::remove(receipt_path); }, "The optional speaker-analysis runtime is unavailable in this build."},
      {"not JSON", [&] { replace_file(receipt_path, "{"); }, invalid},
      {"one asset", [&] { edited([](Json& r) { r["assets"] = Json::array({Json{{"path", "a"}, {"sha256", "b"}}}); }); }, changed},
      {"the Mac's platform",
       [&] { edited([](Json& r) { r["platform"] = Json{{"os", "macos"}, {"arch", "arm64"}, {"backend", "metal"}}; }); },
       changed},
      {"an extra platform key", [&] { edited([](Json& r) { r["platform"]["gpu"] = "none"; }); }, changed},
      {"another device", [&] { edited([](Json& r) { r["command"]["argv"][5] = "metal"; }); }, changed},
      {"another commit", [&] { edited([](Json& r) { r["source"]["commit"] = std::string(40, 'a'); }); }, changed},
      {"a library that is not shipped",
       [&] { edited([](Json& r) { r["dylibs"] = Json::array({Json{{"path", "lib/libextra.so"}, {"sha256", std::string(64, 'a')}}}); }); },
       changed},
      {"an eighth key", [&] { edited([](Json& r) { r["notes"] = "x"; }); }, changed},
      {"a license climbing out",
       [&] { edited([](Json& r) { r["licenses"][0]["path"] = "../app-runtime.json"; }); }, invalid},
      {"an absolute license path", [&] { edited([](Json& r) { r["licenses"][0]["path"] = "/etc/hostname"; }); }, invalid},
      {"a repeated path", [&] { edited([](Json& r) { r["licenses"][0]["path"] = "bin/drumlin"; }); }, invalid},
      {"licenses not an array", [&] { edited([](Json& r) { r["licenses"] = Json::object(); }); }, invalid},
      {"an upper-case digest",
       [&] {
         edited([](Json& r) {
           std::string digest = r["command"]["sha256"].get<std::string>();
           // A digest in upper case no longer equals the lower-case hex of the file, so it counts
           // as changed runtime files rather than an invalid receipt.
           std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
           r["command"]["sha256"] = digest;
         });
       },
       files},
      {"a changed drumlin", [&] { replace_file(runtime / "bin/drumlin", "#!/bin/sh\n"); }, files},
      {"drumlin as a link",
       [&] {
         fs::rename(runtime / "bin/drumlin", runtime / "bin/drumlin.real");
         // The executable becomes a symlink to an identical file; the expected "files" sentence
         // shows a link is refused even when its target's bytes match.
         fs::create_symlink("drumlin.real", runtime / "bin/drumlin");
       },
       files},
      {"a linked directory on the way",
       [&] {
         fs::rename(runtime / "bin", runtime / "bin.real");
         // The same holds for a symlinked directory anywhere on the path to the executable.
         fs::create_directory_symlink("bin.real", runtime / "bin");
       },
       files},
  };
  // Before any case the shipped runtime passes, so each sentence below is caused by its own bend
  // alone.
  EXPECT_EQ(settings()["unavailableReason"], nullptr);
  for (const Case& c : cases) {
    // The runtime is removed and linked afresh from kResources before every case, undoing the
    // previous bend, including the renames and symlinks.
    fs::remove_all(runtime);
    desktop_test_support::link_tree(kResources / "nemotron-diarization", runtime);
    c.bend();
    const Json answer = settings();
    EXPECT_EQ(answer["unavailableReason"], c.sentence) << c.name;
    EXPECT_EQ(answer["canChange"], false) << c.name;
    // Install refuses with the same sentence that settings reports as unavailableReason.
    EXPECT_EQ(refusal("install_nemotron_model"), c.sentence) << c.name;
  }
}

TEST_F(SpeakerAnalysis, NoInstallWhileAudioWorkRuns) {
  // Both Recording and Stopping count as active audio work; each one blocks both the change flag
  // and the install.
  for (const auto capture : {session_core::reducer::CaptureState::Recording, session_core::reducer::CaptureState::Stopping}) {
    desktop::lock_or_panic(app_.state.model)->reducer.capture = capture;
    EXPECT_EQ(settings()["canChange"], false);
    EXPECT_EQ(refusal("install_nemotron_model"), "Speaker analysis cannot be installed while audio work is active.");
  }
  // TranscriptReady allows a change again, which shows that only the earlier capture states block
  // it.
  desktop::lock_or_panic(app_.state.model)->reducer.capture = session_core::reducer::CaptureState::TranscriptReady;
  EXPECT_EQ(settings()["canChange"], true);
  // A running speaker analysis blocks a model change by itself, whatever the capture state.
  app_.state.speaker_analysis_running = true;
  EXPECT_EQ(settings()["canChange"], false);
  app_.state.speaker_analysis_running = false;
  // None of the refused installs above raised the downloading flag.
  EXPECT_FALSE(app_.state.nemotron_downloading.load());
}

// --- Installation -------------------------------------------------------------

// A loopback TCP listener that never answers: a download to it waits in
// its handshake until the listener goes away.
class SilentListener {
 public:
  // Binding to loopback with port 0 from the zeroed address lets the kernel pick a free port;
  // getsockname then reads back the chosen port for origin().
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket listens but never accepts: the kernel queues the client's connection, yet no TLS
    // reply ever comes, so the download stays in its handshake.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(); }
  // close can be called more than once; fd_ is set to -1 after the first call so the destructor
  // does not close the descriptor again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The origin uses https with the bound port, so the downloader opens a TLS connection that is
  // never answered.
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SpeakerAnalysis, ASecondQuickInstallIsAlreadyDownloadingAndAFailureIsReported) {
  SilentListener listener;
  // The download source is pointed at the silent listener with no other client settings.
  desktop::set_nemotron_download_source({listener.origin(), {}});
  auto [ok, first] = app_.call("install_nemotron_model");
  ASSERT_TRUE(ok) << first.dump();
  EXPECT_EQ(first["state"], "downloading");
  EXPECT_EQ(first["changeActive"], true);
  EXPECT_EQ(first["canChange"], false);
  // The first install is still stuck in its handshake, so a second call is refused at once instead
  // of starting another download.
  EXPECT_EQ(refusal("install_nemotron_model"), "The speaker-analysis model is already downloading.");
  EXPECT_EQ(settings()["state"], "downloading");

  listener.close();  // the waiting handshake is reset
  // Once the listener is closed the handshake fails, and joining the start-up threads waits for
  // the download thread to record the failure.
  desktop::join_startup_threads(app_.state);
  EXPECT_FALSE(app_.state.nemotron_downloading.load());
  const Json failed = settings();
  EXPECT_EQ(failed["state"], "download-failed");
  EXPECT_EQ(failed["canChange"], true);
  EXPECT_EQ(desktop_test_support::diagnostic_codes(root_.path() / "diagnostics"),
            std::vector<std::string>{"nemotron_model_download_failed"});
  // A failed download leaves neither a model directory nor any ".install-" staging directory in
  // models.
  EXPECT_FALSE(fs::exists(model_dir()));
  for (const auto& entry : fs::directory_iterator(root_.path() / "models")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".install-")) << entry.path();
  }
}

TEST_F(SpeakerAnalysis, WithoutADownloadHostAnInstallEndsFailed) {
  // An empty origin still lets the command start and answer ok; the failure shows up later in the
  // settings state and the diagnostic.
  desktop::set_nemotron_download_source({"", {}});
  auto [ok, first] = app_.call("install_nemotron_model");
  ASSERT_TRUE(ok) << first.dump();
  desktop::join_startup_threads(app_.state);
  EXPECT_EQ(settings()["state"], "download-failed");
  EXPECT_EQ(desktop_test_support::diagnostic_codes(root_.path() / "diagnostics"),
            std::vector<std::string>{"nemotron_model_download_failed"});
}


TEST_F(SpeakerAnalysis, AnInstallFromTheModelHostEndsReady) {
  const fs::path files = scratch_.path() / "served";
  // The download path is dropped from its leading slash before joining, because joining an
  // absolute path with filesystem's operator/ would replace the whole served directory.
  const fs::path served = files / std::string(desktop::kNemotronDownloadPath).substr(1);
  fs::create_directories(served.parent_path());
  fs::copy_file(kParameters, served);
  https_loopback::HttpsServer server(scratch_.path() / "server", files);
  // The downloader trusts the loopback server through the server's own CA file.
  desktop::set_nemotron_download_source({server.base("files"), {server.ca_file(), 60s}});
  auto [ok, first] = app_.call("install_nemotron_model");
  ASSERT_TRUE(ok) << first.dump();
  desktop::join_startup_threads(app_.state);
  const Json ready = settings();
  EXPECT_EQ(ready["state"], "ready") << ready.dump();
  // The full file size is reported as downloaded, and the receipt written matches the build's
  // receipt bytes exactly.
  EXPECT_EQ(ready["downloadedBytes"], desktop::kNemotronFileBytes);
  EXPECT_EQ(read_file(model_dir() / "model-install.json"), desktop::nemotron_receipt_bytes());
}

// --- Analysis -------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kConversation = {
    {"awb", "the quarterly numbers are ready and the budget looks fine for the next release"},
    {"slt", "thank you, I have a question about the schedule for the design review next week"},
    {"awb", "we can move the design review to thursday if the team agrees with that plan"},
    {"slt", "thursday works for me, and I will send the notes to everyone after the meeting"},
};

// The meeting fixture adds an installed model and a recorded meeting with a transcript to the base
// fixture's empty data root.
class SpeakerAnalysisOfAMeeting : public SpeakerAnalysis {
 protected:
  void SetUp() override {
    SpeakerAnalysis::SetUp();
    // A failed ASSERT in the base SetUp only returns from that SetUp, so this check stops the
    // fixture from building a meeting on a root that was never set up.
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    install_model();
    record_meeting();
  }

  // The microphone leg: the conversation with a second of silence after each
  // sentence; the system leg silence of the same length. The transcript has
  // one "Me" turn per sentence and one "Them" turn.
  void record_meeting() {
    // All intermediate audio is kept under the scratch directory, away from the data root.
    const fs::path work = scratch_.path() / "audio";
    fs::create_directories(work);
    const auto file = [&](const std::string& name) { return (work / name).string(); };
    // gap.wav is one second of 16 kHz mono 16-bit silence; -D turns off sox dithering so silence
    // stays silent.
    ASSERT_EQ(run({"/usr/bin/sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", file("gap.wav"), "trim", "0", "1"}), 0)
        << "sox is required";
    std::vector<std::string> join = {"/usr/bin/sox", "-D"};
    double at = 0;
    Json turns = Json::array();
    for (std::size_t i = 0; i < kConversation.size(); ++i) {
      const std::string raw = file("raw" + std::to_string(i) + ".wav");
      const std::string part = file("part" + std::to_string(i) + ".wav");
      ASSERT_EQ(run({"/usr/bin/flite", "-voice", kConversation[i].first, "-t", kConversation[i].second, "-o", raw}), 0)
          << "flite is required";
      // Each flite output is converted to the same 16 kHz mono signed 16-bit format, so every part
      // joins with the gaps without resampling.
      ASSERT_EQ(run({"/usr/bin/sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", part}), 0);
      // The length assumes a 44-byte WAV header and 32000 bytes per second (16000 samples of 2
      // bytes); for example a 96044-byte part gives (96044 - 44) / 32000 = 3.0 seconds.
      const double seconds = static_cast<double>(fs::file_size(part) - 44) / 32000.0;
      turns.push_back(Json{{"start", at}, {"end", at + seconds}, {"speaker", "Me"}, {"text", kConversation[i].second}});
      // The next turn starts after this sentence plus its one-second gap, so the "Me" turn times
      // follow the microphone audio exactly.
      at += seconds + 1.0;
      join.push_back(part);
      join.push_back(file("gap.wav"));
    }
    // The one "Them" turn gives the transcript a system-side turn, leaving four "Me" turns for the
    // microphone leg.
    turns.push_back(Json{{"start", 0.5}, {"end", 1.5}, {"speaker", "Them"}, {"text", "hello"}});
    join.insert(join.end(), {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", file("mic.wav")});
    ASSERT_EQ(run(join), 0);
    // The system leg is silence exactly `at` seconds long, the full microphone length including
    // the last gap.
    ASSERT_EQ(run({"/usr/bin/sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", file("system.wav"),
                   "trim", "0", std::to_string(at)}),
              0);
    // The meeting is stored with both audio legs and a complete capture-session record under the
    // fixed id.
    record_ = queue_test::make_captured_meeting_with(root_, id_, read_file(file("mic.wav")), read_file(file("system.wav")),
                                                     R"({"schema":"capture-session/2","status":"complete"})");
    Json transcript{{"schema", "capture-transcript/1"},
                    {"source", "test"},
                    {"attribution", "channel"},
                    {"capture_health", Json::object()},
                    {"turns", turns}};
    const std::string bytes = transcript.dump(2);
    // The transcript is stored under the sha256 of its exact bytes, and the record's artifact
    // reference carries the same path and digest.
    transcript_sha_ = session_core::digest::sha256_hex(bytes);
    queue_test::make_dir(dir() / "transcript");
    queue_test::write_file(dir() / "transcript" / (transcript_sha_ + ".json"), bytes);
    record_.artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + transcript_sha_ + ".json", transcript_sha_};
    // TranscriptReady together with a current transcript is the state analysis accepts; the
    // refusal test reverts both to get "Finish this meeting".
    record_.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    save();
  }
  void save() {
    auto written = meeting::write_meeting(dir(), record_);
    // write_meeting's error is printed through meeting::display so a failing save shows why.
    ASSERT_TRUE(written) << meeting::display(written.error());
  }
  fs::path dir() const { return root_.meeting_dir(id_); }
  // This is the page's request body: the meeting id and the transcript digest the page believes is
  // current.
  Json request(const std::string& sha) const {
    return Json{{"request", Json{{"meetingId", id_}, {"sourceTranscriptSha256", sha}}}};
  }
  std::size_t suggestion_files() const {
    // A meeting that has never been analyzed has no suggestions directory, which counts as zero
    // files.
    if (!fs::exists(dir() / "speaker-suggestions")) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir() / "speaker-suggestions"), fs::directory_iterator()));
  }
  // The data root must be its own argument next to --speaker-only, which ties a counted worker to
  // this fixture's root.
  std::size_t speaker_workers() const { return processes_with("--speaker-only", root_.path().string()); }

  // The fixed id is a plain opaque identifier that passes the meeting id check.
  std::string id_ = "6f1c2b1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
  meeting::MeetingRecord record_;
  std::string transcript_sha_;
};

TEST_F(SpeakerAnalysisOfAMeeting, TwoVoicesBecomeTwoClustersTheReaderAccepts) {
  auto [ok, answer] = app_.call("analyze_speakers", request(transcript_sha_));
  ASSERT_TRUE(ok) << answer.dump();
  EXPECT_EQ(answer.dump(), R"({"message":"Anonymous speaker suggestions are ready for review."})");
  // After the call returns, no worker for this root is still alive and the running flag is clear.
  EXPECT_EQ(speaker_workers(), 0u);
  EXPECT_FALSE(app_.state.speaker_analysis_running.load());
  ASSERT_EQ(suggestion_files(), 1u);

  const auto root = session_core::storage::StorageRoot::from_canonical(root_.path());
  auto shown = desktop::load_bound_preview_transcript_projection(root, id_, *record_.artifacts.current_transcript);
  ASSERT_TRUE(shown) << shown.error();
  // The suggestions are read back through the same projection the page uses, bound to the current
  // transcript.
  const auto& read = shown->speaker_suggestions;
  ASSERT_EQ(read.state, desktop::speaker_suggestion::SuggestionsRead::State::ReviewRequired) << read.message;
  const auto& turns = read.suggestion.turns;
  // Four suggestion turns match the four microphone "Me" turns; the system-leg "Them" turn gets
  // none.
  ASSERT_EQ(turns.size(), 4u);
  std::set<std::string> clusters;
  for (const auto& turn : turns) {
    ASSERT_EQ(turn.clusters.size(), 1u) << "turn " << turn.source_turn_index;
    clusters.insert(turn.clusters.front());
  }
  EXPECT_EQ(clusters, (std::set<std::string>{"cluster-1", "cluster-2"}));
  // Turns 0 and 2 are the first voice and turns 1 and 3 the second, so equal and unequal cluster
  // sets show the two voices were told apart.
  EXPECT_EQ(turns[0].clusters, turns[2].clusters);
  EXPECT_EQ(turns[1].clusters, turns[3].clusters);
  EXPECT_NE(turns[0].clusters, turns[1].clusters);

  // The meeting itself is as it was, and the same analysis can run again at once.
  EXPECT_EQ(*meeting::load_meeting(dir()), record_);
  auto [again, second] = app_.call("analyze_speakers", request(transcript_sha_));
  EXPECT_TRUE(again) << second.dump();
  // A second run at once succeeds and still leaves exactly one suggestion file.
  EXPECT_EQ(suggestion_files(), 1u);
}

TEST_F(SpeakerAnalysisOfAMeeting, ASecondAnalysisWhileOneRunsIsRefusedAtOnce) {
  // The test thread holds the command lock, so the background call claims the running flag and
  // then blocks on the lock.
  std::optional<desktop::RoleMutex<std::monostate>::Guard> held = desktop::lock_or_panic(app_.state.command_lock);
  std::pair<bool, Json> first;
  std::thread running([&] { first = app_.call("analyze_speakers", request(transcript_sha_)); });
  // The flag is claimed before the command lock, which the test holds.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!app_.state.speaker_analysis_running.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(app_.state.speaker_analysis_running.load());
  // The refusal must come before the command lock is taken: the test thread holds that lock, so a
  // call that waited for it would never return here.
  EXPECT_EQ(refusal("analyze_speakers", request(transcript_sha_)),
            "Speaker analysis is already running for another meeting.");
  // Releasing the lock lets the first analysis run to its end before the thread is joined.
  held.reset();
  running.join();
  EXPECT_TRUE(first.first) << first.second.dump();
  EXPECT_FALSE(app_.state.speaker_analysis_running.load());
  EXPECT_EQ(speaker_workers(), 0u);
}

// drumlin refuses a narrow-band recording; the worker answers another
// status with its reason, which reaches the page as sent.
TEST_F(SpeakerAnalysisOfAMeeting, AWorkerReasonIsShownAsSentAndNothingIsWritten) {
  const fs::path narrow = scratch_.path() / "audio" / "narrow.wav";
  // Resampling the microphone leg to 8 kHz gives the narrow-band recording drumlin refuses.
  ASSERT_EQ(run({"/usr/bin/sox", "-D", (dir() / "capture/mic.wav").string(), "-r", "8000", narrow.string()}), 0);
  queue_test::write_file(dir() / "capture/mic.wav", read_file(narrow));
  // The artifact reference is rebuilt from the new bytes, so the record still matches the file and
  // the earlier "recording changed" check passes.
  record_.artifacts.microphone_audio = *meeting::artifact_ref(dir(), "capture/mic.wav");
  save();
  EXPECT_EQ(refusal("analyze_speakers", request(transcript_sha_)),
            "The local speaker-analysis runtime could not analyze this recording.");
  // A worker refusal writes no suggestion file and leaves no worker running.
  EXPECT_EQ(suggestion_files(), 0u);
  EXPECT_EQ(speaker_workers(), 0u);
  EXPECT_FALSE(app_.state.speaker_analysis_running.load());
}

// The transcript is replaced while the worker runs (a patched worker waits
// for the test once it has stored its set): the ready answer still ends as a
// changed meeting.
TEST_F(SpeakerAnalysisOfAMeeting, AMeetingChangedDuringTheAnalysisIsRefusedAfterIt) {
  const fs::path gate = scratch_.path() / "gate";
  fs::create_directory(gate);
  // The patched worker, right after storing its suggestion set, creates gate/reached and then
  // polls every 10 ms for gate/release.
  desktop_test_support::patch_worker_module(
      resources_, "worker/operations/speaker_suggest.py", "        _store(meeting_fd, data)\n",
      "        _store(meeting_fd, data)\n"
      "        open('" + (gate / "reached").string() + "', 'w').close()\n"
      "        while not os.path.exists('" + (gate / "release").string() + "'):\n"
      "            __import__('time').sleep(0.01)\n");
  std::pair<bool, Json> answer;
  std::thread running([&] { answer = app_.call("analyze_speakers", request(transcript_sha_)); });
  // The test waits up to two minutes for the worker to reach the gate.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(gate / "reached") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const bool reached = fs::exists(gate / "reached");
  if (reached) {
    // Adding a newline keeps the transcript valid but changes its sha256, so the saved record
    // names a different current transcript than the request.
    const std::string replaced = read_file(dir() / record_.artifacts.current_transcript->relative_path) + "\n";
    const std::string sha = session_core::digest::sha256_hex(replaced);
    queue_test::write_file(dir() / "transcript" / (sha + ".json"), replaced);
    record_.artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + sha + ".json", sha};
    save();
  }
  // release is written even when the gate was never reached, so the worker cannot wait forever and
  // join cannot hang.
  queue_test::write_file(gate / "release", "");
  running.join();
  // The ASSERT comes only after join: leaving the test with the thread still joinable would make
  // std::thread's destructor call std::terminate.
  ASSERT_TRUE(reached);
  EXPECT_FALSE(answer.first);
  // Although the worker stored its set, the command checks the meeting again afterwards and
  // refuses with the change message.
  EXPECT_EQ(answer.second, "The meeting changed while speaker analysis ran. Reopen it and try again.");
  EXPECT_EQ(speaker_workers(), 0u);
}

TEST_F(SpeakerAnalysisOfAMeeting, RefusalsComeInOrderAndStartNoWorker) {
  std::string upper = transcript_sha_;
  // The digest comparison is case-sensitive: the same digest in upper case is treated as a
  // different transcript.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(refusal("analyze_speakers", request(upper)),
            "The transcript changed. Reopen this meeting before analyzing speakers.");

  // The page's id never names a path before it is a plain opaque id.
  for (const std::string id : {"a/b", "..", "../meetings/x", ""}) {
    // Ids with a slash, a parent step or nothing at all are refused as malformed before any path
    // is built from them.
    EXPECT_EQ(refusal("analyze_speakers", Json{{"request", Json{{"meetingId", id}, {"sourceTranscriptSha256", transcript_sha_}}}}),
              "meeting record is malformed: meeting identifier is invalid")
        << id;
  }

  // A locked meeting is refused; the lock is written back to false so the later checks are
  // reached.
  ASSERT_TRUE(desktop::meeting_lock::write(dir(), true));
  EXPECT_EQ(refusal("analyze_speakers", request(transcript_sha_)),
            "This meeting is locked. Unlock it before analyzing speakers.");
  ASSERT_TRUE(desktop::meeting_lock::write(dir(), false));

  record_.lifecycle = meeting::MeetingLifecycle::Captured;
  const auto transcript = record_.artifacts.current_transcript;
  // Captured with no current transcript gives "Finish this meeting"; both fields are then put back
  // and saved.
  record_.artifacts.current_transcript.reset();
  save();
  EXPECT_EQ(refusal("analyze_speakers", request(transcript_sha_)), "Finish this meeting before analyzing speakers.");
  record_.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
  record_.artifacts.current_transcript = transcript;
  save();

  // The microphone bytes are changed without updating the record, so its stored digest no longer
  // matches the file.
  queue_test::write_file(dir() / "capture/mic.wav", "RIFF-changed");
  EXPECT_EQ(refusal("analyze_speakers", request(transcript_sha_)),
            "The retained microphone recording changed and cannot be analyzed.");

  // The path through ".." and the revision names the same installed model file; with it gone the
  // model refusal appears even though the microphone is still changed, so the model is checked
  // before the recording.
  fs::remove(model_dir() / ".." / std::string(desktop::kNemotronRevision) / std::string(desktop::kNemotronFileName));
  EXPECT_EQ(refusal("analyze_speakers", request(transcript_sha_)),
            "Download and verify the speaker-analysis model in Settings before analyzing speakers.");

  // No refusal in this test wrote a suggestion file, started a worker or left the running flag
  // set.
  EXPECT_EQ(suggestion_files(), 0u);
  EXPECT_EQ(speaker_workers(), 0u);
  EXPECT_FALSE(app_.state.speaker_analysis_running.load());
}

}  // namespace

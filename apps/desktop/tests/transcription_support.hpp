// Shared pieces of the transcription tests: an application state over a
// private storage root, captured meetings with real flite speech, and the
// packaged stand-in worker started as the dedicated transcription worker.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "meeting.hpp"
#include "queue_fixture.hpp"
#include "runtime.hpp"
#include "spawn.hpp"
#include "supervision.hpp"
#include "transcript_document.hpp"
#include "transcription_queue.hpp"

namespace transcription_test {

namespace fs = std::filesystem;
namespace tq = session_core::transcription_queue;
namespace meeting = session_core::meeting;
namespace supervision = session_core::supervision;
using namespace std::chrono_literals;

inline const fs::path kResources = MURLO_TEST_RESOURCE_DIR;
inline const fs::path kManifest = kResources / "app-runtime.json";

// Diagnostics as (code, detail) pairs.
class DiagnosticLog {
 public:
  desktop::DiagnosticWriter writer() {
    return [this](const fs::path&, std::string_view code, std::string_view detail) {
      std::lock_guard lock(mutex_);
      entries_.emplace_back(std::string(code), std::string(detail));
    };
  }
  std::vector<std::pair<std::string, std::string>> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  bool has(std::string_view code) {
    for (const auto& [c, d] : entries()) {
      if (c == code) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Runs a program to its end with the standard streams inherited.
inline int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// flite's awb voice: 16 kHz mono 16-bit WAV, identical bytes on every run.
inline std::string speech_wav(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path out = dir / (name + ".wav");
  EXPECT_EQ(run({"flite", "-voice", "awb", "-t", text, "-o", out.string()}), 0) << "flite is required";
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The texts of the turns of `speaker`, each followed by a space.
inline std::string speaker_words(const std::vector<desktop::TranscriptTurn>& turns, std::string_view speaker) {
  std::string text;
  for (const auto& turn : turns) {
    if (turn.source_speaker == speaker) text += turn.text + " ";
  }
  return text;
}

// A storage root given by its path (the application's data root).
struct RootAt {
  fs::path path;
  fs::path meeting_dir(std::string_view id) const { return path / "meetings" / std::string(id); }
};

// A "captured" meeting with retained audio whose legs are the given WAV bytes
// (`Root` is a queue_test::TempRoot or a RootAt).
template <class Root>
meeting::MeetingRecord captured_meeting(const Root& root, std::string_view id, std::string_view mic_wav,
                                        std::string_view system_wav) {
  return queue_test::make_captured_meeting_with(
      root, id, mic_wav, system_wav, R"({"schema":"capture-session/2","status":"complete","health":{"mic":"ok"}})");
}

// The running runtime's identity for the whisper engine.
inline desktop::RuntimeIdentity whisper_identity(std::string model = "pocketsphinx-en-us-lm") {
  desktop::RuntimeIdentity identity;
  identity.runtime_sha256 = std::string(64, 'a');
  identity.worker_sha256 = std::string(64, 'b');
  identity.engine = model;
  identity.producer.engine = tq::TranscriptionProducer::Whisper{model};
  return identity;
}

// A request for a captured meeting, by the given producer.
inline tq::TranscriptionRequest request_for(const meeting::MeetingRecord& record,
                                            std::optional<tq::TranscriptionProducer> producer,
                                            std::string model = "pocketsphinx-en-us-lm") {
  tq::TranscriptionRequest request;
  request.request_id = tq::new_uuid();
  request.meeting_id = record.meeting_id;
  request.capture_session_sha256 = record.artifacts.capture_session->sha256;
  request.microphone_audio_sha256 = record.artifacts.microphone_audio->sha256;
  request.system_audio_sha256 = record.artifacts.system_audio->sha256;
  request.model_identity = model;
  request.producer = std::move(producer);
  request.worker_runtime_identity = std::string(64, 'a');
  request.enqueued_at_epoch_seconds = 1'700'000'000;
  return request;
}

// The stand-in of the resource directory `resources` started as the dedicated
// transcription worker, `extra` after its usual arguments; none, with a
// failure recorded, when it did not start or report ready.
inline std::optional<supervision::OwnedChild> start_dedicated_worker(const fs::path& resources,
                                                                     const fs::path& data_root,
                                                                     std::vector<std::string> extra = {}) {
  const fs::path manifest_path = resources / "app-runtime.json";
  auto manifest = session_core::runtime::RuntimeManifest::load_and_verify(manifest_path);
  EXPECT_TRUE(manifest.has_value());
  if (!manifest) return std::nullopt;
  session_core::spawn::Command command;
  command.program = (resources / manifest->runtime.path).string();
  command.args = {"-E", "-s", "-B", "-m", "worker.main", "--app-data-root", data_root.string(),
                  "--runtime-manifest", manifest_path.string()};
  for (auto& arg : extra) command.args.push_back(arg);
  command.working_directory = resources.string();
  auto child = supervision::OwnedChild::spawn(std::move(command));
  EXPECT_TRUE(child.has_value());
  if (!child) return std::nullopt;
  auto ready = child->wait_ready(supervision::kReadyTimeout, supervision::internal_alpha_operations());
  EXPECT_TRUE(ready.has_value()) << (ready ? "" : supervision::display(ready.error()));
  if (!ready) return std::nullopt;
  return std::move(*child);
}

// The packaged stand-in started as the dedicated transcription worker (a
// worker that did not start ends the test with an exception).
inline supervision::OwnedChild dedicated_worker(const fs::path& data_root, std::vector<std::string> extra = {}) {
  return start_dedicated_worker(kResources, data_root, std::move(extra)).value();
}

// Polls `condition` until it holds or `bound` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 90s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

inline std::optional<meeting::MeetingRecord> load(const queue_test::TempRoot& root, std::string_view id) {
  auto record = meeting::load_meeting(root.meeting_dir(id));
  if (!record) return std::nullopt;
  return *record;
}

inline std::size_t count_entries(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Every claim directory of every request of a meeting.
template <class Root>
std::size_t claim_count(const Root& root, std::string_view id) {
  std::size_t n = 0;
  const fs::path queue = root.meeting_dir(id) / "transcription-queue";
  std::error_code ec;
  if (!fs::exists(queue, ec)) return 0;
  for (const auto& request : fs::directory_iterator(queue)) n += count_entries(request.path() / "claims");
  return n;
}

}  // namespace transcription_test

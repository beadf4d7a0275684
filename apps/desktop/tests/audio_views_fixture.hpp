// The library app of the library view tests, ready for deletions (start-up
// "ready", capture idle), with helpers to open a meeting's note view, a
// stand-in player that records what it was asked, and a look at the children
// this process has.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "library_views_fixture.hpp"
#include "retained_audio.hpp"

namespace desktop::audio_test_support {

using library_test_support::LibraryApp;
using ::library_test::LibraryMeeting;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
namespace fs = std::filesystem;
namespace mt = session_core::meeting;

class AudioApp : public LibraryApp {
 public:
  AudioApp() { set_startup(StartupState::Ready); }

  void set_startup(StartupState startup) { lock_or_panic(shell.state.model)->reducer.startup = startup; }
  void set_capture(CaptureState capture) { lock_or_panic(shell.state.model)->reducer.capture = capture; }

  // The note view of `id` through a fresh snapshot.
  Json open(const std::string& id, const Json& token = nullptr) {
    auto view = invoke("library_open_note", Json{{"handle", row_handle(id)}, {"lockToken", token}});
    EXPECT_TRUE(view.ok) << view.error_text();
    return view.value;
  }
  std::string mint(const std::string& id, LockedActionKind kind) {
    return shell.state.locked_action_authority.lock().value()->mint(id, kind);
  }
  bool reader_present() { return static_cast<bool>(**shell.state.library_reader.lock()); }
  bool playback_present() { return static_cast<bool>(**shell.state.retained_audio_playback.lock()); }
};

// A meeting recorded with the "until-manual-deletion" rule.
inline void manual_meeting(AudioApp& app, const std::string& id, std::uint64_t created) {
  LibraryMeeting m(app.tmp, id, created);
  m.set_turns({{"kept by hand"}});
  auto& retention = m.record().retention;
  retention.rule = mt::AudioRetentionRule::until_manual_deletion();
  retention.policy_sha256 = mt::retention_policy_sha256(retention.rule);
  retention.next_deletion_at_epoch_seconds.reset();
  m.set_attempt(::library_test::attempt_json(id, created, retention.policy_sha256));
  m.write();
}

// What the stand-in player was asked, in order: "start <leg> <first bytes>"
// and "stop <leg>".
class PlayerLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A playback that ends when the test says so, with the status it says.
class FakePlayback final : public RetainedAudioPlayback {
 public:
  FakePlayback(std::shared_ptr<PlayerLog> log, std::string leg, std::shared_ptr<std::atomic<int>> exit_status)
      : log_(std::move(log)), leg_(std::move(leg)), exit_status_(std::move(exit_status)) {}
  void stop() noexcept override {
    if (!stopped_) log_->add("stop " + leg_);
    stopped_ = true;
  }
  std::expected<bool, std::string> poll_exited() override {
    if (exit_status_->load() == kQueryFails) return std::unexpected(std::string("cannot ask"));
    return exit_status_->load() != kRunning;
  }
  bool completed_normally() const override { return exit_status_->load() == 0; }
  std::string source() const override { return leg_; }

  static constexpr int kRunning = -1;
  static constexpr int kQueryFails = -2;

 private:
  std::shared_ptr<PlayerLog> log_;
  std::string leg_;
  std::shared_ptr<std::atomic<int>> exit_status_;
  bool stopped_ = false;
};

class FakePlayer final : public RetainedAudioPlayer {
 public:
  std::expected<std::unique_ptr<RetainedAudioPlayback>, std::string> start(session_core::fsx::UniqueFd file,
                                                                           library_reader::AudioTrack track) override {
    char head[4] = {};
    const ssize_t got = ::read(file.get(), head, sizeof head);
    const std::string leg(track_name(track));
    log->add("start " + leg + " " + std::string(head, got > 0 ? static_cast<std::size_t>(got) : 0));
    exit_status = std::make_shared<std::atomic<int>>(FakePlayback::kRunning);
    return std::make_unique<FakePlayback>(log, leg, exit_status);
  }
  std::shared_ptr<PlayerLog> log = std::make_shared<PlayerLog>();
  // The last started playback's end: kRunning until the test sets it.
  std::shared_ptr<std::atomic<int>> exit_status;
};

// The pids of this process's children whose command name is `name` (zombies
// included): a reaped child is gone from the list.
inline std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  const std::string comm = name.substr(0, 15);
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && text.substr(open + 1, close - open - 1) == comm) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// Asks for the playback status until it is no longer "playing", the way the
// pages poll; the last answer.
inline Json status_after_playing(AudioApp& app, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto status = app.invoke("library_retained_audio_playback_status");
    EXPECT_TRUE(status.ok);
    if (status.value["state"] != "playing" || std::chrono::steady_clock::now() > until) return status.value;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace desktop::audio_test_support

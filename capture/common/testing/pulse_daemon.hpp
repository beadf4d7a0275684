// Test support: a private sound server with two null sinks: PulseAudio, or
// PipeWire with WirePlumber and its pulse server (each started privately, with
// a session bus of their own), both reached through the pulse protocol.
//
//   sink "sys"      (default sink, 48 kHz stereo)  -> source "sys.monitor": system audio
//   sink "micsink"  (48 kHz mono)                  -> source "micsink.monitor": the
//                                                     default source, the microphone
//
// The microphone is the sink's own monitor, with no filter module in between:
// a module's stream follows the server's default-source policy and could be
// moved onto another monitor, mixing the two feeds.
//
// The daemons run as the current user with their own HOME and XDG_RUNTIME_DIR
// in a temporary directory, listen only on unix sockets there, and are killed
// (and the directory removed) when the object is destroyed. Readiness is detected by
// polling `pactl info` against its socket, never by sleeping a fixed time.
//
// Low-latency `parec` readers stay attached to both sink monitors: a null sink
// with no low-latency stream renders in blocks of up to 2 s, which would make a
// test's first read arrive late. With `suspend_idle_after` there are none, and
// idle sinks suspend as on a desktop.
//
// Typical use in a test:
//   MURLO_START_PULSE_DAEMON(pulse);        // skips, or fails under CI=true
//   run_program({binary, ...}, {pulse.environment_entry()}, 10s);
//   pulse.play_tone(Feed::Microphone, 440.0, 0.5, 5s);
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/process_fixture.hpp"

namespace capture_common::testing {

enum class Feed {
  SystemAudio,  // plays into sink "sys"
  Microphone,   // plays into sink "micsink", heard on source "micsink.monitor"
};

class PulseDaemon {
 public:
  static constexpr const char* kSystemSink = "sys";
  static constexpr const char* kSystemMonitor = "sys.monitor";
  static constexpr const char* kMicrophoneSink = "micsink";
  static constexpr const char* kMicrophoneSource = "micsink.monitor";

  enum class Server { PulseAudio, PipeWire };
  struct Options {
    std::chrono::milliseconds ready_timeout{20000};
    Server server = Server::PulseAudio;
    // As a desktop runs it: an output that nothing keeps running suspends
    // after this long (PulseAudio's suspend-on-idle module, as Debian loads
    // it; whole seconds), and no reader of the fixture keeps the outputs
    // awake. Zero: outputs never suspend for want of use, and low-latency
    // readers stay on both monitors.
    std::chrono::seconds suspend_idle_after{0};
    // PipeWire only. False: its daemons' threads are held at plain
    // time-sharing priority, nice 0, as where the user may not have
    // real-time scheduling: on a busy machine the server then hands reads
    // over late, by a varying amount. They are demoted as they start and
    // looked at again every 100 ms (the server raises threads it starts).
    bool real_time = true;
  };

  // Starts the server and waits until it answers. `missing_tool` is set when
  // pulseaudio (or pipewire, wireplumber, pipewire-pulse and dbus-daemon),
  // pactl, parec or paplay is not installed.
  static std::expected<std::unique_ptr<PulseDaemon>, FixtureError> start(Options options);
  static std::expected<std::unique_ptr<PulseDaemon>, FixtureError> start();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The value for PULSE_SERVER ("unix:/.../pa.sock").
  const std::string& server() const { return server_; }
  // "PULSE_SERVER=<server()>", for a child's environment.
  std::string environment_entry() const { return "PULSE_SERVER=" + server_; }
  // A server address where nothing listens.
  std::string absent_server() const { return "unix:" + dir_.path() + "/absent.sock"; }
  // The daemon's private directory (its log is "pa.log" there).
  const std::string& directory() const { return dir_.path(); }
  Server server_kind() const { return kind_; }
  // Whether idle outputs suspend (PulseAudio with `suspend_idle_after`).
  bool suspends_idle_outputs() const { return suspend_idle_after_.count() > 0; }

  // Plays a WAV file into a feed and waits until it has played (paplay).
  std::expected<void, FixtureError> play(Feed feed, const std::string& wav_path,
                                         std::chrono::milliseconds timeout);
  // Starts playing without waiting; the returned child ends when playback ends.
  std::expected<ChildProcess, FixtureError> start_playing(Feed feed, const std::string& wav_path);
  // Plays a sine tone (48 kHz mono WAV written into the private directory).
  std::expected<void, FixtureError> play_tone(Feed feed, double hz, double seconds,
                                              std::chrono::milliseconds timeout);
  // Unloads every device, leaving a server with no sink and no source.
  std::expected<void, FixtureError> remove_all_devices();
  // Runs `pactl <args>` against this daemon.
  std::expected<RunResult, FixtureError> pactl(const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout);

  // Kills the daemon now (to test a server that goes away); idempotent.
  void stop();

 private:
  explicit PulseDaemon(TempDir dir);
  std::expected<void, FixtureError> launch(const Options& options);
  std::expected<void, FixtureError> launch_pipewire(const Options& options);
  // Polls the server until it answers, noticing at once a daemon that exits.
  std::expected<void, FixtureError> await_ready(const Options& options, const std::string& log);
  std::expected<void, FixtureError> start_readers();
  // PipeWire: until a client that stays connected hears a change of the
  // default output; fails, setting `deaf_to_changes_`, when none does.
  std::expected<void, FixtureError> await_change_notices(std::chrono::steady_clock::time_point deadline, const std::string& log);
  // Keeps the PipeWire daemons' threads off real-time scheduling.
  void demote_daemons();

  TempDir dir_;
  Server kind_ = Server::PulseAudio;
  std::string server_;
  std::optional<ChildProcess> daemon_;
  std::vector<ChildProcess> pipewire_;  // the session bus, pipewire, wireplumber, pipewire-pulse
  bool deaf_to_changes_ = false;        // PipeWire: no connected client hears a change of the default
  std::vector<ChildProcess> readers_;
  std::thread demoter_;
  std::atomic<bool> demoting_{false};
  int tone_count_ = 0;
  std::chrono::seconds suspend_idle_after_{0};
};

// gtest prints a parameter holding a server by this name.
void PrintTo(PulseDaemon::Server server, std::ostream* out);

}  // namespace capture_common::testing

// Declares `name` (a PulseDaemon&) in the current test, or skips the test on a
// developer machine without PulseAudio (fails under CI=true, and always fails
// when the daemon is installed but does not start).
#define MURLO_START_PULSE_DAEMON(name) MURLO_START_SOUND_SERVER(name, ::capture_common::testing::PulseDaemon::Options{})

// The same with given options (the PipeWire server, for one).
#define MURLO_START_SOUND_SERVER(name, options)                                             \
  auto name##_started_ = ::capture_common::testing::PulseDaemon::start(options);          \
  if (!name##_started_) {                                                                   \
    if (name##_started_.error().missing_tool &&                                             \
        !::capture_common::testing::running_under_ci()) {                                   \
      GTEST_SKIP() << name##_started_.error().detail;                                       \
    }                                                                                       \
    FAIL() << name##_started_.error().detail;                                               \
  }                                                                                         \
  ::capture_common::testing::PulseDaemon& name = **name##_started_

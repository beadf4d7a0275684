/*
 * Starts and drives a private sound server for tests. `start` checks that the needed programs are
 * installed, makes a fresh TempDir and a PulseDaemon in it, then calls either `launch` (PulseAudio
 * from a generated script) or `launch_pipewire` (a session bus, pipewire, wireplumber and
 * pipewire-pulse, each awaited in turn). Both paths end in `await_ready`, which polls `pactl
 * info`, and `start_readers`, which attaches parec to the two monitors. Every later client call
 * (pactl, play, play_tone, start_playing) gets `environment_entry()`, so it reaches this server's
 * socket. `stop` shuts down, in order, the demoter thread, the readers, then the daemons in
 * reverse start order; the destructor calls it.
 */
#include "common/testing/pulse_daemon.hpp"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

#include "common/testing/wav_fixture.hpp"

namespace capture_common::testing {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Any value other than SystemAudio maps to the microphone sink.
std::string sink_of(Feed feed) {
  return feed == Feed::SystemAudio ? PulseDaemon::kSystemSink : PulseDaemon::kMicrophoneSink;
}

// Keeps only the last 2000 bytes so error details stay short. A 5000-byte log yields bytes 3000 to
// 4999; a shorter log is returned whole.
std::string tail_of_log(const std::string& path) {
  auto text = read_file(path);
  if (!text) return "(no daemon log)";
  constexpr std::size_t kTail = 2000;
  return text->size() > kTail ? text->substr(text->size() - kTail) : *text;
}

// Every thread of `pid` to plain time-sharing at nice 0.
void demote_threads(pid_t pid) {
  // Each entry under /proc/<pid>/task is a thread id. "." and ".." parse to 0 and are skipped at
  // the check below.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid <= 0) continue;
    // Only threads not already on SCHED_OTHER are moved. That policy requires a zero static
    // priority, which the value-initialised sched_param gives.
    if (::sched_getscheduler(tid) != SCHED_OTHER) {
      const sched_param plain{};
      (void)::sched_setscheduler(tid, SCHED_OTHER, &plain);
    }
    // errno is cleared first because -1 is a valid nice value. Any nonzero nice, or a failed read,
    // leads to a reset to 0.
    errno = 0;
    if (::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) != 0 || errno != 0) {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
    }
  }
  ::closedir(dir);
}

}  // namespace

// Default options: PulseAudio, 20 s ready timeout, no idle suspend, real-time PipeWire threads.
std::expected<std::unique_ptr<PulseDaemon>, FixtureError> PulseDaemon::start() {
  return start(Options{});
}

std::expected<std::unique_ptr<PulseDaemon>, FixtureError> PulseDaemon::start(Options options) {
  // Client tools are checked before server tools, so the error names a missing client tool first.
  if (auto missing = missing_tools({"pactl", "parec", "paplay"})) return std::unexpected(*missing);
  auto missing = options.server == Server::PipeWire
                     ? missing_tools({"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"})
                     : missing_tools({"pulseaudio"});
  if (missing) return std::unexpected(*missing);
  // A PipeWire set-up none of whose clients hears a change of the default
  // output stays so (see await_change_notices); a desktop's would be started
  // again. So is this one, twice at most.
  for (int launch = 0;; ++launch) {
    // Each attempt gets a new directory. A failed attempt's daemon is destroyed at the end of the
    // iteration, which stops its children and removes that directory.
    auto dir = TempDir::create("murlo-pulse");
    if (!dir) return std::unexpected(dir.error());
    std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(std::move(*dir)));
    daemon->kind_ = options.server;
    if (options.server == Server::PulseAudio) daemon->suspend_idle_after_ = options.suspend_idle_after;
    // PipeWire's pulse server listens on its own native socket under the runtime directory, not on
    // the pa.sock set by the constructor.
    if (options.server == Server::PipeWire) daemon->server_ = "unix:" + daemon->dir_.file("run/pulse/native");
    auto started = options.server == Server::PipeWire ? daemon->launch_pipewire(options) : daemon->launch(options);
    if (started) return daemon;
    // Only a server deaf to default changes is retried. With launch counting 0, 1, 2, there are at
    // most three launches before the last error is returned.
    if (!daemon->deaf_to_changes_ || launch == 2) return std::unexpected(started.error());
    std::cerr << "pulse fixture: " << started.error().detail << "; starting the servers again\n";
  }
}

PulseDaemon::PulseDaemon(TempDir dir) : dir_(std::move(dir)) {
  // The PulseAudio socket path, which must match the socket= argument written into custom.pa.
  server_ = "unix:" + dir_.file("pa.sock");
}

PulseDaemon::~PulseDaemon() { stop(); }

std::expected<void, FixtureError> PulseDaemon::launch(const Options& options) {
  const std::string home = dir_.file("home");
  const std::string runtime = dir_.file("run");
  // mkdir fails if the directory already exists, so a daemon only starts in a directory this
  // object just created.
  if (::mkdir(home.c_str(), 0700) != 0 || ::mkdir(runtime.c_str(), 0700) != 0) {
    return std::unexpected(FixtureError{false, "cannot create the daemon's private directories"});
  }
  const std::string script = dir_.file("custom.pa");
  {
    std::ofstream pa(script);
    // Anonymous auth is accepted on the private socket, so clients need no cookie from the user's
    // HOME.
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_.file("pa.sock")
       << "\n"
       << "load-module module-null-sink sink_name=sys rate=48000 channels=2 "
          "sink_properties=device.description=SystemOut\n"
       << "load-module module-null-sink sink_name=micsink rate=48000 channels=1 "
          "sink_properties=device.description=MicFeed\n"
       << "set-default-sink sys\n"
       << "set-default-source " << kMicrophoneSource << "\n";
    // The suspend module is loaded only for a positive timeout; zero keeps the sinks always
    // running.
    if (options.suspend_idle_after.count() > 0) {
      pa << "load-module module-suspend-on-idle timeout=" << options.suspend_idle_after.count() << "\n";
    }
    if (!pa) return std::unexpected(FixtureError{false, "cannot write " + script});
  }
  // A bare "PULSE_SERVER" removes any inherited value from the daemon's environment, and the
  // session bus address is set to disabled.
  const std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                                        "XDG_CONFIG_HOME=" + home + "/.config", "PULSE_SERVER",
                                        "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  const std::string log = dir_.file("pa.log");
  // Both standard streams go to pa.out. The daemon's own log goes to pa.log, which is what error
  // details quote.
  auto daemon = ChildProcess::spawn(
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "-F", script,
       "--use-pid-file=false", "--log-target=file:" + log},
      env, dir_.file("pa.out"), dir_.file("pa.out"));
  if (!daemon) return std::unexpected(daemon.error());
  daemon_.emplace(std::move(*daemon));

  if (auto ready = await_ready(options, log); !ready) return ready;
  return start_readers();
}

std::expected<void, FixtureError> PulseDaemon::await_ready(const Options& options, const std::string& log) {
  // Poll the server until it answers; between attempts wait on the daemon's
  // own exit, so a daemon that dies is noticed at once.
  ChildProcess& watched = daemon_ ? *daemon_ : pipewire_.back();
  const char* what = daemon_ ? "pulseaudio" : "pipewire-pulse";
  const auto deadline = steady_clock::now() + options.ready_timeout;
  for (;;) {
    // Each attempt may take up to 5 s, so failure can arrive somewhat after ready_timeout.
    auto info = pactl({"info"}, milliseconds(5000));
    if (info && info->exit_code == 0) return {};
    if (steady_clock::now() >= deadline) {
      return std::unexpected(FixtureError{false, std::string(what) + " did not become ready: " + tail_of_log(log)});
    }
    // wait_for yields a status only when the child has ended. A timeout returns none and the poll
    // goes on, so the 20 ms wait doubles as the pause between attempts.
    if (auto status = watched.wait_for(milliseconds(20))) {
      return std::unexpected(FixtureError{false, std::string(what) + " exited at start: " + tail_of_log(log)});
    }
  }
}

std::expected<void, FixtureError> PulseDaemon::launch_pipewire(const Options& options) {
  const std::string home = dir_.file("home");
  const std::string runtime = dir_.file("run");
  if (::mkdir(home.c_str(), 0700) != 0 || ::mkdir(runtime.c_str(), 0700) != 0) {
    return std::unexpected(FixtureError{false, "cannot create the daemons' private directories"});
  }
  const std::string bus = dir_.file("bus");
  // Nothing of the user's own session reaches the private server: its own bus,
  // runtime directory and state (WirePlumber remembers default devices there).
  std::vector<std::string> env = {"HOME=" + home,
                                  "XDG_RUNTIME_DIR=" + runtime,
                                  "XDG_CONFIG_HOME=" + home + "/.config",
                                  "XDG_STATE_HOME=" + home + "/.local/state",
                                  "XDG_DATA_HOME=" + home + "/.local/share",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus,
                                  "PULSE_SERVER",
                                  "PIPEWIRE_REMOTE",
                                  "PIPEWIRE_RUNTIME_DIR",
                                  "DISPLAY",
                                  "WAYLAND_DISPLAY"};
  const std::string log = dir_.file("pa.log");
  // dbus-daemon logs into the same pa.log as the later daemons, so one log tail covers them all.
  auto dbus = ChildProcess::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   "--address=unix:path=" + bus},
                                  env, log, log);
  if (!dbus) return std::unexpected(dbus.error());
  pipewire_.push_back(std::move(*dbus));
  // One deadline covers every later step: sockets, readiness, device set-up, change notices and
  // default devices.
  const auto deadline = steady_clock::now() + options.ready_timeout;
  // Each daemon listens before the next one starts: WirePlumber and the pulse
  // server give up at once when PipeWire's socket is not there yet.
  auto await_socket = [&](const std::string& socket, const char* program) -> std::expected<void, FixtureError> {
    while (::access(socket.c_str(), F_OK) != 0) {
      if (steady_clock::now() >= deadline) {
        return std::unexpected(FixtureError{false, std::string(program) + " did not start: " + tail_of_log(log)});
      }
      if (pipewire_.back().wait_for(milliseconds(20))) {
        return std::unexpected(FixtureError{false, std::string(program) + " exited at start: " + tail_of_log(log)});
      }
    }
    return {};
  };
  if (auto up = await_socket(bus, "dbus-daemon"); !up) return up;
  // Only pipewire's socket is awaited here; pipewire-pulse is awaited through await_ready.
  for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
    auto started = ChildProcess::spawn({program}, env, log, log);
    if (!started) return std::unexpected(started.error());
    pipewire_.push_back(std::move(*started));
    if (std::string_view(program) == "pipewire") {
      if (auto up = await_socket(runtime + "/pipewire-0", program); !up) return up;
    }
  }
  // Demotion starts only once all three daemons are in pipewire_, since it captures their pids
  // then.
  if (!options.real_time) demote_daemons();
  if (auto ready = await_ready(options, log); !ready) return ready;
  // The same devices as the PulseAudio set-up, made through the pulse server.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"load-module", "module-null-sink", "sink_name=sys", "rate=48000", "channels=2",
                                 "sink_properties=device.description=SystemOut"},
        std::vector<std::string>{"load-module", "module-null-sink", "sink_name=micsink", "rate=48000", "channels=1",
                                 "sink_properties=device.description=MicFeed"},
        std::vector<std::string>{"set-default-sink", kSystemSink},
        std::vector<std::string>{"set-default-source", kMicrophoneSource}}) {
    // WirePlumber takes a moment after the pulse server answers to offer the
    // default devices ("Not supported" until then).
    auto done = pactl(step, milliseconds(5000));
    // Only the set-default steps are retried; a load-module failure ends at once. Index 2 is
    // wireplumber (bus 0, pipewire 1), so retrying stops if it exits.
    while (done && done->exit_code != 0 && step[0] != "load-module" && steady_clock::now() < deadline &&
           !pipewire_[2].wait_for(milliseconds(20))) {
      done = pactl(step, milliseconds(5000));
    }
    // The detail is pactl's stderr when it ran, or the spawn error when it did not.
    if (!done || done->exit_code != 0) {
      return std::unexpected(FixtureError{false, "pactl " + step[0] + " " + step[1] + " failed on pipewire-pulse: " +
                                                     (done ? done->err : done.error().detail)});
    }
  }
  if (auto settled = await_change_notices(deadline, log); !settled) return settled;
  // WirePlumber applies a chosen default a little later: wait until the
  // server reports both.
  for (;;) {
    auto info = pactl({"info"}, milliseconds(5000));
    // The trailing newline makes the match exact: "Default Sink: sys\n" does not match a line
    // naming another sink that begins with "sys".
    if (info && info->exit_code == 0 &&
        info->out.find(std::string("Default Sink: ") + kSystemSink + "\n") != std::string::npos &&
        info->out.find(std::string("Default Source: ") + kMicrophoneSource + "\n") != std::string::npos) {
      break;
    }
    if (steady_clock::now() >= deadline) {
      return std::unexpected(FixtureError{false, "pipewire did not take the default devices: " + tail_of_log(log)});
    }
    if (pipewire_.back().wait_for(milliseconds(20))) {
      return std::unexpected(FixtureError{false, "pipewire-pulse exited at start: " + tail_of_log(log)});
    }
  }
  return start_readers();
}

// Up to 3 probes; each gets up to 4 rounds of two default-source changes, and each round looks for
// an event up to 25 times at 20 ms, about 0.5 s.
std::expected<void, FixtureError> PulseDaemon::await_change_notices(steady_clock::time_point deadline,
                                                                   const std::string& log) {
  // Now and then, on a busy machine, PipeWire comes up in a state where no
  // client of its pulse server that stays connected ever hears a change of
  // the default output: each keeps being told the default it found when it
  // connected, while a client that connects later is told the new one. A
  // program that follows the default output cannot be tried on such a
  // server. A client that stays connected must hear a change of a default
  // device made after it connected (the first change can come before it is
  // connected).
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A separate file per attempt, so output from an earlier probe cannot count for a later one.
    const std::string heard = dir_.file("probe-" + std::to_string(attempt) + ".log");
    // pactl subscribe prints one line per server event; a "... on server" line shows the change
    // reached this connected client.
    auto probe = ChildProcess::spawn({"pactl", "subscribe"}, {environment_entry()}, heard);
    if (!probe) return std::unexpected(probe.error());
    for (int change = 0; change < 4 && probe->running(); ++change) {
      // The default input changes, which the server announces as it does a
      // change of the output, and leaves the outputs as the test finds them.
      for (const char* source : {PulseDaemon::kSystemMonitor, PulseDaemon::kMicrophoneSource}) {
        auto done = pactl({"set-default-source", source}, milliseconds(5000));
        if (!done || done->exit_code != 0) {
          return std::unexpected(FixtureError{false, std::string("pactl set-default-source ") + source +
                                                         " failed on pipewire-pulse: " +
                                                         (done ? done->err : done.error().detail)});
        }
      }
      for (int look = 0; look < 25; ++look) {
        if (auto text = read_file(heard); text && text->find("on server") != std::string::npos) return {};
        if (steady_clock::now() >= deadline) {
          return std::unexpected(FixtureError{false, "pipewire did not become ready: " + tail_of_log(log)});
        }
        // A probe that has exited stops this round's looking; the outer loop then checks whether
        // it still runs.
        if (probe->wait_for(milliseconds(20))) break;  // the probe ended: another one
      }
    }
  }
  // Read by `start`, which relaunches only on this failure.
  deaf_to_changes_ = true;
  return std::unexpected(FixtureError{false, "no client of pipewire-pulse that stays connected hears a change of "
                                             "the default output"});
}

std::expected<void, FixtureError> PulseDaemon::start_readers() {
  // With idle suspend, no readers are attached, so idle sinks can suspend.
  if (suspends_idle_outputs()) return {};
  for (const char* monitor : {kSystemMonitor, kMicrophoneSource}) {
    // Raw capture at 20 ms latency keeps each null sink rendering in small blocks; the output goes
    // to /dev/null.
    auto reader = ChildProcess::spawn({"parec", "--latency-msec=20", "--raw", "-d", monitor},
                                      {environment_entry()});
    if (!reader) return std::unexpected(reader.error());
    readers_.push_back(std::move(*reader));
  }
  return {};
}

std::expected<RunResult, FixtureError> PulseDaemon::pactl(const std::vector<std::string>& args,
                                                          milliseconds timeout) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The only environment change is PULSE_SERVER, so pactl talks to this server whatever the
  // caller's session uses.
  return run_program(argv, {environment_entry()}, timeout);
}

std::expected<ChildProcess, FixtureError> PulseDaemon::start_playing(Feed feed,
                                                                     const std::string& wav_path) {
  return ChildProcess::spawn({"paplay", "-d", sink_of(feed), wav_path}, {environment_entry()});
}

std::expected<void, FixtureError> PulseDaemon::play(Feed feed, const std::string& wav_path,
                                                    milliseconds timeout) {
  // A timed-out paplay is reported as its own error before the exit code is looked at, since it
  // ends with -1.
  auto result = run_program({"paplay", "-d", sink_of(feed), wav_path}, {environment_entry()}, timeout);
  if (!result) return std::unexpected(result.error());
  if (result->timed_out) return std::unexpected(FixtureError{false, "paplay did not finish in time"});
  if (result->exit_code != 0) return std::unexpected(FixtureError{false, "paplay failed: " + result->err});
  return {};
}

std::expected<void, FixtureError> PulseDaemon::play_tone(Feed feed, double hz, double seconds,
                                                         milliseconds timeout) {
  // The counter gives each call a new file name, e.g. tone-1.wav then tone-2.wav: 48 kHz mono
  // 16-bit at amplitude 0.5.
  const std::string path = dir_.file("tone-" + std::to_string(++tone_count_) + ".wav");
  if (auto written = write_tone_wav(path, WavFormat{48000, 1, WavSample::Int16}, hz, seconds, 0.5);
      !written) {
    return std::unexpected(written.error());
  }
  return play(feed, path, timeout);
}

std::expected<void, FixtureError> PulseDaemon::remove_all_devices() {
  // Readers are killed before their monitors are removed along with the sinks.
  readers_.clear();
  // Unloading by module name removes every null sink at once.
  auto result = pactl({"unload-module", "module-null-sink"}, milliseconds(5000));
  if (!result) return std::unexpected(result.error());
  if (result->exit_code != 0) {
    return std::unexpected(FixtureError{false, "pactl unload-module failed: " + result->err});
  }
  return {};
}

void PrintTo(PulseDaemon::Server server, std::ostream* out) {
  *out << (server == PulseDaemon::Server::PipeWire ? "PipeWire" : "PulseAudio");
}

void PulseDaemon::demote_daemons() {
  std::vector<pid_t> pids;
  // The pids are captured once by value, so the thread never touches pipewire_ while stop()
  // empties it.
  for (const ChildProcess& child : pipewire_) pids.push_back(child.pid());
  for (pid_t pid : pids) demote_threads(pid);
  // Set before the thread starts so its first loop check sees true; threads are demoted at once,
  // then every 100 ms.
  demoting_ = true;
  demoter_ = std::thread([this, pids] {
    while (demoting_) {
      std::this_thread::sleep_for(milliseconds(100));
      for (pid_t pid : pids) demote_threads(pid);
    }
  });
}

void PulseDaemon::stop() {
  // Cleared before join; otherwise the demoter loop would never end and join would block.
  demoting_ = false;
  if (demoter_.joinable()) demoter_.join();
  readers_.clear();  // each reader is killed as it is destroyed
  // Each call empties daemon_, readers_ and pipewire_, so calling stop again does nothing.
  if (daemon_) {
    daemon_->stop(SIGTERM, milliseconds(3000));
    daemon_.reset();
  }
  // The pulse server first, the bus last.
  while (!pipewire_.empty()) {
    // Popping from the back stops pipewire-pulse, then wireplumber, pipewire, and the bus, each
    // given 3 s after SIGTERM.
    pipewire_.back().stop(SIGTERM, milliseconds(3000));
    pipewire_.pop_back();
  }
}

}  // namespace capture_common::testing

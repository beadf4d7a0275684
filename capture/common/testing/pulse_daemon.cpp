#include "common/testing/pulse_daemon.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "common/testing/wav_fixture.hpp"

namespace capture_common::testing {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string sink_of(Feed feed) {
  return feed == Feed::SystemAudio ? PulseDaemon::kSystemSink : PulseDaemon::kMicrophoneSink;
}

std::string tail_of_log(const std::string& path) {
  auto text = read_file(path);
  if (!text) return "(no daemon log)";
  constexpr std::size_t kTail = 2000;
  return text->size() > kTail ? text->substr(text->size() - kTail) : *text;
}

}  // namespace

std::expected<std::unique_ptr<PulseDaemon>, FixtureError> PulseDaemon::start() {
  return start(Options{});
}

std::expected<std::unique_ptr<PulseDaemon>, FixtureError> PulseDaemon::start(Options options) {
  if (auto missing = missing_tools({"pulseaudio", "pactl", "parec", "paplay"})) {
    return std::unexpected(*missing);
  }
  auto dir = TempDir::create("murlo-pulse");
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(std::move(*dir)));
  if (auto started = daemon->launch(options); !started) return std::unexpected(started.error());
  return daemon;
}

PulseDaemon::PulseDaemon(TempDir dir) : dir_(std::move(dir)) {
  server_ = "unix:" + dir_.file("pa.sock");
}

PulseDaemon::~PulseDaemon() { stop(); }

std::expected<void, FixtureError> PulseDaemon::launch(const Options& options) {
  const std::string home = dir_.file("home");
  const std::string runtime = dir_.file("run");
  if (::mkdir(home.c_str(), 0700) != 0 || ::mkdir(runtime.c_str(), 0700) != 0) {
    return std::unexpected(FixtureError{false, "cannot create the daemon's private directories"});
  }
  const std::string script = dir_.file("custom.pa");
  {
    std::ofstream pa(script);
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_.file("pa.sock")
       << "\n"
       << "load-module module-null-sink sink_name=sys rate=48000 channels=2 "
          "sink_properties=device.description=SystemOut\n"
       << "load-module module-null-sink sink_name=micsink rate=48000 channels=1 "
          "sink_properties=device.description=MicFeed\n"
       << "set-default-sink sys\n"
       << "set-default-source " << kMicrophoneSource << "\n";
    if (!pa) return std::unexpected(FixtureError{false, "cannot write " + script});
  }
  const std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                                        "XDG_CONFIG_HOME=" + home + "/.config", "PULSE_SERVER",
                                        "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  const std::string log = dir_.file("pa.log");
  auto daemon = ChildProcess::spawn(
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "-F", script,
       "--use-pid-file=false", "--log-target=file:" + log},
      env, dir_.file("pa.out"), dir_.file("pa.out"));
  if (!daemon) return std::unexpected(daemon.error());
  daemon_.emplace(std::move(*daemon));

  // Poll the server until it answers; between attempts wait on the daemon's
  // own exit, so a daemon that dies is noticed at once.
  const auto deadline = steady_clock::now() + options.ready_timeout;
  for (;;) {
    auto info = pactl({"info"}, milliseconds(5000));
    if (info && info->exit_code == 0) break;
    if (steady_clock::now() >= deadline) {
      return std::unexpected(FixtureError{false, "pulseaudio did not become ready: " + tail_of_log(log)});
    }
    if (auto status = daemon_->wait_for(milliseconds(20))) {
      daemon_.reset();
      return std::unexpected(FixtureError{false, "pulseaudio exited at start: " + tail_of_log(log)});
    }
  }

  for (const char* monitor : {kSystemMonitor, kMicrophoneSource}) {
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
  return run_program(argv, {environment_entry()}, timeout);
}

std::expected<ChildProcess, FixtureError> PulseDaemon::start_playing(Feed feed,
                                                                     const std::string& wav_path) {
  return ChildProcess::spawn({"paplay", "-d", sink_of(feed), wav_path}, {environment_entry()});
}

std::expected<void, FixtureError> PulseDaemon::play(Feed feed, const std::string& wav_path,
                                                    milliseconds timeout) {
  auto result = run_program({"paplay", "-d", sink_of(feed), wav_path}, {environment_entry()}, timeout);
  if (!result) return std::unexpected(result.error());
  if (result->timed_out) return std::unexpected(FixtureError{false, "paplay did not finish in time"});
  if (result->exit_code != 0) return std::unexpected(FixtureError{false, "paplay failed: " + result->err});
  return {};
}

std::expected<void, FixtureError> PulseDaemon::play_tone(Feed feed, double hz, double seconds,
                                                         milliseconds timeout) {
  const std::string path = dir_.file("tone-" + std::to_string(++tone_count_) + ".wav");
  if (auto written = write_tone_wav(path, WavFormat{48000, 1, WavSample::Int16}, hz, seconds, 0.5);
      !written) {
    return std::unexpected(written.error());
  }
  return play(feed, path, timeout);
}

std::expected<void, FixtureError> PulseDaemon::remove_all_devices() {
  readers_.clear();
  auto result = pactl({"unload-module", "module-null-sink"}, milliseconds(5000));
  if (!result) return std::unexpected(result.error());
  if (result->exit_code != 0) {
    return std::unexpected(FixtureError{false, "pactl unload-module failed: " + result->err});
  }
  return {};
}

void PulseDaemon::stop() {
  readers_.clear();  // each reader is killed as it is destroyed
  if (daemon_) {
    daemon_->stop(SIGTERM, milliseconds(3000));
    daemon_.reset();
  }
}

}  // namespace capture_common::testing

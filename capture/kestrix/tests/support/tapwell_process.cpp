/*
 * Starts a helper binary with posix_spawn and gives it descriptors 3 to 6: the capture directory
 * or audio pipe, control, events and liveness. The parent keeps the other pipe ends, reads the
 * helper's newline-terminated JSON events under deadlines, and collects its exit status through a
 * pidfd. Events pass through next_line, which buffers partial reads, then next_event, which parses
 * one line, then wait_event, which skips ahead to a named event. The file also holds a reader for
 * the helper's WAV files, a private scratch directory and a Goertzel tone measure for checking
 * recorded audio.
 */
#include "tapwell_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace kestrix::testing {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec copy numbered above the fixed child numbers, so that dup2
// onto 3..6 never meets a descriptor that already has the target number.
int high(int fd) {
  // F_DUPFD_CLOEXEC returns the lowest free number from 100 up. The original is closed, so
  // afterwards each pipe end exists only once.
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
  ::close(fd);
  return h;
}

}  // namespace

TapwellProcess::TapwellProcess(const TapwellLaunch& launch) {
  // A control byte sent after the helper ended must fail the send, not kill
  // the test program before it reports anything.
  ::signal(SIGPIPE, SIG_IGN);
  int control[2], events[2], liveness[2], audio[2] = {-1, -1};
  // Every pipe is close-on-exec, so the child inherits only the dup2 targets below, which dup2
  // leaves without that flag. A failed pipe leaves pid_ at -1, so started() is false.
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(events, O_CLOEXEC) != 0 || ::pipe2(liveness, O_CLOEXEC) != 0) return;
  int capture = -1;
  if (launch.sitting) {
    if (::pipe2(audio, O_CLOEXEC) != 0) return;
    // In sitting mode the child writes audio into this pipe and the test reads it from audio_r_.
    capture = high(audio[1]);
    audio_r_ = audio[0];
  } else {
    capture = high(::open(launch.capture_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const int control_r = high(control[0]);
  const int event_w = high(events[1]);
  const int liveness_r = high(liveness[0]);
  control_w_ = control[1];
  event_r_ = events[0];
  liveness_w_ = liveness[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null; only standard error may go to a file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (launch.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, launch.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_adddup2(&actions, capture, 3);
  posix_spawn_file_actions_adddup2(&actions, control_r, 4);
  posix_spawn_file_actions_adddup2(&actions, event_w, 5);
  posix_spawn_file_actions_adddup2(&actions, liveness_r, 6);

  std::vector<std::string> args{launch.binary, launch.sitting ? "--sitting-audio-fd" : "--capture-dir-fd", "3",
                                "--control-fd", "4", "--event-fd", "5", "--parent-liveness-fd", "6"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  // The child sees the parent's environment followed by the launch.env entries.
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : launch.env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawn(&pid, launch.binary.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    pid_ = pid;
    // The pidfd becomes readable when the child exits, and wait_exit polls it with a timeout.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  // After the spawn the parent closes its copies of the child's ends. If the event write end
  // stayed open here, the event pipe would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(capture);
  ::close(control_r);
  ::close(event_w);
  ::close(liveness_r);
}

TapwellProcess::~TapwellProcess() {
  // A child whose status was never collected is killed and reaped, so it leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  close_fd(pidfd_);
  close_fd(control_w_);
  close_fd(event_r_);
  close_fd(liveness_w_);
  close_fd(audio_r_);
}

bool TapwellProcess::send(std::string_view bytes) {
  // Sends with one write, and a short write counts as failure. Because SIGPIPE is ignored, a write
  // after the helper closed its end returns an error instead of ending the program.
  return control_w_ >= 0 && ::write(control_w_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void TapwellProcess::close_liveness() { close_fd(liveness_w_); }
void TapwellProcess::close_control() { close_fd(control_w_); }
void TapwellProcess::close_events() { close_fd(event_r_); }
void TapwellProcess::close_audio() { close_fd(audio_r_); }

std::optional<std::string> TapwellProcess::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Bytes past the first newline stay in buffered_ for later calls. A trailing fragment with no
    // newline is never returned, even at end of file.
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (event_r_ < 0) return std::nullopt;
    // The deadline is fixed at entry, so repeated partial reads share one timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{event_r_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[4096];
    ssize_t r = ::read(event_r_, buf, sizeof buf);
    if (r <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(r));
  }
}

std::optional<session_core::json::Json> TapwellProcess::next_event(std::chrono::milliseconds timeout) {
  auto line = next_line(timeout);
  if (!line) return std::nullopt;
  // Drops the newline. A line that fails strict parsing is still consumed and yields none.
  line->pop_back();
  auto parsed = session_core::json::parse_strict(*line);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<session_core::json::Json> TapwellProcess::wait_event(const std::string& name,
                                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // All skipped events share one deadline: with 500 ms, an unrelated event after 200 ms leaves
    // 300 ms for the rest.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto e = next_event(left);
    if (!e) return std::nullopt;
    if (e->contains("event") && (*e)["event"] == name) return e;
  }
}

std::optional<int> TapwellProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  pollfd p{pidfd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int st = 0;
  if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
  // The status is the exit code, or 128 plus the signal number, so a SIGKILL (9) gives 137. The
  // result is cached for later calls.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::optional<std::vector<std::int16_t>> read_helper_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44) return std::nullopt;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24);
  };
  auto u16 = [&](std::size_t at) { return u32(at) & 0xffffu; };
  const std::uint32_t data = u32(40);
  // Only the canonical 44-byte header is accepted: PCM format 1, one channel, 16000 Hz, 32000
  // bytes per second (16000 × 2), block align 2 and 16 bits. The RIFF size must be 36 + data and
  // the file size exactly 44 + data, so 640 data bytes mean a 684-byte file holding 320 samples.
  if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0 || bytes.compare(12, 4, "fmt ") != 0 ||
      u32(16) != 16 || u16(20) != 1 || u16(22) != 1 || u32(24) != 16000 || u32(28) != 32000 || u16(32) != 2 ||
      u16(34) != 16 || bytes.compare(36, 4, "data") != 0 || u32(4) != 36 + data || bytes.size() != 44 + data) {
    return std::nullopt;
  }
  std::vector<std::int16_t> samples(data / 2);
  // The bytes are copied as they lie, so the samples come out in host byte order.
  if (data > 0) std::memcpy(samples.data(), bytes.data() + 44, data);
  return samples;
}

std::optional<CaptureScratch> CaptureScratch::create(const std::string& prefix) {
  auto dir = capture_common::testing::TempDir::create(prefix);
  if (!dir) return std::nullopt;
  CaptureScratch scratch{std::move(*dir), ""};
  // The umask reduces mkdir's mode, and mkdir does nothing when the directory already exists. The
  // chmod after it sets 0700 in both cases.
  scratch.capture = scratch.dir.file("capture");
  ::mkdir(scratch.capture.c_str(), 0700);
  ::chmod(scratch.capture.c_str(), 0700);
  return scratch;
}

std::vector<std::string> CaptureScratch::entries() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(capture)) names.push_back(e.path().filename().string());
  // The names are sorted so tests can compare listings. directory_iterator throws if capture
  // cannot be opened.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrix::testing

#include <cmath>

namespace kestrix::testing {
double tone_power(const std::vector<std::int16_t>& samples, double hz, double rate) {
  // Runs the Goertzel recurrence at w = 2π·hz/rate; for example, 1000 Hz at 16 kHz gives w = π/8
  // and coeff ≈ 1.848. The final expression is the squared magnitude at that frequency.
  const double w = 2.0 * M_PI * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::int16_t x : samples) {
    const double s0 = static_cast<double>(x) + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // The power is divided by the sample count, and an empty input gives 0.
  return samples.empty() ? 0.0 : power / static_cast<double>(samples.size());
}
}  // namespace kestrix::testing

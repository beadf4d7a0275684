#include "note_projector_process.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "meeting.hpp"
#include "spawn.hpp"
#include "utf8_text.hpp"

namespace session_core::note_projector_process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using note_projection::ProjectionCancellation;

namespace {

constexpr std::size_t kStderrLimit = 16384;
constexpr std::size_t kStderrChunk = 4096;
constexpr std::size_t kReadyBuffer = 8192;
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kGrace = std::chrono::milliseconds(750);
constexpr int kFirstStaged = 104;
constexpr std::size_t kTraceBytes = 400;

std::unexpected<NoteProjectorFailure> unavailable() { return std::unexpected(NoteProjectorFailure::Unavailable); }
std::unexpected<NoteProjectorFailure> cancelled() { return std::unexpected(NoteProjectorFailure::Cancelled); }

// Whether `path` lies inside `dir`, component by component.
bool inside(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return pi != p.end();
}

std::optional<fs::path> read_link(const std::string& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target;
}

// --- The Linux admission ----------------------------------------------------

class PinnedLiveCode final : public RetainedLiveCode {
 public:
  PinnedLiveCode(fsx::UniqueFd pidfd, pid_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}
  Result<void> require_same_executable(const PinnedResource& runtime) const override {
    // The pidfd names the very process that was bound; while it still runs
    // its pid cannot have been given to another.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) != 0) return unavailable();
    return verify_live_executable_file("/proc/" + std::to_string(pid_) + "/exe", runtime);
  }

 private:
  fsx::UniqueFd pidfd_;
  pid_t pid_;
};

class PinnedPreparedAdmission final : public PreparedCodeAdmission {
 public:
  Result<std::unique_ptr<RetainedLiveCode>> bind_live(pid_t pid, const PinnedResource& runtime) const override {
    if (pid <= 0) return unavailable();
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) return unavailable();
    fsx::UniqueFd owned(static_cast<int>(pidfd));
    ::fcntl(owned.get(), F_SETFD, FD_CLOEXEC);
    auto live = std::make_unique<PinnedLiveCode>(std::move(owned), pid);
    if (auto same = live->require_same_executable(runtime); !same) return std::unexpected(same.error());
    return std::unique_ptr<RetainedLiveCode>(std::move(live));
  }
};

// --- Confined start ---------------------------------------------------------

// The network filter: socket(2) and socketpair(2) fail with EACCES; a system
// call of any other architecture ends the process. Built before the fork, so
// the child only hands the finished program to the kernel.
struct NetworkFilter {
  std::vector<sock_filter> program;
};

std::optional<NetworkFilter> build_network_filter() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return std::nullopt;
  std::optional<NetworkFilter> out;
  int memfd = -1;
  do {
    if (::seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) break;
    if (::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 0) != 0) break;
    if (::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 0) != 0) break;
    memfd = ::memfd_create("note-bridge-filter", MFD_CLOEXEC);
    if (memfd < 0) break;
    if (::seccomp_export_bpf(ctx, memfd) != 0) break;
    const off_t size = ::lseek(memfd, 0, SEEK_END);
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) break;
    NetworkFilter filter;
    filter.program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (::pread(memfd, filter.program.data(), static_cast<std::size_t>(size), 0) != size) break;
    out = std::move(filter);
  } while (false);
  if (memfd >= 0) ::close(memfd);
  ::seccomp_release(ctx);
  return out;
}

struct StartedChild {
  pid_t pid = -1;
  fsx::UniqueFd stdin_write;
  fsx::UniqueFd stdout_read;
  fsx::UniqueFd stderr_read;
};

// Child-side failure report: the step and its errno, written to the status
// pipe before _exit; a closed pipe without bytes means exec succeeded.
struct StartFailure {
  int step;
  int error;
};

constexpr const char* kStepNames[] = {"setpgid", "no_new_privs", "seccomp(network denial)", "dup2",
                                      "fcntl",   "sigaction",    "execve"};

[[noreturn]] void child_fail(int status_fd, int step) {
  StartFailure failure{step, errno};
  [[maybe_unused]] ssize_t n = ::write(status_fd, &failure, sizeof(failure));
  ::_exit(127);
}

// Everything the child needs is prepared here: argv, an empty environment,
// the mappings and the filter. Between fork and exec the child makes only
// async-signal-safe calls.
std::expected<StartedChild, std::string> start_confined(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::pair<int, int>>& mappings,
                                                        const NetworkFilter& filter) {
  auto in = spawn::make_pipe();
  auto out = spawn::make_pipe();
  auto err = spawn::make_pipe();
  auto status = spawn::make_pipe();
  if (!in || !out || !err || !status) return std::unexpected(std::string("pipe failed"));
  // With one of our standard descriptors closed, a pipe end could be 0, 1 or
  // 2, and the child's dup2 onto those numbers would overwrite it before use.
  for (fsx::UniqueFd* end : {&in->read, &out->write, &err->write, &status->write}) {
    if (end->get() > 2) continue;
    const int lifted = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return std::unexpected(std::string("pipe failed"));
    end->reset(lifted);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  sock_fprog prog{static_cast<unsigned short>(filter.program.size()), const_cast<sock_filter*>(filter.program.data())};
  const int child_in = in->read.get();
  const int child_out = out->write.get();
  const int child_err = err->write.get();
  const int status_fd = status->write.get();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (::setpgid(0, 0) != 0) child_fail(status_fd, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(status_fd, 5);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(status_fd, 1);
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) child_fail(status_fd, 2);
    if (::dup2(child_in, 0) < 0 || ::dup2(child_out, 1) < 0 || ::dup2(child_err, 2) < 0) child_fail(status_fd, 3);
    for (const auto& [target, source] : mappings) {
      if (::dup2(source, target) < 0) child_fail(status_fd, 3);
      const int flags = ::fcntl(target, F_GETFD);
      if (flags < 0 || ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) < 0) child_fail(status_fd, 4);
    }
    // Whatever else is open (a descriptor some library opened without
    // close-on-exec) is marked so now; kernels without the flag keep the rule
    // that every descriptor of ours is opened close-on-exec.
    ::syscall(SYS_close_range, 3u, 99u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::syscall(SYS_close_range, 104u, ~0u, 4u);
    ::execve(program.c_str(), argv.data(), envp);
    child_fail(status_fd, 6);
  }

  status->write.reset();
  in->read.reset();
  out->write.reset();
  err->write.reset();
  StartFailure failure{};
  ssize_t n = 0;
  do {
    n = ::read(status->read.get(), &failure, sizeof(failure));
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof(failure)) && failure.step >= 0 && failure.step < 7) {
      return std::unexpected(std::string(kStepNames[failure.step]) + ": " + std::strerror(failure.error));
    }
    return std::unexpected(std::string("status pipe"));
  }
  return StartedChild{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
}

// --- Readers ----------------------------------------------------------------
//
// Each reader thread waits with poll on its pipe and on an eventfd that asks
// it to stop, so it can always be joined: none is ever left running.

class StopEvent {
 public:
  StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool valid() const { return static_cast<bool>(fd_); }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof(one));
  }
  int fd() const { return fd_.get(); }

 private:
  fsx::UniqueFd fd_;
};

enum class Wait { Readable, Stopped, Failed };

Wait wait_readable(int fd, const StopEvent& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (fds[1].revents != 0) return Wait::Stopped;
    if (fds[0].revents != 0) return Wait::Readable;
  }
}

// One read, retried on EINTR: bytes, 0 at end of file, -1 on error.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A thread with a stop event and a "has answered" flag the caller polls.
class ReaderThread {
 public:
  template <typename Body>
  bool start(Body body) {
    if (!stop_.valid()) return false;
    try {
      thread_ = std::thread([this, body = std::move(body)]() mutable {
        body(stop_);
        done_.store(true);
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  bool done() const { return done_.load(); }
  // Asks the thread to stop (a no-op once it has) and joins it.
  void stop_and_join() {
    if (!thread_.joinable()) return;
    stop_.signal();
    thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~ReaderThread() { stop_and_join(); }

 private:
  StopEvent stop_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class StderrMonitor {
 public:
  bool start(fsx::UniqueFd fd) {
    fd_ = std::move(fd);
    return thread_.start([this](const StopEvent& stop) {
      std::array<char, kStderrChunk> chunk{};
      for (;;) {
        const Wait w = wait_readable(fd_.get(), stop);
        if (w != Wait::Readable) {
          clean_ = false;
          return;
        }
        const ssize_t n = read_some(fd_.get(), chunk.data(), chunk.size());
        if (n < 0) {
          clean_ = false;
          return;
        }
        if (n == 0) {
          clean_ = total_ <= kStderrLimit;
          return;
        }
        total_ = std::min<std::size_t>(total_ + static_cast<std::size_t>(n), SIZE_MAX - kStderrChunk);
        if (total_ > kStderrLimit) overflow_.store(true);
      }
    });
  }
  bool overflowed() const { return overflow_.load(); }
  bool done() const { return thread_.done(); }
  void stop_and_join() { thread_.stop_and_join(); }
  // The monitor's answer once it has ended by itself.
  bool clean() const { return clean_; }

 private:
  fsx::UniqueFd fd_;
  std::size_t total_ = 0;
  bool clean_ = false;
  std::atomic<bool> overflow_{false};
  ReaderThread thread_;
};

// Owns the running child: it is aborted (TERM, then KILL after 750 ms, the
// whole group) unless it finished cleanly.
class ChildGuard {
 public:
  ChildGuard(pid_t pid, std::unique_ptr<StderrMonitor> monitor) : child_(pid), monitor_(std::move(monitor)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { abort(); }

  pid_t pid() const { return child_.pid(); }
  bool stderr_overflowed() const { return monitor_->overflowed(); }

  void abort() {
    if (finished_) return;
    const pid_t group = child_.pid();
    ::kill(-group, SIGTERM);
    const auto deadline = Clock::now() + kGrace;
    for (;;) {
      (void)child_.try_wait();
      auto exists = spawn::group_exists(group);
      if (exists && !*exists) break;
      if (Clock::now() >= deadline) {
        ::kill(-group, SIGKILL);
        (void)child_.wait();
        // The leader is reaped; what else was in the group got SIGKILL too.
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
    monitor_->stop_and_join();
    finished_ = true;
  }

  Result<void> require_unexited() {
    auto state = child_.try_wait();
    if (!state || state->has_value()) return unavailable();
    return {};
  }

  // True for a clean end: status 0, no process left in the group, and at
  // most 16384 bytes on standard error.
  Result<bool> finish_success(Clock::time_point deadline, const ProjectionCancellation& cancellation) {
    for (;;) {
      if (cancellation.is_cancelled()) {
        abort();
        return cancelled();
      }
      auto state = child_.try_wait();
      if (!state) return unavailable();
      if (!state->has_value()) {
        if (Clock::now() >= deadline) {
          abort();
          return false;
        }
        std::this_thread::sleep_for(kPoll);
        continue;
      }
      if (cancellation.is_cancelled()) {
        abort();
        return cancelled();
      }
      auto exists = spawn::group_exists(child_.pid());
      if (!exists || *exists) {
        abort();
        return false;
      }
      // The group is gone, so the pipe's last writer is too; still, a bound
      // keeps an escaped holder of the pipe from blocking us.
      while (!monitor_->done() && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
      if (!monitor_->done()) {
        monitor_->stop_and_join();
        finished_ = true;
        return false;
      }
      monitor_->stop_and_join();
      finished_ = true;
      const int status = **state;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 && monitor_->clean();
    }
  }

 private:
  spawn::Child child_;
  std::unique_ptr<StderrMonitor> monitor_;
  bool finished_ = false;
};

// The two message readers hand back their outcome here.
struct ReadOutcome {
  std::optional<std::string> line;  // the frame, or nothing on error
  std::string error;                // "oversized frame", "closed frame", "invalid terminal frame"
  std::string rest;                 // bytes read past the ready line
};

enum class WaitEnd { Received, Failed, Cancelled };

// Polls every 10 ms: cancellation, stderr overflow, the reader's answer, the
// deadline, in this order.
WaitEnd wait_receiver(const ReaderThread& reader, Clock::time_point deadline,
                      const ProjectionCancellation& cancellation, ChildGuard& guard) {
  for (;;) {
    if (cancellation.is_cancelled()) {
      guard.abort();
      return WaitEnd::Cancelled;
    }
    if (guard.stderr_overflowed()) {
      guard.abort();
      return WaitEnd::Failed;
    }
    if (reader.done()) return WaitEnd::Received;
    if (Clock::now() >= deadline) {
      guard.abort();
      return WaitEnd::Failed;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

bool parse_ready(std::string_view line, std::string_view manifest_digest, std::string_view role) {
  if (!note_projection::is_single_line_frame(line)) return false;
  auto value = note_projection::strict_json(line.substr(0, line.size() - 1));
  if (!value) return false;
  auto m = note_projection::exact_object(*value,
                                         {"schema", "event", "protocol", "role", "manifest_sha256", "operations"});
  if (!m) return false;
  auto is = [](const json::Json* v, std::string_view text) {
    return v->is_string() && v->get_ref<const std::string&>() == text;
  };
  const json::Json* operations = (*m)[5];
  return is((*m)[0], "note-bridge-event/1") && is((*m)[1], "ready") && (*m)[2]->is_number_unsigned() &&
         (*m)[2]->get<std::uint64_t>() == 1 && is((*m)[3], role) && is((*m)[4], manifest_digest) &&
         operations->is_array() && operations->size() == 1 && is(&(*operations)[0], "note." + std::string(role));
}

}  // namespace

// --- Start times --------------------------------------------------------------

std::expected<std::optional<ProcessStartTime>, std::string> SystemProcessStartTimeInspector::start_time(
    std::int64_t pid) const {
  if (pid < 0 || pid > INT32_MAX) return std::unexpected(std::string("process identifier exceeds the platform range"));
  if (pid == 0) return std::unexpected(std::string("process identifier must be positive"));
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::optional<ProcessStartTime>{};
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name (field 2) may hold spaces and parentheses: the fields
  // after it start past the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::unexpected(std::string("partial process start-time record"));
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 is the first after ")"; field 22 is the 20th.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::unexpected(std::string("partial process start-time record"));
  }
  std::uint64_t ticks = 0;
  try {
    ticks = std::stoull(field);
  } catch (...) {
    return std::unexpected(std::string("partial process start-time record"));
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::unexpected(std::string("partial process start-time record"));
  const auto per = static_cast<std::uint64_t>(hz);
  return ProcessStartTime{ticks / per, (ticks % per) * 1'000'000 / per, ticks};
}

Result<ProcessStartTime> observed_start_time(const ProcessStartTimeInspector& inspector, pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto record = inspector.start_time(pid);
    if (!record) return unavailable();
    // A child started right after boot may have tick 0 seconds; the tick
    // itself is never 0 for a process started after init.
    if (*record && (*record)->microseconds <= 999'999 && (*record)->tick != 0) return **record;
    if (Clock::now() >= deadline) return unavailable();
    std::this_thread::sleep_for(kPoll);
  }
}

// --- Interpreter admission ------------------------------------------------------

Result<void> verify_live_executable_file(const fs::path& path, const PinnedResource& runtime) {
  // /proc/<pid>/exe is itself a link: it is opened as the kernel resolves
  // it, and the file reached must be the pinned one.
  std::expected<fsx::UniqueFd, std::error_code> fd =
      path.string().starts_with("/proc/") ? fsx::open_at(AT_FDCWD, path.string(), O_RDONLY)
                                          : fsx::open_no_symlinks(AT_FDCWD, path.string(), O_RDONLY);
  if (!fd) return unavailable();
  auto identity = FileIdentity::from_file(fd->get());
  if (!identity || *identity != runtime.identity) return unavailable();
  auto digest = digest_file(fd->get(), *identity);
  if (!digest || *digest != runtime.digest) return unavailable();
  return {};
}

Result<std::unique_ptr<PreparedCodeAdmission>> PinnedExecutableVerifier::prepare(const VerifiedRuntime& runtime) const {
  // This program runs from its install directory, as a file only its owner
  // (the user or root) may write.
  auto self = read_link("/proc/self/exe");
  fs::path install = install_dir_.lexically_normal();
  if (!install.has_filename()) install = install.parent_path();
  if (!self || !self->is_absolute() || self->parent_path() != install) return unavailable();
  auto installed = open_absolute_file(*self);
  if (!installed) return std::unexpected(installed.error());
  auto installed_identity = FileIdentity::from_file(installed->get());
  auto running = fsx::open_at(AT_FDCWD, "/proc/self/exe", O_RDONLY);
  if (!installed_identity || !running) return unavailable();
  struct stat st{};
  if (::fstat(running->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != installed_identity->device ||
      static_cast<std::uint64_t>(st.st_ino) != installed_identity->inode) {
    return unavailable();
  }
  // The interpreter is the pinned copy in the resource directory, and the
  // files handed to the child lie there too.
  const fs::path interpreter = resource_dir_ / kInterpreter;
  if (runtime.runtime.path.lexically_normal() != interpreter.lexically_normal()) return unavailable();
  if (auto same = verify_live_executable_file(interpreter, runtime.runtime); !same) return std::unexpected(same.error());
  for (const PinnedResource* pinned : {&runtime.manifest, &runtime.bridge, &runtime.validator}) {
    if (!inside(pinned->path, resource_dir_)) return unavailable();
  }
  return std::unique_ptr<PreparedCodeAdmission>(std::make_unique<PinnedPreparedAdmission>());
}

Result<BoundLiveCode> bind_live_code(const PreparedCodeAdmission& prepared, const ProcessStartTimeInspector& inspector,
                                     pid_t pid, const PinnedResource& runtime) {
  auto before = observed_start_time(inspector, pid);
  if (!before) return std::unexpected(before.error());
  auto live = prepared.bind_live(pid, runtime);
  if (!live) return std::unexpected(live.error());
  auto after = observed_start_time(inspector, pid);
  if (!after || *after != *before) return unavailable();
  return BoundLiveCode(std::move(*live), *before);
}

Result<void> BoundLiveCode::require_same_process(const ProcessStartTimeInspector& inspector, pid_t pid,
                                                 const PinnedResource& runtime) const {
  auto before = observed_start_time(inspector, pid);
  if (!before || *before != start_) return unavailable();
  if (auto same = live_->require_same_executable(runtime); !same) return same;
  auto after = observed_start_time(inspector, pid);
  if (!after || *after != start_) return unavailable();
  return {};
}

// --- The driver ---------------------------------------------------------------

std::string bridge_command_line(const note_projection::ProjectRequest& request) {
  json::Json arguments = json::Json::object();
  arguments["meeting_id"] = request.meeting_id;
  arguments["note_id"] = request.note_json_sha256;
  arguments["transcript_id"] = request.transcript_sha256;
  json::Json command = json::Json::object();
  command["schema"] = "note-bridge-command/1";
  command["request_id"] = request.request_id;
  command["operation"] = "note.project";
  command["arguments"] = std::move(arguments);
  auto text = json::write_compact(command);
  return text ? *text + "\n" : std::string();
}

namespace {

// The ready line: bytes up to the first line feed, within the line limit;
// what came after it is kept for the result.
void read_ready_frame(int fd, ReadOutcome& ready, const StopEvent& stop) {
  std::string buffer;
  std::array<char, kReadyBuffer> chunk{};
  for (;;) {
    const std::size_t feed = buffer.find('\n');
    if (feed != std::string::npos && feed < note_projection::kLineLimit) {
      ready.line = buffer.substr(0, feed + 1);
      ready.rest = buffer.substr(feed + 1);
      return;
    }
    if (buffer.size() >= note_projection::kLineLimit) {
      ready.error = "oversized frame";
      return;
    }
    if (wait_readable(fd, stop) != Wait::Readable) {
      ready.error = "closed frame";
      return;
    }
    const ssize_t n = read_some(fd, chunk.data(), chunk.size());
    if (n <= 0) {
      ready.error = "closed frame";
      return;
    }
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// The result line: everything after the ready line up to end of file, which
// must be one line.
void read_terminal_frame(int fd, std::string rest, ReadOutcome& result, const StopEvent& stop) {
  std::string buffer = std::move(rest);
  std::array<char, kReadyBuffer> chunk{};
  for (;;) {
    if (buffer.size() > note_projection::kLineLimit) break;
    if (wait_readable(fd, stop) != Wait::Readable) {
      result.error = "invalid terminal frame";
      return;
    }
    const ssize_t n = read_some(fd, chunk.data(), chunk.size());
    if (n < 0) {
      result.error = "invalid terminal frame";
      return;
    }
    if (n == 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (!note_projection::is_single_line_frame(buffer)) {
    result.error = "invalid terminal frame";
    return;
  }
  result.line = std::move(buffer);
}

// One run of the bridge child, step by step. What a step sets up stays here
// until the run ends, and goes in the reverse order: the child's output, its
// binding, then the guard, which ends the child's group unless it finished
// cleanly.
class BridgeDrive {
 public:
  BridgeDrive(const VerifiedRuntime& runtime, const fs::path& storage_root, const CodeAdmissionVerifier& verifier,
              std::string_view role, DriveLimits limits, const ProjectionCancellation& cancellation,
              const TraceSink& trace)
      : runtime_(runtime),
        storage_root_(storage_root),
        verifier_(verifier),
        role_(role),
        limits_(limits),
        cancellation_(cancellation),
        trace_(trace) {}

  Result<std::string> run(std::string_view command_line) {
    if (auto done = admit(); !done) return std::unexpected(done.error());
    auto staged = stage_descriptors();
    if (!staged) return std::unexpected(staged.error());
    if (auto done = spawn(std::move(*staged)); !done) return std::unexpected(done.error());
    if (auto done = guard_child(); !done) return std::unexpected(done.error());
    if (auto done = bind_child(); !done) return std::unexpected(done.error());
    if (auto done = read_ready_line(); !done) return std::unexpected(done.error());
    if (auto done = check_after_ready(); !done) return std::unexpected(done.error());
    if (auto done = send_command(command_line); !done) return std::unexpected(done.error());
    auto line = read_result_line();
    if (!line) return line;
    if (auto done = finish(); !done) return std::unexpected(done.error());
    return line;
  }

 private:
  std::unexpected<NoteProjectorFailure> fail(std::string_view stage) const {
    if (trace_) trace_("unavailable at " + std::string(stage));
    return unavailable();
  }

  // A failure that is the caller's cancellation passes on without a line.
  std::unexpected<NoteProjectorFailure> pass(NoteProjectorFailure failure, std::string_view stage) const {
    if (failure == NoteProjectorFailure::Cancelled) return cancelled();
    return fail(stage);
  }

  // The interpreter admission, the pinned files, the role's descriptors.
  Result<void> admit() {
    auto prepared = verifier_.prepare(runtime_);
    if (!prepared) return pass(prepared.error(), "interpreter admission");
    prepared_ = std::move(*prepared);
    if (!runtime_.require_unchanged()) return fail("runtime changed before spawn");
    if (role_ == "generate" && !runtime_.generator) return fail("manifest has no generator descriptor");
    if (role_ != "generate" && runtime_.generator) return fail("project role with a generator descriptor");
    return {};
  }

  // Duplicates above the target range, so no dup2 in the child can
  // overwrite one before it is used.
  Result<std::vector<fsx::UniqueFd>> stage_descriptors() const {
    std::vector<fsx::UniqueFd> staged;
    std::vector<const PinnedResource*> order = {&runtime_.manifest, &runtime_.bridge, &runtime_.validator};
    if (runtime_.generator) order.push_back(&*runtime_.generator);
    int floor = kFirstStaged;
    for (const PinnedResource* pinned : order) {
      const int fd = ::fcntl(pinned->descriptor.get(), F_DUPFD_CLOEXEC, floor);
      if (fd < 0) return fail("stage descriptors");
      staged.emplace_back(fd);
      floor = fd + 1;
    }
    return staged;
  }

  Result<void> spawn(std::vector<fsx::UniqueFd> staged) {
    std::vector<std::pair<int, int>> mappings;
    for (std::size_t i = 0; i < staged.size(); ++i) mappings.emplace_back(100 + static_cast<int>(i), staged[i].get());
    filter_ = build_network_filter();
    if (!filter_) return fail("spawn: network filter could not be built");
    const std::vector<std::string> args = {"-I", "-S", "-E", "-s", "-B", "-c", std::string(bootstrap_loader_text()),
                                           std::to_string(::getpid()), storage_root_.string(), std::string(role_)};
    auto started = start_confined(runtime_.runtime.path.string(), args, mappings, *filter_);
    staged.clear();
    if (!started) return fail("spawn: " + started.error());
    started_.emplace(std::move(*started));
    return {};
  }

  // The guard owns the child from here on; every early return aborts it.
  Result<void> guard_child() {
    auto monitor = std::make_unique<StderrMonitor>();
    const bool monitoring = monitor->start(std::move(started_->stderr_read));
    guard_.emplace(started_->pid, std::move(monitor));
    if (!monitoring) return unavailable();
    pid_ = started_->pid;
    return {};
  }

  // The running child is the pinned interpreter, and nothing changed meanwhile.
  Result<void> bind_child() {
    auto bound = bind_live_code(*prepared_, inspector_, pid_, runtime_.runtime);
    if (!bound) return unavailable();
    bound_.emplace(std::move(*bound));
    if (!runtime_.require_unchanged()) return fail("runtime changed after spawn");
    return {};
  }

  Result<void> read_ready_line() {
    out_ = std::move(started_->stdout_read);
    {
      ReaderThread reader;
      const int fd = out_.get();
      const bool ok = reader.start([fd, this](const StopEvent& stop) { read_ready_frame(fd, ready_, stop); });
      if (!ok) return unavailable();
      const WaitEnd end = wait_receiver(reader, Clock::now() + limits_.ready, cancellation_, *guard_);
      reader.stop_and_join();
      if (end == WaitEnd::Cancelled) return cancelled();
      if (end == WaitEnd::Failed) return fail("ready wait (deadline or child exit)");
    }
    if (!ready_.line) return fail("ready frame read");
    if (!parse_ready(*ready_.line, runtime_.manifest.digest, role_)) {
      if (trace_) {
        trace_("ready frame rejected: " + utf8_text::lossy(std::string_view(*ready_.line).substr(0, kTraceBytes)));
      }
      return unavailable();
    }
    return {};
  }

  // Nothing changed while the child got ready, and it still runs.
  Result<void> check_after_ready() {
    if (!runtime_.require_unchanged()) return fail("runtime changed after ready");
    if (auto same = bound_->require_same_process(inspector_, pid_, runtime_.runtime); !same) {
      return pass(same.error(), "process identity after ready");
    }
    if (!guard_->require_unexited()) return fail("child exited after ready");
    if (!runtime_.require_unchanged()) return fail("runtime changed before command");
    if (auto same = bound_->require_same_process(inspector_, pid_, runtime_.runtime); !same) {
      return pass(same.error(), "process identity before command");
    }
    return {};
  }

  // The command, then end of input.
  Result<void> send_command(std::string_view command_line) {
    if (!fsx::write_all(started_->stdin_write.get(), command_line)) return fail("command write");
    started_->stdin_write.reset();
    return {};
  }

  // The result, the rest of the output up to end of file.
  Result<std::string> read_result_line() {
    ReadOutcome result;
    {
      ReaderThread reader;
      const int fd = out_.get();
      const bool ok = reader.start([fd, &result, rest = std::move(ready_.rest)](const StopEvent& stop) mutable {
        read_terminal_frame(fd, std::move(rest), result, stop);
      });
      if (!ok) return unavailable();
      const WaitEnd end = wait_receiver(reader, Clock::now() + limits_.result, cancellation_, *guard_);
      reader.stop_and_join();
      out_.reset();
      if (end == WaitEnd::Cancelled) return cancelled();
      if (end == WaitEnd::Failed) return fail("result wait");
    }
    if (!result.line) return fail("result read");
    return std::move(*result.line);
  }

  // The pinned files are still the same, and the child ends cleanly.
  Result<void> finish() {
    if (!runtime_.require_unchanged()) return fail("runtime changed after result");
    auto clean = guard_->finish_success(Clock::now() + limits_.result, cancellation_);
    if (!clean) return std::unexpected(clean.error());
    if (!*clean) return fail("child did not exit cleanly (status, deadline, or stderr overflow)");
    return {};
  }

  const VerifiedRuntime& runtime_;
  const fs::path& storage_root_;
  const CodeAdmissionVerifier& verifier_;
  std::string_view role_;
  DriveLimits limits_;
  const ProjectionCancellation& cancellation_;
  const TraceSink& trace_;

  const SystemProcessStartTimeInspector inspector_;
  std::unique_ptr<PreparedCodeAdmission> prepared_;
  std::optional<NetworkFilter> filter_;
  std::optional<StartedChild> started_;
  std::optional<ChildGuard> guard_;
  pid_t pid_ = -1;
  std::optional<BoundLiveCode> bound_;
  fsx::UniqueFd out_;
  ReadOutcome ready_;
};

}  // namespace

Result<std::string> drive_bridge_child(const VerifiedRuntime& runtime, const fs::path& storage_root,
                                       const CodeAdmissionVerifier& verifier, std::string_view role,
                                       std::string_view command_line, DriveLimits limits,
                                       const ProjectionCancellation& cancellation, const TraceSink& trace) {
  return BridgeDrive(runtime, storage_root, verifier, role, limits, cancellation, trace).run(command_line);
}

// --- The projector --------------------------------------------------------------

Result<std::string> ProcessNoteProjector::project_with_cancellation(
    const note_projection::ProjectRequest& request, const ProjectionCancellation& cancellation) const {
  if (cancellation.is_cancelled()) return cancelled();
  if (!validate_storage_root(storage_root_)) return unavailable();
  if (!meeting::valid_opaque_id(request.meeting_id) || !digest::is_lower_hex64(request.note_json_sha256) ||
      !digest::is_lower_hex64(request.note_markdown_sha256) || !digest::is_lower_hex64(request.transcript_sha256)) {
    return unavailable();
  }
  auto runtime = verify_manifest(project_manifest_, "project");
  if (!runtime) return std::unexpected(runtime.error());
  const std::string command = bridge_command_line(request);
  if (command.empty() || command.size() > note_projection::kLineLimit) return unavailable();
  return drive_bridge_child(*runtime, storage_root_, *verifier_, "project", command, limits_, cancellation, trace_);
}

std::expected<std::vector<note_projection::ProjectedClaim>, note_projection::NoteProjectionError>
ProcessNoteProjector::project(const note_projection::ProjectRequest& request,
                              std::span<const std::string> turn_texts) const {
  const ProjectionCancellation nobody_cancels;
  auto line = project_with_cancellation(request, nobody_cancels);
  if (!line) {
    return std::unexpected(note_projection::NoteProjectionError{
        note_projection::NoteProjectionError::Kind::Invalid,
        line.error() == NoteProjectorFailure::Cancelled ? "projection cancelled" : "note projector unavailable"});
  }
  return note_projection::parse_projection_result(*line, request, turn_texts);
}

}  // namespace session_core::note_projector_process

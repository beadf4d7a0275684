/*
 * Test fixture for running external programs: it finds executables on PATH, builds child
 * environments, makes self-deleting temporary directories and starts children with fork and
 * execve. ChildProcess owns a started child through its pid and a pidfd, waits on the pidfd, and
 * kills the child when destroyed or assigned over. run_program instead runs a child to completion,
 * gathering stdout and stderr through pipes under a single deadline. Both start children through
 * spawn_with, which resolves the program, merges the environment and redirects the three standard
 * descriptors; failures come back as FixtureError with a flag and a message.
 */
#include "common/testing/process_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace capture_common::testing {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string errno_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// pidfd_open called directly through syscall; like syscall it returns -1 with errno set on
// failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Clamped at 0 so poll never gets a negative, blocking-forever timeout; it truncates, so 0.9 ms
// left reads as 0 and counts as expired.
int millis_left(steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Pointers into `items`, which must stay alive and unresized while they are used; the trailing
// nullptr ends the array for execve.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Only the exact value "true" counts; "1" or "TRUE" do not.
bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::optional<std::string> find_on_path(const std::string& program) {
  // A name containing '/' is checked as given and never searched on PATH.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  // With PATH unset, only /usr/bin and /bin are searched; empty PATH entries are skipped rather
  // than read as the current directory.
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Stops at the first missing program; its error carries true, as spawn_with's missing-program
// error does, while system-call failures carry false.
std::optional<FixtureError> missing_tools(std::initializer_list<const char*> programs) {
  for (const char* program : programs) {
    if (!find_on_path(program)) {
      return FixtureError{true, std::string(program) + " is not installed (scripts/deps.sh installs it)"};
    }
  }
  return std::nullopt;
}

// --- TempDir ---------------------------------------------------------------

std::expected<TempDir, FixtureError> TempDir::create(const std::string& prefix) {
  // TMPDIR is used only when absolute; prefix "cap" gives "/tmp/cap-XXXXXX", whose X's mkdtemp
  // replaces in place while creating the directory with mode 0700.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" +
                        prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(FixtureError{false, errno_text("mkdtemp " + pattern, errno)});
  }
  return TempDir(pattern);
}

// Deletes the whole tree and ignores errors; an empty path, as left in a moved-from object,
// deletes nothing.
TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Clearing the source's path stops its destructor from deleting the directory this object now
// owns.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

// Assigning over a TempDir first deletes the directory it held.
TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

// --- environment -----------------------------------------------------------

std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  // vars maps each name to its full NAME=value text; order keeps first-seen positions, so output
  // follows environ order with new names appended.
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = text.substr(0, eq);
    // A name repeated in environ keeps its first position and its last value.
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = text;
  }
  for (const auto& change : changes) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    // A change without '=' unsets the name: {"LANG", "FOO=1"} removes LANG and sets FOO, in place
    // if present or else at the end.
    if (eq == std::string::npos) {
      vars.erase(name);
      continue;
    }
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = change;
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    if (auto it = vars.find(name); it != vars.end()) out.push_back(it->second);
  }
  return out;
}

// --- ChildProcess ----------------------------------------------------------

namespace {

// What the child's standard descriptors become: an inherited descriptor
// (dup'ed onto the slot) or a file opened by name in the child.
struct Redirect {
  // fd >= 0 is dup'ed onto the slot and path is ignored; otherwise path is opened with flags in
  // the child.
  int fd = -1;
  std::string path;
  int flags = 0;
};

// fork + execve rather than posix_spawn, so that the child can ask to be
// killed when the test process dies: a crashed test must not leave daemons
// behind on a shared machine.
std::expected<pid_t, FixtureError> spawn_with(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env_changes,
                                              const Redirect (&redirects)[3]) {
  // An empty command is a plain error; a program not found on PATH carries true, as missing_tools
  // does.
  if (argv.empty()) return std::unexpected(FixtureError{false, "empty command"});
  const auto program = find_on_path(argv[0]);
  if (!program) return std::unexpected(FixtureError{true, argv[0] + " is not installed"});
  // Copied because c_strings needs mutable strings; all allocation happens before fork, since the
  // child may only make async-signal-safe calls.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(env_changes);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  // Taken before fork so the child can compare it against getppid.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(FixtureError{false, errno_text("fork " + argv[0], errno)});
  if (pid == 0) {
    // Only async-signal-safe calls from here to execve.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal will never come; a changed
    // parent pid catches that and the child exits 127.
    if (::getppid() != parent) ::_exit(127);
    for (int slot = 0; slot < 3; ++slot) {
      int fd = redirects[slot].fd;
      // Opened files get O_CLOEXEC, but dup2's copy on the slot does not inherit the flag, so the
      // slot survives execve and the original closes.
      if (fd < 0) fd = ::open(redirects[slot].path.c_str(), redirects[slot].flags | O_CLOEXEC, 0600);
      // Any redirect or exec failure ends the child with 127, which run_program then reports as
      // its exit code.
      if (fd < 0 || ::dup2(fd, slot) < 0) ::_exit(127);
    }
    ::execve(program->c_str(), c_args.data(), c_env.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::expected<ChildProcess, FixtureError> ChildProcess::spawn(
    const std::vector<std::string>& argv, const std::vector<std::string>& env_changes,
    const std::string& stdout_path, const std::string& stderr_path) {
  // Output files are appended to, and created with mode 0600 when missing.
  const int append = O_WRONLY | O_CREAT | O_APPEND;
  const Redirect redirects[3] = {
      {-1, "/dev/null", O_RDONLY},
      {-1, stdout_path.empty() ? "/dev/null" : stdout_path, append},
      {-1, stderr_path.empty() ? "/dev/null" : stderr_path, append}};
  auto pid = spawn_with(argv, env_changes, redirects);
  if (!pid) return std::unexpected(pid.error());
  // On pidfd failure the child is killed and reaped, so no unowned process or zombie remains.
  const int pidfd = pidfd_open(*pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return std::unexpected(FixtureError{false, errno_text("pidfd_open", e)});
  }
  return ChildProcess(*pid, pidfd);
}

ChildProcess::~ChildProcess() {
  // A child still owned gets SIGKILL and up to 5 s, then stop's second SIGKILL and up to 10 s
  // more.
  if (pid_ > 0) stop(SIGKILL, milliseconds(5000));
  release();
}

// Forgets the child without signaling or reaping it; callers reap first.
void ChildProcess::release() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

// The source is left with -1 in both, so its destructor neither kills nor closes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Assigning over a ChildProcess kills its current child first.
    if (pid_ > 0) stop(SIGKILL, milliseconds(5000));
    release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

// The pidfd turns readable once the child exits; EINTR retries with the time left recomputed. A
// timeout or poll error returns nothing and keeps the child owned; otherwise the raw wait status
// comes back after reaping, to decode with WIFEXITED and WEXITSTATUS.
std::optional<int> ChildProcess::wait_for(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    pollfd p{pidfd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, millis_left(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    release();
    return status;
  }
}

// Sends `signal`, waits `grace`, and only then escalates: stop(SIGTERM, 2000ms) allows 2 s for a
// clean exit.
void ChildProcess::stop(int signal, milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  // wait_for answers only once the child has been reaped.
  if (wait_for(grace)) return;
  ::kill(pid_, SIGKILL);
  wait_for(milliseconds(10000));
}

// --- run_program -----------------------------------------------------------

std::expected<RunResult, FixtureError> run_program(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env_changes,
                                                   milliseconds timeout) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the exec'd child; only the dup2 copies on slots
  // 1 and 2 reach it.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(FixtureError{false, errno_text("pipe", errno)});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(FixtureError{false, errno_text("pipe", e)});
  }
  // The write ends are dup'ed onto the child's stdout and stderr; stdin reads /dev/null.
  const Redirect redirects[3] = {{-1, "/dev/null", O_RDONLY}, {out_pipe[1], "", 0}, {err_pipe[1], "", 0}};
  // The parent closes its write ends whatever happened, so end of file arrives once the child and
  // any descendants close theirs.
  auto pid = spawn_with(argv, env_changes, redirects);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(pid.error());
  }

  RunResult result;
  const auto deadline = steady_clock::now() + timeout;
  // Both pipes are drained together, so a child blocked writing a full stderr pipe cannot stall
  // while stdout is read.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const int wait = millis_left(deadline);
    // Past the deadline the child is killed and reading stops, with timed_out set.
    if (wait == 0) {
      result.timed_out = true;
      ::kill(*pid, SIGKILL);
      break;
    }
    const int rc = ::poll(fds, 2, wait);
    if (rc < 0 && errno == EINTR) continue;
    // Other poll errors abandon reading without setting timed_out; the exit is still awaited
    // below.
    if (rc < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // End of file, or a read error other than EINTR, closes that pipe; fd -1 makes poll ignore
      // the entry.
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // Output closed is not the same as ended: wait for the exit itself, still
  // under the deadline.
  if (!result.timed_out) {
    // If no pidfd can be had, the bounded wait is skipped and the blocking waitpid below waits
    // alone.
    const int pidfd = pidfd_open(*pid);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, millis_left(deadline));
      } while (rc < 0 && errno == EINTR);
      ::close(pidfd);
      // The deadline passed before the exit: counts as a timeout and the child is killed.
      if (rc == 0) {
        result.timed_out = true;
        ::kill(*pid, SIGKILL);
      }
    }
  }
  int status = 0;
  pid_t r;
  // Always reaped, after a kill too, so no zombie stays behind.
  do {
    r = ::waitpid(*pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // exit_code is set only for a normal exit within the deadline; death by signal leaves its
  // default.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// Whole file as raw bytes; nothing when it cannot be opened, while read errors after opening go
// unreported.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace capture_common::testing

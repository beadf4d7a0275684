/*
 * Starts child programs through posix_spawn and provides the descriptor and reaping helpers used
 * around it. start first checks the Command's descriptor mappings and process group. It then
 * builds spawn attributes (SIGPIPE at its default, an empty mask, an optional group) and file
 * actions (one dup2 per mapping, an optional closefrom, an optional chdir), copies argv and the
 * environment into owned strings, and spawns. The returned Child owns the pid and keeps the wait
 * status, so try_wait and wait reap it only once. The remaining helpers make close-on-exec pipes,
 * open /dev/null, change descriptor flags, and signal or probe whole process groups.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

// The parent's own environment, copied by build_environment when the command gives no base list.
extern char** environ;

namespace session_core::spawn {

namespace {

// Wraps an errno value in the generic category so callers can compare it with std::errc values.
std::error_code code_of(int err) { return std::error_code(err, std::generic_category()); }

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnAttr {
  posix_spawnattr_t attr;
  // Set only after the matching init succeeds, so an early return never destroys an uninitialised
  // object.
  bool live = false;
  ~SpawnAttr() {
    if (live) posix_spawnattr_destroy(&attr);
  }
};
struct FileActions {
  posix_spawn_file_actions_t actions;
  bool live = false;
  ~FileActions() {
    if (live) posix_spawn_file_actions_destroy(&actions);
  }
};

// Starts from the base list or a copy of environ. For each set pair it removes every entry of that
// name and appends NAME=value, so a set name appears once, at the end. It then removes each unset
// name, so an unset beats a set of the same name.
std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> env;
  if (command.base_environment) {
    env = *command.base_environment;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto remove_name = [&env](std::string_view name) {
    std::erase_if(env, [name](const std::string& entry) {
      // Matches only the exact name followed by '='. Removing PATH leaves PATHEXT=... alone, and
      // an entry that is just the bare name without '=' is kept.
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
  };
  for (const auto& [name, value] : command.set) {
    remove_name(name);
    env.push_back(name + "=" + value);
  }
  for (const auto& name : command.unset) remove_name(name);
  return env;
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  // Close-on-exec is set atomically at creation, so a child spawned meanwhile by another thread
  // cannot inherit either end; start passes an end only through an explicit mapping.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(code_of(errno));
  return Pipe{fsx::UniqueFd(fds[0]), fsx::UniqueFd(fds[1])};
}

std::expected<void, std::error_code> set_nonblocking(int fd) {
  // The status flags are read first so that adding O_NONBLOCK keeps the others, such as O_APPEND.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(code_of(errno));
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(code_of(errno));
  return {};
}

std::expected<void, std::error_code> set_cloexec(int fd, bool on) {
  // F_GETFD reads the descriptor flags, which are separate from the status flags read by F_GETFL;
  // FD_CLOEXEC belongs to this descriptor alone.
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return std::unexpected(code_of(errno));
  int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (fcntl(fd, F_SETFD, wanted) != 0) return std::unexpected(code_of(errno));
  return {};
}

std::expected<fsx::UniqueFd, std::error_code> open_null(int flags) {
  int fd;
  do {
    fd = open("/dev/null", flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(code_of(errno));
  return fsx::UniqueFd(fd);
}

// The source is left with pid -1 and no status, so a wait on it fails with ECHILD instead of
// reaping the child the new owner now holds.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
  other.status_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
    other.status_.reset();
  }
  return *this;
}

std::expected<std::optional<int>, std::error_code> Child::try_wait() {
  // A kept status is returned without calling waitpid again, because after the reap the pid no
  // longer names our child.
  if (status_) return status_;
  // Covers a default-constructed or moved-from Child; it also keeps waitpid from getting 0 or -1,
  // which would wait for any child.
  if (pid_ <= 0) return std::unexpected(code_of(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(code_of(errno));
  // With WNOHANG a zero result means the child is still running: success, with no status.
  if (r == 0) return std::optional<int>();
  status_ = status;
  return status_;
}

std::expected<int, std::error_code> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(code_of(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(code_of(errno));
  status_ = status;
  return status;
}

std::expected<Child, std::error_code> start(const Command& command) {
  if (command.program.empty()) return std::unexpected(code_of(EINVAL));
  // Rejected because a pgroup of 0 in the attributes would silently make a new group instead of
  // joining one.
  if (command.group.mode() == ProcessGroup::Mode::Join && command.group.pgid() <= 0) {
    return std::unexpected(code_of(EINVAL));
  }
  // A mapping's source must still be ours when its action runs: an earlier
  // action that overwrote that number in the child would pass the wrong file.
  std::set<int> overwritten;
  // Example: {child 4 from parent 3} followed by {child 5 from parent 4} is rejected, since in the
  // child 4 already holds the first mapping's file. The check runs before the insert, so {child 3
  // from parent 3} passes.
  for (const auto& map : command.fds) {
    if (map.child_fd < 0 || map.parent_fd < 0) return std::unexpected(code_of(EINVAL));
    if (overwritten.contains(map.parent_fd)) return std::unexpected(code_of(EINVAL));
    overwritten.insert(map.child_fd);
  }

  SpawnAttr attr;
  if (int err = posix_spawnattr_init(&attr.attr); err != 0) return std::unexpected(code_of(err));
  attr.live = true;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults;
  sigemptyset(&defaults);
  // ignore_sigpipe sets SIGPIPE to SIG_IGN, and an ignored disposition survives exec, so it is
  // reset to its default in the child.
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  // The child starts with no blocked signals, whatever the calling thread has blocked.
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setsigmask(&attr.attr, &empty_mask);
  if (command.group.mode() != ProcessGroup::Mode::Inherit) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // With New, a pgroup of 0 makes the child's own pid the group id; with Join, the checked
    // positive pgid is used.
    posix_spawnattr_setpgroup(&attr.attr, command.group.mode() == ProcessGroup::Mode::New
                                              ? 0
                                              : command.group.pgid());
  }
  if (int err = posix_spawnattr_setflags(&attr.attr, flags); err != 0) {
    return std::unexpected(code_of(err));
  }

  FileActions actions;
  if (int err = posix_spawn_file_actions_init(&actions.actions); err != 0) {
    return std::unexpected(code_of(err));
  }
  actions.live = true;
  for (const auto& map : command.fds) {
    // dup2 onto the same number clears close-on-exec (glibc >= 2.29), which is
    // how a descriptor keeps its number in the child.
    if (int err = posix_spawn_file_actions_adddup2(&actions.actions, map.parent_fd, map.child_fd);
        err != 0) {
      return std::unexpected(code_of(err));
    }
  }
  if (command.close_other_descriptors) {
    // The floor of 2 keeps stdin, stdout and stderr open. Example: mappings to 3 and 7 give
    // closefrom(8). Descriptors 4 to 6 are not closed here and reach the child only if they lack
    // close-on-exec.
    int highest = 2;
    for (const auto& map : command.fds) highest = std::max(highest, map.child_fd);
    if (int err = posix_spawn_file_actions_addclosefrom_np(&actions.actions, highest + 1); err != 0) {
      return std::unexpected(code_of(err));
    }
  }
  if (command.working_directory) {
    if (int err = posix_spawn_file_actions_addchdir_np(&actions.actions,
                                                       command.working_directory->c_str());
        err != 0) {
      return std::unexpected(code_of(err));
    }
  }

  std::vector<std::string> argv_store;
  argv_store.push_back(command.arg0.value_or(command.program));
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // argv points into argv_store's strings, which stay alive until posix_spawn has returned.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store = build_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp, so program is used as given and PATH is not searched.
  int err = posix_spawn(&pid, command.program.c_str(), &actions.actions, &attr.attr, argv.data(),
                        envp.data());
  if (err != 0) return std::unexpected(code_of(err));
  return Child(pid);
}

std::expected<void, std::error_code> signal_group(pid_t pgid, int signal) {
  if (pgid <= 0) return std::unexpected(code_of(EINVAL));
  // A negative pid addresses every member of the group. ESRCH means the group is already gone,
  // which counts as done.
  if (kill(-pgid, signal) != 0 && errno != ESRCH) return std::unexpected(code_of(errno));
  return {};
}

std::expected<bool, std::error_code> group_exists(pid_t pgid) {
  if (pgid <= 0) return std::unexpected(code_of(EINVAL));
  // Signal 0 only checks existence and permission. EPERM below means a member exists that we may
  // not signal.
  if (kill(-pgid, 0) == 0) return true;
  if (errno == ESRCH) return false;
  if (errno == EPERM) return true;
  return std::unexpected(code_of(errno));
}

}  // namespace session_core::spawn

// Starting child programs: the one way every program of ours starts another.
//
// A child is started with posix_spawn(3), never fork, so a multi-threaded parent
// is safe. What the child gets is exactly what the `Command` lists:
//  - descriptors: each `FdMap` is an adddup2 file action; a descriptor mapped onto
//    its own number is passed as it is (the action clears close-on-exec on it);
//    every other descriptor of ours is close-on-exec and does not reach the child;
//  - the process group: unchanged, a new group led by the child, or an existing
//    group to join (POSIX_SPAWN_SETPGROUP);
//  - signals: SIGPIPE back to its default action and an empty signal mask, since
//    our programs ignore SIGPIPE and a child must not inherit that;
//  - the environment: ours (or a given base) with the listed changes.
//
// Pipes are made with pipe2(O_CLOEXEC); `Child` reaps exactly once and remembers
// the status, so a later poll after a reap is not an error.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fsx.hpp"

namespace session_core::spawn {

// Ignores SIGPIPE for the whole process, so a write to a pipe whose reader is
// gone fails with EPIPE instead of ending the program. Every main calls it.
void ignore_sigpipe();

struct Pipe {
  fsx::UniqueFd read;
  fsx::UniqueFd write;
};
// pipe2(O_CLOEXEC): both ends close-on-exec and blocking.
std::expected<Pipe, std::error_code> make_pipe();
// Adds O_NONBLOCK to one descriptor (only that open file description).
std::expected<void, std::error_code> set_nonblocking(int fd);
// Clears or sets FD_CLOEXEC on one descriptor.
std::expected<void, std::error_code> set_cloexec(int fd, bool on);
// /dev/null opened close-on-exec with the given flags (O_RDONLY, O_WRONLY, O_RDWR).
std::expected<fsx::UniqueFd, std::error_code> open_null(int flags);

// A descriptor of ours that appears in the child as `child_fd`.
struct FdMap {
  int child_fd;
  int parent_fd;
};

class ProcessGroup {
 public:
  enum class Mode { Inherit, New, Join };
  static ProcessGroup inherit() { return ProcessGroup(Mode::Inherit, 0); }
  // The child leads a new group whose id is its pid.
  static ProcessGroup new_group() { return ProcessGroup(Mode::New, 0); }
  // The child joins the existing group `pgid` (which must be positive).
  static ProcessGroup join(pid_t pgid) { return ProcessGroup(Mode::Join, pgid); }
  Mode mode() const { return mode_; }
  pid_t pgid() const { return pgid_; }

 private:
  ProcessGroup(Mode mode, pid_t pgid) : mode_(mode), pgid_(pgid) {}
  Mode mode_;
  pid_t pgid_;
};

struct Command {
  std::string program;                    // a path; PATH is not searched
  std::vector<std::string> args;          // argv[1...]
  std::optional<std::string> arg0;        // argv[0]; the program path when absent
  std::optional<std::string> working_directory;
  // Environment: `base_environment` (or ours when absent), then every `set`
  // (replacing a variable of the same name) and every `unset` applied.
  std::optional<std::vector<std::string>> base_environment;  // "NAME=value" entries
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
  std::vector<FdMap> fds;  // applied in order; see the header comment
  // Closes in the child every descriptor above the highest `child_fd` of
  // `fds` (or above 2 without any), so a descriptor someone opened without
  // close-on-exec cannot reach a program that is not ours.
  bool close_other_descriptors = false;
  ProcessGroup group = ProcessGroup::inherit();
};

// A started child. Reaps at most once; after the reap the status is kept.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;  // an unreaped child stays a zombie until someone reaps it

  pid_t pid() const { return pid_; }
  // The wait status once reaped.
  std::optional<int> status() const { return status_; }
  // waitpid(WNOHANG): the status if the child has exited (reaping it), nothing
  // while it runs. Retries EINTR.
  std::expected<std::optional<int>, std::error_code> try_wait();
  // Blocks until the child has exited and returns its status. Retries EINTR.
  std::expected<int, std::error_code> wait();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts `command`. Fails with the error of posix_spawn (ENOENT, EACCES, a
// failed file action or group step...) or EINVAL for a command that cannot be
// expressed (an empty program, a negative descriptor, a parent descriptor that an
// earlier mapping has already overwritten in the child, a Join without a group).
std::expected<Child, std::error_code> start(const Command& command);

// kill(-pgid, signal); ESRCH (no such group) counts as success.
std::expected<void, std::error_code> signal_group(pid_t pgid, int signal);
// kill(-pgid, 0): true while the group has any member (zombies included); EPERM
// counts as present.
std::expected<bool, std::error_code> group_exists(pid_t pgid);

}  // namespace session_core::spawn

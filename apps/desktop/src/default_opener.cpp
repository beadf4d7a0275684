#include "default_opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <system_error>
#include <vector>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "fsx.hpp"
#include "spawn.hpp"
#include "thread.hpp"

namespace desktop {

namespace spawn = session_core::spawn;
namespace fsx = session_core::fsx;

namespace {

// Waits for `child` to exit for at most `bound`: the wait status, or none
// while it still runs. A pidfd lets poll(2) sleep until the exit; without
// one (an old kernel) the exit is polled every few milliseconds.
std::expected<std::optional<int>, std::error_code> wait_bounded(spawn::Child& child,
                                                                std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  fsx::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  for (;;) {
    auto status = child.try_wait();
    if (!status || *status) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<int>();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd) {
      pollfd entry{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
      (void)::poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// Descriptor `fd` of ours as the child's `fd`, or /dev/null when ours is closed.
std::optional<fsx::UniqueFd> keep_or_null(std::vector<spawn::FdMap>& fds, int fd, int null_flags) {
  if (::fcntl(fd, F_GETFD) != -1) {
    fds.push_back({fd, fd});
    return fsx::UniqueFd();
  }
  auto null = spawn::open_null(null_flags);
  if (!null) return std::nullopt;
  fds.push_back({fd, null->get()});
  return std::move(*null);
}

}  // namespace

bool open_with_program(const std::filesystem::path& program, const std::filesystem::path& target,
                       std::chrono::milliseconds bound) {
  if (!program.is_absolute() || !target.is_absolute()) return false;
  auto null_in = spawn::open_null(O_RDONLY);
  if (!null_in) return false;
  spawn::Command command;
  command.program = program.string();
  command.args = {target.string()};
  command.fds.push_back({0, null_in->get()});
  command.close_other_descriptors = true;
  auto out = keep_or_null(command.fds, 1, O_WRONLY);
  auto err = keep_or_null(command.fds, 2, O_WRONLY);
  if (!out || !err) return false;
  auto started = spawn::start(command);
  if (!started) return false;
  auto child = std::make_shared<spawn::Child>(std::move(*started));
  auto status = wait_bounded(*child, bound);
  if (!status) return false;  // its status is lost: nothing says it opened anything
  if (*status) return WIFEXITED(**status) && WEXITSTATUS(**status) == 0;
  // Still running: it has handed the file to a viewer that stays in the
  // foreground. Somebody must still collect it, or it stays a zombie.
  session_core::thread::spawn_named("opener-reaper", [child] { (void)child->wait(); }).detach();
  return true;
}

bool XdgOpener::open(const std::filesystem::path& path) {
  return open_with_program(std::filesystem::path(kDefaultOpenerProgram), path, kDefaultOpenerBound);
}

}  // namespace desktop

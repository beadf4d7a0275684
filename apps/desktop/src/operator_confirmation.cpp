#include "operator_confirmation.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "spawn.hpp"

namespace desktop {

namespace spawn = session_core::spawn;

namespace {

// pkcheck's exit statuses (see pkcheck(1)).
constexpr int kAuthorized = 0;
constexpr int kNotAuthorized = 1;
constexpr int kDismissed = 3;

// Runs one polkit client with nothing but /dev/null on its three standard
// descriptors and waits for it; none when it cannot be started or did not
// exit normally.
std::optional<int> run_client(const std::string& program, std::vector<std::string> args) {
  auto null_in = spawn::open_null(O_RDONLY);
  auto null_out = spawn::open_null(O_WRONLY);
  if (!null_in || !null_out) return std::nullopt;
  spawn::Command command;
  command.program = program;
  command.args = std::move(args);
  command.fds = {{0, null_in->get()}, {1, null_out->get()}, {2, null_out->get()}};
  auto child = spawn::start(command);
  if (!child) return std::nullopt;
  auto status = child->wait();
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

// This process as polkit names a subject without races: "pid,start-time,uid",
// the start time (in clock ticks since boot) from /proc/self/stat. A bare pid
// when the start time cannot be read: polkit then looks it up itself.
std::string process_subject() {
  const std::string pid = std::to_string(::getpid());
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it are
  // plain, the start time being the 20th of them.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return pid;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return pid;
  return pid + "," + field + "," + std::to_string(::getuid());
}

}  // namespace

std::optional<std::string_view> polkit_action_for(std::string_view reason) {
  for (const auto& action : kPolkitActions) {
    if (action.reason == reason) return action.action_id;
  }
  return std::nullopt;
}

std::string_view reason_for(LockedActionKind kind) {
  switch (kind) {
    case LockedActionKind::Open:
      return kOpenReason;
    case LockedActionKind::Export:
      return kExportReason;
    case LockedActionKind::Playback:
      return kPlaybackReason;
  }
  return kOpenReason;
}

ConfirmationOutcome DeviceOwnerConfirmation::confirm(std::string_view reason) {
  auto action = polkit_action_for(reason);
  if (!action) return ConfirmationOutcome::Unavailable;
  // The subject is this process: polkit finds its session and user itself
  // and asks that session's agent.
  auto status = run_client(programs_.pkcheck, {"--action-id", std::string(*action), "--process", process_subject(),
                                               "--allow-user-interaction"});
  if (!status) return ConfirmationOutcome::Unavailable;
  switch (*status) {
    case kAuthorized:
      return ConfirmationOutcome::Confirmed;
    case kNotAuthorized:
    case kDismissed:
      return ConfirmationOutcome::Declined;
    default:
      // 2: no agent could ask; 126/127: polkit unreachable or the action
      // unknown to it.
      return ConfirmationOutcome::Unavailable;
  }
}

bool DeviceOwnerConfirmation::available() {
  for (const auto& action : kPolkitActions) {
    auto status = run_client(programs_.pkaction, {"--action-id", std::string(action.action_id)});
    if (!status || *status != 0) return false;
  }
  return true;
}

}  // namespace desktop

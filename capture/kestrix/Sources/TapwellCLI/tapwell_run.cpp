/*
 * Runs the capture helper. A permission-preflight request is handled first and returns before any
 * option parsing. Otherwise `run` parses the options and checks the inherited descriptors. It then
 * builds a never-freed Session holding the event writer, the shared TerminalState, the sources and
 * one coordinator chosen by the mode, binds the matching ControlOperations and emits "paused".
 * After that it hands over to `run_control_loop`, which polls the control and liveness descriptors
 * until a terminal status appears or input ends. `tapwell_main` turns the result into the process
 * exit status, writing a one-line error to standard error for start-up errors.
 */
#include "TapwellCLI/tapwell_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Core/sitting_coordinator.hpp"
#include "Core/tapwell_coordinator.hpp"
#include "TapwellCLI/event_channel.hpp"

namespace tapwell {
namespace {

using kestrix::TapwellFault;

// Error and hang-up bits are included so a peer that closed its end wakes the poll; the following
// read then returns 0 or -1 and the loop ends.
constexpr short kPollMask = POLLIN | POLLERR | POLLHUP;  // 0x19

// Everything the run loop holds for the life of the process. It is never
// destroyed: the process exits with the audio and writer threads still idle.
struct Session {
  std::shared_ptr<EventWriter> writer;
  std::shared_ptr<TerminalState> terminal;
  std::shared_ptr<kestrix::MeetingAudioSource> mic;
  std::shared_ptr<kestrix::MeetingAudioSource> system;
  std::shared_ptr<kestrix::TapwellCoordinator> meeting;
  std::shared_ptr<kestrix::SittingCaptureCoordinator> sitting;
  ControlOperations ops;
};

}  // namespace

// The terminal status is checked before every poll, so a status stored by an update handler on
// another thread ends the loop within one 100 ms timeout.
int run_control_loop(int control_fd, int liveness_fd, const ControlOperations& ops, TerminalState& terminal) {
  for (;;) {
    if (terminal.read()) break;
    pollfd fds[2] = {{control_fd, kPollMask, 0}, {liveness_fd, kPollMask, 0}};
    const int n = ::poll(fds, 2, 100);
    if (n < 0) {
      // A signal interrupting poll is retried, not treated as failure.
      if (errno == EINTR) continue;
      // Any other poll failure interrupts the recording and returns 2 without waiting for the
      // terminal status.
      ops.interrupt();
      return 2;
    }
    if (n == 0) continue;
    // A descriptor that became invalid reports POLLNVAL on every poll; treated
    // as end of input it ends the recording instead of spinning forever.
    if (fds[1].revents & POLLNVAL) break;
    // The liveness byte's value is ignored; only end of file or a read error matters. Liveness is
    // handled before control, so if both are ready in one poll and the parent has gone, that
    // control byte is never handled.
    if (fds[1].revents & kPollMask) {
      std::uint8_t byte = 0;
      if (::read(liveness_fd, &byte, 1) <= 0) break;
    }
    if (fds[0].revents & POLLNVAL) break;
    if (fds[0].revents & kPollMask) {
      std::uint8_t byte = 0;
      if (::read(control_fd, &byte, 1) <= 0) break;
      // Bytes are read and dispatched one at a time; a multi-byte burst takes several loop passes.
      ops.handle_byte(byte);
    }
  }
  // End of input or a fixed status: make sure the recording has ended.
  if (!ops.is_terminal()) ops.interrupt();
  // If no terminal status was stored, the exit status is 1.
  return terminal.read().value_or(1);
}

// SIGPIPE is ignored so a write to a closed event descriptor fails with EPIPE instead of killing
// the process.
std::expected<int, StartupError> run(const std::vector<std::string>& args, const RunConfig& config) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!args.empty() && args.front() == "--permission-preflight") {
    const TapwellFault usage{"invalid_arguments", std::nullopt,
                             "tapwell permission preflight expects status, request-microphone, or request-system-audio"};
    // Exactly two words are required: "--permission-preflight" alone or with an extra word yields
    // invalid_arguments.
    if (args.size() != 2) return std::unexpected(usage);
    auto mode = preflight_mode_from_word(args[1]);
    if (!mode) return std::unexpected(usage);
    // A missing runner is an OtherStartupError, so tapwell_main prints only "startup failed".
    if (!config.preflight) return std::unexpected(OtherStartupError{"no permission preflight"});
    if (auto done = config.preflight(*mode); !done) return std::unexpected(done.error());
    return 0;
  }

  auto parsed = Options::parse(args);
  if (!parsed) return std::unexpected(parsed.error());
  const Options o = *parsed;
  // F_GETFD returns -1 for a descriptor that is not open. The capture descriptor is not checked
  // here; the coordinators' create functions refuse an invalid one with their own faults.
  for (int fd : {o.controlFD, o.eventFD, o.livenessFD}) {
    if (::fcntl(fd, F_GETFD) == -1) {
      return std::unexpected(TapwellFault{"channel_unavailable", std::nullopt, "an inherited channel descriptor is invalid"});
    }
  }

  auto* s = new Session();  // deliberately never freed, see Session
  auto writer = EventWriter::create(o.eventFD);
  if (!writer) return std::unexpected(writer.error());
  s->writer = *writer;
  s->terminal = std::make_shared<TerminalState>();
  // The microphone factory is needed in both modes, the system factory only in meeting mode.
  if (!config.sources.microphone) return std::unexpected(OtherStartupError{"no microphone source"});
  s->mic = config.sources.microphone();
  if (o.mode == RunMode::meeting) {
    if (!config.sources.system) return std::unexpected(OtherStartupError{"no system audio source"});
    s->system = config.sources.system();
    // Both update handlers share the TerminalState that the control loop reads, which is how a
    // coordinator's outcome reaches the loop.
    auto c = kestrix::TapwellCoordinator::create(o.captureFD, s->mic, s->system, config.max_pending_bytes,
                                                 config.stall_grace_seconds, false,
                                                 meeting_update_handler(s->writer, s->terminal));
    if (!c) return std::unexpected(c.error());
    s->meeting = *c;
    s->ops = bind_meeting(s->meeting);
  } else {
    auto c = kestrix::SittingCaptureCoordinator::create(o.captureFD, s->mic, config.max_pending_bytes,
                                                        config.sitting_write_stall_seconds,
                                                        sitting_update_handler(s->writer, s->terminal));
    if (!c) return std::unexpected(c.error());
    s->sitting = *c;
    s->ops = bind_sitting(s->sitting);
  }
  // A failed "paused" emit is returned as exit status 2, not as a start-up error, so nothing is
  // written to standard error.
  if (!s->writer->emit("paused")) return 2;
  return run_control_loop(o.controlFD, o.livenessFD, s->ops, *s->terminal);
}

void tapwell_main(int argc, char** argv, const RunConfig& config) {
  std::vector<std::string> args;
  // argv[0] is skipped so `run` sees only the arguments.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto status = run(args, config);
  // _Exit skips destructors and atexit handlers, so the Session's objects are never torn down.
  if (status) std::_Exit(*status);
  std::string line = "tapwell: ";
  // Only a TapwellFault's code is printed, e.g. "tapwell: channel_unavailable"; an
  // OtherStartupError's description is dropped.
  if (const auto* f = std::get_if<TapwellFault>(&status.error())) {
    line += f->code;
  } else {
    line += "startup failed";
  }
  line += "\n";
  // One write, so the line is never split.
  [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
  std::_Exit(2);
}

}  // namespace tapwell

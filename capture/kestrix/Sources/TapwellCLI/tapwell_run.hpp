// The program entry of the capture helper: chooses the run mode, checks the
// inherited descriptors, builds the recording, announces "paused", forwards
// control bytes, watches the parent's liveness and turns the recording's
// outcome into the exit status.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Core/capture_types.hpp"
#include "TapwellCLI/options.hpp"

namespace tapwell {

// Where the two legs come from. The real program passes the sound-server
// sources; a test build passes scripted ones.
struct SourceFactory {
  std::function<std::shared_ptr<kestrix::MeetingAudioSource>()> microphone;
  std::function<std::shared_ptr<kestrix::MeetingAudioSource>()> system;
};

// Prints the permission record of one mode on standard output.
using PreflightRunner = std::function<std::expected<void, kestrix::TapwellFault>(PermissionPreflightMode)>;

struct RunConfig {
  SourceFactory sources;
  PreflightRunner preflight;
  double stall_grace_seconds = 10.0;
  std::int64_t max_pending_bytes = 160000;
  double sitting_write_stall_seconds = 5.0;
};

// A start-up error that is not a TapwellFault: written as "startup failed".
struct OtherStartupError {
  std::string description;
};
using StartupError = std::variant<kestrix::TapwellFault, OtherStartupError>;

// Runs the program on `args` (without the program name); the exit status, or
// the start-up error that ends the program with status 2.
std::expected<int, StartupError> run(const std::vector<std::string>& args, const RunConfig& config);

struct ControlOperations;
class TerminalState;

// The run loop: polls the control and liveness descriptors at most 100 ms at a
// time, hands each control byte to `ops`, and ends on a fixed status or end of
// input (interrupting the recording if it has not ended). Returns the status.
int run_control_loop(int control_fd, int liveness_fd, const ControlOperations& ops, TerminalState& terminal);

// main: run, then exit with the status; a start-up error writes
// "tapwell: <code>\n" (one write) on standard error and exits with 2. Never
// returns; objects are not torn down.
[[noreturn]] void tapwell_main(int argc, char** argv, const RunConfig& config);

}  // namespace tapwell

// The capture task: one recording from the moment `start_meeting` accepts it
// until the captured meeting is committed and queued for transcription, on its
// own thread `tapwell-attempt`. It reserves the meeting, writes the attempt,
// starts the capture helper in the main worker's process group, records who
// owns the recording, serves pause, resume and stop, has the main worker
// finalise the capture, checks what it reports against the files, commits the
// meeting and queues it. Every failure ends in a private diagnostic, the
// interrupted capture state and one sentence for the user.
//
// The command channel, the capture task slot's sender map and the rule for
// moving the capture state have their own units; this header brings them in
// for the task's callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "app_model.hpp"
#include "capture_command_channel.hpp"
#include "capture_command_senders.hpp"
#include "capture_records.hpp"
#include "capture_state.hpp"
#include "json.hpp"
#include "protocol.hpp"
#include "reducer.hpp"

namespace desktop {

class ApplicationState;

// The task's monotonic clock: the recorded time, the pause spans and the
// deadline of an unconfirmed pause change are measured on it. The waits for
// the helper's events are the capture process's own and run on the steady
// clock whatever this one says.
class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class SteadyCaptureClock final : public CaptureClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The user's sentence for a capture helper failure code.
std::string_view capture_user_message(std::string_view code);

// Writes the diagnostic, marks the capture interrupted (and a ready start-up
// as diagnostic-written when `escalate`), and shows `sentence`.
void fail_capture_task(AppHandle& app, bool escalate, std::string_view code, std::string_view detail,
                       std::string_view sentence);

// "capture.finalize" on the main worker (30 s).
std::expected<session_core::protocol::WorkerResult, std::string> request_worker(ApplicationState& state,
                                                                                const Json& arguments);

// The progress callback of worker requests made while a meeting transcribes.
std::expected<void, session_core::protocol::ProtocolError> record_transcription_heartbeat(
    ApplicationState& state, const session_core::protocol::WorkerProgress& event);

struct CaptureTaskArguments {
  std::string meeting_id;
  std::string attempt_id;
  std::uint64_t retention_days = 0;
  StartAttestation attestation;
  JourneyTiming journey;
  std::uint64_t t3_epoch_ms = 0;
};

// The body of `tapwell-attempt`. Its clock is the application state's
// `capture_clock`, or the steady clock when none is set.
void run_capture_task(AppHandle app, CaptureTaskArguments arguments, CaptureCommandReceiver commands);

// Starts `tapwell-attempt`; the thread is not joined. The system error's text
// when it cannot start.
std::expected<void, std::string> start_capture_task_thread(AppHandle app, CaptureTaskArguments arguments,
                                                           CaptureCommandReceiver commands);

// Waits until no capture task thread of this process runs (tests and an
// orderly exit, before the application state goes away). False on timeout.
bool wait_for_capture_tasks(std::chrono::milliseconds timeout);

}  // namespace desktop

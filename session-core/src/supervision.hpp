// The transcription worker as a child process we own completely.
//
// `OwnedChild::spawn` starts the worker as the leader of a new process group with
// pipes for its standard input, output and error, and an inherited read end of a
// liveness pipe whose number is in "TSY_PARENT_LIVENESS_FD": the worker reads end
// of file there once we are gone or have stopped it. `wait_ready` awaits the
// ready line; `request_until` sends one command and waits for its progress
// events and result until a deadline. Beside the caller's thread each worker has
// a standard-error monitor (from spawn), a dispatcher reading standard output
// (from a successful ready wait) and, once stopped, one detached cleanup thread
// (process_control.hpp).
//
// A fault is the first thing that went wrong on the reading side. It is recorded
// once and starts the stop of the group; the next health check, request or ready
// wait reports it. Every stop joins both reading threads: their reads are bounded
// by the control block's cancel descriptor, so a descendant that left the group
// but still holds a pipe cannot hang the stop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fsx.hpp"
#include "process_control.hpp"
#include "protocol.hpp"
#include "spawn.hpp"
#include "storage.hpp"

namespace session_core::supervision {

inline constexpr std::string_view kLivenessVariable = "TSY_PARENT_LIVENESS_FD";
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kOutputQueueBound = 32;
inline constexpr std::size_t kStderrChunkBytes = 4096;
inline constexpr std::uint64_t kStderrLimitBytes = 16384;

// The graces of the stops: `stop_and_wait` callers, faults and failed
// requests, and the end of an `OwnedChild`'s life.
inline constexpr std::chrono::milliseconds kStopGrace{750};
inline constexpr std::chrono::milliseconds kFaultGrace{500};
inline constexpr std::chrono::milliseconds kDropGrace{250};
// What callers pass to `wait_ready`.
inline constexpr std::chrono::seconds kReadyTimeout{10};

// The 14 operations a resident worker must announce: all but "profile.adopt"
// and "capture.start".
protocol::OperationSet internal_alpha_operations();

// What ended a worker.
struct WorkerFault {
  enum class Kind { Protocol, OutputEnded, StdoutFailed, StderrFailed, StderrLimit };
  Kind kind = Kind::OutputEnded;
  protocol::ProtocolError protocol = protocol::ProtocolError::MalformedFrame;  // for Protocol

  static WorkerFault of(Kind kind) { return WorkerFault{kind, {}}; }
  static WorkerFault of_protocol(protocol::ProtocolError error) {
    return WorkerFault{Kind::Protocol, error};
  }
  friend bool operator==(const WorkerFault&, const WorkerFault&) = default;
};

struct WorkerFaultRecord {
  Instant at;
  WorkerFault fault;
};

// Protocol -> Protocol; OutputEnded -> ExitedDuringRequest; StdoutFailed and
// StderrFailed -> Io ("worker stdout failed" / "worker stderr failed");
// StderrLimit -> StderrLimit.
SupervisionError worker_fault_error(const WorkerFault& fault);

// One accepted line, as the dispatcher hands it to the requester.
struct DispatchItem {
  protocol::WorkerOutput output;
  Instant received_at;
};

// The shared fault record ("worker fault lock").
struct FaultSlot {
  mutable std::mutex mutex;
  std::optional<WorkerFaultRecord> record;
};

// The shared request tracker ("request tracker lock").
struct TrackerSlot {
  std::mutex mutex;
  protocol::RequestTracker tracker;
};

// Records `fault` if it is the first, then (unless a stop has begun) starts the
// stop of the group with SIGTERM first and 500 ms.
void install_fault(const WorkerFault& fault, const std::shared_ptr<FaultSlot>& slot,
                   const std::shared_ptr<ProcessControl>& control);

// Buffered reading of one pipe (8192 bytes at a time) whose reads also end when
// `cancel_fd` becomes readable.
class FrameReader {
 public:
  FrameReader(fsx::UniqueFd fd, int cancel_fd);
  FrameReader(FrameReader&&) noexcept = default;
  FrameReader& operator=(FrameReader&&) noexcept = default;

  int fd() const { return fd_.get(); }

 private:
  friend std::expected<std::string, SupervisionError> read_bounded_frame(FrameReader& reader);
  fsx::UniqueFd fd_;
  int cancel_fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool cancelled_ = false;
};

// One frame: the bytes up to and including the next line feed, at most 65536 of
// them (`Protocol` with FrameTooLarge as soon as more are seen). At end of file
// it returns what was read (empty at a clean end); a cancelled read returns an
// empty frame. A read error is `Io`.
std::expected<std::string, SupervisionError> read_bounded_frame(FrameReader& reader);

// A thread whose body's escaping exception is noted instead of ending the
// program (after the panic hook has seen it).
struct IoThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> failed;
};
// Starts `body` on an IoThread; a thread that cannot be started is fatal
// ("failed to spawn thread").
IoThread spawn_io_thread(std::string name, std::function<void()> body);
// Joins the thread if there is one (and empties the handle): "worker I/O thread
// panicked" (kind other) when its body failed.
storage::IoResult<void> join_thread(std::optional<IoThread>& handle);

// Called for every accepted progress event of the pending request, on the
// requesting thread with no lock of the worker held. An error cancels the
// request and stops the worker. An empty function refuses every progress event
// with InvalidProgress.
using ProgressCallback =
    std::function<std::expected<void, protocol::ProtocolError>(const protocol::WorkerProgress&)>;

class OwnedChild {
 public:
  // Starts `command` as an owned worker. The caller fills in the program, the
  // arguments, the working directory and the environment changes; spawn replaces
  // the descriptor mappings and the process group, and adds the liveness
  // variable. A program that is not an existing regular file (symbolic links
  // followed) is ExecutableMissing, and then nothing is created.
  static std::expected<OwnedChild, SupervisionError> spawn(spawn::Command command);

  OwnedChild(OwnedChild&& other) noexcept;
  OwnedChild& operator=(OwnedChild&& other) noexcept;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  // Stops the group with 250 ms and SIGTERM first; the error is dropped.
  ~OwnedChild();

  // Awaits the ready line for at most `timeout` and checks it against
  // `expected`. Any failure after its first checks stops the worker (500 ms).
  std::expected<protocol::WorkerReady, SupervisionError> wait_ready(
      Duration timeout, const protocol::OperationSet& expected);

  // Nothing when the worker is ready and healthy; else the cleanup failure, the
  // recorded fault's error or ProtocolUnavailable.
  std::expected<void, SupervisionError> check_health() const;

  std::optional<WorkerFaultRecord> current_fault_record() const;
  std::optional<SupervisionError> current_fault_error() const;

  // Stops the worker (500 ms) and returns `error`, or `Cleanup` if the stop failed.
  SupervisionError abort_error(SupervisionError error);

  // Stops the group (once) and joins both reading threads. A failure is recorded
  // for good and returned by every later stop; the worker is then never stopped.
  storage::IoResult<void> stop_owned_group(Duration grace, bool sigterm_first);
  // `stop_owned_group(grace, true)`; callers pass 750 ms.
  storage::IoResult<void> stop_and_wait(Duration grace);

  // Sends `command` and waits until `deadline` for its result, passing each
  // accepted progress event to `on_progress`. A result whose `ok` is false is a
  // success. Every failure after the command was written stops the worker.
  std::expected<protocol::WorkerResult, SupervisionError> request_until(
      const protocol::WorkerCommand& command, Instant deadline,
      const ProgressCallback& on_progress);
  // Forgets the pending request if it has this id.
  void cancel_request(std::string_view request_id);

  pid_t pid() const;
  pid_t process_group_id() const;
  bool is_ready() const;
  bool is_stopped() const;
  // Bytes read from the worker's standard error so far (saturating).
  std::uint64_t stderr_bytes_seen() const;
  const std::shared_ptr<ProcessControl>& control() const;

 private:
  struct State;
  explicit OwnedChild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace session_core::supervision

// The capture task: one recording from the moment `start_meeting` accepts it
// until the captured meeting is committed and queued for transcription, on its
// own thread `tapwell-attempt`. It reserves the meeting, writes the attempt,
// starts the capture helper in the main worker's process group, records who
// owns the recording, serves pause, resume and stop, has the main worker
// finalise the capture, checks what it reports against the files, commits the
// meeting and queues it. Every failure ends in a private diagnostic, the
// interrupted capture state and one sentence for the user.
//
// Also here: the one rule for moving the capture state, and the bookkeeping of
// the application state's capture task slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "app_model.hpp"
#include "capture_records.hpp"
#include "json.hpp"
#include "protocol.hpp"
#include "reducer.hpp"

namespace desktop {

class ApplicationState;

enum class CaptureTaskCommand { Pause, Resume, Stop };

// The recording commands' channel to the task: at most 4 commands waiting;
// neither side ever waits on it.
class CaptureCommandChannel {
 public:
  static constexpr std::size_t kCapacity = 4;
  enum class Polled { Command, Empty, Disconnected };

  // False when the channel is full or the task has gone.
  bool try_send(CaptureTaskCommand command);
  // The next command, Empty, or Disconnected once every sender is gone.
  Polled try_receive(CaptureTaskCommand& command);
  void drop_sender();
  void drop_receiver();

 private:
  std::mutex mutex_;
  std::deque<CaptureTaskCommand> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The receiving end held by the task; dropping it tells senders the task is gone.
class CaptureCommandReceiver {
 public:
  explicit CaptureCommandReceiver(std::shared_ptr<CaptureCommandChannel> channel) : channel_(std::move(channel)) {}
  CaptureCommandReceiver(CaptureCommandReceiver&&) noexcept = default;
  CaptureCommandReceiver& operator=(CaptureCommandReceiver&&) noexcept = default;
  ~CaptureCommandReceiver() {
    if (channel_) channel_->drop_receiver();
  }
  CaptureCommandChannel::Polled try_receive(CaptureTaskCommand& command) { return channel_->try_receive(command); }

 private:
  std::shared_ptr<CaptureCommandChannel> channel_;
};

// The sender kept with the capture task slot; dropping it disconnects the task.
class CaptureCommandSender {
 public:
  explicit CaptureCommandSender(std::shared_ptr<CaptureCommandChannel> channel) : channel_(std::move(channel)) {}
  CaptureCommandSender(const CaptureCommandSender&) = delete;
  CaptureCommandSender& operator=(const CaptureCommandSender&) = delete;
  ~CaptureCommandSender() { channel_->drop_sender(); }
  bool try_send(CaptureTaskCommand command) { return channel_->try_send(command); }

 private:
  std::shared_ptr<CaptureCommandChannel> channel_;
};

// A new channel: the sender for the slot and the receiver for the task.
std::pair<std::unique_ptr<CaptureCommandSender>, CaptureCommandReceiver> capture_command_channel();

// The sender kept for the task of `attempt_id` in this state's slot. The
// application state's slot names the task; its sender lives here beside it.
// Caller holds the capture task lock.
void store_capture_command_sender(ApplicationState& state, std::string_view attempt_id,
                                  std::unique_ptr<CaptureCommandSender> sender);
// Offers `command` to the task of `attempt_id` without waiting; false when it
// could not be sent. Caller holds the capture task lock.
bool try_send_capture_command(ApplicationState& state, std::string_view attempt_id, CaptureTaskCommand command);

// Empties the slot (and drops the sender) when it holds this attempt's task.
void clear_capture_task(ApplicationState& state, std::string_view attempt_id);

// Moves the capture state along an allowed edge under the exclusive-operation
// marker; the refusal text otherwise. Caller holds the application model lock.
std::expected<void, std::string> transition_capture(AppModel& model, session_core::reducer::CaptureState target);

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

// The body of `tapwell-attempt`.
void run_capture_task(AppHandle app, CaptureTaskArguments arguments, CaptureCommandReceiver commands);

// Starts `tapwell-attempt`; the thread is not joined. The system error's text
// when it cannot start.
std::expected<void, std::string> start_capture_task_thread(AppHandle app, CaptureTaskArguments arguments,
                                                           CaptureCommandReceiver commands);

// Waits until no capture task thread of this process runs (tests and an
// orderly exit, before the application state goes away). False on timeout.
bool wait_for_capture_tasks(std::chrono::milliseconds timeout);

}  // namespace desktop

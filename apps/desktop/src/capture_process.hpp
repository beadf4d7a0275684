// The desktop application's handle on one running capture helper (`tapwell`)
// during one recording: it starts the helper in a given process group with
// four inherited descriptors, writes single control bytes, delivers the
// helper's "capture-event/1" lines as checked events, waits for its exit and,
// when anything goes wrong, stops it through its process group.
//
// One extra thread, `tapwell-events`, reads the event pipe. Its item channel is
// bounded: a helper that writes faster than the capture task reads ends its
// own stream as invalid instead of growing memory or blocking the reader.
// Every failure is a short lower-case text for the capture task's diagnostic.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "fsx.hpp"
#include "json.hpp"
#include "spawn.hpp"

namespace desktop {

using session_core::json::Json;

// What the capture task can hear from the helper.
struct CaptureEvent {
  enum class Kind { Paused, Recording, Suspended, Resumed, Finalized, FinalizedMicrophoneOnly, Failed, Interrupted };
  Kind kind = Kind::Paused;
  std::uint64_t mic_samples = 0;     // Finalized, FinalizedMicrophoneOnly
  std::uint64_t system_samples = 0;  // Finalized
  std::string code;                  // Failed

  static CaptureEvent of(Kind kind) { return CaptureEvent{kind, 0, 0, {}}; }
  friend bool operator==(const CaptureEvent&, const CaptureEvent&) = default;
};

// One item from the reader thread. `Invalid` and `Ended` come at most once,
// always last.
struct CaptureStreamItem {
  enum class Kind { Event, Invalid, Ended };
  Kind kind = Kind::Ended;
  CaptureEvent event;
};

// The reader's channel to the capture task: in order, at most `capacity`
// events waiting, plus the one final item.
class CaptureItemChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  explicit CaptureItemChannel(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  enum class SendOutcome { Sent, Full, ReceiverGone };
  // Never waits.
  SendOutcome try_send(CaptureEvent event);
  // The final item (Invalid or Ended); drops the sending side.
  void finish(CaptureStreamItem::Kind kind);
  // The next item before `deadline`; none on timeout, or `disconnected` set
  // once the final item was taken (or the sender left without one).
  struct Received {
    std::optional<CaptureStreamItem> item;
    bool disconnected = false;
  };
  Received receive_until(std::chrono::steady_clock::time_point deadline);
  void close_receiver();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CaptureEvent> events_;
  std::optional<CaptureStreamItem::Kind> final_;
  bool sender_done_ = false;
  bool final_taken_ = false;
  bool receiver_gone_ = false;
};

// Exactly the keys named, no more and no fewer.
bool exact_object_keys(const Json& object, std::initializer_list<std::string_view> keys);

// Checks one parsed line against the closed event grammar; the reason text
// ("capture event is not an object", ...) on failure.
std::expected<CaptureEvent, std::string> parse_capture_event(const Json& value);

// Body of `tapwell-events`: reads lines from `event_fd` (which it closes) and
// sends them on `channel` until end of file, a refused line or a full channel.
void read_capture_events(session_core::fsx::UniqueFd event_fd, std::shared_ptr<CaptureItemChannel> channel);

// A pipe whose two ends are close-on-exec.
std::expected<session_core::spawn::Pipe, std::error_code> cloexec_pipe();
std::expected<void, std::error_code> set_close_on_exec(int fd, bool on);

class CaptureProcess {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Starts `program` with the capture directory, a control, an event and a
  // liveness pipe, joined to process group `group`. The directory is opened
  // without following a link and must be ours with mode 0700.
  static std::expected<CaptureProcess, std::string> spawn(const std::filesystem::path& program,
                                                          const std::filesystem::path& capture_dir, pid_t group,
                                                          std::size_t channel_capacity =
                                                              CaptureItemChannel::kDefaultCapacity);

  CaptureProcess(CaptureProcess&& other) noexcept;
  CaptureProcess& operator=(CaptureProcess&& other) = delete;
  CaptureProcess(const CaptureProcess&) = delete;
  CaptureProcess& operator=(const CaptureProcess&) = delete;
  // Runs `cleanup` unless finished.
  ~CaptureProcess();

  std::expected<void, std::string> send(char byte);
  std::expected<CaptureEvent, std::string> receive_until(Instant deadline);
  // Waits at most 100 ms: the event, nothing, or the error.
  std::expected<std::optional<CaptureEvent>, std::string> receive_briefly();
  std::expected<pid_t, std::string> pid() const;
  // The wait status once the child exited; none when the deadline came first.
  std::expected<std::optional<int>, std::error_code> wait_for_exit(Instant deadline);
  std::expected<void, std::string> finish_cleanly(Instant deadline);
  std::expected<void, std::string> join_reader();
  // Closes the control and liveness pipes, then SIGTERM and SIGKILL to the
  // group 750 ms apart while the helper lives, reaps it and joins the reader.
  void cleanup();

  bool finished() const { return finished_; }
  pid_t process_group() const { return process_group_; }

 private:
  CaptureProcess() = default;
  // Reaps the helper at once when it has exited, so it does not linger as a
  // zombie member of the worker's group.
  void reap_if_exited();

  std::shared_ptr<CaptureItemChannel> events_;
  std::optional<session_core::spawn::Child> child_;
  std::optional<std::thread> reader_;
  std::shared_ptr<std::atomic<bool>> reader_failed_;
  session_core::fsx::UniqueFd control_;
  session_core::fsx::UniqueFd liveness_;
  std::optional<int> reaped_status_;  // the wait status of an early reap, until asked for
  pid_t process_group_ = 0;
  bool finished_ = false;
};

}  // namespace desktop

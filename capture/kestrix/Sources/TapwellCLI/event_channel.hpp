// The two channels to the parent: "capture-event/1" lines written on the event
// descriptor, and single control bytes read from the control descriptor and
// mapped onto a coordinator's operations.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/capture_types.hpp"
#include "Core/sitting_coordinator.hpp"
#include "json.hpp"

namespace tapwell {

// How long one event line may wait for the parent to make room in the pipe.
inline constexpr int kEventWriteBoundMs = 10'000;

class EventWriter {
 public:
  // Fails with "event_channel_unavailable" when the descriptor is not open.
  static std::expected<std::shared_ptr<EventWriter>, kestrix::TapwellFault> create(int descriptor);

  // Writes one line {"event", "schema", ...extra} with sorted keys and "/"
  // escaped; true only when the whole line was written.
  bool emit(std::string_view event, const session_core::json::Json& extra = session_core::json::Json::object());

  // The bytes of a line, or nothing when it cannot be encoded.
  static std::optional<std::string> encode(std::string_view event, const session_core::json::Json& extra);

 private:
  explicit EventWriter(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
  std::mutex mutex_;
};

// The exit status fixed by the recording's outcome; the first one stays.
class TerminalState {
 public:
  void set_once(int status);
  std::optional<int> read() const;

 private:
  mutable std::mutex mutex_;
  std::optional<int> value_;
};

// Update handlers: turn coordinator updates into events and fix the status.
std::function<void(const kestrix::TapwellUpdate&)> meeting_update_handler(
    std::shared_ptr<EventWriter> writer, std::shared_ptr<TerminalState> terminal);
std::function<void(const kestrix::SittingCaptureUpdate&)> sitting_update_handler(
    std::shared_ptr<EventWriter> writer, std::shared_ptr<TerminalState> terminal);

// The operations the run loop drives, bound to one coordinator.
struct ControlOperations {
  std::function<void(std::uint8_t)> handle_byte;  // the control-byte map
  std::function<void()> interrupt;
  std::function<void(kestrix::TapwellFault)> abort;
  std::function<bool()> is_terminal;
};


}  // namespace tapwell

namespace kestrix {
class TapwellCoordinator;
}

namespace tapwell {
ControlOperations bind_meeting(std::shared_ptr<kestrix::TapwellCoordinator> coordinator);
ControlOperations bind_sitting(std::shared_ptr<kestrix::SittingCaptureCoordinator> coordinator);
}  // namespace tapwell

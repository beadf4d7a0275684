/*
 * Connects a capture coordinator to its parent process. EventWriter sends "capture-event/1" JSON
 * lines on a descriptor, giving each line a bounded wait. TerminalState keeps the first exit
 * status set. The update handlers turn coordinator updates into events and statuses: 0 for
 * finalized, 1 for a reported failure or interruption, and 2 when an event cannot be written or
 * the control input was invalid. bind_meeting and bind_sitting map control bytes onto coordinator
 * calls.
 */
#include "TapwellCLI/event_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "Core/serial_queue.hpp"
#include "Core/tapwell_coordinator.hpp"

namespace tapwell {

using session_core::json::Json;
using kestrix::TapwellFault;

std::expected<std::shared_ptr<EventWriter>, TapwellFault> EventWriter::create(int descriptor) {
  // F_GETFD fails only for a descriptor that is not open, which rejects a bad number before any
  // event is attempted.
  if (::fcntl(descriptor, F_GETFD) == -1) {
    return std::unexpected(TapwellFault{"event_channel_unavailable", std::nullopt, "event descriptor is invalid"});
  }
  return std::shared_ptr<EventWriter>(new EventWriter(descriptor));
}

// Keys from `extra` are copied after schema and event, so an extra key with either name replaces
// it. A non-object extra is ignored. Sorted keys make emit("suspended") give
// {"event":"suspended","schema":"capture-event/1"}.
std::optional<std::string> EventWriter::encode(std::string_view event, const Json& extra) {
  Json line = Json::object();
  line["schema"] = "capture-event/1";
  line["event"] = std::string(event);
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) line[k] = v;
  }
  session_core::json::WriteOptions options;
  options.pretty = false;
  options.escape_solidus = true;
  options.sort_keys = true;
  options.final_newline = true;
  auto text = session_core::json::write(line, options);
  if (!text) return std::nullopt;
  return *text;
}

bool EventWriter::emit(std::string_view event, const Json& extra) {
  auto line = encode(event, extra);
  if (!line) return false;
  // The mutex is held for the whole line, so lines from different threads never interleave.
  std::lock_guard lock(mutex_);
  // A parent that stops draining the pipe must not hold the helper (and its
  // control queue) forever: each line gets a bounded wait for room.
  const std::uint64_t deadline = kestrix::monotonic_ns() + std::uint64_t{kEventWriteBoundMs} * 1'000'000ULL;
  std::size_t offset = 0;
  while (offset < line->size()) {
    pollfd p{descriptor_, POLLOUT, 0};
    const std::uint64_t now = kestrix::monotonic_ns();
    if (now >= deadline) return false;
    // The remaining time rounded up, capped at 100 ms, so the deadline is rechecked at least that
    // often. With 250 ms left the slice is 100; with 0.4 ms left it is 1.
    const int slice = static_cast<int>(std::min<std::uint64_t>((deadline - now) / 1'000'000ULL + 1, 100));
    const int ready = ::poll(&p, 1, slice);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or EINTR goes back to the deadline check.
    if (ready <= 0) continue;
    // POLLNVAL means the descriptor was closed. Other error events fall through to write, whose
    // failure returns false.
    if (p.revents & POLLNVAL) return false;
    ssize_t n = ::write(descriptor_, line->data() + offset, line->size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void TerminalState::set_once(int status) {
  std::lock_guard lock(mutex_);
  // The first status wins, so a later event cannot overwrite an earlier failure's status.
  if (!value_) value_ = status;
}

std::optional<int> TerminalState::read() const {
  std::lock_guard lock(mutex_);
  return value_;
}

namespace {

void emit_recording(EventWriter& writer, TerminalState& terminal) {
  Json format = Json::object();
  format["encoding"] = "pcm_s16le";
  format["sample_rate"] = 16000;
  format["channels"] = 1;
  Json extra = Json::object();
  extra["format"] = format;
  if (!writer.emit("recording", extra)) terminal.set_once(2);
}

void emit_finalized(EventWriter& writer, TerminalState& terminal, const Json& legs) {
  Json extra = Json::object();
  extra["legs"] = legs;
  terminal.set_once(writer.emit("finalized", extra) ? 0 : 2);
}

void emit_failed(EventWriter& writer, TerminalState& terminal, const TapwellFault& fault) {
  Json extra = Json::object();
  extra["code"] = fault.code;
  extra["detail"] = fault.detail;
  if (fault.leg) extra["leg"] = std::string(kestrix::leg_name(*fault.leg));
  const bool written = writer.emit("failed", extra);
  // Invalid control or start input always gives status 2. Other faults give 1 when the failed
  // event was written and 2 when it was not.
  if (fault.code == "invalid_control" || fault.code == "invalid_start") {
    terminal.set_once(2);
  } else {
    terminal.set_once(written ? 1 : 2);
  }
}

void emit_interrupted(EventWriter& writer, TerminalState& terminal) {
  terminal.set_once(writer.emit("interrupted") ? 1 : 2);
}

Json leg_samples(std::int64_t samples) {
  Json j = Json::object();
  j["samples"] = samples;
  return j;
}

TapwellFault invalid_control(std::string detail) {
  return TapwellFault{"invalid_control", std::nullopt, std::move(detail)};
}

}  // namespace

std::function<void(const kestrix::TapwellUpdate&)> meeting_update_handler(std::shared_ptr<EventWriter> writer,
                                                                          std::shared_ptr<TerminalState> terminal) {
  // The lambda holds shared_ptrs, so the writer and state live as long as the handler. A written
  // suspended or resumed event sets no status and the capture continues; only a failed write
  // records 2.
  return [writer, terminal](const kestrix::TapwellUpdate& u) {
    using Kind = kestrix::TapwellUpdate::Kind;
    switch (u.kind) {
      case Kind::recording: emit_recording(*writer, *terminal); break;
      case Kind::suspended:
        if (!writer->emit("suspended")) terminal->set_once(2);
        break;
      case Kind::resumed:
        if (!writer->emit("resumed")) terminal->set_once(2);
        break;
      case Kind::interrupted: emit_interrupted(*writer, *terminal); break;
      case Kind::finalized: {
        Json legs = Json::object();
        legs["mic"] = leg_samples(u.receipt.micSamples);
        legs["system"] = leg_samples(u.receipt.systemSamples);
        emit_finalized(*writer, *terminal, legs);
        break;
      }
      case Kind::failed: emit_failed(*writer, *terminal, u.fault); break;
    }
  };
}

std::function<void(const kestrix::SittingCaptureUpdate&)> sitting_update_handler(
    std::shared_ptr<EventWriter> writer, std::shared_ptr<TerminalState> terminal) {
  // A sitting capture has only a mic leg, and its updates include no suspended or resumed kinds.
  return [writer, terminal](const kestrix::SittingCaptureUpdate& u) {
    using Kind = kestrix::SittingCaptureUpdate::Kind;
    switch (u.kind) {
      case Kind::recording: emit_recording(*writer, *terminal); break;
      case Kind::interrupted: emit_interrupted(*writer, *terminal); break;
      case Kind::finalized: {
        Json legs = Json::object();
        legs["mic"] = leg_samples(u.receipt.micSamples);
        emit_finalized(*writer, *terminal, legs);
        break;
      }
      case Kind::failed: emit_failed(*writer, *terminal, u.fault); break;
    }
  };
}

namespace {

// Both modes start on 'S', stop on 'X' and refuse any byte they do not know;
// only what a pause or a resume means differs.
template <typename Coordinator>
ControlOperations bind_controls(std::shared_ptr<Coordinator> c, std::function<void()> on_pause,
                                std::function<void()> on_resume) {
  ControlOperations ops;
  ops.handle_byte = [c, on_pause = std::move(on_pause), on_resume = std::move(on_resume)](std::uint8_t byte) {
    switch (byte) {
      case 'S': c->activate(); break;
      case 'P': on_pause(); break;
      case 'R': on_resume(); break;
      // The stop result is discarded; how a stop ends is reported through the update handler.
      case 'X': (void)c->stop(); break;
      default: c->abort(invalid_control("unknown capture control byte")); break;
    }
  };
  ops.interrupt = [c] { c->interrupt(); };
  ops.abort = [c](TapwellFault f) { c->abort(std::move(f)); };
  // Reports whether the coordinator has reached its terminal state.
  ops.is_terminal = [c] { return c->state() == kestrix::TapwellState::terminal; };
  return ops;
}

}  // namespace

ControlOperations bind_meeting(std::shared_ptr<kestrix::TapwellCoordinator> c) {
  return bind_controls(
      c,
      [c] {
        // A refused suspend aborts the capture with invalid_control. The resume result is not
        // checked.
        if (!c->suspend()) c->abort(invalid_control("pause is valid only while recording"));
      },
      [c] { c->resume(); });
}

ControlOperations bind_sitting(std::shared_ptr<kestrix::SittingCaptureCoordinator> c) {
  // A setup recording has no pause state, so either byte aborts it.
  return bind_controls(
      c, [c] { c->abort(invalid_control("a setup recording cannot be paused")); },
      [c] { c->abort(invalid_control("a setup recording cannot be resumed")); });
}

}  // namespace tapwell

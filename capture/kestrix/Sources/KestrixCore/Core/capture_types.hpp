// The types every part of the capture helper shares: the two legs, the one
// fault type, the receipt of a finished pair, the coordinator's updates and
// states, and the capture-source interface.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.hpp"

namespace kestrix {

enum class TapwellLeg : std::uint8_t { mic, system };

inline constexpr std::array<TapwellLeg, 2> kAllLegs{TapwellLeg::mic, TapwellLeg::system};

// "mic" or "system".
std::string_view leg_name(TapwellLeg leg);
// Exact match of "mic" or "system"; anything else is no leg.
std::optional<TapwellLeg> leg_from_string(std::string_view text);

// The one error type of the capture program: a snake_case code, the leg it
// belongs to (absent for faults of the whole recording) and a short phrase.
struct TapwellFault {
  std::string code;
  std::optional<TapwellLeg> leg;
  std::string detail;

  friend bool operator==(const TapwellFault&, const TapwellFault&) = default;
  // {"code", "leg" (only when present), "detail"}.
  session_core::json::Json to_json() const;
};

// Frames (16-bit mono samples) written to each leg of a finished pair.
struct TapwellReceipt {
  std::int64_t micSamples = 0;
  std::int64_t systemSamples = 0;

  friend bool operator==(const TapwellReceipt&, const TapwellReceipt&) = default;
  session_core::json::Json to_json() const;
};

struct TapwellUpdate {
  enum class Kind : std::uint8_t { finalized, failed, recording, suspended, resumed, interrupted };
  Kind kind = Kind::recording;
  TapwellReceipt receipt;  // meaningful for finalized
  TapwellFault fault;      // meaningful for failed

  static TapwellUpdate finalized(TapwellReceipt r) { return {Kind::finalized, r, {}}; }
  static TapwellUpdate failed(TapwellFault f) { return {Kind::failed, {}, std::move(f)}; }
  static TapwellUpdate recording() { return {Kind::recording, {}, {}}; }
  static TapwellUpdate suspended() { return {Kind::suspended, {}, {}}; }
  static TapwellUpdate resumed() { return {Kind::resumed, {}, {}}; }
  static TapwellUpdate interrupted() { return {Kind::interrupted, {}, {}}; }

  bool is_terminal() const {
    return kind == Kind::finalized || kind == Kind::failed || kind == Kind::interrupted;
  }
  friend bool operator==(const TapwellUpdate&, const TapwellUpdate&) = default;
};

enum class TapwellState : std::uint8_t {
  paused = 0,
  arming = 1,
  recording = 2,
  suspending = 3,
  suspended = 4,
  resuming = 5,
  stopping = 6,
  terminal = 7,
};

std::string_view state_name(TapwellState state);

// An error from a source's start that is not a TapwellFault; its description
// becomes the detail of the coordinator's own fault.
struct SourceError {
  std::string description;
};
using StartFailure = std::variant<TapwellFault, SourceError>;

using PcmBlock = std::vector<std::uint8_t>;
// When the block's first sample was captured, on the monotonic clock in
// nanoseconds (monotonic_ns), for sources that know it; the coordinator lines
// the two legs up by it across pauses.
using BlockTime = std::optional<std::uint64_t>;
using OnPcm = std::function<void(PcmBlock, BlockTime)>;
using OnFailure = std::function<void(TapwellFault)>;

// A capture source delivers normalized PCM (16 kHz, mono, signed 16-bit
// little-endian) for one leg. onPCM and onFailure may run on any thread, also
// while stop() runs. stop() may be called at any time, also without a start,
// and a stopped source accepts a new start.
class MeetingAudioSource {
 public:
  virtual ~MeetingAudioSource() = default;
  virtual TapwellLeg leg() const = 0;
  virtual std::expected<void, StartFailure> start(OnPcm on_pcm, OnFailure on_failure) = 0;
  virtual void stop() = 0;
  // Returns once the source has handed over what it captured up to `end_ns`
  // (monotonic_ns), or at `deadline_ns`, whichever comes first; it keeps
  // delivering meanwhile. A source that hands its audio over in large blocks
  // has captured up to a block more than it delivered, and a stretch that ends
  // at `end_ns` keeps that audio instead of silence in its place. A source
  // that cannot tell returns at once.
  virtual void await_captured_through(std::uint64_t /*end_ns*/, std::uint64_t /*deadline_ns*/) {}
};

}  // namespace kestrix

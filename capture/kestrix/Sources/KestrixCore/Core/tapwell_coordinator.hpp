// One meeting recording: two legs (microphone and system audio), each written
// into its own private WAV file. Owns the recording's state machine (start,
// pause, resume, stop, interruption, abort), waits until both legs deliver
// audio before any file exists, drops audio of stale acquisitions, drains the
// last blocks of each leg on stop, watches the microphone for stalls, keeps
// the first fault, and reports exactly one terminal outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "Core/capture_types.hpp"
#include "Core/serial_queue.hpp"
#include "Output/private_wav_pair.hpp"

namespace kestrix {

class TapwellCoordinator : public std::enable_shared_from_this<TapwellCoordinator> {
 public:
  using OnUpdate = std::function<void(const TapwellUpdate&)>;

  // Checks the sources' legs, the queue bound, the stall grace and the capture
  // directory (an open directory of mode 0700); starts nothing.
  static std::expected<std::shared_ptr<TapwellCoordinator>, TapwellFault> create(
      int directory_fd, std::shared_ptr<MeetingAudioSource> mic,
      std::shared_ptr<MeetingAudioSource> system, std::int64_t max_pending_bytes,
      double stall_grace_seconds, bool monitor_system_audio_stall, OnUpdate on_update,
      WavBlockWrite block_write = {});
  ~TapwellCoordinator();

  TapwellState state() const;
  // Starts both legs on the control queue; returns at once.
  void activate();
  // Pauses a running recording; false (and nothing changes) unless recording.
  bool suspend();
  // How long a pause, a stop or an interruption waits for the legs' sources to
  // hand over the audio they captured up to it: a block-delivering source
  // (a sound server's high-latency device) delivers about every 2 s.
  static constexpr std::uint64_t kEndReadNs = 2'500'000'000ULL;
  // Restarts both legs after a pause on the control queue; returns at once.
  void resume();
  // Finishes and promotes the pair; the receipt when the pair finished cleanly.
  std::optional<TapwellReceipt> stop();
  // Finishes without promotion and reports "interrupted".
  void interrupt();
  // Finishes without promotion and reports "failed" with `fault`.
  void abort(TapwellFault fault);

 private:
  TapwellCoordinator() = default;

  void begin(TapwellState from, TapwellState to, const TapwellFault& invalid, const char* failure_code);
  std::expected<void, StartFailure> start(MeetingAudioSource& source, std::uint64_t epoch);
  void receive(PcmBlock block, BlockTime captured, TapwellLeg leg, std::uint64_t epoch);
  void record_source(TapwellFault fault, TapwellLeg leg, std::uint64_t epoch);
  void mark_ready(TapwellLeg leg, std::uint64_t epoch);
  void mark_resumed(TapwellLeg leg, std::uint64_t epoch);
  void record_block_delivery(TapwellLeg leg, std::uint64_t epoch);
  void append(PcmBlock block, TapwellLeg leg, const std::shared_ptr<PrivateWAVPair>& pair);
  // Lines a timed block up with the current boundaries (locked): drops what was
  // captured before the stretch's start point or beyond its end point, and
  // fills a short lead-in with silence. False: nothing of it is written.
  bool fit_to_boundaries(PcmBlock& block, BlockTime captured, TapwellLeg leg);
  // Begins or ends a stretch of recording at `at_ns` (locked).
  void open_start_boundary(std::uint64_t at_ns);
  // Places a leg's held blocks at the start point (locked): the result is what
  // to write, empty when none of it belongs to the stretch.
  PcmBlock place_held_start(TapwellLeg leg);
  // Fills each leg whose audio ended before the end point with silence up to it.
  void pad_to_end_boundary(const std::shared_ptr<PrivateWAVPair>& pair);
  // Stops mic, then system, writing what each still delivers up to `end_ns`.
  // With `await_capture` (a recording that goes on being kept), first lets
  // both deliver what they captured up to `end_ns`, for at most kEndReadNs.
  void drain_sources(std::uint64_t end_ns, bool await_capture);
  void record(TapwellFault fault);
  void queue_finish(TapwellFault fault);
  std::optional<TapwellReceipt> finish(bool promote, bool interrupted, std::optional<TapwellFault> failure);
  void arm_stall_watchdog(std::uint64_t epoch);
  void check_for_stalled_audio(std::uint64_t epoch);
  void cancel_stall_watchdog();
  void deliver(const TapwellUpdate& update);
  void run_sync(const std::function<void()>& work);

  std::shared_ptr<MeetingAudioSource> mic_;
  std::shared_ptr<MeetingAudioSource> system_;
  int directory_fd_ = -1;
  std::int64_t max_pending_bytes_ = 0;
  std::uint64_t stall_grace_ns_ = 0;
  bool monitors_system_audio_stall_ = false;
  OnUpdate on_update_;
  WavBlockWrite block_write_;
  std::unique_ptr<SerialQueue> control_queue_;

  mutable std::mutex mutex_;
  TapwellState state_ = TapwellState::paused;               // locked
  std::set<TapwellLeg> stop_draining_legs_;                  // locked
  std::uint64_t acquisition_epoch_ = 0;                      // locked
  std::optional<TapwellFault> stored_fault_;                 // locked
  std::shared_ptr<PrivateWAVPair> pair_;                     // locked
  // Alignment of the two legs (timed sources only): each stretch of recording
  // starts both legs at one point in time and ends both at one point, so a
  // pause moves neither leg against the other.
  std::optional<std::uint64_t> start_boundary_ns_;           // locked
  std::set<TapwellLeg> awaiting_start_;                      // locked: legs not yet placed at the start point
  // locked: the first blocks of an awaiting leg, held until a source has read
  // long enough for its clock estimate to settle, and the capture time just
  // after them (by the latest, best estimate).
  struct HeldStart {
    PcmBlock bytes;
    std::uint64_t end_ns = 0;
  };
  std::map<TapwellLeg, HeldStart> held_start_;
  std::optional<std::uint64_t> end_boundary_ns_;             // locked
  // locked: samples of each timed leg written since the start point. A stretch
  // holds exactly the samples from the start point to the end point: block
  // times place its start, counting places its end (later blocks' times may
  // shift as the source refines its clock estimate).
  std::map<TapwellLeg, std::uint64_t> stretch_samples_;

  // Touched only on the control queue.
  std::set<TapwellLeg> ready_legs_;
  std::map<TapwellLeg, std::uint64_t> last_block_delivery_;
  std::shared_ptr<RepeatingTimer> stall_watchdog_;
  std::optional<std::uint64_t> watchdog_epoch_;
};

// The repeat interval of the stall watchdog for a grace in nanoseconds.
std::uint64_t stall_check_interval_ns(std::uint64_t grace_ns);

}  // namespace kestrix

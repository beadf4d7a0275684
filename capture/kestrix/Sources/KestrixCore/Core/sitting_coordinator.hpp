// The setup recording: the microphone alone, streamed as raw 16 kHz mono
// signed 16-bit PCM into an inherited pipe whose reader must keep draining it.
// No files, no pause, no source-stall watchdog; a reader that stops draining
// ends the recording instead.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Core/capture_types.hpp"
#include "Core/serial_queue.hpp"

namespace kestrix {

struct SittingCaptureReceipt {
  std::int64_t micSamples = 0;  // bytes on the stream / 2
  friend bool operator==(const SittingCaptureReceipt&, const SittingCaptureReceipt&) = default;
};

struct SittingCaptureUpdate {
  enum class Kind : std::uint8_t { finalized, failed, recording, interrupted };
  Kind kind = Kind::recording;
  SittingCaptureReceipt receipt;
  TapwellFault fault;
  friend bool operator==(const SittingCaptureUpdate&, const SittingCaptureUpdate&) = default;
};

class BoundedPipeWriter;

class SittingCaptureCoordinator : public std::enable_shared_from_this<SittingCaptureCoordinator> {
 public:
  using OnUpdate = std::function<void(const SittingCaptureUpdate&)>;

  // Checks the source's leg, the bound and that `audio_fd` is an open pipe.
  static std::expected<std::shared_ptr<SittingCaptureCoordinator>, TapwellFault> create(
      int audio_fd, std::shared_ptr<MeetingAudioSource> mic, std::int64_t max_pending_bytes,
      double write_stall_seconds, OnUpdate on_update);
  ~SittingCaptureCoordinator();

  TapwellState state() const;
  void activate();
  std::optional<SittingCaptureReceipt> stop();
  void interrupt();
  void abort(TapwellFault fault);

 private:
  SittingCaptureCoordinator() = default;
  void begin();
  void receive(PcmBlock block);
  void source_failure(TapwellFault fault);
  void mark_ready();
  void append(PcmBlock block, const std::shared_ptr<BoundedPipeWriter>& writer);
  void record(TapwellFault fault);
  std::optional<SittingCaptureReceipt> finish(bool promote, bool interrupted, std::optional<TapwellFault> failure);
  void run_sync(const std::function<void()>& work);
  void deliver(const SittingCaptureUpdate& update);

  std::shared_ptr<MeetingAudioSource> mic_;
  int audio_fd_ = -1;
  std::int64_t max_pending_bytes_ = 0;
  double write_stall_seconds_ = 0;
  OnUpdate on_update_;
  std::unique_ptr<SerialQueue> control_queue_;

  mutable std::mutex mutex_;
  TapwellState state_ = TapwellState::paused;
  bool stop_draining_ = false;
  std::optional<TapwellFault> stored_fault_;
  std::shared_ptr<BoundedPipeWriter> writer_;
};

// Writes whole blocks, in order, to its own non-blocking duplicate of a pipe;
// bounds the bytes waiting; fails a block that cannot be written in time.
class BoundedPipeWriter {
 public:
  static std::expected<std::shared_ptr<BoundedPipeWriter>, TapwellFault> create(
      int audio_fd, std::int64_t max_pending_bytes, double stall_deadline_seconds, OnFailure on_failure);
  ~BoundedPipeWriter();
  bool append(PcmBlock block);
  // Waits for every queued write, closes the descriptor and returns the frames.
  std::int64_t finish();
  std::optional<TapwellFault> stored_fault() const;

 private:
  BoundedPipeWriter() = default;
  std::optional<TapwellFault> write_whole_block(const PcmBlock& block);

  int descriptor_ = -1;
  std::int64_t max_pending_bytes_ = 0;
  double stall_deadline_ = 0;
  OnFailure on_failure_;
  mutable std::mutex mutex_;
  std::int64_t pending_bytes_ = 0;
  std::int64_t frames_ = 0;
  std::optional<TapwellFault> stored_fault_;
  bool closing_ = false;
  bool closed_ = false;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace kestrix

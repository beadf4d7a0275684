// The microphone leg of both recording modes: a record stream on the sound
// server's default source, converted to 16 kHz mono signed 16-bit PCM (input
// channel 0 alone) and handed over in blocks of 4096 input frames. It reports
// its first fault once, never restarts itself, and delivers nothing more until
// it is started again.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "Core/capture_types.hpp"
#include "Core/serial_queue.hpp"

namespace tapwell {

class MicrophoneMeetingAudioSource final : public kestrix::MeetingAudioSource,
                                           public std::enable_shared_from_this<MicrophoneMeetingAudioSource> {
 public:
  static std::shared_ptr<MicrophoneMeetingAudioSource> create();
  ~MicrophoneMeetingAudioSource() override;

  kestrix::TapwellLeg leg() const override { return kestrix::TapwellLeg::mic; }
  // Fails only with "mic_duplicate_start"; the stream is set up on the setup
  // queue and its problems arrive through on_failure.
  std::expected<void, kestrix::StartFailure> start(kestrix::OnPcm on_pcm, kestrix::OnFailure on_failure) override;
  void stop() override;
  // Waits until the stream's reads reach `end_ns` by their capture times.
  void await_captured_through(std::uint64_t end_ns, std::uint64_t deadline_ns) override;

  struct Engine;

 private:
  MicrophoneMeetingAudioSource() = default;
  void start_engine(kestrix::OnPcm on_pcm, std::uint64_t generation);
  void on_data(Engine& engine, const std::uint8_t* bytes, std::size_t count, std::uint64_t captured_ns,
               std::uint64_t generation);
  bool current(std::uint64_t generation);
  void report(kestrix::TapwellFault fault, std::uint64_t generation);

  std::unique_ptr<kestrix::SerialQueue> setup_queue_;
  std::mutex mutex_;
  std::condition_variable read_on_;  // mutex_: the stream read more, failed or was stopped
  std::shared_ptr<Engine> engine_;
  bool cancelled_ = false;
  bool failed_ = false;
  std::uint64_t generation_ = 0;  // each start gets its own; stale set-ups and streams are ignored
  kestrix::OnFailure failure_handler_;
};

}  // namespace tapwell

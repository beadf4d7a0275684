// The system leg of a meeting recording: everything played to the default
// output, taken from the sound server's monitor of the default sink (followed
// when the default changes), mixed down to one channel by the server and
// converted to 16 kHz signed 16-bit.
#pragma once

#include <memory>
#include <mutex>

#include "Core/audio_recorder.hpp"
#include "Core/audio_tap_manager.hpp"
#include "Core/capture_types.hpp"

namespace tapwell {

// Passes on only blocks of whole 16-bit samples and turns the recorder's
// stream failures into faults of the system leg.
class StrictSystemOutput final : public kestrix::AudioOutputHandler {
 public:
  StrictSystemOutput(kestrix::OnPcm on_pcm, kestrix::OnFailure on_failure)
      : on_pcm_(std::move(on_pcm)), on_failure_(std::move(on_failure)) {}
  void handleAudioData(const std::uint8_t* bytes, std::int64_t count) override;
  void handleTimedAudioData(const std::uint8_t* bytes, std::int64_t count, std::uint64_t captured_ns) override;
  void handleMetadata(const kestrix::AudioStreamMetadata&) override {}
  void handleStreamStart() override {}
  void handleStreamStop() override {}
  void handleFailure(kestrix::AudioOutputFailure failure) override;

 private:
  void deliver(const std::uint8_t* bytes, std::int64_t count, kestrix::BlockTime captured);
  kestrix::OnPcm on_pcm_;
  kestrix::OnFailure on_failure_;
};

// The recorder's output must be exactly 16 kHz, mono, signed 16-bit integer.
bool is_accepted_system_format(const kestrix::StreamFormat& format);

// The tap configuration of the system leg and of the permission preflight.
kestrix::TapConfiguration system_tap_configuration();

class SystemMeetingAudioSource final : public kestrix::MeetingAudioSource {
 public:
  SystemMeetingAudioSource() = default;
  ~SystemMeetingAudioSource() override { stop(); }
  kestrix::TapwellLeg leg() const override { return kestrix::TapwellLeg::system; }
  // Returns once audio is flowing, or fails with nothing left running.
  std::expected<void, kestrix::StartFailure> start(kestrix::OnPcm on_pcm, kestrix::OnFailure on_failure) override;
  void stop() override;
  void await_captured_through(std::uint64_t end_ns, std::uint64_t deadline_ns) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<kestrix::AudioTapManager> manager_;
  std::unique_ptr<kestrix::AudioRecorder> recorder_;
};

}  // namespace tapwell

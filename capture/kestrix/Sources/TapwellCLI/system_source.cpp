/*
 * Runs the system leg. start sets up a tap, gets its capture device, builds a 16 kHz recorder with
 * StrictSystemOutput as its output, checks the output format and starts recording, letting go of
 * everything on any failure. StrictSystemOutput forwards only whole-sample blocks and turns
 * recorder failures into system-leg faults. manager_ and recorder_ are guarded by mutex_, and stop
 * takes the recorder out before stopping it, so the last deliveries run with the lock released.
 */
#include "TapwellCLI/system_source.hpp"

#include "TapwellCLI/options.hpp"

namespace tapwell {

using kestrix::TapwellFault;
using kestrix::TapwellLeg;

namespace {
TapwellFault system_fault(std::string code, std::string detail) {
  return TapwellFault{std::move(code), TapwellLeg::system, std::move(detail)};
}
}  // namespace

void StrictSystemOutput::handleAudioData(const std::uint8_t* bytes, std::int64_t count) {
  deliver(bytes, count, std::nullopt);
}

void StrictSystemOutput::handleTimedAudioData(const std::uint8_t* bytes, std::int64_t count,
                                              std::uint64_t captured_ns) {
  deliver(bytes, count, captured_ns);
}

void StrictSystemOutput::deliver(const std::uint8_t* bytes, std::int64_t count, kestrix::BlockTime captured) {
  // A zero, negative or odd count cannot hold whole 16-bit samples; a 7-byte block, for example,
  // becomes a fault instead of being passed on.
  if (count > 0 && count % 2 == 0) {
    on_pcm_(kestrix::PcmBlock(bytes, bytes + count), captured);
  } else {
    on_failure_(system_fault("system_invalid_pcm", "system converter emitted an invalid PCM block"));
  }
}

void StrictSystemOutput::handleFailure(kestrix::AudioOutputFailure failure) {
  using kestrix::AudioOutputFailure;
  // Any failure other than the two named kinds is reported as a timeline discontinuity.
  const char* code = failure == AudioOutputFailure::bufferOverflow    ? "system_buffer_overflow"
                     : failure == AudioOutputFailure::conversionFailed ? "system_conversion_failed"
                                                                       : "system_timeline_discontinuity";
  on_failure_(system_fault(code, std::string(kestrix::text_form(failure))));
}

bool is_accepted_system_format(const kestrix::StreamFormat& f) {
  return f.sampleRate == captureRate && f.channelsPerFrame == 1 && f.bitsPerChannel == 16 && !f.isFloat;
}

kestrix::TapConfiguration system_tap_configuration() {
  return kestrix::TapConfiguration{{}, kestrix::TapMuteBehavior::unmuted, true, true};
}

std::expected<void, kestrix::StartFailure> SystemMeetingAudioSource::start(kestrix::OnPcm on_pcm,
                                                                           kestrix::OnFailure on_failure) {
  {
    // A second start without a stop would drop a running recorder.
    std::lock_guard lock(mutex_);
    if (recorder_) {
      return std::unexpected(kestrix::StartFailure{
          system_fault("system_tap_start_failed", "system audio source was started more than once")});
    }
  }
  auto manager = std::make_unique<kestrix::AudioTapManager>();
  // Failures up to the format check return before anything is stored, so the manager and recorder
  // are destroyed on return.
  if (auto set = manager->setupAudioTap(system_tap_configuration()); !set) {
    return std::unexpected(kestrix::StartFailure{system_fault("system_tap_setup_failed", set.error().text_form())});
  }
  auto device = manager->getDeviceID();
  if (!device) {
    return std::unexpected(kestrix::StartFailure{
        system_fault("system_tap_unavailable", "system-audio tap did not create a capture device")});
  }
  auto output = std::make_shared<StrictSystemOutput>(std::move(on_pcm), std::move(on_failure));
  auto recorder = kestrix::AudioRecorder::create(*device, output, captureRate, 0.2, true);
  if (!recorder) {
    return std::unexpected(
        kestrix::StartFailure{system_fault("system_conversion_unavailable", kestrix::text_form(recorder.error()))});
  }
  if (!is_accepted_system_format((*recorder)->outputFormat())) {
    return std::unexpected(kestrix::StartFailure{
        system_fault("system_format_invalid", "system tap did not normalize to mono 16 kHz signed 16-bit PCM")});
  }
  // The system leg is what the computer plays: when the default output
  // changes, the leg moves to the new output's monitor.
  (*recorder)->followDefaultSinkMonitor(true);
  // The recorder is stored before recording starts so stop can reach it, and the raw pointer lets
  // startRecording run outside the lock.
  kestrix::AudioRecorder* started = recorder->get();
  {
    std::lock_guard lock(mutex_);
    manager_ = std::move(manager);
    recorder_ = std::move(*recorder);
  }
  if (auto run = started->startRecording(); !run) {
    // On a failed start both are taken back; the recorder is destroyed outside the lock when
    // dropped goes out of scope.
    std::unique_ptr<kestrix::AudioRecorder> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped = std::move(recorder_);
      manager_.reset();
    }
    return std::unexpected(kestrix::StartFailure{system_fault("system_tap_start_failed", run.error().text_form())});
  }
  return {};
}

void SystemMeetingAudioSource::await_captured_through(std::uint64_t end_ns, std::uint64_t deadline_ns) {
  // Only stop() takes the recorder away, and the coordinator never runs both
  // at once.
  kestrix::AudioRecorder* recorder = nullptr;
  {
    std::lock_guard lock(mutex_);
    recorder = recorder_.get();
  }
  // With no recorder, because the source was never started or is already stopped, this returns at
  // once.
  if (recorder) recorder->awaitCapturedThrough(end_ns, deadline_ns);
}

void SystemMeetingAudioSource::stop() {
  std::unique_ptr<kestrix::AudioRecorder> recorder;
  {
    std::lock_guard lock(mutex_);
    // Moving the recorder out first makes a second stop a no-op, and lets its final flush call the
    // handlers without mutex_ held.
    recorder = std::move(recorder_);
  }
  // The final flush may still deliver blocks and failures on this thread.
  if (recorder) recorder->stopRecording();
  {
    std::lock_guard lock(mutex_);
    // The tap manager is released only after the recorder has stopped.
    manager_.reset();
  }
  recorder.reset();
}

}  // namespace tapwell

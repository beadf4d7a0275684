// Records one capture device of the sound server: the record stream's
// fragments go into a ring buffer, leave it as chunks of fixed duration, are
// converted when a target rate is asked for, and reach an AudioOutputHandler.
// Gaps and overflows of the stream, ring overflows and conversion errors are
// reported to the same handler; the recorder itself never stops on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "Core/audio_buffer.hpp"
#include "Core/audio_format_converter.hpp"
#include "Core/audio_tap_manager.hpp"
#include "Core/kestrix_error.hpp"
#include "Core/pulse_connection.hpp"

namespace kestrix {

using RecorderError = std::variant<KestrixError, AudioConverterError>;
std::string text_form(const RecorderError& error);

class AudioRecorder {
 public:
  static std::expected<std::unique_ptr<AudioRecorder>, RecorderError> create(
      const CaptureDevice& device, std::shared_ptr<AudioOutputHandler> handler,
      std::optional<double> convert_to_sample_rate, double chunk_duration, bool strict_conversion);
  ~AudioRecorder();  // stops a running stream without the final flush

  StreamFormat outputFormat() const { return final_format_; }
  bool isConverting() const { return converter_ != nullptr; }

  // Before startRecording: keep recording the monitor of whatever sink is the
  // server's default, moving the stream when the default changes (a headset
  // chosen or plugged in). A failed move is a timeline discontinuity.
  void followDefaultSinkMonitor(bool follow) { follow_default_sink_ = follow; }

  std::expected<void, KestrixError> startRecording();
  // Ends the stream (no callback runs afterwards), then delivers the remaining
  // chunks and the remainder on this thread, then the stream stop.
  void stopRecording();

  // The device format: waits up to 20 checks for the source to exist, then
  // reads its rate (three attempts).
  static std::expected<StreamFormat, KestrixError> getDeviceFormat(PulseConnection& connection,
                                                                   const CaptureDevice& device);
  static void logFormatInfo(const StreamFormat& format);

 private:
  AudioRecorder() = default;
  void processAudio(const std::uint8_t* bytes, std::size_t count, std::uint64_t captured_ns);
  void emit(const std::uint8_t* bytes, std::int64_t count);
  void processAudioBuffer();
  void processChunk(const std::uint8_t* bytes, std::int64_t count, bool end_of_input);
  void startFollowing();
  void stopFollowing();
  void followDefaultSink();

  CaptureDevice device_;
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<PulseRecordStream> stream_;
  StreamFormat device_format_;
  StreamFormat final_format_;
  std::unique_ptr<AudioBuffer> audio_buffer_;
  std::shared_ptr<AudioOutputHandler> handler_;
  std::unique_ptr<AudioFormatConverter> converter_;
  bool strict_ = true;
  // Output frames are timed from the capture time of the first input frame.
  // Each read gives an estimate that is late by however long the server took
  // to hand it over, never early, so the earliest estimate is kept.
  std::optional<std::uint64_t> first_captured_ns_;
  std::uint64_t received_frames_ = 0;
  std::uint64_t emitted_frames_ = 0;

  // The default-sink follower: the server's change notices (main loop thread)
  // wake a thread of its own, which asks the server and moves the stream.
  bool follow_default_sink_ = false;
  std::thread follower_;
  std::mutex follow_mutex_;
  std::condition_variable follow_wake_;
  bool follow_pending_ = false;  // follow_mutex_
  bool follow_stop_ = false;     // follow_mutex_
};

}  // namespace kestrix

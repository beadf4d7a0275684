// The capture package's errors, the recorder's output interface and the
// description of its output stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/audio_format.hpp"
#include "json.hpp"

namespace kestrix {

struct KestrixError {
  enum class Kind {
    tapCreationFailed,              // the sound server could not be reached (status: its error code)
    aggregateDeviceCreationFailed,  // the server has no default sink or no monitor of it
    tapAssignmentFailed,
    pidTranslationFailed,           // a per-process tap was asked for; the server taps whole sinks only
    deviceFormatUnavailable,
    ioProcCreationFailed,           // the record stream could not be made
    deviceStartFailed,              // the record stream did not start
    setupFailed,
  };
  Kind kind = Kind::setupFailed;
  std::int64_t status = 0;           // status, or the device index
  std::vector<std::int32_t> pids;    // pidTranslationFailed
  std::string device;                // deviceFormatUnavailable: the source name when it has no index

  // The case name with its payload: "deviceStartFailed(-10851)",
  // "pidTranslationFailed([412, 977])", "setupFailed".
  std::string text_form() const;
};

enum class AudioOutputFailure { bufferOverflow, conversionFailed, timelineDiscontinuity };
std::string_view text_form(AudioOutputFailure failure);

struct AudioStreamMetadata {
  double sampleRate = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  bool isFloat = false;
  std::string captureMode = "audio";
  std::optional<std::string> deviceName;
  std::optional<std::string> deviceUID;
  std::string encoding;  // "pcm_f32le" or "pcm_s16le"

  static AudioStreamMetadata from_format(const StreamFormat& format);
  session_core::json::Json to_json() const;
};

class AudioOutputHandler {
 public:
  virtual ~AudioOutputHandler() = default;
  // One chunk of output audio; the bytes are valid only during the call.
  virtual void handleAudioData(const std::uint8_t* bytes, std::int64_t count) = 0;
  // The same, with the capture time of the chunk's first sample (monotonic ns).
  virtual void handleTimedAudioData(const std::uint8_t* bytes, std::int64_t count, std::uint64_t) {
    handleAudioData(bytes, count);
  }
  virtual void handleMetadata(const AudioStreamMetadata& metadata) = 0;
  virtual void handleStreamStart() = 0;
  virtual void handleStreamStop() = 0;
  virtual void handleFailure(AudioOutputFailure) {}
};

}  // namespace kestrix

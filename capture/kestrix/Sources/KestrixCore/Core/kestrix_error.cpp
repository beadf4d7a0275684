/*
 * Renders KestrixError kinds and audio output failures as case names with their payloads. It also
 * derives stream metadata from a stream format and serializes that metadata to JSON.
 */
#include "Core/kestrix_error.hpp"

namespace kestrix {

std::string KestrixError::text_form() const {
  switch (kind) {
    case Kind::tapCreationFailed: return "tapCreationFailed(" + std::to_string(status) + ")";
    case Kind::aggregateDeviceCreationFailed: return "aggregateDeviceCreationFailed(" + std::to_string(status) + ")";
    case Kind::tapAssignmentFailed: return "tapAssignmentFailed(" + std::to_string(status) + ")";
    case Kind::pidTranslationFailed: {
      std::string t = "pidTranslationFailed([";
      // Joins the pids with ", ". For example, {412, 977} gives "pidTranslationFailed([412,
      // 977])", and an empty list gives "pidTranslationFailed([])".
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (i) t += ", ";
        t += std::to_string(pids[i]);
      }
      return t + "])";
    }
    case Kind::deviceFormatUnavailable:
      // The source name is shown when it is set; otherwise the status is shown, which then holds
      // the device index.
      return "deviceFormatUnavailable(" + (device.empty() ? std::to_string(status) : device) + ")";
    case Kind::ioProcCreationFailed: return "ioProcCreationFailed(" + std::to_string(status) + ")";
    case Kind::deviceStartFailed: return "deviceStartFailed(" + std::to_string(status) + ")";
    case Kind::setupFailed: return "setupFailed";
  }
  // Reached only for a kind outside the enumerators.
  return "setupFailed";
}

std::string_view text_form(AudioOutputFailure failure) {
  switch (failure) {
    case AudioOutputFailure::bufferOverflow: return "bufferOverflow";
    case AudioOutputFailure::conversionFailed: return "conversionFailed";
    case AudioOutputFailure::timelineDiscontinuity: return "timelineDiscontinuity";
  }
  // Reached only for a value outside the enumerators.
  return "bufferOverflow";
}

// captureMode keeps its default "audio" and both device fields stay unset. encoding follows
// isFloat alone, so any float format gives "pcm_f32le" whatever bitsPerChannel says.
AudioStreamMetadata AudioStreamMetadata::from_format(const StreamFormat& format) {
  AudioStreamMetadata m;
  m.sampleRate = format.sampleRate;
  m.channelsPerFrame = format.channelsPerFrame;
  m.bitsPerChannel = format.bitsPerChannel;
  m.isFloat = format.isFloat;
  m.encoding = format.isFloat ? "pcm_f32le" : "pcm_s16le";
  return m;
}

session_core::json::Json AudioStreamMetadata::to_json() const {
  session_core::json::Json j = session_core::json::Json::object();
  j["sample_rate"] = sampleRate;
  j["channels_per_frame"] = channelsPerFrame;
  j["bits_per_channel"] = bitsPerChannel;
  j["is_float"] = isFloat;
  j["capture_mode"] = captureMode;
  // Unset device fields are left out of the object rather than written as null.
  if (deviceName) j["device_name"] = *deviceName;
  if (deviceUID) j["device_uid"] = *deviceUID;
  j["encoding"] = encoding;
  return j;
}

}  // namespace kestrix

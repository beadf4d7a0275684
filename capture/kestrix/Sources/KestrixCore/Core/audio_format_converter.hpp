// Converts interleaved 32-bit float device audio to signed 16-bit PCM at
// another rate with libsoxr, one chunk at a time. The resampler keeps its state
// from one chunk to the next, and the output buffer is reused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/audio_format.hpp"

namespace kestrix {

enum class AudioConverterError { invalidFormat, creationFailed };
// The case name: "invalidFormat" or "creationFailed".
std::string_view text_form(AudioConverterError error);

enum class TransformResult {
  delivered,  // converted audio was handed to the callable
  noOutput,   // the input gave no whole output frame yet (start-up delay, a tiny fragment)
  failed,     // the resampler reported an error
};

class AudioFormatConverter {
 public:
  using OutputFn = std::function<void(const std::uint8_t* bytes, std::int64_t count)>;

  // Source: float32 interleaved; target: signed 16-bit interleaved. With a
  // channel map, output channel i takes input channel map[i] alone (so a mono
  // output can take input channel 0 without mixing the others in); without
  // one the channel counts must agree.
  static std::expected<std::unique_ptr<AudioFormatConverter>, AudioConverterError> create(
      const StreamFormat& source, const StreamFormat& target, std::vector<std::uint32_t> channel_map = {});
  // Signed 16-bit packed at `rate` with the source's channel count.
  static std::expected<std::unique_ptr<AudioFormatConverter>, AudioConverterError> toSampleRate(
      double rate, const StreamFormat& source);
  static bool isValidSampleRate(double rate);
  ~AudioFormatConverter();

  const StreamFormat& sourceFormat() const { return source_; }
  const StreamFormat& targetFormat() const { return target_; }
  // The output capacity in frames for `input_frames` (ceil of ratio × n).
  std::uint64_t outputCapacity(std::uint64_t input_frames) const;

  // Converts the whole frames of `bytes`; `end_of_input` also flushes what the
  // resampler still holds back (used for the last remainder of a recording).
  TransformResult transform(const std::uint8_t* bytes, std::int64_t count, const OutputFn& out,
                            bool end_of_input = false);
  // The resampler's text for the last failure.
  const std::string& lastError() const { return last_error_; }

 private:
  AudioFormatConverter() = default;
  StreamFormat source_;
  StreamFormat target_;
  std::vector<std::uint32_t> channel_map_;
  void* soxr_ = nullptr;  // soxr_t
  std::vector<float> input_;
  std::vector<std::int16_t> output_;
  std::string last_error_;
};

}  // namespace kestrix

// The one audio form voxlet accepts: a RIFF/WAVE file of linear PCM, one
// channel, 16000 samples per second, signed 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "arguments.hpp"
#include "fsx.hpp"

namespace voxlet {

class ValidatedAudio {
 public:
  static constexpr std::uint32_t kSampleRate = 16000;

  // Checks the name's extension ("wav" in any case) before touching the file,
  // then opens it and checks its stored format. Samples are streamed later;
  // the file stays open as long as this object lives.
  static std::expected<ValidatedAudio, HelperError> open(const std::string& path);

  // Reads up to `max` samples into `out`; 0 at the end of the audio data.
  std::expected<std::size_t, HelperError> read(std::int16_t* out, std::size_t max);

  // Moves the next read to sample `sample` of the audio data.
  std::expected<void, HelperError> seek(std::uint64_t sample);

  std::uint64_t total_samples() const { return data_bytes_ / 2; }
  double duration_seconds() const { return static_cast<double>(total_samples()) / kSampleRate; }

 private:
  ValidatedAudio(session_core::fsx::UniqueFd fd, std::uint64_t data_bytes, std::uint64_t data_offset)
      : fd_(std::move(fd)), data_bytes_(data_bytes), data_offset_(data_offset) {}

  session_core::fsx::UniqueFd fd_;
  std::uint64_t data_bytes_ = 0;  // the sample data's length (whole samples)
  std::uint64_t data_offset_ = 0;  // where the sample data starts in the file
  std::uint64_t consumed_ = 0;
};

}  // namespace voxlet

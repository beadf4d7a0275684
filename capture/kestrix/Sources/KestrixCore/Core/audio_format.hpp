// The description of an interleaved linear-PCM stream: what a capture device
// delivers and what the converter produces.
#pragma once

#include <cstdint>

namespace kestrix {

struct StreamFormat {
  double sampleRate = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  bool isFloat = false;  // 32-bit float samples when set, else signed integers

  std::uint32_t bytesPerFrame() const { return channelsPerFrame * (bitsPerChannel / 8); }
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// 16-bit signed packed PCM at `rate` with `channels` channels.
inline StreamFormat s16_format(double rate, std::uint32_t channels) {
  return StreamFormat{rate, channels, 16, false};
}
inline StreamFormat f32_format(double rate, std::uint32_t channels) {
  return StreamFormat{rate, channels, 32, true};
}

}  // namespace kestrix

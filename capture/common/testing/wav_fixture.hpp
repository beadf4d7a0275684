// Test support: small WAV files written on the spot (tones, silence, and the
// wrong formats a reader must refuse).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/testing/process_fixture.hpp"

namespace capture_common::testing {

enum class WavSample { Int16, UInt8, Float32 };

struct WavFormat {
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;
  WavSample sample = WavSample::Int16;
};

// Writes a sine tone of `hz` (amplitude 0..1; 0 gives digital silence) lasting
// `seconds`, the same signal on every channel.
std::expected<void, FixtureError> write_tone_wav(const std::string& path, WavFormat format,
                                                 double hz, double seconds, double amplitude);

}  // namespace capture_common::testing

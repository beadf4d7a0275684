/*
 * Builds a complete WAV file in memory and then writes it in one go: a RIFF header, a 16-byte fmt
 * chunk and a data chunk of sine samples, all little-endian. The put helpers append integers byte
 * by byte, so the output does not depend on the host's byte order. write_tone_wav derives every
 * size from the format, fills the buffer frame by frame with the same sample on every channel, and
 * only then opens the file.
 */
#include "common/testing/wav_fixture.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <vector>

namespace capture_common::testing {

namespace {

// Low byte first, the order RIFF requires; put32 does the same over four bytes.
void put16(std::vector<char>& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::vector<char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Copies exactly four characters and not the terminating zero, so every tag passed must be four
// letters.
void put_tag(std::vector<char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

std::expected<void, FixtureError> write_tone_wav(const std::string& path, WavFormat format,
                                                 double hz, double seconds, double amplitude) {
  const std::uint16_t bits = format.sample == WavSample::Int16   ? 16
                             : format.sample == WavSample::UInt8 ? 8
                                                                 : 32;
  const std::uint16_t tag = format.sample == WavSample::Float32 ? 3 : 1;  // IEEE float or PCM
  // Rounded to the nearest frame, e.g. 0.5 s at 16000 Hz gives 8000 frames.
  const auto frames = static_cast<std::uint32_t>(std::llround(seconds * format.rate));
  // Bytes per frame, e.g. two channels of Int16 give 4.
  const std::uint32_t block = format.channels * (bits / 8);
  const std::uint32_t data_size = frames * block;

  std::vector<char> out;
  out.reserve(44 + data_size);
  put_tag(out, "RIFF");
  // The RIFF size counts everything after this field: 36 bytes of "WAVE", the fmt chunk and the
  // data chunk header, plus the samples.
  put32(out, 36 + data_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, 16);
  put16(out, tag);
  put16(out, format.channels);
  put32(out, format.rate);
  put32(out, format.rate * block);
  put16(out, static_cast<std::uint16_t>(block));
  put16(out, bits);
  put_tag(out, "data");
  put32(out, data_size);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * i / format.rate);
    for (std::uint16_t c = 0; c < format.channels; ++c) {
      switch (format.sample) {
        case WavSample::Int16:
          // Scaled to signed 16-bit, then reinterpreted so put16 writes two's-complement bytes;
          // amplitude 1 gives ±32767.
          put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0))));
          break;
        case WavSample::UInt8:
          // 8-bit WAV samples are unsigned with silence at 128; amplitude 1 spans 1 to 255.
          out.push_back(static_cast<char>(static_cast<std::uint8_t>(std::lround(128.0 + v * 127.0))));
          break;
        case WavSample::Float32: {
          const float f = static_cast<float>(v);
          std::uint32_t raw;
          // Copies the float's bit pattern so put32 writes the IEEE bytes unchanged.
          std::memcpy(&raw, &f, sizeof raw);
          put32(out, raw);
          break;
        }
      }
    }
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  // The stream state after the write catches both a file that failed to open and a failed write.
  if (!file) return std::unexpected(FixtureError{false, "cannot write " + path});
  return {};
}

}  // namespace capture_common::testing

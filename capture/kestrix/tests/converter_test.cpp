// The resampler behind both legs, the system leg's strict output and the
// text forms of the capture package's errors.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio_format_converter.hpp"
#include "Core/kestrix_error.hpp"
#include "TapwellCLI/system_source.hpp"
#include "tapwell_process.hpp"

namespace {

using kestrix::AudioFormatConverter;
using kestrix::TransformResult;

// Builds interleaved float frames at amplitude 0.5: channel `channel_with_tone` carries `hz`,
// every other channel `other_hz`; an `other_hz` of 0 leaves those channels silent.
std::vector<float> tone(double hz, double rate, std::size_t frames, std::uint32_t channels,
                        std::uint32_t channel_with_tone, double other_hz) {
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const double h = c == channel_with_tone ? hz : other_hz;
      v[f * channels + c] = static_cast<float>(0.5 * std::sin(2 * M_PI * h * static_cast<double>(f) / rate));
    }
  }
  return v;
}

// Feeds `in` in slices of `chunk_frames` frames, with a shorter last slice, and collects the
// emitted bytes as signed 16-bit samples.
std::vector<std::int16_t> run(AudioFormatConverter& c, const std::vector<float>& in, std::size_t chunk_frames) {
  std::vector<std::int16_t> out;
  auto sink = [&](const std::uint8_t* p, std::int64_t n) {
    const auto* s = reinterpret_cast<const std::int16_t*>(p);
    // Byte counts become sample counts by halving.
    out.insert(out.end(), s, s + n / 2);
  };
  const std::uint32_t ch = c.sourceFormat().channelsPerFrame;
  for (std::size_t f = 0; f < in.size() / ch; f += chunk_frames) {
    const std::size_t n = std::min(chunk_frames, in.size() / ch - f);
    EXPECT_NE(c.transform(reinterpret_cast<const std::uint8_t*>(in.data() + f * ch),
                          static_cast<std::int64_t>(n * ch * sizeof(float)), sink),
              TransformResult::failed);
  }
  // A last call with no data and the trailing true argument; whatever it emits is also collected.
  EXPECT_NE(c.transform(nullptr, 0, sink, true), TransformResult::failed);
  return out;
}

TEST(FormatConverter, DownsamplesToSixteenKilohertzSigned16) {
  auto c = AudioFormatConverter::toSampleRate(16000, kestrix::f32_format(48000, 1));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->targetFormat(), kestrix::s16_format(16000, 1));
  // 48000 to 16000 Hz is one third: 9600 input frames map to 3200 output frames.
  EXPECT_EQ((*c)->outputCapacity(9600), 3200u);
  auto out = run(**c, tone(440, 48000, 48000, 1, 0, 0), 9600);
  // One second of input (48000 frames) should yield about 16000 samples; a tolerance of 2 covers
  // the resampler's edges.
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
  // The 440 Hz tone must carry over 100 times the power found at 1000 Hz, where the input has
  // nothing.
  EXPECT_GT(kestrix::testing::tone_power(out, 440), 100 * kestrix::testing::tone_power(out, 1000));
}

TEST(FormatConverter, TinyFirstFragmentIsNoOutputNotAFailure) {
  auto c = AudioFormatConverter::toSampleRate(16000, kestrix::f32_format(48000, 1));
  ASSERT_TRUE(c.has_value());
  float one = 0.25f;
  int calls = 0;
  // One float is a single 48 kHz frame, a third of an output frame; this is reported as noOutput
  // and the sink is never called.
  auto r = (*c)->transform(reinterpret_cast<const std::uint8_t*>(&one), sizeof one,
                           [&](const std::uint8_t*, std::int64_t) { calls++; });
  EXPECT_EQ(r, TransformResult::noOutput);
  EXPECT_EQ(calls, 0);
}

TEST(FormatConverter, ChannelMapTakesInputChannelZeroAlone) {
  // The channel map {0} takes stereo input to mono from channel 0 only. Channel 0 carries 1000 Hz
  // and channel 1 carries 440 Hz, so the 440 Hz power must be tiny.
  auto c = AudioFormatConverter::create(kestrix::f32_format(44100, 2), kestrix::s16_format(16000, 1), {0});
  ASSERT_TRUE(c.has_value());
  auto out = run(**c, tone(1000, 44100, 44100, 2, 0, 440), 4096);
  const double at1000 = kestrix::testing::tone_power(out, 1000);
  const double at440 = kestrix::testing::tone_power(out, 440);
  EXPECT_GT(at1000, 1000 * at440);
}

TEST(FormatConverter, RefusesFormatsItCannotConvert) {
  // A zero sample rate and a float target are both invalidFormat.
  EXPECT_EQ(AudioFormatConverter::create(kestrix::f32_format(0, 1), kestrix::s16_format(16000, 1)).error(),
            kestrix::AudioConverterError::invalidFormat);
  EXPECT_EQ(AudioFormatConverter::create(kestrix::f32_format(48000, 1), kestrix::f32_format(16000, 1)).error(),
            kestrix::AudioConverterError::invalidFormat);
  // Stereo to mono without a channel map fails later, as creationFailed, unlike the mapped case
  // above.
  EXPECT_EQ(AudioFormatConverter::create(kestrix::f32_format(48000, 2), kestrix::s16_format(16000, 1)).error(),
            kestrix::AudioConverterError::creationFailed);
  for (double r : {8000.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0}) {
    EXPECT_TRUE(AudioFormatConverter::isValidSampleRate(r)) << r;
  }
  // A fractional rate and 96000 are both outside the accepted set above.
  EXPECT_FALSE(AudioFormatConverter::isValidSampleRate(44100.5));
  EXPECT_FALSE(AudioFormatConverter::isValidSampleRate(96000));
}

TEST(CaptureErrors, TextFormsCarryTheirPayload) {
  using K = kestrix::KestrixError::Kind;
  // A numeric status is shown in parentheses and a pid list in brackets with ", " between items; a
  // kind with no payload is its bare name.
  EXPECT_EQ((kestrix::KestrixError{K::tapCreationFailed, -50, {}, {}}).text_form(), "tapCreationFailed(-50)");
  EXPECT_EQ((kestrix::KestrixError{K::pidTranslationFailed, 0, {412, 977}, {}}).text_form(),
            "pidTranslationFailed([412, 977])");
  EXPECT_EQ((kestrix::KestrixError{K::setupFailed, 0, {}, {}}).text_form(), "setupFailed");
  EXPECT_EQ(kestrix::text_form(kestrix::AudioConverterError::invalidFormat), "invalidFormat");
  auto meta = kestrix::AudioStreamMetadata::from_format(kestrix::s16_format(16000, 1));
  EXPECT_EQ(meta.encoding, "pcm_s16le");
  // Metadata built from a format alone leaves device_name out of the JSON.
  EXPECT_FALSE(meta.to_json().contains("device_name"));
}

TEST(StrictSystemOutput, PassesWholeSamplesAndTurnsFailuresIntoFaults) {
  std::vector<std::size_t> blocks;
  std::vector<std::string> faults;
  tapwell::StrictSystemOutput out([&](kestrix::PcmBlock b, kestrix::BlockTime) { blocks.push_back(b.size()); },
                                  [&](kestrix::TapwellFault f) { faults.push_back(f.code + ":" + f.detail); });
  std::uint8_t bytes[4] = {};
  // Four bytes are two whole samples and pass. Three bytes (odd) and zero bytes are each reported
  // as system_invalid_pcm, so only one block is recorded.
  out.handleAudioData(bytes, 4);
  out.handleAudioData(bytes, 3);
  out.handleAudioData(bytes, 0);
  // Each output failure becomes a fault whose code is "system_" plus the failure in snake case and
  // whose detail is the failure's text form.
  out.handleFailure(kestrix::AudioOutputFailure::timelineDiscontinuity);
  out.handleFailure(kestrix::AudioOutputFailure::bufferOverflow);
  EXPECT_EQ(blocks, std::vector<std::size_t>{4});
  EXPECT_EQ(faults, (std::vector<std::string>{
                        "system_invalid_pcm:system converter emitted an invalid PCM block",
                        "system_invalid_pcm:system converter emitted an invalid PCM block",
                        "system_timeline_discontinuity:timelineDiscontinuity",
                        "system_buffer_overflow:bufferOverflow"}));
  // Only signed 16-bit PCM is accepted from the system leg; float at the same rate is refused.
  EXPECT_FALSE(tapwell::is_accepted_system_format(kestrix::f32_format(16000, 1)));
  EXPECT_TRUE(tapwell::is_accepted_system_format(kestrix::s16_format(16000, 1)));
}

}  // namespace

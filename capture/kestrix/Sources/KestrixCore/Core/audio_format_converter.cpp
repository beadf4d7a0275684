/*
 * Converts interleaved 32-bit float audio to 16-bit signed integers at a given sample rate, using
 * libsoxr. create checks both formats and an optional channel map, then builds one resampler that
 * lasts as long as the converter. transform picks the mapped channels into input_, runs them
 * through the resampler, and hands each piece of output to a callback. The resampler keeps state
 * between calls, so a stream is fed in order, and a last call with end_of_input set flushes what
 * it still holds.
 */
#include "Core/audio_format_converter.hpp"

#include <soxr.h>

#include <cmath>
#include <cstring>

#include "Utils/kestrix_logging.hpp"

namespace kestrix {

// Any value other than invalidFormat gives "creationFailed".
std::string_view text_form(AudioConverterError error) {
  return error == AudioConverterError::invalidFormat ? "invalidFormat" : "creationFailed";
}

bool AudioFormatConverter::isValidSampleRate(double rate) {
  // Exact comparison only, so 44100.5 is refused.
  for (double r : {8000.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0}) {
    if (rate == r) return true;
  }
  return false;
}

std::expected<std::unique_ptr<AudioFormatConverter>, AudioConverterError> AudioFormatConverter::create(
    const StreamFormat& source, const StreamFormat& target, std::vector<std::uint32_t> channel_map) {
  auto valid = [](const StreamFormat& f) {
    return std::isfinite(f.sampleRate) && f.sampleRate > 0 && f.sampleRate <= 1e6 && f.channelsPerFrame > 0 &&
           f.channelsPerFrame <= 32;
  };
  // Wrong sample types or widths give invalidFormat, while channel-count mismatches below give
  // creationFailed.
  if (!valid(source) || !source.isFloat || source.bitsPerChannel != 32) {
    return std::unexpected(AudioConverterError::invalidFormat);
  }
  if (!valid(target) || target.isFloat || target.bitsPerChannel != 16) {
    return std::unexpected(AudioConverterError::invalidFormat);
  }
  // An empty map passes channels through one to one, so the counts must match. Otherwise map[c]
  // names the source channel for output channel c. For example, {1} on a stereo source gives mono
  // output of the second channel.
  if (channel_map.empty()) {
    if (source.channelsPerFrame != target.channelsPerFrame) return std::unexpected(AudioConverterError::creationFailed);
  } else {
    if (channel_map.size() != target.channelsPerFrame) return std::unexpected(AudioConverterError::creationFailed);
    for (auto c : channel_map) {
      if (c >= source.channelsPerFrame) return std::unexpected(AudioConverterError::creationFailed);
    }
  }
  std::unique_ptr<AudioFormatConverter> c(new AudioFormatConverter());
  c->source_ = source;
  c->target_ = target;
  c->channel_map_ = std::move(channel_map);
  soxr_error_t err = nullptr;
  // Uses the target's channel count, because transform fills input_ with the mapped channels only.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  c->soxr_ = soxr_create(source.sampleRate, target.sampleRate, target.channelsPerFrame, &err, &io, &quality, nullptr);
  if (err || !c->soxr_) return std::unexpected(AudioConverterError::creationFailed);
  KestrixLogging::logger()->debug("Audio converter created",
                                  LogContext{{"source_sample_rate", format_double(source.sampleRate)},
                                             {"target_sample_rate", format_double(target.sampleRate)},
                                             {"source_channels", std::to_string(source.channelsPerFrame)},
                                             {"target_channels", std::to_string(target.channelsPerFrame)}});
  if (target.sampleRate > source.sampleRate) {
    KestrixLogging::logger()->info(
        "Upsampling audio - this doesn't add frequency content above the original Nyquist limit",
        LogContext{{"source_rate", format_double(source.sampleRate)}, {"target_rate", format_double(target.sampleRate)}});
  }
  return c;
}

std::expected<std::unique_ptr<AudioFormatConverter>, AudioConverterError> AudioFormatConverter::toSampleRate(
    double rate, const StreamFormat& source) {
  return create(source, s16_format(rate, source.channelsPerFrame));
}

AudioFormatConverter::~AudioFormatConverter() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

// For example, 480 frames from 48000 to 16000 gives ceil(160) = 160, and 441 frames from 44100 to
// 48000 gives 480.
std::uint64_t AudioFormatConverter::outputCapacity(std::uint64_t input_frames) const {
  return static_cast<std::uint64_t>(
      std::ceil(target_.sampleRate / source_.sampleRate * static_cast<double>(input_frames)));
}

TransformResult AudioFormatConverter::transform(const std::uint8_t* bytes, std::int64_t count, const OutputFn& out,
                                                bool end_of_input) {
  const std::uint32_t in_channels = source_.channelsPerFrame;
  const std::uint32_t out_channels = target_.channelsPerFrame;
  // A trailing partial frame is ignored. For example, 20 bytes of stereo float at 8 bytes per
  // frame gives 2 frames.
  const std::size_t frames = count > 0 ? static_cast<std::size_t>(count) / source_.bytesPerFrame() : 0;
  // The resampler sees only the channels the output takes.
  input_.resize(frames * out_channels);
  if (channel_map_.empty()) {
    if (frames > 0) std::memcpy(input_.data(), bytes, frames * source_.bytesPerFrame());
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint32_t c = 0; c < out_channels; ++c) {
        float v;
        std::memcpy(&v, bytes + (f * in_channels + channel_map_[c]) * sizeof(float), sizeof v);
        input_[f * out_channels + c] = v;
      }
    }
  }
  // Adds 64 frames of slack beyond the rate ratio for output the resampler releases from earlier
  // calls. output_ only ever grows.
  const std::size_t capacity = static_cast<std::size_t>(outputCapacity(frames)) + 64;
  if (output_.size() < capacity * out_channels) {
    output_.resize(capacity * out_channels);
    KestrixLogging::logger()->debug("Allocated converter buffers",
                                    LogContext{{"input_frame_capacity", std::to_string(frames)},
                                               {"output_frame_capacity", std::to_string(capacity)}});
  }
  auto* soxr = static_cast<soxr_t>(soxr_);
  std::size_t consumed = 0;
  bool delivered = false;
  // Feed everything; collect output until the resampler has taken all input
  // (and, at the end, until it has nothing more to give).
  for (int guard = 0; guard < 1024; ++guard) {
    std::size_t idone = 0, odone = 0;
    const bool feeding = consumed < frames;
    soxr_error_t err = nullptr;
    if (feeding) {
      err = soxr_process(soxr, input_.data() + consumed * out_channels, frames - consumed, &idone, output_.data(),
                         capacity, &odone);
    } else if (end_of_input) {
      // With all input taken and end_of_input set, a null input asks soxr to flush what it holds.
      err = soxr_process(soxr, nullptr, 0, nullptr, output_.data(), capacity, &odone);
    }
    if (err) {
      last_error_ = err;
      KestrixLogging::logger()->error("Audio conversion produced no output",
                                      LogContext{{"status", "error"},
                                                 {"error", last_error_},
                                                 {"input_frames", std::to_string(frames)},
                                                 {"output_capacity", std::to_string(capacity)}});
      return TransformResult::failed;
    }
    consumed += idone;
    if (odone > 0) {
      // output_ is reused on every pass, so the callback must copy the bytes before it returns.
      out(reinterpret_cast<const std::uint8_t*>(output_.data()),
          static_cast<std::int64_t>(odone * target_.bytesPerFrame()));
      delivered = true;
    }
    if (feeding) continue;
    // Without end_of_input the loop stops once all input is taken. With it, the loop drains until
    // a pass yields nothing.
    if (!end_of_input || odone == 0) break;
  }
  // noOutput means no pass produced frames, for example a short first call whose frames the
  // resampler is still holding.
  return delivered ? TransformResult::delivered : TransformResult::noOutput;
}

}  // namespace kestrix

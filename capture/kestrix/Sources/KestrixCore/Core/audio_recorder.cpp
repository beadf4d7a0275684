#include "Core/audio_recorder.hpp"

#include <pulse/def.h>

#include <cstdio>
#include <thread>

#include "Utils/kestrix_logging.hpp"

namespace kestrix {
namespace {
constexpr auto kServerWait = std::chrono::seconds(5);
constexpr unsigned kFragmentMs = 20;
}  // namespace

std::string text_form(const RecorderError& error) {
  if (const auto* k = std::get_if<KestrixError>(&error)) return k->text_form();
  return std::string(text_form(std::get<AudioConverterError>(error)));
}

std::expected<StreamFormat, KestrixError> AudioRecorder::getDeviceFormat(PulseConnection& connection,
                                                                         const CaptureDevice& device) {
  auto log = KestrixLogging::logger();
  const std::string id = std::to_string(device.index);
  log->debug("Waiting for audio device to become ready", LogContext{{"device_id", id}});
  auto check = [&] {
    auto s = connection.source(device.source, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    const bool valid = s.has_value() && s->sampleRate > 0 && s->channels > 0;
    log->debug("Checked device validity", LogContext{{"device_id", id},
                                                     {"status", std::to_string(s ? 0 : s.error().code)},
                                                     {"is_alive", valid ? "1" : "0"},
                                                     {"valid", valid ? "true" : "false"}});
    return valid;
  };
  int polls = 1;
  bool ready = check();
  while (!ready && polls < 20) {
    log->info("------- not ready; retrying...");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ready = check();
    ++polls;
  }
  if (ready) {
    log->debug("Audio device is ready", LogContext{{"device_id", id}, {"polls", std::to_string(polls)}});
  } else {
    log->info("Device did not become ready within timeout, proceeding anyway",
              LogContext{{"device_id", id}, {"timeout_seconds", "2.0"}});
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto s = connection.source(device.source, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (s && s->sampleRate > 0 && s->channels > 0) {
      log->debug("Successfully retrieved device format", LogContext{{"attempt", std::to_string(attempt)}});
      return f32_format(s->sampleRate, device.channels ? device.channels : s->channels);
    }
    log->info("------- Failed to get stream format after device ready check, retrying...",
              LogContext{{"attempt", std::to_string(attempt)},
                         {"max_retries", "3"},
                         {"status", std::to_string(s ? PA_ERR_INVALID : s.error().code)},
                         {"device_id", id}});
    if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log->error("Failed to get device format after device readiness check and retries",
             LogContext{{"device_id", id}, {"device_was_ready", "true"}});
  return std::unexpected(KestrixError{KestrixError::Kind::deviceFormatUnavailable, device.index, {}, {}});
}

void AudioRecorder::logFormatInfo(const StreamFormat& f) {
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%08x", f.isFloat ? 9u : 12u);
  KestrixLogging::logger()->debug("Using device's native format",
                                  LogContext{{"channels", std::to_string(f.channelsPerFrame)},
                                             {"sample_rate", format_double(f.sampleRate)},
                                             {"bits_per_channel", std::to_string(f.bitsPerChannel)},
                                             {"format_id", std::to_string(0x6c70636dU)},
                                             {"format_flags", flags},
                                             {"bytes_per_frame", std::to_string(f.bytesPerFrame())}});
}

std::expected<std::unique_ptr<AudioRecorder>, RecorderError> AudioRecorder::create(
    const CaptureDevice& device, std::shared_ptr<AudioOutputHandler> handler,
    std::optional<double> convert_to_sample_rate, double chunk_duration, bool strict_conversion) {
  std::unique_ptr<AudioRecorder> r(new AudioRecorder());
  r->device_ = device;
  r->handler_ = std::move(handler);
  r->strict_ = strict_conversion;
  auto connection = PulseConnection::connect("kestrix-recorder", std::chrono::steady_clock::now() + kServerWait);
  if (!connection) {
    return std::unexpected(RecorderError{KestrixError{KestrixError::Kind::deviceFormatUnavailable, device.index, {}, {}}});
  }
  r->connection_ = std::move(*connection);
  auto format = getDeviceFormat(*r->connection_, device);
  if (!format) return std::unexpected(RecorderError{format.error()});
  r->device_format_ = *format;
  r->audio_buffer_ = AudioBuffer::create(*format, chunk_duration);
  if (!r->audio_buffer_) {
    return std::unexpected(RecorderError{KestrixError{KestrixError::Kind::deviceFormatUnavailable, device.index, {}, {}}});
  }
  r->final_format_ = *format;
  if (convert_to_sample_rate) {
    const double rate = *convert_to_sample_rate;
    if (!AudioFormatConverter::isValidSampleRate(rate)) {
      KestrixLogging::logger()->error("Invalid sample rate", LogContext{{"sample_rate", format_double(rate)}});
      if (strict_conversion) return std::unexpected(RecorderError{AudioConverterError::invalidFormat});
    } else {
      auto converter = AudioFormatConverter::toSampleRate(rate, *format);
      if (converter) {
        r->converter_ = std::move(*converter);
        r->final_format_ = r->converter_->targetFormat();
        KestrixLogging::logger()->info("Audio conversion enabled",
                                       LogContext{{"target_sample_rate", format_double(rate)}});
      } else if (strict_conversion) {
        return std::unexpected(RecorderError{converter.error()});
      } else {
        KestrixLogging::logger()->error("Failed to create audio converter, using original format",
                                        LogContext{{"error", std::string(text_form(converter.error()))}});
      }
    }
  }
  return r;
}

AudioRecorder::~AudioRecorder() {
  stopFollowing();
  stream_.reset();
  connection_.reset();
}

std::expected<void, KestrixError> AudioRecorder::startRecording() {
  auto log = KestrixLogging::logger();
  log->debug("Starting audio recording");
  logFormatInfo(final_format_);
  handler_->handleMetadata(AudioStreamMetadata::from_format(final_format_));
  handler_->handleStreamStart();
  log->debug("Creating IO proc");
  RecordCallbacks callbacks;
  callbacks.data = [this](const std::uint8_t* bytes, std::size_t count, std::uint64_t captured_ns) {
    processAudio(bytes, count, captured_ns);
  };
  callbacks.hole = [this] { handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity); };
  callbacks.overflow = [this] { handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity); };
  // The monitor moving to another sink, being suspended or going away breaks
  // the timeline of the system leg just as a gap does.
  callbacks.disrupted = [this](const char*) { handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity); };
  log->debug("Starting audio device");
  auto stream = connection_->record(device_.source, device_format_, kFragmentMs, std::move(callbacks),
                                    std::chrono::steady_clock::now() + kServerWait);
  if (!stream) return std::unexpected(KestrixError{KestrixError::Kind::deviceStartFailed, stream.error().code, {}, {}});
  stream_ = std::move(*stream);
  if (follow_default_sink_) startFollowing();
  log->info("Audio device started successfully");
  return {};
}

void AudioRecorder::startFollowing() {
  {
    std::lock_guard lock(follow_mutex_);
    follow_stop_ = false;
    follow_pending_ = true;  // the default may have changed since the device was chosen
  }
  follower_ = std::thread([this] {
    std::unique_lock lock(follow_mutex_);
    while (true) {
      follow_wake_.wait(lock, [&] { return follow_pending_ || follow_stop_; });
      if (follow_stop_) return;
      follow_pending_ = false;
      lock.unlock();
      followDefaultSink();
      lock.lock();
    }
  });
  auto subscribed = connection_->subscribe_server(
      [this] {
        std::lock_guard lock(follow_mutex_);
        follow_pending_ = true;
        follow_wake_.notify_all();
      },
      std::chrono::steady_clock::now() + kServerWait);
  if (!subscribed) {
    KestrixLogging::logger()->error("Failed to follow the default output",
                                    LogContext{{"status", std::to_string(subscribed.error().code)}});
    handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity);
  }
}

void AudioRecorder::stopFollowing() {
  if (!follower_.joinable()) return;
  (void)connection_->subscribe_server({}, std::chrono::steady_clock::now() + kServerWait);
  {
    std::lock_guard lock(follow_mutex_);
    follow_stop_ = true;
    follow_wake_.notify_all();
  }
  follower_.join();
}

void AudioRecorder::followDefaultSink() {
  auto log = KestrixLogging::logger();
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  auto defaults = connection_->defaults(deadline);
  std::expected<std::string, PulseError> monitor = std::unexpected(PulseError{PA_ERR_NOENTITY, ""});
  if (defaults && !defaults->first.empty()) monitor = connection_->sink_monitor(defaults->first, deadline);
  if (!monitor) {
    // No default output any more: nothing to follow, and the stream is about
    // to lose its source too.
    log->error("Default output has no monitor", LogContext{{"status", std::to_string(monitor.error().code)}});
    handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity);
    return;
  }
  if (!stream_ || stream_->device_name() == *monitor) return;
  log->info("Default output changed; following it", LogContext{{"source", *monitor}});
  if (auto moved = connection_->move_record(*stream_, *monitor, deadline); !moved) {
    log->error("Failed to follow the default output", LogContext{{"status", std::to_string(moved.error().code)}});
    handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity);
  }
}

void AudioRecorder::processAudio(const std::uint8_t* bytes, std::size_t count, std::uint64_t captured_ns) {
  if (!bytes || count == 0) {
    KestrixLogging::logger()->error("Received empty audio buffer");
    return;
  }
  if (device_format_.sampleRate > 0) {
    const auto before_ns = static_cast<std::uint64_t>(static_cast<double>(received_frames_) * 1e9 / device_format_.sampleRate);
    const std::uint64_t estimate = captured_ns > before_ns ? captured_ns - before_ns : 0;
    if (!first_captured_ns_ || estimate < *first_captured_ns_) first_captured_ns_ = estimate;
  }
  if (const auto frame = device_format_.bytesPerFrame(); frame > 0) received_frames_ += count / frame;
  if (!audio_buffer_ || !audio_buffer_->append(bytes, static_cast<std::int64_t>(count))) {
    handler_->handleFailure(AudioOutputFailure::bufferOverflow);
    return;
  }
  processAudioBuffer();
}

void AudioRecorder::processAudioBuffer() {
  audio_buffer_->processChunks(
      [this](const std::uint8_t* bytes, std::int64_t count) { processChunk(bytes, count, false); });
}

void AudioRecorder::processChunk(const std::uint8_t* bytes, std::int64_t count, bool end_of_input) {
  if (!converter_) {
    if (count > 0) emit(bytes, count);
    return;
  }
  const auto result = converter_->transform(
      bytes, count, [this](const std::uint8_t* out, std::int64_t n) { emit(out, n); }, end_of_input);
  // No whole output frame yet (the resampler's start-up delay, a tiny final
  // remainder) is not a failure; only an error of the resampler is.
  if (result != TransformResult::failed) return;
  handler_->handleFailure(AudioOutputFailure::conversionFailed);
  if (!strict_ && count > 0) handler_->handleAudioData(bytes, count);
}

void AudioRecorder::emit(const std::uint8_t* bytes, std::int64_t count) {
  const auto frame = final_format_.bytesPerFrame();
  if (!first_captured_ns_ || frame == 0 || !(final_format_.sampleRate > 0)) {
    handler_->handleAudioData(bytes, count);
    return;
  }
  const auto offset_ns = static_cast<std::uint64_t>(static_cast<double>(emitted_frames_) * 1e9 / final_format_.sampleRate);
  handler_->handleTimedAudioData(bytes, count, *first_captured_ns_ + offset_ns);
  emitted_frames_ += static_cast<std::uint64_t>(count) / frame;
}

void AudioRecorder::stopRecording() {
  stopFollowing();
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  if (audio_buffer_) {
    processAudioBuffer();
    bool drained = false;
    audio_buffer_->drainRemainder([&](const std::uint8_t* bytes, std::int64_t count) {
      processChunk(bytes, count, true);
      drained = true;
    });
    if (!drained && converter_) processChunk(nullptr, 0, true);
  }
  handler_->handleStreamStop();
}

}  // namespace kestrix

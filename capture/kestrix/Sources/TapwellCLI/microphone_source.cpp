/*
 * Runs the microphone leg: start stamps a new generation and queues the stream set-up,
 * start_engine connects to the sound server, opens a record stream on the default source and
 * installs the callbacks, and on_data gathers input into tap buffers, converts them and hands on
 * timed PCM blocks. Each callback compares its generation with generation_ and checks cancelled_
 * under mutex_, so work left over from an earlier start, or arriving after stop, is dropped.
 * report passes on only the first fault of a generation. stop detaches the engine, closes its
 * stream and then flushes what remains, while await_captured_through waits on read_on_ until
 * read_through_ns reaches a capture time.
 */
#include "TapwellCLI/microphone_source.hpp"

#include <pulse/def.h>

#include <chrono>
#include <vector>

#include "Core/audio_format_converter.hpp"
#include "Core/pulse_connection.hpp"
#include "TapwellCLI/options.hpp"

namespace tapwell {

using kestrix::TapwellFault;
using kestrix::TapwellLeg;

namespace {
// Each set-up step gets five seconds from the moment it begins; the defaults query and the source
// lookup share a single deadline.
constexpr auto kServerWait = std::chrono::seconds(5);
// For example, at a 48 kHz input rate 4096 frames span about 85 ms and come out as roughly 1365
// samples at 16 kHz.
constexpr std::size_t kTapFrames = 4096;
// A capture device's reads are dated from how much of them waits, so larger
// fragments only hand them over later, not misplaced; the device is woken
// about as often as this asks.
constexpr unsigned kFragmentMs = 100;

TapwellFault mic_fault(std::string code, std::string detail) {
  return TapwellFault{std::move(code), TapwellLeg::mic, std::move(detail)};
}

// Only an access refusal is told apart, as a permission fault; every other server error becomes a
// start failure carrying the server's own text.
TapwellFault server_fault(const kestrix::PulseError& e) {
  if (e.code == PA_ERR_ACCESS) return mic_fault("microphone_permission_denied", "microphone permission is unavailable");
  return mic_fault("microphone_start_failed", e.text);
}
}  // namespace

// Everything one set-up owns: the connection, the stream, the converter, and the running counters
// on_data uses to date its output. Of these, read_through_ns is also read by
// await_captured_through under mutex_.
struct MicrophoneMeetingAudioSource::Engine {
  std::unique_ptr<kestrix::PulseConnection> connection;
  std::unique_ptr<kestrix::PulseRecordStream> stream;
  std::unique_ptr<kestrix::AudioFormatConverter> converter;
  std::vector<std::uint8_t> pending;  // input frames gathered into one tap buffer
  std::size_t tap_bytes = 0;
  // Output samples are timed from the capture of the first input frame: the
  // earliest estimate of it any read gave (a read is late, never early).
  std::optional<std::uint64_t> first_captured_ns;
  std::uint64_t received_frames = 0;
  // The capture time just after the last frame read, by the earliest
  // estimate (the source's mutex_).
  std::uint64_t read_through_ns = 0;
  std::size_t input_frame_bytes = 0;
  double input_rate = 0;
  std::uint64_t emitted_samples = 0;
  kestrix::OnPcm on_pcm;

  // The stream is closed first, then the connection it was opened on is released.
  void close() {
    if (stream) stream->close();
    stream.reset();
    connection.reset();
  }

  // After close (no callback runs any more): the last, partial tap buffer and
  // what the resampler still holds, so a pause or a stop keeps the leg's audio
  // up to the moment its stream ended.
  void flush() {
    if (!converter || !on_pcm) return;
    kestrix::PcmBlock block;
    const auto result = converter->transform(
        pending.data(), static_cast<std::int64_t>(pending.size()),
        [&](const std::uint8_t* out, std::int64_t n) { block.insert(block.end(), out, out + n); }, true);
    pending.clear();
    // A failed conversion, an empty block or an odd byte count drops the tail without a report;
    // stop has already cleared failure_handler_ by the time this runs.
    if (result == kestrix::TransformResult::failed || block.empty() || block.size() % 2 != 0) return;
    kestrix::BlockTime at;
    // With no timed read the block goes out with an empty BlockTime. Otherwise its time is the
    // first capture plus the samples already emitted at 16 kHz: after 32000 samples it lands
    // 2,000,000,000 ns after first_captured_ns.
    if (first_captured_ns) {
      at = *first_captured_ns + emitted_samples * 1'000'000'000ULL / static_cast<std::uint64_t>(captureRate);
    }
    emitted_samples += block.size() / 2;
    on_pcm(std::move(block), at);
  }
};

std::shared_ptr<MicrophoneMeetingAudioSource> MicrophoneMeetingAudioSource::create() {
  // The constructor is private, so every source lives in a shared_ptr, which weak_from_this in
  // start and start_engine requires.
  std::shared_ptr<MicrophoneMeetingAudioSource> s(new MicrophoneMeetingAudioSource());
  s->setup_queue_ = std::make_unique<kestrix::SerialQueue>("tessaly.microphone-setup");
  return s;
}

// stop cancels the generation first, so a set-up still waiting on the queue returns early; only
// then is the queue released.
MicrophoneMeetingAudioSource::~MicrophoneMeetingAudioSource() {
  stop();
  setup_queue_.reset();
}

std::expected<void, kestrix::StartFailure> MicrophoneMeetingAudioSource::start(kestrix::OnPcm on_pcm,
                                                                               kestrix::OnFailure on_failure) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // A live engine or a kept handler means a start with no stop after it. stop clears both, so
    // start, stop, start is allowed.
    if (engine_ || failure_handler_) {
      return std::unexpected(kestrix::StartFailure{
          mic_fault("mic_duplicate_start", "microphone source was started more than once")});
    }
    failure_handler_ = std::move(on_failure);
    cancelled_ = false;
    failed_ = false;
    // The new generation makes anything still running from an earlier start stale.
    generation = ++generation_;
  }
  // Linux asks no one for microphone access: the sound server's own access
  // check answers when the stream is opened (PA_ERR_ACCESS), on the setup queue.
  std::weak_ptr<MicrophoneMeetingAudioSource> weak = weak_from_this();
  // The queued set-up holds only a weak reference, so it does nothing once the source is gone.
  setup_queue_->async([weak, on_pcm = std::move(on_pcm), generation] {
    if (auto self = weak.lock()) self->start_engine(on_pcm, generation);
  });
  return {};
}

bool MicrophoneMeetingAudioSource::current(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  return !cancelled_ && generation == generation_;
}

// The handler is copied under the lock and called outside it, so a handler that calls stop does
// not block on mutex_.
void MicrophoneMeetingAudioSource::report(TapwellFault fault, std::uint64_t generation) {
  kestrix::OnFailure handler;
  {
    std::lock_guard lock(mutex_);
    if (failed_ || cancelled_ || generation != generation_) return;
    failed_ = true;
    handler = failure_handler_;
  }
  // Waking the waiters lets await_captured_through return at once on a failure.
  read_on_.notify_all();
  if (handler) handler(std::move(fault));
}

void MicrophoneMeetingAudioSource::start_engine(kestrix::OnPcm on_pcm, std::uint64_t generation) {
  // A stop or a newer start since this was queued makes the whole set-up moot.
  if (!current(generation)) return;
  auto engine = std::make_shared<Engine>();
  engine->on_pcm = std::move(on_pcm);
  auto connection = kestrix::PulseConnection::connect("tapwell-microphone", std::chrono::steady_clock::now() + kServerWait);
  if (!connection) return report(server_fault(connection.error()), generation);
  engine->connection = std::move(*connection);
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  auto defaults = engine->connection->defaults(deadline);
  if (!defaults) return report(server_fault(defaults.error()), generation);
  // An empty default source name leaves nothing to open.
  if (defaults->second.empty()) {
    return report(mic_fault("microphone_unavailable", "microphone has no readable input format"), generation);
  }
  auto source = engine->connection->source(defaults->second, deadline);
  if (!source || source->sampleRate <= 0 || source->channels == 0) {
    return report(mic_fault("microphone_unavailable", "microphone has no readable input format"), generation);
  }
  const auto input = kestrix::f32_format(source->sampleRate, source->channels);
  // The converter takes float input at the source's own rate and channel count and produces mono
  // s16 at 16 kHz.
  auto converter = kestrix::AudioFormatConverter::create(input, kestrix::s16_format(captureRate, 1), {0});
  if (!converter) {
    return report(mic_fault("microphone_conversion_unavailable",
                            "microphone cannot normalize to mono 16 kHz signed 16-bit PCM"),
                  generation);
  }
  engine->converter = std::move(*converter);
  // tap_bytes counts input bytes: 4096 frames of two-channel float are 4096 × 8 = 32768 bytes.
  engine->tap_bytes = kTapFrames * input.bytesPerFrame();
  engine->input_frame_bytes = input.bytesPerFrame();
  engine->input_rate = input.sampleRate;

  engine->pending.reserve(engine->tap_bytes);

  std::weak_ptr<MicrophoneMeetingAudioSource> weak = weak_from_this();
  Engine* raw = engine.get();  // the stream (and so every callback) ends before the engine
  kestrix::RecordCallbacks callbacks;
  callbacks.data = [weak, raw, generation](const std::uint8_t* bytes, std::size_t count, std::uint64_t captured_ns) {
    if (auto self = weak.lock()) self->on_data(*raw, bytes, count, captured_ns, generation);
  };
  // A hole and an overflow both mean lost input, so both raise the same discontinuity fault.
  auto gap = [weak, generation] {
    if (auto self = weak.lock()) {
      self->report(mic_fault("microphone_timeline_discontinuity", "microphone sample timeline contains a gap"),
                   generation);
    }
  };
  callbacks.hole = gap;
  callbacks.overflow = gap;
  callbacks.disrupted = [weak, generation](const char*) {
    if (auto self = weak.lock()) {
      self->report(mic_fault("microphone_configuration_changed", "microphone configuration changed during capture"),
                   generation);
    }
  };
  auto stream = engine->connection->record(source->name, input, kFragmentMs, std::move(callbacks),
                                           std::chrono::steady_clock::now() + kServerWait);
  if (!stream) return report(server_fault(stream.error()), generation);
  engine->stream = std::move(*stream);
  {
    std::lock_guard lock(mutex_);
    // The engine is published only if this generation is still current. Otherwise a stop or a
    // newer start ran during set-up, and nothing else holds this stream, so it is closed below.
    if (!cancelled_ && generation == generation_) {
      engine_ = engine;
      return;
    }
  }
  engine->close();  // a stop came in meanwhile
}

void MicrophoneMeetingAudioSource::on_data(Engine& engine, const std::uint8_t* bytes, std::size_t count,
                                           std::uint64_t captured_ns, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // Data from a stale, stopped or failed generation is dropped before it can touch the counters.
    if (cancelled_ || generation != generation_ || failed_) return;
  }
  if (engine.input_rate > 0 && engine.input_frame_bytes > 0) {
    // The duration of the frames already received is subtracted from this read's capture time to
    // estimate when frame zero was captured. At 48 kHz, after 96000 frames, a read stamped 5.0 s
    // gives 5.0 − 2.0 = 3.0 s.
    const auto before_ns = static_cast<std::uint64_t>(static_cast<double>(engine.received_frames) * 1e9 / engine.input_rate);
    // The estimate is clamped at zero so the unsigned subtraction cannot wrap.
    const std::uint64_t estimate = captured_ns > before_ns ? captured_ns - before_ns : 0;
    if (!engine.first_captured_ns || estimate < *engine.first_captured_ns) engine.first_captured_ns = estimate;
    engine.received_frames += count / engine.input_frame_bytes;
    const auto read_ns =
        static_cast<std::uint64_t>(static_cast<double>(engine.received_frames) * 1e9 / engine.input_rate);
    {
      std::lock_guard lock(mutex_);
      // This is the first capture plus the duration of everything received so far. It is written
      // under mutex_ because the waiter reads it there.
      engine.read_through_ns = *engine.first_captured_ns + read_ns;
    }
    read_on_.notify_all();
  }
  engine.pending.insert(engine.pending.end(), bytes, bytes + count);
  std::size_t offset = 0;
  // Only whole tap buffers are converted, and any remainder waits in pending. With 32768-byte taps
  // and 50000 bytes pending, one block is converted and 17232 bytes stay.
  while (engine.pending.size() - offset >= engine.tap_bytes) {
    kestrix::PcmBlock block;
    const auto result = engine.converter->transform(
        engine.pending.data() + offset, static_cast<std::int64_t>(engine.tap_bytes),
        [&](const std::uint8_t* out, std::int64_t n) { block.insert(block.end(), out, out + n); });
    offset += engine.tap_bytes;
    // After a conversion failure the loop ends; report has set failed_, so every later read is
    // dropped at the top.
    if (result == kestrix::TransformResult::failed) {
      report(mic_fault("microphone_conversion_failed", engine.converter->lastError()), generation);
      break;
    }
    // No output yet is the resampler's start-up delay, not a failure.
    if (!block.empty() && block.size() % 2 == 0) {
      kestrix::BlockTime at;
      if (engine.first_captured_ns) {
        at = *engine.first_captured_ns +
             engine.emitted_samples * 1'000'000'000ULL / static_cast<std::uint64_t>(captureRate);
      }
      engine.emitted_samples += block.size() / 2;
      engine.on_pcm(std::move(block), at);
    }
  }
  // The converted prefix is erased once per read rather than once per tap buffer.
  engine.pending.erase(engine.pending.begin(), engine.pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

void MicrophoneMeetingAudioSource::await_captured_through(std::uint64_t end_ns, std::uint64_t deadline_ns) {
  const std::uint64_t now = kestrix::monotonic_ns();
  // A deadline already past returns at once. Otherwise the time left is added to steady_clock's
  // now to get the wait's end.
  if (deadline_ns <= now) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline_ns - now);
  std::unique_lock lock(mutex_);
  // The generation is kept so that a new start during the wait also ends it.
  const std::uint64_t generation = generation_;
  // The reads' capture times leave out the device's own latency, as the other
  // leg's do, so the stretch ends at the same point in both.
  read_on_.wait_until(lock, until, [&] {
    // The wait also ends when there is no engine yet, so a call made before set-up completes
    // returns at once.
    return cancelled_ || failed_ || generation != generation_ || !engine_ || engine_->read_through_ns >= end_ns;
  });
}

void MicrophoneMeetingAudioSource::stop() {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mutex_);
    // Cancelling makes every later callback and queued set-up of this generation a no-op. With the
    // handler cleared, any later fault reaches no one.
    cancelled_ = true;
    engine = std::move(engine_);
    engine_.reset();
    failure_handler_ = nullptr;
  }
  read_on_.notify_all();
  // The engine is closed before the flush and outside the lock, so the flush works on pending and
  // the converter with no data callback still running.
  if (engine) {
    engine->close();
    engine->flush();
  }
}

}  // namespace tapwell

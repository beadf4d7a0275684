#include "Core/audio_recorder.hpp"

#include <pulse/def.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "Core/serial_queue.hpp"
#include "Utils/kestrix_logging.hpp"

namespace kestrix {
namespace {
constexpr auto kServerWait = std::chrono::seconds(5);
// The fragments of every system-audio stream, standbys included. The server
// wakes an output (and, on PipeWire, its whole graph) about as often as this
// asks, which is most of what reading the outputs costs. A monitor's reads
// are dated when the output renders them, up to a fragment before it plays
// them, so this bounds how far the system audio can lead the microphone; a
// standby asks the same as the current stream, or at a change the new
// output's reads would be dated against the old one's by the difference.
constexpr unsigned kFragmentMs = 40;
// How long a stream opened at an output switch reads before it is placed.
constexpr double kSettleSeconds = 0.25;
// A standby keeps between this and twice this of its last reads.
constexpr double kStandbyKeepSeconds = 0.5;
// A read that comes this much later than the ones before it predict follows
// a stop of the stream that was not announced: the estimate starts anew. Far
// above how late a busy server delivers, far below how long a sink sleeps.
constexpr std::uint64_t kStandbyStopNs = 750'000'000;
// How long a standby's earliest estimate is kept once later reads no longer
// match it.
constexpr std::uint64_t kStandbyEstimateNs = 30'000'000'000;
// The fragments of the stream that keeps the output running: it is read only
// to be dropped, so rarely.
constexpr unsigned kKeeperFragmentMs = 1000;
// While the leg follows the output, the current stream's latest reads wait
// this long before they go onto the timeline. The session manager can move
// the player to the new output before the server tells us the default
// changed: from then on the old stream reads silence and the new output's
// standby holds the audio, and a placement that finds the old stream's reads
// still unwritten lays the two over each other instead of keeping the
// silence. No less than what a standby keeps of its reads.
constexpr double kLookbackSeconds = 2 * kStandbyKeepSeconds;
// The recording starts once each leg delivered a block: its first chunks go
// on at once.
constexpr std::size_t kUnlaggedChunks = 2;
// How long the stream of the output just left is read on after a switch: the
// server can report the new default before the session manager moved the
// player, which meanwhile still plays into the old output.
constexpr auto kTrailFor = std::chrono::milliseconds(1000);
// How often the follower asks for the default output itself. On a very busy
// machine PipeWire now and then changes the default output with no notice
// that finds it changed, and the recorder stayed on the old output for good.
// Well within what a standby keeps.
constexpr auto kDefaultLookEvery = std::chrono::milliseconds(250);

// A frame with a sample at least this loud (-60 dBFS) is heard: an output
// nothing plays into delivers zeros.
constexpr float kHeardLevel = 0.001f;
// A new output heard this soon after its first frame on the timeline was
// already playing before the change: its first sound does not show where the
// player that follows the default moved in.
constexpr double kAlreadyPlayingSeconds = 0.02;

bool heard(const std::uint8_t* frame, std::size_t bytes) {
  for (std::size_t at = 0; at + sizeof(float) <= bytes; at += sizeof(float)) {
    float v = 0;
    std::memcpy(&v, frame + at, sizeof v);
    if (std::fabs(v) >= kHeardLevel) return true;
  }
  return false;
}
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
  endTrailing();
  if (current_ && current_->stream) current_->stream->close();
  if (keeper_) keeper_->close();
  std::map<std::string, std::unique_ptr<Segment>> standbys;
  {
    std::lock_guard lock(timeline_mutex_);
    standbys.swap(standbys_);
  }
  for (auto& [name, standby] : standbys) standby->stream->close();
  standbys.clear();
  current_.reset();
  connection_.reset();
}

std::expected<std::unique_ptr<AudioRecorder::Segment>, PulseError> AudioRecorder::openSegment(
    const std::string& source, bool standby) {
  auto segment = std::make_unique<Segment>();
  segment->source = source;
  segment->standby = standby;
  segment->lets_suspend = standby;
  Segment* s = segment.get();  // the stream, and so every callback, ends before the segment
  RecordCallbacks callbacks;
  callbacks.data = [this, s](const std::uint8_t* bytes, std::size_t count, std::uint64_t captured_ns) {
    onData(*s, bytes, count, captured_ns);
  };
  auto gap = [this, s] {
    bool gone = false;
    {
      std::lock_guard lock(timeline_mutex_);
      if (s->trailing) {
        // What it reads from here on no longer continues what it laid over.
        s->gone = true;
        return;
      }
      gone = s->gone;
      if (s->standby) {
        // Nothing of a standby is on the timeline yet: it starts afresh.
        s->held.clear();
        s->held_start_ns.reset();
        s->kept_start_ns.reset();
        s->kept_since_ns.reset();
        return;
      }
    }
    if (!gone) handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity);
  };
  callbacks.hole = gap;
  callbacks.overflow = gap;
  callbacks.resumed = [this, s] {
    std::lock_guard lock(timeline_mutex_);
    s->asleep = false;
    if (s->trailing || s->placed) return;
    // What it held came before the sink slept: it is timed afresh from its
    // first read after waking.
    s->held.clear();
    s->held_start_ns.reset();
    s->kept_start_ns.reset();
    s->kept_since_ns.reset();
    if (!s->standby) {
      s->first_captured_ns.reset();
      s->received_frames = 0;
    }
  };
  callbacks.disrupted = [this, s](const char* what) {
    const bool suspended = std::string_view(what) == "suspended";
    bool standing_by = false;
    bool lets_suspend = false;
    {
      std::lock_guard lock(timeline_mutex_);
      if (s->trailing) {
        if (!suspended) s->gone = true;
        // Its reads after the sink wakes are timed afresh, should it stand
        // by on its output again.
        s->first_captured_ns.reset();
        s->received_frames = 0;
        return;
      }
      standing_by = s->standby;
      lets_suspend = s->lets_suspend;
      if (suspended) s->asleep = true;
      if (standing_by && suspended) {
        // What it reads after the sink wakes is not continuous with what
        // it read before.
        s->held.clear();
        s->held_start_ns.reset();
        s->kept_start_ns.reset();
        s->kept_since_ns.reset();
      }
    }
    // A stream opened to let its sink sleep sees it do so; a standby that
    // ends (its sink unplugged) is dropped by the follower.
    if (suspended && lets_suspend) return;
    if (standing_by) {
      onDisrupted(*s);
      return;
    }
    // Suspension stops the clock of the stream; it is a gap wherever it happens.
    if (follow_default_sink_ && !suspended) {
      onDisrupted(*s);
    } else {
      handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity);
    }
  };
  // PipeWire's session manager moves every record stream on the old default's
  // monitor to the new one when the output changes, in a race with our own
  // switch; there the streams stay where they were opened, and a switch is
  // ours alone. PulseAudio leaves a stream opened on a named source in place.
  RecordFlags flags;
  flags.pinned = standby || connection_->is_pipewire();
  // PipeWire delivers a monitor's first reads after its sink wakes late by a
  // varying amount (up to a few hundred milliseconds), which would misplace
  // the next segment: there standbys keep their sinks running.
  flags.let_suspend = standby && !connection_->is_pipewire();
  segment->lets_suspend = flags.let_suspend;
  auto stream = connection_->record(source, device_format_, kFragmentMs, std::move(callbacks),
                                    std::chrono::steady_clock::now() + kServerWait, flags);
  if (!stream) return std::unexpected(stream.error());
  segment->stream = std::move(*stream);
  return segment;
}

std::expected<void, KestrixError> AudioRecorder::startRecording() {
  auto log = KestrixLogging::logger();
  log->debug("Starting audio recording");
  logFormatInfo(final_format_);
  handler_->handleMetadata(AudioStreamMetadata::from_format(final_format_));
  handler_->handleStreamStart();
  log->debug("Creating IO proc");
  log->debug("Starting audio device");
  auto segment = openSegment(device_.source);
  if (!segment) return std::unexpected(KestrixError{KestrixError::Kind::deviceStartFailed, segment.error().code, {}, {}});
  {
    // The first stream starts the timeline, with what it read while it was
    // being set up.
    std::lock_guard lock(timeline_mutex_);
    current_ = std::move(*segment);
    current_->first = true;
    placeCurrent();
  }
  if (follow_default_sink_) startFollowing();
  log->info("Audio device started successfully");
  return {};
}

void AudioRecorder::awaitCapturedThrough(std::uint64_t end_ns, std::uint64_t deadline_ns) {
  const std::uint64_t now = monotonic_ns();
  if (deadline_ns <= now) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline_ns - now);
  std::unique_lock lock(timeline_mutex_);
  read_on_.wait_until(lock, until, [&] {
    if (!current_ || current_->gone) return true;
    const Segment& s = *current_;
    if (!s.first_captured_ns || !(device_format_.sampleRate > 0)) return false;
    const auto read_ns =
        static_cast<std::uint64_t>(static_cast<double>(s.received_frames) * 1e9 / device_format_.sampleRate);
    return *s.first_captured_ns + read_ns >= end_ns;
  });
}

void AudioRecorder::onData(Segment& segment, const std::uint8_t* bytes, std::size_t count,
                           std::uint64_t captured_ns) {
  if (!bytes || count == 0) {
    KestrixLogging::logger()->error("Received empty audio buffer");
    return;
  }
  // Whoever waits for the stream to read through a point looks again.
  struct Notify {
    std::condition_variable& cv;
    ~Notify() { cv.notify_all(); }
  } notify{read_on_};
  std::lock_guard lock(timeline_mutex_);
  if (segment.gone) return;
  // The server hands a monitor's last read before its sink slept over after
  // it said the sink is suspended. Held, that read would time what the
  // stream reads after waking from before the sleep, and place the output
  // that much early; it is what an idle output carried, and is dropped.
  if (segment.asleep && (segment.standby || !segment.placed)) return;
  if (!segment.reading_since_ns) segment.reading_since_ns = captured_ns;
  const auto frame = device_format_.bytesPerFrame();
  if (frame > 0 && device_format_.sampleRate > 0) {
    const double read_ns = static_cast<double>(count / frame) * 1e9 / device_format_.sampleRate;
    segment.read_end_ns = captured_ns + static_cast<std::uint64_t>(read_ns);
  }
  if (segment.standby) {
    onStandbyData(segment, bytes, count, captured_ns);
    return;
  }
  if (device_format_.sampleRate > 0) {
    const auto before_ns =
        static_cast<std::uint64_t>(static_cast<double>(segment.received_frames) * 1e9 / device_format_.sampleRate);
    const std::uint64_t estimate = captured_ns > before_ns ? captured_ns - before_ns : 0;
    if (!segment.first_captured_ns || estimate < *segment.first_captured_ns) segment.first_captured_ns = estimate;
    // The timeline is timed by the first stream while it is the one laid.
    if (segment.first && !segment.trailing) first_captured_ns_ = segment.first_captured_ns;
  }
  if (frame > 0) segment.received_frames += count / frame;
  if (segment.trailing) {
    // Its estimate goes on with it when it stands by on its output again.
    onTrailingData(bytes, count);
    return;
  }
  const bool current = &segment == current_.get();
  if (current && segment.placed && !segment.holding) {
    layCurrent(bytes, count);
    return;
  }
  segment.held.insert(segment.held.end(), bytes, bytes + count);
  // A new stream's first reads can all come late on a busy machine; it is
  // placed once it has read long enough for its estimate to settle.
  if (current && !segment.placed && frame > 0 &&
      static_cast<double>(segment.held.size() / frame) >= kSettleSeconds * device_format_.sampleRate) {
    placeCurrent();
  }
}

void AudioRecorder::placeCurrent() {
  Segment& s = *current_;
  if (s.placed) return;
  s.placed = true;
  if (s.first) first_captured_ns_ = s.first_captured_ns;
  const auto frame = device_format_.bytesPerFrame();
  if (frame == 0) return;
  std::int64_t gap = 0;  // device frames between the timeline's end and the segment's first frame
  if (!s.first && first_captured_ns_ && s.first_captured_ns && device_format_.sampleRate > 0) {
    const double at = (static_cast<double>(*s.first_captured_ns) - static_cast<double>(*first_captured_ns_)) *
                      device_format_.sampleRate / 1e9;
    gap = std::llround(at) - static_cast<std::int64_t>(timeline_frames_);
  }
  if (!s.first) {
    KestrixLogging::logger()->info("Placed the stream of an output switch",
                                   LogContext{{"gap_frames", std::to_string(gap)},
                                              {"previous_tail_frames", std::to_string(previous_tail_.size() / frame)},
                                              {"held_frames", std::to_string(s.held.size() / frame)}});
  }
  // What the previous stream read after the switch began belongs to the
  // timeline up to where this one starts.
  std::size_t tail_used = 0;
  if (gap > 0 && !previous_tail_.empty()) {
    const auto take = std::min<std::size_t>(static_cast<std::size_t>(gap), previous_tail_.size() / frame);
    appendFrames(previous_tail_.data(), take * frame);
    gap -= static_cast<std::int64_t>(take);
    tail_used = take * frame;
  }
  // From another sink, the rest of the tail overlaps this stream's first
  // frames: the player moved from one to the other somewhere in there, and
  // the handover decides, frame by frame, which of the two is used. From the
  // same sink it is the same audio, and is cut.
  std::vector<std::uint8_t> overlap;
  if (previous_tail_.size() > tail_used) {
    overlap.assign(previous_tail_.begin() + static_cast<std::ptrdiff_t>(tail_used), previous_tail_.end());
  }
  const bool hand_over = hand_over_;
  hand_over_ = false;
  previous_tail_.clear();
  std::size_t skip = 0;
  if (gap > 0) {
    const double gap_ns = static_cast<double>(gap) * 1e9 / device_format_.sampleRate;
    if (gap_ns > static_cast<double>(kSwitchGapBoundNs)) {
      KestrixLogging::logger()->error("Output switch lost too much audio",
                                      LogContext{{"gap_frames", std::to_string(gap)}});
      handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity);
    } else {
      // The server dropped this while the output changed: silence keeps the
      // leg on the recording's timeline.
      KestrixLogging::logger()->info("Filled an output switch with silence",
                                     LogContext{{"frames", std::to_string(gap)}});
      const std::vector<std::uint8_t> silence(static_cast<std::size_t>(gap) * frame, 0);
      appendFrames(silence.data(), silence.size());
    }
  } else if (gap < 0) {
    skip = std::min<std::size_t>(static_cast<std::size_t>(-gap), s.held.size() / frame) * frame;
  }
  handover_ = Handover{};
  if (hand_over) {
    handover_.active = true;
    handover_.from = laidFrames();
    handover_.old = std::move(overlap);
    handover_.new_from = handover_.from;
    handover_.change = change_frames_;
  }
  if (s.held.size() > skip) layCurrent(s.held.data() + skip, s.held.size() - skip);
  s.held.clear();
  s.held.shrink_to_fit();
}

std::uint64_t AudioRecorder::laidFrames() const {
  const auto frame = device_format_.bytesPerFrame();
  return timeline_frames_ + (frame > 0 ? unwrittenBytes() / frame : 0);
}

void AudioRecorder::layCurrent(const std::uint8_t* bytes, std::size_t count) {
  const auto frame = device_format_.bytesPerFrame();
  if (!handover_.active || frame == 0) {
    appendFrames(bytes, count);
    return;
  }
  std::vector<std::uint8_t> frames(bytes, bytes + count);
  Handover& h = handover_;
  const std::uint64_t first = laidFrames();
  const std::size_t n = count / frame;
  const std::size_t old_frames = h.old.size() / frame;
  const auto already = static_cast<std::uint64_t>(kAlreadyPlayingSeconds * device_format_.sampleRate);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = first + i;
    std::uint8_t* f = frames.data() + i * frame;
    if (!h.at && at >= h.new_from && heard(f, frame)) {
      h.at = at >= h.change || at >= h.new_from + already ? at : h.change;
      KestrixLogging::logger()->info(
          "Handed the system audio over to the new output",
          LogContext{{"after_change_frames", std::to_string(static_cast<std::int64_t>(*h.at) -
                                                             static_cast<std::int64_t>(h.change))},
                     {"after_first_frames", std::to_string(*h.at - h.new_from)}});
    }
    if (h.at && at >= *h.at) continue;
    if (at >= h.from && at < h.from + old_frames) std::memcpy(f, h.old.data() + (at - h.from) * frame, frame);
  }
  // The old output's frames up to here are used or passed.
  const std::uint64_t end = first + n;
  if (end > h.from) {
    const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(end - h.from, old_frames));
    h.old.erase(h.old.begin(), h.old.begin() + static_cast<std::ptrdiff_t>(used * frame));
    h.from = end;
  }
  // Nothing more of the old output to lay: the handover is done.
  if (h.old.empty() && !trailing_) h.active = false;
  appendFrames(frames.data(), frames.size());
}

void AudioRecorder::onTrailingData(const std::uint8_t* bytes, std::size_t count) {
  const auto frame = device_format_.bytesPerFrame();
  if (frame == 0) return;
  count = count / frame * frame;
  const std::uint64_t at = trail_frames_;
  trail_frames_ += count / frame;
  if (current_ && !current_->placed) {
    // The new stream is not placed yet: these frames lengthen the tail it
    // will be laid against.
    previous_tail_.insert(previous_tail_.end(), bytes, bytes + count);
    return;
  }
  if (!handover_.active) return;
  // Up to the handover each frame is the old output's: frames already
  // written are past mending, those still waiting are replaced, and those
  // beyond the new stream's reads wait for them.
  std::uint64_t end = at + count / frame;
  if (handover_.at) end = std::min(end, *handover_.at);
  const std::uint64_t written = timeline_frames_;
  const std::uint64_t laid = laidFrames();
  std::uint64_t pos = std::max(at, written);
  if (pos < std::min(end, laid)) {
    const std::uint64_t n = std::min(end, laid) - pos;
    std::memcpy(unwrittenFrames() + (pos - written) * frame, bytes + (pos - at) * frame, n * frame);
    pos += n;
  }
  if (pos >= end) return;
  if (handover_.old.empty()) handover_.from = pos;
  if (pos < handover_.from) return;
  const std::size_t offset = static_cast<std::size_t>(pos - handover_.from) * frame;
  const std::size_t n = static_cast<std::size_t>(end - pos) * frame;
  if (handover_.old.size() < offset + n) handover_.old.resize(offset + n, 0);
  std::memcpy(handover_.old.data() + offset, bytes + (pos - at) * frame, n);
}

void AudioRecorder::endTrailing(bool stand_by) {
  std::unique_ptr<Segment> trailing;
  {
    std::lock_guard lock(timeline_mutex_);
    trailing = std::move(trailing_);
    trail_until_.reset();
    if (handover_.old.empty()) handover_.active = false;
    // On PipeWire every stream is opened as a standby is (pinned, keeping
    // its sink running), so the stream of the output left stands by on it
    // with what its reads showed of when it captures: a standby opened anew
    // has only a few seconds of reads, and on a server slow to hand them
    // over none of them comes promptly, which would place that output late
    // when it is chosen again.
    const double rate = device_format_.sampleRate;
    if (trailing && stand_by && connection_->is_pipewire() && !trailing->gone && rate > 0 &&
        !standbys_.contains(trailing->source) && !(current_ && current_->source == trailing->source)) {
      Segment& s = *trailing;
      s.trailing = false;
      s.first = false;
      s.placed = false;
      s.holding = false;
      s.standby = true;
      s.retain = false;
      s.held.clear();
      s.held_start_ns.reset();
      s.kept_start_ns.reset();
      s.kept_since_ns.reset();
      if (s.first_captured_ns) {
        // Its next read's first frame, by the earliest estimate of all it
        // read; held as long as any standby's estimate.
        s.kept_start_ns =
            *s.first_captured_ns + static_cast<std::uint64_t>(static_cast<double>(s.received_frames) * 1e9 / rate);
        s.kept_since_ns = monotonic_ns();
      }
      s.first_captured_ns.reset();
      s.received_frames = 0;
      const std::string source = s.source;
      KestrixLogging::logger()->debug("The output left stands by", LogContext{{"source", source}});
      standbys_[source] = std::move(trailing);
      return;
    }
  }
  // Its callbacks take the timeline lock: the stream is ended without it.
  if (trailing && trailing->stream) trailing->stream->close();
}

void AudioRecorder::onStandbyData(Segment& segment, const std::uint8_t* bytes, std::size_t count,
                                  std::uint64_t captured_ns) {
  const auto frame = device_format_.bytesPerFrame();
  const double rate = device_format_.sampleRate;
  if (frame == 0 || !(rate > 0)) return;
  const auto held_ns = static_cast<std::uint64_t>(static_cast<double>(segment.held.size() / frame) * 1e9 / rate);
  const std::uint64_t estimate = captured_ns > held_ns ? captured_ns - held_ns : 0;
  std::optional<std::uint64_t> start = segment.held_start_ns;
  if (segment.kept_start_ns && (!start || *segment.kept_start_ns < *start)) start = segment.kept_start_ns;
  if (!start || (segment.held.empty() && !segment.kept_start_ns) || estimate > *start + kStandbyStopNs) {
    // The first read, or the first after the sink slept: what was kept
    // before is not continuous with it.
    segment.held.clear();
    segment.kept_start_ns.reset();
    segment.kept_since_ns.reset();
    segment.held_start_ns = captured_ns;
  } else if (!segment.held_start_ns || estimate < *segment.held_start_ns) {
    segment.held_start_ns = estimate;
  }
  segment.held.insert(segment.held.end(), bytes, bytes + count);
  const auto keep = static_cast<std::size_t>(kStandbyKeepSeconds * rate) * frame;
  if (segment.retain || segment.held.size() <= 2 * keep) return;
  const std::size_t drop = (segment.held.size() - keep) / frame * frame;
  // The earliest estimate of the last half minute times what is kept: one
  // made before the server came to hand the reads over later still holds
  // (a busy machine can make it do so for good), and in that time the
  // output's clock drifts too little against ours to matter.
  std::optional<std::uint64_t> window = segment.held_start_ns;
  const bool kept_holds = segment.kept_start_ns && segment.kept_since_ns &&
                          captured_ns <= *segment.kept_since_ns + kStandbyEstimateNs;
  if (kept_holds && (!window || *segment.kept_start_ns < *window)) {
    window = segment.kept_start_ns;
  } else {
    segment.kept_since_ns = captured_ns;
  }
  segment.held.erase(segment.held.begin(), segment.held.begin() + static_cast<std::ptrdiff_t>(drop));
  if (window) segment.kept_start_ns = *window + static_cast<std::uint64_t>(static_cast<double>(drop / frame) * 1e9 / rate);
  segment.held_start_ns.reset();
}

void AudioRecorder::holdForChange() {
  std::lock_guard lock(timeline_mutex_);
  if (current_ && current_->placed && !current_->gone) current_->holding = true;
  for (auto& [name, standby] : standbys_) standby->retain = true;
}

void AudioRecorder::releaseHold() {
  std::lock_guard lock(timeline_mutex_);
  for (auto& [name, standby] : standbys_) standby->retain = false;
  if (!current_ || !current_->placed || !current_->holding) return;
  current_->holding = false;
  std::vector<std::uint8_t> frames = std::move(current_->held);
  current_->held.clear();
  if (current_->gone) return;
  layCurrent(frames.data(), frames.size());
}

void AudioRecorder::retire(std::unique_ptr<Segment> old) {
  if (old && old->stream) old->stream->close();
}

void AudioRecorder::syncStandbys() {
  auto monitors = connection_->sink_monitors(std::chrono::steady_clock::now() + kServerWait);
  if (!monitors) return;
  std::vector<std::unique_ptr<Segment>> dropped;
  std::vector<std::string> wanted;
  {
    std::lock_guard lock(timeline_mutex_);
    for (auto it = standbys_.begin(); it != standbys_.end();) {
      const bool listed = std::ranges::find(*monitors, it->first) != monitors->end();
      const bool is_current = current_ && current_->source == it->first;
      if (it->second->gone || !listed || is_current) {
        dropped.push_back(std::move(it->second));
        it = standbys_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& m : *monitors) {
      // The output just left is still read; it stands by once its trail ends.
      if (trailing_ && !trailing_->gone && trailing_->source == m) continue;
      if ((!current_ || current_->source != m) && !standbys_.contains(m)) wanted.push_back(m);
    }
  }
  for (auto& d : dropped) retire(std::move(d));
  for (const auto& m : wanted) {
    // The follower waits for the server to start each stream: a change of
    // output meanwhile is followed only after.
    const auto asked = std::chrono::steady_clock::now();
    auto opened = openSegment(m, true);
    const auto waited_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    if (!opened) {
      KestrixLogging::logger()->info("No standby on an output",
                                     LogContext{{"source", m},
                                                {"status", std::to_string(opened.error().code)},
                                                {"waited_ms", std::to_string(waited_ms)}});
      continue;
    }
    KestrixLogging::logger()->debug("Opened a standby on an output",
                                    LogContext{{"source", m}, {"waited_ms", std::to_string(waited_ms)}});
    std::unique_ptr<Segment> extra;
    {
      std::lock_guard lock(timeline_mutex_);
      auto& slot = standbys_[m];
      if (slot) extra = std::move(*opened);
      else slot = std::move(*opened);
    }
    retire(std::move(extra));
  }
}

bool AudioRecorder::promoteStandby(const std::string& monitor) {
  endTrailing(true);
  std::unique_ptr<Segment> retiring;
  {
    std::lock_guard lock(timeline_mutex_);
    auto it = standbys_.find(monitor);
    if (it == standbys_.end() || it->second->gone || !current_) return false;
    std::unique_ptr<Segment> next = std::move(it->second);
    standbys_.erase(it);
    // From here its reads are held whole, timed from the first one kept.
    next->standby = false;
    next->retain = false;
    std::optional<std::uint64_t> start = next->held_start_ns;
    if (next->kept_start_ns && (!start || *next->kept_start_ns < *start)) start = next->kept_start_ns;
    const auto frame = device_format_.bytesPerFrame();
    logPromotion(*current_, *next, start);
    if (start && !next->held.empty() && frame > 0) {
      next->first_captured_ns = start;
      next->received_frames = next->held.size() / frame;
    } else {
      next->held.clear();
      next->first_captured_ns.reset();
      next->received_frames = 0;
    }
    std::unique_ptr<Segment> old = std::move(current_);
    change_frames_ = laidFrames();
    previous_tail_ = takeUnwritten(std::move(old->held));
    current_ = std::move(next);
    hand_over_ = true;
    if (frame > 0 && old->placed && !old->gone) {
      // The old stream reads on for a while, from where its tail ends: the
      // player may not have moved yet.
      old->trailing = true;
      old->holding = false;
      trail_frames_ = timeline_frames_ + previous_tail_.size() / frame;
      trailing_ = std::move(old);
      trail_until_ = std::chrono::steady_clock::now() + kTrailFor;
    } else {
      retiring = std::move(old);
    }
    read_on_.notify_all();
    if (frame > 0 && current_->first_captured_ns &&
        static_cast<double>(current_->held.size() / frame) >= kSettleSeconds * device_format_.sampleRate) {
      placeCurrent();
    }
  }
  retire(std::move(retiring));
  return true;
}

void AudioRecorder::logPromotion(const Segment& old, const Segment& next, std::optional<std::uint64_t> start) const {
  // Where, against the timeline's end, the new stream's held frames start by
  // its earliest estimate and by its last read, and where the old stream's
  // reads end: a placement that leaves the leg long or short shows which of
  // them disagreed.
  const auto frame = device_format_.bytesPerFrame();
  const double rate = device_format_.sampleRate;
  if (frame == 0 || !(rate > 0) || !first_captured_ns_) return;
  const std::uint64_t laid = timeline_frames_ + unwrittenBytes() / frame;
  const auto against_end = [&](std::uint64_t ns, std::uint64_t less_frames) {
    const double at = (static_cast<double>(ns) - static_cast<double>(*first_captured_ns_)) * rate / 1e9;
    return std::to_string(std::llround(at) - static_cast<std::int64_t>(laid) -
                          static_cast<std::int64_t>(less_frames));
  };
  LogContext context{{"held_frames", std::to_string(next.held.size() / frame)}};
  if (start) context.emplace_back("start_frames", against_end(*start, 0));
  // By its latest reads alone, and how long it has read: a standby opened a
  // few seconds before, on a server slow to hand reads over, has no prompt
  // read to go by.
  if (next.held_start_ns) context.emplace_back("window_start_frames", against_end(*next.held_start_ns, 0));
  if (next.reading_since_ns && next.read_end_ns && *next.read_end_ns > *next.reading_since_ns) {
    context.emplace_back("reading_for_ms", std::to_string((*next.read_end_ns - *next.reading_since_ns) / 1'000'000));
  }
  if (next.read_end_ns) {
    context.emplace_back("read_end_start_frames", against_end(*next.read_end_ns, next.held.size() / frame));
  }
  if (old.read_end_ns) {
    context.emplace_back("previous_read_end_frames", against_end(*old.read_end_ns, old.held.size() / frame));
  }
  KestrixLogging::logger()->info("Promoted the standby of the new output", context);
}

void AudioRecorder::appendFrames(const std::uint8_t* bytes, std::size_t count) {
  const auto frame = device_format_.bytesPerFrame();
  const std::size_t chunk =
      audio_buffer_ ? static_cast<std::size_t>(std::max<std::int64_t>(audio_buffer_->bytesPerChunk(), 1)) : 0;
  if (!follow_default_sink_ || frame == 0 || !(device_format_.sampleRate > 0) ||
      timeline_frames_ * frame < kUnlaggedChunks * chunk) {
    writeFrames(bytes, count);
    return;
  }
  unwritten_.insert(unwritten_.end(), bytes, bytes + count);
  const std::size_t keep = static_cast<std::size_t>(kLookbackSeconds * device_format_.sampleRate) * frame;
  if (unwrittenBytes() <= keep) return;
  const std::size_t out = (unwrittenBytes() - keep) / frame * frame;
  writeFrames(unwrittenFrames(), out);
  unwritten_from_ += out;
  // What is written is dropped from the front once a look-back's worth has
  // gathered, not at every read: the waiting second is not moved in memory
  // fifty times a second.
  if (unwritten_from_ >= keep) dropWritten();
}

void AudioRecorder::dropWritten() {
  unwritten_.erase(unwritten_.begin(), unwritten_.begin() + static_cast<std::ptrdiff_t>(unwritten_from_));
  unwritten_from_ = 0;
}

std::vector<std::uint8_t> AudioRecorder::takeUnwritten(std::vector<std::uint8_t> held) {
  dropWritten();
  std::vector<std::uint8_t> tail = std::move(unwritten_);
  unwritten_.clear();
  tail.insert(tail.end(), held.begin(), held.end());
  return tail;
}

void AudioRecorder::writeFrames(const std::uint8_t* bytes, std::size_t count) {
  // In pieces of at most a chunk, so a long fill never overflows the ring.
  const std::size_t piece =
      audio_buffer_ ? static_cast<std::size_t>(std::max<std::int64_t>(audio_buffer_->bytesPerChunk(), 1)) : count;
  for (std::size_t at = 0; at < count; at += piece) processAudio(bytes + at, std::min(piece, count - at));
}

void AudioRecorder::onDisrupted(Segment& segment) {
  {
    std::lock_guard lock(timeline_mutex_);
    if (segment.gone) return;
    // Whatever it reads from now on comes from another source.
    segment.gone = true;
  }
  read_on_.notify_all();
  std::lock_guard lock(follow_mutex_);
  follow_pending_ = true;
  follow_wake_.notify_all();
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
      std::optional<std::chrono::steady_clock::time_point> trail_until;
      {
        std::lock_guard timeline(timeline_mutex_);
        trail_until = trail_until_;
      }
      const auto woken = [&] { return follow_pending_ || follow_stop_; };
      const auto look_at = std::chrono::steady_clock::now() + kDefaultLookEvery;
      if (!follow_wake_.wait_until(lock, trail_until ? std::min(*trail_until, look_at) : look_at, woken)) {
        const std::uint64_t notices = server_notices_;
        lock.unlock();
        std::optional<std::string> changed;
        if (trail_until && std::chrono::steady_clock::now() >= *trail_until) {
          endTrailing(true);
          // The stream left could not stand by (it ended or broke off).
          if (!follow_failed_) syncStandbys();
        } else if (!follow_failed_) {
          changed = defaultChangedUnannounced();
        }
        lock.lock();
        // A notice that came while the look asked the server was only late
        // for it: the follow is the notice's.
        if (changed && server_notices_ == notices) {
          KestrixLogging::logger()->info("Default output changed with no notice from the server",
                                         LogContext{{"source", *changed}});
          unannounced_at_ = std::chrono::steady_clock::now();
          follow_pending_ = true;
        }
        continue;
      }
      if (follow_stop_) return;
      follow_pending_ = false;
      lock.unlock();
      followDefaultSink();
      if (!follow_failed_) syncStandbys();
      lock.lock();
    }
  });
  auto subscribed = connection_->subscribe_server(
      [this](bool server) {
        if (server) holdForChange();
        std::lock_guard lock(follow_mutex_);
        if (server) ++server_notices_;
        if (server && unannounced_at_) {
          // Whether the server's notice of a change the look found was late
          // or never came.
          const auto late = std::chrono::steady_clock::now() - *unannounced_at_;
          KestrixLogging::logger()->info(
              "Notice of the default output came after the follower found the change",
              LogContext{{"late_ms",
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count())}});
          unannounced_at_.reset();
        }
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

std::expected<std::string, PulseError> AudioRecorder::defaultMonitor(
    std::chrono::steady_clock::time_point deadline) {
  auto defaults = connection_->defaults(deadline);
  if (!defaults || defaults->first.empty()) return std::unexpected(PulseError{PA_ERR_NOENTITY, ""});
  return connection_->sink_monitor(defaults->first, deadline);
}

std::optional<std::string> AudioRecorder::defaultChangedUnannounced() {
  std::string recorded;
  {
    std::lock_guard lock(timeline_mutex_);
    if (!current_ || current_->gone) return std::nullopt;
    recorded = current_->source;
  }
  auto monitor = defaultMonitor(std::chrono::steady_clock::now() + kServerWait);
  if (!monitor || *monitor == recorded) return std::nullopt;
  return *monitor;
}

void AudioRecorder::followDefaultSink() {
  if (follow_failed_) return;
  auto log = KestrixLogging::logger();
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  std::string recorded;
  bool gone = false;
  {
    std::lock_guard lock(timeline_mutex_);
    if (!current_) return;
    recorded = current_->source;
    gone = current_->gone;
  }
  if (gone) {
    // The server moves or ends a stream itself only when its source goes
    // away (the sink unplugged): that is a change of the output like any
    // other. Anyone else moving it breaks the leg. A pinned stream cannot be
    // moved; the server ends it while it takes the sink away, which can
    // still be listed for a moment.
    auto still = connection_->source(recorded, deadline);
    if (connection_->is_pipewire()) {
      const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (still && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        still = connection_->source(recorded, deadline);
      }
    }
    if (still || still.error().code != PA_ERR_NOENTITY) {
      log->error("System audio stream was moved away from the output");
      follow_failed_ = true;
      handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity);
      return;
    }
  }
  auto monitor = defaultMonitor(deadline);
  // When the default output goes away, PipeWire's session manager names the
  // next one a moment later; until then the server names none, or the one
  // that is gone.
  const auto named = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!monitor && monitor.error().code == PA_ERR_NOENTITY && std::chrono::steady_clock::now() < named) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    monitor = defaultMonitor(deadline);
  }
  if (!monitor) {
    // No default output any more: nothing to follow.
    log->error("Default output has no monitor", LogContext{{"status", std::to_string(monitor.error().code)}});
    follow_failed_ = true;
    handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity);
    return;
  }
  if (!gone && *monitor == recorded) {
    log->debug("Default output unchanged", LogContext{{"source", *monitor}});
    releaseHold();
    return;
  }
  log->info("Default output changed; following it", LogContext{{"source", *monitor}});
  std::unique_ptr<PulseRecordStream> keeper = std::move(keeper_);
  if (!promoteStandby(*monitor)) {
    switchTo(*monitor);
  } else {
    // The standby lets its sink sleep; while its sink is the output, a
    // stream that is never read from keeps the sink running, as the first
    // stream did.
    RecordFlags flags;
    flags.pinned = true;
    auto opened = connection_->record(*monitor, device_format_, kKeeperFragmentMs, RecordCallbacks{},
                                      std::chrono::steady_clock::now() + kServerWait, flags);
    if (opened) {
      keeper_ = std::move(*opened);
    } else {
      log->info("Cannot keep the output running", LogContext{{"status", std::to_string(opened.error().code)}});
    }
  }
  if (keeper) keeper->close();
  releaseHold();
}

void AudioRecorder::switchTo(const std::string& monitor, bool same_source) {
  // What the output left before reads on from the end of a tail this switch
  // replaces.
  endTrailing(true);
  {
    std::lock_guard lock(timeline_mutex_);
    current_->holding = true;
  }
  // The new stream reads while the old one still runs, so nothing the old
  // output played before the switch is lost; the old stream's frames from here
  // on are cut where the new stream's first frame lies.
  auto next = openSegment(monitor);
  if (!next) {
    KestrixLogging::logger()->error("Failed to follow the default output",
                                    LogContext{{"status", std::to_string(next.error().code)}});
    follow_failed_ = true;
    handler_->handleFailure(AudioOutputFailure::timelineDiscontinuity);
    std::lock_guard lock(timeline_mutex_);
    current_->holding = false;
    return;
  }
  Segment* old = nullptr;
  {
    std::lock_guard lock(timeline_mutex_);
    old = current_.get();
  }
  old->stream->close();  // no callback of it runs once this returns
  std::unique_ptr<Segment> retired;
  {
    std::lock_guard lock(timeline_mutex_);
    retired = std::move(current_);
    change_frames_ = laidFrames();
    previous_tail_ = retired->placed ? takeUnwritten(std::move(retired->held)) : std::vector<std::uint8_t>{};
    current_ = std::move(*next);
    hand_over_ = !same_source;
    read_on_.notify_all();
    const auto frame = device_format_.bytesPerFrame();
    if (frame > 0 &&
        static_cast<double>(current_->held.size() / frame) >= kSettleSeconds * device_format_.sampleRate) {
      placeCurrent();
    }
  }
}

void AudioRecorder::processAudio(const std::uint8_t* bytes, std::size_t count) {
  if (const auto frame = device_format_.bytesPerFrame(); frame > 0) timeline_frames_ += count / frame;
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
  endTrailing();
  if (current_ && current_->stream) current_->stream->close();
  if (keeper_) keeper_->close();
  {
    std::map<std::string, std::unique_ptr<Segment>> standbys;
    {
      std::lock_guard lock(timeline_mutex_);
      standbys.swap(standbys_);
    }
    for (auto& [name, standby] : standbys) retire(std::move(standby));
  }
  {
    // A stream opened at a switch and still settling goes down with what it
    // read.
    std::lock_guard lock(timeline_mutex_);
    if (current_ && !current_->gone) placeCurrent();
    current_.reset();
    previous_tail_.clear();
    const std::vector<std::uint8_t> rest = takeUnwritten({});
    writeFrames(rest.data(), rest.size());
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

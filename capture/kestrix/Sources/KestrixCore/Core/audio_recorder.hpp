// Records one capture device of the sound server: the record stream's
// fragments go into a ring buffer, leave it as chunks of fixed duration, are
// converted when a target rate is asked for, and reach an AudioOutputHandler.
// Gaps and overflows of the stream, ring overflows and conversion errors are
// reported to the same handler; the recorder itself never stops on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include "Core/audio_buffer.hpp"
#include "Core/audio_format_converter.hpp"
#include "Core/audio_tap_manager.hpp"
#include "Core/kestrix_error.hpp"
#include "Core/pulse_connection.hpp"

namespace kestrix {

using RecorderError = std::variant<KestrixError, AudioConverterError>;
std::string text_form(const RecorderError& error);

class AudioRecorder {
 public:
  static std::expected<std::unique_ptr<AudioRecorder>, RecorderError> create(
      const CaptureDevice& device, std::shared_ptr<AudioOutputHandler> handler,
      std::optional<double> convert_to_sample_rate, double chunk_duration, bool strict_conversion);
  ~AudioRecorder();  // stops a running stream without the final flush

  StreamFormat outputFormat() const { return final_format_; }
  bool isConverting() const { return converter_ != nullptr; }

  // Before startRecording: keep recording the monitor of whatever sink is the
  // server's default. When the default changes (a headset chosen or plugged
  // in), or the recorded sink goes away (unplugged), the new default's monitor
  // takes over, placed on the recording's timeline by capture time: a gap of
  // up to kSwitchGapBound is filled with silence, a larger one (or a stream
  // moved by someone else, or no default output left) is a timeline
  // discontinuity.
  //
  // An idle sink renders far ahead into its monitor the moment a player moves
  // in, and the monitor drops what no reader takes: a reader that arrives
  // after the switch has lost that stretch. So every other sink's monitor has
  // a standby stream, read from the start and opened on every sink that
  // appears, which lets idle sinks suspend; at a switch the new default's
  // standby is already reading and becomes the next segment.
  void followDefaultSinkMonitor(bool follow) { follow_default_sink_ = follow; }
  static constexpr std::uint64_t kSwitchGapBoundNs = 5'000'000'000ULL;

  std::expected<void, KestrixError> startRecording();
  // Returns once the current stream has read what was captured up to `end_ns`
  // (monotonic ns, by the reads' capture-time estimates), at `deadline_ns`,
  // or once the stream is gone; reading goes on meanwhile.
  void awaitCapturedThrough(std::uint64_t end_ns, std::uint64_t deadline_ns);
  // Ends the stream (no callback runs afterwards), then delivers the remaining
  // chunks and the remainder on this thread, then the stream stop.
  void stopRecording();

  // The device format: waits up to 20 checks for the source to exist, then
  // reads its rate (three attempts).
  static std::expected<StreamFormat, KestrixError> getDeviceFormat(PulseConnection& connection,
                                                                   const CaptureDevice& device);
  static void logFormatInfo(const StreamFormat& format);

 private:
  // One record stream and what it delivered. The recording's timeline is a
  // count of device frames; the first stream starts it, and each stream opened
  // at an output switch is placed on it by the capture time of its first frame.
  struct Segment {
    std::string source;  // the monitor it was opened on
    std::unique_ptr<PulseRecordStream> stream;
    // Each read gives an estimate of when the stream's first frame was
    // captured that is late by however long the server took to hand it over,
    // never early, so the earliest is kept.
    std::optional<std::uint64_t> first_captured_ns;
    std::uint64_t received_frames = 0;
    // When the last frame of its latest read was captured, by that read alone.
    std::optional<std::uint64_t> read_end_ns;
    bool first = false;    // the recording's first stream: its estimate times the timeline
    bool placed = false;   // its frames go straight onto the timeline
    bool holding = false;  // a switch is under way: its frames wait in `held`
    bool gone = false;     // moved away, failed or ended: what it reads is not ours
    bool trailing = false; // the output just left: its reads are laid over the timeline
    std::vector<std::uint8_t> held;
    // A standby keeps only its last reads, unless `retain` (an output change
    // is being looked at), and times the first of them by `held_start_ns`.
    bool standby = false;
    bool retain = false;
    bool lets_suspend = false;  // opened not to keep its sink running
    bool asleep = false;        // its sink suspended and has not woken since
    std::optional<std::uint64_t> held_start_ns;
    // The earliest estimate of the windows before the last trim, moved to the
    // start of what was kept: the current window alone may hold only a read
    // or two. `kept_since_ns`: when the window it came from was trimmed.
    std::optional<std::uint64_t> kept_start_ns;
    std::optional<std::uint64_t> kept_since_ns;
    // When its first read was captured, by that read: how long it has read.
    std::optional<std::uint64_t> reading_since_ns;
  };

  AudioRecorder() = default;
  std::expected<std::unique_ptr<Segment>, PulseError> openSegment(const std::string& source,
                                                                  bool standby = false);
  void onStandbyData(Segment& segment, const std::uint8_t* bytes, std::size_t count, std::uint64_t captured_ns);
  // timeline_mutex_ held.
  void logPromotion(const Segment& old, const Segment& next, std::optional<std::uint64_t> start) const;
  // On the main loop's thread, as the server reports a change: whatever the
  // current stream reads from here on waits until the follower has looked.
  void holdForChange();
  // No switch after all: the held frames go onto the timeline.
  void releaseHold();
  // Opens standbys on the sinks that have none and drops those that ended.
  void syncStandbys();
  // Makes the standby on `monitor` the current segment; false when there is
  // none that still reads.
  bool promoteStandby(const std::string& monitor);
  void retire(std::unique_ptr<Segment> old);
  void onData(Segment& segment, const std::uint8_t* bytes, std::size_t count, std::uint64_t captured_ns);
  void onDisrupted(Segment& segment);
  // Places the current segment's held frames on the timeline (timeline_mutex_).
  void placeCurrent();
  // Lays device frames onto the timeline; while following the output, the
  // latest of them wait in `unwritten_` first.
  void appendFrames(const std::uint8_t* bytes, std::size_t count);
  // The waiting frames, followed by `held`; none wait any more.
  std::vector<std::uint8_t> takeUnwritten(std::vector<std::uint8_t> held);
  // Drops the frames of `unwritten_` already written.
  void dropWritten();
  std::uint8_t* unwrittenFrames() { return unwritten_.data() + unwritten_from_; }
  std::size_t unwrittenBytes() const { return unwritten_.size() - unwritten_from_; }
  // Appends device frames to the ring and hands on every whole chunk.
  void writeFrames(const std::uint8_t* bytes, std::size_t count);
  void processAudio(const std::uint8_t* bytes, std::size_t count);
  void emit(const std::uint8_t* bytes, std::int64_t count);
  void processAudioBuffer();
  void processChunk(const std::uint8_t* bytes, std::int64_t count, bool end_of_input);
  void startFollowing();
  void stopFollowing();
  void followDefaultSink();
  // The monitor of the output the server names the default; "no such
  // entity" while it names none.
  std::expected<std::string, PulseError> defaultMonitor(std::chrono::steady_clock::time_point deadline);
  // Follower thread, between notices: the default output's monitor when it
  // is another than the one recorded, though the server said nothing.
  std::optional<std::string> defaultChangedUnannounced();
  void switchTo(const std::string& monitor, bool same_source = false);
  // Lays the current segment's frames onto the timeline, where an output
  // change is under way the old output's frames in their place up to the
  // handover (timeline_mutex_ held).
  void layCurrent(const std::uint8_t* bytes, std::size_t count);
  // Where the next frame laid onto the timeline lies.
  std::uint64_t laidFrames() const;
  // The reads of the stream of the output just left (timeline_mutex_ held).
  void onTrailingData(const std::uint8_t* bytes, std::size_t count);
  // Ends the stream of the output just left, if it still reads; with
  // `stand_by`, where it can, it becomes that output's standby instead.
  void endTrailing(bool stand_by = false);

  CaptureDevice device_;
  std::unique_ptr<PulseConnection> connection_;
  StreamFormat device_format_;
  StreamFormat final_format_;
  std::unique_ptr<AudioBuffer> audio_buffer_;
  std::shared_ptr<AudioOutputHandler> handler_;
  std::unique_ptr<AudioFormatConverter> converter_;
  bool strict_ = true;

  // Guards the segments and the timeline: data arrives on the sound server's
  // thread, switches run on the follower, the final flush on the stopping
  // thread.
  std::mutex timeline_mutex_;
  std::condition_variable read_on_;  // timeline_mutex_: the current stream read more or was replaced
  std::unique_ptr<Segment> current_;
  // The frames the previous segment delivered after its switch began, laid
  // down up to where the current segment starts when that is placed.
  std::vector<std::uint8_t> previous_tail_;
  // At a switch between two sinks the old stream's tail (and its trail) and
  // the new stream overlap on the timeline. Each frame is taken from one of
  // them, never from both: the old output's up to the handover, the new
  // one's from there on. The handover is where the new output is first
  // heard, which is where the player that follows the default moved in; a
  // player left on the old output is not heard past it. When the new output
  // already plays at its first frame, nothing shows the move, and the
  // handover is where the change was announced. The old output's frames are
  // used until they run out.
  struct Handover {
    bool active = false;
    std::uint64_t from = 0;        // timeline position of old[0]
    std::vector<std::uint8_t> old;  // the old output's frames from `from` on, beyond those laid
    std::uint64_t new_from = 0;    // where the new stream's first frame lies
    std::uint64_t change = 0;      // where the old stream's reads stood when the change was announced
    std::optional<std::uint64_t> at;  // where the new output takes over, once heard
  };
  Handover handover_;
  bool hand_over_ = false;  // the current segment's placement starts a handover from the tail
  // Where the old stream's reads stood when the change was announced, for
  // the next placement.
  std::uint64_t change_frames_ = 0;
  std::map<std::string, std::unique_ptr<Segment>> standbys_;  // by monitor source
  // The stream of the output just left, read on until `trail_until_`; its
  // next frame lies at `trail_frames_` on the timeline.
  std::unique_ptr<Segment> trailing_;
  std::uint64_t trail_frames_ = 0;
  std::optional<std::chrono::steady_clock::time_point> trail_until_;
  // Keeps the current output running when its stream is a standby that lets
  // it sleep; follower only.
  std::unique_ptr<PulseRecordStream> keeper_;
  // Output frames are timed from the capture time of the first stream's first
  // frame.
  std::optional<std::uint64_t> first_captured_ns_;
  std::uint64_t timeline_frames_ = 0;  // device frames written, silence included
  // The current stream's latest frames, laid down but not written yet: they
  // lead the tail an output switch lays over the next stream.
  std::vector<std::uint8_t> unwritten_;
  std::size_t unwritten_from_ = 0;  // bytes at its front already written
  std::uint64_t emitted_frames_ = 0;

  // The default-sink follower: the server's change notices (main loop thread)
  // wake a thread of its own, which asks the server and switches streams.
  bool follow_default_sink_ = false;
  std::thread follower_;
  std::mutex follow_mutex_;
  std::condition_variable follow_wake_;
  bool follow_pending_ = false;  // follow_mutex_
  bool follow_stop_ = false;     // follow_mutex_
  std::uint64_t server_notices_ = 0;  // follow_mutex_: notices of a change received
  // follow_mutex_: when the follower last found a change the server had not
  // announced, until its notice comes.
  std::optional<std::chrono::steady_clock::time_point> unannounced_at_;
  bool follow_failed_ = false;   // follower only: the leg has failed; nothing more to follow
};

}  // namespace kestrix

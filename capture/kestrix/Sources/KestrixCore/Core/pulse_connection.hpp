// The sound-server layer of the capture package: one connection to a
// PulseAudio-compatible server (PulseAudio itself, or PipeWire's pulse server)
// on its own threaded main loop, the lookups the legs need, and record streams
// whose data arrives on the main loop's thread. The server is never spawned,
// and every wait on it ends at the caller's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/audio_format.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace kestrix {

using PulseDeadline = std::chrono::steady_clock::time_point;

struct PulseError {
  int code = 0;        // PA_ERR_*; PA_ERR_TIMEOUT when the deadline passed
  std::string text;    // the library's text for the code
};

struct SourceDescription {
  std::string name;
  std::uint32_t index = 0;
  double sampleRate = 0;
  std::uint32_t channels = 0;
};

// What a record stream reports. Every callback runs on the main loop's thread.
struct RecordCallbacks {
  // `captured_ns`: when the first of the bytes was captured (monotonic ns),
  // from the stream's latency at the read index.
  std::function<void(const std::uint8_t* bytes, std::size_t count, std::uint64_t captured_ns)> data;
  std::function<void()> hole;        // the server skipped audio
  std::function<void()> overflow;    // the server dropped audio we did not read in time
  std::function<void(const char* what)> disrupted;  // moved, suspended, failed or ended
  std::function<void()> resumed;     // the source woke from a suspension
};

class PulseRecordStream;

struct RecordFlags {
  bool pinned = false;       // the server may not move the stream (it ends with its source)
  bool let_suspend = false;  // the stream does not keep an idle source running
};

class PulseConnection {
 public:
  // Connects as `client_name`; fails at the deadline or when the server refuses.
  static std::expected<std::unique_ptr<PulseConnection>, PulseError> connect(const std::string& client_name,
                                                                              PulseDeadline deadline);
  ~PulseConnection();  // closes any stream first; must not run on the main loop's thread
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // The names of the default sink and the default source.
  std::expected<std::pair<std::string, std::string>, PulseError> defaults(PulseDeadline deadline);
  // The monitor source of a sink.
  std::expected<std::string, PulseError> sink_monitor(const std::string& sink, PulseDeadline deadline);
  std::expected<SourceDescription, PulseError> source(const std::string& name, PulseDeadline deadline);

  // Calls `on_change` (on the main loop's thread) after every change of the
  // server's settings, the default sink and source among them, with `server`
  // true, and after every sink that comes or goes, with `server` false.
  // Replaces any earlier subscription; an empty function ends it.
  std::expected<void, PulseError> subscribe_server(std::function<void(bool server)> on_change,
                                                   PulseDeadline deadline);
  // The monitor sources of every sink.
  std::expected<std::vector<std::string>, PulseError> sink_monitors(PulseDeadline deadline);
  // Moves a record stream of this connection to `source`. The stream does not
  // report this move of its own as a disruption.
  std::expected<void, PulseError> move_record(PulseRecordStream& stream, const std::string& source,
                                              PulseDeadline deadline);

  // True for PipeWire's pulse server, whose session manager moves record
  // streams on its own when the default output changes.
  bool is_pipewire() const { return pipewire_; }

  // Opens a record stream of 32-bit float samples in `format` on `source` and
  // waits until it runs. Fragments of about `fragment_ms` milliseconds.
  std::expected<std::unique_ptr<PulseRecordStream>, PulseError> record(const std::string& source,
                                                                         const StreamFormat& format,
                                                                         unsigned fragment_ms,
                                                                         RecordCallbacks callbacks,
                                                                         PulseDeadline deadline,
                                                                         RecordFlags flags = {});

 private:
  friend class PulseRecordStream;
  PulseConnection() = default;
  // Waits (main loop locked) until `done` holds or the deadline passes.
  bool wait_locked(const std::function<bool()>& done, PulseDeadline deadline);

  static void on_subscription(pa_context* c, int event, std::uint32_t index, void* self);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void(bool)> on_server_change_;  // main loop's thread, under its lock
  bool pipewire_ = false;
};

class PulseRecordStream {
 public:
  ~PulseRecordStream();  // close()
  // Disconnects; no callback runs once it returns. Not on the main loop's thread.
  void close();
  // The name of the source the stream records now; empty once closed.
  std::string device_name();

 private:
  friend class PulseConnection;
  static void on_read(pa_stream* s, std::size_t n, void* self);
  static void on_state(pa_stream* s, void* self);
  static void on_overflow(pa_stream* s, void* self);
  static void on_moved(pa_stream* s, void* self);
  static void on_suspended(pa_stream* s, void* self);

  PulseConnection* connection_ = nullptr;
  pa_stream* stream_ = nullptr;
  RecordCallbacks callbacks_;
  bool running_ = false;  // READY was reached; later state changes are disruptions
  std::string moving_to_;  // the source of a move of our own in progress
};

// The library's text for an error code.
std::string pulse_error_text(int code);

}  // namespace kestrix

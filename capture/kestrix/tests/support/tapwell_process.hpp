// Test helper: starts a capture helper binary with real pipes on the four
// inherited descriptors and reads its "capture-event/1" lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/process_fixture.hpp"
#include "json.hpp"

namespace kestrix::testing {

struct TapwellLaunch {
  std::string binary;
  bool sitting = false;            // --sitting-audio-fd instead of --capture-dir-fd
  std::string capture_dir;         // meeting mode: opened read-only as a directory
  std::vector<std::string> env;    // "NAME=value" added to the environment
  std::string stderr_path;         // where standard error goes (empty: /dev/null)
};

class TapwellProcess {
 public:
  explicit TapwellProcess(const TapwellLaunch& launch);
  ~TapwellProcess();
  TapwellProcess(const TapwellProcess&) = delete;
  TapwellProcess& operator=(const TapwellProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Writes control bytes.
  bool send(std::string_view bytes);
  // Closes the parent's ends of the liveness, control, event or audio pipes.
  void close_liveness();
  void close_control();
  void close_events();
  void close_audio();
  // The read end of the setup-recording stream (sitting mode).
  int audio_fd() const { return audio_r_; }

  // The next event line, parsed, or none when none arrives in time.
  std::optional<session_core::json::Json> next_event(std::chrono::milliseconds timeout);
  // The raw bytes of the next line (with its newline).
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Reads events until one named `name` arrives; none on timeout or end of file.
  std::optional<session_core::json::Json> wait_event(const std::string& name, std::chrono::milliseconds timeout);
  // The exit status, or none when the process still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int control_w_ = -1;
  int event_r_ = -1;
  int liveness_w_ = -1;
  int audio_r_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// The 16-bit samples of a WAV file written by the helper, after checking its
// 44-byte header; none when the header is not the helper's.
std::optional<std::vector<std::int16_t>> read_helper_wav(const std::string& path);

// A scratch directory holding the private (0700) capture directory a helper
// records into, as the application hands it over.
struct CaptureScratch {
  capture_common::testing::TempDir dir;
  std::string capture;  // <dir>/capture

  static std::optional<CaptureScratch> create(const std::string& prefix);
  // The names in the capture directory, sorted.
  std::vector<std::string> entries() const;
};

}  // namespace kestrix::testing

namespace kestrix::testing {
// Power of one frequency in 16 kHz samples (Goertzel), normalised per sample.
double tone_power(const std::vector<std::int16_t>& samples, double hz, double rate = 16000.0);
}  // namespace kestrix::testing

// Whether this user may record from the sound server: the microphone (the
// server's default source) and the system audio (the monitor of the default
// sink).
//
// Linux has no permission prompt for audio capture. The only honest answer to
// "may we record?" is to ask the sound server to open a record stream and see
// whether it agrees, so checking and requesting are the same operation. Every
// wait is bounded by the caller's deadline; the check never blocks past it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace capture_common {

using Deadline = std::chrono::steady_clock::time_point;

enum class AccessState {
  Granted,  // a record stream was opened on the device
  Denied,   // the server answered, but refused the stream or has no such device
  NoServer, // no sound server could be reached before the deadline
};

struct StreamAccess {
  AccessState state = AccessState::NoServer;
  int error = 0;       // the libpulse error code (PA_ERR_*); 0 when granted
  std::string device;  // the source the check opened or tried; empty when unknown
  std::string detail;  // a human-readable cause; empty when granted
};

// The permission words of the "pryline/1" record, shared by every program that
// writes one, so that all of them describe the same server answer alike.
// Granted -> "authorized", Denied -> "denied", NoServer -> "unknown".
std::string_view microphone_word(const StreamAccess& access);
// Granted -> "authorized"; anything else -> "unavailable".
std::string_view system_audio_word(const StreamAccess& access);

// The seam: one libpulse implementation, fakes in tests.
class SoundServerAccess {
 public:
  virtual ~SoundServerAccess() = default;
  // The default source of the server.
  virtual StreamAccess check_microphone(Deadline deadline) const = 0;
  // The monitor source of the server's default sink.
  virtual StreamAccess check_system_audio(Deadline deadline) const = 0;
};

// Talks to a PulseAudio-compatible server through libpulse. With no server
// given, libpulse picks it as it always does (PULSE_SERVER in the environment,
// then the per-user socket). Never spawns a server. Each check makes its own
// connection, so the object may be shared between threads.
class PulseSoundServerAccess final : public SoundServerAccess {
 public:
  explicit PulseSoundServerAccess(std::optional<std::string> server = std::nullopt);
  StreamAccess check_microphone(Deadline deadline) const override;
  StreamAccess check_system_audio(Deadline deadline) const override;

 private:
  std::optional<std::string> server_;
};

// Answers fixed values; for tests of the programs that use the seam.
class FixedSoundServerAccess final : public SoundServerAccess {
 public:
  FixedSoundServerAccess(StreamAccess microphone, StreamAccess system_audio)
      : microphone_(std::move(microphone)), system_audio_(std::move(system_audio)) {}
  StreamAccess check_microphone(Deadline) const override { return microphone_; }
  StreamAccess check_system_audio(Deadline) const override { return system_audio_; }

 private:
  StreamAccess microphone_;
  StreamAccess system_audio_;
};

}  // namespace capture_common

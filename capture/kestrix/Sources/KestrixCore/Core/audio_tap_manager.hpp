// Turns "the sound every process sends to the output" into a capture device
// the recorder can read. The sound server already offers exactly that: the
// monitor source of the default sink, which carries the mix of every stream
// playing there. Setting up the tap resolves that monitor (and checks that the
// server lets us see it); the recorder asks the server for one channel when
// the configuration wants a mono mix-down.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "Core/kestrix_error.hpp"

namespace kestrix {

enum class TapMuteBehavior { unmuted, muted };
std::string_view raw_value(TapMuteBehavior behavior);             // "unmuted", "muted"
std::string_view description(TapMuteBehavior behavior);           // "Don't mute processes (default)", ...
std::optional<TapMuteBehavior> tap_mute_behavior_from(std::string_view raw);

struct TapConfiguration {
  std::vector<std::int32_t> processes;
  TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
  bool isExclusive = true;
  bool isMono = true;
};

// The device a recorder reads: a source of the sound server.
struct CaptureDevice {
  std::string source;
  std::uint32_t index = 0;
  std::uint32_t channels = 0;  // channels to ask for; 0 keeps the source's own
};

class AudioTapManager {
 public:
  AudioTapManager() = default;
  ~AudioTapManager() { teardown(); }
  AudioTapManager(const AudioTapManager&) = delete;
  AudioTapManager& operator=(const AudioTapManager&) = delete;

  // Resolves the default sink's monitor. Only what the server can express is
  // accepted: the whole output (no process list, exclusive) left audible.
  std::expected<void, KestrixError> setupAudioTap(const TapConfiguration& configuration);
  std::optional<CaptureDevice> getDeviceID() const { return device_; }
  void teardown();

 private:
  bool tap_ = false;
  std::optional<CaptureDevice> device_;
};

}  // namespace kestrix

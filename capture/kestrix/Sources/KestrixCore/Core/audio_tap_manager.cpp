/*
 * Checks a tap configuration against what the sound server can do, then opens a connection that
 * lasts only for the call and resolves the default sink's monitor source. That monitor is stored
 * as the capture device, with one channel asked for when the configuration wants mono.
 * setupAudioTap either leaves device_ set or returns a KestrixError whose kind names the stage
 * that failed. teardown clears the tap flag and the device, and the destructor calls it.
 */
#include "Core/audio_tap_manager.hpp"

#include <pulse/def.h>

#include "Core/pulse_connection.hpp"
#include "Utils/kestrix_logging.hpp"

namespace kestrix {
namespace {
// Bounds the connection handshake and, separately, the lookups that follow. Each deadline is taken
// from its own now(), so a whole setup can take up to about twice this.
constexpr auto kServerWait = std::chrono::seconds(5);
}

// Any value other than unmuted prints as "muted"; tap_mute_behavior_from maps both strings back
// exactly.
std::string_view raw_value(TapMuteBehavior b) { return b == TapMuteBehavior::unmuted ? "unmuted" : "muted"; }
std::string_view description(TapMuteBehavior b) {
  return b == TapMuteBehavior::unmuted ? "Don't mute processes (default)" : "Mute processes being tapped";
}
// Case-sensitive exact match; any other text gives nullopt.
std::optional<TapMuteBehavior> tap_mute_behavior_from(std::string_view raw) {
  if (raw == "unmuted") return TapMuteBehavior::unmuted;
  if (raw == "muted") return TapMuteBehavior::muted;
  return std::nullopt;
}

// Rejects in order: first a non-empty process list (pidTranslationFailed, carrying the pids), then
// muting or a non-exclusive tap (setupFailed). The server is only contacted after both checks
// pass, so an unsupported configuration never opens a connection.
std::expected<void, KestrixError> AudioTapManager::setupAudioTap(const TapConfiguration& configuration) {
  auto log = KestrixLogging::logger();
  log->debug("Setting up audio tap manager");
  log->debug("Creating tap description");
  // The server taps whole sinks: a list of processes (to take or to leave out)
  // cannot be honoured, and neither can silencing what is tapped.
  if (!configuration.processes.empty()) {
    return std::unexpected(KestrixError{KestrixError::Kind::pidTranslationFailed, 0, configuration.processes, {}});
  }
  // Always the empty list, since any process list was rejected above.
  std::string processes = "[]";
  log->debug("Tap description configured",
             LogContext{{"name", "kestrix-tap"},
                        {"processes", processes},
                        {"mute", std::string(raw_value(configuration.muteBehavior))},
                        {"mono", configuration.isMono ? "true" : "false"},
                        {"exclusive", configuration.isExclusive ? "true" : "false"}});
  // Example: muted with exclusive true, or unmuted with exclusive false, both end here with
  // setupFailed and status 0.
  if (configuration.muteBehavior != TapMuteBehavior::unmuted || !configuration.isExclusive) {
    return std::unexpected(KestrixError{KestrixError::Kind::setupFailed, 0, {}, {}});
  }
  log->debug("Creating tap");
  // The connection is a local, so it is released when this method returns; only the source's name
  // and index outlive it.
  auto connection = PulseConnection::connect("kestrix-tap", std::chrono::steady_clock::now() + kServerWait);
  // The status is 0 on success, otherwise the server's error code.
  log->debug("AudioHardwareCreateProcessTap completed",
             LogContext{{"status", std::to_string(connection ? 0 : connection.error().code)}});
  if (!connection) {
    log->error("Failed to create audio tap", LogContext{{"status", std::to_string(connection.error().code)}});
    return std::unexpected(KestrixError{KestrixError::Kind::tapCreationFailed, connection.error().code, {}, {}});
  }
  // Set as soon as the server answers, even if a later step fails; only teardown resets it.
  tap_ = true;
  auto deadline = std::chrono::steady_clock::now() + kServerWait;
  // Every failure after connecting is reported as aggregateDeviceCreationFailed with the server's
  // error code as status.
  auto fail_device = [&](int code) {
    log->error("Failed to create aggregate device", LogContext{{"status", std::to_string(code)}});
    return std::unexpected(KestrixError{KestrixError::Kind::aggregateDeviceCreationFailed, code, {}, {}});
  };
  auto defaults = (*connection)->defaults(deadline);
  if (!defaults) return fail_device(defaults.error().code);
  // A server without a default sink reports an empty name, which is turned into the no-entity code
  // rather than looked up.
  if (defaults->first.empty()) return fail_device(PA_ERR_NOENTITY);
  auto monitor = (*connection)->sink_monitor(defaults->first, deadline);
  if (!monitor) return fail_device(monitor.error().code);
  auto source = (*connection)->source(*monitor, deadline);
  if (!source) return fail_device(source.error().code);
  log->debug("Tap format retrieved", LogContext{{"channels", std::to_string(source->channels)},
                                                {"sample_rate", std::to_string(static_cast<long>(source->sampleRate))}});
  // A channels value of 1 asks the recorder for a mono mix-down, and 0 keeps the monitor's own
  // channel count. The index is the server's source index.
  device_ = CaptureDevice{source->name, source->index, configuration.isMono ? 1u : 0u};
  log->debug("Audio tap manager setup complete");
  return {};
}

// Resets state only: setup kept no server resources, because its connection was released when it
// returned.
void AudioTapManager::teardown() {
  KestrixLogging::logger()->debug("Cleaning up audio tap manager");
  tap_ = false;
  device_.reset();
}

}  // namespace kestrix

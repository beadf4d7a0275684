/*
 * Wires the real sources into a RunConfig: each factory call makes a fresh microphone or system
 * source, and each preflight opens its own sound-server access for that run alone.
 */
#include "TapwellCLI/sound_server_sources.hpp"

#include "TapwellCLI/microphone_source.hpp"
#include "TapwellCLI/permission_preflight.hpp"
#include "TapwellCLI/system_source.hpp"

namespace tapwell {

RunConfig sound_server_config() {
  RunConfig config;
  config.sources.microphone = [] { return MicrophoneMeetingAudioSource::create(); };
  config.sources.system = [] { return std::make_shared<SystemMeetingAudioSource>(); };
  config.preflight = [](PermissionPreflightMode mode) {
    capture_common::PulseSoundServerAccess access;
    return runPermissionPreflight(mode, access);
  };
  return config;
}

}  // namespace tapwell

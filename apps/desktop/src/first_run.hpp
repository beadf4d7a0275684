// First-run permissions: the microphone and system-audio permissions as the
// verified permission requester reports them (`tapwell --permission-preflight
// <mode>` for an internal-alpha runtime, `pryline <mode>` otherwise), and the
// last observation, remembered in memory for the life of the process.
//
// The requester runs with a bound on its life (150 s, longer than the
// helpers' own 120 s prompt limit) and on its output (65536 bytes): a helper
// that hangs or floods ends as "probe unavailable" instead of blocking its
// task for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command_handlers.hpp"
#include "json.hpp"
#include "role_mutex.hpp"

namespace desktop {

class ApplicationState;
struct StorageContext;

namespace first_run {

enum class MicrophonePermission : std::uint8_t { Authorized, Denied, Restricted, NotDetermined, Unmeasured, Unknown };
enum class SystemAudioPermission : std::uint8_t { Authorized, Unavailable, Unsupported, Unmeasured, Unknown };
std::string_view text(MicrophonePermission value);
std::string_view text(SystemAudioPermission value);

// The answer of all three commands.
struct FirstRunPermissions {
  MicrophonePermission microphone = MicrophonePermission::Unknown;
  SystemAudioPermission system_audio = SystemAudioPermission::Unknown;
  bool probe_unavailable = true;
  bool prompted = false;

  // {microphone, systemAudio, probeUnavailable, prompted}
  session_core::json::Json to_json() const;
  static FirstRunPermissions unavailable() { return {}; }
  friend bool operator==(const FirstRunPermissions&, const FirstRunPermissions&) = default;
};

inline constexpr std::chrono::seconds kRequesterBound{150};
inline constexpr std::size_t kRequesterOutputMaxBytes = 65536;

// Runs the verified requester of the manifest at `manifest_path` in `mode`
// ("status", "request-microphone", "request-system-audio") and returns its
// "pryline/1" record, or none (manifest or helper not verified, start
// failure, non-zero exit or signal, bound reached, output too long, not JSON,
// wrong schema).
std::optional<session_core::json::Json> run_permission_requester(
    const std::filesystem::path& manifest_path, std::string_view mode,
    std::chrono::milliseconds bound = kRequesterBound);

// The three steps, from the record of their mode.
FirstRunPermissions permissions_status(const std::filesystem::path& manifest_path);
FirstRunPermissions request_microphone(const std::filesystem::path& manifest_path);
FirstRunPermissions request_system_audio(const std::filesystem::path& manifest_path);

// The interpretation of a record (none: probe unavailable), per mode.
FirstRunPermissions interpret_status(const std::optional<session_core::json::Json>& record);
FirstRunPermissions interpret_request_microphone(const std::optional<session_core::json::Json>& record);
FirstRunPermissions interpret_request_system_audio(const std::optional<session_core::json::Json>& record);

// The remembered observation ("permission observation lock").
using PermissionObservation = RoleMutex<std::optional<FirstRunPermissions>>;

// Merges `observation` into the remembered one and returns the result: an
// unavailable probe is returned as it is and not remembered; "unmeasured"
// values take the remembered ones. A poisoned lock panics.
FirstRunPermissions remember_permissions(PermissionObservation& memory, FirstRunPermissions observation);

// The process's remembered observation.
PermissionObservation& process_permission_observation();

}  // namespace first_run

// The current storage context's runtime manifest path; none without a
// context or when its lock is poisoned.
std::optional<std::filesystem::path> first_run_manifest_path(ApplicationState& state);

// The three command handlers (asynchronous; they never refuse).
HandlerResult first_run_permissions_command(const Injected& injected, const NoArgs& args);
HandlerResult first_run_request_microphone_command(const Injected& injected, const NoArgs& args);
HandlerResult first_run_request_system_audio_command(const Injected& injected, const NoArgs& args);

}  // namespace desktop

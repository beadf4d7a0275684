/*
 * Builds the permission record for one mode and writes it as one compact JSON line. status and
 * request-microphone ask the sound server about the microphone, request-system-audio asks about
 * the system audio, and all checks share a deadline taken when the run begins.
 */
#include "TapwellCLI/permission_preflight.hpp"

#include "fsx.hpp"

namespace tapwell {

using session_core::json::Json;

std::expected<void, kestrix::TapwellFault> emitPermissionResult(Json record, int fd) {
  const kestrix::TapwellFault encode_failed{"permission_preflight_encode_failed", std::nullopt,
                                            "could not encode the capture permission result"};
  // Only an object can take the schema key, so anything else counts as an encode failure.
  if (!record.is_object()) return std::unexpected(encode_failed);
  // This overwrites any "schema" the caller already set.
  record["schema"] = std::string(permissionSchema);
  session_core::json::WriteOptions options;
  options.pretty = false;
  options.sort_keys = true;
  options.escape_solidus = true;
  options.final_newline = true;
  auto text = session_core::json::write(record, options);
  if (!text) return std::unexpected(encode_failed);
  // A closed standard output loses the record; the parent sees no line.
  (void)session_core::fsx::write_all(fd, *text);
  return {};
}

std::expected<void, kestrix::TapwellFault> runPermissionPreflight(PermissionPreflightMode mode,
                                                                  const capture_common::SoundServerAccess& access,
                                                                  int fd) {
  // The deadline is taken once, so all the checks of a run share the ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + kPreflightBound;
  Json record = Json::object();
  record["action"] = std::string(preflight_mode_word(mode));
  switch (mode) {
    case PermissionPreflightMode::status:
      record["microphone"] = std::string(capture_common::microphone_word(access.check_microphone(deadline)));
      // status leaves the system audio unasked and says so in the record.
      record["system_audio"] = "unmeasured";
      record["system_audio_detail"] = "run request-system-audio; setup uses the real capture helper";
      break;
    case PermissionPreflightMode::requestMicrophone:
      record["microphone"] = std::string(capture_common::microphone_word(access.check_microphone(deadline)));
      record["prompted"] = false;
      break;
    case PermissionPreflightMode::requestSystemAudio:
      record["system_audio"] = std::string(capture_common::system_audio_word(access.check_system_audio(deadline)));
      break;
  }
  return emitPermissionResult(std::move(record), fd);
}

}  // namespace tapwell

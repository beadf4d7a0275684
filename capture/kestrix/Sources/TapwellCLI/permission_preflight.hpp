// The permission preflight: one "pryline/1" record on standard output.
//
// Linux has no capture-permission prompt. What the record reports is what the
// sound server answers when asked to open each record stream: the default
// source for the microphone, the default sink's monitor for the system audio.
// So "request-microphone" never prompts ("prompted" is always false), and
// "unsupported" is never the system-audio answer.
#pragma once

#include <chrono>
#include <expected>

#include "Core/capture_types.hpp"
#include "TapwellCLI/options.hpp"
#include "common/sound_server_access.hpp"
#include "json.hpp"

namespace tapwell {

// How long each question to the sound server may take.
inline constexpr std::chrono::seconds kPreflightBound{10};

// Writes the record with "schema" set, keys sorted, compact, "/" escaped, and
// one newline; "permission_preflight_encode_failed" when it cannot be encoded.
std::expected<void, kestrix::TapwellFault> emitPermissionResult(session_core::json::Json record, int fd = 1);

std::expected<void, kestrix::TapwellFault> runPermissionPreflight(PermissionPreflightMode mode,
                                                                  const capture_common::SoundServerAccess& access,
                                                                  int fd = 1);

}  // namespace tapwell

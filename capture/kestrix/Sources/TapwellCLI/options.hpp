// The capture helper's command line: a permission preflight with its mode
// word, or four inherited descriptors for one of the two recording modes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Core/capture_types.hpp"

namespace tapwell {

// The sample rate of every leg, in hertz.
inline constexpr double captureRate = 16000.0;
// The schema of the permission record printed by the preflight.
inline constexpr std::string_view permissionSchema = "pryline/1";

enum class PermissionPreflightMode { status, requestMicrophone, requestSystemAudio };
// "status", "request-microphone", "request-system-audio".
std::string_view preflight_mode_word(PermissionPreflightMode mode);
std::optional<PermissionPreflightMode> preflight_mode_from_word(std::string_view word);

enum class RunMode { meeting, sitting };

struct Options {
  std::int32_t captureFD = -1;
  RunMode mode = RunMode::meeting;
  std::int32_t controlFD = -1;
  std::int32_t eventFD = -1;
  std::int32_t livenessFD = -1;

  // Every failure is "invalid_arguments" with the detail naming the rule broken.
  static std::expected<Options, kestrix::TapwellFault> parse(std::span<const std::string> args);
};

// An optional sign and at least one digit, within the signed 32-bit range.
std::optional<std::int32_t> parse_int32(std::string_view text);

}  // namespace tapwell

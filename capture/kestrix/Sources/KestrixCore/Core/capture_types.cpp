/*
 * Converts the capture enums to their text forms and back, and builds the JSON objects for faults
 * and receipts.
 */
#include "Core/capture_types.hpp"

namespace kestrix {

// Any value that is not mic prints as "system".
std::string_view leg_name(TapwellLeg leg) {
  return leg == TapwellLeg::mic ? "mic" : "system";
}

std::optional<TapwellLeg> leg_from_string(std::string_view text) {
  if (text == "mic") return TapwellLeg::mic;
  if (text == "system") return TapwellLeg::system;
  return std::nullopt;
}

// The "leg" key is left out, not written as null, when the fault belongs to the whole recording.
session_core::json::Json TapwellFault::to_json() const {
  session_core::json::Json j = session_core::json::Json::object();
  j["code"] = code;
  if (leg) j["leg"] = std::string(leg_name(*leg));
  j["detail"] = detail;
  return j;
}

session_core::json::Json TapwellReceipt::to_json() const {
  session_core::json::Json j = session_core::json::Json::object();
  j["micSamples"] = micSamples;
  j["systemSamples"] = systemSamples;
  return j;
}

// The fallback after the switch is reached only for a value outside the enumerators, such as one
// cast from an out-of-range integer.
std::string_view state_name(TapwellState state) {
  switch (state) {
    case TapwellState::paused: return "paused";
    case TapwellState::arming: return "arming";
    case TapwellState::recording: return "recording";
    case TapwellState::suspending: return "suspending";
    case TapwellState::suspended: return "suspended";
    case TapwellState::resuming: return "resuming";
    case TapwellState::stopping: return "stopping";
    case TapwellState::terminal: return "terminal";
  }
  return "unknown";
}

}  // namespace kestrix

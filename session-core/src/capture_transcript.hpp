// The turn rules of a stored "capture-transcript/1" document, shared by every
// reader of one (the library scan and the desktop's transcript projection), so
// that what one accepts as a turn the other accepts too. Each reader keeps its
// own way of getting the fields out of the JSON and of reporting a refusal.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace session_core::capture_transcript {

inline constexpr std::string_view kSchema = "capture-transcript/1";
inline constexpr std::size_t kMaxTurns = 20000;
inline constexpr std::size_t kMaxTurnTextBytes = 100000;
inline constexpr std::size_t kMaxSpeakerBytes = 256;

// One stored turn as read; absent and null optional members are std::nullopt.
struct StoredTurnFields {
  double start = 0;
  double end = 0;
  std::optional<std::string> speaker;
  std::string text;
  std::optional<bool> gated;
  std::optional<double> gate_score;
  std::optional<std::string> gate_reason;
};

// Finite times with 0 <= start <= end, bounded text and speaker, gate details
// only on a gated turn, and under "channel" attribution (`channel`) the
// speakers "Me" and "Them" only, with only microphone ("Me") turns withheld.
inline bool turn_is_valid(const StoredTurnFields& turn, bool channel) {
  if (!std::isfinite(turn.start) || !std::isfinite(turn.end)) return false;
  if (turn.start < 0 || turn.end < turn.start) return false;
  if (turn.text.size() > kMaxTurnTextBytes) return false;
  if (turn.speaker && turn.speaker->size() > kMaxSpeakerBytes) return false;
  const bool gated = turn.gated.value_or(false);
  if (channel) {
    if (turn.speaker && *turn.speaker != "Me" && *turn.speaker != "Them") return false;
    if (gated && turn.speaker != "Me") return false;
  }
  if ((turn.gate_score || turn.gate_reason) && !gated) return false;
  return true;
}

}  // namespace session_core::capture_transcript

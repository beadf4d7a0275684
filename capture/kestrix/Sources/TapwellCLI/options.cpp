/*
 * Parses the helper's arguments as name and value pairs of inherited descriptors, and maps the
 * preflight mode words both ways. parse accepts only the five known names, each at most once, each
 * with a non-negative 32-bit value. It then requires exactly one of the two capture descriptors,
 * four descriptors in all, and no two of them equal.
 */
#include "TapwellCLI/options.hpp"

#include <array>
#include <map>

namespace tapwell {
namespace {

// Argument faults belong to no leg.
kestrix::TapwellFault invalid(std::string detail) {
  return kestrix::TapwellFault{"invalid_arguments", std::nullopt, std::move(detail)};
}

}  // namespace

std::string_view preflight_mode_word(PermissionPreflightMode mode) {
  switch (mode) {
    case PermissionPreflightMode::status: return "status";
    case PermissionPreflightMode::requestMicrophone: return "request-microphone";
    case PermissionPreflightMode::requestSystemAudio: return "request-system-audio";
  }
  // Reached only for a value outside the three enumerators.
  return "status";
}

std::optional<PermissionPreflightMode> preflight_mode_from_word(std::string_view word) {
  for (auto m : {PermissionPreflightMode::status, PermissionPreflightMode::requestMicrophone,
                 PermissionPreflightMode::requestSystemAudio}) {
    // The reverse lookup uses the same words, so the two directions always agree.
    if (preflight_mode_word(m) == word) return m;
  }
  return std::nullopt;
}

std::optional<std::int32_t> parse_int32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stopping once the magnitude passes 2147483648 keeps long digit strings from overflowing.
    // That value itself is let through so that "-2147483648" parses; the range check after the
    // sign then rejects "2147483648".
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::expected<Options, kestrix::TapwellFault> Options::parse(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 5> kNames{
      "--capture-dir-fd", "--sitting-audio-fd", "--control-fd", "--event-fd", "--parent-liveness-fd"};
  const char* four = "tapwell accepts exactly four inherited file descriptors";
  std::map<std::string, std::int32_t> seen;
  // Arguments are read in pairs, so an odd count leaves a name with no value. Every failure in
  // this loop carries the same message.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool known = false;
    for (auto n : kNames) known = known || n == name;
    if (!known || seen.contains(name) || i + 1 >= args.size()) return std::unexpected(invalid(four));
    auto value = parse_int32(args[i + 1]);
    if (!value || *value < 0) return std::unexpected(invalid(four));
    seen[name] = *value;
  }
  const bool meeting = seen.contains("--capture-dir-fd");
  const bool sitting = seen.contains("--sitting-audio-fd");
  if (meeting == sitting) {
    return std::unexpected(invalid("tapwell requires exactly one of the capture-dir and sitting-audio descriptors"));
  }
  // With exactly one capture name present, four entries can only be that one plus control, event
  // and liveness.
  if (seen.size() != 4) {
    return std::unexpected(invalid("tapwell requires capture, control, event, and liveness descriptors"));
  }
  Options o;
  o.mode = meeting ? RunMode::meeting : RunMode::sitting;
  o.captureFD = meeting ? seen["--capture-dir-fd"] : seen["--sitting-audio-fd"];
  o.controlFD = seen["--control-fd"];
  o.eventFD = seen["--event-fd"];
  o.livenessFD = seen["--parent-liveness-fd"];
  const std::array<std::int32_t, 4> fds{o.captureFD, o.controlFD, o.eventFD, o.livenessFD};
  for (std::size_t a = 0; a < fds.size(); ++a) {
    for (std::size_t b = a + 1; b < fds.size(); ++b) {
      // Every pair among the four is compared.
      if (fds[a] == fds[b]) return std::unexpected(invalid("tapwell descriptors must be distinct"));
    }
  }
  return o;
}

}  // namespace tapwell

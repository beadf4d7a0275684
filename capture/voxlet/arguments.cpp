/*
 * Turns voxlet's argument list into Arguments in a single pass, then checks that the options fit
 * the chosen command. Options and the command word may come in any order; a repeated option keeps
 * its last value, but a second command word is refused. Serve has its own rules: it takes no
 * --out, --audio or --utterance-offsets. Every other command needs --out and refuses --workers.
 * Each failure is a Usage HelperError with fixed text.
 */
#include "arguments.hpp"

namespace voxlet {

namespace {

std::unexpected<HelperError> usage(std::string text) {
  return std::unexpected(HelperError{HelperError::Kind::Usage, std::move(text)});
}

// Only the leading '/' is checked; the path is not normalised, so "/../x" passes.
bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// "0,48000,91200": decimal sample offsets, the first 0, each above the one
// before.
std::optional<std::vector<std::uint64_t>> parse_offsets(const std::string& text) {
  std::vector<std::uint64_t> offsets;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    // An empty field (from a leading, doubled or trailing comma, or an empty string) is refused.
    // At most 15 digits keeps the value below 10^15, well inside uint64.
    if (end == at || end - at > 15) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = at; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    // "0,48000,91200" gives {0, 48000, 91200}; "5" fails because the first offset must be 0, and
    // "0,0" fails because each later offset must be strictly greater.
    if (offsets.empty() ? value != 0 : value <= offsets.back()) return std::nullopt;
    offsets.push_back(value);
    // After the last field, end equals the size, so at becomes size + 1 and the loop ends; a
    // trailing comma instead leaves at equal to the size and yields an empty field.
    at = end + 1;
  }
  return offsets;
}

// "4": a decimal count from 1 to kMaxWorkers.
std::optional<unsigned> parse_workers(const std::string& text) {
  // At most two digits, so "04" is accepted as 4, while "100" is refused before the range check.
  if (text.empty() || text.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > kMaxWorkers) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Arguments, HelperError> parse_arguments(const std::vector<std::string>& args) {
  if (args.empty()) return usage("command and --out are required");
  Arguments parsed;
  std::optional<Command> command;
  std::optional<std::string> output;
  // Tracked on its own because the default of 1 cannot be told apart from an explicit "--workers
  // 1".
  bool workers_given = false;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The value is whatever word comes next, even one that starts with "--": "--locale --out"
    // takes "--out" as the locale.
    const bool has_value = i + 1 < args.size();
    if (arg == "--capabilities" || arg == "--install-assets" || arg == "--transcribe" || arg == "--serve") {
      if (command) return usage("exactly one command is required");
      command = arg == "--capabilities"     ? Command::Capabilities
                : arg == "--install-assets" ? Command::InstallAssets
                : arg == "--transcribe"     ? Command::Transcribe
                                            : Command::Serve;
      i += 1;
    } else if (arg == "--workers") {
      auto workers = has_value ? parse_workers(args[i + 1]) : std::nullopt;
      if (!workers) return usage("--workers requires a count from 1 to 64");
      parsed.workers = *workers;
      workers_given = true;
      i += 2;
    } else if (arg == "--locale") {
      // The locale is only required to be non-empty here.
      if (!has_value || args[i + 1].empty()) return usage("--locale requires a BCP-47 identifier");
      parsed.locale = args[i + 1];
      i += 2;
    } else if (arg == "--audio") {
      if (!has_value || !is_absolute(args[i + 1])) return usage("--audio requires an absolute WAV path");
      parsed.audio = args[i + 1];
      i += 2;
    } else if (arg == "--utterance-offsets") {
      auto offsets = has_value ? parse_offsets(args[i + 1]) : std::nullopt;
      if (!offsets) return usage("--utterance-offsets requires increasing sample offsets from 0");
      parsed.utterance_offsets = std::move(*offsets);
      i += 2;
    } else if (arg == "--out") {
      if (!has_value || !is_absolute(args[i + 1])) return usage("--out requires an absolute path");
      output = args[i + 1];
      i += 2;
    } else {
      return usage("unrecognized arguments");
    }
  }
  // Serving answers each request in the record file the request names.
  if (command == Command::Serve) {
    // Serve accepts --locale and --workers; Arguments::output stays empty.
    if (output) return usage("--out is not accepted by --serve");
    if (parsed.audio) return usage("--audio is only accepted by --transcribe");
    if (parsed.utterance_offsets) return usage("--utterance-offsets is only accepted by --transcribe");
    parsed.command = Command::Serve;
    return parsed;
  }
  // Reached for every command other than Serve, including when no command was given at all.
  if (!command || !output) return usage("command and --out are required");
  if (workers_given) return usage("--workers is only accepted by --serve");
  if (*command != Command::Transcribe && parsed.audio) {
    return usage("--audio is only accepted by --transcribe");
  }
  // Transcribe is the only command where --audio is required rather than just allowed.
  if (*command == Command::Transcribe && !parsed.audio) return usage("--transcribe requires --audio");
  if (*command != Command::Transcribe && parsed.utterance_offsets) {
    return usage("--utterance-offsets is only accepted by --transcribe");
  }
  parsed.command = *command;
  parsed.output = std::move(*output);
  return parsed;
}

}  // namespace voxlet

#include "arguments.hpp"

namespace voxlet {

namespace {

std::unexpected<HelperError> usage(std::string text) {
  return std::unexpected(HelperError{HelperError::Kind::Usage, std::move(text)});
}

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::expected<Arguments, HelperError> parse_arguments(const std::vector<std::string>& args) {
  if (args.empty()) return usage("command and --out are required");
  Arguments parsed;
  std::optional<Command> command;
  std::optional<std::string> output;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--capabilities" || arg == "--install-assets" || arg == "--transcribe") {
      if (command) return usage("exactly one command is required");
      command = arg == "--capabilities"     ? Command::Capabilities
                : arg == "--install-assets" ? Command::InstallAssets
                                            : Command::Transcribe;
      i += 1;
    } else if (arg == "--locale") {
      if (!has_value || args[i + 1].empty()) return usage("--locale requires a BCP-47 identifier");
      parsed.locale = args[i + 1];
      i += 2;
    } else if (arg == "--audio") {
      if (!has_value || !is_absolute(args[i + 1])) return usage("--audio requires an absolute WAV path");
      parsed.audio = args[i + 1];
      i += 2;
    } else if (arg == "--out") {
      if (!has_value || !is_absolute(args[i + 1])) return usage("--out requires an absolute path");
      output = args[i + 1];
      i += 2;
    } else {
      return usage("unrecognized arguments");
    }
  }
  if (!command || !output) return usage("command and --out are required");
  if (*command != Command::Transcribe && parsed.audio) {
    return usage("--audio is only accepted by --transcribe");
  }
  if (*command == Command::Transcribe && !parsed.audio) return usage("--transcribe requires --audio");
  parsed.command = *command;
  parsed.output = std::move(*output);
  return parsed;
}

}  // namespace voxlet

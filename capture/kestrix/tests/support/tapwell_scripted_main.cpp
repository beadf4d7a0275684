// The capture helper with scripted sources, for driving the real program loop
// over real pipes in tests. The scripts come from TAPWELL_SCRIPT_MIC and
// TAPWELL_SCRIPT_SYSTEM; TAPWELL_SCRIPT_STALL_GRACE shortens the stall grace.
#include <cstdlib>
#include <memory>
#include <string>

#include "TapwellCLI/tapwell_run.hpp"
#include "scripted_source.hpp"

namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}
}  // namespace

int main(int argc, char** argv) {
  tapwell::RunConfig config;
  const std::string mic = env_or("TAPWELL_SCRIPT_MIC", "stream=640");
  const std::string system = env_or("TAPWELL_SCRIPT_SYSTEM", "stream=640");
  config.sources.microphone = [mic] {
    return std::make_shared<kestrix::testing::ScriptedSource>(kestrix::TapwellLeg::mic, mic);
  };
  config.sources.system = [system] {
    return std::make_shared<kestrix::testing::ScriptedSource>(kestrix::TapwellLeg::system, system);
  };
  if (const char* grace = std::getenv("TAPWELL_SCRIPT_STALL_GRACE")) config.stall_grace_seconds = std::atof(grace);
  config.preflight = [](tapwell::PermissionPreflightMode) -> std::expected<void, kestrix::TapwellFault> {
    return std::unexpected(kestrix::TapwellFault{"permission_preflight_unavailable", std::nullopt,
                                                 "the scripted helper has no sound server"});
  };
  tapwell::tapwell_main(argc, argv, config);
}

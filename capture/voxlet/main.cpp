#include <unistd.h>

#include <filesystem>

#include "fsx.hpp"
#include "pocketsphinx_engine.hpp"
#include "spawn.hpp"
#include "voxlet.hpp"

int main(int argc, char** argv) {
  session_core::spawn::ignore_sigpipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The store is per user, under the XDG data directory, like any other
  // per-user data of this user.
  voxlet::AssetStore store(voxlet::default_store_root().value_or(std::filesystem::path()));
  voxlet::PocketsphinxEngine engine(std::move(store), voxlet::PocketsphinxEngine::system_model_source(),
                                    "/etc/os-release");
  const voxlet::ProgramOutcome outcome = voxlet::run_program(args, engine);
  if (!outcome.err.empty()) (void)session_core::fsx::write_all(STDERR_FILENO, outcome.err);
  return outcome.exit_status;
}

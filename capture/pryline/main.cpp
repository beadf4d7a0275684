#include <unistd.h>

#include "fsx.hpp"
#include "pryline.hpp"
#include "spawn.hpp"

int main(int argc, char** argv) {
  session_core::spawn::ignore_sigpipe();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The server is the one libpulse finds by itself (PULSE_SERVER, then the
  // user's own socket), as for every other client of this user.
  const capture_common::PulseSoundServerAccess access;
  const pryline::Outcome outcome = pryline::run(arguments, access);
  int status = outcome.exit_status;
  if (!outcome.out.empty() && !session_core::fsx::write_all(STDOUT_FILENO, outcome.out)) status = 2;
  if (!outcome.err.empty()) (void)session_core::fsx::write_all(STDERR_FILENO, outcome.err);
  return status;
}

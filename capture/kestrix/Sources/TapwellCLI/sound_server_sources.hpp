// The run configuration of the real program: both legs and the permission
// preflight come from the sound server.
#pragma once

#include "TapwellCLI/tapwell_run.hpp"

namespace tapwell {

RunConfig sound_server_config();

}  // namespace tapwell

// The permission probe: one mode per run, one "pryline/1" line on standard
// output, exit 0 after a record and 2 otherwise.
//
// On Linux a permission is the sound server's answer to a record stream (see
// common/sound_server_access.hpp): nothing is ever prompted, so
// "request-microphone" reports `prompted` false, and "request-system-audio"
// opens a stream on the default sink's monitor where the original design
// created a process tap.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/sound_server_access.hpp"

namespace pryline {

inline constexpr std::string_view kSchema = "pryline/1";
// How long one run waits for the sound server at most.
inline constexpr std::chrono::seconds kServerDeadline{10};

struct Outcome {
  std::string out;  // what goes to standard output (the record line, or nothing)
  std::string err;  // what goes to standard error
  int exit_status = 2;
};

// Runs one mode. `arguments` are the process arguments without the program path.
Outcome run(const std::vector<std::string>& arguments,
            const capture_common::SoundServerAccess& access);

}  // namespace pryline

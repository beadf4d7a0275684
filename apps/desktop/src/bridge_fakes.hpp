// Stand-ins at the three platform seams the meeting actions reach (the
// device-owner check, the default opener and the retained-audio player), for
// the page bridge's browser journeys only. The bridge places them into the
// application state when started with --test-fakes; the test steers and reads
// them through the bridge's standard input, one instruction a line:
//   confirm yes|no|unavailable   how every later device-owner check answers
//   confirmations                {"reasons": [...]} the checks asked so far
//   opened                       {"opened": [...]} the paths shown so far
//   player                       {"started": [...], "stopped": [...], "playing": bool}
//   player finish|fail           the playing leg ends by itself, with status 0 or 1
// The desktop program never links this file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {
class ApplicationState;
}

namespace desktop::bridge_fakes {

class TestFakes;

// Puts the three stand-ins into `state` (before start-up runs) and returns
// the handle the instructions go through.
std::shared_ptr<TestFakes> install(ApplicationState& state);

// The one-line answer to `line`, or none when it is not a fakes instruction.
std::optional<std::string> answer(TestFakes& fakes, std::string_view line);

}  // namespace desktop::bridge_fakes

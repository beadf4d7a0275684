#pragma once

#include <string_view>

namespace desktop {

// The note projector and the withheld-turn restoration share one switch: the
// environment variable MURLO_NOTE_TRACE, present with any value (empty
// included). It is read at each use, so a test can turn it on and off.
[[nodiscard]] bool note_trace_enabled();

// Writes "[note-trace] <line>" and a newline to standard error in one write,
// only while tracing is on. Nothing else of the note road writes there.
void note_trace(std::string_view line);

}  // namespace desktop

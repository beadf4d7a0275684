// The failure hook of the meeting-changing operation road: called after each
// durable phase, it lets a test stop an operation exactly there, as a crash
// would, and check what a later start-up makes of the files left behind.
#pragma once

#include <cstdint>

namespace session_core::note_generation {

enum class PhaseDecision : std::uint8_t { Continue, Interrupt };

class NoteGenerationFailureInjection {
 public:
  virtual ~NoteGenerationFailureInjection() = default;
  // `phase` counts the durable phases from 0 (the request is stored).
  virtual PhaseDecision after_phase(std::uint8_t phase) const = 0;
};

// What production runs: never interrupts.
class NoNoteGenerationFailureInjection final : public NoteGenerationFailureInjection {
 public:
  PhaseDecision after_phase(std::uint8_t) const override { return PhaseDecision::Continue; }
};

}  // namespace session_core::note_generation

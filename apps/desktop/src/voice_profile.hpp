// The voice-profile status the application state keeps. This build records
// no voice sessions, so the status is always the evaluation of empty
// enrolment evidence, marked "unavailable"; no window reads it yet.
#pragma once

#include <string>

#include "enrollment_guidance.hpp"

namespace desktop {

class ApplicationState;

inline constexpr std::string_view kVoiceProfileUnavailable = "unavailable";

struct PreviewProfileSnapshot {
  std::string state;
  session_core::enrollment_guidance::EnrollmentGuidance guidance;
};

// The status at process start and after every start-up: empty evidence, no
// expected analyzer version, state "unavailable".
PreviewProfileSnapshot initial_preview_profile();

// Puts the initial status back; skipped when the profile's lock is poisoned.
void reset_preview_profile(ApplicationState& state);

}  // namespace desktop

/*
 * Builds the initial voice-profile status, an "unavailable" state with guidance evaluated from no
 * evidence, and writes it back into the application state's locked profile.
 */
#include "voice_profile.hpp"

#include "app_state.hpp"

namespace desktop {

PreviewProfileSnapshot initial_preview_profile() {
  return {std::string(kVoiceProfileUnavailable),
          session_core::enrollment_guidance::evaluate_enrollment_evidence({}, std::nullopt)};
}

void reset_preview_profile(ApplicationState& state) {
  auto profile = state.preview_profile.lock();
  if (!profile) return;
  **profile = initial_preview_profile();
}

}  // namespace desktop

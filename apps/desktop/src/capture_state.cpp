/*
 * Routes each capture move through the reducer, returning its refusal as text and clearing the
 * worker heartbeat after every accepted move.
 */
#include "capture_state.hpp"

namespace desktop {

std::expected<void, std::string> transition_capture(AppModel& model, session_core::reducer::CaptureState target) {
  auto moved = model.reducer.transition_capture(target);
  if (!moved) return std::unexpected(moved.error().message());
  model.transcription_last_worker_heartbeat_at_epoch_seconds.reset();
  return {};
}

}  // namespace desktop

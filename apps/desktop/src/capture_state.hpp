// The one rule for moving the capture state: every move goes through here.
#pragma once

#include <expected>
#include <string>

#include "app_model.hpp"
#include "reducer.hpp"

namespace desktop {

// Moves the capture state along an allowed edge under the exclusive-operation
// marker; the refusal text otherwise. Caller holds the application model lock.
std::expected<void, std::string> transition_capture(AppModel& model, session_core::reducer::CaptureState target);

}  // namespace desktop

// The five commands that drive a recording from the pages: start, pause,
// resume, stop and dismiss. They check the application state, move the
// capture state and reach the running capture task only through its command
// channel; none waits for the capture helper or the worker. Each answers with
// the application snapshot or one refusal sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app_handle.hpp"
#include "app_model.hpp"
#include "capture_task.hpp"
#include "command_handlers.hpp"

namespace desktop {

using RecordingAnswer = std::expected<AppSnapshot, std::string>;

RecordingAnswer start_meeting(AppHandle& app, std::uint64_t retention_days, const StartAttestation& attestation,
                              const JourneyTiming& journey);
RecordingAnswer send_pause_change(AppHandle& app, CaptureTaskCommand change);
RecordingAnswer stop_meeting(AppHandle& app);
RecordingAnswer dismiss_meeting(AppHandle& app);

// Idle (or transcript-ready through idle) to arming; the refusal otherwise.
// Caller holds the application model lock.
std::expected<void, std::string> arm_new_tapwell(AppModel& model);

// Attaches the five commands to their dispatcher slots.
void wire_recording_commands(CommandHandlers& handlers);

}  // namespace desktop

// The capture task slot's bookkeeping: the application state's slot names the
// running task; the sender of the task's command channel lives beside it, in
// one map for the whole process, keyed by state and attempt.
#pragma once

#include <memory>
#include <string_view>

#include "capture_command_channel.hpp"

namespace desktop {

class ApplicationState;

// The sender kept for the task of `attempt_id` in this state's slot. Caller
// holds the capture task lock.
void store_capture_command_sender(ApplicationState& state, std::string_view attempt_id,
                                  std::unique_ptr<CaptureCommandSender> sender);
// Offers `command` to the task of `attempt_id` without waiting; false when it
// could not be sent. Caller holds the capture task lock.
bool try_send_capture_command(ApplicationState& state, std::string_view attempt_id, CaptureTaskCommand command);

// Empties the slot (and drops the sender) when it holds this attempt's task.
void clear_capture_task(ApplicationState& state, std::string_view attempt_id);

}  // namespace desktop

/*
 * Keeps each capture task's command sender in one process-wide map keyed by application state and
 * attempt id, guarded by `g_senders_mutex`. Storing replaces any earlier sender for the key, and
 * sending finds the entry and offers the command without waiting. Clearing empties the state's
 * task slot and removes the sender, which disconnects the task's receiver.
 */
#include "capture_command_senders.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app_state.hpp"

namespace desktop {
namespace {

using SenderKey = std::pair<const ApplicationState*, std::string>;
std::mutex g_senders_mutex;
std::map<SenderKey, std::unique_ptr<CaptureCommandSender>>& senders() {
  static std::map<SenderKey, std::unique_ptr<CaptureCommandSender>> map;
  return map;
}

}  // namespace

void store_capture_command_sender(ApplicationState& state, std::string_view attempt_id,
                                  std::unique_ptr<CaptureCommandSender> sender) {
  std::lock_guard lock(g_senders_mutex);
  // An earlier sender under the same key is destroyed by this assignment, which marks its
  // channel's sender gone.
  senders()[SenderKey{&state, std::string(attempt_id)}] = std::move(sender);
}

bool try_send_capture_command(ApplicationState& state, std::string_view attempt_id, CaptureTaskCommand command) {
  std::lock_guard lock(g_senders_mutex);
  auto it = senders().find(SenderKey{&state, std::string(attempt_id)});
  // False both when no sender is stored for the attempt and when its channel refuses the command.
  return it != senders().end() && it->second->try_send(command);
}

void clear_capture_task(ApplicationState& state, std::string_view attempt_id) {
  auto slot = state.capture_task.lock();
  // Acts only when the slot holds this attempt's task, so a stale attempt id leaves a newer task
  // and its sender untouched.
  if (!slot || !(*slot)->has_value() || (**slot)->attempt_id != attempt_id) return;
  (*slot)->reset();
  // Destroyed on return, after the map lock is released; its destructor is what tells the task no
  // more commands will come.
  std::unique_ptr<CaptureCommandSender> dropped;
  {
    std::lock_guard lock(g_senders_mutex);
    auto it = senders().find(SenderKey{&state, std::string(attempt_id)});
    if (it != senders().end()) {
      dropped = std::move(it->second);
      senders().erase(it);
    }
  }
}

}  // namespace desktop

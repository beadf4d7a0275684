/*
 * Implements the bounded channel: each operation takes the one mutex briefly and returns at once,
 * and two flags tell each side that the other end has been dropped.
 */
#include "capture_command_channel.hpp"

namespace desktop {

bool CaptureCommandChannel::try_send(CaptureTaskCommand command) {
  std::lock_guard lock(mutex_);
  // Once the receiver is gone sends fail even with room; otherwise the fifth command queued
  // unreceived is refused.
  if (receiver_gone_ || queue_.size() >= kCapacity) return false;
  queue_.push_back(command);
  return true;
}

CaptureCommandChannel::Polled CaptureCommandChannel::try_receive(CaptureTaskCommand& command) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    command = queue_.front();
    queue_.pop_front();
    return Polled::Command;
  }
  // Commands queued before the sender went are still delivered; Disconnected comes only once the
  // queue is empty.
  return sender_gone_ ? Polled::Disconnected : Polled::Empty;
}

void CaptureCommandChannel::drop_sender() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
}

void CaptureCommandChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  // Commands never received are discarded with the receiver.
  queue_.clear();
}

std::pair<std::unique_ptr<CaptureCommandSender>, CaptureCommandReceiver> capture_command_channel() {
  auto channel = std::make_shared<CaptureCommandChannel>();
  return {std::make_unique<CaptureCommandSender>(channel), CaptureCommandReceiver(channel)};
}

}  // namespace desktop

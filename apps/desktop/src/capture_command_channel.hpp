// The recording commands' channel to the capture task: pause, resume and stop
// go from the command side to the task's thread without either side waiting.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace desktop {

enum class CaptureTaskCommand { Pause, Resume, Stop };

// At most 4 commands waiting; neither side ever waits on it.
class CaptureCommandChannel {
 public:
  static constexpr std::size_t kCapacity = 4;
  enum class Polled { Command, Empty, Disconnected };

  // False when the channel is full or the task has gone.
  bool try_send(CaptureTaskCommand command);
  // The next command, Empty, or Disconnected once every sender is gone.
  Polled try_receive(CaptureTaskCommand& command);
  void drop_sender();
  void drop_receiver();

 private:
  std::mutex mutex_;
  std::deque<CaptureTaskCommand> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The receiving end held by the task; dropping it tells senders the task is gone.
class CaptureCommandReceiver {
 public:
  explicit CaptureCommandReceiver(std::shared_ptr<CaptureCommandChannel> channel) : channel_(std::move(channel)) {}
  CaptureCommandReceiver(CaptureCommandReceiver&&) noexcept = default;
  CaptureCommandReceiver& operator=(CaptureCommandReceiver&&) noexcept = default;
  ~CaptureCommandReceiver() {
    if (channel_) channel_->drop_receiver();
  }
  CaptureCommandChannel::Polled try_receive(CaptureTaskCommand& command) { return channel_->try_receive(command); }

 private:
  std::shared_ptr<CaptureCommandChannel> channel_;
};

// The sender kept with the capture task slot; dropping it disconnects the task.
class CaptureCommandSender {
 public:
  explicit CaptureCommandSender(std::shared_ptr<CaptureCommandChannel> channel) : channel_(std::move(channel)) {}
  CaptureCommandSender(const CaptureCommandSender&) = delete;
  CaptureCommandSender& operator=(const CaptureCommandSender&) = delete;
  ~CaptureCommandSender() { channel_->drop_sender(); }
  bool try_send(CaptureTaskCommand command) { return channel_->try_send(command); }

 private:
  std::shared_ptr<CaptureCommandChannel> channel_;
};

// A new channel: the sender for the slot and the receiver for the task.
std::pair<std::unique_ptr<CaptureCommandSender>, CaptureCommandReceiver> capture_command_channel();

}  // namespace desktop

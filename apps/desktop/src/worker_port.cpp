#include "worker_port.hpp"

#include <utility>

namespace desktop::product_coordinator {

namespace protocol = session_core::protocol;
namespace supervision = session_core::supervision;

WorkerRequestResult ProcessWorkerPort::request(protocol::Operation operation, const session_core::json::Json& arguments,
                                               supervision::Duration timeout) {
  return request_with_progress(operation, arguments, timeout, supervision::ProgressCallback{});
}

WorkerRequestResult ProcessWorkerPort::request_with_progress(protocol::Operation operation,
                                                             const session_core::json::Json& arguments,
                                                             supervision::Duration timeout,
                                                             const supervision::ProgressCallback& progress) {
  const auto command = protocol::WorkerCommand::create(operation, arguments);
  auto guard = slot_->lock();
  if (!guard) return std::unexpected(std::string(kWorkerLockPoisoned));
  auto& worker = **guard;
  if (!worker) return std::unexpected(std::string(kWorkerUnavailable));
  // The deadline starts once the worker is ours: time spent queueing behind
  // another request does not count against this one.
  const auto deadline = supervision::MonotonicClock::now() + timeout;
  auto result = [&] {
    PublishedWorkerGroup published(running_.get(), worker->control());
    return worker->request_until(command, deadline, progress);
  }();
  if (!result) {
    // Discarding the child stops its process group and joins its threads, so
    // the group is gone before anybody hears of the failure.
    std::optional<supervision::OwnedChild> discarded = std::exchange(worker, std::nullopt);
    discarded.reset();
    return std::unexpected(supervision::display(result.error()));
  }
  return std::move(*result);
}

}  // namespace desktop::product_coordinator

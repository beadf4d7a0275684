/*
 * Routes named events from the shell to page windows. Each window has at most one attached
 * delivery function, tagged with a generation number, and any number of subscriptions keyed by
 * increasing ids. Every operation takes the one mutex. `emit` only copies the matching sinks under
 * the lock and calls them after releasing it.
 */
#include "event_bus.hpp"

#include <utility>

namespace desktop {

std::uint64_t EventBus::attach_window(const std::string& window, Sink sink) {
  std::lock_guard lock(mutex_);
  // Generations start at 1 and only grow, so a stale detach can never match a later attach.
  const std::uint64_t generation = next_generation_++;
  // A page opens its delivery before it subscribes, so the subscriptions a
  // window has when a new delivery replaces its old one are the old page's.
  if (sinks_.contains(window)) {
    std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.window == window; });
  }
  sinks_[window] = Attached{generation, std::move(sink)};
  return generation;
}

void EventBus::detach_window(const std::string& window, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  const auto it = sinks_.find(window);
  // A detach for a window that is not attached, or with an old generation, does nothing.
  if (it == sinks_.end() || it->second.generation != generation) return;
  sinks_.erase(it);
  std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.window == window; });
}

// The window is not checked against the attached sinks; `emit` skips subscriptions whose window
// has no delivery.
std::uint64_t EventBus::listen(const std::string& window, const std::string& event) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  subscriptions_.emplace(id, Subscription{window, event});
  return id;
}

bool EventBus::unlisten(const std::string& window, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = subscriptions_.find(id);
  // A window cannot remove another window's subscription, even when it knows the id.
  if (it == subscriptions_.end() || it->second.window != window) return false;
  subscriptions_.erase(it);
  return true;
}

void EventBus::emit(std::string_view event, const session_core::json::Json& payload) {
  std::vector<std::pair<std::uint64_t, Sink>> targets;
  {
    std::lock_guard lock(mutex_);
    // The map is ordered by id, so deliveries follow subscription order.
    for (const auto& [id, subscription] : subscriptions_) {
      if (subscription.event != event) continue;
      const auto sink = sinks_.find(subscription.window);
      if (sink != sinks_.end()) targets.emplace_back(id, sink->second.sink);
    }
  }
  // Sinks run unlocked, so a sink may call back into the bus without deadlocking.
  for (const auto& [id, sink] : targets) sink(id, event, payload);
}

}  // namespace desktop

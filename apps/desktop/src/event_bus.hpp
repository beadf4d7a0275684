// Named events from the shell to the pages. A page subscribes by name through
// the bridge's listen operation (which the permission tables grant to `main`
// only); each transport attaches one delivery function per window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace desktop {

// The events the shell emits to the pages.
namespace events {
inline constexpr std::string_view kNoteCaptureHotkey = "note-capture-hotkey";
inline constexpr std::string_view kMenuNewRecording = "menu:new-recording";
inline constexpr std::string_view kMenuStop = "menu:stop";
inline constexpr std::string_view kMenuToggleSidebar = "menu:toggle-sidebar";
inline constexpr std::string_view kMenuOpenTranscript = "menu:open-transcript";
}  // namespace events

class EventBus {
 public:
  // Delivers one event to a window's page, for the subscription `id`.
  using Sink = std::function<void(std::uint64_t id, std::string_view event, const session_core::json::Json& payload)>;

  // The transport's delivery for a window; replaces an earlier one, and with
  // it the subscriptions made for the page that delivery served (a page
  // attaches before it subscribes). Returns a generation that detaching must
  // present, so a reloaded page's new delivery and subscriptions are not
  // removed when the old page's connection ends later.
  std::uint64_t attach_window(const std::string& window, Sink sink);
  // Removes the delivery and the window's subscriptions, when `generation` is
  // still the current one.
  void detach_window(const std::string& window, std::uint64_t generation);

  // Subscribes `window` to `event`; returns the subscription id (from 1).
  std::uint64_t listen(const std::string& window, const std::string& event);
  // Removes one of the window's subscriptions; false when it has no such id.
  bool unlisten(const std::string& window, std::uint64_t id);

  // Delivers `payload` to every subscription of `event`, in subscription order.
  // Sinks run on the calling thread, outside the bus's lock.
  void emit(std::string_view event, const session_core::json::Json& payload);

 private:
  struct Subscription {
    std::string window;
    std::string event;
  };
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Subscription> subscriptions_;
  struct Attached {
    std::uint64_t generation;
    Sink sink;
  };
  std::uint64_t next_generation_ = 1;
  std::map<std::string, Attached> sinks_;
};

}  // namespace desktop

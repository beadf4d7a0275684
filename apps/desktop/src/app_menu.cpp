/*
 * Menu tables and the handlers for menu choices. An app menu choice either opens Settings or is
 * turned by `event_for` into a page event. A status menu choice either brings back `main` or hands
 * the stop command to the task runtime. `close_hides` decides whether a close request only hides
 * the window.
 */
#include "app_menu.hpp"

#include <array>
#include <system_error>
#include <thread>

#include "context.hpp"
#include "event_bus.hpp"
#include "thread.hpp"

namespace desktop::app_menu {
namespace {

// Stop Recording is the only item created disabled.
constexpr std::array<MenuItem, 5> kItems{{
    {kOpenSettings, "Settings\u2026", "<Primary>comma", true},
    {kNewRecording, "New Recording", "<Primary>r", true},
    {kStopRecording, "Stop Recording", "<Primary>period", false},
    {kToggleSidebar, "Show/Hide Sidebar", "<Primary><Shift>s", true},
    {kOpenTranscript, "Open Full Transcript", "<Primary><Shift>t", true},
}};

constexpr std::array<PredefinedAccelerator, 1> kPredefined{{
    {"quit", kQuitAccelerator},
}};

}  // namespace

std::span<const MenuItem> custom_items() { return kItems; }

std::span<const PredefinedAccelerator> predefined_accelerators() { return kPredefined; }

// Ids without a page event, such as "open-settings" or "open-window", give nullopt.
std::optional<std::string_view> event_for(std::string_view item_id) {
  if (item_id == kNewRecording) return events::kMenuNewRecording;
  if (item_id == kStopRecording) return events::kMenuStop;
  if (item_id == kToggleSidebar) return events::kMenuToggleSidebar;
  if (item_id == kOpenTranscript) return events::kMenuOpenTranscript;
  return std::nullopt;
}

void on_app_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == kOpenSettings) {
    (void)app.windows().show_settings_window();
    return;
  }
  if (auto event = event_for(item_id)) app.events().emit(*event, nullptr);
}

void on_status_menu_event(AppHandle& app, const CommandHandlers& handlers, std::string_view item_id) {
  if (item_id == kOpenWindow) {
    app.windows().show_and_focus_main();
    return;
  }
  // Unknown ids, and a missing stop handler, end here without doing anything.
  if (item_id != kStopRecording || !handlers.stop_meeting) return;
  // On the task runtime, which the application joins before it ends.
  try {
    // `app` is captured by reference, so the handle must outlive the task.
    app.tasks().spawn([&app, stop = handlers.stop_meeting] {
      // The injected values are read from `app` on the task's thread, not when the choice is made.
      const Injected injected{app.state(), app.facade(), &app};
      session_core::thread::run_guarded([&] { (void)stop(injected, NoArgs{}); });
    });
  } catch (const std::system_error&) {
    // The stop command does not run; the page's own "menu:stop" still arrives.
  }
}

// Only `main` is hidden; every other window closes.
bool close_hides(std::string_view window) { return window == context::kMainWindow; }

}  // namespace desktop::app_menu

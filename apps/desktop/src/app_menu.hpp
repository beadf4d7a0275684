// The application's presence outside its pages, as data and handlers: the app
// menu's custom items and the events they send, the status menu, what closing
// a window does, and how window `main` comes back. The front end builds the
// actual menus from these tables and calls these handlers on the main thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app_handle.hpp"
#include "command_handlers.hpp"

namespace desktop::app_menu {

struct MenuItem {
  std::string_view id;
  std::string_view label;
  std::string_view accelerator;  // GTK accelerator text ("<Primary>" is Ctrl)
  bool enabled_at_creation;
};

// "open-settings", "new-recording", "stop-recording", "toggle-sidebar", "open-transcript".
std::span<const MenuItem> custom_items();

// The accelerators of the platform's predefined app menu items, which the
// front end builds itself: Quit is Ctrl+Q on Linux ("quit": "<Primary>q").
struct PredefinedAccelerator {
  std::string_view action;
  std::string_view accelerator;
};
std::span<const PredefinedAccelerator> predefined_accelerators();

inline constexpr std::string_view kQuitAccelerator = "<Primary>q";

inline constexpr std::string_view kOpenSettings = "open-settings";
inline constexpr std::string_view kNewRecording = "new-recording";
inline constexpr std::string_view kStopRecording = "stop-recording";
inline constexpr std::string_view kToggleSidebar = "toggle-sidebar";
inline constexpr std::string_view kOpenTranscript = "open-transcript";
inline constexpr std::string_view kOpenWindow = "open-window";

inline constexpr std::string_view kStatusItemId = "menubar-item";
inline constexpr std::string_view kOpenWindowLabel = "Open Murlo";
inline constexpr std::string_view kQuitLabel = "Quit Murlo";
inline constexpr std::string_view kStatusStopLabel = "Stop recording";

// The page event an app menu item sends, if it sends one.
std::optional<std::string_view> event_for(std::string_view item_id);

// App menu choice: "open-settings" shows the Settings window (a failure is
// dropped); the four page items emit their event with a null payload.
void on_app_menu_event(AppHandle& app, std::string_view item_id);

// Status menu choice: "open-window" shows `main`; "stop-recording" runs the
// stop command on a thread of its own, so the menu never waits on the
// recording's shutdown.
void on_status_menu_event(AppHandle& app, const CommandHandlers& handlers, std::string_view item_id);

// A close request to `window`: true when the window must be hidden instead
// (only `main`, which lives on in the status bar).
bool close_hides(std::string_view window);

}  // namespace desktop::app_menu

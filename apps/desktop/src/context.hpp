// The fixed description of the desktop application that the shell needs before
// its event loop starts: identity, the declared window, the content security
// policy, and the command permission tables with the call check. Everything
// here is a compile-time constant; building it reads nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::context {

// --- Identity ---------------------------------------------------------------
inline constexpr std::string_view kProductName = "Murlo";
inline constexpr std::string_view kVersion = "0.6.10";
inline constexpr std::string_view kPackageName = "tessaly-desktop";
inline constexpr std::string_view kDescription = "Tessaly safety-first macOS shell";
// Fixes the application data directory ($XDG_DATA_HOME/<identifier>).
inline constexpr std::string_view kIdentifier = "app.murlo.desktop";

// --- Windows ----------------------------------------------------------------
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSettingsWindow = "settings";

struct WindowConfig {
  std::string_view label;
  std::string_view page;   // embedded page, relative to the application's origin
  std::string_view title;
  bool title_hidden;
  std::uint32_t width, height;          // inner size at creation, logical pixels
  std::uint32_t min_width, min_height;  // minimum inner size
  bool created_at_start;
};

// `main`, declared and created as soon as the event loop is ready.
const WindowConfig& main_window();
// `settings`, created on demand by the Settings command.
const WindowConfig& settings_window();

// --- Content security policy -------------------------------------------------
// The shell's IPC scheme and its loopback IPC origin as the product uses them.
inline constexpr std::string_view kIpcScheme = "ipc:";
inline constexpr std::string_view kLoopbackIpcOrigin = "http://ipc.localhost";

// The ten directives in order, joined by "; ". connect-src admits the IPC
// scheme and `ipc_origin` (a transport on a port passes its own origin).
std::string content_security_policy(std::string_view ipc_origin = kLoopbackIpcOrigin);

// --- Commands and permissions ------------------------------------------------
struct CommandGrant {
  std::string_view name;
  bool main;
  bool settings;
};

// The 82 IPC command names in name order with the windows that may call them.
std::span<const CommandGrant> commands();
// "allow-" / "deny-" followed by the name with "-" for "_" (164 in all).
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The shell's own operations that a capability can grant, under the names the
// bridge sends them as.
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kStartDragging = "plugin:window|start_dragging";

struct Capability {
  std::string_view identifier;           // "main-window", "settings-window"
  std::string_view window;               // the one label it applies to
  std::vector<std::string> permissions;  // allow permissions of commands, then shell operations
};
// The two capabilities in force, in order.
const std::vector<Capability>& capabilities();

// The call check of every page call: allowed when a grant for `name` lists
// `window_label` exactly and the calling page is one of the embedded pages.
bool call_allowed(std::string_view name, std::string_view window_label, bool page_is_embedded);
// "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view name);

// The number of names in the grant table (granted commands plus shell operations).
std::size_t grant_table_size();

}  // namespace desktop::context

// The global note shortcut Control+Option+Y (Ctrl+Alt+Y here): registered
// while a recording runs; pressing it brings window `main` forward and sends
// "note-capture-hotkey" to the pages. The recording control decides when to
// activate and deactivate it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app_handle.hpp"

namespace desktop::capture_shortcut {

struct Shortcut {
  bool control = false;
  bool alt = false;
  bool shift = false;
  char key = 0;  // upper-case letter
  // The facility's identifier for the shortcut, derived from modifiers and key.
  std::uint32_t id() const;
  // The accelerator text of the facility: "<Ctrl><Alt>Y".
  std::string accelerator() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

inline constexpr Shortcut kNoteShortcut{true, true, false, 'Y'};
inline constexpr std::string_view kRegistrationFailed = "note_capture_hotkey_registration_failed";

// The global shortcut facility (keybinder on X11 in the product, a fake in tests).
class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;
  virtual bool is_registered(const Shortcut& shortcut) = 0;
  // The facility's error text on failure (taken by another program, no X11 display, ...).
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister(const Shortcut& shortcut) = 0;
};

// The facility's handler: acts on a press of exactly the note shortcut.
void handle(AppHandle& app, const Shortcut& shortcut, bool pressed);
// Registers the shortcut unless it is registered; a failure leaves the private
// diagnostic "note_capture_hotkey_registration_failed" and nothing else.
void activate(AppHandle& app);
// Unregisters the shortcut if it is registered; a failure is dropped.
void deactivate(AppHandle& app);
// Shows and focuses window `main` (if it exists) and emits "note-capture-hotkey".
void summon_note_capture(AppHandle& app);

}  // namespace desktop::capture_shortcut

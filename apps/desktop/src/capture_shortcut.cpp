/*
 * Binds the fixed note shortcut through the app's global shortcut facility: activate registers it
 * when not yet registered, deactivate removes it when registered, and handle turns a press of that
 * exact shortcut into summon_note_capture. A missing facility makes activate and deactivate
 * no-ops.
 */
#include "capture_shortcut.hpp"

#include "app_state.hpp"

namespace desktop::capture_shortcut {

// Bits 0 to 7 hold the key byte, bit 8 control, bit 9 alt and bit 10 shift. Example: Ctrl+Alt+Y is
// 0x100 | 0x200 | 0x59 = 0x359.
std::uint32_t Shortcut::id() const {
  return (static_cast<std::uint32_t>(control) << 8) | (static_cast<std::uint32_t>(alt) << 9) |
         (static_cast<std::uint32_t>(shift) << 10) | static_cast<unsigned char>(key);
}

std::string Shortcut::accelerator() const {
  std::string out;
  if (control) out += "<Ctrl>";
  if (alt) out += "<Alt>";
  if (shift) out += "<Shift>";
  out.push_back(key);
  return out;
}

void handle(AppHandle& app, const Shortcut& shortcut, bool pressed) {
  // Releases are ignored; both the field-wise comparison and the derived id must match the note
  // shortcut.
  if (!pressed || shortcut != kNoteShortcut || shortcut.id() != kNoteShortcut.id()) return;
  summon_note_capture(app);
}

void activate(AppHandle& app) {
  GlobalShortcut* facility = app.global_shortcut();
  if (facility == nullptr || facility->is_registered(kNoteShortcut)) return;
  auto registered = facility->register_shortcut(kNoteShortcut);
  // The diagnostic is written only when application state exists; otherwise the failure leaves no
  // trace.
  if (!registered && app.state() != nullptr) write_diagnostic(*app.state(), kRegistrationFailed, registered.error());
}

void deactivate(AppHandle& app) {
  GlobalShortcut* facility = app.global_shortcut();
  if (facility == nullptr || !facility->is_registered(kNoteShortcut)) return;
  (void)facility->unregister(kNoteShortcut);
}

void summon_note_capture(AppHandle& app) {
  app.windows().show_and_focus_main();
  app.events().emit(events::kNoteCaptureHotkey, nullptr);
}

}  // namespace desktop::capture_shortcut

#include "gtk_shortcut.hpp"

// The toolkit last: X11's headers define macros (None, Status) that clash with
// ordinary C++ names.
#include <gtk/gtk.h>
#include <keybinder.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace desktop::gtk {

std::expected<void, std::string> KeybinderShortcut::register_shortcut(const capture_shortcut::Shortcut& shortcut) {
#ifdef GDK_WINDOWING_X11
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    return std::unexpected(std::string("global shortcuts need an X11 display"));
  }
  if (!initialised_) {
    keybinder_init();
    initialised_ = true;
  }
  accelerator_ = shortcut.accelerator();
  if (!main_.on_main_thread()) return std::unexpected(std::string("the shortcut can only be registered by the shell"));
  if (!keybinder_bind(accelerator_.c_str(), &KeybinderShortcut::pressed, this)) {
    return std::unexpected("the key combination " + accelerator_ + " could not be grabbed");
  }
  bound_ = true;
  registered_ = true;
  return {};
#else
  (void)shortcut;
  return std::unexpected(std::string("global shortcuts need an X11 display"));
#endif
}

std::expected<void, std::string> KeybinderShortcut::unregister(const capture_shortcut::Shortcut&) {
  // A failed capture unregisters from the recording's own thread; X11 is
  // only touched from the main thread.
  if (!main_.on_main_thread()) {
    main_.post([this] { unbind(); });
    registered_ = false;
    return {};
  }
  unbind();
  return {};
}

void KeybinderShortcut::pressed(const char*, void* data) {
  auto* self = static_cast<KeybinderShortcut*>(data);
  capture_shortcut::handle(self->app_, capture_shortcut::kNoteShortcut, true);
}

void KeybinderShortcut::unbind() {
#ifdef GDK_WINDOWING_X11
  if (bound_) keybinder_unbind(accelerator_.c_str(), &KeybinderShortcut::pressed);
#endif
  bound_ = false;
  registered_ = false;
}

}  // namespace desktop::gtk

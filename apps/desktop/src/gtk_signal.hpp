// What every part of the GTK front end shares when it connects to GLib.
#pragma once

#include <glib-object.h>

namespace desktop::gtk {

// A signal handler as GLib takes it (a plain function pointer of any type).
template <class F>
GCallback cb(F function) {
  return reinterpret_cast<GCallback>(function);
}

}  // namespace desktop::gtk

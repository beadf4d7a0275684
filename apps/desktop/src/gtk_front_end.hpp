// The product's front end on Linux: GTK 3 windows with WebKitGTK 4.1 views
// that load the embedded pages from the shell's own scheme, the app menu, the
// status item (ayatana-appindicator), the note shortcut (keybinder, X11 only)
// and single-instance handling through GtkApplication.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace desktop::gtk {

struct Options {
  // The application data directory; default: $XDG_DATA_HOME/<identifier>.
  std::optional<std::filesystem::path> data_dir;
  // The packaged resource directory; default: "resources" beside the executable.
  std::optional<std::filesystem::path> resource_dir;
  // Reads test instructions from standard input and reports what the shell
  // shows on standard output (see gtk_front_end.cpp). For tests only.
  bool test_control = false;
};

// Runs the application until it quits; returns the process's exit status.
int run(const Options& options, int argc, char** argv);

}  // namespace desktop::gtk

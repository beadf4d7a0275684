// tessaly-desktop: process entry. The options and their defaults are in
// `usage_text` below; the test build (tessaly-desktop-test) adds
// --test-control.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "diagnostic.hpp"
#include "gtk_front_end.hpp"
#include "panic.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: tessaly-desktop [--data-dir DIR] [--resource-dir DIR]\n"
    "Records meetings on this computer and keeps them in a private local library.\n"
    "\n"
    "  --data-dir DIR      where the meetings and the private diagnostics live\n"
    "                      (default: $XDG_DATA_HOME/app.murlo.desktop, that is\n"
    "                      ~/.local/share/app.murlo.desktop)\n"
    "  --resource-dir DIR  the packaged resource directory (default: \"resources\"\n"
    "                      beside the program)\n"
#ifdef MURLO_TEST_CONTROL
    "  --test-control      test instructions on standard input (test build only)\n"
#endif
    "  --help              show this text and exit\n"
    "\n"
    "A relative DIR is taken from the current directory. The application needs a\n"
    "graphical session (X11 or Wayland). Start-up failures are reported on\n"
    "standard error, with the private diagnostic's file name where one is written.\n";

int usage_error(const std::string& error) {
  std::fprintf(stderr, "tessaly-desktop: %s\n%s", error.c_str(), kUsage);
  return 2;
}

// A relative directory is taken from the working directory now, so that what
// start-up checks is the directory the user named.
bool absolute_option(const char* option, const char* value, std::filesystem::path& out, std::string& error) {
  std::filesystem::path path(value);
  if (path.empty()) {
    error = std::string("the option ") + option + " needs a directory";
    return false;
  }
  if (path.is_relative()) {
    std::error_code failed;
    const auto cwd = std::filesystem::current_path(failed);
    if (failed) {
      error = std::string("the option ") + option +
              " names a relative directory, and the current directory cannot be read: " + failed.message();
      return false;
    }
    path = cwd / path;
  }
  out = path.lexically_normal();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A helper or worker that exits while we write to its pipe must not end us.
  std::signal(SIGPIPE, SIG_IGN);
  desktop::install_panic_diagnostics(
      [](const std::filesystem::path& dir, std::string_view code, std::string_view detail) {
        (void)session_core::diagnostic::write_private_diagnostic(dir, code, detail);
      });

  desktop::gtk::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--data-dir" || arg == "--resource-dir") {
      if (i + 1 >= argc) return usage_error("the option " + arg + " needs a directory");
      std::filesystem::path path;
      std::string error;
      if (!absolute_option(arg.c_str(), argv[++i], path, error)) return usage_error(error);
      (arg == "--data-dir" ? options.data_dir : options.resource_dir) = path;
#ifdef MURLO_TEST_CONTROL
    } else if (arg == "--test-control") {
      options.test_control = true;
#endif
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  // GApplication sees no options of ours; a second launch's arguments are ignored anyway.
  char* gtk_argv[] = {argv[0], nullptr};
  return desktop::gtk::run(options, 1, gtk_argv);
}

// tessaly-desktop: process entry.
//   --data-dir <path>      the application data directory (default: XDG data dir)
//   --resource-dir <path>  the packaged resource directory (default: beside the executable)
//   --test-control         test instructions on standard input (tests only)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "diagnostic.hpp"
#include "gtk_front_end.hpp"
#include "panic.hpp"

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
    if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (arg == "--resource-dir" && i + 1 < argc) {
      options.resource_dir = argv[++i];
    } else if (arg == "--test-control") {
      options.test_control = true;
    } else {
      std::fprintf(stderr, "tessaly-desktop: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // GApplication sees no options of ours; a second launch's arguments are ignored anyway.
  char* gtk_argv[] = {argv[0], nullptr};
  return desktop::gtk::run(options, 1, gtk_argv);
}

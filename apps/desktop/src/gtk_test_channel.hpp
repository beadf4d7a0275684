// The test channel (--test-control, compiled into the test build
// tessaly-desktop-test only): one instruction per line on standard input,
// one JSON object per line on standard output.
//   state {"startup": "...", "capture": "...", "degraded": bool}   set the model (a faked recording)
//   action <app action name>                                      activate an app menu action
//   close <window>                                                ask a window to close
//   windows                                                       -> {"windows": [{label, visible, width, height, uri}]}
//   paths                                                         -> {"dataDir": ..., "resourceDir": ...}
//   eval <window> <async function body>                           -> {"eval": <result>} or {"evalError": text}
// The end of standard input quits the application.
// Reported on its own: {"status": {title, tooltip}}, {"stopItems": bool},
// {"ready": true} once window `main` shows its page.
#pragma once

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "app_state.hpp"
#include "json.hpp"

#include <gtk/gtk.h>

namespace desktop::gtk {

// Test-control output; one line at a time from any thread. The product
// build has it too, switched off.
class Reporter {
 public:
  explicit Reporter(bool enabled) : enabled_(enabled) {}
  void line(const session_core::json::Json& value) {
    if (!enabled_) return;
    auto text = session_core::json::write_compact(value);
    if (!text) return;
    std::lock_guard lock(mutex_);
    std::cout << *text << std::endl;
  }

 private:
  bool enabled_;
  std::mutex mutex_;
};

#ifdef MURLO_TEST_CONTROL

class Windows;

// Reads the instructions from standard input on the main loop and answers
// through the reporter.
class TestChannel {
 public:
  TestChannel(GtkApplication* app, Windows& windows, ApplicationState& state, Reporter& reporter,
              const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir)
      : app_(app),
        windows_(windows),
        state_(state),
        reporter_(reporter),
        data_dir_(data_dir),
        resource_dir_(resource_dir) {}

  void watch();

 private:
  void instruction(const std::string& line);
  void report_windows();
  void evaluate(const std::string& rest);
  void set_model(const std::string& text);

  GtkApplication* app_;
  Windows& windows_;
  ApplicationState& state_;
  Reporter& reporter_;
  const std::filesystem::path& data_dir_;
  const std::filesystem::path& resource_dir_;
};

#endif

}  // namespace desktop::gtk

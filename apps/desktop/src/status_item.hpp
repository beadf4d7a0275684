// The status-bar item's text: one glyph and a tooltip that say what the
// application is doing, and the updater that keeps the item, the status
// menu's "Stop recording" entry and the app menu's "Stop Recording" entry in
// step with the application model. The item itself belongs to the front end;
// the updater only posts changes to the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app_handle.hpp"
#include "reducer.hpp"

namespace desktop {

struct StatusText {
  std::string_view title;
  std::string_view tooltip;
  friend bool operator==(const StatusText&, const StatusText&) = default;
};

inline constexpr StatusText kInitialStatus{"\u25CB", "Nothing is recording"};

// The status table: rows tried top to bottom.
StatusText status_for(session_core::reducer::StartupState startup, session_core::reducer::CaptureState capture,
                      bool degraded);
// True exactly while recording or paused.
bool recording_active(session_core::reducer::CaptureState capture);

// The front end's status item and stop entries; called on the main thread only.
class StatusItemHost {
 public:
  virtual ~StatusItemHost() = default;
  // Sets the title, then the tooltip; failures are the host's to drop.
  virtual void set_title_and_tooltip(std::string_view title, std::string_view tooltip) = 0;
  // Inserts (true) or removes (false) the status menu's "Stop recording" at
  // position 1, then enables the app menu's "Stop Recording" exactly when true.
  virtual void set_recording_active(bool active) = 0;
};

// One reading of the model and the posts it causes. Kept apart from the
// thread so a test can drive it tick by tick.
class TrayUpdater {
 public:
  // `host` must outlive every closure posted to the main thread.
  TrayUpdater(AppHandle& app, StatusItemHost& host) : app_(app), host_(host) {}
  // Reads start-up, capture and degraded under the model lock (a poisoned
  // lock skips the tick) and posts what changed since the last post.
  void tick();

 private:
  AppHandle& app_;
  StatusItemHost& host_;
  std::optional<StatusText> posted_;
  bool active_ = false;
};

// The thread "menubar-state": every second, one tick, until it is stopped.
class TrayUpdaterThread {
 public:
  TrayUpdaterThread() = default;
  // Stops and joins the thread.
  ~TrayUpdaterThread();
  TrayUpdaterThread(const TrayUpdaterThread&) = delete;
  TrayUpdaterThread& operator=(const TrayUpdaterThread&) = delete;
  // Ends the thread within its current tick and joins it.
  void stop();

 private:
  friend std::unique_ptr<TrayUpdaterThread> spawn_tray_updater(AppHandle& app, StatusItemHost& host);
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Starts "menubar-state"; a thread that cannot start is dropped (the item
// keeps its initial text, and the handle stops nothing).
std::unique_ptr<TrayUpdaterThread> spawn_tray_updater(AppHandle& app, StatusItemHost& host);

}  // namespace desktop

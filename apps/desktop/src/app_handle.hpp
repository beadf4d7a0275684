// The application handle that commands receive as `app`: the way to the
// managed values, the windows, the event loop and the task runtime.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "event_bus.hpp"
#include "executors.hpp"

namespace desktop {

class ApplicationState;
namespace product_facade {
class ProductOperationFacade;
}
namespace capture_shortcut {
class GlobalShortcut;
}

// The windows as the front end shows them. The GTK front end implements it
// with real windows; the loopback bridge with a record of what was asked.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Shows, unminimizes and focuses `settings`, creating it when it does not
  // exist (never a second one); the front end's error otherwise.
  virtual std::expected<void, std::string> show_settings_window() = 0;
  // Shows and then focuses window `main` when it exists (no unminimize);
  // a failure of either step is dropped.
  virtual void show_and_focus_main() = 0;
  // Starts moving `window` with the pointer (the overlay title bar's drag).
  virtual void start_dragging(std::string_view window) = 0;
};

class AppHandle {
 public:
  // `state` and `facade` are the managed values (null: not managed).
  AppHandle(ApplicationState* state, product_facade::ProductOperationFacade* facade, MainExecutor& main_thread,
            TaskRuntime& tasks, EventBus& events, WindowHost& windows)
      : state_(state), facade_(facade), main_(main_thread), tasks_(tasks), events_(events), windows_(windows) {}

  ApplicationState* state() const { return state_; }
  product_facade::ProductOperationFacade* facade() const { return facade_; }
  MainExecutor& main_thread() const { return main_; }
  TaskRuntime& tasks() const { return tasks_; }
  EventBus& events() const { return events_; }
  WindowHost& windows() const { return windows_; }
  // The global shortcut facility, once the front end's setup installed it.
  capture_shortcut::GlobalShortcut* global_shortcut() const { return shortcut_; }
  void set_global_shortcut(capture_shortcut::GlobalShortcut* shortcut) { shortcut_ = shortcut; }

 private:
  ApplicationState* state_;
  product_facade::ProductOperationFacade* facade_;
  MainExecutor& main_;
  TaskRuntime& tasks_;
  EventBus& events_;
  WindowHost& windows_;
  capture_shortcut::GlobalShortcut* shortcut_ = nullptr;
};

}  // namespace desktop

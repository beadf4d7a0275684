// The note shortcut through keybinder; only an X11 display has global keys.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "app_handle.hpp"
#include "capture_shortcut.hpp"
#include "executors.hpp"

namespace desktop::gtk {

class KeybinderShortcut final : public capture_shortcut::GlobalShortcut {
 public:
  KeybinderShortcut(AppHandle& app, MainExecutor& main_thread) : app_(app), main_(main_thread) {}
  bool is_registered(const capture_shortcut::Shortcut&) override { return registered_.load(); }
  std::expected<void, std::string> register_shortcut(const capture_shortcut::Shortcut& shortcut) override;
  std::expected<void, std::string> unregister(const capture_shortcut::Shortcut&) override;

 private:
  // keybinder reports presses only.
  static void pressed(const char*, void* data);
  void unbind();

  AppHandle& app_;
  MainExecutor& main_;
  bool initialised_ = false;
  bool bound_ = false;                   // main thread only
  std::atomic<bool> registered_{false};  // what the facility reports, from any thread
  std::string accelerator_;
};

}  // namespace desktop::gtk

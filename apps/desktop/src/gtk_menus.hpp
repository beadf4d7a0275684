// The app menu (a menu bar of GApplication actions, with their accelerators)
// and the status item (ayatana-appindicator) with its menu.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace desktop::gtk {

class Reporter;
class Windows;

class Menus {
 public:
  Menus(AppHandle& handle, Shell& shell, Windows& windows, Reporter& reporter)
      : handle_(handle), shell_(shell), windows_(windows), reporter_(reporter) {}
  Menus(const Menus&) = delete;
  Menus& operator=(const Menus&) = delete;

  // The menu bar exists before the first window, which shows it from the start.
  void build_app_menu(GtkApplication* app);
  void build_status_item();

  void set_title_and_tooltip(std::string_view title, std::string_view tooltip);
  void set_recording_active(bool active);

 private:
  void add_app_actions();
  void set_menu_bar();
  void on_menu(std::string_view id);
  void add_action(const char* name, std::function<void()> run, bool enabled = true);
  GtkWidget* menu_item(std::string_view label, std::string id);

  AppHandle& handle_;
  Shell& shell_;
  Windows& windows_;
  Reporter& reporter_;
  GtkApplication* app_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* status_menu_ = nullptr;
  GtkWidget* status_stop_item_ = nullptr;
  GSimpleAction* stop_action_ = nullptr;
};

}  // namespace desktop::gtk

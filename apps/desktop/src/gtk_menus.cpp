/*
 * Builds the app menu bar and the status item, and keeps both in step with recording state.
 * build_app_menu must run first. It stores the GtkApplication and adds one GSimpleAction per item:
 * the product's items from app_menu, then about, quit, editing and window actions. It then sets a
 * menu bar whose entries name those actions as "app.<name>". build_status_item relies on the
 * stored app_ for its Quit item. It builds the indicator's GTK menu and a detached stop item,
 * which set_recording_active inserts or removes while also enabling the stop action. Clicks from
 * both menus end in on_menu, and each status change is also written as a JSON line through the
 * reporter.
 */
#include "gtk_menus.hpp"

#include <initializer_list>
#include <utility>

#include "app_menu.hpp"
#include "context.hpp"
#include "json.hpp"
#include "status_item.hpp"

#include "gtk_signal.hpp"
#include "gtk_test_channel.hpp"
#include "gtk_windows.hpp"

namespace desktop::gtk {

using session_core::json::Json;

void Menus::set_title_and_tooltip(std::string_view title, std::string_view tooltip) {
  // Until build_status_item has run, the indicator is null and only the reporter line below is
  // written. The copies hand the C API NUL-terminated strings, which a string_view does not
  // promise.
  if (indicator_ != nullptr) {
    const std::string t(title), tip(tooltip);
    app_indicator_set_label(indicator_, t.c_str(), "\u25CF!");
    // The indicator has no tooltip; its title is what hosts show on hover.
    app_indicator_set_title(indicator_, tip.c_str());
  }
  // Written whether or not an indicator exists; with test control off the reporter drops it.
  reporter_.line(Json{{"status", {{"title", std::string(title)}, {"tooltip", std::string(tooltip)}}}});
}

void Menus::set_recording_active(bool active) {
  if (status_menu_ != nullptr && status_stop_item_ != nullptr) {
    // Whether the item is in the menu is read from its parent rather than from a flag, so
    // repeating a call with the same value changes nothing.
    const bool placed = gtk_widget_get_parent(status_stop_item_) != nullptr;
    // Position 1 is directly after the open-window item, ahead of the separator and Quit.
    if (active && !placed) gtk_menu_shell_insert(GTK_MENU_SHELL(status_menu_), status_stop_item_, 1);
    if (!active && placed) gtk_container_remove(GTK_CONTAINER(status_menu_), status_stop_item_);
  }
  // stop_action_ is set only once add_action has created the stop-recording action; before
  // build_app_menu only the status menu and the report change.
  if (stop_action_ != nullptr) g_simple_action_set_enabled(stop_action_, active);
  reporter_.line(Json{{"stopItems", active}});
}

// Both menu handlers see every menu event, as the app menu and the status
// menu share the "stop-recording" id.
void Menus::on_menu(std::string_view id) {
  app_menu::on_app_menu_event(handle_, id);
  app_menu::on_status_menu_event(handle_, shell_.handlers(), id);
}

// The std::function is moved to the heap and owned by the signal connection. GLib calls the
// destroy notify when the handler is disconnected or the action is finalised, and that frees it.
void Menus::add_action(const char* name, std::function<void()> run, bool enabled) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_simple_action_set_enabled(action, enabled);
  auto* closure = new std::function<void()>(std::move(run));
  g_signal_connect_data(action, "activate", cb(+[](GSimpleAction*, GVariant*, gpointer data) {
                          (*static_cast<std::function<void()>*>(data))();
                        }),
                        closure, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        GConnectFlags(0));
  // The action map holds its own reference, so the creation reference is dropped below, except for
  // stop-recording, which is kept in stop_action_.
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
  if (std::string_view(name) == app_menu::kStopRecording) {
    stop_action_ = action;  // kept: the updater enables it while a recording runs
  } else {
    g_object_unref(action);
  }
}

void Menus::build_app_menu(GtkApplication* app) {
  app_ = app;
  add_app_actions();
  set_menu_bar();
}

// The actions with their accelerators: the product's own items, then the
// application, editing and window items every desktop program has.
void Menus::add_app_actions() {
  for (const auto& item : app_menu::custom_items()) {
    const std::string id(item.id);
    // The lambda keeps its own copy of the id, so the action does not depend on the item's
    // storage.
    add_action(id.c_str(), [this, id] { on_menu(id); }, item.enabled_at_creation);
    const std::string action = "app." + id;
    const std::string accel(item.accelerator);
    // GTK takes a NULL-terminated array of accelerator strings; this one holds a single
    // accelerator.
    const char* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(app_, action.c_str(), accels);
  }
  add_action("about", [this] {
    gtk_show_about_dialog(gtk_application_get_active_window(app_), "program-name",
                          std::string(context::kProductName).c_str(), "version",
                          std::string(context::kVersion).c_str(), nullptr);
  });
  add_action("quit", [this] { g_application_quit(G_APPLICATION(app_)); });
  for (const auto& [action, accelerator] : app_menu::predefined_accelerators()) {
    const std::string name = "app." + std::string(action);
    const std::string accel(accelerator);
    const char* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(app_, name.c_str(), accels);
  }
  // Each editing action forwards its WebKit command to the focused web view, and the command is
  // copied into the lambda.
  const std::pair<const char*, const char*> editing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (const auto& [name, command] : editing) {
    add_action(name, [this, command = std::string(command)] {
      // With no focused view the action does nothing.
      if (WebKitWebView* view = windows_.focused_view(app_)) webkit_web_view_execute_editing_command(view, command.c_str());
    });
  }
  add_action("minimize", [this] {
    if (GtkWindow* w = gtk_application_get_active_window(app_)) gtk_window_iconify(w);
  });
  add_action("maximize", [this] {
    if (GtkWindow* w = gtk_application_get_active_window(app_)) {
      // Toggles: a maximized window is restored and any other window is maximized.
      gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
    }
  });
  add_action("close-window", [this] {
    if (GtkWindow* w = gtk_application_get_active_window(app_)) gtk_window_close(w);
  });
}

// Each inner list becomes its own section, so separators fall between groups. The parent menu
// takes a reference when a section or submenu is appended, which is why each local GMenu is
// unreffed right after.
void Menus::set_menu_bar() {
  GMenu* bar = g_menu_new();
  const auto submenu = [bar](const char* title, std::initializer_list<std::initializer_list<std::pair<const char*, const char*>>> sections) {
    GMenu* menu = g_menu_new();
    for (const auto& section_items : sections) {
      GMenu* section = g_menu_new();
      for (const auto& [label, action] : section_items) g_menu_append(section, label, action);
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
    }
    g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
    g_object_unref(menu);
  };
  submenu("Murlo", {{{"About Murlo", "app.about"}}, {{"Settings\u2026", "app.open-settings"}}, {{"Quit", "app.quit"}}});
  submenu("File", {{{"New Recording", "app.new-recording"}}, {{"Stop Recording", "app.stop-recording"}}});
  submenu("Edit", {{{"Undo", "app.undo"}, {"Redo", "app.redo"}},
                   {{"Cut", "app.cut"}, {"Copy", "app.copy"}, {"Paste", "app.paste"}, {"Select All", "app.select-all"}}});
  submenu("View", {{{"Show/Hide Sidebar", "app.toggle-sidebar"}, {"Open Full Transcript", "app.open-transcript"}}});
  submenu("Window", {{{"Minimize", "app.minimize"}, {"Maximize", "app.maximize"}}, {{"Close Window", "app.close-window"}}});
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

// The pair of this object and the id is freed by the connection's destroy notify when the item is
// finalised, so Menus must outlive every item it makes.
GtkWidget* Menus::menu_item(std::string_view label, std::string id) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
  auto* closure = new std::pair<Menus*, std::string>(this, std::move(id));
  g_signal_connect_data(item, "activate", cb(+[](GtkMenuItem*, gpointer data) {
                          auto* target = static_cast<std::pair<Menus*, std::string>*>(data);
                          target->first->on_menu(target->second);
                        }),
                        closure, +[](gpointer data, GClosure*) { delete static_cast<std::pair<Menus*, std::string>*>(data); },
                        GConnectFlags(0));
  return item;
}

void Menus::build_status_item() {
  status_menu_ = gtk_menu_new();
  // Menu order: the open-window item, a separator, then Quit; the stop item is inserted later
  // between the first two.
  gtk_menu_shell_append(GTK_MENU_SHELL(status_menu_), menu_item(app_menu::kOpenWindowLabel, std::string(app_menu::kOpenWindow)));
  gtk_menu_shell_append(GTK_MENU_SHELL(status_menu_), gtk_separator_menu_item_new());
  GtkWidget* quit = gtk_menu_item_new_with_label(std::string(app_menu::kQuitLabel).c_str());
  // The handler gets app_ as user data, which build_app_menu must already have stored.
  g_signal_connect(quit, "activate", cb(+[](GtkMenuItem*, gpointer app) {
                     g_application_quit(G_APPLICATION(app));
                   }),
                   app_);
  gtk_menu_shell_append(GTK_MENU_SHELL(status_menu_), quit);
  gtk_widget_show_all(status_menu_);
  // Created now, placed only while a recording runs; the reference keeps it
  // alive while it is out of the menu.
  status_stop_item_ = menu_item(app_menu::kStatusStopLabel, std::string(app_menu::kStopRecording));
  g_object_ref_sink(status_stop_item_);
  // Shown on its own because gtk_widget_show_all above ran before the item existed.
  gtk_widget_show(status_stop_item_);

  indicator_ = app_indicator_new(std::string(app_menu::kStatusItemId).c_str(), "media-record",
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, GTK_MENU(status_menu_));
  // The indicator now exists, so this first call sets its label and title as well as reporting
  // them.
  set_title_and_tooltip(kInitialStatus.title, kInitialStatus.tooltip);
}

}  // namespace desktop::gtk


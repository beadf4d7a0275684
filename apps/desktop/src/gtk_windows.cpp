#include "gtk_windows.hpp"

#include <utility>
#include <vector>

#include "app_menu.hpp"
#include "json.hpp"

#include "gtk_signal.hpp"
#include "gtk_test_channel.hpp"
#include "gtk_web_view_bridge.hpp"

namespace desktop::gtk {

using session_core::json::Json;

GtkWidget* Windows::create(GtkApplication* app, const context::WindowConfig& config) {
  const std::string label(config.label);
  WebKitWebView* view = create_view(label);
  GtkWidget* window = create_frame(app, config, view);
  connect_frame(window, label);

  Window entry{label, window, view, 0};
  WebViewBridge* bridge = &bridge_;
  entry.events_generation = events_.attach_window(label, [bridge, label](std::uint64_t id, std::string_view event,
                                                                         const Json& payload) {
    bridge->deliver_event(label, id, event, payload);
  });
  windows_[label] = entry;
  webkit_web_view_load_uri(view, app_url(config.page).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return window;
}

// The view of window `label`: the bridge's content manager, no developer
// extras, no windows opened by script, no file access, and no permission
// granted to the page.
WebKitWebView* Windows::create_view(const std::string& label) {
  WebKitUserContentManager* content = bridge_.content_manager_for(label);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bridge_.web_context(),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  g_signal_connect(view, "decide-policy", cb(+[](WebKitWebView* v, WebKitPolicyDecision* decision,
                                                 WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<Windows*>(self)->decide_policy(v, decision, type);
                   }),
                   this);
  g_signal_connect(view, "permission-request", cb(+[](WebKitWebView*, WebKitPermissionRequest* request,
                                                      gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", cb(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Windows*>(self)->on_loaded(v);
                   }),
                   this);
  return view;
}

// The GTK window around `view`, at the configured size.
GtkWidget* Windows::create_frame(GtkApplication* app, const context::WindowConfig& config, WebKitWebView* view) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(config.width), static_cast<gint>(config.height));
  GdkGeometry limits{};
  limits.min_width = static_cast<gint>(config.min_width);
  limits.min_height = static_cast<gint>(config.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The page sees a key before the menu accelerators, as a Mac web view
  // does: a key the page takes (it prevents the default) never also fires
  // the menu item, and one it leaves alone comes back from the web view
  // and reaches the accelerators. GTK's own order is the other way round,
  // which would let Ctrl+R over the first-run sheet open the start sheet
  // instead of only dismissing the sheet. The handler always answers, so
  // GTK's default never hands the key to the web view a second time.
  g_signal_connect(window, "key-press-event", cb(+[](GtkWidget* w, GdkEventKey* event, gpointer) -> gboolean {
                     auto* win = GTK_WINDOW(w);
                     if (gtk_window_propagate_key_event(win, event)) return TRUE;
                     (void)gtk_window_activate_key(win, event);
                     return TRUE;
                   }),
                   nullptr);
  return window;
}

// Closing hides the windows that hide on close; a destroyed window is forgotten.
void Windows::connect_frame(GtkWidget* window, const std::string& label) {
  auto* close = new std::pair<Windows*, std::string>(this, label);
  g_signal_connect_data(window, "delete-event",
                        cb(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                          auto* target = static_cast<std::pair<Windows*, std::string>*>(data);
                          if (!app_menu::close_hides(target->second)) return FALSE;
                          gtk_widget_hide(w);
                          target->first->reporter_.line(Json{{"window", target->second}, {"event", "hidden"}});
                          return TRUE;
                        }),
                        close, +[](gpointer data, GClosure*) { delete static_cast<std::pair<Windows*, std::string>*>(data); },
                        GConnectFlags(0));
  auto* destroyed = new std::pair<Windows*, std::string>(this, label);
  g_signal_connect_data(window, "destroy", cb(+[](GtkWidget*, gpointer data) {
                          auto* target = static_cast<std::pair<Windows*, std::string>*>(data);
                          target->first->forget(target->second);
                        }),
                        destroyed, +[](gpointer data, GClosure*) { delete static_cast<std::pair<Windows*, std::string>*>(data); },
                        GConnectFlags(0));
}

std::expected<void, std::string> Windows::show_settings(GtkApplication* app) {
  if (auto it = windows_.find(std::string(context::kSettingsWindow)); it != windows_.end()) {
    gtk_window_deiconify(GTK_WINDOW(it->second.window));
    gtk_window_present(GTK_WINDOW(it->second.window));
    return {};
  }
  if (create(app, context::settings_window()) == nullptr) {
    return std::unexpected(std::string("the Settings window could not be created"));
  }
  return {};
}

void Windows::show_and_focus_main() {
  const auto it = windows_.find(std::string(context::kMainWindow));
  if (it == windows_.end()) return;
  gtk_widget_show(it->second.window);
  gtk_window_present(GTK_WINDOW(it->second.window));
  // Keys go to the page at once, not only after a first click into it.
  gtk_widget_grab_focus(GTK_WIDGET(it->second.view));
}

void Windows::start_dragging(std::string_view label) {
  const auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(it->second.window), 1, x, y, GDK_CURRENT_TIME);
}

const Window* Windows::find(const std::string& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

WebKitWebView* Windows::focused_view(GtkApplication* app) const {
  GtkWindow* active = gtk_application_get_active_window(app);
  for (const auto& [label, window] : windows_) {
    if (GTK_WINDOW(window.window) == active) return window.view;
  }
  return nullptr;
}

void Windows::destroy_all() {
  std::vector<GtkWidget*> open;
  for (const auto& [label, window] : windows_) open.push_back(window.window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);
}

void Windows::forget(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return;
  events_.detach_window(label, it->second.events_generation);
  windows_.erase(it);
}

const Window* Windows::window_of(WebKitWebView* view) const {
  for (const auto& [label, window] : windows_) {
    if (window.view == view) return &window;
  }
  return nullptr;
}

// Only the application's own pages may load. A dropped file would navigate
// to file://; the Settings page's outside links open in the system browser.
gboolean Windows::decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  const Window* window = window_of(view);
  const std::string_view target = uri ? uri : "";
  const bool outside_link = target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0;
  if (window != nullptr && window->label == context::kSettingsWindow && outside_link &&
      webkit_navigation_action_is_user_gesture(action)) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Windows::on_loaded(WebKitWebView* view) {
  const Window* window = window_of(view);
  if (window == nullptr) return;
  reporter_.line(Json{{"window", window->label}, {"event", "loaded"}});
}

}  // namespace desktop::gtk

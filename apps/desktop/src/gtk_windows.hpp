// The application's windows, by label: each a GTK window holding one web
// view of one embedded page. Only the application's own pages may load in
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "context.hpp"
#include "event_bus.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace desktop::gtk {

class Reporter;
class WebViewBridge;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::uint64_t events_generation = 0;
};

class Windows {
 public:
  Windows(Reporter& reporter, EventBus& events, WebViewBridge& bridge)
      : reporter_(reporter), events_(events), bridge_(bridge) {}
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // Creates, shows and focuses the window of `config`, loading its page.
  GtkWidget* create(GtkApplication* app, const context::WindowConfig& config);

  std::expected<void, std::string> show_settings(GtkApplication* app);
  void show_and_focus_main();
  void start_dragging(std::string_view label);

  const Window* find(const std::string& label) const;
  const std::map<std::string, Window>& all() const { return windows_; }
  // The view of the application's active window.
  WebKitWebView* focused_view(GtkApplication* app) const;
  // Destroys every window still open (each forgets itself as it goes).
  void destroy_all();

 private:
  WebKitWebView* create_view(const std::string& label);
  GtkWidget* create_frame(GtkApplication* app, const context::WindowConfig& config, WebKitWebView* view);
  void connect_frame(GtkWidget* window, const std::string& label);
  void forget(const std::string& label);
  const Window* window_of(WebKitWebView* view) const;
  gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_loaded(WebKitWebView* view);

  Reporter& reporter_;
  EventBus& events_;
  WebViewBridge& bridge_;
  std::map<std::string, Window> windows_;
};

}  // namespace desktop::gtk

#include "gtk_front_end.hpp"

#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app_menu.hpp"
#include "app_state.hpp"
#include "assets.hpp"
#include "capture_shortcut.hpp"
#include "context.hpp"
#include "diagnostic.hpp"
#include "operator_confirmation.hpp"
#include "product_coordinator.hpp"
#include "product_facade.hpp"
#include "quit.hpp"
#include "shell.hpp"
#include "startup.hpp"
#include "status_item.hpp"
#include "thread.hpp"

// The toolkit last: X11's headers define macros (None, Status) that clash with
// ordinary C++ names.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

// Test control (--test-control, compiled into the test build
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

namespace desktop::gtk {
namespace {

using session_core::json::Json;

constexpr const char* kScheme = "tessaly";
constexpr std::string_view kAppOrigin = "tessaly://app";

std::string app_url(std::string_view page) { return std::string(kAppOrigin) + "/" + std::string(page); }

// A signal handler as GLib takes it (a plain function pointer of any type).
template <class F>
GCallback cb(F function) {
  return reinterpret_cast<GCallback>(function);
}

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).rfind(std::string(kAppOrigin) + "/", 0) == 0;
}

// Posts closures into the GLib main loop; they always run later, never inline.
class GlibMainExecutor final : public MainExecutor {
 public:
  GlibMainExecutor() : main_thread_(std::this_thread::get_id()) {}
  void post(std::function<void()> work) override {
    auto* closure = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          session_core::thread::run_guarded(*static_cast<std::function<void()>*>(data));
          return G_SOURCE_REMOVE;
        },
        closure, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

 private:
  std::thread::id main_thread_;
};

// Test-control output; one line at a time from any thread.
class Reporter {
 public:
  explicit Reporter(bool enabled) : enabled_(enabled) {}
  void line(const Json& value) {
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

class FrontEnd;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::uint64_t events_generation = 0;
};

// The note shortcut through keybinder; only an X11 display has global keys.
class KeybinderShortcut final : public capture_shortcut::GlobalShortcut {
 public:
  KeybinderShortcut(AppHandle& app, MainExecutor& main_thread) : app_(app), main_(main_thread) {}
  bool is_registered(const capture_shortcut::Shortcut&) override { return registered_.load(); }
  std::expected<void, std::string> register_shortcut(const capture_shortcut::Shortcut& shortcut) override {
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
      return std::unexpected(std::string("global shortcuts need an X11 display"));
    }
    if (!initialised_) {
      keybinder_init();
      initialised_ = true;
    }
    accelerator_ = shortcut.accelerator();
    if (!main_.on_main_thread()) return std::unexpected(std::string("the shortcut can only be registered by the shell"));
    if (!keybinder_bind(accelerator_.c_str(), &KeybinderShortcut::pressed, this)) {
      return std::unexpected("the key combination " + accelerator_ + " could not be grabbed");
    }
    bound_ = true;
    registered_ = true;
    return {};
#else
    (void)shortcut;
    return std::unexpected(std::string("global shortcuts need an X11 display"));
#endif
  }
  std::expected<void, std::string> unregister(const capture_shortcut::Shortcut&) override {
    // A failed capture unregisters from the recording's own thread; X11 is
    // only touched from the main thread.
    if (!main_.on_main_thread()) {
      main_.post([this] { unbind(); });
      registered_ = false;
      return {};
    }
    unbind();
    return {};
  }

 private:
  // keybinder reports presses only.
  static void pressed(const char*, void* data) {
    auto* self = static_cast<KeybinderShortcut*>(data);
    capture_shortcut::handle(self->app_, capture_shortcut::kNoteShortcut, true);
  }
  void unbind() {
#ifdef GDK_WINDOWING_X11
    if (bound_) keybinder_unbind(accelerator_.c_str(), &KeybinderShortcut::pressed);
#endif
    bound_ = false;
    registered_ = false;
  }

  AppHandle& app_;
  MainExecutor& main_;
  bool initialised_ = false;
  bool bound_ = false;                   // main thread only
  std::atomic<bool> registered_{false};  // what the facility reports, from any thread
  std::string accelerator_;
};

class FrontEnd final : public WindowHost, public StatusItemHost {
 public:
  FrontEnd(const Options& options)
      : options_(options),
        reporter_(options.test_control),
        state_([](const std::filesystem::path& dir, std::string_view code, std::string_view detail) {
          (void)session_core::diagnostic::write_private_diagnostic(dir, code, detail);
        }),
        facade_(std::make_shared<product_coordinator::DesktopProductCoordinator>(state_)),
        handle_(&state_, &facade_, main_, *tasks_, events_, *this),
        shell_(handle_, wired_handlers()),
        shortcut_(handle_, main_) {
    // The program asks polkit; the shell core alone (tests, the page bridge)
    // can confirm nothing.
    state_.operator_confirmation = std::make_shared<DeviceOwnerConfirmation>();
  }

  int run(int argc, char** argv) {
    app_ = gtk_application_new(std::string(context::kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "startup", cb(+[](GApplication*, gpointer self) {
                       static_cast<FrontEnd*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(app_, "activate", cb(+[](GApplication*, gpointer self) {
                       static_cast<FrontEnd*>(self)->on_activate();
                     }),
                     this);
    const int status = g_application_run(G_APPLICATION(app_), argc, argv);
    threads_ended_ = shut_down();
    g_object_unref(app_);
    app_ = nullptr;
    return status;
  }

  // True when every thread the application started has ended, so the
  // front end (and the state in it) may be destroyed.
  bool threads_ended() const { return threads_ended_; }

  // --- WindowHost -----------------------------------------------------------
  std::expected<void, std::string> show_settings_window() override {
    if (auto it = windows_.find(std::string(context::kSettingsWindow)); it != windows_.end()) {
      gtk_window_deiconify(GTK_WINDOW(it->second.window));
      gtk_window_present(GTK_WINDOW(it->second.window));
      return {};
    }
    if (create_window(context::settings_window()) == nullptr) {
      return std::unexpected(std::string("the Settings window could not be created"));
    }
    return {};
  }

  void show_and_focus_main() override {
    const auto it = windows_.find(std::string(context::kMainWindow));
    if (it == windows_.end()) return;
    gtk_widget_show(it->second.window);
    gtk_window_present(GTK_WINDOW(it->second.window));
    // Keys go to the page at once, not only after a first click into it.
    gtk_widget_grab_focus(GTK_WIDGET(it->second.view));
  }

  void start_dragging(std::string_view label) override {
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

  // --- StatusItemHost -------------------------------------------------------
  void set_title_and_tooltip(std::string_view title, std::string_view tooltip) override {
    if (indicator_ != nullptr) {
      const std::string t(title), tip(tooltip);
      app_indicator_set_label(indicator_, t.c_str(), "\u25CF!");
      // The indicator has no tooltip; its title is what hosts show on hover.
      app_indicator_set_title(indicator_, tip.c_str());
    }
    reporter_.line(Json{{"status", {{"title", std::string(title)}, {"tooltip", std::string(tooltip)}}}});
  }

  void set_recording_active(bool active) override {
    if (status_menu_ != nullptr && status_stop_item_ != nullptr) {
      const bool placed = gtk_widget_get_parent(status_stop_item_) != nullptr;
      if (active && !placed) gtk_menu_shell_insert(GTK_MENU_SHELL(status_menu_), status_stop_item_, 1);
      if (!active && placed) gtk_container_remove(GTK_CONTAINER(status_menu_), status_stop_item_);
    }
    if (stop_action_ != nullptr) g_simple_action_set_enabled(stop_action_, active);
    reporter_.line(Json{{"stopItems", active}});
  }

 private:
  // --- Quitting -------------------------------------------------------------
  // After the event loop: the application's threads first (workers before
  // anything that waits on them), then the windows and their web views.
  bool shut_down() {
    // A late signal must not reach the application object once it is gone.
    for (const guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();
    if (tray_) tray_->stop();
    const bool ended = quit_application(handle_);
    // Commands still running on the task runtime end before the state goes.
    if (ended) tasks_.reset();
    std::vector<GtkWidget*> open;
    for (const auto& [label, window] : windows_) open.push_back(window.window);
    for (GtkWidget* window : open) gtk_widget_destroy(window);
    if (web_context_ != nullptr) {
      g_object_unref(web_context_);
      web_context_ = nullptr;
    }
    return ended;
  }

  // --- Start-up ------------------------------------------------------------
  void on_startup() {
    // Where start-up keeps the storage root and finds the packaged runtime.
    data_dir_ = options_.data_dir.value_or(std::filesystem::path(g_get_user_data_dir()) /
                                           std::string(context::kIdentifier));
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    resource_dir_ = options_.resource_dir.value_or(executable.parent_path() / "resources");
    setup_web_context();
    // Ctrl+C in the terminal, or a TERM from the session, quits as the Quit
    // item does, so the same orderly teardown runs.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      signal_sources_.push_back(g_unix_signal_add(signal, +[](gpointer app) -> gboolean {
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_CONTINUE;
      }, app_));
    }
    // The menu bar exists before the first window, which shows it from the start.
    build_app_menu();
    create_window(context::main_window());
    if (!setup_hook()) g_error("Tessaly shell failed");
#ifdef MURLO_TEST_CONTROL
    if (options_.test_control) watch_test_control();
#endif
  }

  // A second launch activates the running instance; so does the first one.
  void on_activate() {
    if (activated_) show_and_focus_main();
    activated_ = true;
  }

  // Returns false when the hook fails (the application then stops).
  bool setup_hook() {
    handle_.set_global_shortcut(&shortcut_);
    build_status_item();
    tray_ = spawn_tray_updater(handle_, *this);
    auto environment = std::make_shared<StartupEnvironment>();
    // Every failed start-up leaves one line on standard error, so a user who
    // started the program from a terminal learns why without the pages.
    environment->report_failure = [](const std::string& line) {
      std::fprintf(stderr, "tessaly-desktop: %s\n", line.c_str());
      std::fflush(stderr);
    };
    environment->app_data_dir = [dir = data_dir_]() -> std::expected<std::filesystem::path, std::string> {
      return dir;
    };
    environment->resource_dir = [dir = resource_dir_]() -> std::expected<std::filesystem::path, std::string> {
      return dir;
    };
#ifdef MURLO_TEST_CONTROL
    // Model downloads from a test's server trust only the authority it made.
    if (const char* ca = std::getenv("MURLO_TEST_MODEL_DOWNLOAD_CA")) environment->model_download_ca_file = ca;
#endif
    state_.startup_environment = std::move(environment);
    auto started = start_runtime_startup(handle_);
    if (!started) g_printerr("tessaly-desktop: %s\n", started.error().c_str());
    return started.has_value();
  }

  void setup_web_context() {
    // Ephemeral: the pages keep no cookies, local storage, caches or HSTS
    // records on disk; everything they need comes from the shell.
    web_context_ = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(
        web_context_, kScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<FrontEnd*>(self)->serve(request); }, this,
        nullptr);
  }

  // Serves an embedded page file under the content security policy.
  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const assets::Asset* asset = is_app_uri(uri) ? assets::find(webkit_uri_scheme_request_get_path(request)) : nullptr;
    if (asset == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Under nosniff WebKit checks the type among these headers; without it
    // here the stylesheets would be refused.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    const std::string policy = context::content_security_policy();
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // --- Windows -------------------------------------------------------------
  GtkWidget* create_window(const context::WindowConfig& config) {
    const std::string label(config.label);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_user_scripts(content);
    // The calling window of a message is the view whose content manager got it.
    auto* ipc = new std::pair<FrontEnd*, std::string>(this, label);
    g_signal_connect_data(content, "script-message-with-reply-received::shell",
                          cb(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) -> gboolean {
                            auto* target = static_cast<std::pair<FrontEnd*, std::string>*>(data);
                            target->first->on_message(target->second, value, reply);
                            return TRUE;
                          }),
                          ipc, +[](gpointer data, GClosure*) { delete static_cast<std::pair<FrontEnd*, std::string>*>(data); },
                          GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "shell", nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    g_signal_connect(view, "decide-policy", cb(+[](WebKitWebView* v, WebKitPolicyDecision* decision,
                                                           WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<FrontEnd*>(self)->decide_policy(v, decision, type);
                     }),
                     this);
    g_signal_connect(view, "permission-request", cb(+[](WebKitWebView*, WebKitPermissionRequest* request,
                                                                gpointer) -> gboolean {
                       webkit_permission_request_deny(request);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed", cb(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<FrontEnd*>(self)->on_loaded(v);
                     }),
                     this);

    GtkWidget* window = gtk_application_window_new(app_);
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

    auto* close = new std::pair<FrontEnd*, std::string>(this, label);
    g_signal_connect_data(window, "delete-event",
                          cb(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                            auto* target = static_cast<std::pair<FrontEnd*, std::string>*>(data);
                            if (!app_menu::close_hides(target->second)) return FALSE;
                            gtk_widget_hide(w);
                            target->first->reporter_.line(Json{{"window", target->second}, {"event", "hidden"}});
                            return TRUE;
                          }),
                          close, +[](gpointer data, GClosure*) { delete static_cast<std::pair<FrontEnd*, std::string>*>(data); },
                          GConnectFlags(0));
    auto* destroyed = new std::pair<FrontEnd*, std::string>(this, label);
    g_signal_connect_data(window, "destroy", cb(+[](GtkWidget*, gpointer data) {
                            auto* target = static_cast<std::pair<FrontEnd*, std::string>*>(data);
                            target->first->forget_window(target->second);
                          }),
                          destroyed, +[](gpointer data, GClosure*) { delete static_cast<std::pair<FrontEnd*, std::string>*>(data); },
                          GConnectFlags(0));

    Window entry{label, window, view, 0};
    entry.events_generation = events_.attach_window(label, [this, label](std::uint64_t id, std::string_view event,
                                                                          const Json& payload) {
      deliver_event(label, id, event, payload);
    });
    windows_[label] = entry;
    webkit_web_view_load_uri(view, app_url(config.page).c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return window;
  }

  void forget_window(const std::string& label) {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    events_.detach_window(label, it->second.events_generation);
    windows_.erase(it);
  }

  const Window* window_of(WebKitWebView* view) const {
    for (const auto& [label, window] : windows_) {
      if (window.view == view) return &window;
    }
    return nullptr;
  }

  void add_user_scripts(WebKitUserContentManager* content) {
    const assets::Asset* bridge = assets::find(assets::kBridgeScript);
    const std::string source = "globalThis.__SHELL_TRANSPORT__ = {kind: \"webkit\"};\n" +
                               (bridge ? std::string(bridge->bytes) : std::string());
    const std::string allowed = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // Only the application's own pages may load. A dropped file would navigate
  // to file://; the Settings page's outside links open in the system browser.
  gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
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

  void on_loaded(WebKitWebView* view) {
    const Window* window = window_of(view);
    if (window == nullptr) return;
    reporter_.line(Json{{"window", window->label}, {"event", "loaded"}});
  }

  // --- Page bridge ----------------------------------------------------------
  void on_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
    const auto it = windows_.find(label);
    const bool embedded = it != windows_.end() && is_app_uri(webkit_web_view_get_uri(it->second.view));
    gchar* text = jsc_value_to_json(value, 0);
    auto parsed = session_core::json::parse_strict(text ? text : "");
    g_free(text);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    auto answer = [this, js, reply](const Json& envelope) {
      const std::string body = session_core::json::write_compact(envelope).value_or(
          R"({"ok":false,"error":"The answer could not be written."})");
      main_.post([js, reply, body] {
        JSCValue* result = jsc_value_new_string(js, body.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      answer(Json{{"ok", false}, {"error", "The page sent a malformed call."}});
      return;
    }
    Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
    Responder responder(
        [answer](std::string json_text) {
          auto value = session_core::json::parse_strict(json_text);
          answer(Json{{"ok", true}, {"value", value ? *value : Json(nullptr)}});
        },
        [answer](Json error) { answer(Json{{"ok", false}, {"error", std::move(error)}}); });
    shell_.invoke(Call{(*parsed)["cmd"].get<std::string>(), Body::json(std::move(args)), label, std::move(responder)},
                  embedded);
  }

  void deliver_event(const std::string& label, std::uint64_t id, std::string_view event, const Json& payload) {
    auto message = session_core::json::write_compact(Json{{"id", id}, {"event", std::string(event)}, {"payload", payload}});
    if (!message) return;
    main_.post([this, label, script = "globalThis.__SHELL_DELIVER__ && globalThis.__SHELL_DELIVER__(" + *message + ")"] {
      const auto it = windows_.find(label);
      if (it == windows_.end()) return;
      webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }

  // --- Menus and status item -------------------------------------------------
  // Both menu handlers see every menu event, as the app menu and the status
  // menu share the "stop-recording" id.
  void on_menu(std::string_view id) {
    app_menu::on_app_menu_event(handle_, id);
    app_menu::on_status_menu_event(handle_, shell_.handlers(), id);
  }

  void add_action(const char* name, std::function<void()> run, bool enabled = true) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_simple_action_set_enabled(action, enabled);
    auto* closure = new std::function<void()>(std::move(run));
    g_signal_connect_data(action, "activate", cb(+[](GSimpleAction*, GVariant*, gpointer data) {
                            (*static_cast<std::function<void()>*>(data))();
                          }),
                          closure, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    if (std::string_view(name) == app_menu::kStopRecording) {
      stop_action_ = action;  // kept: the updater enables it while a recording runs
    } else {
      g_object_unref(action);
    }
  }

  WebKitWebView* focused_view() {
    GtkWindow* active = gtk_application_get_active_window(app_);
    for (const auto& [label, window] : windows_) {
      if (GTK_WINDOW(window.window) == active) return window.view;
    }
    return nullptr;
  }

  void build_app_menu() {
    for (const auto& item : app_menu::custom_items()) {
      const std::string id(item.id);
      add_action(id.c_str(), [this, id] { on_menu(id); }, item.enabled_at_creation);
      const std::string action = "app." + id;
      const std::string accel(item.accelerator);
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
    const std::pair<const char*, const char*> editing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& [name, command] : editing) {
      add_action(name, [this, command = std::string(command)] {
        if (WebKitWebView* view = focused_view()) webkit_web_view_execute_editing_command(view, command.c_str());
      });
    }
    add_action("minimize", [this] {
      if (GtkWindow* w = gtk_application_get_active_window(app_)) gtk_window_iconify(w);
    });
    add_action("maximize", [this] {
      if (GtkWindow* w = gtk_application_get_active_window(app_)) {
        gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
      }
    });
    add_action("close-window", [this] {
      if (GtkWindow* w = gtk_application_get_active_window(app_)) gtk_window_close(w);
    });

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

  GtkWidget* menu_item(std::string_view label, std::string id) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
    auto* closure = new std::pair<FrontEnd*, std::string>(this, std::move(id));
    g_signal_connect_data(item, "activate", cb(+[](GtkMenuItem*, gpointer data) {
                            auto* target = static_cast<std::pair<FrontEnd*, std::string>*>(data);
                            target->first->on_menu(target->second);
                          }),
                          closure, +[](gpointer data, GClosure*) { delete static_cast<std::pair<FrontEnd*, std::string>*>(data); },
                          GConnectFlags(0));
    return item;
  }

  void build_status_item() {
    status_menu_ = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(status_menu_), menu_item(app_menu::kOpenWindowLabel, std::string(app_menu::kOpenWindow)));
    gtk_menu_shell_append(GTK_MENU_SHELL(status_menu_), gtk_separator_menu_item_new());
    GtkWidget* quit = gtk_menu_item_new_with_label(std::string(app_menu::kQuitLabel).c_str());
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
    gtk_widget_show(status_stop_item_);

    indicator_ = app_indicator_new(std::string(app_menu::kStatusItemId).c_str(), "media-record",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(status_menu_));
    set_title_and_tooltip(kInitialStatus.title, kInitialStatus.tooltip);
  }

#ifdef MURLO_TEST_CONTROL
  // --- Test control -----------------------------------------------------------
  void watch_test_control() {
    GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                   +[](GIOChannel* source, GIOCondition, gpointer self) -> gboolean {
                     gchar* line = nullptr;
                     gsize length = 0;
                     const GIOStatus status = g_io_channel_read_line(source, &line, &length, nullptr, nullptr);
                     if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
                       // The test is gone: so is the application it drove.
                       g_free(line);
                       g_application_quit(G_APPLICATION(static_cast<FrontEnd*>(self)->app_));
                       return G_SOURCE_REMOVE;
                     }
                     if (line != nullptr) {
                       std::string text(line, length);
                       while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                       static_cast<FrontEnd*>(self)->test_instruction(text);
                     }
                     g_free(line);
                     return G_SOURCE_CONTINUE;
                   },
                   this);
    g_io_channel_unref(channel);
  }

  void test_instruction(const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "state") {
      set_model(rest);
    } else if (verb == "action") {
      g_action_group_activate_action(G_ACTION_GROUP(app_), rest.c_str(), nullptr);
      reporter_.line(Json{{"action", rest}});
    } else if (verb == "close") {
      if (auto it = windows_.find(rest); it != windows_.end()) gtk_window_close(GTK_WINDOW(it->second.window));
      reporter_.line(Json{{"closed", rest}});
    } else if (verb == "paths") {
      reporter_.line(Json{{"dataDir", data_dir_.string()}, {"resourceDir", resource_dir_.string()}});
    } else if (verb == "windows") {
      Json list = Json::array();
      for (const auto& [label, window] : windows_) {
        gint width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window.window), &width, &height);
        list.push_back(Json{{"label", label},
                            {"visible", static_cast<bool>(gtk_widget_get_visible(window.window))},
                            {"width", width},
                            {"height", height},
                            {"uri", webkit_web_view_get_uri(window.view) ? webkit_web_view_get_uri(window.view) : ""}});
      }
      reporter_.line(Json{{"windows", list}});
    } else if (verb == "eval") {
      const auto split = rest.find(' ');
      const auto it = windows_.find(rest.substr(0, split));
      if (it == windows_.end() || split == std::string::npos) {
        reporter_.line(Json{{"evalError", "no such window"}});
        return;
      }
      webkit_web_view_call_async_javascript_function(
          it->second.view, rest.substr(split + 1).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          +[](GObject* object, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
            auto* front = static_cast<FrontEnd*>(self);
            if (value == nullptr) {
              front->reporter_.line(Json{{"evalError", error ? error->message : "failed"}});
              if (error) g_error_free(error);
              return;
            }
            gchar* json = jsc_value_to_json(value, 0);
            auto parsed = session_core::json::parse_strict(json ? json : "null");
            front->reporter_.line(Json{{"eval", parsed ? *parsed : Json(nullptr)}});
            g_free(json);
            g_object_unref(value);
          },
          this);
    } else {
      reporter_.line(Json{{"unknown", line}});
    }
  }

  void set_model(const std::string& text) {
    using session_core::reducer::CaptureState;
    using session_core::reducer::StartupState;
    auto parsed = session_core::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) {
      reporter_.line(Json{{"stateError", "malformed"}});
      return;
    }
    auto model = state_.model.lock();
    if (!model) return;
    auto& reducer = (**model).reducer;
    if (parsed->contains("startup")) {
      for (int i = 0; i < session_core::reducer::kStartupStateCount; ++i) {
        const auto s = static_cast<StartupState>(i);
        if (session_core::reducer::stored_name(s) == (*parsed)["startup"].get<std::string>()) reducer.startup = s;
      }
    }
    if (parsed->contains("capture")) {
      for (int i = 0; i < session_core::reducer::kCaptureStateCount; ++i) {
        const auto c = static_cast<CaptureState>(i);
        if (session_core::reducer::stored_name(c) == (*parsed)["capture"].get<std::string>()) reducer.capture = c;
      }
    }
    if (parsed->contains("degraded")) (**model).degraded = (*parsed)["degraded"].get<bool>();
    reporter_.line(Json{{"state", "set"}});
  }
#endif

  Options options_;
  Reporter reporter_;
  GlibMainExecutor main_;
  // Reset by shut_down, before the state is destroyed.
  std::unique_ptr<TaskRuntime> tasks_ = std::make_unique<TaskRuntime>();
  EventBus events_;
  ApplicationState state_;
  product_facade::ProductOperationFacade facade_;
  AppHandle handle_;
  Shell shell_;
  KeybinderShortcut shortcut_;

  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, Window> windows_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* status_menu_ = nullptr;
  GtkWidget* status_stop_item_ = nullptr;
  GSimpleAction* stop_action_ = nullptr;
  bool activated_ = false;
  bool threads_ended_ = true;
  std::unique_ptr<TrayUpdaterThread> tray_;
  std::vector<guint> signal_sources_;
  std::filesystem::path data_dir_;
  std::filesystem::path resource_dir_;
};

}  // namespace

int run(const Options& options, int argc, char** argv) {
  auto front = std::make_unique<FrontEnd>(options);
  const int status = front->run(argc, argv);
  if (!front->threads_ended()) {
    // A capture task outlived its bound: destroying the state under it
    // would crash, so the process ends here. Its meeting is recovered at
    // the next start, as after any interrupted recording.
    std::fflush(nullptr);
    _exit(status);
  }
  // The state's teardown runs here (the workers are already gone).
  front.reset();
  return status;
}

}  // namespace desktop::gtk

#include "gtk_front_end.hpp"

#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app_state.hpp"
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

#include "gtk_menus.hpp"
#include "gtk_shortcut.hpp"
#include "gtk_signal.hpp"
#include "gtk_test_channel.hpp"
#include "gtk_web_view_bridge.hpp"
#include "gtk_windows.hpp"

// The application's life: GtkApplication's start-up and activation, the
// application's own start-up hook, the signals that quit it, and the
// orderly teardown after the event loop. The windows, the web view bridge,
// the menus and status item, the note shortcut and the test channel are
// their own units beside this one.

namespace desktop::gtk {
namespace {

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
        shortcut_(handle_, main_),
        bridge_(main_, shell_, windows_),
        windows_(reporter_, events_, bridge_),
        menus_(handle_, shell_, windows_, reporter_) {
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
  std::expected<void, std::string> show_settings_window() override { return windows_.show_settings(app_); }
  void show_and_focus_main() override { windows_.show_and_focus_main(); }
  void start_dragging(std::string_view label) override { windows_.start_dragging(label); }

  // --- StatusItemHost -------------------------------------------------------
  void set_title_and_tooltip(std::string_view title, std::string_view tooltip) override {
    menus_.set_title_and_tooltip(title, tooltip);
  }
  void set_recording_active(bool active) override { menus_.set_recording_active(active); }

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
    windows_.destroy_all();
    bridge_.release_web_context();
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
    bridge_.setup_web_context();
    // Ctrl+C in the terminal, or a TERM from the session, quits as the Quit
    // item does, so the same orderly teardown runs.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      signal_sources_.push_back(g_unix_signal_add(signal, +[](gpointer app) -> gboolean {
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_CONTINUE;
      }, app_));
    }
    // The menu bar exists before the first window, which shows it from the start.
    menus_.build_app_menu(app_);
    windows_.create(app_, context::main_window());
    if (!setup_hook()) g_error("Tessaly shell failed");
#ifdef MURLO_TEST_CONTROL
    if (options_.test_control) {
      test_channel_ = std::make_unique<TestChannel>(app_, windows_, state_, reporter_, data_dir_, resource_dir_);
      test_channel_->watch();
    }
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
    menus_.build_status_item();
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
  WebViewBridge bridge_;
  Windows windows_;
  Menus menus_;

  GtkApplication* app_ = nullptr;
  bool activated_ = false;
  bool threads_ended_ = true;
  std::unique_ptr<TrayUpdaterThread> tray_;
  std::vector<guint> signal_sources_;
  std::filesystem::path data_dir_;
  std::filesystem::path resource_dir_;
#ifdef MURLO_TEST_CONTROL
  std::unique_ptr<TestChannel> test_channel_;
#endif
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

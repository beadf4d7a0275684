// tessaly-page-bridge: the shell core behind the loopback page bridge, for
// driving the pages from a browser in tests. Prints one JSON line with the
// port and each window's page address, then serves until standard input ends.
// Standard input also takes test instructions, one per line:
//   emit <event name> <JSON payload>     deliver an event to subscribed pages
//   windows                              answers {"settingsShown": <count>}
// With --data-dir <path> and --resource-dir <path> it also runs the real
// start-up against those directories, as the application does at launch;
// --model-download-ca <file> is the only authority model downloads trust.
// --test-fakes puts stand-ins at the device-owner check, the opener and the
// retained-audio player, steered through standard input (bridge_fakes.hpp).
// --worker-ready-ms <n> bounds each start-up worker's wait for its ready event
// (10 s by default, as in the application): page tests that are not about that
// bound give a busy machine more, so only a worker that never answers fails.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "bridge_fakes.hpp"
#include "context.hpp"
#include "diagnostic.hpp"
#include "page_bridge.hpp"
#include "product_coordinator.hpp"
#include "product_facade.hpp"
#include "shell.hpp"
#include "startup.hpp"

namespace {

// The bridge has no real windows: it notes what the pages asked for.
class BridgeWindows final : public desktop::WindowHost {
 public:
  std::expected<void, std::string> show_settings_window() override {
    ++settings_shown;
    return {};
  }
  void show_and_focus_main() override {}
  void start_dragging(std::string_view) override {}
  std::atomic<int> settings_shown{0};
};

void private_diagnostic(const std::filesystem::path& dir, std::string_view code, std::string_view detail) {
  (void)session_core::diagnostic::write_private_diagnostic(dir, code, detail);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> download_ca;
  bool test_fakes = false;
  std::optional<std::chrono::milliseconds> worker_ready;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg == "--resource-dir" && i + 1 < argc) {
      resource_dir = argv[++i];
    } else if (arg == "--model-download-ca" && i + 1 < argc) {
      download_ca = argv[++i];
    } else if (arg == "--test-fakes") {
      test_fakes = true;
    } else if (arg == "--worker-ready-ms" && i + 1 < argc) {
      const std::string text = argv[++i];
      std::size_t used = 0;
      long long value = 0;
      try {
        value = std::stoll(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != text.size() || value <= 0) {
        std::fprintf(stderr, "tessaly-page-bridge: --worker-ready-ms takes a positive number, not %s\n", text.c_str());
        return 2;
      }
      worker_ready = std::chrono::milliseconds(value);
    } else {
      std::fprintf(stderr, "tessaly-page-bridge: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (data_dir.has_value() != resource_dir.has_value()) {
    std::fprintf(stderr, "tessaly-page-bridge: --data-dir and --resource-dir go together\n");
    return 2;
  }
  desktop::install_panic_diagnostics(private_diagnostic);

  desktop::ApplicationState state(private_diagnostic);
  std::shared_ptr<desktop::bridge_fakes::TestFakes> fakes;
  if (test_fakes) fakes = desktop::bridge_fakes::install(state);
  desktop::product_facade::ProductOperationFacade facade(
      std::make_shared<desktop::product_coordinator::DesktopProductCoordinator>(state));
  desktop::SerialExecutor main_thread("shell-main");
  desktop::TaskRuntime tasks;
  desktop::EventBus events;
  BridgeWindows windows;
  desktop::AppHandle app(&state, &facade, main_thread, tasks, events, windows);
  desktop::Shell shell(app, desktop::wired_handlers());

  // "scratch" is a window under a label no capability names: it can call nothing.
  auto bridge = desktop::bridge::PageBridge::start(
      shell, main_thread,
      {std::string(desktop::context::kMainWindow), std::string(desktop::context::kSettingsWindow), "scratch"});
  if (!bridge) {
    std::fprintf(stderr, "tessaly-page-bridge: %s\n", bridge.error().c_str());
    return 1;
  }
  const auto& b = **bridge;
  const desktop::Json ready = {
      {"port", b.port()},
      {"pageOrigin", b.page_origin()},
      {"ipcOrigin", b.ipc_origin()},
      {"windows",
       {{"main", b.page_url("main", desktop::context::main_window().page)},
        {"settings", b.page_url("settings", desktop::context::settings_window().page)},
        {"scratch", b.page_url("scratch", "index.html")}}},
      {"tokens", {{"main", b.token("main")}, {"settings", b.token("settings")}, {"scratch", b.token("scratch")}}},
  };
  std::cout << ready.dump() << std::endl;

  if (data_dir) {
    auto environment = std::make_shared<desktop::StartupEnvironment>();
    environment->app_data_dir = [dir = *data_dir]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    environment->resource_dir = [dir = *resource_dir]() -> std::expected<std::filesystem::path, std::string> {
      return dir;
    };
    // Model downloads from a test server trust only the authority the test made.
    environment->model_download_ca_file = download_ca;
    if (worker_ready) environment->ready_timeout = *worker_ready;
    state.startup_environment = std::move(environment);
    if (auto started = desktop::start_runtime_startup(app); !started) {
      std::fprintf(stderr, "tessaly-page-bridge: %s\n", started.error().c_str());
      return 1;
    }
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("emit ", 0) == 0) {
      const auto space = line.find(' ', 5);
      const std::string event = line.substr(5, space == std::string::npos ? std::string::npos : space - 5);
      desktop::Json payload = nullptr;
      if (space != std::string::npos) {
        auto parsed = session_core::json::parse_strict(line.substr(space + 1));
        if (!parsed) {
          std::cerr << "tessaly-page-bridge: bad payload: " << parsed.error().message << std::endl;
          continue;
        }
        payload = std::move(*parsed);
      }
      events.emit(event, payload);
      std::cout << "emitted " << event << std::endl;
    } else if (line == "windows") {
      std::cout << desktop::Json{{"settingsShown", windows.settings_shown.load()}}.dump() << std::endl;
    } else if (fakes) {
      // Every instruction gets its line, so a mistyped one fails the test
      // instead of leaving it waiting.
      std::cout << desktop::bridge_fakes::answer(*fakes, line).value_or(R"({"unknown":true})") << std::endl;
    }
  }
  if (data_dir) desktop::join_startup_threads(state);
  return 0;
}

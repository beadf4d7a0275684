// A whole desktop application for the engine and end-to-end transcription
// tests: the shell core wired as the product wires it, start-up pointed at a
// data directory and a (variant) resource directory, and calls through the
// dispatcher as a page of window `main` makes them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "app_test_support.hpp"
#include "diagnostic.hpp"
#include "digest.hpp"
#include "dispatcher.hpp"
#include "json.hpp"
#include "model_store.hpp"
#include "product_facade.hpp"
#include "shell.hpp"
#include "shell_harness.hpp"
#include "spawn.hpp"
#include "startup.hpp"
#include "storage.hpp"

namespace transcription_app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session_core::json::Json;

inline const fs::path kGenerated = MURLO_TEST_RESOURCE_DIR;
inline const fs::path kModelFixture = MURLO_TEST_MODEL_FIXTURE_DIR;

using desktop_test_support::read_file;
using desktop_test_support::replace_file;

// A private directory next to the generated resources (same file system, so
// a resource variant can be hard links), removed at the end.
class Scratch : public desktop_test_support::ScratchDir {
 public:
  Scratch() : ScratchDir(kGenerated.parent_path() / "transcription-test-scratch") {}
};

// The generated resource directory as hard links, whose manifest pins the
// test catalog: one speech model whose files are copies of Debian's en-us model.
inline fs::path resources_with_fixture_catalog(const fs::path& dir) {
  desktop_test_support::link_tree(kGenerated, dir);
  const std::string catalog = read_file(kModelFixture / "model-catalog.json");
  replace_file(dir / "model-catalog.json", catalog);
  Json manifest = session_core::json::parse_strict(read_file(dir / "app-runtime.json")).value();
  manifest["model_catalog"]["sha256"] = session_core::digest::sha256_hex(catalog);
  replace_file(dir / "app-runtime.json", session_core::json::write_pretty(manifest).value());
  return dir;
}

// Installs and activates the fixture catalog's model in the data directory
// through the model store, as a finished download leaves it.
inline void install_fixture_model(const fs::path& data_dir, const fs::path& resources) {
  namespace ms = session_core::model_store;
  auto root = session_core::storage::StorageRoot::create(data_dir, resources);
  ASSERT_TRUE(root);
  auto catalog = ms::parse_catalog(read_file(kModelFixture / "model-catalog.json"));
  ASSERT_TRUE(catalog);
  const ms::TranscriptModel& model = catalog->models.at(0);
  const fs::path dir = root->path() / model.relative_path();
  fs::create_directories(dir);
  for (const fs::path& d : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
    fs::permissions(d, fs::perms::owner_all);
  }
  for (const auto& file : model.files) {
    const fs::path target = dir / file.name;
    fs::copy_file(kModelFixture / "files" / model.id / model.revision / file.name, target);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  }
  const fs::path receipt = dir / std::string(ms::kInstallReceiptName);
  std::ofstream(receipt, std::ios::binary) << model.receipt_bytes();
  fs::permissions(receipt, fs::perms::owner_read | fs::perms::owner_write);
  auto activated = ms::activate_model(*root, model);
  ASSERT_TRUE(activated) << ms::display(activated.error());
}

// voxlet's assets, prepared as the application would ("os-managed").
inline void install_speech_assets(const fs::path& scratch) {
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (scratch / "xdg").c_str(), 1), 0);
  session_core::spawn::Command install;
  install.program = (kGenerated / "bin" / "voxlet").string();
  install.args = {"--install-assets", "--locale", "en-US", "--out", (scratch / "install.json").string()};
  auto installer = session_core::spawn::start(install);
  ASSERT_TRUE(installer);
  auto status = installer->wait();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "voxlet --install-assets failed";
}

inline void quiet_diagnostic(const fs::path& dir, std::string_view code, std::string_view detail) {
  (void)session_core::diagnostic::write_private_diagnostic(dir, code, detail);
}

class App {
 public:
  App(const fs::path& data_dir, const fs::path& resource_dir)
      : state(quiet_diagnostic),
        facade(std::make_shared<desktop::product_facade::ProductOperationCoordinator>()),
        app(&state, &facade, main, tasks, events, windows),
        shell(app, desktop::wired_handlers()) {
    auto env = std::make_shared<desktop::StartupEnvironment>();
    env->app_data_dir = [data_dir]() -> std::expected<fs::path, std::string> { return data_dir; };
    env->resource_dir = [resource_dir]() -> std::expected<fs::path, std::string> { return resource_dir; };
    state.startup_environment = env;
  }
  ~App() { desktop::join_startup_threads(state); }

  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return desktop_test_support::call_from_main_page(main, app, shell, name, std::move(args), 120s);
  }
  Json snapshot() {
    auto [ok, value] = call("app_snapshot");
    EXPECT_TRUE(ok);
    return value;
  }
  // Waits until start-up rests outside its running states (and its threads ended).
  Json wait_for_rest() {
    return desktop_test_support::wait_for_startup_rest(state, [this] { return snapshot(); }, 10ms);
  }
  Json start() {
    EXPECT_TRUE(desktop::start_runtime_startup(app));
    return wait_for_rest();
  }
  // The command lines of the two workers.
  std::vector<std::string> worker_cmdline(bool dedicated) {
    pid_t pid = 0;
    {
      auto slot = (dedicated ? state.transcription_worker : state.worker)->lock();
      if (!slot || !(*slot)->has_value()) return {};
      pid = (**slot)->pid();
    }
    const std::string bytes = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto end = bytes.find('\0', at);
      out.push_back(bytes.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  desktop::SerialExecutor main{"test-main"};
  desktop::TaskRuntime tasks{4};
  desktop::ApplicationState state;
  desktop::product_facade::ProductOperationFacade facade;
  desktop::EventBus events;
  desktop::testing::RecordingWindows windows;
  desktop::AppHandle app;
  desktop::Shell shell;
};

// The value after `option` in a command line, or none.
inline std::optional<std::string> option_value(const std::vector<std::string>& argv, std::string_view option) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == option) return argv[i + 1];
  }
  return std::nullopt;
}

}  // namespace transcription_app

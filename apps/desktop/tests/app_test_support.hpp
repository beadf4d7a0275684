// Helpers shared by the desktop tests that start the whole application on a
// variant of the generated resource directory: whole-file reads, replacing a
// file (never writing through a hard link), linking a resource tree, editing
// its runtime manifest or a worker module (or holding the worker inside a
// request), a private scratch directory on the same file system as the
// generated files, an environment variable set for a scope, the settings of
// the random-kill tests, a command call
// through the dispatcher as a page of window `main` makes it, and one whole
// desktop application wired as the product wires it.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "diagnostic.hpp"
#include "digest.hpp"
#include "dispatcher.hpp"
#include "executors.hpp"
#include "json.hpp"
#include "product_coordinator.hpp"
#include "product_facade.hpp"
#include "shell.hpp"
#include "shell_harness.hpp"
#include "spawn.hpp"
#include "startup.hpp"

namespace desktop_test_support {

namespace fs = std::filesystem;

// The generated resource directory the build names in MURLO_TEST_RESOURCE_DIR
// (empty when it is not set).
inline fs::path generated_resources() {
  const char* dir = std::getenv("MURLO_TEST_RESOURCE_DIR");
  return dir ? fs::path(dir) : fs::path();
}

inline constexpr fs::perms kReadableFile =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removes the file first, so a hard-linked original keeps its bytes.
inline void replace_file(const fs::path& path, std::string_view bytes, fs::perms perms = kReadableFile) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, perms);
}

// Directories as hard links to the files below `from` (copies across file systems).
inline void link_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
      continue;
    }
    std::error_code linked;
    fs::create_hard_link(entry.path(), target, linked);
    if (linked) fs::copy_file(entry.path(), target);
  }
}

// A private directory made below `base` (created if missing), removed at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const fs::path& base) {
    fs::create_directories(base);
    std::string pattern = (base / "run-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the object, then puts back
// the value it had (or unsets it when it had none).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Rewrites the runtime manifest of a resource copy after `edit` changed it
// (the file is replaced, never written through a hard link).
inline void edit_manifest(const fs::path& resources, const std::function<void(session_core::json::Json&)>& edit) {
  const fs::path path = resources / "app-runtime.json";
  session_core::json::Json manifest = session_core::json::parse_strict(read_file(path)).value();
  edit(manifest);
  replace_file(path, session_core::json::write_pretty(manifest).value());
}

// The manifest of a resource copy as "app-runtime/1": no model catalog and no
// speech helper, with the given admission.
inline void without_catalog_or_helper(const fs::path& resources, std::string_view admission = "internal-alpha") {
  edit_manifest(resources, [admission](session_core::json::Json& manifest) {
    manifest["schema"] = "app-runtime/1";
    manifest["admission"] = std::string(admission);
    manifest.erase("model_catalog");
    manifest.erase("voxlet");
  });
}

// Edits one worker module in a resource copy (the first `anchor` becomes
// `replacement`), then rewrites worker-build.json from the packaged worker's
// own listing and re-pins the worker digest in the manifest. A changed file is
// replaced, never written through a hard link to the generated resources.
inline void patch_worker_module(const fs::path& resources, const fs::path& module, const std::string& anchor,
                                const std::string& replacement) {
  std::string code = read_file(resources / module);
  const auto at = code.find(anchor);
  ASSERT_NE(at, std::string::npos) << module;
  code.replace(at, anchor.size(), replacement);
  replace_file(resources / module, code);

  const fs::path listing = resources / "listing.tmp";
  const std::string command = "cd '" + resources.string() +
                              "' && /usr/bin/python3 -B -E -s -c 'import sys; from worker import build_identity; "
                              "sys.stdout.buffer.write(build_identity.listing_bytes())' > '" +
                              listing.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string bytes = read_file(listing);
  fs::remove(listing);
  replace_file(resources / "worker-build.json", bytes);
  edit_manifest(resources, [&](session_core::json::Json& manifest) {
    manifest["worker"]["sha256"] = session_core::digest::sha256_hex(bytes);
  });
}

// Makes the worker of a resource copy wait inside a request: where its module
// `module` reaches `anchor` (a whole line, whose indentation the added lines
// take), the worker names its process id in `entered` (written whole, by a
// rename) and then waits while `hold` exists.
inline void hold_worker_at(const fs::path& resources, const fs::path& module, const std::string& anchor,
                           const fs::path& hold, const fs::path& entered) {
  const std::string indent = anchor.substr(0, anchor.find_first_not_of(' '));
  // A Python string literal.
  const auto py = [](const fs::path& path) { return session_core::json::Json(path.string()).dump(); };
  patch_worker_module(resources, module, anchor,
                      anchor +
                      indent + "if os.path.exists(" + py(hold) + "):\n" +
                      indent + "    with open(" + py(entered) + " + \".tmp\", \"w\") as named:\n" +
                      indent + "        named.write(str(os.getpid()))\n" +
                      indent + "    os.rename(" + py(entered) + " + \".tmp\", " + py(entered) + ")\n" +
                      indent + "    while os.path.exists(" + py(hold) + "):\n" +
                      indent + "        __import__(\"time\").sleep(0.02)\n");
}

// The kills per operation of a random-kill test: MURLO_CRASH_RUNS when set
// (at least 1), else `without_setting`.
inline int runs_per_operation(int without_setting) {
  const char* runs = std::getenv("MURLO_CRASH_RUNS");
  if (runs == nullptr) return without_setting;
  return std::max(1, std::atoi(runs));
}

// The seed of a random-kill test: MURLO_CRASH_SEED when set, else a fresh one.
inline std::uint64_t crash_seed() {
  const char* text = std::getenv("MURLO_CRASH_SEED");
  if (text != nullptr) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

// One call through the dispatcher on the main executor: {true, parsed reply}
// when resolved, {false, value} when rejected, {false, "<no answer>"} when no
// answer came within `bound`.
inline std::pair<bool, session_core::json::Json> call_from_main_page(desktop::MainExecutor& main,
                                                                     desktop::AppHandle& app, desktop::Shell& shell,
                                                                     const std::string& name,
                                                                     session_core::json::Json body,
                                                                     std::chrono::seconds bound) {
  using session_core::json::Json;
  auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto future = promise->get_future();
  desktop::Responder responder([promise](std::string text) { promise->set_value({true, Json::parse(text)}); },
                               [promise](Json value) { promise->set_value({false, std::move(value)}); });
  auto call = std::make_shared<desktop::Call>(
      desktop::Call{name, desktop::Body::json(std::move(body)), "main", std::move(responder)});
  main.post([&app, &shell, call]() mutable {
    if (!desktop::dispatch_command(*call, app, shell.handlers())) call->responder.reject(Json("<not matched>"));
  });
  if (future.wait_for(bound) != std::future_status::ready) return {false, Json("<no answer>")};
  return future.get();
}

// Polls `snapshot` (as the pages do) every `poll` until start-up rests in a
// state other than the running ones, then waits for the start-up threads and
// answers a fresh snapshot. `observe` sees every snapshot polled. Gives up
// with a failure after two minutes.
inline session_core::json::Json wait_for_startup_rest(
    desktop::ApplicationState& state, const std::function<session_core::json::Json()>& snapshot,
    std::chrono::milliseconds poll, const std::function<void(const session_core::json::Json&)>& observe = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    session_core::json::Json snap = snapshot();
    if (observe) observe(snap);
    const std::string startup = snap["startup"].get<std::string>();
    if (startup != "shell-rendered" && startup != "checking" && startup != "retrying") {
      // The run may still be finishing its last steps; wait for it.
      desktop::join_startup_threads(state);
      return snapshot();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "start-up did not come to rest: " << snap.dump();
      return snap;
    }
    std::this_thread::sleep_for(poll);
  }
}

// The diagnostic writer of the tests' applications: the file is written, no
// failure is reported.
inline void quiet_diagnostic(const fs::path& dir, std::string_view code, std::string_view detail) {
  (void)session_core::diagnostic::write_private_diagnostic(dir, code, detail);
}

// The codes of the diagnostics in `diagnostics_dir`, sorted (none when the
// directory does not exist).
inline std::vector<std::string> diagnostic_codes(const fs::path& diagnostics_dir) {
  std::vector<std::string> codes;
  if (!fs::exists(diagnostics_dir)) return codes;
  for (const auto& entry : fs::directory_iterator(diagnostics_dir)) {
    const std::string text = read_file(entry.path());
    codes.push_back(text.substr(5, text.find('\n') - 5));
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

// The command line of a running process, one entry per argument.
inline std::vector<std::string> process_cmdline(pid_t pid) {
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

// The speech helper's assets, prepared as the application would ("os-managed"),
// by the `voxlet` of the resource directory `resources`, below `scratch`/xdg
// (which becomes XDG_DATA_HOME).
inline void install_speech_assets(const fs::path& resources, const fs::path& scratch) {
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (scratch / "xdg").c_str(), 1), 0);
  session_core::spawn::Command install;
  install.program = (resources / "bin" / "voxlet").string();
  install.args = {"--install-assets", "--locale", "en-US", "--out", (scratch / "install.json").string()};
  auto installer = session_core::spawn::start(install);
  ASSERT_TRUE(installer);
  auto status = installer->wait();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "voxlet --install-assets failed";
}

// One desktop application: the shell core wired as the product wires it,
// with start-up pointed at a data and a resource directory. Calls are made
// as a page of window `main` makes them and wait at most `call_bound`.
// Start-up workers get `ready_timeout` to report ready: the application's
// 10 s is a bound a busy machine can miss, so tests not about that bound give
// them kTestWorkerReady.
inline constexpr std::chrono::seconds kTestWorkerReady{25};

class DesktopApp {
 public:
  DesktopApp(const fs::path& data_dir, const fs::path& resource_dir, std::chrono::seconds call_bound,
             std::shared_ptr<desktop::RuntimeServices> services = std::make_shared<desktop::RuntimeServices>(),
             std::chrono::milliseconds ready_timeout = kTestWorkerReady)
      : state(quiet_diagnostic),
        facade(std::make_shared<desktop::product_coordinator::DesktopProductCoordinator>(state)),
        app(&state, &facade, main, tasks, events, windows),
        shell(app, desktop::wired_handlers()),
        call_bound_(call_bound) {
    auto env = std::make_shared<desktop::StartupEnvironment>();
    env->app_data_dir = [data_dir]() -> std::expected<fs::path, std::string> { return data_dir; };
    env->resource_dir = [resource_dir]() -> std::expected<fs::path, std::string> { return resource_dir; };
    env->ready_timeout = ready_timeout;
    env->services = std::move(services);
    state.startup_environment = env;
  }
  ~DesktopApp() { desktop::join_startup_threads(state); }
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  std::pair<bool, session_core::json::Json> call(const std::string& name,
                                                 session_core::json::Json body = session_core::json::Json::object()) {
    return call_from_main_page(main, app, shell, name, std::move(body), call_bound_);
  }
  session_core::json::Json snapshot() {
    auto [ok, value] = call("app_snapshot");
    EXPECT_TRUE(ok);
    return value;
  }
  // Waits until start-up rests outside its running states (and its threads
  // ended), polling the snapshot every `poll`; `observe` sees every snapshot.
  session_core::json::Json wait_for_rest(std::chrono::milliseconds poll = std::chrono::milliseconds(10),
                                         const std::function<void(const session_core::json::Json&)>& observe = {}) {
    return wait_for_startup_rest(state, [this] { return snapshot(); }, poll, observe);
  }
  session_core::json::Json start(std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    EXPECT_TRUE(desktop::start_runtime_startup(app));
    return wait_for_rest(poll);
  }

  desktop::SerialExecutor main{"test-main"};
  desktop::TaskRuntime tasks{4};
  desktop::ApplicationState state;
  desktop::product_facade::ProductOperationFacade facade;
  desktop::EventBus events;
  desktop::testing::RecordingWindows windows;
  desktop::AppHandle app;
  desktop::Shell shell;

 private:
  std::chrono::seconds call_bound_;
};

}  // namespace desktop_test_support

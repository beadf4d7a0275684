/*
 * Tests how panic diagnostics describe a thread and code site, and the process-wide panic hook
 * that runs a previously installed hook and then writes a diagnostic file only once a diagnostics
 * directory has been set. The directory can be set once per process, so a single test owns the
 * hook and that directory. Panics are raised on named threads, and the written files are checked
 * for the code and site with the panic message left out.
 */
#include "panic.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostic.hpp"
#include "thread.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// A per-process name keeps concurrent test runs apart. Leftovers are removed and access is limited
// to the owner.
fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("desktop-panic-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

// Directory iteration order is unspecified, so callers search all returned contents rather than
// relying on position.
std::vector<std::string> read_files(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

// The file is cut to its last component for both '/' and '\\' separators, an empty name becomes
// "unnamed", and names are cut at 64 characters. Example: 63 'x' plus two two-byte 'é' is 65
// characters, so one 'é' is kept (64 characters, 65 bytes).
TEST(PanicDetail, NamesThreadFileLineAndColumn) {
  struct Case {
    std::string name;
    std::string file;
    std::string expected;
  };
  const std::string sixty_four(64, 'n');
  const std::vector<Case> cases = {
      {"meeting-runtime-startup", "/src/lib/start.src", "thread meeting-runtime-startup at start.src line 12 column 5"},
      {"", "start.src", "thread unnamed at start.src line 12 column 5"},
      {"menubar-state", "C:\\src\\lib\\start.src", "thread menubar-state at start.src line 12 column 5"},
      {sixty_four + "tail", "a/b/start.src", "thread " + sixty_four + " at start.src line 12 column 5"},
      // Characters, not bytes: 64 two-byte characters stay whole.
      {std::string(63, 'x') + "\xC3\xA9\xC3\xA9", "start.src",
       "thread " + std::string(63, 'x') + "\xC3\xA9 at start.src line 12 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panic_detail(c.name, PanicSite{c.file, 12, 5}), c.expected) << c.name;
  }
}

TEST(PanicHook, RunsThePreviousHookFirstAndWritesADiagnosticOnceTheDirectoryIsSet) {
  // One test owns the process-wide hook and the set-once directory.
  const fs::path dir = fresh_dir("hook") / "diagnostics";
  std::mutex mutex;
  std::vector<std::string> order;
  // The hook captures locals of this test; later tests in the same process
  // must not call into them.
  struct RestoreDefaultHook {
    // Clears the hook on scope exit, including early returns from failed ASSERTs.
    ~RestoreDefaultHook() { session_core::thread::set_panic_hook({}); }
  } restore_default_hook;
  session_core::thread::PanicHook previous = [&](std::string_view name, std::string_view message) {
    std::lock_guard lock(mutex);
    order.push_back("previous " + std::string(name) + ": " + std::string(message));
  };
  install_panic_diagnostics(
      [&](const fs::path& d, std::string_view code, std::string_view detail) {
        {
          std::lock_guard lock(mutex);
          order.push_back("diagnostic");
        }
        (void)session_core::diagnostic::write_private_diagnostic(d, code, detail);
      },
      previous);

  // Before any start-up: the previous hook runs, no diagnostic is written.
  session_core::thread::spawn_named("meeting-runtime-startup", [] { panic("first"); }).join();
  ASSERT_EQ(order, (std::vector<std::string>{"previous meeting-runtime-startup: first"}));
  EXPECT_TRUE(read_files(dir).empty());

  ASSERT_TRUE(set_panic_diagnostics_directory(dir));
  // The directory is set once: the second call fails and the first value stays.
  EXPECT_FALSE(set_panic_diagnostics_directory(dir / "other"));
  ASSERT_NE(panic_diagnostics_directory(), nullptr);
  EXPECT_EQ(*panic_diagnostics_directory(), dir);

  std::uint32_t line = 0;
  session_core::thread::spawn_named("meeting-runtime-startup", [&line] {
    // __LINE__ sits on the same line as panic so it equals the site's line; the column is not
    // checked.
    line = __LINE__; panic("second, with user words that must not be kept");
  }).join();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[1], "previous meeting-runtime-startup: second, with user words that must not be kept");
  // The previous hook runs before the diagnostic writer.
  EXPECT_EQ(order[2], "diagnostic");

  const auto files = read_files(dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string expected_detail =
      "detail=thread meeting-runtime-startup at panic_test.cpp line " + std::to_string(line) + " column ";
  EXPECT_NE(files[0].find("code=panic\n"), std::string::npos) << files[0];
  EXPECT_NE(files[0].find(expected_detail), std::string::npos) << files[0];
  EXPECT_EQ(files[0].find("user words"), std::string::npos) << "the panic message is never recorded";

  // An exception that is not a panic still leaves a diagnostic, without a site.
  session_core::thread::spawn_named("ipc-task", [] { throw std::runtime_error("plain"); }).join();
  bool found = false;
  for (const auto& body : read_files(dir)) {
    found = found || body.find("detail=thread ipc-task at unknown line 0 column 0") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace desktop

// Test support: child processes with bounded waits, temporary directories and
// the "missing tool" rule (skip on a developer machine, fail under CI=true).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace capture_common::testing {

// True when the environment says CI=true: then a missing tool fails a test.
bool running_under_ci();

struct FixtureError {
  bool missing_tool = false;  // a program the test needs is not installed
  std::string detail;
};

// The absolute path of `program` on PATH, or none.
std::optional<std::string> find_on_path(const std::string& program);
// A FixtureError naming the first of `programs` that is not on PATH.
std::optional<FixtureError> missing_tools(std::initializer_list<const char*> programs);

// A private temporary directory (0700), removed with its contents on destruction.
class TempDir {
 public:
  static std::expected<TempDir, FixtureError> create(const std::string& prefix = "murlo-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The environment of a child: the parent's, with "NAME=value" entries replacing
// or adding variables and bare "NAME" entries removing them.
std::vector<std::string> child_environment(const std::vector<std::string>& changes);

// A started child. Destroying it kills (SIGKILL) and reaps it if it still runs.
// The child is also killed when the thread that started it ends (so a crashed
// test leaves nothing behind): start long-lived children from the test's own
// thread, not from a short-lived helper thread.
class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash). Standard input is
  // /dev/null; standard output and error go to the given files (created or
  // appended) or to /dev/null when empty.
  static std::expected<ChildProcess, FixtureError> spawn(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env_changes,
                                                         const std::string& stdout_path = "",
                                                         const std::string& stderr_path = "");
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the child to end; its wait status, or none when it still runs
  // after `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Sends `signal`, then waits up to `grace` and kills it outright if needed.
  void stop(int signal, std::chrono::milliseconds grace);

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release();
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

struct RunResult {
  int exit_code = -1;      // -1 when the child was killed by a signal
  bool timed_out = false;  // the child was killed at the deadline
  std::string out;
  std::string err;
};

// Runs a program to completion with captured output, killing it at `timeout`.
std::expected<RunResult, FixtureError> run_program(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env_changes,
                                                   std::chrono::milliseconds timeout);

// Reads a whole small file; none when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace capture_common::testing

// Skips (developer machine) or fails (CI=true) the current test when one of the
// programs is not installed. Use inside a test body after including gtest.
#define MURLO_REQUIRE_TOOLS(...)                                                              \
  do {                                                                                        \
    if (auto murlo_missing_ = ::capture_common::testing::missing_tools({__VA_ARGS__})) {      \
      if (::capture_common::testing::running_under_ci()) FAIL() << murlo_missing_->detail;   \
      GTEST_SKIP() << murlo_missing_->detail;                                                 \
    }                                                                                         \
  } while (false)

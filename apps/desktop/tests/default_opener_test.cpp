// The default opener's child handling, against scripts standing in for
// xdg-open: what the child is given, how its exit is answered, and that a
// child still running at the bound is answered at once and reaped later.
#include "default_opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

fs::path write_script(const fs::path& path, const std::string& body) {
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body;
  }
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (bounded) until a file appears; the scripts write theirs last.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return fs::exists(path);
}

// True while `pid` exists, a zombie included.
bool process_exists(pid_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

TEST(DefaultOpener, TheChildGetsThePathAloneNullInputAndNoOtherDescriptorOfOurs) {
  TempDir dir("opener");
  // A descriptor opened without close-on-exec, as a library we link might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const fs::path report = dir / "report";
  write_script(dir / "opener", "exec >/dev/null 2>&1\n"
                               "{ echo \"argc=$#\"; echo \"arg=$1\";\n"
                               "  if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                                   " ]; then echo leaked; else echo closed; fi;\n"
                               "  readlink /proc/$$/fd/0; } > " + report.string() + ".part\n"
                               "mv " + report.string() + ".part " + report.string() + "\n");
  const fs::path target = dir / "a file with spaces.txt";
  EXPECT_TRUE(desktop::open_with_program(dir / "opener", target, 5000ms));
  ::close(leaked);
  ASSERT_TRUE(fs::exists(report));
  EXPECT_EQ(read_text(report), "argc=1\narg=" + target.string() + "\nclosed\n/dev/null\n");
}

TEST(DefaultOpener, ExitStatusDecidesWithinTheBound) {
  TempDir dir("opener");
  struct Case {
    const char* name;
    std::string body;
    bool opened;
  };
  const Case cases[] = {
      {"exit 0", "exit 0\n", true},
      {"exit 3 (xdg-open: no application)", "exit 3\n", false},
      {"killed by a signal", "kill -KILL $$\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop::open_with_program(write_script(dir / "opener", c.body), dir / "x", 5000ms), c.opened);
  }
}

TEST(DefaultOpener, RefusesWhatCannotBeStartedOrARelativePath) {
  TempDir dir("opener");
  const fs::path marker = dir / "ran";
  write_script(dir / "opener", "touch " + marker.string() + "\n");
  // A relative target could read as an option ("-x") to the opener.
  EXPECT_FALSE(desktop::open_with_program(dir / "opener", "-x", 5000ms));
  EXPECT_FALSE(desktop::open_with_program(dir / "opener", "notes.txt", 5000ms));
  // No PATH lookup: a bare program name is not searched for.
  EXPECT_FALSE(desktop::open_with_program("sh", dir / "x", 5000ms));
  EXPECT_FALSE(desktop::open_with_program(dir / "missing", dir / "x", 5000ms));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(DefaultOpener, AChildStillRunningAtTheBoundIsAnsweredOpenedAndReapedInTheBackground) {
  TempDir dir("opener");
  const fs::path pid_file = dir / "pid";
  write_script(dir / "opener", "exec >/dev/null 2>&1\n"
                               "echo $$ > " + pid_file.string() + ".part\n"
                               "mv " + pid_file.string() + ".part " + pid_file.string() + "\n"
                               "exec sleep 60\n");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(desktop::open_with_program(dir / "opener", dir / "x", 300ms));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 20s);  // the bound, not the child's minute

  ASSERT_TRUE(wait_for_file(pid_file, 20s));
  const pid_t pid = std::stoi(read_text(pid_file));
  ASSERT_TRUE(process_exists(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The background reaper collects it: no zombie is left behind.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (process_exists(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace

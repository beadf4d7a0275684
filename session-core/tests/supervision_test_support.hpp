// Helpers shared by the process and supervision tests: the fake worker, a
// private temporary directory, bounded waits for conditions and the /proc
// counts of our own threads and descriptors.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spawn.hpp"
#include "temp_dir.hpp"

#ifndef MURLO_FAKE_WORKER
#error "MURLO_FAKE_WORKER must name the fake worker program"
#endif

namespace session_core::test {

// Our programs ignore SIGPIPE for their whole life; so do the tests.
inline const bool kSigpipeIgnored = (spawn::ignore_sigpipe(), true);

inline std::string fake_worker_path() { return MURLO_FAKE_WORKER; }

inline spawn::Command fake_worker(std::vector<std::string> args) {
  spawn::Command command;
  command.program = fake_worker_path();
  command.args = std::move(args);
  return command;
}

// A private temporary directory named by plain strings, as the spawn
// commands take them.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  test_support::TempDir dir_{"murlo-sup"};
  std::string path_ = dir_.path().string();
};

using test_support::read_file;

// Polls `condition` every 5 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}
// Our threads and open descriptors (the directory stream itself counts once).
inline std::size_t thread_count() { return count_entries("/proc/self/task"); }
// The thread count once a first thread has come and gone: a sanitizer runtime
// may start its own helper thread with the first thread of the process.
inline std::size_t settled_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}
inline std::size_t fd_count() { return count_entries("/proc/self/fd"); }

// A "key=value" line of a fake worker report.
inline std::string report_value(const std::string& report, const std::string& key) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace session_core::test

// A real child process in a process group of its own, for the tests that
// inspect, recover or terminate such groups.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "spawn.hpp"

namespace test_support {

// A process of ours in a group of its own, reaped by a thread as soon as it
// ends (as init reaps the orphans of a crashed application). The group is
// killed at the end of the test.
class OwnGroupProcess {
 public:
  // With `await_output`, returns once the process has written its first byte
  // to its standard output.
  explicit OwnGroupProcess(std::vector<std::string> argv, bool await_output = false) {
    namespace spawn = session_core::spawn;
    spawn::Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.group = spawn::ProcessGroup::new_group();
    auto out = spawn::make_pipe();
    if (!out) throw std::runtime_error("pipe failed");
    if (await_output) command.fds.push_back({1, out->write.get()});
    auto child = spawn::start(command);
    if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
    pid_ = child->pid();
    out->write.reset();
    if (await_output) {
      char byte = 0;
      while (::read(out->read.get(), &byte, 1) < 0 && errno == EINTR) {
      }
    }
    reaper_ = std::thread([c = std::move(*child)]() mutable { (void)c.wait(); });
  }
  ~OwnGroupProcess() {
    ::kill(-pid_, SIGKILL);
    join();
  }
  OwnGroupProcess(const OwnGroupProcess&) = delete;
  OwnGroupProcess& operator=(const OwnGroupProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the reaper has collected the process.
  void join() {
    if (reaper_.joinable()) reaper_.join();
  }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
};

}  // namespace test_support

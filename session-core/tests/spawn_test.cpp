/*
 * Tests process creation through spawn::start: new and joined process groups, which descriptors
 * reach the child, the child's signal disposition, environment and working directory, and the
 * errors returned when a start cannot happen. Most cases run a short /bin/sh script through
 * run_shell, which maps the script's standard output to a pipe, reads everything it printed and
 * then reaps it. The scripts inspect /proc for their own process to report group, open descriptors
 * and ignored signals, so the checks see the child as the kernel sees it.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "supervision_test_support.hpp"

namespace session_core::spawn {
namespace {

// Runs `script` under /bin/sh with its standard output on a pipe; returns what
// it printed once it has exited.
std::string run_shell(const std::string& script, Command command = {}) {
  auto out = make_pipe();
  EXPECT_TRUE(out);
  command.program = "/bin/sh";
  command.args = {"-c", script};
  // The mapping for descriptor 1 is inserted at the front, so any mappings the caller already put
  // in command.fds are applied after it.
  command.fds.insert(command.fds.begin(), FdMap{1, out->write.get()});
  auto child = start(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  // The parent's write end is closed before reading, so the read reaches end of file once the
  // child exits; while this process still held a writer, a pipe read would keep waiting.
  out->write.reset();
  std::string text = *fsx::read_up_to(out->read.get(), 1 << 20);
  if (child) {
    EXPECT_TRUE(child->wait());
  }
  return text;
}

TEST(ProcessSpawn, NewGroupIsLedByTheChild) {
  Command command;
  command.group = ProcessGroup::new_group();
  // Field 5 of /proc/<pid>/stat is the process group id. The script prints its own pid and that
  // group id; they must be equal, and differ from the test process's own group.
  std::istringstream out(run_shell("set -- $(cat /proc/$$/stat); echo $$ $5", command));
  pid_t pid = 0, pgid = 0;
  out >> pid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, getpgid(0));
}

TEST(ProcessSpawn, SecondChildJoinsAnExistingGroup) {
  Command leader_command;
  leader_command.program = "/bin/sleep";
  leader_command.args = {"30"};
  leader_command.group = ProcessGroup::new_group();
  auto leader = start(leader_command);
  ASSERT_TRUE(leader);
  Command joiner;
  joiner.group = ProcessGroup::join(leader->pid());
  std::string pgid = run_shell("set -- $(cat /proc/$$/stat); echo $5", joiner);
  EXPECT_EQ(std::stoi(pgid), leader->pid());
  // Signalling the group kills the sleeping leader, so its status must report ending by a signal
  // rather than a normal exit.
  EXPECT_TRUE(signal_group(leader->pid(), SIGKILL));
  auto status = leader->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(leader->try_wait().value(), status.value());  // reaped once, status kept
  EXPECT_FALSE(group_exists(leader->pid()).value());
  EXPECT_TRUE(signal_group(leader->pid(), SIGTERM));  // a gone group is no error
}

TEST(ProcessSpawn, OnlyMappedDescriptorsReachTheChild) {
  auto kept = make_pipe();
  auto other = make_pipe();
  ASSERT_TRUE(kept && other);
  Command command;
  // Mapping a descriptor to its own number passes it through unchanged; the other pipe is open in
  // the parent but unmapped, so the child must not see it.
  command.fds = {{kept->read.get(), kept->read.get()}};
  const std::string script = "for fd in " + std::to_string(kept->read.get()) + " " +
                             std::to_string(other->read.get()) +
                             "; do if [ -e /proc/$$/fd/$fd ]; then echo yes; else echo no; fi; done";
  EXPECT_EQ(run_shell(script, command), "yes\nno\n");
  // Our own copy stays close-on-exec.
  EXPECT_TRUE(fcntl(kept->read.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(ProcessSpawn, CloseOtherDescriptorsAlsoClosesOnesInheritedWithoutCloseOnExec) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  // As a descriptor this process was started with would be: no close-on-exec.
  const int inherited = ::fcntl(pipe->read.get(), F_DUPFD, 200);
  ASSERT_GE(inherited, 200);
  const std::string script = "if [ -e /proc/$$/fd/" + std::to_string(inherited) + " ]; then echo yes; else echo no; fi";
  EXPECT_EQ(run_shell(script), "yes\n");
  Command closing;
  closing.close_other_descriptors = true;
  EXPECT_EQ(run_shell(script, closing), "no\n");
  ::close(inherited);
}

TEST(ProcessSpawn, ChildGetsDefaultSigpipeEnvironmentAndDirectory) {
  test::TempDir dir;
  Command command;
  // base_environment replaces the inherited environment; set overrides KEEP and adds ADDED with a
  // space in its value, and unset removes DROP, which the script shows as "unset".
  command.base_environment = std::vector<std::string>{"KEEP=1", "DROP=2", "PATH=/usr/bin:/bin"};
  command.set = {{"KEEP", "changed"}, {"ADDED", "a b"}};
  command.unset = {"DROP"};
  command.working_directory = dir.path();
  std::string out = run_shell(
      "grep SigIgn /proc/$$/status | cut -f2; echo \"$KEEP|$ADDED|${DROP-unset}\"; pwd", command);
  std::istringstream lines(out);
  std::string ignored_mask, env, cwd;
  std::getline(lines, ignored_mask);
  std::getline(lines, env);
  std::getline(lines, cwd);
  unsigned long long mask = std::stoull(ignored_mask, nullptr, 16);
  // SigIgn is a hexadecimal mask in which bit n-1 stands for signal n; the SIGPIPE bit must be
  // clear in the child.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored_mask;
  EXPECT_EQ(env, "changed|a b|unset");
  EXPECT_EQ(cwd, dir.path());
}

TEST(ProcessSpawn, RefusesWhatCannotBeStarted) {
  Command missing;
  missing.program = "/nonexistent/program";
  EXPECT_EQ(start(missing).error(), std::errc::no_such_file_or_directory);

  Command empty;
  EXPECT_EQ(start(empty).error(), std::errc::invalid_argument);

  Command bad_join;
  bad_join.program = "/bin/true";
  bad_join.group = ProcessGroup::join(0);
  EXPECT_EQ(start(bad_join).error(), std::errc::invalid_argument);

  // Failures of the steps taken in the child come back as the start's error.
  Command bad_directory;
  bad_directory.program = "/bin/true";
  bad_directory.working_directory = "/nonexistent/directory";
  EXPECT_EQ(start(bad_directory).error(), std::errc::no_such_file_or_directory);
  Command no_such_group;
  no_such_group.program = "/bin/true";
  no_such_group.group = ProcessGroup::join(0x3ffffff0);
  EXPECT_FALSE(start(no_such_group));
  // waitpid(-1) failing with ECHILD shows that the failed start left no child of this process
  // behind, running or unreaped.
  EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);  // nothing was left running

  // The second mapping's source was already replaced in the child by the first.
  auto p = make_pipe();
  ASSERT_TRUE(p);
  Command clobbered;
  clobbered.program = "/bin/true";
  clobbered.fds = {{1, p->write.get()}, {7, 1}};
  // Rather than silently copying the pipe into descriptor 7 as well, start refuses the whole set
  // with invalid_argument.
  EXPECT_EQ(start(clobbered).error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace session_core::spawn

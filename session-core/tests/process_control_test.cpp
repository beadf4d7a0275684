/*
 * Exercises ProcessControl against real children: writing to a child's standard input with a
 * deadline, and stopping the child's process group with SIGTERM, a grace period, then SIGKILL.
 * start_child puts each child in a new group, gives it a pipe on stdin whose write end is made
 * nonblocking, and hands that end and the write end of a liveness pipe to the control. Tests then
 * write, call begin_cleanup and wait on wait_cleanup_finished, which yields an empty result when
 * the stop succeeded. The timing checks bound each stop by the grace passed to begin_cleanup. The
 * last tests pin worker fault recording, the fixed error texts, and bounded frame reading from a
 * pipe.
 */
#include "process_control.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <string>

#include "supervision.hpp"
#include "supervision_test_support.hpp"

namespace session_core::supervision {
namespace {

using namespace std::chrono_literals;
using storage::IoError;
using Clock = std::chrono::steady_clock;

// A child in its own group whose standard input is a pipe. The test keeps a
// copy of the read end (`stdin_reader`) to see what was written, and to keep
// the pipe open whatever the child does.
struct Started {
  std::shared_ptr<ProcessControl> control;
  fsx::UniqueFd stdin_reader;
  // Read end of the liveness pipe, whose write end the control owns; once cleanup closes that
  // writer, a read here returns 0 (end of file).
  fsx::UniqueFd liveness_reader;
  pid_t pid = -1;
};

// Failures are recorded with EXPECT because gtest's ASSERT macros only work in functions returning
// void.
Started start_child(spawn::Command command, bool keep_reader = true) {
  Started s;
  auto in = spawn::make_pipe();
  auto liveness = spawn::make_pipe();
  EXPECT_TRUE(in && liveness);
  // Only the child's descriptor 0 is mapped, to the read end of the stdin pipe.
  command.fds = {{0, in->read.get()}};
  command.group = spawn::ProcessGroup::new_group();
  auto child = spawn::start(command);
  EXPECT_TRUE(child);
  s.pid = child->pid();
  // Nonblocking, so a write into a full pipe returns at once and write_until can wait for room in
  // poll until its deadline instead of blocking in write.
  EXPECT_TRUE(spawn::set_nonblocking(in->write.get()));
  auto control = ProcessControl::create(std::move(*child), std::move(in->write), std::move(liveness->write));
  EXPECT_TRUE(control);
  s.control = std::move(*control);
  // With keep_reader false, the test's read end is closed when `in` goes out of scope, so after
  // the child exits no reader remains and writes fail with EPIPE.
  if (keep_reader) s.stdin_reader = std::move(in->read);
  s.liveness_reader = std::move(liveness->read);
  return s;
}

// sleep reads no input and ends on SIGTERM's default action, so it stays alive until the first
// signal of a stop.
spawn::Command sleeper() {
  spawn::Command c;
  c.program = "/bin/sleep";
  c.args = {"30"};
  return c;
}

// Returns once the worker has set SIGTERM aside (it reports after doing so).
spawn::Command term_ignoring_worker(const test::TempDir& dir) {
  return test::fake_worker({"--ready=never", "--ignore-term", "--report=" + dir.file("report")});
}
// Polls the report file until it has content, so the worker has set SIGTERM aside before any stop
// begins.
bool reported(const test::TempDir& dir) {
  return test::eventually([&] { return !test::read_file(dir.file("report")).empty(); });
}

// FIONREAD gives the bytes waiting in the pipe; the ioctl result is not checked, so a failed call
// reads as 0.
int readable_bytes(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

TEST(WriteUntil, PassedDeadlineWritesNothing) {
  auto s = start_child(sleeper());
  // A deadline 1 ms in the past gives DeadlinePassed before anything is written; the next call,
  // with a live deadline, delivers all 6 bytes of "hello\n", and an empty string also counts as
  // Written.
  auto outcome = s.control->write_until("hello\n", Clock::now() - 1ms);
  EXPECT_EQ(outcome.kind, WriteOutcome::Kind::DeadlinePassed);
  EXPECT_EQ(readable_bytes(s.stdin_reader.get()), 0);
  EXPECT_EQ(s.control->write_until("hello\n", Clock::now() + 5s).kind, WriteOutcome::Kind::Written);
  EXPECT_EQ(readable_bytes(s.stdin_reader.get()), 6);
  EXPECT_EQ(s.control->write_until("", Clock::now() + 5s).kind, WriteOutcome::Kind::Written);
  s.control->begin_cleanup(true, 100ms);
  EXPECT_FALSE(s.control->wait_cleanup_finished());
}

TEST(WriteUntil, RefusedOnceShuttingDown) {
  auto s = start_child(sleeper());
  // Once a stop has begun, write_until fails up front with the BrokenPipe kind and a fixed text,
  // even though the child's stdin is still open.
  s.control->begin_cleanup(true, 100ms);
  auto outcome = s.control->write_until("x", Clock::now() + 5s);
  ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error->text, "worker is shutting down");
  EXPECT_EQ(outcome.error->kind, IoError::BrokenPipe);
  s.control->wait_cleanup_finished();
}

TEST(WriteUntil, FullPipeEndsAtTheDeadline) {
  auto s = start_child(sleeper());
  // 1 MiB is more than the pipe holds, so the write fills the pipe, waits for room, and reports
  // DeadlinePassed no earlier than 200 ms, with part of the data already delivered.
  const std::string big(1 << 20, 'x');
  auto start = Clock::now();
  auto outcome = s.control->write_until(big, start + 200ms);
  EXPECT_EQ(outcome.kind, WriteOutcome::Kind::DeadlinePassed);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_GT(readable_bytes(s.stdin_reader.get()), 0);
  s.control->begin_cleanup(true, 100ms);
  s.control->wait_cleanup_finished();
}

// True while thread `tid` of ours sits in poll(2).
bool in_poll(pid_t tid) {
  // The file starts with the number of the syscall the thread is blocked in; text that does not
  // start with a number makes stoi throw, which counts as not in poll.
  std::string call = test::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  int number = -1;
  try {
    number = std::stoi(call);
  } catch (...) {
    return false;
  }
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

TEST(WriteUntil, BlockedWriterGivesUpSoonAfterAStopBegins) {
  auto s = start_child(sleeper());
  const std::string big(1 << 20, 'x');
  std::atomic<pid_t> writer_tid{0};
  auto writer = std::async(std::launch::async, [&] {
    writer_tid = gettid();
    return s.control->write_until(big, Clock::now() + 30s);
  });
  // The pipe holds 64 KiB; once it is full the writer waits for room in poll.
  ASSERT_TRUE(test::eventually([&] {
    // All three are needed: 64 KiB readable shows the pipe is full, a nonzero tid shows the thread
    // has started, and in_poll shows it is waiting.
    return readable_bytes(s.stdin_reader.get()) >= 65536 && writer_tid != 0 && in_poll(writer_tid);
  }));
  // Timed from begin_cleanup: the writer, whose own deadline is 30 s away, must notice the stop at
  // the end of its current wait slice.
  auto begun = Clock::now();
  s.control->begin_cleanup(true, 100ms);
  auto outcome = writer.get();
  auto waited = Clock::now() - begun;
  ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error->text, "worker stopped while waiting to write");
  EXPECT_LT(waited, 50ms + 400ms);  // a 50 ms slice plus scheduling slack
  EXPECT_FALSE(s.control->wait_cleanup_finished());
}

TEST(WriteUntil, ReaderGoneIsTheSystemBrokenPipe) {
  spawn::Command quick;
  quick.program = "/bin/true";
  auto s = start_child(quick, /*keep_reader=*/false);
  // Waits until the child is gone or a zombie (state Z in its stat line), when its copy of the
  // stdin read end is closed.
  ASSERT_TRUE(test::eventually([&] { return test::group_gone(s.pid) || ::kill(s.pid, 0) != 0 ||
                                             test::read_file("/proc/" + std::to_string(s.pid) + "/stat").find(") Z") != std::string::npos; }));
  auto outcome = s.control->write_until("x", Clock::now() + 5s);
  ASSERT_EQ(outcome.kind, WriteOutcome::Kind::Failed);
  // The failure carries the system errno rather than the fixed shutting-down text, and its display
  // includes the OS error number.
  EXPECT_TRUE(outcome.error->is_errno(EPIPE));
  EXPECT_EQ(storage::display_with_os_error_number(*outcome.error), "Broken pipe (os error 32)");
  s.control->begin_cleanup(true, 100ms);
  EXPECT_FALSE(s.control->wait_cleanup_finished());
}

TEST(GroupStop, WorkerEndingOnSigtermIsNotKilled) {
  auto s = start_child(sleeper());
  auto start = Clock::now();
  // sleep ends on SIGTERM, so the stop finishes inside the 750 ms grace without reaching SIGKILL.
  s.control->begin_cleanup(true, 750ms);
  EXPECT_FALSE(s.control->wait_cleanup_finished());
  EXPECT_LT(Clock::now() - start, 750ms);  // no wait for SIGKILL was needed
  EXPECT_TRUE(test::group_gone(s.pid));
  // Cleanup closed the liveness writer: its reader sees end of file.
  char byte;
  EXPECT_EQ(::read(s.liveness_reader.get(), &byte, 1), 0);
}

TEST(GroupStop, IgnoredSigtermIsFollowedBySigkillAfterTheGrace) {
  test::TempDir dir;
  auto s = start_child(term_ignoring_worker(dir));
  ASSERT_TRUE(reported(dir));
  auto start = Clock::now();
  // The worker ignores SIGTERM, so the stop waits out the full 750 ms grace before SIGKILL; the
  // upper bound leaves room for the wait after SIGKILL and for scheduling.
  s.control->begin_cleanup(true, 750ms);
  EXPECT_FALSE(s.control->wait_cleanup_finished());
  auto took = Clock::now() - start;
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 750ms + 750ms + 200ms);
  EXPECT_TRUE(test::group_gone(s.pid));
}

TEST(GroupStop, SecondBeginKeepsTheFirstGrace) {
  test::TempDir dir;
  auto s = start_child(term_ignoring_worker(dir));
  ASSERT_TRUE(reported(dir));
  auto start = Clock::now();
  s.control->begin_cleanup(true, 200ms);
  // The second call's 20 s grace does not replace the 200 ms of the first; the bound of 5 s below
  // could not hold otherwise.
  s.control->begin_cleanup(true, 20s);
  auto failure = s.control->wait_cleanup_finished();
  auto took = Clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  // After SIGKILL the stop waits 250 ms for the group to go. A busy machine
  // can take longer than that to tear the killed worker down, and the stop
  // then says so; with the first grace kept, it says so well inside 5 s.
  if (failure) {
    EXPECT_EQ(storage::display_with_os_error_number(*failure), "owned process group did not exit after SIGKILL");
  }
}

TEST(GroupStop, WithoutSigtermFirstAGoneGroupIsOnlyReaped) {
  spawn::Command quick;
  quick.program = "/bin/true";
  auto s = start_child(quick);
  // Called directly with false, so no SIGTERM is sent; /bin/true has already exited and the call
  // only reaps it and reports success.
  auto result = s.control->cleanup_process_group(false, 2s);
  EXPECT_TRUE(result);
  EXPECT_TRUE(test::group_gone(s.pid));
}

// A member that is nobody's concern to reap stays a zombie: the group then
// never goes away, and the stop must say so after SIGKILL and its wait.
TEST(GroupStop, GroupThatOutlivesSigkillIsAFailure) {
  auto s = start_child(sleeper());
  spawn::Command member;
  member.program = "/bin/true";
  // The member joins the sleeper's group but is a child of the test process, which leaves it
  // unreaped below.
  member.group = spawn::ProcessGroup::join(s.pid);
  auto zombie = spawn::start(member);
  ASSERT_TRUE(zombie);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, zombie->pid(), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped

  auto start = Clock::now();
  // With the sleeper killed, the zombie member keeps the group alive: after the 100 ms grace and
  // SIGKILL, the stop waits its post-kill time and fails with TimedOut.
  s.control->begin_cleanup(true, 100ms);
  auto failure = s.control->wait_cleanup_finished();
  auto took = Clock::now() - start;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "owned process group did not exit after SIGKILL");
  EXPECT_EQ(failure->kind, IoError::TimedOut);
  EXPECT_GE(took, 100ms + 250ms);  // the wait after SIGKILL is at least 250 ms
  // cleanup_failure_error reports the same failure with the "worker cleanup failed:" prefix.
  EXPECT_EQ(display(*s.control->cleanup_failure_error()),
            "worker cleanup failed: owned process group did not exit after SIGKILL");
  // Reaping the member finally lets the group disappear.
  ASSERT_TRUE(zombie->wait());
  EXPECT_TRUE(test::group_gone(s.pid));
}

TEST(WorkerFaults, FirstFaultWinsAndStartsOneStop) {
  test::TempDir dir;
  auto s = start_child(term_ignoring_worker(dir));
  ASSERT_TRUE(reported(dir));
  auto slot = std::make_shared<FaultSlot>();
  auto start = Clock::now();
  // The first fault installed into an empty slot is recorded with its time and starts a stop with
  // kFaultGrace; the later OutputEnded leaves the record untouched.
  install_fault(WorkerFault::of(WorkerFault::Kind::StderrLimit), slot, s.control);
  auto first_at = slot->record->at;
  install_fault(WorkerFault::of(WorkerFault::Kind::OutputEnded), slot, s.control);
  EXPECT_EQ(slot->record->fault, WorkerFault::of(WorkerFault::Kind::StderrLimit));
  EXPECT_EQ(slot->record->at, first_at);
  EXPECT_TRUE(s.control->shutting_down());
  EXPECT_FALSE(s.control->wait_cleanup_finished());
  // The worker ignores SIGTERM, so the stop lasts at least the whole fault grace.
  EXPECT_GE(Clock::now() - start, kFaultGrace);  // the fault's own grace
}

TEST(WorkerFaults, EachFaultHasItsError) {
  using K = WorkerFault::Kind;
  // OutputEnded shares its text with SupervisionError's ExitedDuringRequest.
  EXPECT_EQ(display(worker_fault_error(WorkerFault::of_protocol(protocol::ProtocolError::UnknownRequest))),
            "result refers to an unknown request");
  EXPECT_EQ(display(worker_fault_error(WorkerFault::of(K::OutputEnded))),
            "worker exited before completing its request");
  EXPECT_EQ(display(worker_fault_error(WorkerFault::of(K::StdoutFailed))), "worker stdout failed");
  EXPECT_EQ(display(worker_fault_error(WorkerFault::of(K::StderrFailed))), "worker stderr failed");
  EXPECT_EQ(display(worker_fault_error(WorkerFault::of(K::StderrLimit))),
            "worker standard error exceeded its byte limit");
}

TEST(SupervisionErrors, TextsAreTheFixedOnes) {
  using K = SupervisionError::Kind;
  // Plain kinds give fixed texts, cleanup failures gain a prefix, protocol errors pass their own
  // text through, and OS errors show their number.
  const std::vector<std::pair<SupervisionError, std::string>> table = {
      {SupervisionError::of(K::ExecutableMissing), "worker executable is missing"},
      {SupervisionError::of(K::ReadyTimeout), "worker readiness timed out"},
      {SupervisionError::of(K::ExitedBeforeReady), "worker exited before readiness"},
      {SupervisionError::of(K::ExitedDuringRequest), "worker exited before completing its request"},
      {SupervisionError::of(K::DeadlineExceeded), "worker request exceeded its deadline"},
      {SupervisionError::of(K::StderrLimit), "worker standard error exceeded its byte limit"},
      {SupervisionError::cleanup(IoError::custom(IoError::TimedOut, "x")), "worker cleanup failed: x"},
      {SupervisionError::of(K::ProtocolUnavailable), "worker protocol is not ready or is no longer usable"},
      {SupervisionError::of_protocol(protocol::ProtocolError::RequestLimit), "request limit reached"},
      {SupervisionError::of_io(IoError::from_errno(EPIPE)), "Broken pipe (os error 32)"},
      {SupervisionError::cleanup(IoError::from_errno(EPERM)),
       "worker cleanup failed: Operation not permitted (os error 1)"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(display(error), text);
}

// Worker errors show an OS error with its number; the storage form shows the
// system text alone. Fixed texts read the same in both.
TEST(SupervisionErrors, OsErrorsShowTheirNumber) {
  struct Case {
    IoError error;
    std::string with_number;
    std::string plain;
  };
  const std::vector<Case> table = {
      {IoError::from_errno(EPIPE), "Broken pipe (os error 32)", "Broken pipe"},
      // spawn reports its failures in the generic category
      {IoError::from_code(std::error_code(ENOENT, std::generic_category())),
       "No such file or directory (os error 2)", "No such file or directory"},
      {IoError::from_code(std::make_error_code(std::io_errc::stream)),
       std::make_error_code(std::io_errc::stream).message(), std::make_error_code(std::io_errc::stream).message()},
      {IoError::custom(IoError::WriteZero, "worker stdin accepted zero bytes"), "worker stdin accepted zero bytes",
       "worker stdin accepted zero bytes"},
      {IoError::other("worker I/O thread panicked"), "worker I/O thread panicked", "worker I/O thread panicked"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(storage::display_with_os_error_number(c.error), c.with_number);
    EXPECT_EQ(storage::display(c.error), c.plain);
  }
}

TEST(FrameReading, FramesAreBoundedAndKeepWhatFollows) {
  auto p = spawn::make_pipe();
  ASSERT_TRUE(p);
  // One byte short of the limit, so with its line feed this frame is exactly kMaxFrameBytes long
  // and is still accepted.
  const std::string exact(protocol::kMaxFrameBytes - 1, 'a');
  // Written on another thread, because the data is larger than the pipe holds and the reads below
  // must drain it.
  auto writer = std::async(std::launch::async, [&, w = std::move(p->write)]() mutable {
    EXPECT_TRUE(fsx::write_all(w.get(), "one\ntwo\n" + exact + "\n" + "tail"));
  });
  FrameReader reader(std::move(p->read), -1);
  // Frames keep their line feed, and the bytes after one frame stay buffered for the next call.
  EXPECT_EQ(*read_bounded_frame(reader), "one\n");
  EXPECT_EQ(*read_bounded_frame(reader), "two\n");
  EXPECT_EQ(read_bounded_frame(reader)->size(), protocol::kMaxFrameBytes);
  writer.get();
  // "tail" has no line feed, so it comes back only at end of stream; the empty frame after it
  // marks the end.
  EXPECT_EQ(*read_bounded_frame(reader), "tail");
  EXPECT_EQ(*read_bounded_frame(reader), "");

  auto q = spawn::make_pipe();
  auto too_long = std::async(std::launch::async, [w = std::move(q->write)]() mutable {
    (void)fsx::write_all(w.get(), std::string(protocol::kMaxFrameBytes, 'a') + "\n");
  });
  FrameReader long_reader(std::move(q->read), -1);
  // kMaxFrameBytes bytes plus the line feed is one byte over the limit, so the read fails instead
  // of returning a frame.
  auto frame = read_bounded_frame(long_reader);
  ASSERT_FALSE(frame);
  EXPECT_EQ(display(frame.error()), "protocol frame exceeds its byte limit");
  long_reader = FrameReader(fsx::UniqueFd(), -1);  // lets the writer finish
  too_long.get();
}

}  // namespace
}  // namespace session_core::supervision

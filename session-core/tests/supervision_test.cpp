/*
 * These tests cover OwnedChild, which owns one worker process leading its own process group. They
 * run it against a fake worker whose behaviour each test selects with flags. A child is spawned,
 * then wait_ready checks its handshake and announced operations. request_until writes one command,
 * passes progress events to a callback and returns the result, and stop_and_wait or
 * stop_owned_group ends the group. A fault seen while idle is kept as a fault record, then
 * reported by check_health and by the next request. Many tests compare thread, descriptor and
 * child counts before and after, so every path must release what it took.
 */
#include "supervision.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "supervision_test_support.hpp"
#include "uuid.hpp"

namespace session_core::supervision {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::Operation;
using protocol::ProtocolError;
using K = SupervisionError::Kind;

// A fixed UUID used as the meeting_id argument of transcript requests.
constexpr const char* kMeeting = "6f1c5a8e-2b7d-4c3a-9e1f-0a2b3c4d5e6f";

// Spawns the fake worker with the given flags and records a failed spawn with its display text.
OwnedChild spawn_worker(std::vector<std::string> args) {
  auto child = OwnedChild::spawn(test::fake_worker(std::move(args)));
  EXPECT_TRUE(child) << (child ? "" : display(child.error()));
  return std::move(*child);
}

// Spawns the worker and completes the handshake against internal_alpha_operations, the set the
// fake worker announces when no --ops flag is given.
OwnedChild ready_worker(std::vector<std::string> args) {
  OwnedChild child = spawn_worker(std::move(args));
  auto ready = child.wait_ready(kReadyTimeout, internal_alpha_operations());
  EXPECT_TRUE(ready) << (ready ? "" : display(ready.error()));
  return child;
}

// Gives "(success)" or the display text for any expected-like result.
std::string error_text(const auto& expected) {
  return expected ? std::string("(success)") : display(expected.error());
}

// waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children at all, so both a
// running child and an unreaped one make this false.
bool only_child_gone() {
  // No child of ours is left, neither running nor unreaped.
  return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(OwnedWorker, UnstartableProgramLeavesNothingBehind) {
  test::TempDir dir;
  const auto fds = test::fd_count();
  // A directory and a missing path are both reported as a missing executable, with descriptor and
  // child counts unchanged.
  for (const std::string& program : {dir.path(), dir.file("absent")}) {
    spawn::Command command;
    command.program = program;
    auto child = OwnedChild::spawn(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(display(child.error()), "worker executable is missing");
  }
  EXPECT_EQ(test::fd_count(), fds);
  EXPECT_TRUE(only_child_gone());

  // A file that cannot be run fails in the start itself; every pipe end is closed.
  const std::string plain = dir.file("plain");
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  // Without execute permission the exec fails with EACCES, whose display text carries the OS error
  // number 13.
  ASSERT_EQ(::chmod(plain.c_str(), 0600), 0);
  spawn::Command command;
  command.program = plain;
  auto child = OwnedChild::spawn(command);
  ASSERT_FALSE(child);
  EXPECT_EQ(display(child.error()), "Permission denied (os error 13)");
  EXPECT_EQ(test::fd_count(), fds);
  EXPECT_TRUE(only_child_gone());
}

TEST(OwnedWorker, HandshakeLivenessAndStop) {
  test::TempDir dir;
  const std::string report = dir.file("report");
  OwnedChild child = spawn_worker({"--ignore-term", "--report=" + report});
  // The worker leads its own group, so the group id equals its pid.
  EXPECT_EQ(child.process_group_id(), child.pid());
  // Before the handshake, health is reported as not ready.
  EXPECT_EQ(display(child.check_health().error()), "worker protocol is not ready or is no longer usable");

  auto ready = child.wait_ready(kReadyTimeout, internal_alpha_operations());
  ASSERT_TRUE(ready) << display(ready.error());
  EXPECT_EQ(ready->operations, internal_alpha_operations());
  EXPECT_TRUE(child.check_health());
  // A second wait_ready after success is refused with the same not-ready text.
  EXPECT_EQ(display(child.wait_ready(kReadyTimeout, internal_alpha_operations()).error()),
            "worker protocol is not ready or is no longer usable");

  // The fake worker writes its report about how it was started; each value is checked as the
  // worker saw it.
  std::string facts = test::read_file(report);
  EXPECT_EQ(test::report_value(facts, "inherited"), "1") << facts;
  EXPECT_FALSE(test::report_value(facts, "liveness_fd").empty());
  EXPECT_EQ(test::report_value(facts, "pgid"), std::to_string(child.pid()));
  EXPECT_EQ(test::report_value(facts, "pid"), std::to_string(child.pid()));
  EXPECT_EQ(test::report_value(facts, "sigpipe_default"), "1");

  // A worker started later must not inherit our ends of the first one's pipes,
  // or the first would never see end of file on them.
  OwnedChild sibling = ready_worker({});

  // The worker ignores SIGTERM but leaves once its standard input and its
  // liveness descriptor have ended, which the stop's closing of both causes:
  // the stop ends within its grace, without a SIGKILL. The grace is one only
  // a worker that never leaves reaches; the helper's own way out (the fsync
  // of its report, the leak checker's scan at exit) can take longer than the
  // application's 750 ms on a busy machine.
  constexpr auto kLeaveGrace = std::chrono::milliseconds(30'000);
  auto start = Clock::now();
  auto stopped = child.stop_and_wait(kLeaveGrace);
  ASSERT_TRUE(stopped) << storage::display_with_os_error_number(stopped.error());
  // Ending before kLeaveGrace shows the worker left on end of file rather than waiting out the
  // grace for SIGKILL.
  EXPECT_LT(Clock::now() - start, kLeaveGrace);
  facts = test::read_file(report);
  EXPECT_NE(facts.find("stdin-eof"), std::string::npos) << facts;
  EXPECT_NE(facts.find("liveness-eof"), std::string::npos) << facts;
  EXPECT_TRUE(test::group_gone(child.pid()));
  EXPECT_FALSE(child.current_fault_record());  // output ending during a stop is no fault
  EXPECT_EQ(display(child.check_health().error()), "worker protocol is not ready or is no longer usable");
  EXPECT_TRUE(child.stop_and_wait(kStopGrace));  // a second stop does nothing
}

TEST(OwnedWorker, NeverReadyTimesOutAndIsKilled) {
  test::TempDir dir;
  OwnedChild child = spawn_worker({"--ready=never", "--ignore-term", "--report=" + dir.file("r")});
  // Waits until the worker has written its report, so it is running before the readiness clock
  // starts.
  ASSERT_TRUE(test::eventually([&] { return !test::read_file(dir.file("r")).empty(); }));
  auto start = Clock::now();
  auto ready = child.wait_ready(300ms, internal_alpha_operations());
  EXPECT_EQ(error_text(ready), "worker readiness timed out");
  // The worker ignores SIGTERM, so at least the 300 ms timeout plus kFaultGrace passes before it
  // is gone.
  EXPECT_GE(Clock::now() - start, 300ms + kFaultGrace);  // SIGKILL came after the fault grace
  EXPECT_TRUE(child.is_stopped());
  EXPECT_TRUE(test::group_gone(child.pid()));
}

TEST(OwnedWorker, ReadyFailures) {
  struct Case {
    std::vector<std::string> args;
    protocol::OperationSet expected;
    std::string error;
  };
  // The cases cover an exit before ready, a ready frame one byte over the 65536 limit, and an
  // operation set that differs on either side. After each failure the child is stopped and its
  // group is gone.
  const std::vector<Case> cases = {
      {{"--ready=exit"}, internal_alpha_operations(), "worker exited before readiness"},
      {{"--ready-size=65537"}, internal_alpha_operations(), "protocol frame exceeds its byte limit"},
      {{"--ops=speaker.suggest"}, internal_alpha_operations(),
       "worker operation set differs from the application registry"},
      {{}, {Operation::SpeakerSuggest}, "worker operation set differs from the application registry"},
  };
  for (const auto& c : cases) {
    OwnedChild child = spawn_worker(c.args);
    auto ready = child.wait_ready(kReadyTimeout, c.expected);
    EXPECT_EQ(error_text(ready), c.error) << c.args.size();
    EXPECT_TRUE(child.is_stopped());
    EXPECT_TRUE(test::group_gone(child.pid()));
  }
  // A ready frame of exactly 65536 bytes is accepted, and its build field then fills most of it.
  OwnedChild exact = spawn_worker({"--ready-size=65536"});
  auto ready = exact.wait_ready(kReadyTimeout, internal_alpha_operations());
  ASSERT_TRUE(ready) << display(ready.error());
  EXPECT_EQ(ready->build.size() > 60000, true);
}

TEST(OwnedWorker, LineAfterReadyInTheSameReadReachesTheDispatcher) {
  // The fake worker writes an extra line right after ready, so one read can carry both. That line
  // must still reach the dispatcher, which treats it as a fault and then cleans up the group.
  OwnedChild child = spawn_worker({"--ready=unsolicited"});
  ASSERT_TRUE(child.wait_ready(kReadyTimeout, internal_alpha_operations()));
  ASSERT_TRUE(test::eventually([&] { return child.current_fault_record().has_value(); }));
  EXPECT_EQ(error_text(child.check_health()), "result refers to an unknown request");
  ASSERT_TRUE(test::eventually([&] { return child.control()->cleanup_finished(); }));
  EXPECT_TRUE(test::group_gone(child.pid()));
}

TEST(OwnedWorker, StandardErrorBudget) {
  // The worker writes its standard error when told to (SIGUSR1), so the
  // handshake itself is never spoiled by it.
  OwnedChild within = ready_worker({"--stderr-bytes=16384", "--stderr-on=usr1"});
  ASSERT_EQ(::kill(within.pid(), SIGUSR1), 0);
  // 16384 bytes is exactly the budget and is not a fault.
  ASSERT_TRUE(test::eventually([&] { return within.stderr_bytes_seen() == 16384; }));
  EXPECT_TRUE(within.check_health());

  // 16385 bytes is one byte over, so a fault is recorded and both health and the next request
  // report it.
  OwnedChild over = ready_worker({"--stderr-bytes=16385", "--stderr-on=usr1"});
  ASSERT_EQ(::kill(over.pid(), SIGUSR1), 0);
  ASSERT_TRUE(test::eventually([&] { return over.current_fault_record().has_value(); }));
  EXPECT_EQ(error_text(over.check_health()), "worker standard error exceeded its byte limit");
  auto result = over.request_until(protocol::WorkerCommand::create(Operation::CaptureFinalize, {}),
                                   Clock::now() + 5s, {});
  EXPECT_EQ(error_text(result), "worker standard error exceeded its byte limit");
  EXPECT_TRUE(test::group_gone(over.pid()));
}

TEST(OwnedWorker, OutputEndingWhileIdleIsAFaultStoppedWithItsGrace) {
  // The worker closes its output but stays and ignores SIGTERM, so only the fault's own stop ends
  // it. Measured from the fault, that takes at least kFaultGrace and well under 3 s, although 20 s
  // was offered.
  OwnedChild child = ready_worker({"--close-stdout", "--ignore-term", "--stay"});
  ASSERT_TRUE(test::eventually([&] { return child.current_fault_record().has_value(); }));
  auto fault_at = child.current_fault_record()->at;
  EXPECT_EQ(child.current_fault_record()->fault, WorkerFault::of(WorkerFault::Kind::OutputEnded));
  // The fault's stop (500 ms) is already running; a long grace here changes nothing.
  ASSERT_TRUE(child.stop_and_wait(20s));
  auto took = Clock::now() - fault_at;
  EXPECT_GE(took, kFaultGrace);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(test::group_gone(child.pid()));
}

TEST(OwnedWorker, FaultOnReadyWorkerIsReportedByTheNextRequest) {
  // The output closes while the worker is idle; the next request reports an exit and finds the
  // child stopped.
  OwnedChild child = ready_worker({"--close-stdout"});
  ASSERT_TRUE(test::eventually([&] { return child.current_fault_record().has_value(); }));
  auto result = child.request_until(protocol::WorkerCommand::create(Operation::CaptureFinalize, {}),
                                    Clock::now() + 5s, {});
  EXPECT_EQ(error_text(result), "worker exited before completing its request");
  EXPECT_TRUE(child.is_stopped());
}

// A second child of ours joins the worker's group; we reap it ourselves. The
// stop must still see the group gone, because it reaps the worker at each poll.
TEST(OwnedWorker, GroupWithAMemberWeReapOurselvesStillStops) {
  OwnedChild child = ready_worker({});
  spawn::Command member;
  member.program = "/bin/sleep";
  member.args = {"30"};
  member.group = spawn::ProcessGroup::join(child.process_group_id());
  auto joined = spawn::start(member);
  ASSERT_TRUE(joined);
  // This thread reaps the sleep member, so the stop can only see that member end through the group
  // being gone.
  auto reaper = std::async(std::launch::async, [&] { return joined->wait(); });

  auto start = Clock::now();
  ASSERT_TRUE(child.stop_and_wait(kStopGrace));
  EXPECT_LT(Clock::now() - start, kStopGrace);
  auto status = reaper.get();
  ASSERT_TRUE(status);
  // The member died of SIGTERM, so the stop signalled the whole group and not only the worker.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_TRUE(test::group_gone(child.pid()));
  EXPECT_TRUE(only_child_gone());
}

// A member left unreaped keeps the group alive as a zombie: the cleanup fails
// for good, yet both reading threads are joined by the stop.
TEST(OwnedWorker, FailedCleanupIsKeptAndItsThreadsStillJoined) {
  const auto threads = test::settled_thread_count();
  {
    OwnedChild child = ready_worker({});
    spawn::Command member;
    member.program = "/bin/true";
    member.group = spawn::ProcessGroup::join(child.process_group_id());
    auto zombie = spawn::start(member);
    ASSERT_TRUE(zombie);
    siginfo_t info{};
    // WNOWAIT waits for the member to exit without reaping it, leaving a zombie that keeps the
    // group present.
    ASSERT_EQ(waitid(P_PID, zombie->pid(), &info, WEXITED | WNOWAIT), 0);

    // With the zombie keeping the group present, the 100 ms stop fails with the SIGKILL text.
    auto stopped = child.stop_owned_group(100ms, true);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "owned process group did not exit after SIGKILL");
    // A later stop_and_wait returns the same stored error, and the child still does not count as
    // stopped.
    EXPECT_EQ(child.stop_and_wait(kStopGrace).error(), stopped.error());
    EXPECT_FALSE(child.is_stopped());
    const std::string text = "worker cleanup failed: owned process group did not exit after SIGKILL";
    EXPECT_EQ(error_text(child.check_health()), text);
    auto result = child.request_until(protocol::WorkerCommand::create(Operation::CaptureFinalize, {}),
                                      Clock::now() + 5s, {});
    EXPECT_EQ(error_text(result), text);
    // Only the detached cleanup thread may still be ending; the readers are joined.
    EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads; }));
    // Reaping the zombie lets the group disappear.
    ASSERT_TRUE(zombie->wait());
    EXPECT_TRUE(test::group_gone(child.pid()));
  }
  // Once the child is destroyed, the thread count returns to its baseline.
  EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads; }));
}

// A descendant that left the group keeps the worker's standard output and
// error open; the stop must not wait for it.
TEST(OwnedWorker, DescendantOutsideTheGroupCannotHangTheStop) {
  test::TempDir dir;
  const std::string report = dir.file("report");
  const auto threads = test::settled_thread_count();
  std::string escapee;
  {
    OwnedChild child = ready_worker({"--escapee", "--report=" + report});
    // Waits until the report names the escaped descendant's pid.
    ASSERT_TRUE(test::eventually([&] { return !test::report_value(test::read_file(report), "escapee").empty(); }));
    escapee = test::report_value(test::read_file(report), "escapee");
    auto start = Clock::now();
    ASSERT_TRUE(child.stop_and_wait(kStopGrace));
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(test::group_gone(child.pid()));
    // Signal 0 only checks that the process exists; the escapee outlives the stop.
    EXPECT_EQ(::kill(std::stoi(escapee), 0), 0);  // still holding the pipes
  }
  ::kill(std::stoi(escapee), SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads; }));
}

TEST(OwnedWorker, HundredStartsAndStopsLeakNothing) {
  const auto threads = test::settled_thread_count();
  // Warm up once so lazily created process-wide state is not counted.
  { OwnedChild warm = ready_worker({}); }
  ASSERT_TRUE(test::eventually([&] { return test::thread_count() == threads; }));
  // Descriptors are counted after the warm-up, so only leaks from the 100 cycles show.
  const auto fds = test::fd_count();
  for (int i = 0; i < 100; ++i) {
    OwnedChild child = ready_worker({});
    ASSERT_TRUE(child.is_ready());
    ASSERT_TRUE(child.stop_and_wait(kStopGrace));
  }
  EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads; }))
      << test::thread_count() << " threads, expected " << threads;
  EXPECT_TRUE(test::eventually([&] { return test::fd_count() == fds; }))
      << test::fd_count() << " descriptors, expected " << fds;
  EXPECT_TRUE(only_child_gone());
}

// ---------------------------------------------------------------------------
// Requests

protocol::WorkerCommand transcript_create() {
  return protocol::WorkerCommand::create(Operation::TranscriptCreate,
                                         json::Json{{"meeting_id", kMeeting}});
}

// Counts each callback call and accepts only the Transcribing state; any other state is refused
// with InvalidProgress.
ProgressCallback accept_transcribing(int& calls) {
  return [&calls](const protocol::WorkerProgress& p) -> std::expected<void, ProtocolError> {
    ++calls;
    if (p.state != protocol::CaptureProgressState::Transcribing) {
      return std::unexpected(ProtocolError::InvalidProgress);
    }
    return {};
  };
}

TEST(WorkerRequests, ProgressEventsThenResult) {
  // 100 ms apart, so no window of a second holds more than ten of them even
  // when the dispatcher is late to read a few.
  OwnedChild child = ready_worker({"--progress=20", "--progress-interval-ms=100"});
  int calls = 0;
  auto result = child.request_until(transcript_create(), Clock::now() + 30s, accept_transcribing(calls));
  ASSERT_TRUE(result) << display(result.error());
  // Each of the 20 events reached the callback once, and the result carries the transcript.json
  // digest.
  EXPECT_EQ(calls, 20);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->artifact_digests.at("transcript.json"), "abc");
  EXPECT_TRUE(child.check_health());
  // A second request on the same worker.
  auto again = child.request_until(protocol::WorkerCommand::create(Operation::CaptureFinalize, {}),
                                   Clock::now() + 30s, {});
  EXPECT_TRUE(again);
}

TEST(WorkerRequests, RequesterFallingBehindFillsTheBoundedQueue) {
  OwnedChild child = ready_worker({"--progress=40", "--progress-interval-ms=100"});
  // The 40 events arrive 100 ms apart while the callback holds the first one until a fault exists,
  // so events pile up until the queue bound is exceeded.
  auto result = child.request_until(transcript_create(), Clock::now() + 30s,
                                    [&](const protocol::WorkerProgress&) -> std::expected<void, ProtocolError> {
                                      // Hold the first event until the dispatcher gave up.
                                      EXPECT_TRUE(test::eventually(
                                          [&] { return child.current_fault_record().has_value(); }));
                                      return {};
                                    });
  EXPECT_EQ(error_text(result), "worker output queue exceeded its bound");
  EXPECT_TRUE(child.is_stopped());
}

TEST(WorkerRequests, FailedResultIsAnAnswer) {
  // A result with ok false and a code is an answer, not a fault, and the worker stays healthy.
  OwnedChild child = ready_worker({"--result=fail", "--upper-ids"});
  auto result = child.request_until(protocol::WorkerCommand::create(Operation::CaptureFinalize, {}),
                                    Clock::now() + 10s, {});
  ASSERT_TRUE(result) << display(result.error());
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->code, protocol::ResultCode::TranscriptionFailed);
  EXPECT_TRUE(child.check_health());
}

TEST(WorkerRequests, ProgressBurstEndsTheWorker) {
  // 17 events sent with no spacing exceed the rate bound that 100 ms spacing stays under.
  OwnedChild child = ready_worker({"--progress=17"});
  int calls = 0;
  auto result = child.request_until(transcript_create(), Clock::now() + 10s, accept_transcribing(calls));
  EXPECT_EQ(error_text(result), "worker progress event rate exceeded its bound");
  EXPECT_TRUE(child.is_stopped());
  EXPECT_TRUE(test::group_gone(child.pid()));
}

TEST(WorkerRequests, RefusalsBeforeWritingLeaveTheWorkerReady) {
  test::TempDir dir;
  const std::string log = dir.file("commands");
  // The worker waits 500 ms between its progress event and its result, so the
  // request is still pending while the callback runs.
  OwnedChild child = ready_worker({"--log=" + log, "--progress=1", "--progress-interval-ms=500"});

  // The deadline has already passed, so the request is refused before anything is written.
  auto late = child.request_until(transcript_create(), Clock::now() - 1ms, {});
  EXPECT_EQ(error_text(late), "worker request exceeded its deadline");

  // A line of exactly 65536 bytes goes; one byte more is refused unwritten.
  auto sized = [](std::size_t line_size) {
    auto command = protocol::WorkerCommand::create(Operation::CaptureFinalize, json::Json{{"pad", ""}});
    const std::size_t base = command.to_line()->size();
    command.arguments["pad"] = std::string(line_size - base, 'p');
    EXPECT_EQ(command.to_line()->size(), line_size);
    return command;
  };
  auto too_big = child.request_until(sized(protocol::kMaxFrameBytes + 1), Clock::now() + 10s, {});
  EXPECT_EQ(error_text(too_big), "protocol frame exceeds its byte limit");

  // A numeric meeting_id fails the schema check before writing, and the worker stays healthy.
  auto no_meeting = child.request_until(
      protocol::WorkerCommand::create(Operation::TranscriptCreate, json::Json{{"meeting_id", 5}}),
      Clock::now() + 10s, {});
  EXPECT_EQ(error_text(no_meeting), "protocol frame is malformed or outside the closed schema");
  EXPECT_TRUE(child.check_health());

  // While a request is pending a second one is refused and nothing is written.
  int calls = 0;
  std::optional<std::string> nested;
  auto outer = child.request_until(transcript_create(), Clock::now() + 10s,
                                   [&](const protocol::WorkerProgress& p) {
                                     // The outer request is still pending while its 500 ms wait
                                     // runs, so this nested call reaches the request limit.
                                     nested = error_text(child.request_until(
                                         transcript_create(), Clock::now() + 10s, {}));
                                     return accept_transcribing(calls)(p);
                                   });
  ASSERT_TRUE(outer) << display(outer.error());
  EXPECT_EQ(nested, "request limit reached");

  // A line of exactly the frame limit is written and answered.
  auto exact = child.request_until(sized(protocol::kMaxFrameBytes), Clock::now() + 10s, {});
  EXPECT_TRUE(exact) << error_text(exact);
  EXPECT_TRUE(child.check_health());
  ASSERT_TRUE(child.stop_and_wait(kStopGrace));
  // Only the two requests that were sent reached the worker.
  std::string lines = test::read_file(log);
  // The worker logged only the outer transcript request and the exact-size line; the late,
  // oversize, malformed and nested requests were never written.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines.size();
}

TEST(WorkerRequests, FailuresAfterWritingStopTheWorker) {
  struct Case {
    std::vector<std::string> args;
    Duration limit;
    std::string error;
  };
  // Each case fails after the command was written: the worker does not read, answers too late,
  // exits, overflows standard error during the request, or sends a progress state the callback
  // refuses. Each must end the worker and its group.
  const std::vector<Case> cases = {
      {{"--on-request=no-read"}, 300ms, "worker request exceeded its deadline"},
      {{"--delay-ms=3000"}, 300ms, "worker request exceeded its deadline"},
      {{"--on-request=exit"}, 10s, "worker exited before completing its request"},
      {{"--on-request=silent", "--stderr-bytes=20000", "--stderr-on=request"}, 10s,
       "worker standard error exceeded its byte limit"},
      {{"--progress=1", "--progress-state=finishing"}, 10s,
       "progress event is invalid for the pending request"},
  };
  for (const auto& c : cases) {
    OwnedChild child = ready_worker(c.args);
    int calls = 0;
    auto start = Clock::now();
    auto result = child.request_until(transcript_create(), start + c.limit, accept_transcribing(calls));
    EXPECT_EQ(error_text(result), c.error) << c.args[0];
    // Each failure comes within its limit plus 2 s.
    EXPECT_LT(Clock::now() - start, c.limit + 2s);
    EXPECT_TRUE(child.is_stopped()) << c.args[0];
    EXPECT_TRUE(test::group_gone(child.pid())) << c.args[0];
  }
}

TEST(WorkerRequests, ProgressWithoutACallbackIsRefused) {
  OwnedChild child = ready_worker({"--progress=1"});
  // A progress event with no callback is invalid for the pending request.
  auto result = child.request_until(transcript_create(), Clock::now() + 10s, {});
  EXPECT_EQ(error_text(result), "progress event is invalid for the pending request");
  EXPECT_TRUE(child.is_stopped());

  OwnedChild refusing = ready_worker({"--progress=1"});
  auto refused = refusing.request_until(
      transcript_create(), Clock::now() + 10s,
      [](const protocol::WorkerProgress&) -> std::expected<void, ProtocolError> {
        // A refusal from the callback is reported by its own text and also stops the worker.
        return std::unexpected(ProtocolError::RepeatedProgress);
      });
  EXPECT_EQ(error_text(refused), "progress event was emitted more than once");
  EXPECT_TRUE(refusing.is_stopped());
  EXPECT_TRUE(test::group_gone(refusing.pid()));
}

TEST(WorkerRequests, ResultThenExitIsStillTheAnswer) {
  // Repeated five times, so an order in which the exit is noticed before the result has several
  // chances to show.
  for (int i = 0; i < 5; ++i) {
    OwnedChild child = ready_worker({"--on-request=result-exit"});
    auto result = child.request_until(protocol::WorkerCommand::create(Operation::CaptureFinalize, {}),
                                      Clock::now() + 10s, {});
    ASSERT_TRUE(result) << display(result.error());
    EXPECT_TRUE(result->ok);
  }
}

TEST(WorkerRequests, ResultReceivedBeforeTheDeadlineCountsWhenReadLater) {
  OwnedChild child = ready_worker({"--progress=1"});
  const auto deadline = Clock::now() + 300ms;
  // The callback sleeps until 100 ms past the deadline, yet the request succeeds because the
  // result had arrived in time.
  auto result = child.request_until(transcript_create(), deadline, [&](const protocol::WorkerProgress&) {
    std::this_thread::sleep_until(deadline + 100ms);
    return std::expected<void, ProtocolError>();
  });
  ASSERT_TRUE(result) << display(result.error());
  EXPECT_TRUE(result->ok);
}

TEST(WorkerRequests, StoppedOrUnreadyWorkerIsUnavailable) {
  // Requests before the handshake and after a stop both get the not-ready text.
  OwnedChild unready = spawn_worker({});
  EXPECT_EQ(error_text(unready.request_until(transcript_create(), Clock::now() + 1s, {})),
            "worker protocol is not ready or is no longer usable");
  OwnedChild stopped = ready_worker({});
  ASSERT_TRUE(stopped.stop_and_wait(kStopGrace));
  EXPECT_EQ(error_text(stopped.request_until(transcript_create(), Clock::now() + 1s, {})),
            "worker protocol is not ready or is no longer usable");
}

}  // namespace
}  // namespace session_core::supervision

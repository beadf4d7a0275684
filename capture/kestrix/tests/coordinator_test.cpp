// The meeting coordinator in process, with sources the test drives block by
// block: readiness, stale acquisitions, faults and the one terminal update.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "Core/tapwell_coordinator.hpp"
#include "common/testing/process_fixture.hpp"
#include "tapwell_process.hpp"

namespace {

using namespace std::chrono_literals;
using kestrix::PcmBlock;
using kestrix::TapwellCoordinator;
using kestrix::TapwellFault;
using kestrix::TapwellLeg;
using kestrix::TapwellState;
using kestrix::TapwellUpdate;

// A source whose blocks the test hands over on its own thread.
class ManualSource final : public kestrix::MeetingAudioSource {
 public:
  explicit ManualSource(TapwellLeg leg) : leg_(leg) {}
  TapwellLeg leg() const override { return leg_; }
  // Each start replaces the stored callbacks; copies taken earlier with callbacks() still reach
  // the coordinator as the previous acquisition.
  std::expected<void, kestrix::StartFailure> start(kestrix::OnPcm pcm, kestrix::OnFailure failure) override {
    std::lock_guard lock(m_);
    pcm_ = std::move(pcm);
    failure_ = std::move(failure);
    ++starts_;
    started_.notify_all();
    return {};
  }
  // The hook is taken out under the lock but run after releasing it. A hook that calls fail() or
  // deliver() locks m_ again, which would deadlock on this non-recursive mutex.
  void stop() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(m_);
      ++stops_;
      hook = std::move(on_stop_);
    }
    // Runs like a source's final flush: on the stopping thread, while stop() runs.
    if (hook) hook();
  }
  // Runs once, inside the next stop().
  void on_next_stop(std::function<void()> hook) {
    std::lock_guard lock(m_);
    on_stop_ = std::move(hook);
  }
  // Delivers with the callbacks of the latest start, also after a stop (a late block).
  void deliver(std::size_t bytes, std::uint8_t fill = 7) {
    // The callback is copied under the lock and called outside it, so the coordinator may call
    // back into this source while handling the block.
    kestrix::OnPcm pcm;
    {
      std::lock_guard lock(m_);
      pcm = pcm_;
    }
    if (pcm) pcm(PcmBlock(bytes, fill), std::nullopt);
  }
  kestrix::OnPcm callbacks() {
    std::lock_guard lock(m_);
    return pcm_;
  }
  void fail(std::string code) {
    kestrix::OnFailure f;
    {
      std::lock_guard lock(m_);
      f = failure_;
    }
    // The fault carries this source's leg and the detail "test", which the tests compare against.
    if (f) f(TapwellFault{std::move(code), leg_, "test"});
  }
  int starts() {
    std::lock_guard lock(m_);
    return starts_;
  }
  // A coordinator is arming (or resuming) before it starts its sources; a
  // block delivered in between would reach the previous start's callbacks.
  bool wait_starts(int n) {
    std::unique_lock lock(m_);
    // Waits up to 30 s for the start count to reach n.
    return started_.wait_for(lock, 30s, [&] { return starts_ >= n; });
  }

 private:
  TapwellLeg leg_;
  std::mutex m_;
  std::condition_variable started_;
  kestrix::OnPcm pcm_;
  kestrix::OnFailure failure_;
  int starts_ = 0;
  int stops_ = 0;
  std::function<void()> on_stop_;
};

// Owns a temporary capture directory opened as a descriptor and a meeting coordinator over two
// ManualSources, and records every update under `m`.
struct Harness {
  capture_common::testing::TempDir dir;
  int fd = -1;
  std::shared_ptr<ManualSource> mic = std::make_shared<ManualSource>(TapwellLeg::mic);
  std::shared_ptr<ManualSource> system = std::make_shared<ManualSource>(TapwellLeg::system);
  std::shared_ptr<TapwellCoordinator> c;
  std::mutex m;
  std::condition_variable cv;
  std::vector<TapwellUpdate> updates;

  explicit Harness(capture_common::testing::TempDir d) : dir(std::move(d)) {
    ::chmod(dir.path().c_str(), 0700);
    fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Queue limit 160000 bytes and a 10 s stall grace, both within the limits checked by
    // CoordinatorInit.
    auto made = TapwellCoordinator::create(fd, mic, system, 160000, 10.0, false, [this](const TapwellUpdate& u) {
      std::lock_guard lock(m);
      updates.push_back(u);
      cv.notify_all();
    });
    EXPECT_TRUE(made.has_value());
    c = *made;
  }
  ~Harness() {
    // The coordinator is released before the directory descriptor it was created with is closed.
    c.reset();
    ::close(fd);
  }
  bool wait_updates(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return updates.size() >= n; });
  }
  // Polls up to 1000 × 5 ms, about five seconds.
  bool wait_state(TapwellState s) {
    for (int i = 0; i < 1000; ++i) {
      if (c->state() == s) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Start counts are read before activate, so the waits target this activation's starts and not
  // earlier ones. One 640-byte block per leg then arrives after arming, and the first update must
  // be recording.
  void start_recording() {
    const int mic_starts = mic->starts();
    const int system_starts = system->starts();
    c->activate();
    ASSERT_TRUE(wait_state(TapwellState::arming));
    ASSERT_TRUE(mic->wait_starts(mic_starts + 1));
    ASSERT_TRUE(system->wait_starts(system_starts + 1));
    mic->deliver(640, 1);
    system->deliver(640, 1);
    ASSERT_TRUE(wait_updates(1));
    ASSERT_EQ(updates[0], TapwellUpdate::recording());
  }
};


TEST(Coordinator, ArmingBlocksAndStaleAcquisitionsAreNeverWritten) {
  auto d = capture_common::testing::TempDir::create("coord-test");
  Harness h(std::move(*d));
  h.start_recording();
  // The only system data after start_recording is readiness blocks.
  h.mic->deliver(200, 2);
  auto old_mic = h.mic->callbacks();
  ASSERT_TRUE(h.c->suspend());
  // The suspended acquisition's callbacks are called directly; this block must not be written.
  old_mic(PcmBlock(400, 3), std::nullopt);  // a late block of the stopped acquisition
  h.c->resume();
  ASSERT_TRUE(h.wait_state(TapwellState::resuming));
  ASSERT_TRUE(h.mic->wait_starts(2));
  ASSERT_TRUE(h.system->wait_starts(2));
  old_mic(PcmBlock(400, 3), std::nullopt);  // still stale after the resume
  // Blocks arriving while resuming count only as readiness and are not written.
  h.mic->deliver(300, 4);     // readiness only
  h.system->deliver(300, 4);
  // Three updates precede the stop; the finalized one is the fourth.
  ASSERT_TRUE(h.wait_updates(3));
  h.mic->deliver(100, 5);
  auto receipt = h.c->stop();
  ASSERT_TRUE(receipt.has_value());
  // 200 + 100 bytes = 300 bytes = 150 samples. The 640- and 300-byte readiness blocks and both
  // 400-byte stale blocks are excluded, and the system leg wrote nothing.
  EXPECT_EQ(receipt->micSamples, 150);  // 200 + 100 bytes
  EXPECT_EQ(receipt->systemSamples, 0);
  ASSERT_EQ(h.updates.size(), 4u);
  EXPECT_EQ(h.updates[3], TapwellUpdate::finalized(*receipt));
  auto samples = kestrix::testing::read_helper_wav(h.dir.file("mic.wav"));
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size(), 150u);
  // Two starts: one from activate and one from resume.
  EXPECT_EQ(h.mic->starts(), 2);
}

TEST(Coordinator, OddBlockFailsTheRecordingOnItsLegAndTheFirstFaultWins) {
  auto d = capture_common::testing::TempDir::create("coord-test");
  Harness h(std::move(*d));
  h.start_recording();
  // Three bytes is not a whole number of 16-bit samples, so the system leg faults first; the
  // microphone fault after it does not change the outcome.
  h.system->deliver(3);
  h.mic->fail("microphone_configuration_changed");
  ASSERT_TRUE(h.wait_updates(2));
  EXPECT_EQ(h.updates[1], TapwellUpdate::failed(TapwellFault{"invalid_pcm", TapwellLeg::system,
                                                             "normalized PCM must contain whole signed 16-bit samples"}));
  // A failed recording yields no receipt from stop().
  EXPECT_FALSE(h.c->stop().has_value());
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(h.m);
  EXPECT_EQ(h.updates.size(), 2u);  // exactly one terminal update
  // After the failure the microphone's partial file stays under its hidden ".partial" name.
  EXPECT_TRUE(std::filesystem::exists(h.dir.file(".mic.wav.partial")));
}

TEST(Coordinator, InterruptWinsOverAStoredFault) {
  auto d = capture_common::testing::TempDir::create("coord-test");
  Harness h(std::move(*d));
  h.start_recording();
  // The fault arrives while interrupt() drains the microphone, so it is stored
  // (the leg is still draining) but the interruption decides the outcome.
  std::atomic<bool> reported{false};
  // The hook runs inside interrupt()'s stop of the microphone, which is why the state there is
  // already stopping.
  h.mic->on_next_stop([&] {
    EXPECT_EQ(h.c->state(), TapwellState::stopping);
    h.mic->fail("microphone_configuration_changed");
    reported = true;
  });
  h.c->interrupt();
  // Checked right after interrupt() returns, proving the hook ran within that call.
  ASSERT_TRUE(reported.load());
  ASSERT_TRUE(h.wait_updates(2));
  EXPECT_EQ(h.updates[1], TapwellUpdate::interrupted());
  EXPECT_EQ(h.c->state(), TapwellState::terminal);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(h.m);
  EXPECT_EQ(h.updates.size(), 2u);  // the stored fault never becomes a second terminal update
}

TEST(Coordinator, AFaultStoredBeforeAnInterruptFinishesFirst) {
  auto d = capture_common::testing::TempDir::create("coord-test");
  Harness h(std::move(*d));
  h.start_recording();
  // Here the fault arrives while recording, becomes the terminal update at once, and the later
  // interrupt adds no update.
  h.mic->fail("microphone_configuration_changed");
  ASSERT_TRUE(h.wait_updates(2));
  h.c->interrupt();
  EXPECT_EQ(h.updates[1],
            TapwellUpdate::failed(TapwellFault{"microphone_configuration_changed", TapwellLeg::mic, "test"}));
  std::lock_guard lock(h.m);
  EXPECT_EQ(h.updates.size(), 2u);
}

struct InitCase {
  const char* name;
  int mode;  // directory mode; 0: use a regular file; -1: closed descriptor
  std::int64_t max_pending;
  double grace;
  const char* code;
  const char* detail;
};

// The case by its name in test listings (the default prints its bytes,
// pointers included, which differ from build to build).
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class CoordinatorInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(CoordinatorInit, RefusesWithTheMatchingFault) {
  const auto& p = GetParam();
  auto d = capture_common::testing::TempDir::create("coord-init");
  ASSERT_TRUE(d.has_value());
  int fd = -1;
  // Mode above zero: set the directory's mode and open it. Zero: open a regular file instead.
  // Otherwise use descriptor 999, which the test never opens.
  if (p.mode > 0) {
    ::chmod(d->path().c_str(), static_cast<mode_t>(p.mode));
    fd = ::open(d->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (p.mode == 0) {
    fd = ::open(d->file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } else {
    fd = 999;
  }
  auto c = TapwellCoordinator::create(fd, std::make_shared<ManualSource>(TapwellLeg::mic),
                                      std::make_shared<ManualSource>(TapwellLeg::system), p.max_pending, p.grace,
                                      false, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), (TapwellFault{p.code, std::nullopt, p.detail}));
  // Only descriptors this test opened are closed.
  if (fd >= 0 && fd != 999) ::close(fd);
}

// NaN and infinity are refused with the same fault as zero and negative grace, as is a zero queue
// limit.
INSTANTIATE_TEST_SUITE_P(
    Checks, CoordinatorInit,
    ::testing::Values(
        InitCase{"GroupReadable", 0750, 160000, 10.0, "capture_directory_mode", "capture directory must have mode 0700"},
        InitCase{"RegularFile", 0, 160000, 10.0, "capture_directory_unavailable", "capture descriptor is not a directory"},
        InitCase{"Closed", -1, 160000, 10.0, "capture_directory_unavailable", "capture directory descriptor is invalid"},
        InitCase{"ZeroQueue", 0700, 0, 10.0, "invalid_queue_limit", "capture queue limit must be positive"},
        InitCase{"ZeroGrace", 0700, 160000, 0.0, "invalid_stall_grace", "capture audio-stall grace must be positive"},
        InitCase{"NegativeGrace", 0700, 160000, -1.0, "invalid_stall_grace", "capture audio-stall grace must be positive"},
        InitCase{"NanGrace", 0700, 160000, std::nan(""), "invalid_stall_grace", "capture audio-stall grace must be positive"},
        InitCase{"InfiniteGrace", 0700, 160000, INFINITY, "invalid_stall_grace", "capture audio-stall grace must be positive"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Coordinator, SourcesMustOwnTheirLegs) {
  // The microphone slot holds a system-leg source, and the refusal is source_leg_mismatch.
  auto c = TapwellCoordinator::create(0, std::make_shared<ManualSource>(TapwellLeg::system),
                                      std::make_shared<ManualSource>(TapwellLeg::system), 1, 1, false, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, "source_leg_mismatch");
}

TEST(Coordinator, StallCheckIntervalIsClamped) {
  // A 10 s grace gives a 1 s check interval, 1 s gives 500 ms, and 1 µs gives 10 ms.
  EXPECT_EQ(kestrix::stall_check_interval_ns(10'000'000'000ULL), 1'000'000'000ULL);
  EXPECT_EQ(kestrix::stall_check_interval_ns(1'000'000'000ULL), 500'000'000ULL);
  EXPECT_EQ(kestrix::stall_check_interval_ns(1'000ULL), 10'000'000ULL);
}

}  // namespace

#include "Core/sitting_coordinator.hpp"

namespace {

using kestrix::SittingCaptureCoordinator;
using kestrix::SittingCaptureUpdate;

struct SittingInit {
  const char* name;
  const char* kind;  // "pipe", "file", "socket", "closed"
  std::int64_t max_pending;
  TapwellLeg leg;
  const char* code;
  const char* detail;
};

// The case by its name in test listings (the default prints its bytes,
// pointers included, which differ from build to build).
void PrintTo(const SittingInit& c, std::ostream* os) { *os << c.name; }

class SittingCoordinatorInit : public ::testing::TestWithParam<SittingInit> {};

TEST_P(SittingCoordinatorInit, RefusesWithTheMatchingFault) {
  const auto& p = GetParam();
  auto d = capture_common::testing::TempDir::create("sitting-init");
  ASSERT_TRUE(d.has_value());
  int fds[2] = {-1, -1};
  // Kind "closed" leaves fd at 999, a descriptor the test never opens.
  int fd = 999;
  const std::string kind = p.kind;
  if (kind == "pipe") {
    ASSERT_EQ(::pipe(fds), 0);
    fd = fds[1];
  } else if (kind == "file") {
    fd = ::open(d->file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } else if (kind == "socket") {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fd = fds[1];
  }
  // The coordinator takes no directory here but a stream descriptor, with a 5 s write-stall limit.
  auto c = SittingCaptureCoordinator::create(fd, std::make_shared<ManualSource>(p.leg), p.max_pending, 5.0, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), (TapwellFault{p.code, std::nullopt, p.detail}));
  // Pipe and socket ends are in fds and closed here; the file descriptor is not, so it is closed
  // separately.
  for (int f : fds) {
    if (f >= 0) ::close(f);
  }
  if (kind == "file") ::close(fd);
}

// Files and sockets get the same detail, so only a pipe passes the descriptor check.
const char* kNotAPipe = "sitting audio descriptor must be a pipe, never a file this helper owns";
INSTANTIATE_TEST_SUITE_P(
    Checks, SittingCoordinatorInit,
    ::testing::Values(
        SittingInit{"SystemLeg", "pipe", 160000, TapwellLeg::system, "source_leg_mismatch",
                    "sitting capture records the microphone leg only"},
        SittingInit{"ZeroLimit", "pipe", 0, TapwellLeg::mic, "invalid_queue_limit", "sitting stream limit must be positive"},
        SittingInit{"Closed", "closed", 160000, TapwellLeg::mic, "sitting_stream_unavailable",
                    "sitting audio descriptor is invalid"},
        SittingInit{"RegularFile", "file", 160000, TapwellLeg::mic, "sitting_stream_unavailable", kNotAPipe},
        SittingInit{"Socket", "socket", 160000, TapwellLeg::mic, "sitting_stream_unavailable", kNotAPipe}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SittingCoordinator, StopBeforeReadinessIsCaptureNotReadyAndReadinessBlockIsNotStreamed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto mic = std::make_shared<ManualSource>(TapwellLeg::mic);
  std::mutex m;
  std::condition_variable cv;
  std::vector<SittingCaptureUpdate> updates;
  auto made = SittingCaptureCoordinator::create(fds[1], mic, 160000, 5.0, [&](const SittingCaptureUpdate& u) {
    std::lock_guard lock(m);
    updates.push_back(u);
    cv.notify_all();
  });
  ASSERT_TRUE(made.has_value());
  auto c = *made;
  // Stopping a coordinator that was never activated fails with capture_not_ready.
  EXPECT_FALSE(c->stop().has_value());
  // Checked without waiting: the failed update is delivered before stop() returns.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].kind, SittingCaptureUpdate::Kind::failed);
  EXPECT_EQ(updates[0].fault, (TapwellFault{"capture_not_ready", std::nullopt,
                                            "sitting stopped before the microphone was ready"}));

  // A second coordinator reuses the same pipe write end and the same source; the first never
  // started the source, so its start count is 1 below.
  auto made2 = SittingCaptureCoordinator::create(fds[1], mic, 160000, 5.0, [&](const SittingCaptureUpdate& u) {
    std::lock_guard lock(m);
    updates.push_back(u);
    cv.notify_all();
  });
  ASSERT_TRUE(made2.has_value());
  auto c2 = *made2;
  c2->activate();
  // Readiness counts only once the coordinator is arming; a slow start (a
  // loaded machine, the sanitizers) must not let the block arrive before it.
  const auto arming_by = std::chrono::steady_clock::now() + 30s;
  while (c2->state() != TapwellState::arming && std::chrono::steady_clock::now() < arming_by) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(c2->state() == TapwellState::arming);
  ASSERT_TRUE(mic->wait_starts(1));
  // The 64-byte readiness block with fill 1 must not reach the pipe.
  mic->deliver(64, 1);  // readiness only
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return updates.size() >= 2; }));
  }
  mic->deliver(100, 2);
  auto receipt = c2->stop();
  ASSERT_TRUE(receipt.has_value());
  // Only the 100-byte block is streamed: 100 / 2 = 50 samples.
  EXPECT_EQ(receipt->micSamples, 50);
  char buf[512];
  // One read of up to 512 bytes gets exactly 100, and the first byte is 2, the streamed block's
  // fill, not the readiness block's 1.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(buf[0], 2);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

// The capture helper driven as a real program over real pipes: the scripted
// build for the recording's protocol and outcomes, the real build for the
// command line.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/process_fixture.hpp"
#include "tapwell_process.hpp"

namespace {

using namespace std::chrono_literals;
using kestrix::testing::CaptureScratch;
using kestrix::testing::read_helper_wav;
using kestrix::testing::TapwellLaunch;
using kestrix::testing::TapwellProcess;
using session_core::json::Json;

// One bound for every wait in this file: each event read, each named-event wait and each wait for
// exit gives up after ten seconds, so a helper that hangs fails its test instead of blocking the
// run.
constexpr auto kEventWait = 10s;

// A fresh capture directory; a test that cannot have one fails here.
CaptureScratch scratch() {
  auto made = CaptureScratch::create("tapwell-test");
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Launches the scripted build on the scratch capture directory; each env entry such as
// "TAPWELL_SCRIPT_MIC=stall" shapes that build's sources, and an empty list keeps its default
// sources.
TapwellLaunch scripted(const CaptureScratch& f, std::vector<std::string> env = {}) {
  TapwellLaunch l;
  l.binary = TAPWELL_SCRIPTED_BIN;
  l.capture_dir = f.capture;
  l.env = std::move(env);
  return l;
}

// The helper writes this line on its own before reading any control byte: compact, keys sorted,
// the slash escaped. Every test reads it first, so later reads start at the reply to the first
// byte sent.
void expect_paused_first(TapwellProcess& p) {
  auto line = p.next_line(kEventWait);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "{\"event\":\"paused\",\"schema\":\"capture-event\\/1\"}\n");
}

// The samples of a leg follow one another without a gap within one stretch of
// recording (the scripted source counts up).
std::size_t count_breaks(const std::vector<std::int16_t>& s) {
  // Counts places where a sample is not the one before it plus one, wrapping at 20000: {19998,
  // 19999, 0, 1} gives 0 breaks and {3, 4, 9, 10} gives 1.
  std::size_t breaks = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((s[i - 1] + 1) % 20000 != s[i]) ++breaks;
  }
  return breaks;
}

// Drives the whole control protocol in order: S starts, P suspends, R resumes and X finalizes.
// Each byte is sent only after the event that answers the one before it.
TEST(TapwellProgram, RecordsPausesResumesAndFinalizesAPrivatePair) {
  auto f = scratch();
  TapwellProcess p(scripted(f));
  ASSERT_TRUE(p.started());
  expect_paused_first(p);
  ASSERT_TRUE(p.send("S"));
  auto line = p.next_line(kEventWait);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "{\"event\":\"recording\",\"format\":{\"channels\":1,\"encoding\":\"pcm_s16le\",\"sample_rate\":16000},"
            "\"schema\":\"capture-event\\/1\"}\n");
  // Without this wait a leg could finish empty, and the size checks further down would fail.
  std::this_thread::sleep_for(300ms);  // let some audio reach the files
  ASSERT_TRUE(p.send("P"));
  ASSERT_TRUE(p.wait_event("suspended", kEventWait));
  ASSERT_TRUE(p.send("R"));
  ASSERT_TRUE(p.wait_event("resumed", kEventWait));
  // Lets audio arrive after the resume too, so each file holds the pause's one break between two
  // runs of samples.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(p.send("X"));
  auto fin = p.wait_event("finalized", kEventWait);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(p.wait_exit(kEventWait), 0);

  // After finalizing, only the two final names remain; the hidden partial files are gone.
  EXPECT_EQ(f.entries(), (std::vector<std::string>{"mic.wav", "system.wav"}));
  auto mic = read_helper_wav(f.capture + "/mic.wav");
  auto system = read_helper_wav(f.capture + "/system.wav");
  ASSERT_TRUE(mic && system);
  // The counts in the finalized event must match the samples actually read back from each file,
  // for each leg.
  EXPECT_EQ((*fin)["legs"]["mic"]["samples"].get<std::int64_t>(), static_cast<std::int64_t>(mic->size()));
  EXPECT_EQ((*fin)["legs"]["system"]["samples"].get<std::int64_t>(), static_cast<std::int64_t>(system->size()));
  EXPECT_GT(mic->size(), 0u);
  EXPECT_GT(system->size(), 0u);
  // One break at most per leg: where the pause cut the stream.
  EXPECT_LE(count_breaks(*mic), 1u);
  EXPECT_LE(count_breaks(*system), 1u);
  // Both files must be readable and writable by the owner only (mode 0600), with no group or other
  // bits.
  for (const char* name : {"/mic.wav", "/system.wav"}) {
    struct stat st{};
    ASSERT_EQ(::stat((f.capture + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// One way the helper can end, and what it must leave behind: the event and its code or leg, the
// exit status and the directory contents.
struct Ending {
  const char* name;
  std::vector<std::string> env;
  bool start;           // send "S" and wait for "recording" first
  const char* action;   // "byte:<b>", "liveness", "stop", "wait"
  const char* event;
  const char* code;     // for "failed"
  const char* leg;      // for "failed" with a leg
  // In the table, status 2 goes with invalid_control and invalid_start, and 1 goes with every
  // other ending.
  int status;
  // In the table this is true exactly when start is true; a helper stopped before recording leaves
  // nothing at all.
  bool partials;        // the partial files remain (else the directory is empty)
};

// The case by its name in test listings (the default prints its bytes,
// pointers included, which differ from build to build).
void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class TapwellEnding : public ::testing::TestWithParam<Ending> {};

// Every ending, whether failed or interrupted, leaves no final mic.wav or system.wav; at most the
// hidden partial files remain.
TEST_P(TapwellEnding, EndsWithItsEventAndStatusAndLeavesNoFinalFile) {
  const Ending& e = GetParam();
  auto f = scratch();
  TapwellProcess p(scripted(f, e.env));
  ASSERT_TRUE(p.started());
  expect_paused_first(p);
  if (e.start) {
    ASSERT_TRUE(p.send("S"));
    ASSERT_TRUE(p.wait_event("recording", kEventWait));
  }
  const std::string action = e.action;
  // The rest after "byte:" is sent as it is, so "byte:\n" sends a single newline.
  if (action.starts_with("byte:")) {
    ASSERT_TRUE(p.send(action.substr(5)));
  } else if (action == "liveness") {
    // Closes the helper's liveness pipe, so to the helper its parent is gone.
    p.close_liveness();
  } else if (action == "stop") {
    // S and X are sent together without waiting for "recording", so with a stalled microphone the
    // stop arrives before both legs are ready.
    ASSERT_TRUE(p.send("S"));
    ASSERT_TRUE(p.send("X"));
  }
  // The action "wait" sends nothing here; the scripted stall or fault must produce the event by
  // itself.
  auto ev = p.next_event(kEventWait);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["event"], e.event);
  if (e.code) {
    EXPECT_EQ((*ev)["code"], e.code);
    if (e.leg) {
      EXPECT_EQ((*ev)["leg"], e.leg);
    } else {
      // A fault tied to no leg must leave out the "leg" key entirely, not send it as null.
      EXPECT_FALSE(ev->contains("leg"));
    }
  }
  EXPECT_EQ(p.wait_exit(kEventWait), e.status);
  const auto names = f.entries();
  if (e.partials) {
    EXPECT_EQ(names, (std::vector<std::string>{".mic.wav.partial", ".system.wav.partial"}));
  } else {
    EXPECT_TRUE(names.empty());
  }
}

// Each case is listed under its own name through the generator lambda below.
INSTANTIATE_TEST_SUITE_P(
    Endings, TapwellEnding,
    ::testing::Values(
        Ending{"UnknownByteBeforeStart", {}, false, "byte:p", "failed", "invalid_control", nullptr, 2, false},
        Ending{"NewlineWhileRecording", {}, true, "byte:\n", "failed", "invalid_control", nullptr, 2, true},
        Ending{"LivenessEndBeforeStart", {}, false, "liveness", "interrupted", nullptr, nullptr, 1, false},
        Ending{"LivenessEndWhileRecording", {}, true, "liveness", "interrupted", nullptr, nullptr, 1, true},
        Ending{"StopBeforeBothLegsReady", {"TAPWELL_SCRIPT_MIC=stall"}, false, "stop", "failed", "capture_not_ready",
               nullptr, 1, false},
        Ending{"PauseWhilePaused", {}, false, "byte:P", "failed", "invalid_control", nullptr, 2, false},
        Ending{"ResumeWhileRecording", {}, true, "byte:R", "failed", "invalid_resume", nullptr, 1, true},
        Ending{"SecondStart", {}, true, "byte:S", "failed", "invalid_start", nullptr, 2, true},
        Ending{"StalledMicrophone",
               {"TAPWELL_SCRIPT_MIC=blocks=640*20,stall", "TAPWELL_SCRIPT_STALL_GRACE=1.0"},
               true, "wait", "failed", "microphone_audio_stalled", "mic", 1, true},
        Ending{"MicrophoneFault", {"TAPWELL_SCRIPT_MIC=blocks=640*25,fault=microphone_configuration_changed,stall"},
               true, "wait", "failed", "microphone_configuration_changed", "mic", 1, true},
        Ending{"FaultWhileStopping", {"TAPWELL_SCRIPT_MIC=stopfault=microphone_configuration_changed,stream=640"},
               true, "byte:X", "failed", "microphone_configuration_changed", "mic", 1, true},
        Ending{"StartFailure", {"TAPWELL_SCRIPT_SYSTEM=startfail=system_tap_setup_failed"}, false, "byte:S",
               "failed", "system_tap_setup_failed", "system", 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The stall grace applies only to the microphone: 1200 ms of silence from the system leg, well
// past the 0.3 s grace, gives no event.
TEST(TapwellProgram, StalledSystemLegIsNotWatched) {
  auto f = scratch();
  TapwellProcess p(scripted(f, {"TAPWELL_SCRIPT_SYSTEM=blocks=640*5,stall", "TAPWELL_SCRIPT_STALL_GRACE=0.3"}));
  expect_paused_first(p);
  ASSERT_TRUE(p.send("S"));
  ASSERT_TRUE(p.wait_event("recording", kEventWait));
  // Well past the grace with the system leg silent: still recording.
  EXPECT_FALSE(p.next_line(1200ms).has_value());
  ASSERT_TRUE(p.send("X"));
  auto fin = p.next_event(kEventWait);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ((*fin)["event"], "finalized");
  EXPECT_EQ(p.wait_exit(kEventWait), 0);
}

// The stall clock must not run while paused: 1000 ms paused against a 0.4 s grace still ends in a
// normal finalize.
TEST(TapwellProgram, TimeSpentPausedNeverCountsAsAStall) {
  auto f = scratch();
  TapwellProcess p(scripted(f, {"TAPWELL_SCRIPT_STALL_GRACE=0.4"}));
  expect_paused_first(p);
  ASSERT_TRUE(p.send("S"));
  ASSERT_TRUE(p.wait_event("recording", kEventWait));
  ASSERT_TRUE(p.send("P"));
  ASSERT_TRUE(p.wait_event("suspended", kEventWait));
  EXPECT_FALSE(p.next_line(1000ms).has_value());  // well past the grace, paused
  ASSERT_TRUE(p.send("R"));
  ASSERT_TRUE(p.wait_event("resumed", kEventWait));
  ASSERT_TRUE(p.send("X"));
  auto fin = p.next_event(kEventWait);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ((*fin)["event"], "finalized");
  EXPECT_EQ(p.wait_exit(kEventWait), 0);
}

// Once the event pipe is closed, the first event the helper tries to write fails; it exits with
// status 2 and leaves its partial files.
TEST(TapwellProgram, ClosedEventPipeEndsWithStatusTwo) {
  auto f = scratch();
  TapwellProcess p(scripted(f));
  expect_paused_first(p);
  p.close_events();
  // The control pipe is still open, so the send succeeds; only the reply cannot be delivered.
  ASSERT_TRUE(p.send("S"));  // the "recording" line cannot be written
  EXPECT_EQ(p.wait_exit(kEventWait), 2);
  EXPECT_EQ(f.entries(), (std::vector<std::string>{".mic.wav.partial", ".system.wav.partial"}));
}

// An existing mic.wav is found only when S arrives, after the paused event. The foreign file keeps
// its place, and no partial file is created.
TEST(TapwellProgram, ExistingFinalFileIsNeverReplaced) {
  auto f = scratch();
  { std::ofstream(f.capture + "/mic.wav") << "keep"; }
  TapwellProcess p(scripted(f));
  expect_paused_first(p);
  ASSERT_TRUE(p.send("S"));
  auto ev = p.next_event(kEventWait);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["event"], "failed");
  EXPECT_EQ((*ev)["code"], "capture_no_overwrite");
  EXPECT_EQ((*ev)["detail"], "refusing to replace existing mic.wav");
  EXPECT_EQ(p.wait_exit(kEventWait), 1);
  EXPECT_EQ(f.entries(), (std::vector<std::string>{"mic.wav"}));
}

// --- setup recording ---------------------------------------------------------------

TEST(TapwellSitting, StreamsRawPcmAndCountsItsSamples) {
  // A setup recording sends raw microphone PCM down the audio pipe instead of writing files, and
  // it has no system leg.
  auto f = scratch();
  TapwellLaunch l = scripted(f);
  l.sitting = true;
  TapwellProcess p(l);
  expect_paused_first(p);
  ASSERT_TRUE(p.send("S"));
  ASSERT_TRUE(p.wait_event("recording", kEventWait));
  std::string stream;
  // Reads until end of file or error. It runs at the same time as the helper so the pipe never
  // fills and blocks its writes.
  std::thread drain([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(p.audio_fd(), buf, sizeof buf);
      if (n <= 0) break;
      stream.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(p.send("X"));
  auto fin = p.next_event(kEventWait);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(p.wait_exit(kEventWait), 0);
  // End of file comes only when the helper closes its end, so the join must follow the exit.
  drain.join();  // end of file once the helper has exited
  EXPECT_EQ((*fin)["event"], "finalized");
  EXPECT_FALSE((*fin)["legs"].contains("system"));
  // Two bytes per sample: a stream of 6400 bytes must be reported as 3200 samples.
  EXPECT_EQ((*fin)["legs"]["mic"]["samples"].get<std::int64_t>(), static_cast<std::int64_t>(stream.size() / 2));
  EXPECT_GT(stream.size(), 0u);
  EXPECT_EQ(stream.size() % 2, 0u);
  // A setup recording leaves nothing in the capture directory.
  EXPECT_TRUE(f.entries().empty());
}

TEST(TapwellSitting, ReaderThatStopsDrainingEndsTheRecording) {
  auto f = scratch();
  // Nobody reads the audio pipe here, so it fills up. Which failure the helper reports first
  // depends on timing, so either code is accepted.
  TapwellLaunch l = scripted(f, {"TAPWELL_SCRIPT_MIC=every=2,stream=3200"});
  l.sitting = true;
  TapwellProcess p(l);
  expect_paused_first(p);
  ASSERT_TRUE(p.send("S"));
  ASSERT_TRUE(p.wait_event("recording", kEventWait));
  auto ev = p.next_event(kEventWait);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["event"], "failed");
  const std::string code = (*ev)["code"];
  EXPECT_TRUE(code == "sitting_stream_overflow" || code == "sitting_stream_write_failed") << code;
  EXPECT_EQ((*ev)["leg"], "mic");
  EXPECT_EQ(p.wait_exit(kEventWait), 1);
}

// In a setup recording, P is a protocol error with status 2, even before S.
TEST(TapwellSitting, PauseIsRefused) {
  auto f = scratch();
  TapwellLaunch l = scripted(f);
  l.sitting = true;
  TapwellProcess p(l);
  expect_paused_first(p);
  ASSERT_TRUE(p.send("P"));
  auto ev = p.next_event(kEventWait);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["code"], "invalid_control");
  EXPECT_EQ((*ev)["detail"], "a setup recording cannot be paused");
  EXPECT_EQ(p.wait_exit(kEventWait), 2);
}

// --- command line of the real program ------------------------------------------------

struct Usage {
  const char* name;
  std::vector<std::string> args;
  const char* stderr_line;
};

// The case by its name in test listings (the default prints its bytes,
// pointers included, which differ from build to build).
void PrintTo(const Usage& c, std::ostream* os) { *os << c.name; }

class TapwellUsage : public ::testing::TestWithParam<Usage> {};

// Runs the real build directly with only these arguments and an empty environment. Each refusal
// must give exit status 2, exactly the one stderr line and nothing on stdout.
TEST_P(TapwellUsage, RefusesWithOneLineAndStatusTwo) {
  const Usage& u = GetParam();
  std::vector<std::string> argv{TAPWELL_BIN};
  argv.insert(argv.end(), u.args.begin(), u.args.end());
  auto r = capture_common::testing::run_program(argv, {}, 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_EQ(r->err, u.stderr_line);
  EXPECT_EQ(r->out, "");
}

// Every case but the last fails on argument shape alone. The last is well formed but names
// descriptors that are not usable channels, so it is refused with channel_unavailable, still with
// status 2.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, TapwellUsage,
    ::testing::Values(
        Usage{"NoArguments", {}, "tapwell: invalid_arguments\n"},
        Usage{"PreflightExtraWord", {"--permission-preflight", "status", "extra"}, "tapwell: invalid_arguments\n"},
        Usage{"PreflightUnknownWord", {"--permission-preflight", "prompt"}, "tapwell: invalid_arguments\n"},
        Usage{"PreflightSecond", {"--control-fd", "4", "--permission-preflight", "status"}, "tapwell: invalid_arguments\n"},
        Usage{"OddCount", {"--capture-dir-fd", "3", "--control-fd"}, "tapwell: invalid_arguments\n"},
        Usage{"ClosedChannels",
              {"--capture-dir-fd", "0", "--control-fd", "+41", "--event-fd", "42", "--parent-liveness-fd", "43"},
              "tapwell: channel_unavailable\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

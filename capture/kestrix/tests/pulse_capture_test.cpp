// The real capture helper on a private PulseAudio daemon: a 1000 Hz tone on the
// microphone source and a 440 Hz tone on the default sink end up in mic.wav and
// system.wav respectively, and streams that move end the recording. Changes of
// the output run on PipeWire's pulse server as well.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <cctype>
#include <optional>
#include <filesystem>
#include <span>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/testing/pulse_daemon.hpp"
#include "common/testing/wav_fixture.hpp"
#include "tapwell_process.hpp"

namespace {

using namespace std::chrono_literals;
using capture_common::testing::Feed;
using capture_common::testing::PulseDaemon;
using kestrix::testing::CaptureScratch;
using kestrix::testing::read_helper_wav;
using kestrix::testing::TapwellLaunch;
using kestrix::testing::TapwellProcess;
using kestrix::testing::tone_power;
namespace fs = std::filesystem;

constexpr auto kWait = 15s;

// The real program recording into `scratch`'s capture folder from `pulse`,
// its standard error kept beside it.
TapwellLaunch launch_into(const CaptureScratch& scratch, const PulseDaemon& pulse) {
  TapwellLaunch l;
  l.binary = TAPWELL_BIN;
  l.capture_dir = scratch.capture;
  l.env = {pulse.environment_entry()};
  l.stderr_path = scratch.dir.file("tapwell.log");
  return l;
}

// A capture directory with a tone playing on each leg for longer than any
// recording here lasts.
struct Recording : CaptureScratch {
  std::vector<capture_common::testing::ChildProcess> players;

  static std::optional<Recording> make(PulseDaemon& pulse) {
    auto scratch = CaptureScratch::create("tapwell-pulse");
    if (!scratch) return std::nullopt;
    Recording r{std::move(*scratch), {}};
    for (auto [feed, hz, name] : {std::tuple{Feed::Microphone, 1000.0, "mic-tone.wav"},
                                  std::tuple{Feed::SystemAudio, 440.0, "system-tone.wav"}}) {
      const std::string path = r.dir.file(name);
      if (!capture_common::testing::write_tone_wav(path, {48000, 1, capture_common::testing::WavSample::Int16}, hz,
                                                   10.0, 0.5)) {
        return std::nullopt;
      }
      auto player = pulse.start_playing(feed, path);
      if (!player) return std::nullopt;
      r.players.push_back(std::move(*player));
    }
    return r;
  }
  TapwellLaunch launch(const PulseDaemon& pulse) const { return launch_into(*this, pulse); }
};

void start_and_wait_recording(TapwellProcess& p) {
  auto paused = p.next_event(kWait);
  ASSERT_TRUE(paused.has_value());
  ASSERT_EQ((*paused)["event"], "paused");
  ASSERT_TRUE(p.send("S"));
  auto rec = p.next_event(kWait);
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ((*rec)["event"], "recording") << rec->dump();
}

TEST(TapwellOnPulse, TonesReachTheirOwnLegsAcrossAPause) {
  MURLO_START_PULSE_DAEMON(pulse);
  auto r = Recording::make(pulse);
  ASSERT_TRUE(r.has_value());
  const TapwellLaunch l = r->launch(pulse);
  TapwellProcess p(l);
  ASSERT_TRUE(p.started());
  ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
  std::this_thread::sleep_for(1s);
  // A pause stops both legs; the resume builds them anew.
  ASSERT_TRUE(p.send("P"));
  auto suspended = p.next_event(kWait);
  ASSERT_TRUE(suspended.has_value());
  ASSERT_EQ((*suspended)["event"], "suspended");
  ASSERT_TRUE(p.send("R"));
  auto resumed = p.next_event(kWait);
  ASSERT_TRUE(resumed.has_value());
  ASSERT_EQ((*resumed)["event"], "resumed") << resumed->dump();
  std::this_thread::sleep_for(1s);
  // Which source each of the helper's streams reads, should a leg hold the
  // other's tone.
  std::string streams;
  for (const char* what : {"sources", "source-outputs"}) {
    if (auto listed = pulse.pactl({"list", "short", what}, 5s)) streams += listed->out;
  }
  ASSERT_TRUE(p.send("X"));
  auto fin = p.next_event(kWait);
  ASSERT_TRUE(fin.has_value());
  ASSERT_EQ((*fin)["event"], "finalized") << fin->dump();
  EXPECT_EQ(p.wait_exit(kWait), 0);
  auto mic = read_helper_wav(r->capture + "/mic.wav");
  auto system = read_helper_wav(r->capture + "/system.wav");
  ASSERT_TRUE(mic && system);
  struct AccountOnFailure {
    const TapwellLaunch& launch;
    const std::string& streams;
    ~AccountOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      std::cerr << "sources and the streams reading them after the resume:\n" << streams;
      if (auto log = capture_common::testing::read_file(launch.stderr_path)) std::cerr << "helper log:\n" << *log;
    }
  } account{l, streams};
  EXPECT_EQ((*fin)["legs"]["mic"]["samples"].get<std::int64_t>(), static_cast<std::int64_t>(mic->size()));
  EXPECT_EQ((*fin)["legs"]["system"]["samples"].get<std::int64_t>(), static_cast<std::int64_t>(system->size()));
  EXPECT_GT(mic->size(), 16000u);  // more than a second of each leg
  EXPECT_GT(system->size(), 16000u);
  EXPECT_GT(tone_power(*mic, 1000), 20 * tone_power(*mic, 440));
  EXPECT_GT(tone_power(*system, 440), 20 * tone_power(*system, 1000));
  EXPECT_GT(tone_power(*mic, 1000), 1e5);
  EXPECT_GT(tone_power(*system, 440), 1e5);
}

TEST(TapwellOnPulse, ParentGoneWhileRecordingLeavesOnlyThePartialFiles) {
  MURLO_START_PULSE_DAEMON(pulse);
  auto r = Recording::make(pulse);
  ASSERT_TRUE(r.has_value());
  TapwellProcess p(r->launch(pulse));
  ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
  p.close_liveness();
  auto ev = p.next_event(kWait);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["event"], "interrupted");
  EXPECT_EQ(p.wait_exit(kWait), 1);
  EXPECT_EQ(r->entries(), (std::vector<std::string>{".mic.wav.partial", ".system.wav.partial"}));
}

// Samples of one second of a leg, from `from` seconds on.
std::vector<std::int16_t> second_of(const std::vector<std::int16_t>& leg, double from) {
  const auto begin = static_cast<std::size_t>(from * 16000);
  if (begin >= leg.size()) return {};
  return std::vector<std::int16_t>(leg.begin() + static_cast<std::ptrdiff_t>(begin),
                                   leg.begin() + static_cast<std::ptrdiff_t>(std::min(leg.size(), begin + 16000)));
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A headset chosen mid-recording: the player follows the default output, and
// so must the system leg, with no gap beyond the move.
TEST(TapwellOnPulse, SystemLegFollowsTheDefaultOutputToANewSink) {
  MURLO_START_PULSE_DAEMON(pulse);
  auto scratch = CaptureScratch::create("tapwell-follow");
  ASSERT_TRUE(scratch.has_value());
  auto headset = pulse.pactl({"load-module", "module-null-sink", "sink_name=headset", "rate=48000", "channels=2"}, 5s);
  ASSERT_TRUE(headset && headset->exit_code == 0);
  // As for the fixture's sinks: a low-latency reader keeps the null sink
  // rendering in small blocks, as a real device does.
  auto reader = capture_common::testing::ChildProcess::spawn(
      {"parec", "--latency-msec=20", "--raw", "-d", "headset.monitor"}, {pulse.environment_entry()});
  ASSERT_TRUE(reader.has_value());
  const std::string tone = scratch->dir.file("tone.wav");
  ASSERT_TRUE(capture_common::testing::write_tone_wav(tone, {48000, 1, capture_common::testing::WavSample::Int16}, 440,
                                                      30.0, 0.5));
  // No device named: the player goes wherever the default output is.
  auto player = capture_common::testing::ChildProcess::spawn({"paplay", tone}, {pulse.environment_entry()});
  ASSERT_TRUE(player.has_value());
  TapwellLaunch l = launch_into(*scratch, pulse);
  TapwellProcess p(l);
  // The recording starts after the start is asked for and before its event
  // arrives; it ends after the stop is sent and before "finalized" arrives.
  // Its length lies between those two spans, whatever the events' delay.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  auto changed = pulse.pactl({"set-default-sink", "headset"}, 5s);
  ASSERT_TRUE(changed && changed->exit_code == 0);
  const double change_at = seconds_between(began, std::chrono::steady_clock::now());
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(p.send("X"));
  const double at_least = seconds_between(began, std::chrono::steady_clock::now());
  auto fin = p.next_event(kWait);
  const double at_most = seconds_between(asked, std::chrono::steady_clock::now());
  ASSERT_TRUE(fin.has_value());
  ASSERT_EQ((*fin)["event"], "finalized") << fin->dump();
  EXPECT_EQ(p.wait_exit(kWait), 0);
  auto system = read_helper_wav(scratch->capture + "/system.wav");
  ASSERT_TRUE(system.has_value());
  const double length = static_cast<double>(system->size()) / 16000;
  EXPECT_GE(length, at_least * 0.995) << "recorded " << length << " s over at least " << at_least << " s";
  EXPECT_LE(length, at_most * 1.005) << "recorded " << length << " s over at most " << at_most << " s";
  // The tone is there in the second before the change and in the last seconds.
  for (double at : {change_at - 1.5, change_at + 1.0, length - 2.0}) {
    EXPECT_GT(tone_power(second_of(*system, at), 440), 1e5) << "no tone in the second from " << at << " s";
  }
}

// A 48 kHz mono WAV of 30 ms bursts, one every 300 ms, the n-th at the
// frequency `hz[n % hz.size()]`.
bool write_burst_train(const std::string& path, double seconds, const std::vector<double>& hz) {
  const std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::string bytes = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](std::uint16_t v) {
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>(v >> 8);
  };
  u32(36 + frames * 2);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  bytes += "data";
  u32(frames * 2);
  for (std::uint32_t n = 0; n < frames; ++n) {
    const bool on = n % (rate * 3 / 10) < rate * 3 / 100;
    const double f = hz[n / (rate * 3 / 10) % hz.size()];
    const double v = on ? 16000.0 * std::sin(2 * M_PI * f * n / rate) : 0.0;
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// The same train, every burst at 1 kHz.
bool write_pulse_train(const std::string& path, double seconds) { return write_burst_train(path, seconds, {1000.0}); }

// Sample positions where a whole burst begins: loud after at least 50 ms of
// quiet, and loud for nearly its 30 ms. A burst cut by a pause has no onset to
// compare.
std::vector<std::size_t> burst_onsets(const std::vector<std::int16_t>& leg) {
  std::vector<std::size_t> onsets;
  std::size_t quiet = 800;
  std::optional<std::size_t> onset;
  std::size_t last_loud = 0;
  auto close_burst = [&] {
    if (onset && last_loud - *onset >= 440) onsets.push_back(*onset);
    onset.reset();
  };
  for (std::size_t i = 0; i < leg.size(); ++i) {
    if (std::abs(static_cast<int>(leg[i])) > 4000) {
      if (quiet >= 800) {
        close_burst();
        onset = i;
      }
      last_loud = i;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  close_burst();
  return onsets;
}

// Both legs hear the same pulse train (the default source is the output's
// monitor); twenty pauses must not move one leg against the other, and each
// file holds exactly the time that was recorded.
TEST(TapwellOnPulse, PausesKeepBothLegsAlignedAndAsLongAsTheRecordedTime) {
  MURLO_START_PULSE_DAEMON(pulse);
  auto scratch = CaptureScratch::create("tapwell-pauses");
  ASSERT_TRUE(scratch.has_value());
  auto source = pulse.pactl({"set-default-source", PulseDaemon::kSystemMonitor}, 5s);
  ASSERT_TRUE(source && source->exit_code == 0);
  const std::string train = scratch->dir.file("train.wav");
  ASSERT_TRUE(write_pulse_train(train, 90.0));
  auto player = pulse.start_playing(Feed::SystemAudio, train);
  ASSERT_TRUE(player.has_value());
  TapwellLaunch l = launch_into(*scratch, pulse);
  TapwellProcess p(l);
  ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
  using Clock = std::chrono::steady_clock;
  // Each stretch of recording lies between what the test sees: at most from
  // the resume byte to the "suspended" event, at least from the "resumed"
  // event to the pause byte.
  auto segment_began = Clock::now();
  auto resume_sent = segment_began;
  double wall = 0;
  double wall_at_most = 0;
  double first_stretch = 0;
  constexpr int kPauses = 20;
  for (int i = 0; i < kPauses; ++i) {
    // Long stretches: the test sees each boundary a little late (a control
    // byte and an event each way), and the bound is relative.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(p.send("P"));
    wall += seconds_between(segment_began, Clock::now());
    if (i == 0) first_stretch = wall;
    auto suspended = p.next_event(kWait);
    wall_at_most += seconds_between(resume_sent, Clock::now());
    ASSERT_TRUE(suspended.has_value());
    ASSERT_EQ((*suspended)["event"], "suspended") << suspended->dump();
    std::this_thread::sleep_for(150ms);
    resume_sent = Clock::now();
    ASSERT_TRUE(p.send("R"));
    auto resumed = p.next_event(kWait);
    segment_began = Clock::now();
    ASSERT_TRUE(resumed.has_value());
    ASSERT_EQ((*resumed)["event"], "resumed") << resumed->dump();
  }
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(p.send("X"));
  wall += seconds_between(segment_began, Clock::now());
  auto fin = p.next_event(kWait);
  wall_at_most += seconds_between(resume_sent, Clock::now());
  ASSERT_TRUE(fin.has_value());
  ASSERT_EQ((*fin)["event"], "finalized") << fin->dump();
  EXPECT_EQ(p.wait_exit(kWait), 0);
  auto mic = read_helper_wav(scratch->capture + "/mic.wav");
  auto system = read_helper_wav(scratch->capture + "/system.wav");
  ASSERT_TRUE(mic && system);
  for (const auto* leg : {&*mic, &*system}) {
    const double length = static_cast<double>(leg->size()) / 16000;
    EXPECT_GE(length, wall * 0.995) << (leg == &*mic ? "mic" : "system") << ": " << length << " s over " << wall;
    EXPECT_LE(length, wall_at_most * 1.005) << (leg == &*mic ? "mic" : "system") << ": " << length << " s over at most "
                                            << wall_at_most;
  }
  // The offset of each burst between the legs, against its value before the
  // first pause.
  const auto mic_onsets = burst_onsets(*mic);
  const auto system_onsets = burst_onsets(*system);
  std::vector<std::pair<std::size_t, long>> offsets;  // mic position, system minus mic
  for (std::size_t m : mic_onsets) {
    long best = 1L << 30;
    for (std::size_t s : system_onsets) {
      const long d = static_cast<long>(s) - static_cast<long>(m);
      if (std::labs(d) < std::labs(best)) best = d;
    }
    if (std::labs(best) < 2400) offsets.emplace_back(m, best);  // within half a period
  }
  std::vector<long> before;
  for (const auto& [at, d] : offsets) {
    if (static_cast<double>(at) < (first_stretch - 0.1) * 16000) before.push_back(d);
  }
  ASSERT_FALSE(before.empty());
  std::sort(before.begin(), before.end());
  const long baseline = before[before.size() / 2];
  // Nearly every whole burst of the microphone has its twin in the system leg
  // at the offset it had before the first pause (a burst next to a pause can
  // lose its twin to the audio a stopped stream still held).
  std::size_t aligned = 0;
  std::ostringstream off;
  for (const auto& [at, d] : offsets) {
    if (std::labs(d - baseline) <= 320) {
      ++aligned;
    } else {
      off << " " << static_cast<double>(at) / 16000 << " s: " << d - baseline << ";";
    }
  }
  EXPECT_GT(aligned, 60u);
  EXPECT_GE(aligned * 100, mic_onsets.size() * 95)
      << aligned << " of " << mic_onsets.size() << " bursts aligned; off by samples:" << off.str();
}

// Every core kept busy for as long as the object lives, as during a video
// call with other work going on. The spinners are killed (and reaped) when it
// is destroyed, and die with the test process if it ends first. Each is the
// spinning shell itself: behind a wrapper such as timeout, the kill would
// reach only the wrapper and leave its shell spinning for good.
struct CpuLoad {
  std::vector<capture_common::testing::ChildProcess> spinners;
  static std::optional<CpuLoad> start(unsigned extra = 0) {
    CpuLoad load;
    // One per core this test may run on (a run pinned with taskset gets one
    // per core of its set, not one per core of the machine).
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned cores = ::sched_getaffinity(0, sizeof set, &set) == 0
                               ? static_cast<unsigned>(std::max(1, CPU_COUNT(&set)))
                               : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores + extra; ++i) {
      auto spinner = capture_common::testing::ChildProcess::spawn({"sh", "-c", "while :; do :; done"}, {});
      if (!spinner) return std::nullopt;
      load.spinners.push_back(std::move(*spinner));
    }
    return load;
  }
};

// The module index `pactl load-module` printed.
std::string module_index(const capture_common::testing::RunResult& loaded) {
  std::string index = loaded.out;
  while (!index.empty() && std::isspace(static_cast<unsigned char>(index.back()))) index.pop_back();
  return index;
}

// How one burst of the microphone leg lines up with the system leg.
struct BurstMatch {
  std::vector<std::size_t> unmatched_mic;     // mic onsets with no system twin (positions)
  std::vector<std::size_t> unmatched_system;  // system onsets with no mic twin
  std::vector<std::pair<std::size_t, long>> offsets;  // mic position, system minus mic
};

// Pairs each whole burst of the microphone leg with a burst of the system leg,
// in order: the first with the nearest, each next with the one nearest to where
// the last pair's offset puts it, within half the train's period. A leg that
// drifts over several changes is followed, not paired with a neighbouring
// burst once the drift passes half a period. Bursts within `margin` samples
// of either end of a leg, or whose twin would lie there where the last pair's
// offset puts it, may be cut by the start or the stop and are not asked for a
// twin.
BurstMatch match_bursts(const std::vector<std::int16_t>& mic, const std::vector<std::int16_t>& system,
                        std::size_t margin) {
  BurstMatch m;
  const auto mic_onsets = burst_onsets(mic);
  const auto system_onsets = burst_onsets(system);
  std::vector<bool> paired(system_onsets.size(), false);
  auto inside = [margin](std::size_t at, std::size_t length) { return at >= margin && at + margin <= length; };
  const std::size_t length = std::min(mic.size(), system.size());
  long expected = 0;
  for (std::size_t at : mic_onsets) {
    const long target = static_cast<long>(at) + expected;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < system_onsets.size(); ++i) {
      const long miss = std::labs(static_cast<long>(system_onsets[i]) - target);
      if (!paired[i] && miss < 2400 &&
          (!best || miss < std::labs(static_cast<long>(system_onsets[*best]) - target))) {
        best = i;
      }
    }
    if (best) {
      paired[*best] = true;
      expected = static_cast<long>(system_onsets[*best]) - static_cast<long>(at);
      m.offsets.emplace_back(at, expected);
    } else if (inside(at, length) && target >= 0 && inside(static_cast<std::size_t>(target), length)) {
      m.unmatched_mic.push_back(at);
    }
  }
  for (std::size_t i = 0; i < system_onsets.size(); ++i) {
    if (!paired[i] && inside(system_onsets[i], length)) m.unmatched_system.push_back(system_onsets[i]);
  }
  return m;
}

std::string positions(const std::vector<std::size_t>& at) {
  std::ostringstream out;
  for (std::size_t a : at) out << " " << static_cast<double>(a) / 16000;
  return out.str();
}

// A leg of 30 ms bursts every 300 ms, the n-th starting at `first` plus
// n * 4800 plus `late(n)` samples, with the bursts `lost` left out.
std::vector<std::int16_t> burst_leg(std::size_t bursts, std::size_t first, const std::function<long(std::size_t)>& late,
                                    const std::vector<std::size_t>& lost = {}) {
  std::vector<std::int16_t> leg(first + (bursts + 2) * 4800 + 4800, 0);
  for (std::size_t n = 0; n < bursts; ++n) {
    if (std::ranges::find(lost, n) != lost.end()) continue;
    const auto at = static_cast<std::size_t>(static_cast<long>(first + n * 4800) + late(n));
    std::fill_n(leg.begin() + static_cast<std::ptrdiff_t>(at), 480, std::int16_t{12000});
  }
  return leg;
}

// The system leg falls 25 ms further behind at every fifth burst, past half
// the train's period: its bursts are still paired with their own twins, and a
// burst it lost is still reported.
TEST(BurstMatching, FollowsALegThatFallsBehindPastHalfAPeriod) {
  const auto mic = burst_leg(40, 9600, [](std::size_t) { return 0L; });
  const auto drifting = [](std::size_t n) { return static_cast<long>(n / 5) * 400; };
  const auto whole = match_bursts(mic, burst_leg(40, 9600, drifting), 4800);
  EXPECT_TRUE(whole.unmatched_mic.empty()) << positions(whole.unmatched_mic);
  EXPECT_TRUE(whole.unmatched_system.empty()) << positions(whole.unmatched_system);
  ASSERT_EQ(whole.offsets.size(), 40u);
  EXPECT_EQ(whole.offsets.back().second, 7 * 400);

  const auto short_one = match_bursts(mic, burst_leg(40, 9600, drifting, {33}), 4800);
  ASSERT_EQ(short_one.unmatched_mic.size(), 1u);
  EXPECT_EQ(short_one.unmatched_mic.front(), 9600u + 33 * 4800);
  EXPECT_TRUE(short_one.unmatched_system.empty()) << positions(short_one.unmatched_system);
  EXPECT_EQ(short_one.offsets.back().second, 7 * 400);

  // Further behind than the margin kept at the stop: the last burst's twin
  // would lie past the end of the (equally long) system leg, cut by the stop.
  auto far_mic = burst_leg(60, 9600, [](std::size_t) { return 0L; });
  auto far_system = burst_leg(60, 9600, [](std::size_t n) { return static_cast<long>(n / 3) * 400; });
  const std::size_t end = 9600 + 59 * 4800 + 7200;
  far_mic.resize(end);
  far_system.resize(end);
  const auto far = match_bursts(far_mic, far_system, 4800);
  EXPECT_TRUE(far.unmatched_mic.empty()) << positions(far.unmatched_mic);
  EXPECT_TRUE(far.unmatched_system.empty()) << positions(far.unmatched_system);
  ASSERT_EQ(far.offsets.size(), 59u);
  EXPECT_EQ(far.offsets.back().second, 19 * 400);
}


// The microphone feed's train in the output-change cases: the same timing
// as the system leg's, eight frequencies in turn, so a burst of the leg is
// told from its neighbours in what a reader of the same source heard.
const std::vector<double> kMicrophoneTrainHz = {500, 700, 900, 1100, 1300, 1500, 1700, 1900};

// Which of `hz` the burst beginning at `onset` carries.
std::optional<std::size_t> burst_tone(const std::vector<std::int16_t>& leg, std::size_t onset,
                                      const std::vector<double>& hz) {
  if (onset + 420 > leg.size()) return std::nullopt;
  const std::vector<std::int16_t> window(leg.begin() + static_cast<long>(onset + 20),
                                         leg.begin() + static_cast<long>(onset + 420));
  std::optional<std::size_t> best;
  double best_power = 0;
  for (std::size_t i = 0; i < hz.size(); ++i) {
    const double power = kestrix::testing::tone_power(window, hz[i], 16000);
    if (power > best_power) {
      best_power = power;
      best = i;
    }
  }
  return best;
}

// A leg against a reader of the same source that kept everything it heard.
// Both carry one train, so from burst to burst each holds the same number of
// samples: where the leg holds fewer than the reader it lost a piece, and a
// burst the reader heard inside the leg's span with no twin in it is lost
// whole.
struct PiecesCompared {
  std::size_t paired = 0;
  std::size_t leg_bursts = 0;  // whole bursts of the leg away from its ends
  std::vector<std::pair<std::size_t, long>> missing;  // leg position, samples the reader has and the leg lacks before it
  std::vector<std::pair<std::size_t, long>> extra;    // leg position, samples the leg has and the reader lacks
  std::vector<std::size_t> bursts_missing;            // reader positions
};

// `rough_offset`: where in the reader the leg's first sample lies, to within
// a second; each next burst is looked for where the last pair puts it.
PiecesCompared compare_with_reader(const std::vector<std::int16_t>& leg, const std::vector<std::int16_t>& reader,
                                   long rough_offset, std::size_t margin, const std::vector<double>& hz) {
  PiecesCompared c;
  const auto leg_onsets = burst_onsets(leg);
  const auto reader_onsets = burst_onsets(reader);
  std::vector<std::optional<std::size_t>> reader_tones;
  for (std::size_t at : reader_onsets) reader_tones.push_back(burst_tone(reader, at, hz));
  std::vector<bool> paired(reader_onsets.size(), false);
  std::optional<long> offset;
  std::optional<std::size_t> first_paired;
  std::optional<std::size_t> last_paired;
  for (std::size_t at : leg_onsets) {
    if (at < margin || at + margin > leg.size()) continue;
    ++c.leg_bursts;
    const auto tone = burst_tone(leg, at, hz);
    const long target = static_cast<long>(at) + offset.value_or(rough_offset);
    const long reach = offset ? 2400 : 16000;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < reader_onsets.size(); ++i) {
      const long miss = std::labs(static_cast<long>(reader_onsets[i]) - target);
      if (paired[i] || miss >= reach || reader_tones[i] != tone) continue;
      if (!best || miss < std::labs(static_cast<long>(reader_onsets[*best]) - target)) best = i;
    }
    if (!best) continue;
    paired[*best] = true;
    ++c.paired;
    const long now = static_cast<long>(reader_onsets[*best]) - static_cast<long>(at);
    // Onsets found after two different resamplers differ by a sample or two.
    if (offset && now - *offset > 8) c.missing.emplace_back(at, now - *offset);
    if (offset && *offset - now > 8) c.extra.emplace_back(at, *offset - now);
    offset = now;
    if (!first_paired) first_paired = *best;
    last_paired = *best;
  }
  if (first_paired) {
    for (std::size_t i = *first_paired; i <= *last_paired; ++i) {
      if (!paired[i]) c.bursts_missing.push_back(reader_onsets[i]);
    }
  }
  return c;
}

std::string pieces_text(const std::vector<std::pair<std::size_t, long>>& pieces) {
  std::ostringstream out;
  for (const auto& [at, n] : pieces) out << " " << static_cast<double>(at) / 16000 << "s:" << n << " samples";
  return out.str();
}

// A 16 kHz leg of the microphone train: 30 ms bursts every 300 ms, from
// `first` on.
std::vector<std::int16_t> train_leg(std::size_t bursts, std::size_t first) {
  std::vector<std::int16_t> leg(first + bursts * 4800 + 4800, 0);
  for (std::size_t n = 0; n < bursts; ++n) {
    const double f = kMicrophoneTrainHz[n % kMicrophoneTrainHz.size()];
    for (std::size_t i = 0; i < 480; ++i) {
      leg[first + n * 4800 + i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * f * static_cast<double>(i) / 16000));
    }
  }
  return leg;
}

struct PiecesCase {
  const char* name;
  std::vector<std::pair<std::size_t, std::size_t>> leg_cuts;
  std::size_t missing_pieces;
  long missing_samples;
  std::size_t bursts_missing;
};
void PrintTo(const PiecesCase& c, std::ostream* out) { *out << c.name; }
class ReaderComparison : public ::testing::TestWithParam<PiecesCase> {};

// The reader started 1.1 s before the leg, which is taken as starting about
// 0.6 s off where it did.
TEST_P(ReaderComparison, FindsWhatTheLegLacks) {
  const PiecesCase& c = GetParam();
  const auto reader = train_leg(80, 2000);
  // The leg's first sample lies at reader sample 2000 + 17600 + 1000.
  auto leg = train_leg(80, 2000);
  leg.erase(leg.begin(), leg.begin() + 17600 + 1000);
  auto cuts = c.leg_cuts;
  std::ranges::sort(cuts, std::greater{});
  for (const auto& [at, n] : cuts) leg.erase(leg.begin() + static_cast<long>(at), leg.begin() + static_cast<long>(at + n));
  const auto compared = compare_with_reader(leg, reader, 18600 + 9600, 4800, kMicrophoneTrainHz);
  EXPECT_GE(compared.paired + c.bursts_missing + 1, compared.leg_bursts);
  EXPECT_GT(compared.paired, 60u);
  ASSERT_EQ(compared.missing.size(), c.missing_pieces) << pieces_text(compared.missing);
  long total = 0;
  for (const auto& [at, n] : compared.missing) total += n;
  EXPECT_NEAR(total, c.missing_samples, 4);
  EXPECT_TRUE(compared.extra.empty()) << pieces_text(compared.extra);
  EXPECT_EQ(compared.bursts_missing.size(), c.bursts_missing) << positions(compared.bursts_missing);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, ReaderComparison,
    ::testing::Values(PiecesCase{"Whole", {}, 0, 0, 0},
                      // 512 frames at 48 kHz between two bursts, four times.
                      PiecesCase{"FourPiecesBetweenBursts", {{100000, 171}, {200000, 171}, {300000, 171}, {250000, 171}}, 4, 684, 0},
                      // The start of a burst: it is no longer whole, and the
                      // pair after it shows the piece.
                      PiecesCase{"APieceOfABurst", {{2600 + 4800 * 20 - 10, 171}}, 1, 171, 1},
                      PiecesCase{"AWholeBurstAndMore", {{2600 + 4800 * 30 - 100, 1200}}, 1, 1200, 1}),
    [](const ::testing::TestParamInfo<PiecesCase>& info) { return std::string(info.param.name); });

// A faint 3 kHz tone of 150 ms: too quiet to count as a burst, and a
// frequency the pulse train does not have, so it can be found in a leg that
// carries the train too.
constexpr double kMarkHz = 3000;

// Where the mark begins in 16 kHz samples, to 5 ms: the first of two
// overlapping 10 ms windows that both carry the tone.
std::optional<std::size_t> mark_onset(const std::vector<std::int16_t>& leg) {
  auto carries = [&](std::size_t at) {
    if (at + 160 > leg.size()) return false;
    const std::vector<std::int16_t> window(leg.begin() + static_cast<long>(at), leg.begin() + static_cast<long>(at + 160));
    return kestrix::testing::tone_power(window, kMarkHz, 16000) > 1e7;
  };
  for (std::size_t at = 0; at + 240 <= leg.size(); at += 80) {
    if (carries(at) && carries(at + 80)) return at;
  }
  return std::nullopt;
}

// Independent readers of what the outputs carried, one on each output's
// monitor, started before the recording. Each is passive (it keeps no output
// awake) and pinned to its monitor (the server does not move it), so it
// leaves the outputs as the recorder alone would find them. What they heard
// tells a burst the server never output, which no reader can get back, from
// one the recorder lost. On PipeWire each is a `parec` with the node
// properties that make it so; PulseAudio has no property for it, and there
// each is a reader of our own that asks for it by a stream flag.
//
// A monitor delivers only while its output runs, so a reader's samples come
// in runs with no clock of their own: each chunk is stamped as it arrives,
// and a run is placed by its most prompt chunk (the earliest its first
// sample can have been captured, as a reader held up by the busy machine
// only ever makes a chunk late).
class OutputWitnesses {
 public:
  using Clock = std::chrono::steady_clock;

  OutputWitnesses(PulseDaemon& pulse, const capture_common::testing::TempDir& dir,
                  const std::vector<std::string>& sinks, Clock::time_point origin)
      : origin_(origin) {
    for (const auto& sink : sinks) {
      const std::string fifo = dir.file("witness-" + sink + ".raw");
      if (::mkfifo(fifo.c_str(), 0600) != 0) {
        error_ = "cannot make " + fifo;
        return;
      }
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        error_ = "cannot open " + fifo;
        return;
      }
      readers_.push_back(Reader{sink, fd, {}, {}});
      const bool pipewire = pulse.server_kind() == PulseDaemon::Server::PipeWire;
      auto child =
          pipewire ? capture_common::testing::ChildProcess::spawn(
                         {"parec", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20",
                          "-d", sink + ".monitor"},
                         {pulse.environment_entry(), "PULSE_PROP=node.passive=true node.dont-reconnect=true"}, fifo)
                   : capture_common::testing::ChildProcess::spawn({PASSIVE_READER_BIN, sink + ".monitor"},
                                                                  {pulse.environment_entry()}, fifo);
      if (!child) {
        error_ = "cannot start parec on " + sink + ": " + child.error().detail;
        return;
      }
      children_.push_back(std::move(*child));
    }
    thread_ = std::thread([this] { read_all(); });
  }
  ~OutputWitnesses() { stop(); }
  OutputWitnesses(const OutputWitnesses&) = delete;
  OutputWitnesses& operator=(const OutputWitnesses&) = delete;

  const std::string& error() const { return error_; }

  // What the readers heard, in seconds since the origin, over all outputs,
  // in order: where whole bursts began, and where a mark began.
  struct Heard {
    std::vector<double> bursts;
    std::vector<double> marks;
  };

  // One reader's whole stream after stop(), and where on the origin's clock
  // its first sample lies by its most prompt chunk.
  struct Stream {
    std::vector<std::int16_t> samples;
    double first_at = 0;
  };
  Stream stream(const std::string& sink) const {
    for (const auto& r : readers_) {
      if (r.sink != sink) continue;
      Stream s{r.samples, 0};
      for (std::size_t i = 0; i < r.chunks.size(); ++i) {
        const double at = r.chunks[i].arrived - seconds(r.chunks[i].end);
        if (i == 0 || at < s.first_at) s.first_at = at;
      }
      return s;
    }
    return {};
  }

  // Ends the readers and returns what they heard.
  Heard stop() {
    children_.clear();  // killed: their pipes close and the thread ends
    stopping_ = true;   // as it does when a pipe never had a writer
    if (thread_.joinable()) thread_.join();
    for (auto& r : readers_) {
      if (r.fd >= 0) ::close(r.fd);
      r.fd = -1;
    }
    Heard heard;
    for (const auto& r : readers_) {
      std::size_t first = 0;  // the run's first chunk
      while (first < r.chunks.size()) {
        // A run ends where a chunk arrives later than its samples can account
        // for by more than the output's wake-up could take: the output slept.
        const std::size_t run_start = first == 0 ? 0 : r.chunks[first - 1].end;
        double placed = r.chunks[first].arrived - seconds(r.chunks[first].end - run_start);
        std::size_t last = first + 1;
        while (last < r.chunks.size()) {
          const double at = r.chunks[last].arrived - seconds(r.chunks[last].end - run_start);
          if (at > placed + 0.25) break;
          placed = std::min(placed, at);
          ++last;
        }
        const std::size_t run_end = r.chunks[last - 1].end;
        const std::vector<std::int16_t> run(r.samples.begin() + static_cast<long>(run_start),
                                            r.samples.begin() + static_cast<long>(run_end));
        for (std::size_t onset : burst_onsets(run)) heard.bursts.push_back(placed + seconds(onset));
        if (auto mark = mark_onset(run)) heard.marks.push_back(placed + seconds(*mark));
        first = last;
      }
    }
    std::ranges::sort(heard.bursts);
    std::ranges::sort(heard.marks);
    return heard;
  }

 private:
  struct Chunk {
    double arrived;   // seconds since the origin
    std::size_t end;  // samples read up to and with this chunk
  };
  struct Reader {
    std::string sink;
    int fd;
    std::vector<std::int16_t> samples;
    std::vector<Chunk> chunks;
  };
  static double seconds(std::size_t samples) { return static_cast<double>(samples) / 16000; }

  void read_all() {
    std::vector<std::string> partial(readers_.size());
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (readers_[i].fd < 0) continue;
        fds.push_back({readers_[i].fd, POLLIN, 0});
        which.push_back(i);
      }
      if (fds.empty()) return;
      const int ready = ::poll(fds.data(), fds.size(), 50);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) {
        if (stopping_) return;
        continue;
      }
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Reader& r = readers_[which[k]];
        char buffer[65536];
        const ssize_t got = ::read(r.fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A writer gone (ended, or its monitor unplugged) reads as the end.
        if (got <= 0) {
          ::close(r.fd);
          r.fd = -1;
          continue;
        }
        const double arrived = std::chrono::duration<double>(Clock::now() - origin_).count();
        std::string& bytes = partial[which[k]];
        bytes.append(buffer, static_cast<std::size_t>(got));
        const std::size_t whole = bytes.size() / 2;
        if (whole == 0) continue;
        const std::size_t before = r.samples.size();
        r.samples.resize(before + whole);
        std::memcpy(r.samples.data() + before, bytes.data(), whole * 2);
        bytes.erase(0, whole * 2);
        r.chunks.push_back({arrived, r.samples.size()});
      }
    }
  }

  Clock::time_point origin_;
  std::vector<Reader> readers_;
  std::vector<capture_common::testing::ChildProcess> children_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::string error_;
};

// What happens to the default output while recording.
struct OutputStep {
  enum class Kind { choose, unplug } kind;
  const char* sink;  // chosen as the default output, or whose module is unloaded
};
struct OutputChanges {
  const char* name;
  std::vector<std::tuple<const char*, int>> sinks;  // idle sinks to add: name, rate
  std::vector<OutputStep> steps;
  std::chrono::milliseconds between{2500};  // before the first step, between steps and after the last
};
// The cases run on a server whose idle outputs never suspend, and, on
// PulseAudio, on one where an output nothing plays into suspends after a
// second, as on a desktop.
enum class IdleOutputs { Run, Suspend };
void PrintTo(IdleOutputs idle, std::ostream* out) { *out << (idle == IdleOutputs::Suspend ? "Suspend" : "Run"); }
// How the server runs: with real-time scheduling, as a desktop grants it, or
// where the user has none, at plain priority on one core it shares with the
// whole test and four busy processes. There it hands reads over late by a
// varying amount, tens of milliseconds and more, for seconds at a time.
enum class ServerPriority { RealTime, TimeSharingOnOneCore };
void PrintTo(ServerPriority priority, std::ostream* out) {
  *out << (priority == ServerPriority::RealTime ? "RealTime" : "TimeSharingOnOneCore");
}
// The calling thread, and so every process and thread it starts, kept to one
// core of those it may run on, while the object lives.
class PinnedToOneCore {
 public:
  PinnedToOneCore() {
    CPU_ZERO(&before_);
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) last = cpu;
    }
    if (last < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToOneCore() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedToOneCore(const PinnedToOneCore&) = delete;
  PinnedToOneCore& operator=(const PinnedToOneCore&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};
using PulseServer = PulseDaemon::Server;
void PrintTo(const OutputChanges& changes, std::ostream* out) { *out << changes.name; }
class TapwellOutputChanges
    : public ::testing::TestWithParam<std::tuple<PulseServer, OutputChanges, IdleOutputs, ServerPriority>> {};

// The user picks other outputs while the machine is busy, on PulseAudio and on
// PipeWire's pulse server. Each new output is a sink nothing else reads, as a
// headset just chosen; the player follows the default output. One pulse train
// plays into both legs (a second player on the microphone feed), so the system
// leg must keep every burst, at the offset it had from the start, and both
// files must end equally long.
TEST_P(TapwellOutputChanges, KeepTheSystemLegWholeAndAlignedOnABusyMachine) {
  const auto& [server, changes, idle, priority] = GetParam();
  PulseDaemon::Options options;
  options.server = server;
  if (idle == IdleOutputs::Suspend) options.suspend_idle_after = 1s;
  std::optional<PinnedToOneCore> one_core;
  unsigned more_load = 0;
  if (priority == ServerPriority::TimeSharingOnOneCore) {
    options.real_time = false;
    one_core.emplace();
    ASSERT_TRUE(one_core->pinned()) << "cannot keep the test to one core";
    more_load = 3;
  }
  MURLO_START_SOUND_SERVER(pulse, options);
  auto scratch = CaptureScratch::create("tapwell-outputs");
  ASSERT_TRUE(scratch.has_value());
  std::map<std::string, std::string> modules;
  for (const auto& [sink, rate] : changes.sinks) {
    auto loaded = pulse.pactl({"load-module", "module-null-sink", std::string("sink_name=") + sink,
                               "rate=" + std::to_string(rate), "channels=2"},
                              5s);
    ASSERT_TRUE(loaded && loaded->exit_code == 0);
    modules[sink] = module_index(*loaded);
  }
  const std::string train = scratch->dir.file("train.wav");
  const auto recorded = changes.between * static_cast<long>(changes.steps.size() + 1);
  ASSERT_TRUE(write_pulse_train(train, std::chrono::duration<double>(recorded).count() + 30.0));
  const std::string mic_train = scratch->dir.file("mic-train.wav");
  ASSERT_TRUE(write_burst_train(mic_train, std::chrono::duration<double>(recorded).count() + 30.0, kMicrophoneTrainHz));
  auto mic_player = pulse.start_playing(Feed::Microphone, mic_train);
  ASSERT_TRUE(mic_player.has_value());
  // No device is named: the player goes wherever the default output is.
  auto system_player = capture_common::testing::ChildProcess::spawn({"paplay", train}, {pulse.environment_entry()});
  ASSERT_TRUE(system_player.has_value());
  // Readers of their own hear what every output carried, and one what the
  // microphone carried.
  std::vector<std::string> outputs = {PulseDaemon::kSystemSink};
  for (const auto& [sink, rate] : changes.sinks) outputs.emplace_back(sink);
  const auto origin = std::chrono::steady_clock::now();
  std::optional<OutputWitnesses> witnesses;
  witnesses.emplace(pulse, scratch->dir, outputs, origin);
  ASSERT_EQ(witnesses->error(), "");
  std::optional<OutputWitnesses> mic_witness;
  mic_witness.emplace(pulse, scratch->dir, std::vector<std::string>{PulseDaemon::kMicrophoneSink}, origin);
  ASSERT_EQ(mic_witness->error(), "");
  auto load = CpuLoad::start(more_load);
  ASSERT_TRUE(load.has_value());
  TapwellLaunch l = launch_into(*scratch, pulse);
  TapwellProcess p(l);
  ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
  const auto began = std::chrono::steady_clock::now();
  // A mark on the first output, which the readers and the system leg both
  // hear, places the leg on the readers' clock.
  std::optional<capture_common::testing::ChildProcess> mark_player;
  {
    const std::string mark = scratch->dir.file("mark.wav");
    ASSERT_TRUE(capture_common::testing::write_tone_wav(mark, {48000, 1}, kMarkHz, 0.15, 0.06));
    auto started = pulse.start_playing(Feed::SystemAudio, mark);
    ASSERT_TRUE(started.has_value());
    mark_player.emplace(std::move(*started));
  }
  std::this_thread::sleep_for(changes.between);
  // Where in the files each change lies, at most: from just before it was
  // asked for to when the server answered.
  std::vector<std::pair<double, double>> changed_at;
  std::ostringstream defaults_named;
  for (const OutputStep& step : changes.steps) {
    const bool choose = step.kind == OutputStep::Kind::choose;
    const double asked = seconds_between(began, std::chrono::steady_clock::now());
    auto done = choose ? pulse.pactl({"set-default-sink", step.sink}, 5s)
                       : pulse.pactl({"unload-module", modules[step.sink]}, 5s);
    ASSERT_TRUE(done && done->exit_code == 0) << (choose ? "choosing " : "unplugging ") << step.sink;
    changed_at.emplace_back(asked, seconds_between(began, std::chrono::steady_clock::now()));
    const auto next = std::chrono::steady_clock::now() + changes.between;
    // What another client of the server is told the default is, a moment
    // after the change, for the record: where the leg follows an output the
    // server no longer names, or the server names one for a while the player
    // has left.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(changes.between / 2, 1s));
    auto named = pulse.pactl({"get-default-sink"}, 5s);
    std::string name = named && named->exit_code == 0 ? named->out : "(no answer)";
    while (!name.empty() && name.back() == '\n') name.pop_back();
    defaults_named << " " << step.sink << ":" << name;
    std::this_thread::sleep_until(next);
  }
  if (!p.send("X")) {
    auto ended = p.next_event(kWait);
    std::string errors;
    if (auto log = capture_common::testing::read_file(l.stderr_path)) {
      std::istringstream lines(*log);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("\"error\"") != std::string::npos || line.find("output") != std::string::npos) {
          errors += line + "\n";
        }
      }
    }
    FAIL() << "the helper ended before the stop: " << (ended ? ended->dump() : std::string("no event")) << "\n"
           << errors;
  }
  auto fin = p.next_event(kWait);
  load.reset();
  ASSERT_TRUE(fin.has_value());
  const OutputWitnesses::Heard heard = witnesses ? witnesses->stop() : OutputWitnesses::Heard{};
  mic_witness->stop();
  const OutputWitnesses::Stream mic_heard = mic_witness->stream(PulseDaemon::kMicrophoneSink);
  // The helper's whole account: which outputs it followed and how it placed
  // each switch, or that it never followed one.
  auto print_helper_log = [&] {
    if (auto log = capture_common::testing::read_file(l.stderr_path)) std::cerr << "helper log:\n" << *log;
  };
  if ((*fin)["event"] != "finalized") print_helper_log();
  ASSERT_EQ((*fin)["event"], "finalized") << fin->dump();
  EXPECT_EQ(p.wait_exit(kWait), 0);
  auto mic = read_helper_wav(scratch->capture + "/mic.wav");
  auto system = read_helper_wav(scratch->capture + "/system.wav");
  ASSERT_TRUE(mic && system);
  const double mic_s = static_cast<double>(mic->size()) / 16000;
  const double system_s = static_cast<double>(system->size()) / 16000;
  std::cerr << "lengths: mic " << mic_s << " s, system " << system_s << " s\n";
  // After what failed.
  struct HelperLogOnFailure {
    const std::function<void()> print;
    ~HelperLogOnFailure() {
      if (::testing::Test::HasFailure()) print();
    }
  } helper_log_on_failure{print_helper_log};
  EXPECT_NEAR(system_s, mic_s, 0.020);
  if (auto log = capture_common::testing::read_file(l.stderr_path)) {
    // Whether the server's notices of the changes came, and how late, for
    // the record: the follower's own look finds a change it was not told of.
    std::size_t unannounced = 0;
    std::ostringstream late;
    std::istringstream lines(*log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Default output changed with no notice from the server") != std::string::npos) ++unannounced;
      // How each new output was timed, for the record.
      if (const auto at = line.find("Promoted the standby of the new output"); at != std::string::npos) {
        std::cerr << "promotion: " << line.substr(at) << "\n";
      }
      if (const auto at = line.find("\"late_ms\":\""); at != std::string::npos) {
        late << " " << line.substr(at + 11, line.find('"', at + 11) - at - 11) << " ms";
      }
    }
    std::cerr << "changes the follower found before the server's notice: " << unannounced
              << "; notices that came after:" << late.str() << "\n";
  }
  {
    // Every piece of the microphone a reader of the same source kept is in
    // the microphone leg. The leg starts a little before the recording was
    // reported.
    const double leg_start = seconds_between(origin, began) - 0.2;
    const long rough = std::lround((leg_start - mic_heard.first_at) * 16000);
    const auto pieces = compare_with_reader(*mic, mic_heard.samples, rough, 4800, kMicrophoneTrainHz);
    long lost = 0;
    for (const auto& [at, n] : pieces.missing) lost += n;
    std::cerr << "microphone leg against a reader of its source: " << pieces.paired << " of " << pieces.leg_bursts
              << " bursts paired; pieces lost: " << pieces.missing.size() << " (" << lost / 16.0 << " ms)"
              << pieces_text(pieces.missing) << "; bursts lost: " << pieces.bursts_missing.size()
              << "; more than the reader kept:" << pieces_text(pieces.extra) << "\n";
    EXPECT_GE(pieces.paired + pieces.bursts_missing.size() + 2, pieces.leg_bursts)
        << "the microphone leg could not be matched to what its source carried";
    EXPECT_GT(pieces.paired, 0u);
    EXPECT_TRUE(pieces.missing.empty()) << "pieces of the microphone missing from its leg:" << pieces_text(pieces.missing);
    EXPECT_TRUE(pieces.bursts_missing.empty())
        << "microphone bursts a reader kept missing from the leg at (reader s)" << positions(pieces.bursts_missing);
  }
  const auto m = match_bursts(*mic, *system, 4800);
  std::ostringstream changes_seen;
  for (const auto& [asked, answered] : changed_at) changes_seen << " " << asked << "-" << answered;
  std::cerr << "mic bursts without a system twin: " << m.unmatched_mic.size() << " at" << positions(m.unmatched_mic)
            << "; changes at" << changes_seen.str() << "\n"
            << "output chosen or unplugged, and the default the server named a moment later:" << defaults_named.str()
            << "\n";
  // The stretch of the recording a position lies in: 0 before the first
  // change, k after the k-th; -1 within a change (from just before it was
  // asked for to a little after the server answered).
  // PipeWire's session manager moves the player some time after the server
  // answered.
  const double settle = server == PulseServer::PipeWire ? 1.0 : 0.5;
  auto stretch_of = [&](std::size_t at) {
    const double t = static_cast<double>(at) / 16000;
    int stretch = 0;
    for (const auto& [asked, answered] : changed_at) {
      if (t >= asked - 0.2 && t <= answered + settle) return -1;
      if (t > answered) ++stretch;
    }
    return stretch;
  };
  std::vector<std::size_t> lost_away;
  for (std::size_t at : m.unmatched_mic) {
    if (stretch_of(at) >= 0) lost_away.push_back(at);
  }
  std::vector<std::size_t> extra_away;
  for (std::size_t at : m.unmatched_system) {
    if (stretch_of(at) >= 0) extra_away.push_back(at);
  }
  std::ostringstream trace;
  for (const auto& [at, d] : m.offsets) trace << " " << static_cast<double>(at) / 16000 << ":" << d;
  // Per stretch, the lowest and highest offset of the system leg against the
  // microphone leg.
  std::map<int, std::pair<long, long>> spread;
  for (const auto& [at, d] : m.offsets) {
    const int k = stretch_of(at);
    if (k < 0) continue;
    auto [it, fresh] = spread.try_emplace(k, d, d);
    it->second.first = std::min(it->second.first, d);
    it->second.second = std::max(it->second.second, d);
  }
  ASSERT_FALSE(m.offsets.empty());
  long low = m.offsets.front().second;
  long high = low;
  for (const auto& [at, d] : m.offsets) {
    low = std::min(low, d);
    high = std::max(high, d);
  }
  std::cerr << "bursts paired: " << m.offsets.size() << ", offset spread " << (high - low) / 16.0 << " ms\n";
  // On PulseAudio, away from the changes nothing may be lost, and within each
  // stretch between two changes the system leg keeps one offset against the
  // microphone leg (a change that lost audio, as a reader arriving after the
  // new output had rendered ahead does, shows as bursts lost after it). On
  // PipeWire, where the session manager moves the player itself, the server
  // of a very busy machine now and then drops a burst before any output
  // carries it, at a change or away from one, and moves the leg by about
  // 10 ms within a stretch: there the system leg must hold every burst the
  // outputs carried, and what the server dropped is reported.
  const bool pulseaudio = server == PulseServer::PulseAudio;
  {
    // Every burst an output carried is in the system leg: a burst the
    // microphone leg has and the system leg lacks is one no reader heard.
    const auto leg_mark = mark_onset(*system);
    ASSERT_TRUE(leg_mark.has_value()) << "the mark is not in the system leg";
    ASSERT_FALSE(heard.marks.empty()) << "no reader heard the mark";
    // Where the system leg's first sample lies on the readers' clock, by the
    // mark.
    const double zero = heard.marks.front() - static_cast<double>(*leg_mark) / 16000;
    auto leg_time = [&](std::size_t mic_at, long offset) {
      return zero + static_cast<double>(static_cast<long>(mic_at) + offset) / 16000;
    };
    auto nearest_heard = [&](double at) -> std::optional<double> {
      std::optional<double> best;
      for (double w : heard.bursts) {
        if (std::abs(w - at) < 0.15 && (!best || std::abs(w - at) < std::abs(*best - at))) best = w;
      }
      return best;
    };
    // A busy machine can misplace the system leg at a change by over 0.1 s
    // against what the outputs carried (the README says so); the readers are
    // matched to the leg by the pairs around each burst, so one misplacement
    // does not hide from them every burst after it. For each pair: how far
    // the nearest burst a reader heard lies from where the mark puts it, and
    // the median of that over the pair and its three neighbours on either
    // side, which follows a step at a change from the first pair after it.
    std::vector<std::optional<double>> misses;
    for (const auto& [at, offset] : m.offsets) {
      const double t = leg_time(at, offset);
      const auto w = nearest_heard(t);
      misses.push_back(w ? std::optional<double>(*w - t) : std::nullopt);
    }
    std::vector<std::optional<double>> correction(m.offsets.size());
    for (std::size_t i = 0; i < m.offsets.size(); ++i) {
      std::vector<double> around;
      for (std::size_t j = i >= 3 ? i - 3 : 0; j < std::min(m.offsets.size(), i + 4); ++j) {
        if (misses[j]) around.push_back(*misses[j]);
      }
      if (around.empty()) continue;
      std::ranges::nth_element(around, around.begin() + static_cast<long>(around.size() / 2));
      correction[i] = around[around.size() / 2];
    }
    auto heard_at = [&](std::size_t mic_at, std::size_t pair) {
      if (!correction[pair]) return false;
      const double at = leg_time(mic_at, m.offsets[pair].second) + *correction[pair];
      return std::ranges::any_of(heard.bursts, [&](double w) { return std::abs(w - at) < 0.1; });
    };
    // Whether a reader heard the twin of a microphone burst where the system
    // leg has it, or would: by its own pair when it was paired, else by the
    // pairs on either side of it, both (a change between them may have moved
    // the leg).
    auto carried = [&](std::size_t mic_at) {
      const auto after = std::ranges::lower_bound(m.offsets, mic_at, {}, &std::pair<std::size_t, long>::first);
      const auto index = static_cast<std::size_t>(after - m.offsets.begin());
      if (after != m.offsets.end() && after->first == mic_at) return heard_at(mic_at, index);
      std::vector<std::size_t> pairs;
      if (index > 0) pairs.push_back(index - 1);
      if (index < m.offsets.size()) pairs.push_back(index);
      return !pairs.empty() && std::ranges::all_of(pairs, [&](std::size_t pair) { return heard_at(mic_at, pair); });
    };
    std::vector<std::size_t> recorder_lost;
    std::vector<std::size_t> server_lost;
    // As the output in use is unplugged, the server drops the last 15-30 ms
    // it was playing for the streams reading it, now and then for the
    // helper's and not for a reader: a burst that straddles the unplugging
    // is reported, not failed.
    std::vector<std::size_t> cut_by_unplugging;
    auto at_unplugging = [&](std::size_t at) {
      const double t = static_cast<double>(at) / 16000;
      for (std::size_t k = 0; k < changes.steps.size(); ++k) {
        const auto& [asked, answered] = changed_at[k];
        if (changes.steps[k].kind == OutputStep::Kind::unplug && t >= asked - 0.2 && t <= answered + settle) {
          return true;
        }
      }
      return false;
    };
    for (std::size_t at : m.unmatched_mic) {
      if (!carried(at)) {
        server_lost.push_back(at);
      } else {
        (at_unplugging(at) ? cut_by_unplugging : recorder_lost).push_back(at);
      }
    }
    // The readers did hear what the leg kept, all but a burst or two at a
    // change, which a move can split between two outputs.
    const auto confirmed = std::ranges::count_if(m.offsets, [&](const auto& pair) { return carried(pair.first); });
    EXPECT_GE(confirmed + 2 * static_cast<long>(changes.steps.size()) + 2, static_cast<long>(m.offsets.size()))
        << "the readers heard only " << confirmed << " of the " << m.offsets.size() << " bursts the leg kept";
    EXPECT_TRUE(recorder_lost.empty()) << "bursts an output carried missing from the system leg at"
                                       << positions(recorder_lost) << "; changes at" << changes_seen.str();
    // Where the leg lies against what the outputs carried, from stretch to
    // stretch: the recorder's own misplacement at each change.
    std::ostringstream against_readers;
    std::optional<int> stretch_seen;
    for (std::size_t i = 0; i < m.offsets.size(); ++i) {
      const int k = stretch_of(m.offsets[i].first);
      if (k < 0 || k == stretch_seen || !correction[i]) continue;
      stretch_seen = k;
      against_readers << " " << std::lround(*correction[i] * 1000) << " ms";
    }
    // At every change the leg is placed where the outputs carried its
    // sound: the median over a stretch's bursts of how far a reader heard
    // each from where the leg has it keeps to the first stretch's, within
    // what two outputs' readers differ by and a busy machine adds.
    std::map<int, std::vector<double>> stretch_misses;
    for (std::size_t i = 0; i < m.offsets.size(); ++i) {
      const int k = stretch_of(m.offsets[i].first);
      if (k >= 0 && misses[i]) stretch_misses[k].push_back(*misses[i]);
    }
    std::map<int, double> placement;
    for (auto& [k, v] : stretch_misses) {
      std::ranges::nth_element(v, v.begin() + static_cast<long>(v.size() / 2));
      placement[k] = v[v.size() / 2];
    }
    std::ostringstream placements;
    for (const auto& [k, at] : placement) placements << " " << k << ":" << std::lround(at * 1000) << "ms";
    ASSERT_TRUE(placement.contains(0)) << "no burst of the first stretch was heard:" << placements.str();
    for (const auto& [k, at] : placement) {
      EXPECT_LE(std::abs(at - placement[0]), 0.040)
          << "stretch " << k << " placed " << std::lround((at - placement[0]) * 1000)
          << " ms off what the outputs carried; each stretch:" << placements.str() << "; changes at"
          << changes_seen.str();
    }
    std::cerr << "the readers heard " << confirmed << " of the " << m.offsets.size()
              << " bursts the leg kept; bursts no output carried (the server lost them for every reader): "
              << server_lost.size() << " at" << positions(server_lost)
              << "; cut as the output in use was unplugged: " << cut_by_unplugging.size() << " at"
              << positions(cut_by_unplugging)
              << "\nthe system leg against what the outputs carried in each stretch:" << against_readers.str()
              << "; median per stretch:" << placements.str() << "\n";
  }
  if (pulseaudio) {
    EXPECT_TRUE(lost_away.empty()) << "mic bursts missing from the system leg away from a change at"
                                   << positions(lost_away) << "; changes at" << changes_seen.str();
    EXPECT_TRUE(extra_away.empty()) << "system bursts missing from the mic leg away from a change at"
                                    << positions(extra_away);
  }
  std::ostringstream shifts;
  std::ostringstream offsets;
  std::optional<long> before;
  for (const auto& [k, range] : spread) {
    offsets << " " << range.first / 16.0 << ".." << range.second / 16.0 << " ms";
    if (pulseaudio) {
      EXPECT_LT(range.second - range.first, 320) << "stretch " << k << " offsets (s:samples)" << trace.str();
    }
    if (before) shifts << " " << (range.first - *before) / 16.0 << " ms";
    before = range.first;
  }
  // What is left at the changes themselves, for the record: a burst that
  // straddles a change now and then on PulseAudio (the server drops up to
  // about 20 ms of the moved player's sound at a change, for every reader of
  // the outputs), what PipeWire drops as the output in use is unplugged
  // (15-30 ms, for every reader) and, on a very busy machine, now and then at
  // a choice of output, and a shift of the leg at a change: small on
  // PulseAudio; on PipeWire the server holds the player back by a few to some
  // tens of milliseconds as it moves it, so the system leg falls that much
  // further behind the microphone at every change, as any reader of the
  // outputs hears.
  std::cerr << (server == PulseServer::PipeWire ? "PipeWire" : "PulseAudio")
            << ": shift of the system leg at each change:" << shifts.str()
            << "; bursts lost at a change: " << m.unmatched_mic.size() - lost_away.size()
            << ", away from one: " << lost_away.size()
            << ", bursts without a twin in the microphone leg at a change: "
            << m.unmatched_system.size() - extra_away.size() << ", over " << changes.steps.size() << " changes\n"
            << "system leg against the microphone leg in each stretch:" << offsets.str() << "\n";
  // Where each leg's own train stops keeping its period (one burst every
  // 4800 samples, so a jump shows modulo 300 ms): a jump of the microphone
  // leg is its player's, not the recorder's, and shows in the shifts above as
  // much as one of the system leg.
  auto breaks = [](const std::vector<std::int16_t>& leg) {
    std::ostringstream out;
    const auto onsets = burst_onsets(leg);
    for (std::size_t i = 1; i < onsets.size(); ++i) {
      const long step = static_cast<long>(onsets[i] - onsets[i - 1]);
      const long off = step - 4800 * std::lround(static_cast<double>(step) / 4800);
      if (std::labs(off) > 80) out << " " << static_cast<double>(onsets[i]) / 16000 << ":" << off / 16.0 << "ms";
    }
    return out.str();
  };
  std::cerr << "period breaks: microphone leg" << breaks(*mic) << "; system leg" << breaks(*system) << "\n";
}

// The changes of output each server is put through.
std::vector<OutputChanges> output_change_cases() {
  return {OutputChanges{"FourSwitchesBetweenIdleSinks",
                        {{"headset", 48000}, {"speakers", 48000}},
                        {{OutputStep::Kind::choose, "headset"},
                         {OutputStep::Kind::choose, "speakers"},
                         {OutputStep::Kind::choose, "headset"},
                         {OutputStep::Kind::choose, "speakers"}}},
          // Each output idle for several seconds before it is chosen, the
          // time a session manager takes to suspend it: the moment when it
          // moves record streams soonest after a change.
          OutputChanges{"EightSwitchesToLongIdleSinks",
                        {{"headset", 48000}, {"speakers", 48000}, {"dock", 48000}},
                        {{OutputStep::Kind::choose, "headset"},
                         {OutputStep::Kind::choose, "speakers"},
                         {OutputStep::Kind::choose, "dock"},
                         {OutputStep::Kind::choose, "headset"},
                         {OutputStep::Kind::choose, "speakers"},
                         {OutputStep::Kind::choose, "dock"},
                         {OutputStep::Kind::choose, "headset"},
                         {OutputStep::Kind::choose, "speakers"}},
                        3000ms},
          // Back to each output about half a second after it fell asleep,
          // where idle outputs suspend after a second (an output left is
          // read on for a second): its monitor's last read before it slept
          // comes after the server said it did.
          OutputChanges{"BackToEachOutputSoonAfterItSlept",
                        {{"headset", 48000}},
                        {{OutputStep::Kind::choose, "headset"},
                         {OutputStep::Kind::choose, PulseDaemon::kSystemSink},
                         {OutputStep::Kind::choose, "headset"},
                         {OutputStep::Kind::choose, PulseDaemon::kSystemSink}},
                        2500ms},
          OutputChanges{"ToA44kSinkAndBack",
                        {{"hifi", 44100}},
                        {{OutputStep::Kind::choose, "hifi"},
                         {OutputStep::Kind::choose, PulseDaemon::kSystemSink}}},
          OutputChanges{"ChosenHeadsetUnplugged",
                        {{"headset", 48000}},
                        {{OutputStep::Kind::choose, "headset"}, {OutputStep::Kind::unplug, "headset"}}}};
}

std::string output_case_name(const ::testing::TestParamInfo<TapwellOutputChanges::ParamType>& info) {
  return std::string(std::get<0>(info.param) == PulseServer::PipeWire ? "PipeWire_" : "PulseAudio_") +
         (std::get<2>(info.param) == IdleOutputs::Suspend ? "Suspending_" : "") +
         (std::get<3>(info.param) == ServerPriority::TimeSharingOnOneCore ? "TimeSharingOnOneCore_" : "") +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Outputs, TapwellOutputChanges,
                         ::testing::Combine(::testing::Values(PulseServer::PulseAudio, PulseServer::PipeWire),
                                            ::testing::ValuesIn(output_change_cases()),
                                            ::testing::Values(IdleOutputs::Run),
                                            ::testing::Values(ServerPriority::RealTime)),
                         output_case_name);

// Sixteen changes 8 s apart, as a long meeting on a busy machine sees them:
// too long for every run, run by hand (--gtest_also_run_disabled_tests),
// best with more work beside it on few cores.
std::vector<OutputChanges> long_output_change_cases() {
  OutputChanges many{"SixteenSwitches8sApart", {{"headset", 48000}, {"speakers", 48000}, {"dock", 48000}}, {}, 8000ms};
  const char* sinks[] = {"headset", "speakers", "dock"};
  for (int i = 0; i < 16; ++i) many.steps.push_back({OutputStep::Kind::choose, sinks[i % 3]});
  return {many};
}
INSTANTIATE_TEST_SUITE_P(DISABLED_Long, TapwellOutputChanges,
                         ::testing::Combine(::testing::Values(PulseServer::PulseAudio, PulseServer::PipeWire),
                                            ::testing::ValuesIn(long_output_change_cases()),
                                            ::testing::Values(IdleOutputs::Run),
                                            ::testing::Values(ServerPriority::RealTime)),
                         output_case_name);

// Where idle outputs suspend, as on a desktop, each new output wakes as the
// player moves in.
INSTANTIATE_TEST_SUITE_P(SuspendingOutputs, TapwellOutputChanges,
                         ::testing::Combine(::testing::Values(PulseServer::PulseAudio),
                                            ::testing::ValuesIn(output_change_cases()),
                                            ::testing::Values(IdleOutputs::Suspend),
                                            ::testing::Values(ServerPriority::RealTime)),
                         output_case_name);

// PipeWire without real-time scheduling on a crowded core, where the server
// hands every read over late for seconds at a time: each output is chosen
// again after a few seconds away, when a standby opened then would have no
// prompt read to time it by. Run by hand (--gtest_also_run_disabled_tests),
// alone: beside other busy tests on the same cores the server falls later
// still (reads up to a quarter second late), where the leg is now and then
// misplaced at a change for other reasons.
std::vector<OutputChanges> time_sharing_cases() {
  std::vector<OutputChanges> cases;
  for (auto& c : output_change_cases()) {
    if (std::string_view(c.name) == "EightSwitchesToLongIdleSinks") cases.push_back(c);
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(DISABLED_SlowServer, TapwellOutputChanges,
                         ::testing::Combine(::testing::Values(PulseServer::PipeWire),
                                            ::testing::ValuesIn(time_sharing_cases()),
                                            ::testing::Values(IdleOutputs::Run),
                                            ::testing::Values(ServerPriority::TimeSharingOnOneCore)),
                         output_case_name);

// One player follows the default output and another stays on the output left
// behind, as music left on the speakers while a headset becomes the default.
// Each moment of the system leg is one output's: the one left until the
// moving player is first heard on the new one, the new one from there on.
// Nothing of the two is mixed, so the player left behind is gone from there,
// and no sample is louder than one output alone.
class TapwellOutputChangesBesideAPinnedPlayer : public ::testing::TestWithParam<PulseServer> {};

TEST_P(TapwellOutputChangesBesideAPinnedPlayer, TakeOneOutputAtATime) {
  PulseDaemon::Options options;
  options.server = GetParam();
  MURLO_START_SOUND_SERVER(pulse, options);
  auto scratch = CaptureScratch::create("tapwell-handover");
  ASSERT_TRUE(scratch.has_value());
  auto headset = pulse.pactl({"load-module", "module-null-sink", "sink_name=headset", "rate=48000", "channels=2"}, 5s);
  ASSERT_TRUE(headset && headset->exit_code == 0);
  // Twelve frequencies in turn, 3.6 s before one comes again: the burst the
  // new output carried first is found in the leg by its frequency.
  std::vector<double> hz;
  for (int i = 0; i < 12; ++i) hz.push_back(600.0 + 200.0 * i);
  const std::string train = scratch->dir.file("train.wav");
  ASSERT_TRUE(write_burst_train(train, 40.0, hz));
  // Far below a burst's level, so it never reads as one.
  const std::string tone = scratch->dir.file("pinned.wav");
  ASSERT_TRUE(capture_common::testing::write_tone_wav(tone, {48000, 1, capture_common::testing::WavSample::Int16}, 440,
                                                      40.0, 0.05));
  // What the new output carries, read as the recorder reads it: passive (it
  // keeps no output awake) and pinned where the server honours it.
  const std::string carried_path = scratch->dir.file("headset.raw");
  auto reader = capture_common::testing::ChildProcess::spawn(
      {"parec", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20", "-d",
       "headset.monitor"},
      {pulse.environment_entry(), "PULSE_PROP=node.passive=true node.dont-reconnect=true"}, carried_path);
  ASSERT_TRUE(reader.has_value());
  auto mic_player = pulse.start_playing(Feed::Microphone, train);
  ASSERT_TRUE(mic_player.has_value());
  // The player left behind. PipeWire's session manager keeps a player that
  // asked not to be moved where it is. PulseAudio moves every player on the
  // old default output that may be moved, even one a user moved there: there
  // it plays into an output of its own that a loopback, which may not be
  // moved, plays into the first output. The loopback is given room: one that
  // runs dry on a busy machine leaves a silence in what the first output
  // carries, which the leg would rightly keep.
  const bool pulseaudio = GetParam() == PulseServer::PulseAudio;
  std::vector<std::string> pinned_play = {"paplay", "-d", PulseDaemon::kSystemSink, tone};
  std::vector<std::string> pinned_env = {pulse.environment_entry(), "PULSE_PROP=node.dont-reconnect=true"};
  if (pulseaudio) {
    auto music = pulse.pactl({"load-module", "module-null-sink", "sink_name=music", "rate=48000", "channels=2"}, 5s);
    ASSERT_TRUE(music && music->exit_code == 0);
    auto loop = pulse.pactl({"load-module", "module-loopback", "source=music.monitor",
                             std::string("sink=") + PulseDaemon::kSystemSink, "sink_dont_move=true",
                             "source_dont_move=true", "latency_msec=200"},
                            5s);
    ASSERT_TRUE(loop && loop->exit_code == 0);
    pinned_play = {"paplay", "-d", "music", tone};
    pinned_env = {pulse.environment_entry()};
  }
  auto pinned = capture_common::testing::ChildProcess::spawn(pinned_play, pinned_env);
  ASSERT_TRUE(pinned.has_value());
  auto moving = capture_common::testing::ChildProcess::spawn({"paplay", train}, {pulse.environment_entry()});
  ASSERT_TRUE(moving.has_value());
  TapwellLaunch l = launch_into(*scratch, pulse);
  TapwellProcess p(l);
  ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2500ms);
  const double asked = seconds_between(began, std::chrono::steady_clock::now());
  auto chosen = pulse.pactl({"set-default-sink", "headset"}, 5s);
  ASSERT_TRUE(chosen && chosen->exit_code == 0);
  std::this_thread::sleep_for(3s);
  const auto players_at = pulse.pactl({"list", "short", "sink-inputs"}, 5s);
  ASSERT_TRUE(p.send("X"));
  auto fin = p.next_event(kWait);
  reader->stop(SIGKILL, 1s);
  ASSERT_TRUE(fin.has_value());
  struct HelperLogOnFailure {
    std::string path;
    ~HelperLogOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      if (auto log = capture_common::testing::read_file(path)) std::cerr << "helper log:\n" << *log;
    }
  } helper_log_on_failure{l.stderr_path};
  ASSERT_EQ((*fin)["event"], "finalized") << fin->dump();
  EXPECT_EQ(p.wait_exit(kWait), 0);
  auto mic = read_helper_wav(scratch->capture + "/mic.wav");
  auto system = read_helper_wav(scratch->capture + "/system.wav");
  ASSERT_TRUE(mic && system);
  EXPECT_NEAR(static_cast<double>(system->size()) / 16000, static_cast<double>(mic->size()) / 16000, 0.020);
  auto raw = capture_common::testing::read_file(carried_path);
  ASSERT_TRUE(raw.has_value());
  std::vector<std::int16_t> carried(raw->size() / 2);
  std::memcpy(carried.data(), raw->data(), carried.size() * 2);

  // The moving player's first sound on the new output, and the first whole
  // burst there, with its frequency.
  const auto loud = [](std::int16_t v) { return std::abs(static_cast<int>(v)) > 4000; };
  const auto first_loud = std::ranges::find_if(carried, loud);
  ASSERT_NE(first_loud, carried.end()) << "the new output never carried the moving player";
  const auto first_sound = static_cast<std::size_t>(first_loud - carried.begin());
  const auto carried_onsets = burst_onsets(carried);
  const auto first_whole = std::ranges::lower_bound(carried_onsets, first_sound);
  ASSERT_NE(first_whole, carried_onsets.end());
  auto frequency_of = [&](const std::vector<std::int16_t>& v, std::size_t at) {
    const std::vector<std::int16_t> burst(v.begin() + static_cast<long>(at),
                                          v.begin() + static_cast<long>(std::min(v.size(), at + 480)));
    std::size_t best = 0;
    for (std::size_t i = 1; i < hz.size(); ++i) {
      if (tone_power(burst, hz[i], 16000) > tone_power(burst, hz[best], 16000)) best = i;
    }
    return best;
  };
  const std::size_t which = frequency_of(carried, *first_whole);
  // The same burst in the leg: the one of its frequency near the change
  // that the next bursts the new output carried follow as they did there.
  // (A server that holds the player back as it moves it plays a burst the
  // old output carried once more into the new one.)
  const auto leg_onsets = burst_onsets(*system);
  std::vector<std::size_t> twins;
  for (std::size_t at : leg_onsets) {
    const double t = static_cast<double>(at) / 16000;
    if (t < asked - 1.0 || t > asked + 2.4 || frequency_of(*system, at) != which) continue;
    bool followed = true;
    for (auto next = first_whole + 1; next != carried_onsets.end() && next != first_whole + 4; ++next) {
      const std::size_t expected = at + (*next - *first_whole);
      followed = followed && std::ranges::any_of(leg_onsets, [&](std::size_t o) {
                   return o + 32 >= expected && o <= expected + 32;
                 });
    }
    if (followed) twins.push_back(at);
  }
  ASSERT_EQ(twins.size(), 1u) << "bursts of " << hz[which] << " Hz near the change at" << positions(twins)
                              << "; change asked at " << asked << " s; players:\n"
                              << (players_at ? players_at->out : std::string());
  ASSERT_GE(twins.front() + first_sound, *first_whole);
  // Where the moving player is first heard on the new output, in the leg.
  const std::size_t first_new = twins.front() + first_sound - *first_whole;
  std::cerr << "the moving player first heard on the new output at " << static_cast<double>(first_new) / 16000
            << " s in the system leg (change asked at " << asked << " s)\n";

  // Between the bursts the player left behind is all there is to hear: it is
  // in every such 10 ms of the leg in the half second up to the handover, and
  // in none from 50 ms after it on. (Earlier than that half second, what the
  // loopback that pins it on PulseAudio carries is the fixture's own: on a
  // busy machine it can fall silent for a moment, well before any change.)
  std::vector<std::size_t> left_behind_missing;
  std::vector<std::size_t> left_behind_heard;
  std::size_t quiet_before = 0;
  std::size_t quiet_after = 0;
  const std::size_t leg_end = std::min(system->size(), mic->size());
  for (std::size_t at = 8000; at + 1600 <= leg_end; at += 160) {
    const auto window = std::span(*system).subspan(at - 160, 480);
    if (std::ranges::any_of(window, loud)) continue;
    int peak = 0;
    for (std::size_t i = at; i < at + 160; ++i) peak = std::max(peak, std::abs(static_cast<int>((*system)[i])));
    if (at + 160 + 800 <= first_new && at + 8000 >= first_new) {
      ++quiet_before;
      if (peak < 1000) left_behind_missing.push_back(at);
    } else if (at >= first_new + 800) {
      ++quiet_after;
      if (peak > 300) left_behind_heard.push_back(at);
    }
  }
  EXPECT_GE(quiet_before, 20u);
  EXPECT_GE(quiet_after, 100u);
  EXPECT_TRUE(left_behind_missing.empty()) << "the output left is missing before the handover at"
                                           << positions(left_behind_missing);
  EXPECT_TRUE(left_behind_heard.empty()) << "the output left is still heard after the handover at"
                                         << positions(left_behind_heard) << "; players:\n"
                                         << (players_at ? players_at->out : std::string());

  // Every burst of the moving player is in the leg. Only one that the server
  // cut as it moved the player may be no whole burst there: the leg has its
  // start, from the old output, and the new output never carried it whole.
  const auto m = match_bursts(*mic, *system, 4800);
  ASSERT_FALSE(m.offsets.empty());
  std::vector<std::size_t> lost;
  std::vector<std::size_t> cut;
  for (std::size_t at : m.unmatched_mic) {
    const auto after = std::ranges::lower_bound(m.offsets, at, {}, &std::pair<std::size_t, long>::first);
    const long offset = (after != m.offsets.begin() ? *(after - 1) : *after).second;
    const long in_leg = static_cast<long>(at) + offset;
    const long from_new = in_leg - static_cast<long>(first_new);
    // The leg has the burst's start where the pair before it puts it.
    bool started = false;
    if (in_leg >= 160 && static_cast<std::size_t>(in_leg) < system->size()) {
      const auto from = static_cast<std::size_t>(in_leg - 160);
      started = std::ranges::any_of(std::span(*system).subspan(from, std::min<std::size_t>(640, system->size() - from)),
                                    loud);
    }
    const long in_carried = static_cast<long>(first_sound) + from_new;
    const bool carried_whole = std::ranges::any_of(carried_onsets, [&](std::size_t o) {
      return std::labs(static_cast<long>(o) - in_carried) < 800;
    });
    if (started && from_new >= -6400 && from_new <= 800 && !carried_whole && cut.empty()) {
      cut.push_back(at);
    } else {
      lost.push_back(at);
    }
  }
  if (!cut.empty()) std::cerr << "a burst cut as the server moved the player, at" << positions(cut) << "\n";
  EXPECT_TRUE(lost.empty()) << "moving player's bursts missing from the system leg at" << positions(lost);
  const auto paired_after = std::ranges::count_if(m.offsets, [&](const auto& pair) {
    return static_cast<long>(pair.first) + pair.second > static_cast<long>(first_new) + 800;
  });
  EXPECT_GE(paired_after, 5);

  // No sample after the handover is louder than the new output carries alone.
  int carried_peak = 0;
  for (std::int16_t v : carried) carried_peak = std::max(carried_peak, std::abs(static_cast<int>(v)));
  int leg_peak = 0;
  for (std::size_t i = first_new + 800; i < system->size(); ++i) {
    leg_peak = std::max(leg_peak, std::abs(static_cast<int>((*system)[i])));
  }
  EXPECT_LE(leg_peak, carried_peak * 21 / 20 + 64) << "the new output alone peaks at " << carried_peak;
}

INSTANTIATE_TEST_SUITE_P(Servers, TapwellOutputChangesBesideAPinnedPlayer,
                         ::testing::Values(PulseServer::PulseAudio, PulseServer::PipeWire),
                         [](const auto& info) {
                           return std::string(info.param == PulseServer::PipeWire ? "PipeWire" : "PulseAudio");
                         });

// Runs of near-silence in a leg (a millisecond or longer): where each begins
// and how many samples it lasts. A tone is never this quiet for more than a
// sample or two between its peaks.
struct QuietRun {
  std::size_t at = 0;
  std::size_t length = 0;
};
std::vector<QuietRun> quiet_runs(const std::vector<std::int16_t>& leg, int below) {
  std::vector<QuietRun> runs;
  std::optional<std::size_t> begin;
  for (std::size_t i = 0; i <= leg.size(); ++i) {
    const bool quiet = i < leg.size() && std::abs(static_cast<int>(leg[i])) < below;
    if (quiet && !begin) begin = i;
    if (!quiet && begin) {
      if (i - *begin >= 16) runs.push_back({*begin, i - *begin});
      begin.reset();
    }
  }
  return runs;
}

// The stretch lengths the test is sure of: from the event that began each
// stretch to the byte (or the closed pipe) that ended it.
struct EndedRecording {
  std::vector<std::int16_t> mic;
  std::vector<std::int16_t> system;
  double recorded_at_least = 0;
};

// Reads both legs of a recording from the capture directory into `r`.
bool read_legs(const std::string& capture, const char* mic_name, const char* system_name, EndedRecording& r) {
  auto mic = read_helper_wav(capture + mic_name);
  auto system = read_helper_wav(capture + system_name);
  if (!mic || !system) return false;
  r.mic = std::move(*mic);
  r.system = std::move(*system);
  return true;
}

// A microphone that hands its audio over in large blocks: PulseAudio's sine
// source renders two seconds at a time and delivers each block at once, as a
// high-latency device does. The audio it captured up to a pause, a stop or an
// interruption must reach the leg, with no silence in its place, and the
// microphone leg must stay as long as the system leg.
TEST(TapwellOnPulse, ABlockDeliveringMicrophoneKeepsItsAudioUpToEachEnd) {
  MURLO_START_PULSE_DAEMON(pulse);
  auto sine = pulse.pactl(
      {"load-module", "module-sine-source", "source_name=blockmic", "rate=48000", "frequency=1000"}, 5s);
  ASSERT_TRUE(sine && sine->exit_code == 0) << (sine ? sine->err : "pactl did not run");
  auto chosen = pulse.pactl({"set-default-source", "blockmic"}, 5s);
  ASSERT_TRUE(chosen && chosen->exit_code == 0);
  auto scratch = CaptureScratch::create("tapwell-blockmic");
  ASSERT_TRUE(scratch.has_value());
  TapwellLaunch l = launch_into(*scratch, pulse);
  using Clock = std::chrono::steady_clock;
  // The source delivers a block every 2 s from when a stream joins it. A
  // stretch longer than that ends half a block after one arrived; a shorter
  // one ends before the second arrives, with all its audio still held.
  constexpr auto kLonger = 2500ms;
  constexpr auto kShorter = 1500ms;

  EndedRecording paused_and_stopped;
  {
    TapwellProcess p(l);
    ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
    auto began = Clock::now();
    std::this_thread::sleep_for(kLonger);
    ASSERT_TRUE(p.send("P"));
    paused_and_stopped.recorded_at_least += seconds_between(began, Clock::now());
    auto suspended = p.next_event(kWait);
    ASSERT_TRUE(suspended.has_value());
    ASSERT_EQ((*suspended)["event"], "suspended") << suspended->dump();
    ASSERT_TRUE(p.send("R"));
    auto resumed = p.next_event(kWait);
    began = Clock::now();
    ASSERT_TRUE(resumed.has_value());
    ASSERT_EQ((*resumed)["event"], "resumed") << resumed->dump();
    std::this_thread::sleep_for(kShorter);
    ASSERT_TRUE(p.send("X"));
    paused_and_stopped.recorded_at_least += seconds_between(began, Clock::now());
    auto fin = p.next_event(kWait);
    ASSERT_TRUE(fin.has_value());
    ASSERT_EQ((*fin)["event"], "finalized") << fin->dump();
    EXPECT_EQ(p.wait_exit(kWait), 0);
    ASSERT_TRUE(read_legs(scratch->capture, "/mic.wav", "/system.wav", paused_and_stopped));
  }
  EndedRecording interrupted;
  {
    for (const char* name : {"/mic.wav", "/system.wav"}) fs::remove(scratch->capture + name);
    TapwellProcess p(l);
    ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
    const auto began = Clock::now();
    std::this_thread::sleep_for(kLonger);
    p.close_liveness();
    interrupted.recorded_at_least = seconds_between(began, Clock::now());
    auto ev = p.next_event(kWait);
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ((*ev)["event"], "interrupted") << ev->dump();
    EXPECT_EQ(p.wait_exit(kWait), 1);
    // The partial files are whole WAV files after every block.
    ASSERT_TRUE(read_legs(scratch->capture, "/.mic.wav.partial", "/.system.wav.partial", interrupted));
  }
  // Silence that the stream closing cuts off is at most the last few
  // milliseconds the source had not yet handed over when it delivered through
  // the end point; anything longer is audio the leg lost.
  constexpr std::size_t kQuietAllowed = 800;  // 50 ms
  for (const auto* r : {&paused_and_stopped, &interrupted}) {
    const char* name = r == &paused_and_stopped ? "paused and stopped" : "interrupted";
    const double mic_s = static_cast<double>(r->mic.size()) / 16000;
    const double system_s = static_cast<double>(r->system.size()) / 16000;
    EXPECT_GE(mic_s, r->recorded_at_least - 0.02) << name << ": the microphone leg lost time";
    EXPECT_NEAR(mic_s, system_s, 0.02) << name << ": the legs differ in length";
    int peak = 0;
    for (std::int16_t x : r->mic) peak = std::max(peak, std::abs(static_cast<int>(x)));
    ASSERT_GT(peak, 3000) << name << ": no tone in the microphone leg";
    std::ostringstream runs;
    std::size_t longest = 0;
    for (const auto& q : quiet_runs(r->mic, peak / 10)) {
      runs << " " << static_cast<double>(q.length) / 16 << " ms at " << static_cast<double>(q.at) / 16000 << " s;";
      longest = std::max(longest, q.length);
    }
    std::cerr << name << ": mic " << mic_s << " s, system " << system_s << " s, at least " << r->recorded_at_least
              << " s recorded; quiet runs in the mic leg:" << runs.str() << "\n";
    EXPECT_LE(longest, kQuietAllowed) << name << ": silence in place of the microphone's audio:" << runs.str();
  }
}

struct Move {
  const char* name;
  const char* from;  // the source whose record streams are moved
  const char* to;
  const char* code;
  const char* leg;
};
// The case by its name in test listings (the default prints its bytes,
// pointers included, which differ from build to build).
void PrintTo(const Move& move, std::ostream* out) { *out << move.name; }
class TapwellStreamMoved : public ::testing::TestWithParam<Move> {};

// Moves every record stream on `from` to `to`; the helper's is among them.
bool move_streams(PulseDaemon& pulse, const std::string& from, const std::string& to) {
  auto sources = pulse.pactl({"list", "short", "sources"}, 5s);
  if (!sources) return false;
  std::string from_index;
  std::istringstream lines(sources->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    std::string idx, name;
    cols >> idx >> name;
    if (name == from) from_index = idx;
  }
  auto outputs = pulse.pactl({"list", "short", "source-outputs"}, 5s);
  if (!outputs || from_index.empty()) return false;
  bool moved = false;
  std::istringstream out_lines(outputs->out);
  for (std::string line; std::getline(out_lines, line);) {
    std::istringstream cols(line);
    std::string idx, source;
    cols >> idx >> source;
    if (source != from_index) continue;
    auto done = pulse.pactl({"move-source-output", idx, to}, 5s);
    if (done && done->exit_code == 0) moved = true;
  }
  return moved;
}

TEST_P(TapwellStreamMoved, EndsTheRecordingOnItsLeg) {
  const Move& m = GetParam();
  MURLO_START_PULSE_DAEMON(pulse);
  auto r = Recording::make(pulse);
  ASSERT_TRUE(r.has_value());
  TapwellProcess p(r->launch(pulse));
  ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
  ASSERT_TRUE(move_streams(pulse, m.from, m.to));
  auto ev = p.next_event(kWait);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["event"], "failed");
  EXPECT_EQ((*ev)["code"], m.code);
  EXPECT_EQ((*ev)["leg"], m.leg);
  EXPECT_EQ(p.wait_exit(kWait), 1);
  EXPECT_EQ(r->entries(), (std::vector<std::string>{".mic.wav.partial", ".system.wav.partial"}));
}

// On PipeWire the system leg's streams are pinned where they were opened, so
// that the session manager's move at an output change cannot race the leg's
// own switch: a move by anyone is refused and the recording goes on.
TEST(TapwellOnPipeWire, SystemLegStreamsStayWhereTheyWereOpened) {
  PulseDaemon::Options options;
  options.server = PulseDaemon::Server::PipeWire;
  MURLO_START_SOUND_SERVER(pulse, options);
  auto r = Recording::make(pulse);
  ASSERT_TRUE(r.has_value());
  TapwellProcess p(r->launch(pulse));
  ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
  // Every record stream on the output's monitor: the fixture's reader moves,
  // the helper's does not.
  auto sources = pulse.pactl({"list", "short", "sources"}, 5s);
  ASSERT_TRUE(sources && sources->exit_code == 0);
  std::string monitor_index;
  std::istringstream lines(sources->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    std::string idx, name;
    cols >> idx >> name;
    if (name == PulseDaemon::kSystemMonitor) monitor_index = idx;
  }
  ASSERT_FALSE(monitor_index.empty());
  auto outputs = pulse.pactl({"list", "short", "source-outputs"}, 5s);
  ASSERT_TRUE(outputs && outputs->exit_code == 0);
  int refused = 0;
  std::istringstream out_lines(outputs->out);
  for (std::string line; std::getline(out_lines, line);) {
    std::istringstream cols(line);
    std::string idx, source;
    cols >> idx >> source;
    if (source != monitor_index) continue;
    auto done = pulse.pactl({"move-source-output", idx, PulseDaemon::kMicrophoneSource}, 5s);
    ASSERT_TRUE(done.has_value());
    if (done->exit_code != 0) ++refused;
  }
  EXPECT_GE(refused, 1) << outputs->out;
  std::this_thread::sleep_for(500ms);
  if (!p.send("X")) {
    auto ended = p.next_event(kWait);
    FAIL() << "the helper ended before the stop: " << (ended ? ended->dump() : std::string("no event"));
  }
  auto fin = p.next_event(kWait);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ((*fin)["event"], "finalized") << fin->dump();
  EXPECT_EQ(p.wait_exit(kWait), 0);
  auto system = read_helper_wav(r->capture + "/system.wav");
  ASSERT_TRUE(system.has_value());
  EXPECT_GT(tone_power(*system, 440), 1e5);
}

INSTANTIATE_TEST_SUITE_P(
    Legs, TapwellStreamMoved,
    ::testing::Values(Move{"Microphone", PulseDaemon::kMicrophoneSource, PulseDaemon::kSystemMonitor,
                           "microphone_configuration_changed", "mic"},
                      Move{"SystemAudio", PulseDaemon::kSystemMonitor, PulseDaemon::kMicrophoneSource,
                           "system_timeline_discontinuity", "system"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// With no sound server the real program fails the start on a leg; it never
// records anything else in its place.
TEST(TapwellWithoutServer, StartFailsOnALegAndCreatesNoFile) {
  auto scratch = CaptureScratch::create("tapwell-noserver");
  ASSERT_TRUE(scratch.has_value());
  TapwellLaunch l;
  l.binary = TAPWELL_BIN;
  l.capture_dir = scratch->capture;
  l.env = {"PULSE_SERVER=unix:" + scratch->dir.file("absent.sock")};
  TapwellProcess p(l);
  auto paused = p.next_event(kWait);
  ASSERT_TRUE(paused.has_value());
  ASSERT_TRUE(p.send("S"));
  auto ev = p.next_event(kWait);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["event"], "failed");
  const std::string code = (*ev)["code"];
  EXPECT_TRUE(code == "system_tap_setup_failed" || code == "microphone_start_failed") << ev->dump();
  EXPECT_EQ(p.wait_exit(kWait), 1);
  EXPECT_TRUE(fs::is_empty(scratch->capture));
}

}  // namespace

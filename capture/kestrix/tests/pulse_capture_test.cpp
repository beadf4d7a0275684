// The real capture helper on a private PulseAudio daemon: a 1000 Hz tone on the
// microphone source and a 440 Hz tone on the default sink end up in mic.wav and
// system.wav respectively, and streams that move end the recording.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <filesystem>
#include <sstream>
#include <thread>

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
  TapwellLaunch launch(const PulseDaemon& pulse) const {
    TapwellLaunch l;
    l.binary = TAPWELL_BIN;
    l.capture_dir = capture;
    l.env = {pulse.environment_entry()};
    l.stderr_path = dir.file("tapwell.log");
    return l;
  }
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
  TapwellProcess p(r->launch(pulse));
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
  ASSERT_TRUE(p.send("X"));
  auto fin = p.next_event(kWait);
  ASSERT_TRUE(fin.has_value());
  ASSERT_EQ((*fin)["event"], "finalized") << fin->dump();
  EXPECT_EQ(p.wait_exit(kWait), 0);
  auto mic = read_helper_wav(r->capture + "/mic.wav");
  auto system = read_helper_wav(r->capture + "/system.wav");
  ASSERT_TRUE(mic && system);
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
  TapwellLaunch l;
  l.binary = TAPWELL_BIN;
  l.capture_dir = scratch->capture;
  l.env = {pulse.environment_entry()};
  l.stderr_path = scratch->dir.file("tapwell.log");
  TapwellProcess p(l);
  ASSERT_NO_FATAL_FAILURE(start_and_wait_recording(p));
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  auto changed = pulse.pactl({"set-default-sink", "headset"}, 5s);
  ASSERT_TRUE(changed && changed->exit_code == 0);
  const double change_at = seconds_between(began, std::chrono::steady_clock::now());
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(p.send("X"));
  const double wall = seconds_between(began, std::chrono::steady_clock::now());
  auto fin = p.next_event(kWait);
  ASSERT_TRUE(fin.has_value());
  ASSERT_EQ((*fin)["event"], "finalized") << fin->dump();
  EXPECT_EQ(p.wait_exit(kWait), 0);
  auto system = read_helper_wav(scratch->capture + "/system.wav");
  ASSERT_TRUE(system.has_value());
  const double length = static_cast<double>(system->size()) / 16000;
  EXPECT_NEAR(length, wall, wall * 0.005) << "recorded " << length << " s over " << wall << " s";
  // The tone is there in the second before the change and in the last seconds.
  for (double at : {change_at - 1.5, change_at + 1.0, length - 2.0}) {
    EXPECT_GT(tone_power(second_of(*system, at), 440), 1e5) << "no tone in the second from " << at << " s";
  }
}

// A 48 kHz mono WAV of 30 ms bursts of 1 kHz, one every 300 ms.
bool write_pulse_train(const std::string& path, double seconds) {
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
    const double v = on ? 16000.0 * std::sin(2 * M_PI * 1000.0 * n / rate) : 0.0;
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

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
  TapwellLaunch l;
  l.binary = TAPWELL_BIN;
  l.capture_dir = scratch->capture;
  l.env = {pulse.environment_entry()};
  l.stderr_path = scratch->dir.file("tapwell.log");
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

struct Move {
  const char* name;
  const char* from;  // the source whose record streams are moved
  const char* to;
  const char* code;
  const char* leg;
};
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

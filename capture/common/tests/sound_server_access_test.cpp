/*
 * Tests PulseSoundServerAccess against a PulseAudio daemon started by the fixture for each test.
 * The cases cover a running server that grants the default source and the sink monitor, a server
 * stripped of its devices, a stopped or absent server, and a socket that accepts but never
 * answers. Each check takes an absolute deadline, and the tests also pin the words that
 * microphone_word and system_audio_word give for each state.
 */
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/sound_server_access.hpp"
#include "common/testing/pulse_daemon.hpp"

namespace {

using capture_common::AccessState;
using capture_common::PulseSoundServerAccess;
using capture_common::StreamAccess;
using capture_common::testing::PulseDaemon;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Turns a relative timeout into the absolute steady-clock deadline the checks take.
capture_common::Deadline in(std::chrono::milliseconds ms) { return steady_clock::now() + ms; }

TEST(SoundServerAccess, RunningServerGrantsDefaultSourceAndSinkMonitor) {
  MURLO_START_PULSE_DAEMON(pulse);
  const PulseSoundServerAccess access(pulse.server());

  const StreamAccess mic = access.check_microphone(in(seconds(10)));
  EXPECT_EQ(mic.state, AccessState::Granted) << mic.detail;
  EXPECT_EQ(mic.error, 0);
  // The granted device must be the fixture's default source; system audio must name the sink
  // monitor instead.
  EXPECT_EQ(mic.device, PulseDaemon::kMicrophoneSource);
  EXPECT_EQ(capture_common::microphone_word(mic), "authorized");

  const StreamAccess system = access.check_system_audio(in(seconds(10)));
  EXPECT_EQ(system.state, AccessState::Granted) << system.detail;
  EXPECT_EQ(system.device, PulseDaemon::kSystemMonitor);
  EXPECT_EQ(capture_common::system_audio_word(system), "authorized");
}

TEST(SoundServerAccess, ServerWithoutDevicesDeniesBoth) {
  MURLO_START_PULSE_DAEMON(pulse);
  // Devices are removed before the access object is built, so both checks find no source or sink.
  auto removed = pulse.remove_all_devices();
  ASSERT_TRUE(removed) << removed.error().detail;
  const PulseSoundServerAccess access(pulse.server());
  for (const StreamAccess& answer :
       {access.check_microphone(in(seconds(10))), access.check_system_audio(in(seconds(10)))}) {
    EXPECT_EQ(answer.state, AccessState::Denied) << answer.detail;
    // Both denials carry PulseAudio's no-such-entity code rather than a connection error.
    EXPECT_EQ(answer.error, PA_ERR_NOENTITY);
  }
  // One Denied state reads differently per stream: "denied" for the microphone, "unavailable" for
  // system audio.
  EXPECT_EQ(capture_common::microphone_word(access.check_microphone(in(seconds(10)))), "denied");
  EXPECT_EQ(capture_common::system_audio_word(access.check_system_audio(in(seconds(10)))),
            "unavailable");
}

TEST(SoundServerAccess, StoppedServerAndEmptySocketMeanNoServer) {
  MURLO_START_PULSE_DAEMON(pulse);
  const std::string server = pulse.server();
  // The address is kept across the stop, so the loop first tries the stopped daemon's stale
  // address, then the fixture's absent_server address.
  pulse.stop();
  for (const std::string& address : {server, pulse.absent_server()}) {
    const PulseSoundServerAccess access(address);
    const StreamAccess mic = access.check_microphone(in(seconds(10)));
    EXPECT_EQ(mic.state, AccessState::NoServer) << address;
    // The test requires only that some error code is set, not which one.
    EXPECT_NE(mic.error, 0);
    // With no server the microphone answer is "unknown", not "denied", while system audio is still
    // "unavailable".
    EXPECT_EQ(capture_common::microphone_word(mic), "unknown");
    const StreamAccess system = access.check_system_audio(in(seconds(10)));
    EXPECT_EQ(system.state, AccessState::NoServer) << address;
    EXPECT_EQ(capture_common::system_audio_word(system), "unavailable");
  }
}

// A socket that accepts connections and never speaks: the check must give up at
// the caller's deadline rather than wait for the server.
TEST(SoundServerAccess, SilentServerIsAbandonedAtTheDeadline) {
  auto dir = capture_common::testing::TempDir::create();
  ASSERT_TRUE(dir) << dir.error().detail;
  const std::string path = dir->file("silent.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates a path too long for sun_path instead of writing past it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 8, connects complete without accept being called, so the client connects and
  // then waits for a reply that never comes.
  ASSERT_EQ(::listen(listener, 8), 0);

  // The "unix:" prefix makes the server string name a socket path.
  const PulseSoundServerAccess access("unix:" + path);
  const auto started = steady_clock::now();
  const StreamAccess mic = access.check_microphone(in(std::chrono::milliseconds(300)));
  const auto took = steady_clock::now() - started;
  ::close(listener);

  EXPECT_EQ(mic.state, AccessState::NoServer);
  EXPECT_EQ(mic.error, PA_ERR_TIMEOUT);
  // The lower bound shows the check used the whole 300 ms; the upper bound shows it did not wait
  // much beyond the deadline.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, seconds(3));
}

}  // namespace

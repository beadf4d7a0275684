// The real player, "/usr/bin/paplay", playing a retained leg through the
// dispatcher into a private PulseAudio daemon with null sinks. The player
// inherits the environment, so the test points PULSE_SERVER at the daemon
// before the application starts any thread.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio_views_fixture.hpp"
#include "common/testing/pulse_daemon.hpp"

namespace desktop {
namespace {

using audio_test_support::AudioApp;
using audio_test_support::children_named;
using audio_test_support::status_after_playing;

Json reply(const Json& state, const Json& source, const std::string& message, const Json& code) {
  return Json{{"state", state}, {"source", source}, {"message", message}, {"code", code}};
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(PaplayPlayback, PlaysALegToTheEndAndFailsHonestlyWithoutAServer) {
  MURLO_START_PULSE_DAEMON(pulse);
  const Json playing_mic = reply("playing", "microphone", "Playing retained audio.", nullptr);
  const Json unavailable = reply("unavailable", nullptr, "Retained audio is unavailable. Reopen Library and try again.",
                                 "retained-audio-unavailable");
  {
    ScopedEnv server("PULSE_SERVER", pulse.server());
    AudioApp app;
    app.meeting("m1", 100);
    ASSERT_FALSE(app.shell.state.retained_audio_player) << "the program's own player";
    auto started = app.invoke("library_play_retained_audio",
                              Json{{"handle", app.open("m1")["microphonePlaybackHandle"]}, {"lockToken", nullptr}});
    ASSERT_TRUE(started.ok) << started.error_text();
    EXPECT_EQ(started.value, playing_mic);
    // paplay exits 0 only after it connected and the stream drained.
    EXPECT_EQ(status_after_playing(app), reply("completed", nullptr, "The recording finished.", nullptr));
    EXPECT_EQ(app.invoke("library_retained_audio_playback_status").value["state"], "idle");
    EXPECT_TRUE(children_named("paplay").empty());
  }
  {
    ScopedEnv server("PULSE_SERVER", pulse.absent_server());
    AudioApp app;
    app.meeting("m1", 100);
    auto started = app.invoke("library_play_retained_audio",
                              Json{{"handle", app.open("m1")["microphonePlaybackHandle"]}, {"lockToken", nullptr}});
    EXPECT_EQ(started.value, playing_mic);
    EXPECT_EQ(status_after_playing(app), unavailable) << "a player that could not play did not finish the recording";
  }
}

}  // namespace
}  // namespace desktop

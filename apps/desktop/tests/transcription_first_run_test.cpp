// First-run permissions: the packaged tapwell asked on a private PulseAudio
// daemon and with no sound server, the record rules, and the merge of the
// remembered observation.
#include "first_run.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "common/testing/pulse_daemon.hpp"
#include "transcription_support.hpp"

namespace {

using namespace transcription_test;
using desktop::first_run::FirstRunPermissions;
using desktop::first_run::MicrophonePermission;
using desktop::first_run::SystemAudioPermission;
using session_core::json::Json;

// PULSE_SERVER for the helpers started by this test only.
class ServerEnvironment {
 public:
  explicit ServerEnvironment(const std::string& server) {
    if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
    ::setenv("PULSE_SERVER", server.c_str(), 1);
  }
  ~ServerEnvironment() {
    if (previous_) {
      ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(FirstRunPermissions, TapwellAnswersOnTheSoundServerAndWithoutOne) {
  MURLO_START_PULSE_DAEMON(pulse);
  {
    ServerEnvironment env(pulse.server());
    auto status = desktop::first_run::permissions_status(kManifest);
    EXPECT_FALSE(status.probe_unavailable);
    EXPECT_FALSE(status.prompted);
    EXPECT_EQ(status.microphone, MicrophonePermission::Authorized);
    auto record = desktop::first_run::run_permission_requester(kManifest, "request-system-audio");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["schema"], "pryline/1");
    auto system = desktop::first_run::request_system_audio(kManifest);
    EXPECT_FALSE(system.probe_unavailable);
    EXPECT_EQ(system.microphone, MicrophonePermission::Unmeasured);
    EXPECT_EQ(system.system_audio, SystemAudioPermission::Authorized);
  }
  {
    ServerEnvironment env(pulse.absent_server());
    auto status = desktop::first_run::permissions_status(kManifest);
    EXPECT_FALSE(status.probe_unavailable);
    EXPECT_NE(status.microphone, MicrophonePermission::Authorized);
  }
}

TEST(FirstRunPermissions, AnUnverifiedRequesterIsProbeUnavailable) {
  const FirstRunPermissions unavailable{MicrophonePermission::Unknown, SystemAudioPermission::Unknown, true, false};
  EXPECT_EQ(desktop::first_run::permissions_status(""), unavailable);
  EXPECT_EQ(desktop::first_run::request_microphone("/nonexistent/app-runtime.json"), unavailable);
  EXPECT_EQ(unavailable.to_json().dump(),
            R"({"microphone":"unknown","systemAudio":"unknown","probeUnavailable":true,"prompted":false})");
}

TEST(FirstRunPermissions, RecordsMapByTheirModeRules) {
  struct Case {
    const char* record;
    FirstRunPermissions status;
    FirstRunPermissions microphone;
    FirstRunPermissions system;
  };
  using M = MicrophonePermission;
  using S = SystemAudioPermission;
  const std::vector<Case> cases = {
      {R"({"schema":"pryline/1","microphone":"authorized","system_audio":"unsupported","prompted":true})",
       {M::Authorized, S::Unsupported, false, false},
       {M::Authorized, S::Unmeasured, false, true},
       {M::Unmeasured, S::Unsupported, false, false}},
      // "unmeasured" and "unknown" are not microphone answers; "prompted" must be a boolean.
      {R"({"schema":"pryline/1","microphone":"unmeasured","system_audio":"unmeasured","prompted":"true"})",
       {M::Unknown, S::Unmeasured, false, false},
       {M::Unknown, S::Unmeasured, false, false},
       {M::Unmeasured, S::Unmeasured, false, false}},
      {R"({"schema":"pryline/1","microphone":7})",
       {M::Unknown, S::Unknown, false, false},
       {M::Unknown, S::Unmeasured, false, false},
       {M::Unmeasured, S::Unknown, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto record = std::optional<Json>(Json::parse(c.record));
    EXPECT_EQ(desktop::first_run::interpret_status(record), c.status);
    EXPECT_EQ(desktop::first_run::interpret_request_microphone(record), c.microphone);
    EXPECT_EQ(desktop::first_run::interpret_request_system_audio(record), c.system);
  }
}

TEST(FirstRunPermissions, TheRememberedObservationFillsUnmeasuredValues) {
  using M = MicrophonePermission;
  using S = SystemAudioPermission;
  desktop::first_run::PermissionObservation memory{desktop::role::kPermissionObservation};
  // First call: nothing remembered, so "unmeasured" stays.
  auto first = desktop::first_run::remember_permissions(memory, {M::Unmeasured, S::Authorized, false, false});
  EXPECT_EQ(first.microphone, M::Unmeasured);
  auto status = desktop::first_run::remember_permissions(memory, {M::Authorized, S::Unavailable, false, false});
  EXPECT_EQ(status, (FirstRunPermissions{M::Authorized, S::Unavailable, false, false}));
  // A probe failure is answered as it is and forgets nothing.
  auto failed = desktop::first_run::remember_permissions(memory, FirstRunPermissions::unavailable());
  EXPECT_TRUE(failed.probe_unavailable);
  auto system = desktop::first_run::remember_permissions(memory, {M::Unmeasured, S::Authorized, false, false});
  EXPECT_EQ(system, (FirstRunPermissions{M::Authorized, S::Authorized, false, false}));
  auto mic = desktop::first_run::remember_permissions(memory, {M::Denied, S::Unmeasured, false, true});
  EXPECT_EQ(mic, (FirstRunPermissions{M::Denied, S::Authorized, false, true}));
}

TEST(FirstRunPermissions, WithoutAStorageContextTheCommandAnswersUnavailable) {
  DiagnosticLog log;
  desktop::ApplicationState state(log.writer());
  desktop::Injected injected;
  injected.state = &state;
  auto answer = desktop::first_run_permissions_command(injected, desktop::NoArgs{});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(),
            R"({"microphone":"unknown","systemAudio":"unknown","probeUnavailable":true,"prompted":false})");
  EXPECT_FALSE(desktop::first_run_manifest_path(state));
  EXPECT_FALSE(*desktop::first_run::process_permission_observation().lock().value());
}

}  // namespace

// First-run permissions: the packaged tapwell asked on a private PulseAudio
// daemon and with no sound server, the record rules, and the merge of the
// remembered observation.
#include "first_run.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "app_test_support.hpp"
#include "common/testing/pulse_daemon.hpp"
#include "digest.hpp"
#include "transcription_support.hpp"

namespace {

using namespace transcription_test;
using desktop::first_run::FirstRunPermissions;
using desktop::first_run::MicrophonePermission;
using desktop::first_run::SystemAudioPermission;
using desktop_test_support::ScopedEnv;
using session_core::json::Json;

// With PULSE_SERVER pointing at the private daemon, the status probe reports an authorized
// microphone and no prompt, while a system-audio request measures only system audio and leaves the
// microphone Unmeasured. Pointing at an absent server still yields a readable answer, so
// probe_unavailable stays false; only a non-authorized microphone is required.
TEST(FirstRunPermissions, TapwellAnswersOnTheSoundServerAndWithoutOne) {
  MURLO_START_PULSE_DAEMON(pulse);
  {
    ScopedEnv env("PULSE_SERVER", pulse.server());  // for the helpers started here only
    auto status = desktop::first_run::permissions_status(kManifest);
    EXPECT_FALSE(status.probe_unavailable);
    EXPECT_FALSE(status.prompted);
    EXPECT_EQ(status.microphone, MicrophonePermission::Authorized);
    // The raw runner hands back the helper's parsed record, here checked only for its schema.
    auto record = desktop::first_run::run_permission_requester(kManifest, "request-system-audio");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["schema"], "pryline/1");
    auto system = desktop::first_run::request_system_audio(kManifest);
    EXPECT_FALSE(system.probe_unavailable);
    EXPECT_EQ(system.microphone, MicrophonePermission::Unmeasured);
    EXPECT_EQ(system.system_audio, SystemAudioPermission::Authorized);
  }
  {
    ScopedEnv env("PULSE_SERVER", pulse.absent_server());
    auto status = desktop::first_run::permissions_status(kManifest);
    EXPECT_FALSE(status.probe_unavailable);
    // Any non-authorized value passes, since the test does not fix which refusal state a missing
    // sound server produces.
    EXPECT_NE(status.microphone, MicrophonePermission::Authorized);
  }
}

TEST(FirstRunPermissions, AnUnverifiedRequesterIsProbeUnavailable) {
  // Field order is microphone, system audio, probeUnavailable, prompted, as the dump below
  // confirms. An empty manifest path and a manifest that does not exist both yield this same
  // unavailable answer.
  const FirstRunPermissions unavailable{MicrophonePermission::Unknown, SystemAudioPermission::Unknown, true, false};
  EXPECT_EQ(desktop::first_run::permissions_status(""), unavailable);
  EXPECT_EQ(desktop::first_run::request_microphone("/nonexistent/app-runtime.json"), unavailable);
  EXPECT_EQ(unavailable.to_json().dump(),
            R"({"microphone":"unknown","systemAudio":"unknown","probeUnavailable":true,"prompted":false})");
}

// A runtime whose permission requester (the capture helper, or the probe for
// another admission) is `script`, pinned by its digest in the manifest.
class FakeRequester {
 public:
  // Builds a private runtime: a temp dir named by pid and a per-process counter, a copy of
  // kManifest with `admission` replaced, and `script` written as bin/requester under the "tap"
  // entry for internal-alpha or "pryline" otherwise, with both its path and sha256 pinned there.
  FakeRequester(const std::string& script, std::string_view admission = "internal-alpha") {
    const fs::path base = fs::temp_directory_path() / ("murlo-first-run-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter_++));
    // Clears anything left by an earlier process that had the same pid and counter.
    fs::remove_all(base);
    fs::create_directories(base / "bin");
    dir_ = base;
    Json manifest = session_core::json::parse_strict(read(kManifest)).value();
    manifest["admission"] = std::string(admission);
    const std::string entry = admission == "internal-alpha" ? "tap" : "pryline";
    const fs::path program = base / "bin" / "requester";
    {
      // The stream is closed at the end of this block, so the digest below covers the whole
      // script.
      std::ofstream out(program);
      out << "#!/bin/sh\n" << script;
    }
    // owner_all makes the script executable; the shebang runs it with /bin/sh.
    fs::permissions(program, fs::perms::owner_all);
    manifest[entry]["path"] = "bin/requester";
    manifest[entry]["sha256"] = session_core::digest::sha256_hex(read(program));
    std::ofstream(base / "app-runtime.json") << session_core::json::write_pretty(manifest).value();
  }
  ~FakeRequester() {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir_, ignored);
  }
  fs::path manifest() const { return dir_ / "app-runtime.json"; }
  // Reads what the script's log_argv line wrote; an empty string if the script never ran.
  std::string argv() const { return read(dir_ / "argv"); }

 private:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Gives each fake in one process its own directory.
  static inline int counter_ = 0;
  fs::path dir_;
};

TEST(FirstRunPermissions, TheRequesterMustExitCleanlyInTimeWithOneSmallRecord) {
  const std::string record = R"(printf '{"schema":"pryline/1","microphone":"denied","system_audio":"authorized"}\n')";
  // $0 is bin/requester, so the arguments land in the base directory's argv file that argv()
  // reads.
  const std::string log_argv = "echo \"$@\" > \"$(dirname \"$0\")/../argv\"\n";
  {
    FakeRequester fine(log_argv + record + "\n");
    auto status = desktop::first_run::permissions_status(fine.manifest());
    EXPECT_EQ(status, (FirstRunPermissions{MicrophonePermission::Denied, SystemAudioPermission::Authorized, false,
                                           false}));
    // An internal-alpha helper is called with "--permission-preflight status"; the trailing
    // newline comes from echo.
    EXPECT_EQ(fine.argv(), "--permission-preflight status\n");
  }
  {
    // Under the "product" admission the requester comes from the pryline entry and receives the
    // bare mode name, as the next check shows.
    FakeRequester probe(log_argv + record + "\n", "product");
    EXPECT_FALSE(desktop::first_run::request_microphone(probe.manifest()).probe_unavailable);
    EXPECT_EQ(probe.argv(), "request-microphone\n");
  }
  struct Case {
    const char* name;
    std::string script;
  };
  // Each script either prints a valid record and then fails (exit 2, SIGKILL), prints a record
  // with the wrong schema or non-JSON text, or buries a valid record behind 70000 bytes of spaces;
  // all must give probe_unavailable.
  const std::vector<Case> unavailable = {
      {"exit status 2", record + "\nexit 2\n"},
      {"killed", record + "\nkill -9 $$\n"},
      {"wrong schema", R"(printf '{"schema":"pryline/2","microphone":"denied"}')" "\n"},
      {"not JSON", "echo microphone: denied\n"},
      {"too much output", "head -c 70000 /dev/zero | tr '\\0' ' '\n" + record + "\n"},
  };
  for (const auto& c : unavailable) {
    SCOPED_TRACE(c.name);
    FakeRequester fake(c.script);
    EXPECT_TRUE(desktop::first_run::permissions_status(fake.manifest()).probe_unavailable);
  }
  // A helper that never ends is stopped at the bound.
  FakeRequester hung(record + "\nexec sleep 30\n");
  const auto before = std::chrono::steady_clock::now();
  // exec makes sleep replace the shell, so the runner must stop it at the 300ms bound and return
  // nothing; the 5s limit stays well under the 30s sleep.
  EXPECT_FALSE(desktop::first_run::run_permission_requester(hung.manifest(), "status", 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// One record passes through the three interpreters. Each keeps only what its mode measures: status
// keeps both fields, request-microphone keeps microphone and "prompted" but marks system audio
// Unmeasured, and request-system-audio does the reverse and drops "prompted". A non-string or
// missing value becomes Unknown.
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
    // The interpreters take the runner's optional record, where an empty optional means the
    // requester failed.
    const auto record = std::optional<Json>(Json::parse(c.record));
    EXPECT_EQ(desktop::first_run::interpret_status(record), c.status);
    EXPECT_EQ(desktop::first_run::interpret_request_microphone(record), c.microphone);
    EXPECT_EQ(desktop::first_run::interpret_request_system_audio(record), c.system);
  }
}

// Merges each answer with memory: an Unmeasured field takes the last measured value, measured
// fields update memory, and a probe failure is returned unchanged.
TEST(FirstRunPermissions, TheRememberedObservationFillsUnmeasuredValues) {
  using M = MicrophonePermission;
  using S = SystemAudioPermission;
  desktop::first_run::PermissionObservation memory{desktop::role::kPermissionObservation};
  // First call: nothing remembered, so "unmeasured" stays.
  auto first = desktop::first_run::remember_permissions(memory, {M::Unmeasured, S::Authorized, false, false});
  EXPECT_EQ(first.microphone, M::Unmeasured);
  // Both fields are measured, so they pass through and are remembered.
  auto status = desktop::first_run::remember_permissions(memory, {M::Authorized, S::Unavailable, false, false});
  EXPECT_EQ(status, (FirstRunPermissions{M::Authorized, S::Unavailable, false, false}));
  // A probe failure is answered as it is and forgets nothing.
  auto failed = desktop::first_run::remember_permissions(memory, FirstRunPermissions::unavailable());
  EXPECT_TRUE(failed.probe_unavailable);
  // The microphone is filled with Authorized from the call at 176.
  auto system = desktop::first_run::remember_permissions(memory, {M::Unmeasured, S::Authorized, false, false});
  EXPECT_EQ(system, (FirstRunPermissions{M::Authorized, S::Authorized, false, false}));
  // System audio is filled with Authorized from the call at 181, and prompted=true passes through.
  auto mic = desktop::first_run::remember_permissions(memory, {M::Denied, S::Unmeasured, false, true});
  EXPECT_EQ(mic, (FirstRunPermissions{M::Denied, S::Authorized, false, true}));
}

// The state carries no manifest path, so the command answers with the unavailable JSON and the
// process-wide observation stays empty.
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

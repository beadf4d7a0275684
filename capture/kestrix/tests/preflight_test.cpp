// The permission preflight of the real program, against a private sound
// server and against no server at all; each answer comes within its bound.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "TapwellCLI/permission_preflight.hpp"
#include "common/testing/pulse_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using capture_common::testing::run_program;

// Exit status, standard output and wall time of one preflight run.
struct Answer {
  int status;
  std::string out;
  std::chrono::milliseconds took;
};

// Runs the real binary in the given mode with PULSE_SERVER pointing at server, giving up after 30
// s, and times the whole run.
Answer preflight(const std::string& mode, const std::string& server) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run_program({TAPWELL_BIN, "--permission-preflight", mode}, {"PULSE_SERVER=" + server}, 30s);
  // EXPECT rather than ASSERT: the ASSERT macros return void and cannot be used in a function that
  // returns an Answer.
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(r->timed_out);
  return {r->exit_code, r->out,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// The system-audio detail every status answer ends with; keys are in alphabetical order, so it
// comes last.
const char* kDetail = "\"system_audio_detail\":\"run request-system-audio; setup uses the real capture helper\"";

TEST(PermissionPreflight, AnswersFromTheSoundServer) {
  MURLO_START_PULSE_DAEMON(pulse);
  const auto status = preflight("status", pulse.server());
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, std::string("{\"action\":\"status\",\"microphone\":\"authorized\",\"schema\":\"pryline\\/1\","
                                    "\"system_audio\":\"unmeasured\",") + kDetail + "}\n");
  const auto mic = preflight("request-microphone", pulse.server());
  // Request-microphone against a server reports the microphone authorized with no prompt shown.
  EXPECT_EQ(mic.out, "{\"action\":\"request-microphone\",\"microphone\":\"authorized\",\"prompted\":false,"
                     "\"schema\":\"pryline\\/1\"}\n");
  const auto system = preflight("request-system-audio", pulse.server());
  EXPECT_EQ(system.status, 0);
  EXPECT_EQ(system.out, "{\"action\":\"request-system-audio\",\"schema\":\"pryline\\/1\",\"system_audio\":\"authorized\"}\n");
}

TEST(PermissionPreflight, AnswersWithinItsBoundWithNoServer) {
  // A socket path under a directory that does not exist, so connecting fails.
  const std::string nowhere = "unix:/nonexistent-murlo-test/pa.sock";
  const auto status = preflight("status", nowhere);
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, std::string("{\"action\":\"status\",\"microphone\":\"unknown\",\"schema\":\"pryline\\/1\","
                                    "\"system_audio\":\"unmeasured\",") + kDetail + "}\n");
  const auto system = preflight("request-system-audio", nowhere);
  EXPECT_EQ(system.status, 0);
  EXPECT_EQ(system.out, "{\"action\":\"request-system-audio\",\"schema\":\"pryline\\/1\",\"system_audio\":\"unavailable\"}\n");
  // Without a server the request must end within the preflight bound, with 5 s allowed for
  // starting the process.
  EXPECT_LT(system.took, tapwell::kPreflightBound + 5s);
}

TEST(PermissionPreflight, RecordsFromAFixedServerAnswer) {
  // Both streams report the same denied access; the microphone's is what request-microphone
  // answers with.
  capture_common::StreamAccess denied{capture_common::AccessState::Denied, 2, "mic", "refused"};
  capture_common::FixedSoundServerAccess access(denied, denied);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_TRUE(tapwell::runPermissionPreflight(tapwell::PermissionPreflightMode::requestMicrophone, access, p[1]));
  ::close(p[1]);
  char buf[512];
  // One read is taken to hold the whole answer, which is a single short line.
  const ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "{\"action\":\"request-microphone\",\"microphone\":\"denied\",\"prompted\":false,\"schema\":\"pryline\\/1\"}\n");
}

}  // namespace

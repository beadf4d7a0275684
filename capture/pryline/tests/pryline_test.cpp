/*
 * Tests pryline::run directly by feeding it fixed sound-server answers through
 * FixedSoundServerAccess, and checks the exact record line, the standard error text and the exit
 * status. It then runs the built program against a private sound server and against a server
 * address where none listens. Expected lines are compared byte for byte, and their keys appear in
 * alphabetical order, so any change to key order or escaping breaks them.
 */
#include <gtest/gtest.h>
#include <pulse/def.h>

#include <chrono>

#include "common/testing/pulse_daemon.hpp"
#include "json.hpp"
#include "pryline.hpp"

namespace {

using capture_common::AccessState;
using capture_common::FixedSoundServerAccess;
using capture_common::StreamAccess;
using capture_common::testing::run_program;
using std::chrono::seconds;

// A granted answer, used for both streams in cases where the answer must not matter, such as
// argument errors.
const StreamAccess kGranted{AccessState::Granted, 0, "dev", ""};

TEST(Pryline, BadArgumentsGiveTheProbeFailedRecordAndExitTwo) {
  const std::string usage =
      R"({"detail":"pryline takes exactly one of: status, request-microphone, request-system-audio",)"
      R"("outcome":"probe-failed","schema":"pryline/1"})"
      "\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The cases cover no words and two words (both give the usage detail), a mode word that differs
  // only in case (modes are case-sensitive), and a word with a quote and a slash: the quote is
  // escaped as \" in the detail while '/' is left as it is.
  const Case cases[] = {
      {{}, usage},
      {{"status", "status"}, usage},
      {{"Status"},
       R"({"detail":"unknown mode Status; expected status, request-microphone, or request-system-audio",)"
       R"("outcome":"probe-failed","schema":"pryline/1"})"
       "\n"},
      {{"a\"b/c"},
       R"({"detail":"unknown mode a\"b/c; expected status, request-microphone, or request-system-audio",)"
       R"("outcome":"probe-failed","schema":"pryline/1"})"
       "\n"},
  };
  const FixedSoundServerAccess access(kGranted, kGranted);
  for (const Case& c : cases) {
    const pryline::Outcome outcome = pryline::run(c.args, access);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, c.line);
    // A probe-failed record is still a record on standard output; standard error stays empty.
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(Pryline, UnencodableModeWordGivesOnlyTheStandardErrorLine) {
  const FixedSoundServerAccess access(kGranted, kGranted);
  // The literal is split because a hex escape absorbs every following hex digit; written as one
  // literal, "\xffatus" would read the 'a' as part of the escape.
  const pryline::Outcome outcome = pryline::run({"st\xff" "atus"}, access);
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.out, "");
  // When the record itself cannot be encoded, nothing reaches standard output, only this fixed
  // line goes to standard error, and the exit status is 2.
  EXPECT_EQ(outcome.err, "pryline could not encode its result\n");
}

TEST(Pryline, RefusedStreamsAreAnswersNotFailures) {
  const StreamAccess refused{AccessState::Denied, PA_ERR_NOENTITY, "", "no such entity"};
  const FixedSoundServerAccess access(refused, refused);
  // Status mode reports the microphone from the access answer, but always leaves system audio
  // unmeasured with a detail pointing to request-system-audio.
  EXPECT_EQ(pryline::run({"status"}, access).out,
            R"({"action":"status","microphone":"denied","schema":"pryline/1","system_audio":"unmeasured",)"
            R"("system_audio_detail":"run request-system-audio; creating a tap is the only check"})"
            "\n");
  const pryline::Outcome system = pryline::run({"request-system-audio"}, access);
  // A refused stream is an answer, so the exit status is 0; the record's status field carries the
  // sound server's error number.
  EXPECT_EQ(system.exit_status, 0);
  EXPECT_EQ(system.out, R"({"action":"request-system-audio","schema":"pryline/1","status":)" +
                            std::to_string(PA_ERR_NOENTITY) + R"(,"system_audio":"unavailable"})" "\n");
}

// The real program against a private sound server, then against none.
TEST(Pryline, ProgramAnswersFromTheSoundServer) {
  MURLO_START_PULSE_DAEMON(pulse);
  struct Case {
    std::string mode;
    std::string line;
  };
  const Case with_server[] = {
      {"status",
       R"({"action":"status","microphone":"authorized","schema":"pryline/1","system_audio":"unmeasured",)"
       R"("system_audio_detail":"run request-system-audio; creating a tap is the only check"})"},
      {"request-microphone",
       R"({"action":"request-microphone","microphone":"authorized","prompted":false,"schema":"pryline/1"})"},
      {"request-system-audio",
       R"({"action":"request-system-audio","schema":"pryline/1","status":0,"system_audio":"authorized"})"},
  };
  for (const Case& c : with_server) {
    // The environment entry points the program at the private daemon. The 30-second bound leaves
    // room beyond the probe's own 10-second server deadline.
    auto result = run_program({PRYLINE_BINARY, c.mode}, {pulse.environment_entry()}, seconds(30));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->exit_code, 0) << c.mode << ": " << result->err;
    EXPECT_EQ(result->out, c.line + "\n");
    EXPECT_EQ(result->err, "");
  }

  const std::string no_server = "PULSE_SERVER=" + pulse.absent_server();
  auto status = run_program({PRYLINE_BINARY, "request-microphone"}, {no_server}, seconds(30));
  ASSERT_TRUE(status) << status.error().detail;
  EXPECT_EQ(status->exit_code, 0);
  // With no server, the microphone state is "unknown", yet this still counts as an answer and
  // exits 0.
  EXPECT_EQ(status->out,
            R"({"action":"request-microphone","microphone":"unknown","prompted":false,"schema":"pryline/1"})"
            "\n");

  auto system = run_program({PRYLINE_BINARY, "request-system-audio"}, {no_server}, seconds(30));
  ASSERT_TRUE(system) << system.error().detail;
  EXPECT_EQ(system->exit_code, 0);
  // The error number depends on how the connection fails, so the record is parsed and the status
  // is only checked to be nonzero.
  auto record = session_core::json::parse_strict(system->out);
  ASSERT_TRUE(record) << system->out;
  EXPECT_EQ((*record)["system_audio"], "unavailable");
  EXPECT_NE((*record)["status"], 0);

  auto usage = run_program({PRYLINE_BINARY}, {}, seconds(30));
  ASSERT_TRUE(usage) << usage.error().detail;
  EXPECT_EQ(usage->exit_code, 2);
  EXPECT_NE(usage->out.find(R"("outcome":"probe-failed")"), std::string::npos);
}

}  // namespace

// The command line grammar, the event line bytes and the run loop's handling
// of descriptors that go away.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TapwellCLI/event_channel.hpp"
#include "TapwellCLI/options.hpp"
#include "TapwellCLI/tapwell_run.hpp"

namespace {

using session_core::json::Json;

// One command line and the detail it must be refused with, or nullptr where it must parse.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  const char* detail;  // nullptr: accepted
};

// The case by its name in test listings (the default prints its bytes,
// pointers included, which differ from build to build).
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class OptionsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OptionsParse, AcceptsOrRefusesWithTheRuleBroken) {
  const auto& c = GetParam();
  auto r = tapwell::Options::parse(c.args);
  // A null detail means the case must parse; the error detail is printed only if it does not.
  if (!c.detail) {
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    return;
  }
  ASSERT_FALSE(r.has_value());
  // Every refusal carries the same code and names no leg; only the detail tells the broken rule
  // apart.
  EXPECT_EQ(r.error().code, "invalid_arguments");
  EXPECT_FALSE(r.error().leg.has_value());
  EXPECT_EQ(r.error().detail, c.detail);
}

const char* kFour = "tapwell accepts exactly four inherited file descriptors";
const char* kOne = "tapwell requires exactly one of the capture-dir and sitting-audio descriptors";

// A sign before a number is accepted (+7, -0), while text after the digits, an empty value, a
// negative number or 2147483648, one past the largest 32-bit int, is refused. Malformed pairs,
// repeats and unknown names share one detail; a missing or doubled capture option, a missing
// descriptor and a reused number each have their own. RepeatedName and UnknownName get the
// four-descriptor detail although no capture option is given, so those checks come first.
INSTANTIATE_TEST_SUITE_P(
    Grammar, OptionsParse,
    ::testing::Values(
        ParseCase{"Valid", {"--capture-dir-fd", "3", "--control-fd", "4", "--event-fd", "+7", "--parent-liveness-fd", "-0"}, nullptr},
        ParseCase{"Empty", {}, kOne},
        ParseCase{"RepeatedName", {"--control-fd", "4", "--control-fd", "5"}, kFour},
        ParseCase{"TrailingGarbage", {"--event-fd", "7x"}, kFour},
        ParseCase{"EmptyValue", {"--event-fd", ""}, kFour},
        ParseCase{"Negative", {"--event-fd", "-1"}, kFour},
        ParseCase{"TooLarge", {"--event-fd", "2147483648"}, kFour},
        ParseCase{"OddCount", {"--capture-dir-fd", "3", "--control-fd"}, kFour},
        ParseCase{"UnknownName", {"--control-fd", "4", "--permission-preflight", "status"}, kFour},
        ParseCase{"BothCaptureOptions",
                  {"--capture-dir-fd", "3", "--sitting-audio-fd", "8", "--control-fd", "4", "--event-fd", "5",
                   "--parent-liveness-fd", "6"},
                  kOne},
        ParseCase{"ThreeOnly", {"--capture-dir-fd", "3", "--control-fd", "4", "--event-fd", "5"},
                  "tapwell requires capture, control, event, and liveness descriptors"},
        ParseCase{"SameNumbers",
                  {"--sitting-audio-fd", "3", "--control-fd", "4", "--event-fd", "4", "--parent-liveness-fd", "6"},
                  "tapwell descriptors must be distinct"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys come out sorted with no spaces, the extra fields merged with event and schema, every slash
// escaped, and the line ended by a newline.
TEST(EventLine, BytesAreCompactSortedWithEscapedSlash) {
  EXPECT_EQ(tapwell::EventWriter::encode("paused", Json::object()),
            "{\"event\":\"paused\",\"schema\":\"capture-event\\/1\"}\n");
  Json extra = Json::object();
  extra["detail"] = "a/b";
  extra["code"] = "invalid_pcm";
  EXPECT_EQ(tapwell::EventWriter::encode("failed", extra),
            "{\"code\":\"invalid_pcm\",\"detail\":\"a\\/b\",\"event\":\"failed\",\"schema\":\"capture-event\\/1\"}\n");
}

TEST(EventLine, WriterRefusesAClosedDescriptor) {
  // 987 is a descriptor the test never opens, so creating a writer on it must fail.
  auto w = tapwell::EventWriter::create(987);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code, "event_channel_unavailable");
}

TEST(TerminalStatus, FirstFixedStatusStays) {
  tapwell::TerminalState t;
  EXPECT_FALSE(t.read().has_value());
  // The second status is dropped: only the first set_once counts.
  t.set_once(2);
  t.set_once(1);
  EXPECT_EQ(t.read(), 2);
}

// A descriptor that becomes invalid reports POLLNVAL forever; the loop must
// take it as end of input and interrupt, not spin.
TEST(RunLoop, InvalidDescriptorCountsAsEndOfInput) {
  int liveness[2];
  ASSERT_EQ(::pipe(liveness), 0);
  std::atomic<int> interrupts{0};
  tapwell::TerminalState terminal;
  tapwell::ControlOperations ops;
  ops.handle_byte = [](std::uint8_t) {};
  ops.interrupt = [&] {
    interrupts++;
    terminal.set_once(1);
  };
  ops.abort = [](kestrix::TapwellFault) {};
  ops.is_terminal = [&] { return terminal.read().has_value(); };
  // 1000 is taken to be unopened in the test process, so polling it reports an invalid descriptor
  // at once.
  const int closed_control = 1000;  // never opened
  // The loop returns the terminal status, here the 1 that interrupt fixes; interrupt must have run
  // once, not once per poll.
  EXPECT_EQ(tapwell::run_control_loop(closed_control, liveness[0], ops, terminal), 1);
  EXPECT_EQ(interrupts.load(), 1);
  ::close(liveness[0]);
  ::close(liveness[1]);
}

TEST(RunLoop, LivenessBytesAreIgnoredAndControlBytesHandledInOrder) {
  int control[2], liveness[2];
  ASSERT_EQ(::pipe(control), 0);
  ASSERT_EQ(::pipe(liveness), 0);
  std::string seen;
  tapwell::TerminalState terminal;
  tapwell::ControlOperations ops;
  ops.handle_byte = [&](std::uint8_t b) {
    seen.push_back(static_cast<char>(b));
    // X fixes status 0, after which is_terminal holds and the loop returns with it.
    if (b == 'X') terminal.set_once(0);
  };
  // Ending through a handled byte must not also go through interrupt.
  ops.interrupt = [] { FAIL() << "a finished recording is not interrupted"; };
  ops.abort = [](kestrix::TapwellFault) {};
  ops.is_terminal = [&] { return terminal.read().has_value(); };
  // A pending byte on the liveness pipe, whose write end stays open, is read and ignored rather
  // than ending the run.
  ASSERT_EQ(::write(liveness[1], "z", 1), 1);
  ASSERT_EQ(::write(control[1], "SPX", 3), 3);
  EXPECT_EQ(tapwell::run_control_loop(control[0], liveness[0], ops, terminal), 0);
  // All three control bytes reach handle_byte in the order written.
  EXPECT_EQ(seen, "SPX");
  for (int fd : {control[0], control[1], liveness[0], liveness[1]}) ::close(fd);
}

}  // namespace

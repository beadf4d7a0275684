/*
 * Checks the session reducer's two state machines against transition tables written out here
 * rather than read from the implementation. The exhaustive tests build a fresh ReducerState for
 * each (from, to) pair and call transition_startup or transition_capture on it. They compare
 * acceptance with the table and require the number of accepted pairs to equal the table's size.
 * Capture transitions read a clock: a timed target state records its milliseconds as whole
 * seconds, and any other target clears the time. Further tests cover the exclusive-operation slot,
 * restore_transcript_ready's narrow preconditions, stored and display names, and the JSON
 * snapshot.
 */
#include "reducer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace session_core::reducer {
namespace {

using C = CaptureState;
using S = StartupState;

// Written out independently of the implementation's tables.
const std::set<std::pair<S, S>> kAllowedStartup = {
    {S::ShellRendered, S::Checking},
    {S::Checking, S::ModelRequired},
    {S::Checking, S::Ready},
    {S::Checking, S::RuntimeMissing},
    {S::Checking, S::ServiceTimeout},
    {S::Checking, S::DiagnosticWritten},
    {S::ModelRequired, S::Retrying},
    {S::Ready, S::DiagnosticWritten},
    {S::Ready, S::Retrying},
    {S::RuntimeMissing, S::Retrying},
    {S::ServiceTimeout, S::Retrying},
    {S::DiagnosticWritten, S::Retrying},
    {S::Retrying, S::ModelRequired},
    {S::Retrying, S::Ready},
    {S::Retrying, S::RuntimeMissing},
    {S::Retrying, S::ServiceTimeout},
    {S::Retrying, S::DiagnosticWritten},
    {S::Retrying, S::ReinstallRequired},
};

// Every pair not listed, including each self-transition such as Idle to Idle, must be refused.
// Failure states have a retry edge: TranscriptionFailed back to Transcribing, SummaryFailed back
// to Summarizing.
const std::set<std::pair<C, C>> kAllowedCapture = {
    {C::Idle, C::Arming},
    {C::Arming, C::Recording},
    {C::Arming, C::RecoveredInterrupted},
    {C::Recording, C::Paused},
    {C::Recording, C::Stopping},
    {C::Recording, C::RecoveredInterrupted},
    {C::Paused, C::Recording},
    {C::Paused, C::Stopping},
    {C::Paused, C::RecoveredInterrupted},
    {C::Stopping, C::Captured},
    {C::Stopping, C::RecoveredInterrupted},
    {C::Captured, C::Idle},
    {C::Captured, C::Transcribing},
    {C::Transcribing, C::TranscriptReady},
    {C::Transcribing, C::Summarizing},
    {C::Transcribing, C::TranscriptionFailed},
    {C::TranscriptReady, C::Idle},
    {C::Summarizing, C::Ready},
    {C::Summarizing, C::SummaryFailed},
    {C::Ready, C::Idle},
    {C::TranscriptionFailed, C::Idle},
    {C::TranscriptionFailed, C::Transcribing},
    {C::SummaryFailed, C::Summarizing},
    {C::RecoveredInterrupted, C::Idle},
};

// Capture fields are set to non-default values before each call, so the checks prove that a
// startup transition, accepted or refused, leaves the capture state and its timestamp as they
// were.
TEST(StartupTransitions, EveryPairIsAcceptedExactlyWhenListed) {
  int accepted = 0;
  // The static_cast walk relies on the enum values running contiguously from 0 to
  // kStartupStateCount - 1.
  for (int f = 0; f < kStartupStateCount; ++f) {
    for (int t = 0; t < kStartupStateCount; ++t) {
      const auto from = static_cast<S>(f);
      const auto to = static_cast<S>(t);
      ReducerState state;
      state.startup = from;
      state.capture = C::Recording;
      state.capture_state_started_at_epoch_seconds = 77;
      // The result carries a value on success and error() on refusal; the checks below read one or
      // the other depending on the table.
      auto result = state.transition_startup(to);
      const bool allowed = kAllowedStartup.contains({from, to});
      // Labels any failing expectation with the pair being tried, e.g. "Checking -> Ready".
      SCOPED_TRACE(std::string(display_name(from)) + " -> " + std::string(display_name(to)));
      EXPECT_EQ(result.has_value(), allowed);
      // The slot must be free again after the call, whether or not the transition was accepted.
      EXPECT_FALSE(state.exclusive_operation.has_value());
      EXPECT_EQ(state.capture, C::Recording);
      EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 77u);
      if (allowed) {
        ++accepted;
        EXPECT_EQ(state.startup, to);
      } else {
        EXPECT_EQ(state.startup, from);
        // A refused transition leaves startup unchanged, and its error equals the factory value
        // built from the same pair.
        EXPECT_EQ(result.error(), ReducerError::invalid_startup(from, to));
        EXPECT_EQ(result.error().message(), "invalid startup transition from " +
                                                std::string(display_name(from)) + " to " +
                                                std::string(display_name(to)));
      }
    }
  }
  // The loop tries each pair exactly once, so equality with the set's size shows that the accepted
  // pairs and the listed pairs coincide.
  EXPECT_EQ(accepted, static_cast<int>(kAllowedStartup.size()));
}

TEST(CaptureTransitions, EveryPairIsAcceptedExactlyWhenListed) {
  // 1'700'000'123'456 ms must become 1'700'000'123 seconds on timed targets, dropping the 456 ms.
  clock::FixedClock clock(1'700'000'123'456);
  int accepted = 0;
  for (int f = 0; f < kCaptureStateCount; ++f) {
    for (int t = 0; t < kCaptureStateCount; ++t) {
      const auto from = static_cast<C>(f);
      const auto to = static_cast<C>(t);
      ReducerState state;
      state.startup = S::Ready;
      state.capture = from;
      // The stale value 5 shows whether a refused transition touched the timestamp.
      state.capture_state_started_at_epoch_seconds = 5;
      auto result = state.transition_capture(to, clock);
      const bool allowed = kAllowedCapture.contains({from, to});
      SCOPED_TRACE(std::string(display_name(from)) + " -> " + std::string(display_name(to)));
      EXPECT_EQ(result.has_value(), allowed);
      EXPECT_FALSE(state.exclusive_operation.has_value());
      EXPECT_EQ(state.startup, S::Ready);
      if (allowed) {
        ++accepted;
        EXPECT_EQ(state.capture, to);
        // An untimed target clears the time even when the previous state was timed.
        if (is_timed(to)) {
          EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 1'700'000'123u);
        } else {
          EXPECT_FALSE(state.capture_state_started_at_epoch_seconds.has_value());
        }
      } else {
        EXPECT_EQ(state.capture, from);
        EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 5u);
        EXPECT_EQ(result.error().message(), "invalid capture transition from " +
                                                std::string(display_name(from)) + " to " +
                                                std::string(display_name(to)));
      }
    }
  }
  EXPECT_EQ(accepted, static_cast<int>(kAllowedCapture.size()));
}

// The timed set is written independently of is_timed. Stored names are lowercase and hyphenated,
// e.g. "transcript-ready", while display names keep the enum spelling, e.g. "TranscriptReady".
TEST(CaptureTransitions, NamesAndTimedStates) {
  const std::set<C> timed = {C::Arming,   C::Recording,    C::Paused,     C::Stopping,
                             C::Captured, C::Transcribing, C::Summarizing};
  for (int i = 0; i < kCaptureStateCount; ++i) {
    EXPECT_EQ(is_timed(static_cast<C>(i)), timed.contains(static_cast<C>(i)));
  }
  EXPECT_EQ(stored_name(C::TranscriptReady), "transcript-ready");
  EXPECT_EQ(display_name(C::TranscriptReady), "TranscriptReady");
  EXPECT_EQ(stored_name(C::RecoveredInterrupted), "recovered-interrupted");
  EXPECT_EQ(stored_name(S::ShellRendered), "shell-rendered");
  EXPECT_EQ(stored_name(S::DiagnosticWritten), "diagnostic-written");
  EXPECT_EQ(stored_name(S::ReinstallRequired), "reinstall-required");
  // The message factories format any pair, even ones that no table ever allows.
  EXPECT_EQ(ReducerError::invalid_capture(C::Idle, C::Idle).message(),
            "invalid capture transition from Idle to Idle");
  EXPECT_EQ(ReducerError::invalid_startup(S::Retrying, S::Checking).message(),
            "invalid startup transition from Retrying to Checking");
}

// Each entry into a timed state reads the clock anew. For example, 2000'500 ms gives 2000, so the
// half second is dropped rather than rounded up. Entering Idle then empties the optional.
TEST(CaptureTransitions, TimeIsTakenAnewAndClearedOnUntimedStates) {
  clock::FixedClock clock(1000'000);
  ReducerState state;
  ASSERT_TRUE(state.transition_capture(C::Arming, clock));
  EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 1000u);
  clock.set_unix_ms(2000'500);
  ASSERT_TRUE(state.transition_capture(C::Recording, clock));
  EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 2000u);
  clock.set_unix_ms(3000'000);
  ASSERT_TRUE(state.transition_capture(C::Paused, clock));
  EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 3000u);
  clock.set_unix_ms(4000'000);
  ASSERT_TRUE(state.transition_capture(C::Recording, clock));
  EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 4000u);
  // The clock is not moved here, so Stopping takes 4000 like the Recording before it. The next
  // step sets 5000 for Captured.
  ASSERT_TRUE(state.transition_capture(C::Stopping, clock));
  clock.set_unix_ms(5000'000);
  ASSERT_TRUE(state.transition_capture(C::Captured, clock));
  EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 5000u);
  ASSERT_TRUE(state.transition_capture(C::Idle, clock));
  EXPECT_FALSE(state.capture_state_started_at_epoch_seconds.has_value());

  // A stale time of 9 carried into RecoveredInterrupted, which is untimed, must be cleared.
  ReducerState interrupted;
  interrupted.capture = C::Stopping;
  interrupted.capture_state_started_at_epoch_seconds = 9;
  ASSERT_TRUE(interrupted.transition_capture(C::RecoveredInterrupted, clock));
  EXPECT_FALSE(interrupted.capture_state_started_at_epoch_seconds.has_value());
}

TEST(CaptureTransitions, ClockBeforeTheEpochRecordsZero) {
  // The clock is one day before the epoch; the recorded seconds are expected to be 0 rather than a
  // wrapped unsigned value.
  clock::FixedClock clock(-86'400'000);
  ReducerState state;
  ASSERT_TRUE(state.transition_capture(C::Arming, clock));
  EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 0u);
}

// For each holder the slot is filled before any call. Both transitions fail with
// ExclusiveOperationActive and the holder stays in place. Under the held slot,
// restore_transcript_ready instead reports an invalid capture transition from Idle to
// TranscriptReady, although Checking with Idle is accepted once the slot is free.
TEST(ExclusiveSlot, HeldSlotRefusesBothTransitionsAndStaysHeld) {
  clock::FixedClock clock(1'000);
  for (auto holder : {ExclusiveOperation::StartupTransition, ExclusiveOperation::CaptureTransition}) {
    ReducerState state;
    state.startup = S::Checking;
    state.exclusive_operation = holder;

    auto startup = state.transition_startup(S::Ready);
    ASSERT_FALSE(startup);
    EXPECT_EQ(startup.error().kind, ReducerError::Kind::ExclusiveOperationActive);
    EXPECT_EQ(startup.error().message(), "another exclusive operation is already active");
    EXPECT_EQ(state.startup, S::Checking);
    EXPECT_EQ(state.exclusive_operation, holder);

    auto capture = state.transition_capture(C::Arming, clock);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().message(), "another exclusive operation is already active");
    EXPECT_EQ(state.capture, C::Idle);
    EXPECT_FALSE(state.capture_state_started_at_epoch_seconds.has_value());
    EXPECT_EQ(state.exclusive_operation, holder);

    auto restore = state.restore_transcript_ready();
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error(), ReducerError::invalid_capture(C::Idle, C::TranscriptReady));
    EXPECT_EQ(state.capture, C::Idle);
    EXPECT_EQ(state.exclusive_operation, holder);
  }
}

// Acceptance needs startup Checking with capture Idle, or startup Retrying with capture Idle or
// TranscriptReady. Every other combination in the table is refused.
TEST(RestoreTranscriptReady, AcceptedOnlyDuringStartupFromIdleOrAfterARetry) {
  struct Case {
    S startup;
    C capture;
    bool accepted;
  };
  const Case cases[] = {
      {S::Checking, C::Idle, true},
      {S::Retrying, C::Idle, true},
      {S::Retrying, C::TranscriptReady, true},
      {S::Checking, C::TranscriptReady, false},
      {S::Ready, C::Idle, false},
      {S::ShellRendered, C::Idle, false},
      {S::Checking, C::Recording, false},
      {S::Retrying, C::Captured, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(display_name(c.startup)) + "/" + std::string(display_name(c.capture)));
    ReducerState state;
    state.startup = c.startup;
    state.capture = c.capture;
    // The value 42 must survive in every case: restore changes only the capture field and never
    // stamps a time.
    state.capture_state_started_at_epoch_seconds = 42;
    auto result = state.restore_transcript_ready();
    EXPECT_EQ(result.has_value(), c.accepted);
    EXPECT_EQ(state.capture_state_started_at_epoch_seconds, 42u);
    EXPECT_FALSE(state.exclusive_operation.has_value());
    if (c.accepted) {
      EXPECT_EQ(state.capture, C::TranscriptReady);
    } else {
      EXPECT_EQ(state.capture, c.capture);
      // The error always names TranscriptReady as the target, whatever the current capture state
      // is.
      EXPECT_EQ(result.error().message(), "invalid capture transition from " +
                                              std::string(display_name(c.capture)) +
                                              " to TranscriptReady");
    }
  }
}

// A default state serializes with the stored names and a JSON null for the missing timestamp. The
// dump's key order is startup, capture, then the timestamp.
TEST(ReducerSnapshot, UsesStoredNames) {
  ReducerState state;
  EXPECT_EQ(state.snapshot_json().dump(),
            R"({"startup":"shell-rendered","capture":"idle","capture_state_started_at_epoch_seconds":null})");
  state.startup = S::ModelRequired;
  state.capture = C::TranscriptReady;
  state.capture_state_started_at_epoch_seconds = 12;
  EXPECT_EQ(state.snapshot_json().dump(),
            R"({"startup":"model-required","capture":"transcript-ready","capture_state_started_at_epoch_seconds":12})");
}

}  // namespace
}  // namespace session_core::reducer

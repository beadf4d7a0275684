/*
 * Checks that application start-up resets the voice-profile preview to the evaluation of no
 * recorded evidence, both on the first start and when the retry_startup command reruns start-up.
 * expect_initial locks the shared profile and requires the unavailable state, two shortfalls in
 * fixed order and the no-sessions headline.
 */
#include "voice_profile.hpp"

#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace eg = session_core::enrollment_guidance;
using namespace std::chrono_literals;

constexpr std::string_view kNoSessionsHeadline =
    "0 of 2 voice sessions recorded. A setting tuned on one session alone cannot be trusted, so the app needs both "
    "before it offers one.";

void expect_initial(desktop::ApplicationState& state) {
  auto profile = state.preview_profile.lock();
  ASSERT_TRUE(profile.has_value());
  const auto& p = **profile;
  EXPECT_EQ(p.state, "unavailable");
  EXPECT_EQ(p.guidance.status, eg::EnrollmentStatus::NoSessions);
  ASSERT_EQ(p.guidance.shortfalls.size(), 2u);
  EXPECT_EQ(p.guidance.shortfalls[0].kind, eg::ShortfallKind::TooFewSessions);
  EXPECT_EQ(p.guidance.shortfalls[1].kind, eg::ShortfallKind::ComparisonMissing);
  EXPECT_EQ(p.guidance.headline, kNoSessionsHeadline);
}

TEST(VoiceProfile, EveryStartUpResetsItToTheEvaluationOfEmptyEvidence) {
  desktop_test_support::ScratchDir scratch(fs::temp_directory_path() / "murlo-voice-profile");
  // No packaged resources: start-up ends at the runtime check, after its
  // first phase has reset the profile.
  desktop_test_support::DesktopApp app(scratch.path() / "data", scratch.path() / "no-resources", 60s);
  expect_initial(app.state);

  // Each run first marks the profile ready, so passing the check afterwards proves that this
  // start-up run reset it.
  for (int run = 0; run < 2; ++run) {
    {
      auto profile = app.state.preview_profile.lock();
      ASSERT_TRUE(profile.has_value());
      (*profile)->state = "ready";
      (*profile)->guidance = eg::EnrollmentGuidance{};
      (*profile)->guidance.status = eg::EnrollmentStatus::Ready;
    }
    if (run == 0) {
      app.start();
    } else {
      // The retry command runs the same sequence again.
      auto [ok, reply] = app.call("retry_startup");
      ASSERT_TRUE(ok) << reply.dump();
      // Start-up continues after the command replies; waiting lets it finish before the profile is
      // checked.
      app.wait_for_rest();
    }
    expect_initial(app.state);
  }
}

}  // namespace

/*
 * Tests evaluate_enrollment_evidence. It turns voice-session and comparison-speech evidence, plus
 * an optional expected analyzer version, into ordered shortfalls, a status, a headline, notices,
 * advisories and running totals. The helpers build records that pass by default: version kV, 20
 * segments and 60 seconds. Each case can then change one field and read back which shortfall kinds
 * appear and in what order. A missing capture time, an unpermitted source or mixed analyzer
 * versions each give status Blocked. In the cases shown, the headline speaks to the first
 * shortfall.
 */
#include "enrollment_guidance.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace eg = session_core::enrollment_guidance;
using K = eg::ShortfallKind;
using eg::EnrollmentStatus;

// The analyzer version stamped on every helper-built record, and usually passed as the expected
// version.
const std::string kV = "analyzer-1";

// Defaults to 20 judgeable segments, enough to clear every segment check below.
eg::VoiceSessionEvidence session(std::uint64_t at, std::string id, std::uint32_t segments = 20) {
  return {at, std::move(id), kV, segments};
}
// Defaults to 60 seconds and 20 segments, exactly the comparison amounts the later tests treat as
// enough.
eg::ComparisonSpeechEvidence comparison(std::string label, std::string id, double seconds = 60.0,
                                        std::uint32_t segments = 20) {
  return {std::move(label), std::move(id), kV, seconds, segments};
}
// Two good sessions, a day apart.
eg::EnrollmentEvidence good_sessions() { return {{session(0, "a"), session(86400, "b")}, {}}; }

// Keeps only the kinds, in the order the evaluator emits them.
std::vector<K> kinds(const eg::EnrollmentGuidance& g) {
  std::vector<K> out;
  for (const auto& s : g.shortfalls) out.push_back(s.kind);
  return out;
}

TEST(EnrollmentGuidance, EmptyEvidenceNeedsSessionsAndComparison) {
  // With no sessions, no comparison and no expected version, sessions count as 0 against 2
  // required.
  const auto g = eg::evaluate_enrollment_evidence({}, std::nullopt);
  EXPECT_EQ(kinds(g), (std::vector<K>{K::TooFewSessions, K::ComparisonMissing}));
  EXPECT_EQ(g.shortfalls[0].value, 0u);
  EXPECT_EQ(g.shortfalls[0].required, 2u);
  EXPECT_EQ(g.status, EnrollmentStatus::NoSessions);
  EXPECT_EQ(g.headline, "0 of 2 voice sessions recorded. A setting tuned on one session alone cannot be trusted, so "
                        "the app needs both before it offers one.");
  EXPECT_EQ(g.notices[0], "Voice sessions are recorded by you, on this Mac. This build cannot record one yet.");
  EXPECT_EQ(g.notices[2],
            "Completing these steps does not approve a profile: the app runs its own final check again before "
            "anything is stored.");
  EXPECT_TRUE(g.advisories.empty());
}

TEST(EnrollmentGuidance, SessionSpacing) {
  struct Case {
    std::vector<std::uint64_t> times;
    std::optional<std::uint32_t> minutes;  // the SessionsTooClose value, if any
  };
  // Gaps are floored to whole minutes: 3599 s gives 59, and exactly 3600 s is far enough. Times
  // 7300, 0, 7200 sort into gaps of 7200 s and 100 s, giving 1 minute. Times 0, 10, 20 report
  // their first pair, 0 minutes.
  const std::vector<Case> cases = {
      {{0, 3599}, 59u},
      {{0, 3600}, std::nullopt},
      {{7300, 0, 7200}, 1u},  // sorted first; only the first close pair counts
      {{0, 10, 20}, 0u},
  };
  for (const auto& c : cases) {
    eg::EnrollmentEvidence e;
    for (std::size_t i = 0; i < c.times.size(); ++i) e.voice_sessions.push_back(session(c.times[i], std::to_string(i)));
    // A permitted comparison and a matching version leave spacing as the only possible shortfall.
    e.comparison_speech.push_back(comparison("consenting-person", "x"));
    const auto g = eg::evaluate_enrollment_evidence(e, kV);
    const auto found = kinds(g);
    const auto close = std::count(found.begin(), found.end(), K::SessionsTooClose);
    if (!c.minutes) {
      EXPECT_EQ(close, 0) << c.times.size();
      EXPECT_EQ(g.status, EnrollmentStatus::Ready);
      continue;
    }
    ASSERT_EQ(kinds(g), std::vector<K>{K::SessionsTooClose});
    EXPECT_EQ(g.shortfalls[0].value, *c.minutes);
    EXPECT_EQ(g.status, EnrollmentStatus::SessionsIncomplete);
  }
  // There is no comparison here, yet the headline speaks to the spacing shortfall, which comes
  // first.
  const auto g = eg::evaluate_enrollment_evidence({{session(0, "a"), session(3599, "b")}, {}}, std::nullopt);
  EXPECT_EQ(g.headline, "Two voice sessions were recorded 59 minutes apart. Return at least 60 minutes after the "
                        "first one \u2014 a different day is ideal \u2014 and record again.");
}

TEST(EnrollmentGuidance, MissingCaptureTimeSkipsSpacingAndBlocks) {
  // With one capture time missing, the 10-second gap is not reported. The missing time alone
  // blocks.
  eg::EnrollmentEvidence e{{session(0, "a"), session(10, "b")}, {comparison("public-or-licensed", "x")}};
  e.voice_sessions[1].captured_at_epoch_seconds.reset();
  const auto g = eg::evaluate_enrollment_evidence(e, kV);
  EXPECT_EQ(kinds(g), std::vector<K>{K::CaptureTimeMissing});
  EXPECT_EQ(g.status, EnrollmentStatus::Blocked);
}

TEST(EnrollmentGuidance, SegmentCounts) {
  auto thin = good_sessions();
  // 3 is below the per-session minimum of 4. The advisory's first value matches the segment total,
  // 3 + 20 = 23.
  thin.voice_sessions[0].judgeable_segments = 3;
  thin.comparison_speech.push_back(comparison("consenting-person", "x"));
  auto g = eg::evaluate_enrollment_evidence(thin, kV);
  ASSERT_EQ(kinds(g), std::vector<K>{K::SessionTooThin});
  EXPECT_EQ(g.shortfalls[0].value, 3u);
  EXPECT_EQ(g.shortfalls[0].required, 4u);
  EXPECT_EQ(g.advisories, (std::vector<eg::EnrollmentAdvisory>{{23, 30}}));

  auto few = good_sessions();
  // Each session clears 4, but the total 4 + 5 = 9 still gives TooFewSegments with value 9. The
  // missing comparison adds ComparisonMissing.
  few.voice_sessions[0].judgeable_segments = 4;
  few.voice_sessions[1].judgeable_segments = 5;
  g = eg::evaluate_enrollment_evidence(few, kV);
  EXPECT_EQ(kinds(g), (std::vector<K>{K::TooFewSegments, K::ComparisonMissing}));
  EXPECT_EQ(g.shortfalls[0].value, 9u);
  EXPECT_TRUE(g.advisories.empty());
  EXPECT_EQ(g.status, EnrollmentStatus::SessionsIncomplete);

  auto huge = good_sessions();
  // Adding 20 to the 32-bit maximum would wrap, so the total saturates at the maximum instead.
  huge.voice_sessions[0].judgeable_segments = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(eg::evaluate_enrollment_evidence(huge, kV).session_segments, std::numeric_limits<std::uint32_t>::max());
}

TEST(EnrollmentGuidance, ComparisonSourcesAndDuplicates) {
  auto e = good_sessions();
  // "private-call" is not a permitted label, and the second record with id "c" is reported as a
  // duplicate.
  e.comparison_speech = {comparison("private-call", "p"), comparison("consenting-person", "c"),
                         comparison("consenting-person", "c")};
  const auto g = eg::evaluate_enrollment_evidence(e, kV);
  EXPECT_EQ(kinds(g), (std::vector<K>{K::ComparisonNotPermitted, K::DuplicateComparison}));
  EXPECT_EQ(g.status, EnrollmentStatus::Blocked);
  EXPECT_EQ(g.headline, "A comparison recording is labelled \"private-call\", which is not a permitted source. Use "
                        "public-domain or licensed playback, or a person who knowingly consents. Do not use a "
                        "private conversation, an unaware bystander, or unlicensed program audio.");
  // Only the one counted recording adds up.
  EXPECT_EQ(g.comparison_seconds, 60.0);
  EXPECT_EQ(g.comparison_segments, 20u);
  // sentence() escapes the label's quotes and newline when quoting it back.
  eg::EnrollmentShortfall odd;
  odd.kind = K::ComparisonNotPermitted;
  odd.text = "say \"hi\"\n";
  EXPECT_NE(odd.sentence().find(R"(labelled "say \"hi\"\n", which)"), std::string::npos) << odd.sentence();
}

TEST(EnrollmentGuidance, ComparisonAmountsAndBlockingOrder) {
  auto e = good_sessions();
  // 59.6 seconds prints as 60 in the headline yet still counts as too short, and 19 segments
  // misses the required 20.
  e.comparison_speech = {comparison("consenting-person", "c", 59.6, 19)};
  auto g = eg::evaluate_enrollment_evidence(e, kV);
  EXPECT_EQ(kinds(g), (std::vector<K>{K::ComparisonTooShort, K::ComparisonTooFewSegments}));
  EXPECT_EQ(g.status, EnrollmentStatus::ComparisonNeeded);
  EXPECT_EQ(g.headline, "60 of 60 seconds of judgeable comparison speech. Supply more permitted speech that is not you.");
  EXPECT_EQ(g.shortfalls[1].sentence(),
            "19 of 20 comparison speech segments. One long passage cannot stand in for a spread of separate ones.");

  // Seconds that are not a number never make up for missing speech.
  e.comparison_speech = {comparison("consenting-person", "c", std::nan(""), 20)};
  EXPECT_EQ(kinds(eg::evaluate_enrollment_evidence(e, kV)), std::vector<K>{K::ComparisonTooShort});

  // A blocking shortfall found later moves to the front; the rest keep their order.
  auto mixed = good_sessions();
  // Three faults at once: a 1-segment session, 10 seconds of comparison, and a comparison from a
  // different analyzer version.
  mixed.voice_sessions[1].judgeable_segments = 1;
  mixed.comparison_speech = {comparison("consenting-person", "c", 10.0, 20)};
  mixed.comparison_speech[0].analyzer_version = "analyzer-2";
  g = eg::evaluate_enrollment_evidence(mixed, kV);
  EXPECT_EQ(kinds(g), (std::vector<K>{K::MixedAnalyzerVersions, K::SessionTooThin, K::ComparisonTooShort}));
  EXPECT_EQ(g.status, EnrollmentStatus::Blocked);
}

TEST(EnrollmentGuidance, AnalyzerVersions) {
  auto e = good_sessions();
  e.comparison_speech = {comparison("public-or-licensed", "c")};
  EXPECT_EQ(eg::evaluate_enrollment_evidence(e, kV).status, EnrollmentStatus::Ready);
  // A single version that differs from the expected one is a mismatch, not a mix.
  EXPECT_EQ(kinds(eg::evaluate_enrollment_evidence(e, std::string("analyzer-9"))),
            std::vector<K>{K::AnalyzerVersionMismatch});
  e.comparison_speech[0].analyzer_version = "analyzer-2";
  // With no expected version, records whose versions disagree among themselves still block.
  const auto g = eg::evaluate_enrollment_evidence(e, std::nullopt);
  EXPECT_EQ(kinds(g), std::vector<K>{K::MixedAnalyzerVersions});
  EXPECT_EQ(g.status, EnrollmentStatus::Blocked);

  // Material not prepared yet: counted, one sentence for both kinds.
  auto pending = good_sessions();
  // Clearing analyzer_version marks a record as not yet prepared. A single shortfall covers both
  // records, and the headline adds the two pending counts.
  pending.voice_sessions[0].analyzer_version.reset();
  pending.comparison_speech = {comparison("public-or-licensed", "c")};
  pending.comparison_speech[0].analyzer_version.reset();
  const auto p = eg::evaluate_enrollment_evidence(pending, kV);
  EXPECT_EQ(kinds(p), std::vector<K>{K::MaterialPending});
  EXPECT_EQ(p.sessions_pending, 1u);
  EXPECT_EQ(p.comparisons_pending, 1u);
  EXPECT_EQ(p.status, EnrollmentStatus::SessionsIncomplete);
  EXPECT_EQ(p.headline, "2 recording(s) are stored whole, waiting for their private voice material to be prepared. "
                        "Nothing more to record for them; they do not count until that completes.");
}

TEST(EnrollmentGuidance, OneAndDuplicateSessions) {
  eg::EnrollmentEvidence one{{session(0, "a")}, {comparison("consenting-person", "c")}};
  auto g = eg::evaluate_enrollment_evidence(one, kV);
  EXPECT_EQ(kinds(g), std::vector<K>{K::TooFewSessions});
  EXPECT_EQ(g.status, EnrollmentStatus::OneSession);

  // Three sessions share id "a". Each repeat after the first is reported, two in all, with the id
  // carried in text.
  eg::EnrollmentEvidence twice{{session(0, "a"), session(7200, "a"), session(14400, "a")}, {}};
  g = eg::evaluate_enrollment_evidence(twice, kV);
  EXPECT_EQ(kinds(g), (std::vector<K>{K::DuplicateSession, K::DuplicateSession, K::ComparisonMissing}));
  EXPECT_EQ(g.shortfalls[0].text, "a");
}

}  // namespace

/*
 * Checks parse_transcript_projection_with, which turns stored transcript bytes plus an optional
 * set of restored turn indices into the page's turns and warning texts, or refuses them with an
 * error text. Tests start from the shared sample transcript, edit it as JSON, compact it and parse
 * it; the tables pin the size limits, key and type rules, the speaker rules under "channel" and
 * "none" attribution, and the exact wording and order of the warnings. Turn 2 of the sample is
 * withheld, so nearly every expected warning list carries the one-segment withheld warning.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcript_document.hpp"
#include "transcripts_fixture.hpp"

namespace {

using namespace transcripts_test;
using desktop::parse_transcript_projection_with;
using desktop::RestoredTurnIndices;

// The persistent-voice warning is this lead, then an optional sentence of detail, then
// kPersistentTail.
constexpr std::string_view kPersistentLead =
    "The withheld speech keeps returning as one voice, which is what it looks like when someone next "
    "to you is being removed from this record.";
constexpr std::string_view kPersistentTail = " Restore any turn that should be here — this meeting cannot be re-run.";
constexpr std::string_view kNoLabels = "Speaker labels are unavailable because the channel split could not be trusted.";
constexpr std::string_view kThreshold =
    "The voice check's threshold was measured on your enrolment recordings, not on meeting audio.";

// The count is the number of withheld turns; the sample yields a count of 1.
std::string withheld_warning(int count) {
  return "The voice check withheld " + std::to_string(count) +
         " microphone segment(s); review the retained capture if words appear missing.";
}

// Compacts the document first, because the reader works on bytes rather than on a parsed value.
auto project(const Json& doc, std::optional<RestoredTurnIndices> restored = std::nullopt) {
  return parse_transcript_projection_with(compact(doc), restored);
}

// Copies one turn n times to probe the limit on the number of turns.
Json turns_of(std::size_t n, Json each) {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(each);
  return list;
}

// Turns keep their stored order; the withheld turn 2 loses its text and both speakers yet keeps
// its source index and its 4 to 6 time span.
TEST(TranscriptProjection, PresentsTurnsInStoredOrderWithWithheldOnesEmpty) {
  auto projection = project(sample_transcript());
  ASSERT_TRUE(projection) << projection.error();
  ASSERT_EQ(projection->turns.size(), 4u);
  const auto& t = projection->turns;
  EXPECT_EQ(t[0].text, "hello there");
  EXPECT_EQ(t[0].source_speaker, "Me");
  EXPECT_EQ(t[0].speaker, "Me");
  EXPECT_FALSE(t[0].withheld);
  EXPECT_EQ(t[1].source_speaker, "Them");
  EXPECT_TRUE(t[2].withheld);
  EXPECT_EQ(t[2].text, "");
  EXPECT_EQ(t[2].source_speaker, std::nullopt);
  EXPECT_EQ(t[2].speaker, std::nullopt);
  EXPECT_EQ(t[2].source_turn_index, 2u);
  EXPECT_EQ(t[2].start, 4);
  EXPECT_EQ(t[2].end, 6);
  EXPECT_EQ(projection->warnings, std::vector<std::string>{withheld_warning(1)});
}

TEST(TranscriptProjection, PageFormHasTheSevenKeysInOrderAndNoEnd) {
  auto projection = project(sample_transcript());
  ASSERT_TRUE(projection);
  // The page form of a turn carries seven keys in a fixed order with no end time, and writes start
  // as 2.0; the page itself holds only turns and warnings.
  EXPECT_EQ(compact(projection->turns[1].to_json()),
            R"({"sourceTurnIndex":1,"sourceSpeaker":"Them","speaker":"Them","speakerCorrected":false,)"
            R"("start":2.0,"text":"hi","withheld":false})");
  const Json page = projection->to_json();
  EXPECT_EQ(page.size(), 2u);
  EXPECT_EQ(page["turns"].size(), 4u);
  EXPECT_EQ(page["warnings"][0], withheld_warning(1));
}

// Under "none" even a named speaker such as "Alice" is hidden, and the no-labels warning comes
// first, appearing even when there are no turns at all.
TEST(TranscriptProjection, AttributionNoneHidesEverySpeakerAndWarns) {
  Json turns = Json::array();
  turns.push_back(turn(0, 1, "Alice", "one"));
  turns.push_back(turn(1, 2, std::nullopt, "two", true));
  auto projection = project(transcript(turns, "none"));
  ASSERT_TRUE(projection) << projection.error();
  EXPECT_EQ(projection->turns[0].source_speaker, std::nullopt);
  EXPECT_EQ(projection->turns[0].speaker, std::nullopt);
  EXPECT_TRUE(projection->turns[1].withheld);
  EXPECT_EQ(projection->warnings, (std::vector<std::string>{std::string(kNoLabels), withheld_warning(1)}));

  auto empty = project(transcript(Json::array(), "none"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->turns.empty());
  EXPECT_EQ(empty->warnings, std::vector<std::string>{std::string(kNoLabels)});
}

// The document rules, one row per case: the edit applied to the sample, and
// the failure text expected (empty for acceptance).
struct DocumentCase {
  const char* name;
  std::function<void(Json&)> edit;
  // Compared with starts_with, so reader texts that append detail after the prefix still match.
  std::string expected_error;  // "" = accepted; a prefix for reader texts
};

// The size limits are inclusive: 20000 turns, 100000 bytes of text and 256 bytes of speaker pass,
// one more fails. Document-level breaks give the schema text, while per-turn breaks give the turn
// text.
TEST(TranscriptProjection, DocumentRulesTable) {
  const std::string schema = "transcript presentation schema is invalid";
  const std::string invalid = "transcript turn is invalid";
  const std::vector<DocumentCase> cases = {
      {"20000 turns pass", [](Json& d) { d["turns"] = turns_of(20000, turn(0, 1, "Me", "x")); }, ""},
      {"20001 turns fail", [](Json& d) { d["turns"] = turns_of(20001, turn(0, 1, "Me", "x")); }, schema},
      {"text of 100000 bytes passes",
       [](Json& d) { d["turns"][0]["text"] = std::string(100000, 'a'); }, ""},
      {"text of 100001 bytes fails",
       [](Json& d) { d["turns"][0]["text"] = std::string(100001, 'a'); }, invalid},
      {"speaker of 256 bytes passes under none",
       [](Json& d) {
         // With "none" attribution only the speaker's length is checked; under "channel" the
         // speaker must be exactly "Me" or "Them", or absent.
         d["attribution"] = "none";
         d["turns"][0]["speaker"] = std::string(256, 's');
       },
       ""},
      {"speaker of 257 bytes fails under none",
       [](Json& d) {
         d["attribution"] = "none";
         d["turns"][0]["speaker"] = std::string(257, 's');
       },
       invalid},
      {"speaker of 257 bytes fails under channel",
       [](Json& d) { d["turns"][0]["speaker"] = std::string(257, 's'); }, invalid},
      {"lower-case me fails under channel", [](Json& d) { d["turns"][0]["speaker"] = "me"; }, invalid},
      {"a turn without speaker passes under channel", [](Json& d) { d["turns"][0].erase("speaker"); }, ""},
      {"gated false with a gate reason fails",
       [](Json& d) {
         // Gate fields require gated to be true, but null gate fields count as absent and pass.
         d["turns"][0]["gated"] = false;
         d["turns"][0]["gate_reason"] = "x";
       },
       invalid},
      {"gate score without gated fails", [](Json& d) { d["turns"][1]["gate_score"] = 0.5; }, invalid},
      {"null gate fields without gated pass",
       [](Json& d) {
         d["turns"][1]["gate_score"] = nullptr;
         d["turns"][1]["gate_reason"] = nullptr;
         d["turns"][1]["gated"] = nullptr;
       },
       ""},
      {"gated Them fails under channel", [](Json& d) { d["turns"][1]["gated"] = true; }, invalid},
      {"gated turn without speaker passes under none",
       [](Json& d) {
         // A gated turn must belong to Me under "channel": a gated Them fails, and so does a gated
         // turn without a speaker, which "none" accepts.
         d["attribution"] = "none";
         d["turns"][2].erase("speaker");
       },
       ""},
      {"gated turn without speaker fails under channel", [](Json& d) { d["turns"][2].erase("speaker"); },
       invalid},
      {"unknown top-level key fails", [](Json& d) { d["sections"] = Json::array(); }, "unknown key \"sections\""},
      {"unknown turn key fails", [](Json& d) { d["turns"][0]["words"] = 1; }, "unknown key \"words\""},
      {"unknown voiceprint key is ignored",
       [](Json& d) { d["voiceprint"] = Json{{"applied", false}, {"future", 1}}; }, ""},
      {"missing capture_health fails", [](Json& d) { d.erase("capture_health"); },
       "missing key \"capture_health\""},
      {"null capture_health passes", [](Json& d) { d["capture_health"] = nullptr; }, ""},
      {"bleed of any value passes", [](Json& d) { d["bleed"] = Json::array({1, "two", Json::object()}); }, ""},
      {"start 0 end 0 passes",
       [](Json& d) {
         // Zero-length turns are allowed; only a negative start or an end before the start fails.
         d["turns"][0]["start"] = 0;
         d["turns"][0]["end"] = 0;
       },
       ""},
      {"negative start fails", [](Json& d) { d["turns"][0]["start"] = -0.5; }, invalid},
      {"end before start fails", [](Json& d) { d["turns"][1]["end"] = 1.9; }, invalid},
      {"other schema fails", [](Json& d) { d["schema"] = "capture-transcript/2"; }, schema},
      {"attribution named fails", [](Json& d) { d["attribution"] = "named"; }, schema},
      {"schema of the wrong type fails", [](Json& d) { d["schema"] = 1; }, "invalid type for key \"schema\""},
      {"text of the wrong type fails", [](Json& d) { d["turns"][0]["text"] = nullptr; },
       "invalid type for key \"text\""},
      {"n_sittings out of range fails", [](Json& d) { d["voiceprint"] = Json{{"n_sittings", 4294967296ull}}; },
       "invalid type for key \"n_sittings\""},
  };
  for (const auto& c : cases) {
    // Every case edits a fresh copy of the sample, so the edits never accumulate across rows.
    Json doc = sample_transcript();
    c.edit(doc);
    auto result = project(doc);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().starts_with(c.expected_error)) << c.name << ": " << result.error();
    }
  }
}

TEST(TranscriptProjection, ReaderRefusesBadBytesWithItsOwnText) {
  // Empty prefixes check only that some error text is given: a trailing token, and 1e400, which
  // overflows a double and may be refused by the reader or by the turn rules.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", ""},
      {"[]", "invalid type for the transcript"},
      {compact(sample_transcript()) + " x", ""},
      // A repeated key.
      {R"({"schema":"capture-transcript/1","schema":"capture-transcript/1"})", "duplicate key"},
      // A number too large for a double: refused by the reader or by the turn rules.
      {R"({"schema":"capture-transcript/1","source":"","attribution":"none","capture_health":null,)"
       R"("turns":[{"start":0,"end":1e400,"text":""}]})",
       ""},
  };
  for (const auto& [bytes, prefix] : cases) {
    auto result = parse_transcript_projection_with(bytes, std::nullopt);
    ASSERT_FALSE(result) << bytes.substr(0, 60);
    EXPECT_FALSE(result.error().empty());
    if (!prefix.empty()) {
      EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
    }
  }
}

TEST(TranscriptProjection, DeeplyNestedValueIsRefusedNotACrash) {
  // bleed accepts any value, so 10000 nested arrays reach the reader's depth limit and must come
  // back as an error; the splice relies on the compacted sample containing "\"bleed\":null".
  std::string bleed(10000, '[');
  bleed += std::string(10000, ']');
  std::string bytes = compact(sample_transcript());
  const std::string marker = "\"bleed\":null";
  bytes.replace(bytes.find(marker), marker.size(), "\"bleed\":" + bleed);
  auto result = parse_transcript_projection_with(bytes, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "JSON nesting is deeper than allowed");
}

TEST(TranscriptProjection, RestoredTurnsShowTheirWordsAndOthersFail) {
  // Restoring index 2 shows its words and the Me speaker and drops the withheld warning; index 99,
  // past the last turn, is accepted without effect, while restoring the unwithheld turn 1 fails
  // the whole parse.
  auto restored = project(sample_transcript(), RestoredTurnIndices{2, 99});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(restored->turns[2].withheld);
  EXPECT_EQ(restored->turns[2].text, "secret words");
  EXPECT_EQ(restored->turns[2].source_speaker, "Me");
  EXPECT_TRUE(restored->warnings.empty());

  auto not_withheld = project(sample_transcript(), RestoredTurnIndices{1});
  ASSERT_FALSE(not_withheld);
  EXPECT_EQ(not_withheld.error(), "a restored turn is not withheld in the base transcript");
}

struct WarningCase {
  const char* name;
  Json voiceprint;
  std::vector<std::string> expected;
};

TEST(TranscriptProjection, VoiceCheckWarningsTable) {
  const std::string withheld = withheld_warning(1);
  const std::string lead(kPersistentLead);
  const std::string tail(kPersistentTail);
  const std::string threshold(kThreshold);
  // Persistent detail: seconds are rejected_seconds times coherent_share, rounded half away from
  // zero (10 × 0.25 = 2.5 gives 3), with the share shown as a percent. That detail is dropped when
  // the share is missing or above one, the seconds are zero, or the product is infinite or at
  // least 2^53. Threshold detail rounds measured_frr half to even (12.5 gives 12, 37.5 gives 38)
  // and is dropped for zero sittings or a rate outside 0 to 1. A voiceprint that is not applied
  // adds no voice-check warning.
  const std::vector<WarningCase> cases = {
      {"not applied: no voice-check warning", Json{{"applied", false}, {"persistent_other", true}}, {withheld}},
      {"persistent with detail",
       Json{{"applied", true}, {"persistent_other", true}, {"rejected_seconds", 10}, {"coherent_share", 0.25}},
       {lead + " About 3 seconds of it were withheld — 25% of everything the check dropped." + tail, withheld,
        threshold}},
      {"persistent without share",
       Json{{"applied", true}, {"persistent_other", true}, {"rejected_seconds", 10}},
       {lead + tail, withheld, threshold}},
      {"persistent with zero seconds",
       Json{{"applied", true}, {"persistent_other", true}, {"rejected_seconds", 0}, {"coherent_share", 0.5}},
       {lead + tail, withheld, threshold}},
      {"threshold with detail, half to even",
       Json{{"applied", true}, {"measured_frr", 0.125}, {"n_sittings", 3}},
       {withheld, threshold + " It was set from 3 enrolment sitting(s), where it withheld 12% of your own speech."}},
      {"threshold rounds 37.5 up to even",
       Json{{"applied", true}, {"measured_frr", 0.375}, {"n_sittings", 1}},
       {withheld, threshold + " It was set from 1 enrolment sitting(s), where it withheld 38% of your own speech."}},
      {"zero sittings suppress the detail", Json{{"applied", true}, {"measured_frr", 0.1}, {"n_sittings", 0}},
       {withheld, threshold}},
      {"seconds round half away from zero",
       Json{{"applied", true}, {"persistent_other", true}, {"rejected_seconds", 5}, {"coherent_share", 0.5}},
       {lead + " About 3 seconds of it were withheld — 50% of everything the check dropped." + tail, withheld,
        threshold}},
      {"a share of exactly one keeps the detail",
       Json{{"applied", true}, {"persistent_other", true}, {"rejected_seconds", 4}, {"coherent_share", 1.0}},
       {lead + " About 4 seconds of it were withheld — 100% of everything the check dropped." + tail, withheld,
        threshold}},
      {"a share above one is no fraction",
       Json{{"applied", true}, {"persistent_other", true}, {"rejected_seconds", 10}, {"coherent_share", 7.5}},
       {lead + tail, withheld, threshold}},
      {"an infinite product of seconds and share",
       Json{{"applied", true}, {"persistent_other", true}, {"rejected_seconds", 1e308}, {"coherent_share", 0.5}},
       {lead + tail, withheld, threshold}},
      {"a product of 2^53 seconds is not below the limit",
       Json{{"applied", true}, {"persistent_other", true}, {"rejected_seconds", 9007199254740992.0},
            {"coherent_share", 1.0}},
       {lead + tail, withheld, threshold}},
      {"a rate above one is no fraction", Json{{"applied", true}, {"measured_frr", 1.5}, {"n_sittings", 2}},
       {withheld, threshold}},
      {"a negative rate is no fraction", Json{{"applied", true}, {"measured_frr", -0.25}, {"n_sittings", 2}},
       {withheld, threshold}},
      {"a rate of exactly one keeps the detail", Json{{"applied", true}, {"measured_frr", 1.0}, {"n_sittings", 2}},
       {withheld, threshold + " It was set from 2 enrolment sitting(s), where it withheld 100% of your own speech."}},
  };
  for (const auto& c : cases) {
    Json doc = sample_transcript();
    doc["voiceprint"] = c.voiceprint;
    auto result = project(doc);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->warnings, c.expected) << c.name;
  }
}

// The fixed order is persistent-voice, no-labels, withheld, then threshold; without
// rejected_seconds the persistent warning carries no detail sentence.
TEST(TranscriptProjection, WarningsComeInTheirFixedOrder) {
  Json doc = sample_transcript();
  doc["attribution"] = "none";
  doc["voiceprint"] = Json{{"applied", true}, {"persistent_other", true}};
  auto result = project(doc);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->warnings, (std::vector<std::string>{std::string(kPersistentLead) + std::string(kPersistentTail),
                                                        std::string(kNoLabels), withheld_warning(1),
                                                        std::string(kThreshold)}));
}

}  // namespace

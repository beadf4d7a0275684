/*
 * Checks the three views built from a meeting's capture receipt (capture/session.json), which are
 * pause history, recording-quality observations and microphone identity, along with the M:SS clock
 * label used in pause messages. The Projections fixture captures one meeting and keeps its
 * unedited receipt JSON. Each case rewrites that receipt through receipt_with and then calls
 * project_capture_pauses, project_capture_quality or project_recording_device with the meeting
 * directory and record. A section that is absent or malformed yields a cautious projection rather
 * than an error. A receipt or microphone recording whose bytes changed, or a receipt over the size
 * cap, yields an error instead.
 */
#include "capture_quality.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "capture_receipts.hpp"
#include "meeting_fixture.hpp"

namespace session_core::capture_quality {
namespace {

using namespace meeting_test;
using json::Json;
using meeting::AudioState;

// Expected user-facing messages, compared byte for byte against the projections, so any wording
// change in the projection code must be mirrored here.
const char* kPauseMalformed = "Murlo could not verify whether this recording was paused.";
const char* kQualityMalformed = "Recording-quality evidence is present but could not be verified.";
const char* kQualityPredates = "This meeting predates persisted recording-quality evidence.";
const char* kQualityNoAudio = "Recording-quality evidence cannot be verified without retained microphone audio.";
const char* kDeviceUnknown = "Murlo could not verify that a microphone identity was recorded for this meeting.";
const char* kDeviceIdentified =
    "Murlo verified that a microphone identity was recorded for this meeting. This does not confirm it "
    "was the audio input you intended to use.";

// One pause span in sample positions; the table cases depend on resumed being strictly greater
// than paused and on spans being ascending.
Json span(std::int64_t paused, std::int64_t resumed) {
  Json s = Json::object();
  s["paused_at_samples"] = paused;
  s["resumed_at_samples"] = resumed;
  return s;
}

// Builds a well-formed pauses section with the accepted schema, so each malformed case can change
// exactly one thing.
Json pauses(const std::vector<Json>& spans) {
  Json p = Json::object();
  p["schema"] = "capture-pauses/1";
  p["spans"] = Json::array();
  for (const auto& s : spans) p["spans"].push_back(s);
  return p;
}

Json observation(const char* status) {
  Json o = Json::object();
  o["status"] = status;
  o["detail"] = "measured";
  return o;
}

// A microphone section that projects as identified; the device cases remove, null or change one
// member of it.
Json microphone() {
  Json m = Json::object();
  m["schema"] = "capture-microphone/1";
  m["index"] = 2;
  m["hostapi"] = 0;
  m["name"] = "USB Microphone";
  return m;
}

class Projections : public ::testing::Test {
 protected:
  // Captures with the fixture's default legs, then parses the receipt that capture wrote so every
  // case can start from the same baseline.
  Projections() : meeting_(root_, "m-quality") {
    meeting_.capture();
    original_ = *json::parse_strict(read_file(meeting_.dir() / "capture/session.json"));
  }

  // A valid quality section whose source is bound to the microphone leg, to mic.wav and to that
  // file's current SHA-256, with all four observation kinds written in the receipt's underscore
  // spelling.
  Json quality() const {
    Json q = Json::object();
    q["schema"] = "capture-quality/1";
    q["source"] = Json::object();
    q["source"]["leg"] = "mic";
    q["source"]["artifact"] = "mic.wav";
    q["source"]["sha256"] = sha(meeting_.mic());
    q["source"]["samples"] = 800;
    q["observations"] = Json::object();
    q["observations"]["silence"] = observation("not_observed");
    q["observations"]["clipping"] = observation("observed");
    q["observations"]["low_input"] = observation("unknown");
    q["observations"]["background_noise"] = observation("not_observed");
    q["metrics"] = Json::array();
    return q;
  }

  // The fixture's complete worker receipt with `edit` applied.
  void receipt_with(const std::function<void(Json&)>& edit) {
    // Copies original_ each time, so edits from one table case never carry over into the next.
    Json receipt = original_;
    edit(receipt);
    meeting_.set_receipt(receipt);
  }

  TempRoot root_;
  FixtureMeeting meeting_;
  Json original_;
};

// Minutes are not folded into hours: 3600 seconds gives 60:00 and 3725 gives 62:05, because 3725 =
// 62 * 60 + 5.
TEST(ClockLabel, MinutesAndTwoDigitSeconds) {
  EXPECT_EQ(clock_label(0), "0:00");
  EXPECT_EQ(clock_label(5), "0:05");
  EXPECT_EQ(clock_label(65), "1:05");
  EXPECT_EQ(clock_label(600), "10:00");
  EXPECT_EQ(clock_label(3600), "60:00");
  EXPECT_EQ(clock_label(3725), "62:05");
}

TEST_F(Projections, PauseSectionTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    CapturePauseProjection expected;
  };
  // The two fallback projections: not_paused when no pauses were recorded, and malformed when a
  // pauses section exists but breaks a rule.
  const CapturePauseProjection not_paused = CapturePauseProjection::not_paused();
  const CapturePauseProjection malformed = malformed_pause_projection();
  std::vector<Json> sixty_four;
  // Sixty-four spans of 50 samples each, starting 100 samples apart so they ascend without
  // overlapping. The 65th span starts at 100000, after the last one (6350), so the only rule it
  // breaks is the 64-span limit.
  for (int i = 0; i < 64; ++i) sixty_four.push_back(span(i * 100, i * 100 + 50));
  std::vector<Json> sixty_five = sixty_four;
  sixty_five.push_back(span(100000, 100001));
  // Going by the 65-second case, 1040000 samples count as 65 seconds, or 16000 per second.
  // Fractions of a second are dropped, which is why 8000 + 7999 = 15999 samples total 0:00. Spans
  // that touch (one ends at 8000, the next starts at 8000) are accepted, while a one-sample
  // overlap is not.
  const Case cases[] = {
      {"no pause section", [](Json&) {}, not_paused},
      {"null pause section", [](Json& r) { r["pauses"] = nullptr; }, not_paused},
      {"no spans", [](Json& r) { r["pauses"] = pauses({}); }, not_paused},
      {"one pause of 65 seconds", [](Json& r) { r["pauses"] = pauses({span(0, 1040000)}); },
       {"paused", 1, 65,
        "Recording was paused 1 time, for 1:05 in total. Nothing was captured during that gap."}},
      {"two short pauses", [](Json& r) { r["pauses"] = pauses({span(0, 8000), span(8000, 15999)}); },
       {"paused", 2, 0,
        "Recording was paused 2 times, for 0:00 in total. Nothing was captured during those gaps."}},
      {"64 spans", [&](Json& r) { r["pauses"] = pauses(sixty_four); },
       {"paused", 64, 0,
        "Recording was paused 64 times, for 0:00 in total. Nothing was captured during those gaps."}},
      {"65 spans", [&](Json& r) { r["pauses"] = pauses(sixty_five); }, malformed},
      {"resume equal to pause", [](Json& r) { r["pauses"] = pauses({span(10, 10)}); }, malformed},
      {"overlapping spans", [](Json& r) { r["pauses"] = pauses({span(0, 100), span(99, 200)}); }, malformed},
      {"spans out of order", [](Json& r) { r["pauses"] = pauses({span(500, 600), span(0, 100)}); }, malformed},
      {"extra member in a span",
       [](Json& r) { Json s = span(0, 10); s["note"] = 1; r["pauses"] = pauses({s}); }, malformed},
      {"negative sample position", [](Json& r) { r["pauses"] = pauses({span(-1, 10)}); }, malformed},
      {"fractional sample position",
       [](Json& r) { Json s = span(0, 10); s["resumed_at_samples"] = 10.5; r["pauses"] = pauses({s}); }, malformed},
      {"wrong section schema", [](Json& r) { r["pauses"] = pauses({}); r["pauses"]["schema"] = "capture-pauses/2"; },
       malformed},
      {"extra member in the section", [](Json& r) { r["pauses"] = pauses({}); r["pauses"]["x"] = 1; }, malformed},
      {"section not an object", [](Json& r) { r["pauses"] = Json::array(); }, malformed},
      {"wrong receipt schema", [](Json& r) { r["schema"] = "capture-session/1"; }, malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must project successfully; a malformed section shows up only in the projection's
    // content, never as an error.
    receipt_with(c.edit);
    auto projection = project_capture_pauses(meeting_.dir(), meeting_.record());
    ASSERT_TRUE(projection) << meeting::display(projection.error());
    EXPECT_EQ(*projection, c.expected);
  }
}

TEST_F(Projections, PauseProjectionJson) {
  receipt_with([](Json& r) { r["pauses"] = pauses({span(0, 1040000)}); });
  auto projection = project_capture_pauses(meeting_.dir(), meeting_.record());
  ASSERT_TRUE(projection);
  EXPECT_EQ(projection->to_json().dump(),
            R"({"state":"paused","count":1,"totalPausedSeconds":65,"message":"Recording was paused 1 time, )"
            R"(for 1:05 in total. Nothing was captured during that gap."})");
}

TEST_F(Projections, QualitySectionTable) {
  struct Case {
    const char* name;
    std::function<void(Json&, const Json&)> edit;  // receipt, the valid quality section
    const char* message;
  };
  const char* available =
      "Recording-quality evidence describes the retained microphone signal; it is guidance, not a "
      "capture-integrity verdict.";
  // Lambdas that take the quality section by value edit a copy, so valid stays intact for later
  // cases. An absent section reads as predating the evidence, while a null one counts as
  // malformed.
  const Case cases[] = {
      {"valid section", [](Json& r, const Json& q) { r["quality"] = q; }, available},
      {"no section", [](Json&, const Json&) {}, kQualityPredates},
      {"null section", [](Json& r, const Json&) { r["quality"] = nullptr; }, kQualityMalformed},
      {"foreign microphone digest",
       [](Json& r, Json q) { q["source"]["sha256"] = std::string(64, 'f'); r["quality"] = q; }, kQualityMalformed},
      {"system leg", [](Json& r, Json q) { q["source"]["leg"] = "system"; r["quality"] = q; }, kQualityMalformed},
      {"other artifact", [](Json& r, Json q) { q["source"]["artifact"] = "system.wav"; r["quality"] = q; },
       kQualityMalformed},
      {"missing kind", [](Json& r, Json q) { q["observations"].erase("clipping"); r["quality"] = q; },
       kQualityMalformed},
      {"fifth kind", [](Json& r, Json q) { q["observations"]["hum"] = observation("unknown"); r["quality"] = q; },
       kQualityMalformed},
      {"hyphenated status",
       [](Json& r, Json q) { q["observations"]["silence"] = observation("not-observed"); r["quality"] = q; },
       kQualityMalformed},
      {"extra member in an observation",
       [](Json& r, Json q) { q["observations"]["silence"]["extra"] = 1; r["quality"] = q; }, kQualityMalformed},
      {"extra member in the source", [](Json& r, Json q) { q["source"]["x"] = 1; r["quality"] = q; },
       kQualityMalformed},
      {"wrong section schema", [](Json& r, Json q) { q["schema"] = "capture-quality/2"; r["quality"] = q; },
       kQualityMalformed},
      {"wrong receipt schema", [](Json& r, const Json& q) { r["quality"] = q; r["schema"] = "x"; },
       kQualityMalformed},
  };
  // Built once here because its source digest is computed from the microphone recording, which no
  // case modifies.
  const Json valid = quality();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receipt_with([&](Json& r) { c.edit(r, valid); });
    auto projection = project_capture_quality(meeting_.dir(), meeting_.record());
    ASSERT_TRUE(projection) << meeting::display(projection.error());
    EXPECT_EQ(projection->message, c.message);
    // This compares pointers, which works because the valid case stores the available pointer
    // itself. Only an available projection carries observations, and it carries exactly four.
    EXPECT_EQ(projection->state, c.message == available ? "available" : "unavailable");
    EXPECT_EQ(projection->observations.size(), c.message == available ? 4u : 0u);
  }
}

TEST_F(Projections, QualityObservationsInKindOrder) {
  receipt_with([this](Json& r) { r["quality"] = quality(); });
  auto projection = project_capture_quality(meeting_.dir(), meeting_.record());
  ASSERT_TRUE(projection);
  // Kinds come out in a fixed order with hyphenated spellings (low_input becomes low-input), and
  // each status is mapped to a fixed message.
  const std::vector<CaptureQualityObservation> expected = {
      {"silence", "not-observed", "The microphone recording contains measurable signal."},
      {"clipping", "observed", "The microphone signal may be clipped."},
      {"low-input", "unknown", "Murlo could not assess the microphone input level."},
      {"background-noise", "not-observed", "No material steady background sound was observed."},
  };
  EXPECT_EQ(projection->observations, expected);
  const Json out = projection->to_json();
  // state has to be the first key. An alphabetically sorted object would put message first, so
  // insertion order must be kept.
  EXPECT_EQ(out.begin().key(), "state");
  EXPECT_EQ(out["observations"][2].dump(),
            R"({"kind":"low-input","status":"unknown","message":"Murlo could not assess the microphone input level."})");
}

TEST_F(Projections, DeviceSectionTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    RecordingDeviceProjection expected;
  };
  // An identified device has no next action, and its JSON (checked below) leaves nextAction out
  // entirely rather than writing null.
  const RecordingDeviceProjection identified{"identified", kDeviceIdentified, std::nullopt};
  const RecordingDeviceProjection unknown = unknown_device_projection();
  // hostapi may be absent, but a null value is rejected. A missing section gets its own predates
  // message while keeping the same check-audio-input action as unknown_device_projection.
  const Case cases[] = {
      {"identified", [](Json& r) { r["microphone"] = microphone(); }, identified},
      {"without hostapi", [](Json& r) { r["microphone"] = microphone(); r["microphone"].erase("hostapi"); },
       identified},
      {"no section", [](Json&) {},
       {"unknown", "This meeting predates persisted recording-device evidence.", "check-audio-input"}},
      {"null section", [](Json& r) { r["microphone"] = nullptr; }, unknown},
      {"hostapi null", [](Json& r) { r["microphone"] = microphone(); r["microphone"]["hostapi"] = nullptr; }, unknown},
      {"blank name", [](Json& r) { r["microphone"] = microphone(); r["microphone"]["name"] = " \t\xE3\x80\x80 "; },
       unknown},
      {"negative index", [](Json& r) { r["microphone"] = microphone(); r["microphone"]["index"] = -1; }, unknown},
      {"extra member", [](Json& r) { r["microphone"] = microphone(); r["microphone"]["id"] = "x"; }, unknown},
      {"wrong receipt schema", [](Json& r) { r["microphone"] = microphone(); r["schema"] = 7; }, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receipt_with(c.edit);
    auto projection = project_recording_device(meeting_.dir(), meeting_.record());
    ASSERT_TRUE(projection) << meeting::display(projection.error());
    EXPECT_EQ(*projection, c.expected);
  }
  EXPECT_EQ(identified.to_json().dump(), std::string(R"({"state":"identified","message":")") + kDeviceIdentified + "\"}");
  EXPECT_EQ(unknown.to_json().dump(),
            std::string(R"({"state":"unknown","message":")") + kDeviceUnknown + R"(","nextAction":"check-audio-input"})");
}

TEST_F(Projections, EditedReceiptIsAnErrorForAllThree) {
  // The byte is flipped directly, without going through the fixture's receipt setter, so the
  // receipt no longer matches the record and all three projections fail the same way.
  flip_byte(meeting_.dir() / "capture/session.json", 5);
  const std::string changed = "meeting artifact is missing or changed";
  EXPECT_EQ(meeting::display(project_capture_pauses(meeting_.dir(), meeting_.record()).error()), changed);
  EXPECT_EQ(meeting::display(project_capture_quality(meeting_.dir(), meeting_.record()).error()), changed);
  EXPECT_EQ(meeting::display(project_recording_device(meeting_.dir(), meeting_.record()).error()), changed);
}

TEST_F(Projections, ChangedMicrophoneRecordingIsAnError) {
  receipt_with([this](Json& r) { r["quality"] = quality(); r["microphone"] = microphone(); });
  // Pauses come from the receipt alone and still project. Quality and device both depend on the
  // microphone recording and report ArtifactChanged.
  flip_byte(meeting_.dir() / "capture/mic.wav", 70);
  EXPECT_TRUE(project_capture_pauses(meeting_.dir(), meeting_.record()));
  EXPECT_EQ(project_capture_quality(meeting_.dir(), meeting_.record()).error().kind,
            meeting::MeetingError::ArtifactChanged);
  EXPECT_EQ(project_recording_device(meeting_.dir(), meeting_.record()).error().kind,
            meeting::MeetingError::ArtifactChanged);
}

TEST_F(Projections, MeetingWithoutAReceipt) {
  meeting::MeetingRecord record = meeting_.record();
  // With no receipt reference, each projection returns its own not-checked result without reading
  // anything.
  record.artifacts.capture_session.reset();
  EXPECT_EQ(*project_capture_pauses(meeting_.dir(), record), CapturePauseProjection::unchecked());
  EXPECT_EQ(CapturePauseProjection::unchecked().message, "Murlo could not check whether this recording was paused.");
  auto quality = project_capture_quality(meeting_.dir(), record);
  ASSERT_TRUE(quality);
  EXPECT_EQ(quality->message, "Recording-quality evidence is unavailable for this meeting.");
  EXPECT_EQ(*project_recording_device(meeting_.dir(), record), unknown_device_projection());
}

TEST_F(Projections, ReleasedAudioCountsAsAbsent) {
  receipt_with([this](Json& r) {
    r["quality"] = quality();
    r["microphone"] = microphone();
    r["pauses"] = pauses({span(0, 1040000)});
  });
  meeting::MeetingRecord record = meeting_.record();
  make_dir(meeting_.dir() / "deletion");
  write_file(meeting_.dir() / "deletion/audio-deletion.json", "{}");
  record.retention.state = AudioState::Released;
  // A Released state must carry a deletion receipt reference for validate to pass, so a stub
  // receipt and its digest are written first.
  record.retention.deletion_receipt = meeting::ArtifactRef{"deletion/audio-deletion.json", sha("{}")};
  ASSERT_TRUE(record.validate(meeting_.id()));
  // The audio references stay in the record, but the files are gone.
  fs::remove(meeting_.dir() / "capture/mic.wav");
  fs::remove(meeting_.dir() / "capture/system.wav");

  // Once audio is released, quality and device fall back even though their receipt sections are
  // valid. Pauses still project from the receipt because they do not need the audio.
  auto quality = project_capture_quality(meeting_.dir(), record);
  ASSERT_TRUE(quality) << meeting::display(quality.error());
  EXPECT_EQ(*quality, (CaptureQualityProjection{"unavailable", {}, kQualityNoAudio}));
  auto device = project_recording_device(meeting_.dir(), record);
  ASSERT_TRUE(device) << meeting::display(device.error());
  EXPECT_EQ(*device, unknown_device_projection());
  auto paused = project_capture_pauses(meeting_.dir(), record);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->count, 1u);

  // Deleting, with an audio-deletion operation pending and no deletion receipt yet, is treated the
  // same as Released.
  record.retention.state = AudioState::Deleting;
  record.retention.deletion_receipt.reset();
  record.pending_storage_operation = meeting::PendingStorageOperation::AudioDeletion;
  ASSERT_TRUE(record.validate(meeting_.id()));
  EXPECT_EQ(project_capture_quality(meeting_.dir(), record)->message, kQualityNoAudio);
  EXPECT_EQ(*project_recording_device(meeting_.dir(), record), unknown_device_projection());
}

TEST_F(Projections, InterruptionReceiptGivesCautiousVerdicts) {
  meeting::MeetingRecord& record = meeting_.record();
  record.lifecycle = meeting::MeetingLifecycle::RecoveredInterrupted;
  // The interruption receipt lists the record's artifacts and verifies as the receipt artifact. It
  // has no worker sections, though, so every projection falls back to its cautious form.
  auto list = meeting::receipt_artifacts(meeting_.dir(), record, true);
  ASSERT_TRUE(list);
  meeting_.set_receipt_bytes(*meeting::interruption_receipt_text({meeting_.id(), *list}));
  ASSERT_TRUE(meeting::verify_record_artifacts(meeting_.dir(), record));
  EXPECT_EQ(*project_capture_pauses(meeting_.dir(), record), malformed_pause_projection());
  EXPECT_EQ(project_capture_pauses(meeting_.dir(), record)->message, kPauseMalformed);
  EXPECT_EQ(*project_capture_quality(meeting_.dir(), record), malformed_projection());
  EXPECT_EQ(*project_recording_device(meeting_.dir(), record), unknown_device_projection());
}

TEST_F(Projections, OversizedReceiptIsInvalidStorage) {
  std::string text = read_file(meeting_.dir() / "capture/session.json");
  // Pads with spaces to one byte over kCaptureReceiptCap. The trailing spaces are JSON whitespace,
  // so only the size is what triggers the error.
  text.resize(meeting::kCaptureReceiptCap + 1, ' ');
  meeting_.set_receipt_bytes(text);
  EXPECT_EQ(meeting::display(project_capture_pauses(meeting_.dir(), meeting_.record()).error()),
            "private meeting storage is invalid");
  // At exactly the cap the same text is accepted and parses as a receipt with no pauses.
  text.pop_back();
  meeting_.set_receipt_bytes(text);
  EXPECT_EQ(*project_capture_pauses(meeting_.dir(), meeting_.record()), CapturePauseProjection::not_paused());
}

}  // namespace
}  // namespace session_core::capture_quality

// The records of one recording: the pause ledger and its document, the
// journey timing receipt, and the attempt receipt's reading rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture_records.hpp"
#include "common/testing/process_fixture.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
// Origin for every instant in these tests; all times are offsets from it.
const MonotonicInstant kT0{};

// Returns the spans of the ledger's receipt after checking its schema, or null when the receipt
// failed (recorded as a test failure) or holds no document.
Json spans_of(const PauseLedger& ledger) {
  auto document = ledger.receipt();
  EXPECT_TRUE(document.has_value());
  if (!document || !document->has_value()) return Json(nullptr);
  EXPECT_EQ((**document)["schema"], "capture-pauses/1");
  return (**document)["spans"];
}

// Recording without a pause still counts the recorded time, but the receipt is an empty document
// rather than an error.
TEST(PauseLedger, NeverPausedGivesNoDocument) {
  PauseLedger ledger = PauseLedger::started_at(kT0);
  ledger.finish(kT0 + 5s);
  EXPECT_EQ(ledger.recorded, 5s);
  auto document = ledger.receipt();
  ASSERT_TRUE(document);
  EXPECT_FALSE(document->has_value());
}

// Trace: recorded 0-2 s, 3-5 s and 7-10 s, giving 7 s; paused 2-3 s and 5-7 s, giving 3 s. The
// repeated end at 4 s and the second begin at 5.5 s are ignored. Spans are written as samples at
// 16000 a second: 2 s to 3 s is 32000 to 48000, and 5 s to 7 s is 80000 to 112000.
TEST(PauseLedger, TwoPausesGiveGrowingSpansOnTheSampleClock) {
  PauseLedger ledger = PauseLedger::started_at(kT0);
  ledger.begin_pause(kT0 + 2s);
  ledger.end_pause(kT0 + 3s);
  // A repeated acknowledgement changes nothing.
  ledger.end_pause(kT0 + 4s);
  ledger.begin_pause(kT0 + 5s);
  ledger.begin_pause(kT0 + 5500ms);
  ledger.end_pause(kT0 + 7s);
  ledger.finish(kT0 + 10s);
  EXPECT_EQ(ledger.recorded, 7s);
  EXPECT_EQ(ledger.paused_total, 3s);
  ASSERT_EQ(ledger.spans.size(), 2u);
  // The second span starts at the recorded time plus the first pause.
  EXPECT_EQ(ledger.spans[1].start, 4s + 1s);
  EXPECT_EQ(spans_of(ledger), Json::parse(R"([{"paused_at_samples":32000,"resumed_at_samples":48000},
                                              {"paused_at_samples":80000,"resumed_at_samples":112000}])"));
}

// A pause still open at finish is closed at the finish instant: recorded 1 s, one span 1 s to 4 s,
// and neither open-state field is left set.
TEST(PauseLedger, StopWhilePausedClosesThePauseAtTheStop) {
  PauseLedger ledger = PauseLedger::started_at(kT0);
  ledger.begin_pause(kT0 + 1s);
  ledger.finish(kT0 + 4s);
  EXPECT_EQ(ledger.recorded, 1s);
  EXPECT_FALSE(ledger.recording_since.has_value());
  EXPECT_FALSE(ledger.paused_since.has_value());
  ASSERT_EQ(ledger.spans.size(), 1u);
  EXPECT_EQ(ledger.spans[0], (PauseSpan{1s, 4s}));
}

TEST(PauseLedger, DocumentLimits) {
  PauseLedger ledger;
  // 64 spans are accepted; the 65th makes the receipt fail.
  for (int i = 0; i < 64; ++i) ledger.spans.push_back({1s * i, 1s * i + 500ms});
  EXPECT_TRUE(ledger.receipt());
  ledger.spans.push_back({100s, 101s});
  EXPECT_EQ(ledger.receipt().error(), "the recording was paused more times than a receipt can record");

  PauseLedger edge;
  edge.spans = {{0s, 24h}};
  // 24 hours is 86400 s × 16000 = 1,382,400,000 samples, still accepted.
  EXPECT_EQ(spans_of(edge)[0]["resumed_at_samples"], 1'382'400'000u);
  // 62500 ns is one sample at 16000 a second, so this end lies one sample past the accepted range.
  edge.spans = {{0s, 24h + 62500ns}};
  EXPECT_EQ(edge.receipt().error(), "a pause offset is outside the supported range");
  // Half a sample rounds away from zero.
  edge.spans = {{nanoseconds(31250), 1s}};
  // 31250 ns is exactly half a sample.
  EXPECT_EQ(spans_of(edge)[0]["paused_at_samples"], 1u);
}

TEST(CaptureTiming, BytesAreCompactInKeyOrder) {
  // operator_span_ms 300 and app_span_ms 500 are derived from the checkpoints, not passed in; keys
  // come out in this fixed order without spaces.
  auto bytes = capture_timing::bytes(JourneyTiming{100, 150, 400}, 450, 900, "0.6.10");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes,
            R"({"schema":"capture-timing/1","t0_epoch_ms":100,"t1_epoch_ms":150,"t2_epoch_ms":400,)"
            R"("t3_epoch_ms":450,"t4_epoch_ms":900,"operator_span_ms":300,"app_span_ms":500,"app_version":"0.6.10"})");
  // Equal checkpoints are accepted and give zero for both spans.
  auto equal = capture_timing::bytes(JourneyTiming{7, 7, 7}, 7, 7, "v");
  ASSERT_TRUE(equal);
  EXPECT_NE(equal->find(R"("operator_span_ms":0,"app_span_ms":0)"), std::string::npos);
}

TEST(CaptureTiming, OutOfOrderCheckpointsWriteNothing) {
  auto dir = capture_common::testing::TempDir::create("capture-timing");
  ASSERT_TRUE(dir);
  const std::filesystem::path meeting(dir->path());
  // t1 of 99 comes before t0 of 100, so the receipt is refused and no file is created.
  auto refused = capture_timing::write(meeting, JourneyTiming{100, 99, 200}, 300, 400, "v");
  EXPECT_EQ(refused.error(), "capture-timing receipt rejected: checkpoints are not in order");
  EXPECT_FALSE(std::filesystem::exists(meeting / "capture-timing.json"));
  // A written receipt is readable and writable by its owner only.
  ASSERT_TRUE(capture_timing::write(meeting, JourneyTiming{1, 2, 3}, 4, 5, "v"));
  EXPECT_EQ(std::filesystem::status(meeting / "capture-timing.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(CaptureAttemptReceipt, BytesReadBackAndContentRules) {
  CaptureAttemptReceipt receipt;
  receipt.meeting_id = "6f1c2a34-58b9-4c1d-9e2f-0a1b2c3d4e5f";
  receipt.attempt_id = "0b6e8f0e-3a4c-4f9b-8e2d-1c5a7b9d0e1f";
  receipt.created_at_epoch_seconds = 1700000000;
  receipt.application_build_sha256 = std::string(64, 'a');
  receipt.operator_attestation = StartAttestation{true, true, true};
  receipt.retention_policy_sha256 = std::string(64, 'b');
  auto bytes = receipt.bytes();
  ASSERT_TRUE(bytes);
  // Bytes are pretty-printed with two-space indents, schema first, and end without a newline.
  EXPECT_EQ(bytes->find("{\n  \"schema\": \"capture-attempt/1\",\n  \"meeting_id\""), 0u);
  EXPECT_NE(bytes->find("\"operator_attestation\": {\n    \"participantsConsented\": true,"), std::string::npos);
  EXPECT_NE(bytes->back(), '\n');
  // Parsing the bytes gives back a receipt equal to the original, which passes the check for its
  // own meeting and retention digest.
  auto read = parse_attempt_receipt(*bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, receipt);
  EXPECT_TRUE(check_attempt_receipt(*read, receipt.meeting_id, receipt.retention_policy_sha256));

  // The parser refuses an unknown key, a missing attestation flag and a duplicated key.
  Json extra = receipt.to_json();
  extra["added"] = 1;
  EXPECT_FALSE(parse_attempt_receipt(extra.dump()));
  Json missing_flag = receipt.to_json();
  missing_flag["operator_attestation"].erase("headphones");
  EXPECT_FALSE(parse_attempt_receipt(missing_flag.dump()));
  EXPECT_FALSE(parse_attempt_receipt(R"({"schema":"capture-attempt/1","schema":"x"})"));

  struct Case {
    const char* name;
    std::function<void(CaptureAttemptReceipt&)> change;
  };
  // Each case changes one field of a receipt that otherwise passes; every one must fail with the
  // same sentence, whatever the cause.
  const Case cases[] = {
      {"upper-case build digest", [](auto& r) { r.application_build_sha256 = std::string(64, 'A'); }},
      {"another schema", [](auto& r) { r.schema = "capture-attempt/2"; }},
      {"attempt id not a uuid", [](auto& r) { r.attempt_id = "attempt"; }},
      {"notice version", [](auto& r) { r.participant_notice_version = "internal-transcript-alpha/2"; }},
      {"a false flag", [](auto& r) { r.operator_attestation.headphones = false; }},
      {"another meeting", [](auto& r) { r.meeting_id = "7f1c2a34-58b9-4c1d-9e2f-0a1b2c3d4e5f"; }},
      {"another retention", [](auto& r) { r.retention_policy_sha256 = std::string(64, 'c'); }},
  };
  for (const auto& c : cases) {
    CaptureAttemptReceipt changed = receipt;
    c.change(changed);
    auto checked = check_attempt_receipt(changed, receipt.meeting_id, receipt.retention_policy_sha256);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), "capture attempt metadata is invalid") << c.name;
  }
}

}  // namespace
}  // namespace desktop

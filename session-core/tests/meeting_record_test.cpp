/*
 * Checks the meeting record from text to disk: parse_meeting and canonical_text against golden
 * files, the JSON reading rules that refuse with Json errors, the exact retention policy texts and
 * digests, the opaque id rule, each validate refusal with its exact message, and load_meeting and
 * write_meeting on a private directory. Records are built by taking the valid ready_record and
 * removing artifacts or changing the lifecycle, so each case differs from a known-valid record in
 * one respect. Golden text is read from the directory named by MEETING_GOLDEN_DIR, and TempRoot
 * and make_dir come from the fixture header.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "meeting.hpp"
#include "meeting_fixture.hpp"

namespace session_core::meeting {
namespace {

using namespace meeting_test;

// Reads one golden file from the directory the build passes in as MEETING_GOLDEN_DIR.
std::string golden(const std::string& name) { return read_file(fs::path(MEETING_GOLDEN_DIR) / name); }

// Sixty-four copies of one character: with a hex digit it passes as a lower-case digest, and
// different characters keep each artifact's digest apart.
std::string d(char c) { return std::string(64, c); }
// Four copies of sixteen hex digits give 64 characters; it serves as the transcript digest, its
// file name and the note's source digest.
const std::string kTranscriptSha = std::string("0123456789abcdef") + "0123456789abcdef" +
                                   "0123456789abcdef" + "0123456789abcdef";

// The record of golden/meeting-ready.json, built field by field.
MeetingRecord ready_record() {
  // Every field is set by hand, so comparing with parse_meeting of the golden file checks the
  // reader as well as the writer.
  MeetingRecord r;
  r.meeting_id = "m-2026-05-01_standup";
  r.lifecycle = MeetingLifecycle::Ready;
  r.retention.rule = AudioRetentionRule::delete_after(604800);
  // Must equal retention_policy_sha256 of the rule above; RetentionPolicy.TextsAndDigestsAreExact
  // pins the same value for 604800 seconds.
  r.retention.policy_sha256 = "fc3fa1b00ca8e15450963055cc2fb2ee0494258ecfba2ef2d8dbdef00c041d73";
  // A delete-after rule needs a deadline; validation refuses the record without one.
  r.retention.next_deletion_at_epoch_seconds = 1778198400;
  r.retention.state = AudioState::Retained;
  r.artifacts.attempt = {"attempt.json", d('1')};
  r.artifacts.ownership = ArtifactRef{"ownership.json", d('2')};
  r.artifacts.capture_session = ArtifactRef{"capture/session.json", d('3')};
  r.artifacts.microphone_audio = ArtifactRef{"capture/mic.wav", d('4')};
  r.artifacts.system_audio = ArtifactRef{"capture/system.wav", d('5')};
  // A transcript file is named by its own digest; naming it by any other digest fails validation.
  r.artifacts.current_transcript = ArtifactRef{"transcript/" + kTranscriptSha + ".json", kTranscriptSha};
  // Note JSON and Markdown are each named by their own digest under notes/, and the third field
  // must equal the current transcript's digest.
  r.artifacts.current_note = NoteRevisionRef{{"notes/" + d('7') + ".json", d('7')},
                                             {"notes/" + d('8') + ".md", d('8')},
                                             kTranscriptSha};
  return r;
}

// Captured: audio and capture receipt present, transcript and note removed.
MeetingRecord captured_record() {
  MeetingRecord r = ready_record();
  r.lifecycle = MeetingLifecycle::Captured;
  r.artifacts.current_transcript.reset();
  r.artifacts.current_note.reset();
  return r;
}

// Transcript-ready: everything of the ready record but the note.
MeetingRecord transcript_ready_record() {
  MeetingRecord r = ready_record();
  r.lifecycle = MeetingLifecycle::TranscriptReady;
  r.artifacts.current_note.reset();
  return r;
}

// Incomplete: from captured, the capture receipt and both audio files go and the audio state
// becomes NeverCreated; ownership stays, which validation accepts as well as its absence.
MeetingRecord incomplete() {
  MeetingRecord r = captured_record();
  r.lifecycle = MeetingLifecycle::Incomplete;
  r.artifacts.capture_session.reset();
  r.artifacts.microphone_audio.reset();
  r.artifacts.system_audio.reset();
  r.retention.state = AudioState::NeverCreated;
  return r;
}

// Recovered-interrupted with both audio files under their final names and the capture receipt
// kept, a combination validation accepts.
MeetingRecord interrupted() {
  MeetingRecord r = captured_record();
  r.lifecycle = MeetingLifecycle::RecoveredInterrupted;
  return r;
}

// Thirty-two copies of "a1", 64 lower-case hex characters.
std::string a1_digest() {
  std::string out;
  for (int i = 0; i < 32; ++i) out += "a1";
  return out;
}

// A success maps to InvalidStorage, so a comparison with the Json kind fails without reading
// error() from a result that holds a value.
MeetingError::Kind kind_of(const std::expected<MeetingRecord, MeetingError>& r) {
  return r ? MeetingError::Kind::InvalidStorage : r.error().kind;
}

// ---------------------------------------------------------------------------

TEST(MeetingRecordText, GoldenRecordsRoundTripByteForByte) {
  // Parsing a golden file and writing it back must give the same bytes, so the golden files are
  // themselves in canonical form.
  for (const std::string name : {"meeting-ready.json", "meeting-incomplete.json"}) {
    SCOPED_TRACE(name);
    const std::string bytes = golden(name);
    auto parsed = parse_meeting(bytes);
    ASSERT_TRUE(parsed) << display(parsed.error());
    auto text = canonical_text(*parsed);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, bytes);
  }
  // The hand-built record matches the golden file in both directions, writing and reading.
  auto built = canonical_text(ready_record());
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, golden("meeting-ready.json"));
  EXPECT_EQ(*parse_meeting(golden("meeting-ready.json")), ready_record());
}

// load_meeting followed by write_meeting reproduces the golden bytes, and the rewritten file has
// permission bits of exactly 0600.
TEST(MeetingRecordText, LoadAndWriteBackGiveTheSameBytes) {
  TempRoot root;
  const fs::path dir = root.meetings() / "m-2026-05-01_standup";
  make_dir(dir);
  write_file(dir / "meeting.json", golden("meeting-ready.json"));
  auto loaded = load_meeting(dir);
  ASSERT_TRUE(loaded) << display(loaded.error());
  EXPECT_EQ(*loaded, ready_record());
  ASSERT_TRUE(write_meeting(dir, *loaded));
  EXPECT_EQ(read_file(dir / "meeting.json"), golden("meeting-ready.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "meeting.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(MeetingRecordText, StringsAreEscapedOnlyWhereTheRulesSay) {
  MeetingRecord r = incomplete();
  r.meeting_id = "q\"b\\s\b\f\n\r\t\x01\x1f/\xC3\xA9\x7f";
  auto text = canonical_text(r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("meeting_id": "q\"b\\s\b\f\n\r\t\u0001\u001f/)" "\xC3\xA9\x7f\","),
            std::string::npos)
      << *text;
}

// A compact document, with keys in another order and optional keys left out, parses to empty
// optionals; writing it back yields the golden incomplete file.
TEST(MeetingRecordText, MissingOptionalKeysReadAsNullAndAreWrittenBack) {
  const std::string bytes = std::string(R"({"schema":"meeting/2","meeting_id":"Meeting_0001",)") +
                            R"("lifecycle":"incomplete","retention":{"state":"never-created",)" +
                            R"("rule":{"kind":"until-manual-deletion"},)" +
                            R"("policy_sha256":"9a154ba50a35efb5fe7f25e1f42aa958487126d033a1898da6c1cc4e0d9ec7a2"},)" +
                            R"("artifacts":{"attempt":{"sha256":")" + a1_digest() +
                            R"(","relative_path":"attempt.json"}}})";
  // Whitespace before and after the JSON value, including CR and tab, is accepted.
  auto parsed = parse_meeting("\r\n\t " + bytes + " \n");
  ASSERT_TRUE(parsed) << display(parsed.error());
  EXPECT_FALSE(parsed->pending_storage_operation);
  EXPECT_FALSE(parsed->artifacts.ownership);
  EXPECT_FALSE(parsed->retention.deletion_receipt);
  EXPECT_FALSE(parsed->retention.next_deletion_at_epoch_seconds);
  // The parsed record also passes validation against its own id.
  ASSERT_TRUE(parsed->validate("Meeting_0001"));
  EXPECT_EQ(*canonical_text(*parsed), golden("meeting-incomplete.json"));
}

// Under an until-manual-deletion rule, unknown keys inside the rule are ignored on reading and
// absent after writing; a delete-after rule with an extra key is refused instead, as
// ReadingRulesRefuseWithJsonErrors shows.
TEST(MeetingRecordText, ExtraKeysUnderManualRetentionAreIgnoredAndDropped) {
  std::string bytes = golden("meeting-incomplete.json");
  const std::string rule = R"("kind": "until-manual-deletion")";
  bytes.replace(bytes.find(rule), rule.size(), R"("days": 3, "kind": "until-manual-deletion", "note": null)");
  auto parsed = parse_meeting(bytes);
  ASSERT_TRUE(parsed) << display(parsed.error());
  EXPECT_EQ(*canonical_text(*parsed), golden("meeting-incomplete.json"));
  // The ignored keys do not change the policy either.
  EXPECT_EQ(retention_policy_sha256(parsed->retention.rule),
            "9a154ba50a35efb5fe7f25e1f42aa958487126d033a1898da6c1cc4e0d9ec7a2");
}

// Each case replaces one substring of the golden ready file and expects the whole parse to fail
// with a Json error. Key names, enum strings and schema match exactly and case-sensitively,
// numbers must be non-negative integers that fit 64 bits with no fraction or exponent, and nothing
// may follow the single top-level value.
TEST(MeetingRecordText, ReadingRulesRefuseWithJsonErrors) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  const std::string ready = golden("meeting-ready.json");
  const Case cases[] = {
      {"unknown top-level key", R"("schema": "meeting/2",)", R"("schema": "meeting/2", "extra": 1,)"},
      {"unknown key in an artifact reference", R"("relative_path": "attempt.json",)",
       R"("relative_path": "attempt.json", "size": 3,)"},
      {"unknown key in a delete-after rule", R"("seconds": 604800)", R"("seconds": 604800, "days": 7)"},
      {"unknown key in retention", R"("state": "retained",)", R"("state": "retained", "x": null,)"},
      {"unknown key in the note", R"("source_transcript_sha256")", R"("x": 1, "source_transcript_sha256")"},
      {"duplicate key", R"("lifecycle": "ready",)", R"("lifecycle": "ready", "lifecycle": "ready",)"},
      {"duplicate key inside a rule", R"("seconds": 604800)", R"("seconds": 604800, "seconds": 604800)"},
      {"older schema", R"("meeting/2")", R"("meeting/1")"},
      {"lifecycle in another case", R"("ready")", R"("Ready")"},
      {"state in another case", R"("retained")", R"("Retained")"},
      {"unknown pending operation", R"("pending_storage_operation": null)",
       R"("pending_storage_operation": "audio-deletion/2")"},
      {"negative seconds", "604800", "-1"},
      {"fractional seconds", "604800", "604800.0"},
      {"seconds beyond 64 bits", "604800", "18446744073709551616"},
      {"fractional deadline", "1778198400", "1778198400.5"},
      {"deadline as exponent", "1778198400", "1e9"},
      {"unknown rule kind", R"("delete-after")", R"("delete-later")"},
      {"missing rule kind", R"("kind": "delete-after",)", ""},
      {"missing required key", R"("meeting_id": "m-2026-05-01_standup",)", ""},
      {"attempt null", R"("attempt": {)", R"("attempt": null, "x": {)"},
      {"digest not a string", R"("sha256": ")" + d('1') + "\"", R"("sha256": 1)"},
      {"trailing garbage", "\n  \"pending_storage_operation\": null\n}", "\n  \"pending_storage_operation\": null\n}x"},
      {"two values", "\n  \"pending_storage_operation\": null\n}", "\n  \"pending_storage_operation\": null\n} {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = ready;
    // Only the first occurrence is replaced; the assertion catches a golden file that no longer
    // contains the text.
    const auto at = bytes.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, c.from.size(), c.to);
    auto parsed = parse_meeting(bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, MeetingError::Json) << display(parsed.error());
  }
  // A top-level array is refused, and so is the golden text behind a three-byte prefix.
  EXPECT_EQ(kind_of(parse_meeting("[]")), MeetingError::Json);
  EXPECT_EQ(kind_of(parse_meeting("\xEF\xBB\xBF" + ready)), MeetingError::Json);
}

// Policy text is compact JSON with schema first and the rule's keys in a fixed order; the lengths
// pin that no whitespace or newline is added.
TEST(RetentionPolicy, TextsAndDigestsAreExact) {
  const auto week = AudioRetentionRule::delete_after(604800);
  EXPECT_EQ(retention_policy_text(week),
            R"({"schema":"audio-retention-policy/1","rule":{"kind":"delete-after","seconds":604800}})");
  EXPECT_EQ(retention_policy_text(week).size(), 85u);
  EXPECT_EQ(retention_policy_sha256(week), "fc3fa1b00ca8e15450963055cc2fb2ee0494258ecfba2ef2d8dbdef00c041d73");
  const auto manual = AudioRetentionRule::until_manual_deletion();
  EXPECT_EQ(retention_policy_text(manual),
            R"({"schema":"audio-retention-policy/1","rule":{"kind":"until-manual-deletion"}})");
  EXPECT_EQ(retention_policy_text(manual).size(), 77u);
  EXPECT_EQ(retention_policy_sha256(manual), "9a154ba50a35efb5fe7f25e1f42aa958487126d033a1898da6c1cc4e0d9ec7a2");
}

// Ids are 1 to 128 characters from ASCII letters, digits, underscore and hyphen; a dot anywhere, a
// slash, space, non-ASCII byte, embedded NUL or newline is refused.
TEST(OpaqueId, AcceptsOnlyShortPlainAsciiNames) {
  EXPECT_TRUE(valid_opaque_id(std::string(128, 'a')));
  EXPECT_TRUE(valid_opaque_id("Az09_-"));
  EXPECT_TRUE(valid_opaque_id("-"));
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("."), std::string(".."),
                                std::string("a/b"), std::string("a b"), std::string("\xC3\xA9"),
                                std::string("a.b"), std::string("a\0b", 3), std::string("a\n")}) {
    EXPECT_FALSE(valid_opaque_id(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------
// Validation

struct ValidationCase {
  const char* name;
  // Called once per case, so each case mutates a fresh record.
  std::function<MeetingRecord()> make;
  const char* directory;  // nullptr: the record's own id
  const char* error;      // nullptr: valid
};

// Every refusal is of kind Malformed and displays "meeting record is malformed: " followed by the
// rule's text. Where a record breaks two rules, the one reported shows the check order: for
// ownership the path is checked before the digest, for the transcript the digest before the path.
TEST(MeetingValidation, EveryRuleRefusesWithItsText) {
  const ValidationCase cases[] = {
      {"ready record", ready_record, nullptr, nullptr},
      {"captured record", captured_record, nullptr, nullptr},
      {"transcript-ready record", transcript_ready_record, nullptr, nullptr},
      {"identifier differs from the directory",
       [] { return ready_record(); }, "m-2026-05-02_standup", "meeting identifier mismatch"},
      {"directory a.b even with the same id",
       [] { auto r = ready_record(); r.meeting_id = "a.b"; return r; }, "a.b", "meeting identifier mismatch"},
      {"trailing space",
       [] { auto r = ready_record(); r.meeting_id += " "; return r; }, "m-2026-05-01_standup",
       "meeting identifier mismatch"},
      {"directory name of 129 characters",
       [] { auto r = ready_record(); r.meeting_id = std::string(129, 'x'); return r; }, nullptr,
       "meeting identifier mismatch"},
      {"policy digest in upper case",
       [] { auto r = ready_record(); r.retention.policy_sha256 = "FC3FA1B00CA8E15450963055CC2FB2EE0494258ECFBA2EF2D8DBDEF00C041D73"; return r; },
       nullptr, "retention policy digest mismatch"},
      {"policy digest of another rule",
       [] { auto r = ready_record(); r.retention.rule = AudioRetentionRule::delete_after(86400); return r; },
       nullptr, "retention policy digest mismatch"},
      {"delete-after with zero seconds",
       [] { auto r = ready_record(); r.retention.rule = AudioRetentionRule::delete_after(0);
            // Recomputing the digest leaves the zero-seconds rule as the only fault.
            r.retention.policy_sha256 = retention_policy_sha256(r.retention.rule); return r; },
       nullptr, "invalid automatic retention rule"},
      {"delete-after without a deadline",
       [] { auto r = ready_record(); r.retention.next_deletion_at_epoch_seconds.reset(); return r; },
       nullptr, "invalid automatic retention rule"},
      {"manual retention with a deadline",
       [] { auto r = ready_record(); r.retention.rule = AudioRetentionRule::until_manual_deletion();
            // The ready record keeps its deadline, which a manual rule must not have.
            r.retention.policy_sha256 = retention_policy_sha256(r.retention.rule); return r; },
       nullptr, "manual retention has a deadline"},
      {"manual retention without a deadline",
       [] { auto r = ready_record(); r.retention.rule = AudioRetentionRule::until_manual_deletion();
            r.retention.policy_sha256 = retention_policy_sha256(r.retention.rule);
            // Without the deadline the manual rule is valid.
            r.retention.next_deletion_at_epoch_seconds.reset(); return r; },
       nullptr, nullptr},
      {"attempt path with ./",
       [] { auto r = ready_record(); r.artifacts.attempt.relative_path = "./attempt.json"; return r; },
       nullptr, "artifact path does not match its role"},
      {"attempt digest of 63 characters",
       [] { auto r = ready_record(); r.artifacts.attempt.sha256.pop_back(); return r; }, nullptr, "invalid sha256"},
      {"attempt digest in upper case",
       [] { auto r = ready_record(); r.artifacts.attempt.sha256 = std::string(64, 'A'); return r; }, nullptr,
       "invalid sha256"},
      {"ownership with a wrong path and a bad digest: path first",
       [] { auto r = ready_record(); r.artifacts.ownership = ArtifactRef{"owner.json", "xyz"}; return r; },
       nullptr, "artifact path does not match its role"},
      {"capture session at another path",
       [] { auto r = ready_record(); r.artifacts.capture_session->relative_path = "capture//session.json"; return r; },
       nullptr, "artifact path does not match its role"},
      {"transcript with a wrong path and a bad digest: digest first",
       [] { auto r = ready_record(); r.artifacts.current_transcript = ArtifactRef{"x.json", "xyz"}; return r; },
       nullptr, "invalid sha256"},
      {"transcript named by another digest",
       [] { auto r = ready_record(); r.artifacts.current_transcript->relative_path = "transcript/" + d('9') + ".json"; return r; },
       nullptr, "artifact path does not match its role"},
      {"note json outside notes",
       [] { auto r = ready_record(); r.artifacts.current_note->json.relative_path = "transcript/" + d('7') + ".json"; return r; },
       nullptr, "artifact path does not match its role"},
      {"note markdown with the json extension",
       [] { auto r = ready_record(); r.artifacts.current_note->markdown.relative_path = "notes/" + d('8') + ".json"; return r; },
       nullptr, "artifact path does not match its role"},
      {"note source digest invalid",
       [] { auto r = ready_record(); r.artifacts.current_note->source_transcript_sha256 = "none"; return r; },
       nullptr, "invalid sha256"},
      {"captured microphone with a partial name",
       [] { auto r = captured_record(); r.artifacts.microphone_audio->relative_path = "capture/.mic.wav.partial"; return r; },
       nullptr, "audio artifact path does not match its role"},
      {"system audio in the microphone slot",
       [] { auto r = captured_record(); r.artifacts.microphone_audio->relative_path = "capture/system.wav"; return r; },
       nullptr, "audio artifact path does not match its role"},
      {"incomplete with ownership", incomplete, nullptr, nullptr},
      {"incomplete without ownership",
       [] { auto r = incomplete(); r.artifacts.ownership.reset(); return r; }, nullptr, nullptr},
      {"incomplete with a capture receipt",
       [] { auto r = incomplete(); r.artifacts.capture_session = ArtifactRef{"capture/session.json", d('3')}; return r; },
       nullptr, "incomplete meeting points to committed artifacts"},
      {"captured without system audio",
       [] { auto r = captured_record(); r.artifacts.system_audio.reset(); return r; }, nullptr,
       "invalid captured meeting artifacts"},
      {"captured without ownership",
       [] { auto r = captured_record(); r.artifacts.ownership.reset(); return r; }, nullptr,
       "invalid captured meeting artifacts"},
      {"transcription-failed with a transcript",
       [] { auto r = transcript_ready_record(); r.lifecycle = MeetingLifecycle::TranscriptionFailed; return r; },
       nullptr, "invalid captured meeting artifacts"},
      {"summary-failed without a transcript",
       [] { auto r = captured_record(); r.lifecycle = MeetingLifecycle::SummaryFailed; return r; }, nullptr,
       "invalid transcript-ready artifacts"},
      {"transcript-ready with a note",
       [] { auto r = ready_record(); r.lifecycle = MeetingLifecycle::TranscriptReady; return r; }, nullptr,
       "invalid transcript-ready artifacts"},
      {"ready without a note", [] { auto r = transcript_ready_record(); r.lifecycle = MeetingLifecycle::Ready; return r; },
       nullptr, "invalid ready meeting artifacts"},
      {"ready note made from another transcript",
       [] { auto r = ready_record(); r.artifacts.current_note->source_transcript_sha256 = d('e'); return r; },
       nullptr, "note binds another transcript"},
      {"interrupted with partial microphone and a receipt",
       [] { auto r = interrupted(); r.artifacts.microphone_audio->relative_path = "capture/.mic.wav.partial";
            // A partial microphone file alone with a receipt is accepted, unlike a final
            // microphone file alone.
            r.artifacts.system_audio.reset(); return r; },
       nullptr, nullptr},
      {"interrupted with both final names", interrupted, nullptr, nullptr},
      {"interrupted with both partial names",
       [] { auto r = interrupted(); r.artifacts.microphone_audio->relative_path = "capture/.mic.wav.partial";
            // Both partial names together are accepted as well.
            r.artifacts.system_audio->relative_path = "capture/.system.wav.partial"; return r; },
       nullptr, nullptr},
      {"interrupted final microphone alone",
       [] { auto r = interrupted(); r.artifacts.system_audio.reset(); return r; }, nullptr,
       "final audio is not a complete promoted pair"},
      {"interrupted final and partial mixed",
       [] { auto r = interrupted(); r.artifacts.system_audio->relative_path = "capture/.system.wav.partial"; return r; },
       nullptr, "interrupted audio mixes final and partial names"},
      {"interrupted receipt without audio",
       [] { auto r = interrupted(); r.artifacts.microphone_audio.reset(); r.artifacts.system_audio.reset();
            // The state is reset so the only fault left is a receipt with no audio.
            r.retention.state = AudioState::NeverCreated; return r; },
       nullptr, "interrupted audio and its capture receipt disagree"},
      {"interrupted audio without a receipt",
       [] { auto r = interrupted(); r.artifacts.capture_session.reset(); return r; }, nullptr,
       "interrupted audio and its capture receipt disagree"},
      {"interrupted with neither audio nor receipt",
       [] { auto r = interrupted(); r.artifacts.capture_session.reset(); r.artifacts.microphone_audio.reset();
            // No audio and no receipt at all is a valid interrupted record.
            r.artifacts.system_audio.reset(); r.retention.state = AudioState::NeverCreated; return r; },
       nullptr, nullptr},
      {"interrupted with a transcript",
       [] { auto r = transcript_ready_record(); r.lifecycle = MeetingLifecycle::RecoveredInterrupted; return r; },
       nullptr, "interrupted meeting points to derived artifacts"},
      {"never-created with a pending operation",
       [] { auto r = incomplete(); r.pending_storage_operation = PendingStorageOperation::TranscriptDeletion; return r; },
       nullptr, "invalid never-created audio state"},
      {"never-created with audio",
       [] { auto r = captured_record(); r.retention.state = AudioState::NeverCreated; return r; }, nullptr,
       "invalid never-created audio state"},
      {"retained without audio",
       [] { auto r = incomplete(); r.retention.state = AudioState::Retained; return r; }, nullptr,
       "invalid retained audio state"},
      {"retained with a pending audio deletion",
       [] { auto r = captured_record(); r.pending_storage_operation = PendingStorageOperation::AudioDeletion; return r; },
       nullptr, "invalid retained audio state"},
      {"retained with a receipt",
       [] { auto r = captured_record(); r.retention.deletion_receipt = ArtifactRef{"deletion/audio-deletion.json", d('f')}; return r; },
       nullptr, "invalid retained audio state"},
      {"deleting without a pending operation",
       [] { auto r = captured_record(); r.retention.state = AudioState::Deleting; return r; }, nullptr,
       "invalid deleting audio state"},
      {"deleting with its pending operation",
       [] { auto r = captured_record(); r.retention.state = AudioState::Deleting;
            // Deleting is valid only with an AudioDeletion pending.
            r.pending_storage_operation = PendingStorageOperation::AudioDeletion; return r; },
       nullptr, nullptr},
      {"released without a receipt",
       [] { auto r = ready_record(); r.retention.state = AudioState::Released; return r; }, nullptr,
       "released audio lacks a receipt"},
      {"released receipt at another path",
       [] { auto r = ready_record(); r.retention.state = AudioState::Released;
            // The deletion receipt has one fixed path, deletion/audio-deletion.json.
            r.retention.deletion_receipt = ArtifactRef{"deletion/receipt.json", d('f')}; return r; },
       nullptr, "artifact path does not match its role"},
      {"released receipt with a bad digest",
       [] { auto r = ready_record(); r.retention.state = AudioState::Released;
            // A one-character digest fails the sha256 check.
            r.retention.deletion_receipt = ArtifactRef{"deletion/audio-deletion.json", "f"}; return r; },
       nullptr, "invalid sha256"},
      {"released with a pending audio deletion",
       [] { auto r = captured_record(); r.retention.state = AudioState::Released;
            r.retention.deletion_receipt = ArtifactRef{"deletion/audio-deletion.json", d('f')};
            // Released audio must not have an audio deletion still pending.
            r.pending_storage_operation = PendingStorageOperation::AudioDeletion; return r; },
       nullptr, "invalid released audio state"},
      {"released and valid",
       [] { auto r = ready_record(); r.retention.state = AudioState::Released;
            // Released with its receipt at the fixed path is valid even though the ready record's
            // deadline and audio references remain.
            r.retention.deletion_receipt = ArtifactRef{"deletion/audio-deletion.json", d('f')}; return r; },
       nullptr, nullptr},
      {"transcript deletion pending on a transcript-ready record",
       [] { auto r = transcript_ready_record(); r.pending_storage_operation = PendingStorageOperation::TranscriptDeletion; return r; },
       nullptr, "invalid pending transcript deletion state"},
      {"transcript deletion pending on a captured record",
       [] { auto r = captured_record(); r.pending_storage_operation = PendingStorageOperation::TranscriptDeletion; return r; },
       nullptr, nullptr},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MeetingRecord record = c.make();
    // Without an explicit directory the record is checked against its own id.
    const std::string directory = c.directory ? c.directory : record.meeting_id;
    auto result = record.validate(directory);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << display(result.error());
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MeetingError::Malformed);
    EXPECT_EQ(display(result.error()), std::string("meeting record is malformed: ") + c.error);
  }
}

// ---------------------------------------------------------------------------
// Loading and writing

class MeetingFile : public ::testing::Test {
 protected:
  // Every test starts from the golden ready record in a 0700 directory named after its id, so
  // load_meeting succeeds until the test changes something.
  void SetUp() override {
    dir_ = root_.meetings() / "m-2026-05-01_standup";
    make_dir(dir_);
    write_file(dir_ / "meeting.json", golden("meeting-ready.json"));
  }
  TempRoot root_;
  fs::path dir_;
};

// The meeting directory must be a real directory with permission bits 0700: group access or a
// symbolic link to a valid directory both give the storage message, and a missing directory is an
// Io error.
TEST_F(MeetingFile, DirectoryMustBeAPrivateRealDirectory) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  auto loaded = load_meeting(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(display(loaded.error()), "private meeting storage is invalid");

  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  const fs::path link = root_.meetings() / "linked";
  fs::create_directory_symlink(dir_, link);
  loaded = load_meeting(link);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(display(loaded.error()), "private meeting storage is invalid");

  loaded = load_meeting(root_.meetings() / "missing");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, MeetingError::Io);

  // The set-id and sticky bits are not looked at.
  ASSERT_EQ(::chmod(dir_.c_str(), 01700), 0);
  // Only the permission bits are compared, so 01700 still loads.
  EXPECT_TRUE(load_meeting(dir_));
}

// meeting.json must be a regular file, not a link, with mode 0600 and no more than
// kMeetingRecordCap bytes.
TEST_F(MeetingFile, RecordFileMustBePrivateAndWithinTheCap) {
  fs::remove(dir_ / "meeting.json");
  fs::create_symlink(root_.path() / "elsewhere.json", dir_ / "meeting.json");
  write_file(root_.path() / "elsewhere.json", golden("meeting-ready.json"));
  // The link is not followed, so its valid target is never read.
  auto loaded = load_meeting(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, MeetingError::Io);

  fs::remove(dir_ / "meeting.json");
  loaded = load_meeting(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, MeetingError::Io);

  std::string padded = golden("meeting-ready.json");
  // Trailing spaces fill the file to exactly the cap and are accepted as whitespace after the JSON
  // value.
  padded.resize(kMeetingRecordCap, ' ');
  write_file(dir_ / "meeting.json", padded);
  EXPECT_TRUE(load_meeting(dir_));
  // One byte over the cap is refused as invalid storage rather than as a JSON error.
  write_file(dir_ / "meeting.json", padded + " ");
  loaded = load_meeting(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(display(loaded.error()), "private meeting storage is invalid");

  // A 0644 record file is refused with the storage message even though its contents are valid.
  write_file(dir_ / "meeting.json", golden("meeting-ready.json"), 0644);
  loaded = load_meeting(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(display(loaded.error()), "private meeting storage is invalid");
}

// load_meeting validates against the directory's name: the golden record under another name fails
// with identifier mismatch, while a parse failure stays a Json error.
TEST_F(MeetingFile, LoadRunsTheValidatorAgainstTheDirectoryName) {
  const fs::path other = root_.meetings() / "m-2026-05-02_standup";
  make_dir(other);
  write_file(other / "meeting.json", golden("meeting-ready.json"));
  auto loaded = load_meeting(other);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(display(loaded.error()), "meeting record is malformed: meeting identifier mismatch");

  std::string bad = golden("meeting-ready.json");
  // Seven characters is the quoted word "ready"; only its first occurrence is replaced.
  bad.replace(bad.find("\"ready\""), 7, "\"Ready\"");
  write_file(dir_ / "meeting.json", bad);
  loaded = load_meeting(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, MeetingError::Json);
}

// write_meeting validates before writing, so a refused record leaves the old file byte for byte.
TEST_F(MeetingFile, WriteRefusesAnInvalidRecordAndKeepsTheOldFile) {
  const std::string before = read_file(dir_ / "meeting.json");
  MeetingRecord record = ready_record();
  record.artifacts.current_note->source_transcript_sha256 = d('e');
  auto written = write_meeting(dir_, record);
  ASSERT_FALSE(written);
  EXPECT_EQ(display(written.error()), "meeting record is malformed: note binds another transcript");
  EXPECT_EQ(read_file(dir_ / "meeting.json"), before);

  // A last component of ".." or one with an invalid byte is refused by name, and no directory is
  // created for it.
  written = write_meeting(dir_ / "..", ready_record());
  ASSERT_FALSE(written);
  EXPECT_EQ(display(written.error()), "meeting record is malformed: meeting directory name is invalid");
  written = write_meeting(root_.meetings() / "bad\xFFname", ready_record());
  ASSERT_FALSE(written);
  EXPECT_EQ(display(written.error()), "meeting record is malformed: meeting directory name is invalid");
  EXPECT_FALSE(fs::exists(root_.meetings() / "bad\xFFname"));
}

// The written file equals canonical_text of the record and loads back equal to it.
TEST_F(MeetingFile, WriteReplacesTheRecordWithItsCanonicalText) {
  MeetingRecord record = ready_record();
  record.retention.state = AudioState::Released;
  record.retention.deletion_receipt = ArtifactRef{"deletion/audio-deletion.json", d('f')};
  ASSERT_TRUE(write_meeting(dir_, record));
  EXPECT_EQ(read_file(dir_ / "meeting.json"), *canonical_text(record));
  auto loaded = load_meeting(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, record);
  // SetUp put only meeting.json in the directory, so exactly one entry must remain after the
  // write.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary sibling left behind
}

}  // namespace
}  // namespace session_core::meeting

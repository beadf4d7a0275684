// The scan of meetings/ on a real temporary storage root: rows and their
// order, the bounds, the unreadable cases, gating and restoration, claims from
// a projector, and organisation titles with their relative validation.
#include "library_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "capture_receipts.hpp"
#include "library_fixture.hpp"
#include "operations.hpp"

namespace {

using namespace library_test;
using library_read::LibraryProjection;
using library_read::LibraryReadError;
using library_read::RebuildLimits;

// Each test gets a fresh temporary storage root and one shared FakeProjector; the helpers below
// pass that projector to every rebuild, so a test steers claims and projector errors by setting
// fields on projector_ before rebuilding.
class LibraryScanTest : public ::testing::Test {
 protected:
  // Every rebuild and metadata read in these tests starts from this root over the temporary
  // directory.
  storage::StorageRoot root() const { return storage::StorageRoot::from_canonical(tmp_.path()); }

  // Excluded ids and limits go straight to the projection; the default-constructed RebuildLimits
  // is the ordinary case most tests rely on.
  library_read::LibraryResult<LibraryProjection> rebuild(const std::set<std::string>& excluded = {},
                                                         RebuildLimits limits = {}) {
    return LibraryProjection::rebuild_with_projector_excluding(root(), limits, projector_, excluded);
  }
  // For tests that expect the rebuild to succeed: EXPECT_TRUE rather than ASSERT_TRUE, with the
  // error's diagnostic code printed when it fails.
  LibraryProjection must_rebuild(const std::set<std::string>& excluded = {}) {
    auto p = rebuild(excluded);
    EXPECT_TRUE(p) << (p ? "" : library_read::diagnostic_code(p.error()));
    return std::move(*p);
  }
  // A transcript-ready meeting with one turn.
  void ready_meeting(const std::string& id, std::uint64_t created, const std::string& text = "hello there") {
    // Written to disk at once, so the next rebuild sees a meeting whose single transcript turn
    // carries the given text.
    LibraryMeeting m(tmp_, id, created);
    m.set_turns({{text}});
    m.write();
  }

  TempRoot tmp_;
  std::shared_ptr<FakeProjector> projector_ = std::make_shared<FakeProjector>();
};

// Order is newest creation time first and ties broken by id: c-meeting at 3000 comes first, then
// a-meeting and b-meeting (both 2000, a before b), then d-captured at 1000.
TEST_F(LibraryScanTest, RowsNewestFirstThenByIdWithTheirFacts) {
  ready_meeting("b-meeting", 2000);
  ready_meeting("a-meeting", 2000);
  ready_meeting("c-meeting", 3000);
  {
    // Written without turns, this meeting stays Captured with no transcript, yet it still yields a
    // row rather than counting as unreadable.
    LibraryMeeting captured(tmp_, "d-captured", 1000);
    captured.write();
  }
  auto p = must_rebuild();
  ASSERT_EQ(p.rows().size(), 4u);
  EXPECT_EQ(p.rows()[0].meeting_id, "c-meeting");
  EXPECT_EQ(p.rows()[1].meeting_id, "a-meeting");
  EXPECT_EQ(p.rows()[2].meeting_id, "b-meeting");
  EXPECT_EQ(p.rows()[3].meeting_id, "d-captured");
  EXPECT_EQ(p.unreadable_count(), 0u);
  // No library/metadata.json is written here, so the metadata state is Absent rather than Loaded
  // or Unavailable.
  EXPECT_EQ(p.metadata().kind(), library_metadata::MetadataState::Kind::Absent);
  EXPECT_TRUE(uuid::is_lower_v4(p.projection_id()));

  const auto& row = p.rows()[0];
  EXPECT_EQ(row.created_at_epoch_seconds, 3000u);
  // The row's digests are taken over the stored bytes of each file, so they must equal a digest of
  // those files read back from disk.
  EXPECT_EQ(row.record_sha256, sha(meeting_test::read_file(tmp_.meetings() / "c-meeting/meeting.json")));
  EXPECT_EQ(row.attempt_sha256, sha(meeting_test::read_file(tmp_.meetings() / "c-meeting/attempt.json")));
  ASSERT_TRUE(row.transcript_sha256);
  // The current transcript is stored under transcript/ with its own digest as the file name.
  EXPECT_EQ(*row.transcript_path, "transcript/" + *row.transcript_sha256 + ".json");
  ASSERT_EQ(row.turns.size(), 1u);
  EXPECT_EQ(row.turns[0].text, "hello there");
  EXPECT_EQ(row.turns[0].ordinal, 0u);

  // A captured row has no turns and no transcript digest, and its claims are not marked
  // unavailable because there is nothing to project.
  const auto& captured = p.rows()[3];
  EXPECT_EQ(captured.lifecycle, meeting::MeetingLifecycle::Captured);
  EXPECT_TRUE(captured.turns.empty());
  EXPECT_FALSE(captured.transcript_sha256);
  EXPECT_FALSE(captured.claims_unavailable);
}

TEST_F(LibraryScanTest, EmptyLibraryAndZeroLimits) {
  auto p = must_rebuild();
  EXPECT_TRUE(p.rows().empty());
  EXPECT_EQ(p.unreadable_count(), 0u);
  // Each of the three limits set to zero makes even an empty library fail with CapacityExceeded.
  for (RebuildLimits limits : {RebuildLimits{0, 1, 1}, RebuildLimits{1, 0, 1}, RebuildLimits{1, 1, 0}}) {
    auto r = rebuild({}, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LibraryReadError::CapacityExceeded);
  }
  ::chmod(tmp_.meetings().c_str(), 0750);
  auto r = rebuild();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LibraryReadError::ArtifactUnavailable);
}

TEST_F(LibraryScanTest, AHundredCandidatesScanAndTheHundredAndFirstFailsTheRebuild) {
  // One hundred empty candidate directories, m1000 through m1099.
  for (int i = 0; i < 100; ++i) meeting_test::make_dir(tmp_.meetings() / ("m" + std::to_string(1000 + i)));
  // None of these count: a stray file, a link to a directory, an invalid id and an excluded one.
  meeting_test::write_file(tmp_.meetings() / "stray-file", "x");
  // The link points at a real candidate directory but is still not counted as a second candidate.
  fs::create_directory_symlink(tmp_.meetings() / "m1000", tmp_.meetings() / "link-to-dir");
  meeting_test::make_dir(tmp_.meetings() / "bad.name");
  meeting_test::make_dir(tmp_.meetings() / "active-one");
  // The excluded id is skipped before counting, so only the hundred m-directories are candidates.
  auto p = rebuild({"active-one"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rows().size(), 0u);
  EXPECT_EQ(p->unreadable_count(), 100u);  // empty directories are unreadable, not stray

  // A 101st valid directory pushes the candidate count over the bound, and the rebuild fails as a
  // whole instead of adding one more unreadable row.
  meeting_test::make_dir(tmp_.meetings() / "m2000");
  auto r = rebuild({"active-one"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LibraryReadError::CapacityExceeded);
}

// One oversized meeting.json fails the rebuild even though the other meeting, "fine", is fully
// readable: a capacity breach is not confined to one meeting.
TEST_F(LibraryScanTest, OversizedRecordFailsTheWholeRebuild) {
  ready_meeting("fine", 10);
  LibraryMeeting big(tmp_, "big", 20);
  big.write();
  meeting_test::write_file(big.dir() / "meeting.json", std::string(262145, ' '));
  auto r = rebuild();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LibraryReadError::CapacityExceeded);

  // The total counts every file read: a tiny total fails the same way.
  meeting_test::write_file(big.dir() / "meeting.json", "{}");
  // Only the total is small here: a 64-byte budget is exceeded by the files read across both
  // meetings.
  auto tiny = rebuild({}, RebuildLimits{100, 64, 16777216});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error(), LibraryReadError::CapacityExceeded);
}

// Each file of a meeting is read once and every check runs on that read in
// its order: the byte total counts each file's size once, and a file whose
// digest no longer matches is unreadable before its size can fail the
// rebuild.
TEST_F(LibraryScanTest, ByteTotalAndReplacedBeforeOversized) {
  // make_ready adds the note files, so a ready meeting reads seven files: the record, the attempt,
  // ownership, capture session, note JSON, note markdown and the transcript.
  LibraryMeeting m(tmp_, "only", 5);
  m.set_turns({{"one turn of text"}});
  m.make_ready();
  m.write();
  // Loading the record gives the relative path of each artifact, so the test can size exactly the
  // files the scan reads.
  auto record = meeting::load_meeting(m.dir());
  ASSERT_TRUE(record);
  const auto size_of = [&](const std::string& relative) { return fs::file_size(m.dir() / relative); };
  const auto& a = record->artifacts;
  const std::uint64_t transcript_size = size_of(a.current_transcript->relative_path);
  const std::uint64_t sum = size_of("meeting.json") + size_of(a.attempt.relative_path) +
                            size_of(a.ownership->relative_path) + size_of(a.capture_session->relative_path) +
                            size_of(a.current_note->json.relative_path) +
                            size_of(a.current_note->markdown.relative_path) + transcript_size;
  // A total equal to the sum succeeds and one byte less fails, which shows each file's size is
  // counted exactly once.
  EXPECT_EQ(rebuild({}, RebuildLimits{100, sum, 16777216})->rows().size(), 1u);
  EXPECT_EQ(rebuild({}, RebuildLimits{100, sum - 1, 16777216}).error(), LibraryReadError::CapacityExceeded);

  // Room for everything but a transcript one byte longer than the cap and
  // the total allow: replaced, it is unreadable; stored as named, too big.
  const RebuildLimits tight{100, sum + 1, transcript_size};
  const fs::path transcript = m.dir() / a.current_transcript->relative_path;
  const std::string original = meeting_test::read_file(transcript);
  // Two bytes appended make the transcript transcript_size + 2, over the cap by 2 and over the
  // total by 1; the rebuild still succeeds with one unreadable meeting, because the bytes no
  // longer match the digest the file is named by.
  meeting_test::write_file(transcript, original + std::string(2, ' '));
  auto replaced = rebuild({}, tight);
  ASSERT_TRUE(replaced) << library_read::diagnostic_code(replaced.error());
  EXPECT_TRUE(replaced->rows().empty());
  EXPECT_EQ(replaced->unreadable_count(), 1u);
  // With the original bytes back, the transcript equals the cap and the total has one byte to
  // spare.
  meeting_test::write_file(transcript, original);
  ASSERT_TRUE(rebuild({}, tight));
  LibraryMeeting big(tmp_, "big", 6);
  // A single turn of transcript_size characters serialises to a transcript longer than
  // transcript_size and stored under its true digest; with the total raised, only the transcript
  // cap can fail, and it fails the whole rebuild.
  big.set_turns({{std::string(transcript_size, 'x')}});
  big.write();
  EXPECT_EQ(rebuild({}, RebuildLimits{100, 67108864, transcript_size}).error(), LibraryReadError::CapacityExceeded);
  // Removed so the attempt checks below see only the meeting "only".
  fs::remove_all(big.dir());

  // The attempt the same way against its fixed cap.
  const std::string oversized(library_read::kRecordReadCap + 1, ' ');
  const std::string attempt = meeting_test::read_file(m.dir() / "attempt.json");
  // Overwriting attempt.json in place leaves the record naming the old bytes, so the oversized
  // attempt is unreadable rather than a capacity failure.
  meeting_test::write_file(m.dir() / "attempt.json", oversized);
  auto attempt_replaced = rebuild();
  ASSERT_TRUE(attempt_replaced) << library_read::diagnostic_code(attempt_replaced.error());
  EXPECT_EQ(attempt_replaced->unreadable_count(), 1u);
  meeting_test::write_file(m.dir() / "attempt.json", attempt);
  // set_attempt_bytes followed by write makes the record name the oversized bytes themselves, so
  // the same size now fails the rebuild.
  m.set_attempt_bytes(oversized);
  m.write();
  EXPECT_EQ(rebuild().error(), LibraryReadError::CapacityExceeded);
}

TEST_F(LibraryScanTest, InspectionFailuresMakeOneMeetingUnreadable) {
  struct Case {
    const char* name;
    std::function<void(LibraryMeeting&)> spoil;
  };
  // Builds an attempt that is otherwise valid for the meeting (creation time 5, the record's
  // retention policy digest) and overrides one key with the given value.
  auto attempt_with = [](const char* key, json::Json value) {
    return [key, value](LibraryMeeting& m) {
      json::Json a = attempt_json(m.id(), 5, m.record().retention.policy_sha256);
      a[key] = value;
      m.set_attempt(a);
    };
  };
  const Case cases[] = {
      {"build digest of 63", attempt_with("application_build_sha256", std::string(63, 'a'))},
      {"upper-case build digest", attempt_with("application_build_sha256", std::string(64, 'A'))},
      {"other meeting", attempt_with("meeting_id", "someone-else")},
      {"other notice", attempt_with("participant_notice_version", "internal-transcript-alpha/2")},
      {"attempt id not a uuid", attempt_with("attempt_id", "not-a-uuid")},
      {"other policy", attempt_with("retention_policy_sha256", std::string(64, 'b'))},
      {"attestation false",
       [](LibraryMeeting& m) {
         json::Json a = attempt_json(m.id(), 5, m.record().retention.policy_sha256);
         a["operator_attestation"]["headphones"] = false;
         m.set_attempt(a);
       }},
      {"unknown attempt key", attempt_with("extra", 1)},
      {"end before start",
       [](LibraryMeeting& m) {
         json::Json t = transcript_json({{"x"}});
         t["turns"][0]["end"] = -1.0;
         m.set_transcript(t);
       }},
      {"channel speaker",
       [](LibraryMeeting& m) {
         json::Json t = transcript_json({{"x"}}, "channel");
         t["turns"][0]["speaker"] = "Alice";
         m.set_transcript(t);
       }},
      {"gate reason on ungated turn",
       [](LibraryMeeting& m) {
         json::Json t = transcript_json({{"x"}});
         t["turns"][0]["gate_reason"] = "why";
         m.set_transcript(t);
       }},
      {"a transcript deletion that could not be finished",
       [](LibraryMeeting& m) {
         m.record().lifecycle = meeting::MeetingLifecycle::Captured;
         m.record().artifacts.current_transcript.reset();
         m.record().artifacts.current_note.reset();
         m.record().pending_storage_operation = meeting::PendingStorageOperation::TranscriptDeletion;
       }},
      {"unknown transcript key",
       [](LibraryMeeting& m) {
         json::Json t = transcript_json({{"x"}});
         t["extra"] = 1;
         m.set_transcript(t);
       }},
  };
  // Each case starts from an empty meetings directory, so the one good row and the one unreadable
  // meeting belong to that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.meetings());
    meeting_test::make_dir(tmp_.meetings());
    ready_meeting("good", 1);
    LibraryMeeting m(tmp_, "spoiled", 5);
    m.set_turns({{"fine"}});
    // The spoil runs before write, so the files written to disk carry the change.
    c.spoil(m);
    m.write();
    auto p = must_rebuild();
    ASSERT_EQ(p.rows().size(), 1u);
    EXPECT_EQ(p.rows()[0].meeting_id, "good");
    EXPECT_EQ(p.unreadable_count(), 1u);
  }

  // A record readable by others, and a transcript whose bytes changed.
  fs::remove_all(tmp_.meetings());
  meeting_test::make_dir(tmp_.meetings());
  ready_meeting("loose", 1);
  ::chmod((tmp_.meetings() / "loose/meeting.json").c_str(), 0644);
  ready_meeting("changed", 2);
  auto p0 = must_rebuild();
  // The ready meeting's transcript directory holds one file, the stored transcript.
  const auto transcript = fs::directory_iterator(tmp_.meetings() / "changed/transcript")->path();
  // Changing a byte at offset 20 leaves the file named by a digest its contents no longer have.
  meeting_test::flip_byte(transcript, 20);
  auto p = must_rebuild();
  EXPECT_TRUE(p.rows().empty());
  EXPECT_EQ(p.unreadable_count(), 2u);
}

TEST_F(LibraryScanTest, ArrayFormOfTheViewsIsAccepted) {
  LibraryMeeting m(tmp_, "arrays", 7);
  // The attestation as three flags in place of the object.
  json::Json attestation = json::Json::array({true, true, true});
  // The attempt as an array of its eight members in key order.
  m.set_attempt(json::Json::array({"capture-attempt/1", "arrays", uuid::new_v4(), 7, std::string(64, 'c'),
                                   "internal-transcript-alpha/1", attestation,
                                   m.record().retention.policy_sha256}));
  // A turn as an array of seven elements in the order start, end, speaker, text, gated, gate
  // score, gate reason, which is the order the validation table below builds Turn in.
  json::Json turn = json::Json::array({0.0, 1.0, nullptr, "array turn", nullptr, nullptr, nullptr});
  m.set_transcript(json::Json::array({"capture-transcript/1", "fixture", "none", nullptr, nullptr,
                                      json::Json::object(), json::Json::array({turn})}));
  m.write();
  auto p = must_rebuild();
  ASSERT_EQ(p.rows().size(), 1u);
  EXPECT_EQ(p.rows()[0].turns[0].text, "array turn");
}

// attempt.json is read by the scan and by the capture reader
// (meeting::parse_capture_attempt), which take different forms of it: the
// scan also takes either object as an array of its members in key order, and
// the capture reader also takes a creation time written "-0".
TEST_F(LibraryScanTest, AttemptFormsTheScanAndTheCaptureReaderTake) {
  struct Case {
    const char* name;
    bool array;              // the attempt as an array of its members
    bool attestation_array;  // the attestation as an array of its flags
    std::string created;     // the creation time as written
    std::string extra;       // one more member (or element), if any
    bool capture_reads;
    bool scan_reads;
  };
  // Rows show where the two readers part: an all-array form is taken only by the scan, "-0" only
  // by the capture reader, while "7.0", "-1", an extra member and a ninth element are refused by
  // both.
  const Case cases[] = {
      {"objects", false, false, "7", "", true, true},
      {"attempt as an array", true, false, "7", "", false, true},
      {"attestation as an array", false, true, "7", "", false, true},
      {"both as arrays", true, true, "7", "", false, true},
      {"creation time -0", false, false, "-0", "", true, false},
      {"creation time -0 in an array", true, false, "-0", "", false, false},
      {"creation time 7.0", false, false, "7.0", "", false, false},
      {"creation time -1", false, false, "-1", "", false, false},
      {"an extra member", false, false, "7", R"("note":1)", false, false},
      {"an array of nine", true, false, "7", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.meetings());
    meeting_test::make_dir(tmp_.meetings());
    LibraryMeeting m(tmp_, "forms", 7);
    const std::string attestation = c.attestation_array
                                        ? std::string("[true,true,true]")
                                        : std::string(R"({"participantsConsented":true,"headphones":true,"operatorAlone":true})");
    const std::pair<std::string, std::string> members[] = {
        {"schema", R"("capture-attempt/1")"},
        {"meeting_id", R"("forms")"},
        {"attempt_id", "\"" + uuid::new_v4() + "\""},
        {"created_at_epoch_seconds", c.created},
        {"application_build_sha256", "\"" + std::string(64, 'a') + "\""},
        {"participant_notice_version", R"("internal-transcript-alpha/1")"},
        {"operator_attestation", attestation},
        {"retention_policy_sha256", "\"" + m.record().retention.policy_sha256 + "\""},
    };
    // The attempt is built as text so each creation time reaches both readers spelled exactly as
    // in the table.
    std::string text = c.array ? "[" : "{";
    for (const auto& [key, value] : members) {
      // A comma goes before every member but the first; once the opening bracket has anything
      // after it, the size exceeds one.
      if (text.size() > 1) text += ",";
      text += c.array ? value : "\"" + key + "\":" + value;
    }
    // For an object the extra is a ninth member; for an array "1" becomes a ninth element.
    if (!c.extra.empty()) text += "," + c.extra;
    text += c.array ? "]" : "}";

    // The capture reader is checked on the same bytes directly, outside any rebuild.
    EXPECT_EQ(meeting::parse_capture_attempt(text).has_value(), c.capture_reads) << text;

    m.set_attempt_bytes(text);
    m.set_turns({{"fine"}});
    m.write();
    auto p = must_rebuild();
    EXPECT_EQ(p.rows().size(), c.scan_reads ? 1u : 0u) << text;
    EXPECT_EQ(p.unreadable_count(), c.scan_reads ? 0u : 1u) << text;
  }
}

TEST_F(LibraryScanTest, GatedAndRestoredTurnsGetOrdinals) {
  const std::string id = "7d3f0a52-96c1-4b8e-a0f4-3c2b1a09e8d7";
  LibraryMeeting m(tmp_, id, 50);
  // Four source turns, of which turns 0 and 2 are gated.
  const std::string base =
      *json::write_pretty(transcript_json({{"zero", true}, {"one"}, {"two", true}, {"three"}}));
  // store_revision stores the bytes as a transcript revision and returns their digest.
  const std::string base_sha = m.store_revision(base);
  operations::TranscriptView view;
  view.meeting_id = *uuid::parse(id);
  // The view is the first revision over the base, so its base and parent are the same digest.
  view.base_transcript_sha256 = base_sha;
  view.parent_transcript_sha256 = base_sha;
  // Restoring source turn 2 makes it visible again while turn 0 stays withheld.
  view.restored_source_turn_indices = {2};
  m.set_current(m.store_revision(*operations::canonical_bytes(view)));
  m.write();
  auto p = must_rebuild();
  ASSERT_EQ(p.rows().size(), 1u) << p.unreadable_count();
  const auto& turns = p.rows()[0].turns;
  ASSERT_EQ(turns.size(), 4u);
  // Ordinals number visible turns only: source turns 1, 2 and 3 become ordinals 0, 1 and 2, and
  // withheld turn 0 gets none.
  EXPECT_EQ(turns[0].ordinal, std::nullopt);
  EXPECT_TRUE(turns[0].withheld);
  EXPECT_EQ(turns[1].ordinal, 0u);
  EXPECT_EQ(turns[2].ordinal, 1u);
  EXPECT_FALSE(turns[2].withheld);
  EXPECT_EQ(turns[3].ordinal, 2u);
  EXPECT_EQ(turns[3].source_turn_index, 3u);

  // Earlier revisions are read under the transcript cap too: a base larger
  // than the cap fails the rebuild instead of being read.
  const std::uint64_t view_size = fs::file_size(m.dir() / *p.rows()[0].transcript_path);
  ASSERT_LT(view_size, base.size());
  auto capped = rebuild({}, RebuildLimits{100, 67108864, view_size});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), LibraryReadError::CapacityExceeded);
  EXPECT_TRUE(rebuild({}, RebuildLimits{100, 67108864, base.size()}));
}

TEST_F(LibraryScanTest, TranscriptValidationTable) {
  using library_read::Transcript;
  using library_read::Turn;
  auto base = [] {
    // A transcript that passes validation, with one turn from 0 to 1; each case changes one thing.
    Transcript t{"capture-transcript/1", "fixture", "none", true, {}};
    t.turns.push_back(Turn{0, 1, std::nullopt, "text", std::nullopt, std::nullopt, std::nullopt});
    return t;
  };
  struct Case {
    const char* name;
    std::function<void(Transcript&)> change;
    std::set<std::uint32_t> restored;
  };
  const Case refused[] = {
      {"20001 turns", [](Transcript& t) { t.turns.resize(20001, t.turns[0]); }, {}},
      {"NaN start", [](Transcript& t) { t.turns[0].start = std::nan(""); }, {}},
      {"infinite end", [](Transcript& t) { t.turns[0].end = INFINITY; }, {}},
      {"negative start", [](Transcript& t) { t.turns[0].start = -0.5; }, {}},
      {"empty source", [](Transcript& t) { t.source.clear(); }, {}},
      {"other attribution", [](Transcript& t) { t.attribution = "speaker"; }, {}},
      {"health not an object", [](Transcript& t) { t.capture_health_is_object = false; }, {}},
      {"text over 100000 bytes", [](Transcript& t) { t.turns[0].text.assign(100001, 'x'); }, {}},
      {"speaker over 256 bytes", [](Transcript& t) { t.turns[0].speaker = std::string(257, 's'); }, {}},
      {"gated channel turn of Them",
       [](Transcript& t) {
         // A gated channel turn attributed to Them is refused.
         t.attribution = "channel";
         t.turns[0].speaker = "Them";
         t.turns[0].gated = true;
       },
       {}},
      {"gate score without gate", [](Transcript& t) { t.turns[0].gate_score = 0.1; }, {}},
      {"restoring an ungated turn", [](Transcript&) {}, {0}},
  };
  for (const Case& c : refused) {
    Transcript t = base();
    c.change(t);
    EXPECT_FALSE(library_read::validate_transcript(t, c.restored)) << c.name;
  }
  Transcript ok = base();
  ok.turns.resize(20000, ok.turns[0]);
  EXPECT_TRUE(library_read::validate_transcript(ok, {}));
}

// The direct reading of a plain transcript against the document tree it
// stands in for: whenever it answers, the tree road answers the same; it
// answers for the ordinary forms; and every byte of a document changed in turn
// (or cut short) never makes it accept what the tree road refuses or reads
// otherwise.
TEST(PlainTranscriptReading, AnswersWhatTheTreeRoadAnswersOrLeavesItToTheTree) {
  using library_read::Transcript;
  // Compares every parsed field of two transcripts and their turns; a transcript counts as read
  // "the same" only when all of them match.
  auto same = [](const Transcript& a, const Transcript& b) {
    if (a.schema != b.schema || a.source != b.source || a.attribution != b.attribution ||
        a.capture_health_is_object != b.capture_health_is_object || a.turns.size() != b.turns.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.turns.size(); ++i) {
      const auto& x = a.turns[i];
      const auto& y = b.turns[i];
      if (x.start != y.start || x.end != y.end || x.speaker != y.speaker || x.text != y.text ||
          x.gated != y.gated || x.gate_score != y.gate_score || x.gate_reason != y.gate_reason) {
        return false;
      }
    }
    return true;
  };
  // The tree road's reading: none when it refuses or takes the document as a view.
  auto by_tree = [](std::string_view bytes) -> std::optional<Transcript> {
    auto tree = json::parse_strict(bytes);
    if (!tree) return std::nullopt;
    if (tree->is_object() && tree->contains("schema") && (*tree)["schema"] == operations::kTranscriptViewSchema) {
      return std::nullopt;
    }
    auto read = library_read::transcript_from_json(std::move(*tree));
    if (!read) return std::nullopt;
    return std::move(*read);
  };
  // Returns whether the plain reader answered; when it did, the tree reading must also accept the
  // bytes and yield the same transcript.
  auto check = [&](std::string_view bytes, const std::string& what) {
    auto plain = library_read::parse_plain_transcript(bytes);
    if (!plain) return false;
    auto tree = by_tree(bytes);
    EXPECT_TRUE(tree) << what << ": accepted what the tree road refuses: " << bytes;
    if (tree) {
      EXPECT_TRUE(same(*plain, *tree)) << what << ": read otherwise: " << bytes;
    }
    return true;
  };

  const std::string kTurn = R"({"start":0,"end":1.5,"text":"hi \u00e9 there","speaker":"Me","gated":true,)"
                            R"("gate_score":0.25,"gate_reason":"bleed"})";
  // Documents the plain reader must answer: pretty output, reordered keys with nulls and unknown
  // top-level members, the array form, a schema other than the usual with empty fields, and
  // surrounding whitespace with exponent numbers.
  const std::vector<std::string> taken = {
      *json::write_pretty(transcript_json({{"one"}, {"two", true}, {"three"}})),
      R"({"turns":[)" + kTurn + R"(,{"text":"x","end":2,"start":18446744073709551615,"speaker":null,)"
          R"("gated":null,"gate_score":null,"gate_reason":null}],"capture_health":[],"attribution":"channel",)"
          R"("source":"s","schema":"capture-transcript/1","bleed":{"a":{"b":[1,{"c":null}]}},"voiceprint":-3})",
      R"(["capture-transcript/1","fixture","none",null,null,{},[[0,1,null,"array turn",null,null,null],)" + kTurn +
          "]]",
      R"({"schema":"other","source":"","attribution":"","capture_health":7,"turns":[]})",
      R"( {"schema":"capture-transcript/1","source":"s","attribution":"none","capture_health":{"x":1,"y":{"x":2}},)"
      R"("turns":[{"start":-1e300,"end":1E2,"text":""}]} )",
  };
  // Documents the plain reader must decline, whatever the tree road then does: a byte-order mark,
  // the view schema, duplicate keys, missing or mistyped fields, unknown turn keys, wrong array
  // lengths, trailing content, a number out of range, and deep nesting.
  const std::vector<std::string> left_to_the_tree = {
      "\xEF\xBB\xBF" + taken[0],
      R"({"schema":"transcript-view/1","source":"s","attribution":"none","capture_health":{},"turns":[]})",
      R"({"schema":"a","schema":"b","source":"s","attribution":"none","capture_health":{},"turns":[]})",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{"k":1,"k":2},"turns":[]})",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{},"turns":[{"start":0,"end":1,"text":"t","text":"u"}]})",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{},"turns":[{"start":0,"end":1}]})",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{},"turns":[{"start":"0","end":1,"text":"t"}]})",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{},"turns":[{"start":0,"end":1,"text":"t","speaker":[]}]})",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{},"turns":[{"start":0,"end":1,"text":"t","other":1}]})",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{},"turns":[7]})",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{},"turns":{}})",
      R"({"schema":1,"source":"s","attribution":"none","capture_health":{},"turns":[]})",
      R"({"source":"s","attribution":"none","capture_health":{},"turns":[]})",
      R"(["a","s","none",null,null,{},[],7])",
      R"(["a","s","none",null,null,{},[[0,1,null,"t",null,null]]])",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{},"turns":[]} [])",
      R"("just a string")",
      R"({"schema":"a","source":"s","attribution":"none","capture_health":{},"turns":[{"start":-1e400,"end":1,"text":"t"}]})",
      std::string(70, '[') + std::string(70, ']'),
      R"({"schema":"a","source":"s","attribution":"none","capture_health":)" + std::string(64, '[') +
          std::string(64, ']') + R"(,"turns":[]})",
  };
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_TRUE(check(taken[i], "taken " + std::to_string(i))) << taken[i];
  }
  for (std::size_t i = 0; i < left_to_the_tree.size(); ++i) {
    EXPECT_FALSE(check(left_to_the_tree[i], "left " + std::to_string(i))) << left_to_the_tree[i];
  }
  // Every byte changed to each of a few telling values, and every cut.
  const std::string kBytes[] = {"\"", "{", "}", "[", "]", ",", ":", "0", "n", "\\", " ", "\x80", "x"};
  // Each byte of the two richest documents is replaced by each value in turn, and each prefix is
  // tried as well.
  for (const std::string& doc : {taken[1], taken[2]}) {
    for (std::size_t at = 0; at < doc.size(); ++at) {
      for (const std::string& b : kBytes) {
        std::string changed = doc;
        changed.replace(at, 1, b);
        check(changed, "byte " + std::to_string(at) + " as " + b);
      }
      check(doc.substr(0, at), "cut at " + std::to_string(at));
    }
  }
}

TEST_F(LibraryScanTest, DerivedTitleSkipsShortAndWithheldTurns) {
  library_read::LibraryRow row;
  // Turns here are written as ordinal, text, source turn index, withheld.
  row.turns = {{std::nullopt, "a withheld turn with plenty of words in it", 0, true},
               {0, "five words only here now", 1, false},
               {1, "This opening turn has six words. Then more.", 2, false}};
  // The withheld turn and the five-word turn are skipped; the first sentence of the six-word turn
  // becomes the title, without its full stop.
  EXPECT_EQ(row.derived_title(), "This opening turn has six words");
}

TEST_F(LibraryScanTest, ClaimsComeFromTheProjectorOrAreMarkedUnavailable) {
  LibraryMeeting m(tmp_, "noted", 9);
  // The hidden turn is gated, so only the last two turns are visible to the projector.
  m.set_turns({{"hidden", true}, {"we decided to ship friday"}, {"agreed"}});
  m.make_ready();
  m.write();
  // The locator's first field is a visible-turn index: 0 here, which maps back to source turn 1.
  projector_->claims["noted"] = {claim(3, "Ship on Friday", {{0, 3, 10, std::string(64, 'e')}})};
  auto p = must_rebuild();
  ASSERT_EQ(p.rows().size(), 1u);
  const auto& row = p.rows()[0];
  EXPECT_FALSE(row.claims_unavailable);
  ASSERT_EQ(row.claims.size(), 1u);
  EXPECT_EQ(row.claims[0].claim_ordinal, 3u);
  EXPECT_EQ(row.claims[0].locators[0].source_turn_index, 1u);  // visible turn 0 is source turn 1
  EXPECT_EQ(projector_->last_texts, (std::vector<std::string>{"we decided to ship friday", "agreed"}));
  // The request carries the digest of the note JSON the row reports.
  EXPECT_EQ(projector_->last_request.note_json_sha256, *row.note_sha256);
  EXPECT_TRUE(uuid::is_lower_v4(projector_->last_request.request_id));

  // A projector that does not admit the request leaves the rebuild successful but marks the row's
  // claims unavailable and empty.
  projector_->admitted_ = false;
  auto unadmitted = must_rebuild();
  EXPECT_TRUE(unadmitted.rows()[0].claims_unavailable);
  EXPECT_TRUE(unadmitted.rows()[0].claims.empty());
  auto unavailable = LibraryProjection::rebuild_with_projector_excluding(
      root(), {}, std::make_shared<note_projection::UnavailableProjector>(), {});
  ASSERT_TRUE(unavailable);
  EXPECT_TRUE(unavailable->rows()[0].claims_unavailable);
  projector_->admitted_ = true;

  using K = note_projection::NoteProjectionError::Kind;
  // Artifact errors from the projector make only the meeting unreadable; a capacity error fails
  // the rebuild as CapacityExceeded, and Invalid fails it as ArtifactUnavailable.
  const std::pair<K, std::optional<LibraryReadError>> outcomes[] = {
      {K::ArtifactMissing, std::nullopt},
      {K::ArtifactInvalid, std::nullopt},
      {K::ArtifactChanged, std::nullopt},
      {K::ProjectionCapacityExceeded, LibraryReadError::CapacityExceeded},
      {K::Invalid, LibraryReadError::ArtifactUnavailable},
  };
  for (const auto& [kind, expected] : outcomes) {
    projector_->error = note_projection::NoteProjectionError{kind, "fixture"};
    auto r = rebuild();
    if (expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *expected);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->unreadable_count(), 1u);
    }
  }
  projector_->error.reset();

  // A locator outside the visible turns is refused as malformed output.
  projector_->claims["noted"] = {claim(1, "Bad", {{2, 0, 1, std::string(64, 'e')}})};
  auto bad = rebuild();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), LibraryReadError::ArtifactUnavailable);

  // Checking again with the prior rows never calls the projector.
  projector_->claims["noted"] = {claim(1, "Fine", {{1, 0, 3, std::string(64, 'e')}})};
  auto fresh = must_rebuild();
  const int calls = projector_->calls;
  // prior_rows replays claims from earlier rows; the projector's call count is unchanged and the
  // claims come back equal.
  auto again = LibraryProjection::rebuild_with_claim_source_excluding(
      root(), {}, library_read::ClaimSource::prior_rows(fresh.rows()), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(projector_->calls, calls);
  EXPECT_EQ(again->rows()[0].claims, fresh.rows()[0].claims);
  std::vector<library_read::LibraryRow> none;
  // With no prior rows there are no claims to replay for the meeting, and the rebuild fails as
  // unavailable.
  auto missing = LibraryProjection::rebuild_with_claim_source_excluding(
      root(), {}, library_read::ClaimSource::prior_rows(none), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LibraryReadError::ArtifactUnavailable);
}

TEST_F(LibraryScanTest, OrganisationTitlesAndRelativeValidation) {
  ready_meeting("alpha", 10);
  ready_meeting("beta", 20);
  // An empty directory is a candidate but is unreadable.
  meeting_test::make_dir(tmp_.meetings() / "broken");  // present but unreadable
  ready_meeting("active", 30);
  const std::string folder = "0b7c5f0e-3a1d-4c2e-9f00-1a2b3c4d5e6f";
  // Writes library/metadata.json with one folder named Work and the given meeting entries.
  auto write_metadata = [&](const std::string& meetings) {
    meeting_test::make_dir(tmp_.path() / "library");
    meeting_test::write_file(tmp_.path() / "library/metadata.json",
                             R"({"schema":"library-metadata/1","revision":3,"folders":[{"id":")" + folder +
                                 R"(","name":"Work"}],"meetings":[)" + meetings + "]}");
  };
  const std::string alpha = R"({"meeting_id":"alpha","title":"Alpha title","folder_id":")" + folder + R"("})";

  // Entries for an active meeting and for an id with no directory leave titles working.
  write_metadata(R"({"meeting_id":"active","title":"A","folder_id":null},)" + alpha +
                 R"(,{"meeting_id":"gone","title":"G","folder_id":null})");
  auto p = must_rebuild({"active"});
  ASSERT_EQ(p.metadata().kind(), library_metadata::MetadataState::Kind::Loaded);
  const auto* row = p.row("alpha");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->title, "Alpha title");
  EXPECT_EQ(row->folder_id, folder);
  EXPECT_EQ(row->folder_name, "Work");
  // Beta has no metadata entry, so it has no title.
  EXPECT_FALSE(p.row("beta")->title);
  EXPECT_EQ(p.row("alpha")->derived().title, std::optional<std::string_view>("Alpha title"));
  ASSERT_EQ(p.folders().size(), 1u);
  EXPECT_EQ(p.folders()[0].name, "Work");
  library_read::LibraryFilter filter;
  filter.folder = folder;
  ASSERT_EQ(p.filtered_rows(filter).size(), 1u);
  EXPECT_EQ(p.filtered_rows(filter)[0]->meeting_id, "alpha");
  // Only beta is unfiled: alpha is in the folder, active is excluded and broken is not a row.
  filter.folder = library_read::LibraryFilter::UnfiledOnly{};
  EXPECT_EQ(p.filtered_rows(filter).size(), 1u);  // beta
  filter.folder = library_read::LibraryFilter::AllFolders{};
  EXPECT_EQ(p.filtered_rows(filter).size(), 2u);

  // An entry for the unreadable meeting turns titles and folders off for every row.
  write_metadata(alpha + R"(,{"meeting_id":"broken","title":"B","folder_id":null})");
  const auto loaded = library_metadata::read_library_metadata(root());
  auto off = must_rebuild({"active"});
  EXPECT_EQ(off.metadata().kind(), library_metadata::MetadataState::Kind::Unavailable);
  // The projection's state must be the one relative validation derives from the metadata as read
  // from disk.
  EXPECT_EQ(off.metadata().identity(), loaded.unavailable_after_relative_validation().identity());
  EXPECT_FALSE(off.row("alpha")->title);
  EXPECT_FALSE(off.row("alpha")->folder_name);
  EXPECT_TRUE(off.folders().empty());
}

// bounded_read takes a path, a per-file cap, a running total it adds to, and a bound on that
// total.
TEST_F(LibraryScanTest, BoundedReadCountsEvenWhenItFails) {
  meeting_test::write_file(tmp_.path() / "f", "12345");
  std::uint64_t consumed = 0;
  // Five bytes under a cap of 5 succeed and bring the total to 5.
  EXPECT_TRUE(library_read::bounded_read(tmp_.path() / "f", 5, consumed, 100));
  EXPECT_EQ(consumed, 5u);
  // A cap of 4 is exceeded before anything is counted, so the total stays 5.
  auto over_cap = library_read::bounded_read(tmp_.path() / "f", 4, consumed, 100);
  EXPECT_EQ(over_cap.error(), LibraryReadError::CapacityExceeded);
  EXPECT_EQ(consumed, 5u);  // nothing counted past the cap
  // Under the cap but over the bound: 5 + 5 = 10 exceeds 9, and the 10 is recorded even though the
  // read fails.
  auto over_total = library_read::bounded_read(tmp_.path() / "f", 5, consumed, 9);
  EXPECT_EQ(over_total.error(), LibraryReadError::CapacityExceeded);
  EXPECT_EQ(consumed, 10u);
  ::chmod((tmp_.path() / "f").c_str(), 0640);
  EXPECT_EQ(library_read::bounded_read(tmp_.path() / "f", 5, consumed, 100).error(),
            LibraryReadError::ArtifactUnavailable);
  // A symlink to the very same file is refused as unavailable.
  fs::create_symlink(tmp_.path() / "f", tmp_.path() / "link");
  EXPECT_EQ(library_read::bounded_read(tmp_.path() / "link", 5, consumed, 100).error(),
            LibraryReadError::ArtifactUnavailable);
}

}  // namespace

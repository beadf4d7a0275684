// The retry candidate authority on real meeting directories: creation and its
// replays, keep and promote, discovery and its limits, and the staged
// publication that keeps a crash from leaving a retry directory without its
// receipt.
#include "transcript_retry.hpp"

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "meeting_coordination.hpp"
#include "meeting_fixture.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace retry = session_core::transcript_retry;
namespace meeting = session_core::meeting;
using retry::TranscriptRetryError;
using retry::TranscriptRetryState;

// Every call in this file names this one meeting, and the fixture's meeting directory is created
// under this id.
constexpr std::string_view kMeetingId = "5b0e8c1a-2f3d-4e5a-9b6c-7d8e9f0a1b2c";

// Builds a version-4 shaped UUID whose last group is `n` zero-padded to twelve digits, so op(1)
// formats as 00000000-0000-4000-8000-000000000001, the string the receipt test searches for. The
// padding assumes `n` has at most twelve digits; the tests use 1 to 257.
retry::Uuid op(int n) {
  auto parsed = session_core::uuid::parse("00000000-0000-4000-8000-" + [&] {
    std::string tail = std::to_string(n);
    return std::string(12 - tail.size(), '0') + tail;
  }());
  return *parsed;
}

// Each test starts from a captured meeting whose current transcript is stored under its own digest
// and whose lifecycle is TranscriptReady, already saved to meeting.json. `authority_` and any
// other authority a test builds share `coordination_`, so they contend for the same meeting
// leases.
class TranscriptRetryTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `root_` exists before `fixture_` and
  // `storage_root_` use its path, and `authority_` comes after both things it is given; `source_`
  // is only set in the body.
  TranscriptRetryTest()
      : fixture_(root_, std::string(kMeetingId)),
        storage_root_(session_core::storage::StorageRoot::from_canonical(root_.path())),
        coordination_(std::make_shared<session_core::meeting_coordination::MeetingStorageCoordination>()),
        authority_(storage_root_, coordination_) {
    fixture_.capture();
    meeting_test::make_dir(fixture_.dir() / "transcript");
    // The current transcript is stored first so its digest can name both the artifact path and the
    // ref's sha256 on the next line.
    source_ = store("current transcript");
    fixture_.record().artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + source_ + ".json", source_};
    fixture_.record().lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    save();
  }

  // Because ASSERT_TRUE sits inside a void helper, a failed write ends only this helper, not the
  // calling test.
  void save() { ASSERT_TRUE(meeting::write_meeting(fixture_.dir(), fixture_.record())); }
  // Writes `bytes` under transcript/<sha256>.json and returns that digest, the same
  // content-addressed naming the authority expects for transcripts.
  std::string store(const std::string& bytes) {
    const std::string digest = meeting_test::sha(bytes);
    meeting_test::write_file(fixture_.dir() / "transcript" / (digest + ".json"), bytes);
    return digest;
  }
  // The binding is read from the record at call time, and its source digest comes from `source_`,
  // which a test may reassign to follow a promoted transcript. The candidate digest is computed
  // from the given bytes, so a binding built from other bytes is how tests produce a digest
  // mismatch.
  retry::TranscriptRetrySourceBinding binding(const std::string& candidate_bytes) {
    const auto& a = fixture_.record().artifacts;
    return {source_, a.capture_session->sha256, a.microphone_audio->sha256, a.system_audio->sha256,
            meeting_test::sha(candidate_bytes)};
  }
  // Always passes a binding that matches `bytes`, so any refusal seen through this helper comes
  // from the meeting's state or the operation's history.
  retry::RetryResult<TranscriptRetryState> create(int n, const std::string& bytes) {
    return authority_.create_candidate(kMeetingId, op(n), bytes, binding(bytes));
  }
  std::string meeting_bytes() const { return meeting_test::read_file(fixture_.dir() / "meeting.json"); }
  fs::path retry_dir() const { return fixture_.dir() / "transcript-retry"; }
  // Each operation owns transcript-retry/<operation id>/receipt.json.
  fs::path receipt_path(int n) const { return retry_dir() / session_core::uuid::format(op(n)) / "receipt.json"; }

  meeting_test::TempRoot root_;
  meeting_test::FixtureMeeting fixture_;
  session_core::storage::StorageRoot storage_root_;
  std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> coordination_;
  retry::TranscriptRetryAuthority authority_;
  std::string source_;
};

// The do/while(false) wrapper lets the macro be used as one statement. ASSERT_FALSE returns from
// the enclosing test when a result unexpectedly holds a value, so `error()` is only read on a
// failed result.
#define EXPECT_RETRY_ERROR(result, expected_kind)                                                     \
  do {                                                                                                \
    const auto& r_ = (result);                                                                        \
    ASSERT_FALSE(r_.has_value());                                                                     \
    EXPECT_EQ(r_.error().kind, TranscriptRetryError::expected_kind) << retry::display(r_.error());    \
  } while (false)

TEST_F(TranscriptRetryTest, CreateStoresTheReceiptWholeAndAReplayWritesNothing) {
  auto created = create(1, "candidate one");
  ASSERT_TRUE(created) << retry::display(created.error());
  EXPECT_EQ(*created, TranscriptRetryState::CandidateAvailableForComparison);
  // The receipt is checked as written: no trailing newline after the closing brace, two-space
  // indented fields, the staging directory already gone after publication, and permissions of
  // exactly 0600.
  const std::string receipt = meeting_test::read_file(receipt_path(1));
  EXPECT_EQ(receipt.back(), '}');
  EXPECT_NE(receipt.find("\n  \"operation_id\": \"00000000-0000-4000-8000-000000000001\""), std::string::npos);
  EXPECT_FALSE(fs::exists(fixture_.dir() / ".transcript-retry-staging"));
  struct stat st {};
  ASSERT_EQ(::stat(receipt_path(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same call again: the recorded state, nothing rewritten.
  auto replay = create(1, "candidate one");
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, TranscriptRetryState::CandidateAvailableForComparison);
  EXPECT_EQ(meeting_test::read_file(receipt_path(1)), receipt);
  // The same operation with another candidate conflicts.
  EXPECT_RETRY_ERROR(create(1, "candidate two"), ReceiptConflict);
  // Another operation while this one waits.
  EXPECT_RETRY_ERROR(create(2, "candidate two"), AnotherPendingCandidate);
  // The refused second operation must leave no directory behind.
  EXPECT_FALSE(fs::exists(retry_dir() / session_core::uuid::format(op(2))));

  // Discovery returns a result holding an optional receipt, so both the call and the presence of a
  // pending candidate are checked.
  auto pending = authority_.discover_pending_candidate(kMeetingId);
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->operation_id, op(1));
  EXPECT_EQ((*pending)->candidate_transcript_sha256, meeting_test::sha("candidate one"));
}

TEST_F(TranscriptRetryTest, CreateRefusesBadInputBeforeWritingAnything) {
  auto upper = binding("candidate");
  // Upper-casing one audio digest is enough for a BindingMismatch, so the binding is compared
  // against the record's lowercase digests exactly.
  for (char& c : upper.microphone_audio_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_RETRY_ERROR(authority_.create_candidate(kMeetingId, op(1), "candidate", upper), BindingMismatch);
  // An empty candidate and one a single byte over kMaxCandidateBytes are both refused as a bad
  // CandidateArtifact.
  EXPECT_RETRY_ERROR(authority_.create_candidate(kMeetingId, op(1), "", binding("")), CandidateArtifact);
  const std::string over(retry::kMaxCandidateBytes + 1, 'x');
  EXPECT_RETRY_ERROR(authority_.create_candidate(kMeetingId, op(1), over, binding(over)), CandidateArtifact);
  EXPECT_RETRY_ERROR(authority_.create_candidate(kMeetingId, op(1), "candidate", binding("other")),
                     CandidateDigestMismatch);
  auto other_source = binding("candidate");
  // Sixty-four hex characters that are well formed but not the record's current transcript digest.
  other_source.source_transcript_sha256 = std::string(64, 'e');
  EXPECT_RETRY_ERROR(authority_.create_candidate(kMeetingId, op(1), "candidate", other_source), BindingMismatch);
  // A file under the candidate's name with other bytes.
  meeting_test::write_file(fixture_.dir() / "transcript" / (meeting_test::sha("candidate") + ".json"), "tampered");
  // A file already at the candidate's content path whose bytes do not hash to its name is refused
  // rather than overwritten, and none of the refusals above created the retry directory.
  EXPECT_RETRY_ERROR(create(1, "candidate"), CandidateArtifact);
  EXPECT_FALSE(fs::exists(retry_dir()));

  // A meeting whose audio was released is not retried.
  fixture_.record().retention.state = meeting::AudioState::Released;
  // A Released retention state is given a deletion receipt ref so that the meeting record still
  // saves; create must then refuse with AudioNotRetained.
  fixture_.record().retention.deletion_receipt =
      meeting::ArtifactRef{"deletion/audio-deletion.json", std::string(64, 'd')};
  save();
  EXPECT_RETRY_ERROR(create(1, "fresh"), AudioNotRetained);
  EXPECT_FALSE(fs::exists(retry_dir()));
}

TEST_F(TranscriptRetryTest, KeepLeavesTheMeetingRecordAndPromoteMakesTheCandidateCurrent) {
  const std::string before = meeting_bytes();
  ASSERT_TRUE(create(1, "kept candidate"));
  auto kept = authority_.keep_current(kMeetingId, op(1));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, TranscriptRetryState::CurrentKept);
  // Keeping the current transcript leaves meeting.json byte for byte unchanged.
  EXPECT_EQ(meeting_bytes(), before);
  // A decision stands.
  EXPECT_EQ(*authority_.keep_current(kMeetingId, op(1)), TranscriptRetryState::CurrentKept);
  // Once an operation is decided, both a repeat keep and a later promote answer with the recorded
  // CurrentKept and write nothing.
  EXPECT_EQ(*authority_.promote_candidate(kMeetingId, op(1)), TranscriptRetryState::CurrentKept);
  EXPECT_EQ(meeting_bytes(), before);
  // After the only operation is decided, discovery succeeds with no pending candidate, which is
  // what lets operation 2 be created next.
  auto none = authority_.discover_pending_candidate(kMeetingId);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(create(2, "adopted candidate"));
  auto promoted = authority_.promote_candidate(kMeetingId, op(2));
  ASSERT_TRUE(promoted) << retry::display(promoted.error());
  EXPECT_EQ(*promoted, TranscriptRetryState::CandidatePromoted);
  // Promotion rewrites the record: the candidate becomes the current transcript, the lifecycle
  // stays TranscriptReady and no current note is left.
  auto record = meeting::load_meeting(fixture_.dir());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->artifacts.current_transcript->sha256, meeting_test::sha("adopted candidate"));
  EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::TranscriptReady);
  EXPECT_FALSE(record->artifacts.current_note);
  // A keep after the promotion cannot undo it.
  EXPECT_EQ(*authority_.keep_current(kMeetingId, op(2)), TranscriptRetryState::CandidatePromoted);
}

TEST_F(TranscriptRetryTest, KeepingACandidateIdenticalToItsSourceIsKeeping) {
  const std::string before = meeting_bytes();
  // The second pass heard exactly what the first one did.
  auto created = create(1, "current transcript");
  ASSERT_TRUE(created) << retry::display(created.error());
  auto kept = authority_.keep_current(kMeetingId, op(1));
  ASSERT_TRUE(kept) << retry::display(kept.error());
  EXPECT_EQ(*kept, TranscriptRetryState::CurrentKept);
  EXPECT_EQ(meeting_bytes(), before);
}

TEST_F(TranscriptRetryTest, PromotionAfterTheTranscriptChangedIsRefused) {
  ASSERT_TRUE(create(1, "late candidate"));
  // Storing another transcript and making it current after the candidate was created changes the
  // source the receipt was bound to.
  const std::string other = store("another current transcript");
  fixture_.record().artifacts.current_transcript = meeting::ArtifactRef{"transcript/" + other + ".json", other};
  save();
  const std::string before = meeting_bytes();
  EXPECT_RETRY_ERROR(authority_.promote_candidate(kMeetingId, op(1)), SourceChanged);
  EXPECT_EQ(meeting_bytes(), before);
}

TEST_F(TranscriptRetryTest, DiscoveryRefusesWhatItCannotTrust) {
  ASSERT_TRUE(create(1, "candidate"));
  ASSERT_TRUE(authority_.keep_current(kMeetingId, op(1)));

  // A stray file among the operation directories.
  meeting_test::write_file(retry_dir() / ".DS_Store", "x");
  // Any entry in the retry directory that is not an operation directory makes discovery fail as
  // MalformedReceipt.
  EXPECT_RETRY_ERROR(authority_.discover_pending_candidate(kMeetingId), MalformedReceipt);
  ::unlink((retry_dir() / ".DS_Store").c_str());

  // A receipt readable by others.
  ::chmod(receipt_path(1).c_str(), 0644);
  // A receipt that others can read is refused as MalformedReceipt, the same as a file it cannot
  // parse.
  EXPECT_RETRY_ERROR(authority_.discover_pending_candidate(kMeetingId), MalformedReceipt);
  ::chmod(receipt_path(1).c_str(), 0600);

  // A decided receipt whose candidate file went away.
  const fs::path candidate = fixture_.dir() / "transcript" / (meeting_test::sha("candidate") + ".json");
  const std::string bytes = meeting_test::read_file(candidate);
  ::unlink(candidate.c_str());
  // Even a decided receipt is checked against its candidate file; restoring the exact bytes makes
  // discovery succeed again.
  EXPECT_RETRY_ERROR(authority_.discover_pending_candidate(kMeetingId), CandidateArtifact);
  meeting_test::write_file(candidate, bytes);
  EXPECT_TRUE(authority_.discover_pending_candidate(kMeetingId));
}

TEST_F(TranscriptRetryTest, DiscoveryLooksAtTwoHundredFiftySixEntriesAndNoMore) {
  ASSERT_TRUE(create(1, "candidate"));
  ASSERT_TRUE(authority_.keep_current(kMeetingId, op(1)));
  // Copies of the kept receipt are written with only the first occurrence of the operation id
  // swapped, so every copy is a decided receipt for its own directory.
  const std::string receipt = meeting_test::read_file(receipt_path(1));
  const std::string first_id = session_core::uuid::format(op(1));
  auto add = [&](int n) {
    const std::string id = session_core::uuid::format(op(n));
    std::string copy = receipt;
    copy.replace(copy.find(first_id), first_id.size(), id);
    meeting_test::make_dir(retry_dir() / id);
    meeting_test::write_file(retry_dir() / id / "receipt.json", copy);
  };
  // Operation 1 plus copies 2 through 256 make 256 entries, which discovery still reads through
  // and finds nothing pending; entry 257 makes it refuse outright.
  for (int n = 2; n <= 256; ++n) add(n);
  auto scanned = authority_.discover_pending_candidate(kMeetingId);
  ASSERT_TRUE(scanned) << retry::display(scanned.error());
  EXPECT_FALSE(*scanned);
  add(257);
  EXPECT_RETRY_ERROR(authority_.discover_pending_candidate(kMeetingId), TooManyRetryEntries);
}

// A crash between building the operation directory and publishing it leaves
// only a staging leftover: discovery and the next retry carry on, and the
// start-up sweep removes it.
TEST_F(TranscriptRetryTest, AStagingLeftoverWedgesNothingAndIsSweptAway) {
  // A half-built operation directory holding a truncated receipt is left inside the staging
  // directory, which sits beside transcript-retry rather than inside it.
  const fs::path stage = fixture_.dir() / std::string(retry::kRetryStagingDirectory) / "half-built";
  meeting_test::make_dir(fixture_.dir() / std::string(retry::kRetryStagingDirectory));
  meeting_test::make_dir(stage);
  meeting_test::write_file(stage / "receipt.json", "{\"schema\":");
  ASSERT_TRUE(create(1, "candidate after a crash"));
  auto pending = authority_.discover_pending_candidate(kMeetingId);
  ASSERT_TRUE(pending && *pending);
  // The start-up sweep removes the whole staging directory and leaves the published receipt.
  ASSERT_TRUE(retry::remove_retry_staging_leftovers(storage_root_));
  EXPECT_FALSE(fs::exists(fixture_.dir() / std::string(retry::kRetryStagingDirectory)));
  EXPECT_TRUE(fs::exists(receipt_path(1)));
}

// The caller's guard is asked under the lease before every write; a refusal
// leaves everything as it was, while reads and replays go on.
TEST_F(TranscriptRetryTest, ARefusingGuardStopsEveryWrite) {
  ASSERT_TRUE(create(1, "waiting candidate"));
  bool allow = false;
  std::vector<std::string> asked;
  // The guard records each meeting id it is asked about. acquire failing inside it shows the
  // authority already holds the meeting's lease while the guard runs.
  retry::TranscriptRetryAuthority guarded(storage_root_, coordination_, [&](std::string_view id) {
    asked.emplace_back(id);
    EXPECT_FALSE(coordination_->acquire(id)) << "the guard runs under the meeting's lease";
    return allow;
  });
  const std::string before = meeting_bytes();
  const std::string receipt = meeting_test::read_file(receipt_path(1));
  // With the guard refusing, keep and promote both fail as UnfinishedOperation, leave meeting.json
  // and the receipt untouched, and ask the guard exactly once each.
  EXPECT_RETRY_ERROR(guarded.keep_current(kMeetingId, op(1)), UnfinishedOperation);
  EXPECT_RETRY_ERROR(guarded.promote_candidate(kMeetingId, op(1)), UnfinishedOperation);
  EXPECT_EQ(meeting_bytes(), before);
  EXPECT_EQ(meeting_test::read_file(receipt_path(1)), receipt);
  EXPECT_EQ(asked.size(), 2u);
  // A replay writes nothing, so it is not asked.
  EXPECT_TRUE(guarded.create_candidate(kMeetingId, op(1), "waiting candidate", binding("waiting candidate")));
  EXPECT_TRUE(guarded.discover_pending_candidate(kMeetingId));
  EXPECT_EQ(asked.size(), 2u);
  allow = true;
  // With the guard allowing, the same pending candidate is promoted.
  EXPECT_EQ(*guarded.promote_candidate(kMeetingId, op(1)), TranscriptRetryState::CandidatePromoted);

  // A new candidate (of the promoted transcript) is refused before its file
  // is stored.
  source_ = meeting_test::sha("waiting candidate");
  allow = false;
  EXPECT_RETRY_ERROR(guarded.create_candidate(kMeetingId, op(2), "blocked", binding("blocked")), UnfinishedOperation);
  EXPECT_FALSE(fs::exists(fixture_.dir() / "transcript" / (meeting_test::sha("blocked") + ".json")));
  // The refusal came before the candidate's file was stored and before operation 2's directory was
  // made.
  EXPECT_FALSE(fs::exists(retry_dir() / session_core::uuid::format(op(2))));
}

TEST_F(TranscriptRetryTest, ReceiptsAreReadStrictly) {
  ASSERT_TRUE(create(1, "candidate"));
  const std::string good = meeting_test::read_file(receipt_path(1));
  // A well-formed receipt survives parse and re-serialize with identical bytes, so the writer's
  // format is also the only one the reader takes.
  auto parsed = retry::parse_receipt(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*retry::receipt_bytes(*parsed), good);
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  const std::vector<Case> cases = {
      {"upper-case extension", ".json\"", ".JSON\""},
      {"meeting id ..", std::string(kMeetingId), ".."},
      {"unknown state", "candidate-available-for-comparison", "candidate-waiting"},
      {"unknown key", "\"schema\"", "\"extra\": 1,\n  \"schema\""},
  };
  // Each case bends the first match in a good receipt; it counts as refused when parsing fails or
  // the parsed receipt fails validate_candidate_shape.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bent = good;
    bent.replace(bent.find(c.from), c.from.size(), c.to);
    auto read = retry::parse_receipt(bent);
    const bool refused = !read || !retry::validate_candidate_shape(*read);
    EXPECT_TRUE(refused);
  }
}

}  // namespace

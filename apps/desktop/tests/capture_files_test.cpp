// The meeting files of a capture and the checks applied to what the helper
// and the worker report, on real files under a real storage root.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_state.hpp"
#include "audio_verification.hpp"
#include "capture_files.hpp"
#include "capture_receipts.hpp"
#include "common/testing/process_fixture.hpp"
#include "digest.hpp"
#include "meeting.hpp"
#include "meeting_files.hpp"
#include "storage.hpp"
#include "uuid.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace meeting = session_core::meeting;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, because the
// stream iterator then ends at once.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An ASSERT inside a void helper returns only from the helper, so a failed create lets the calling
// test run on, and the test fails at its later checks.
void write_private(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(session_core::storage::durable_create_new(path, bytes));
}

// Each test gets a fresh temporary directory holding a storage root under "data" and an empty
// "resources" directory, so no meeting or cache carries over between tests.
class CaptureFiles : public ::testing::Test {
 protected:
  // temp_ is optional because the directory exists only once TempDir::create succeeds, and the
  // fixture keeps it for the whole test.
  void SetUp() override {
    auto dir = capture_common::testing::TempDir::create("capture-files");
    ASSERT_TRUE(dir);
    temp_.emplace(std::move(*dir));
    const fs::path base(temp_->path());
    fs::create_directories(base / "resources");
    auto root = session_core::storage::StorageRoot::create(base / "data", base / "resources");
    ASSERT_TRUE(root);
    storage_ = StorageContext::from(root->path(), base / "resources");
  }

  // An "incomplete" meeting with its ownership receipt and three capture files.
  fs::path incomplete_meeting(const std::string& id, DigestMap& digests) {
    // The 7 is the retention in days: AttemptWritesTheReceiptAndTheFirstRecord shows it as
    // delete_after(604800), that is 7 × 86400 seconds.
    auto attempt = create_attempt(storage_, id, session_core::uuid::new_v4(), 7, StartAttestation{true, true, true});
    EXPECT_TRUE(attempt) << attempt.error();
    const fs::path dir = attempt->meeting_dir;
    // The record is made to name an ownership receipt and is moved to Incomplete.
    // commit_captured_meeting accepts only this state: once a meeting is Captured, a second commit
    // is refused.
    write_private(dir / "ownership.json", "{}");
    auto record = meeting::load_meeting(dir);
    EXPECT_TRUE(record);
    record->artifacts.ownership = *meeting::artifact_ref(dir, "ownership.json");
    record->lifecycle = meeting::MeetingLifecycle::Incomplete;
    EXPECT_TRUE(meeting::write_meeting(dir, *record));
    // The bytes only resemble a WAV header; the tests depend on their digests alone. The two legs
    // differ in their last bytes, so each has its own digest.
    const std::string wav = "RIFF....WAVEfmt " + std::string(100, 'x');
    write_private(dir / "capture/mic.wav", wav + "mic");
    write_private(dir / "capture/system.wav", wav + "system");
    write_private(dir / "capture/session.json", "{\"schema\":\"capture-session/2\"}");
    // The keys are exactly the three names that exact_digests accepts, and each value is the
    // SHA-256 of the bytes just written.
    digests = {{"capture-session", session_core::digest::sha256_hex(read_file(dir / "capture/session.json"))},
               {"capture-mic", session_core::digest::sha256_hex(wav + "mic")},
               {"capture-system", session_core::digest::sha256_hex(wav + "system")}};
    return dir;
  }

  std::optional<capture_common::testing::TempDir> temp_;
  StorageContext storage_;
};

// create_attempt writes attempt.json and a first meeting record before any audio exists. That
// record is RecoveredInterrupted with audio NeverCreated, and it points at the receipt by path and
// digest.
TEST_F(CaptureFiles, AttemptWritesTheReceiptAndTheFirstRecord) {
  const std::string id = session_core::uuid::new_v4();
  const std::string attempt_id = session_core::uuid::new_v4();
  auto attempt = create_attempt(storage_, id, attempt_id, 7, StartAttestation{true, true, true});
  ASSERT_TRUE(attempt) << attempt.error();
  EXPECT_EQ(attempt->meeting_dir, storage_.storage_root / "meetings" / id);
  EXPECT_TRUE(session_core::digest::is_lower_hex64(attempt->application_build_sha256));
  // With no program given, the build digest is the hash of the running test binary.
  EXPECT_EQ(attempt->application_build_sha256, *sha256_file("/proc/self/exe"));
  for (const fs::path& dir : {attempt->meeting_dir, attempt->meeting_dir / "capture"}) {
    // Both the meeting directory and its capture directory must be owner-only (0700), with no
    // group or other bits.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }

  auto receipt = parse_attempt_receipt(read_file(attempt->meeting_dir / "attempt.json"));
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->attempt_id, attempt_id);
  const auto rule = meeting::AudioRetentionRule::delete_after(604800);
  EXPECT_TRUE(check_attempt_receipt(*receipt, id, meeting::retention_policy_sha256(rule)));

  auto record = meeting::load_meeting(attempt->meeting_dir);
  ASSERT_TRUE(record) << meeting::display(record.error());
  EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::RecoveredInterrupted);
  EXPECT_EQ(record->retention.rule, rule);
  // Worked number: created_at plus 7 days, that is plus 604800 seconds.
  EXPECT_EQ(record->retention.next_deletion_at_epoch_seconds, receipt->created_at_epoch_seconds + 604800);
  EXPECT_EQ(record->retention.state, meeting::AudioState::NeverCreated);
  EXPECT_EQ(record->artifacts.attempt.relative_path, "attempt.json");
  EXPECT_EQ(record->artifacts.attempt.sha256,
            session_core::digest::sha256_hex(read_file(attempt->meeting_dir / "attempt.json")));
  EXPECT_FALSE(record->artifacts.ownership);
  EXPECT_TRUE(record->validate(id));

  // An existing receipt is never replaced.
  const std::string before = read_file(attempt->meeting_dir / "attempt.json");
  // A second attempt with the same meeting id fails even with a different retention, and the
  // receipt stays byte-for-byte the same.
  EXPECT_FALSE(create_attempt(storage_, id, attempt_id, 30, StartAttestation{true, true, true}));
  EXPECT_EQ(read_file(attempt->meeting_dir / "attempt.json"), before);
}

TEST_F(CaptureFiles, StoredAttemptReadsBackOnlyWhileItMatchesItsRecord) {
  const std::string id = session_core::uuid::new_v4();
  auto attempt = create_attempt(storage_, id, session_core::uuid::new_v4(), 30, StartAttestation{true, true, true});
  ASSERT_TRUE(attempt);
  auto record = meeting::load_meeting(attempt->meeting_dir);
  ASSERT_TRUE(record);
  auto read = load_attempt_receipt(attempt->meeting_dir, *record);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->meeting_id, id);

  // Another retention digest in the record: the receipt no longer fits it.
  meeting::MeetingRecord other = *record;
  other.retention.policy_sha256 = std::string(64, 'f');
  // A policy digest of 64 'f's cannot equal the real rule's hash, so the record no longer fits the
  // receipt.
  EXPECT_EQ(load_attempt_receipt(attempt->meeting_dir, other).error(), "capture attempt metadata is invalid");

  // A receipt with a key added, even when the record is made to name it.
  Json changed = Json::parse(read_file(attempt->meeting_dir / "attempt.json"));
  changed["added"] = true;
  const std::string bytes = session_core::json::write_pretty(changed).value();
  // The file is deleted first, so the changed receipt is written as a new file in the same place.
  fs::remove(attempt->meeting_dir / "attempt.json");
  write_private(attempt->meeting_dir / "attempt.json", bytes);
  EXPECT_EQ(load_attempt_receipt(attempt->meeting_dir, *record).error(),
            "capture attempt no longer matches its meeting record");
  record->artifacts.attempt.sha256 = session_core::digest::sha256_hex(bytes);
  EXPECT_EQ(load_attempt_receipt(attempt->meeting_dir, *record).error(), "capture attempt metadata is invalid");
}

TEST_F(CaptureFiles, FailedAttemptLeavesNothingBehind) {
  const std::string id = session_core::uuid::new_v4();
  // A program path that does not exist makes the attempt fail before a meeting directory is left
  // under meetings/.
  auto failed = create_attempt(storage_, id, session_core::uuid::new_v4(), 1, StartAttestation{true, true, true},
                               fs::path(temp_->path()) / "no-such-program");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(storage_.storage_root / "meetings" / id));
  // UINT64_MAX/2 days times 86400 seconds does not fit in 64 bits, so the attempt is refused and
  // leaves neither a meeting nor a staging directory.
  auto overflow = create_attempt(storage_, id, session_core::uuid::new_v4(), UINT64_MAX / 2,
                                 StartAttestation{true, true, true});
  EXPECT_EQ(overflow.error(), "retention period overflowed");
  EXPECT_FALSE(fs::exists(storage_.storage_root / "meetings" / id));
  EXPECT_FALSE(fs::exists(storage_.storage_root / kMeetingStagingDirectory));
}

// A process killed in the middle of creating the attempt leaves no meeting
// directory without its record (the recovery scan would stop every later
// start-up on it), only a staging leftover outside meetings/. The program to
// hash is a FIFO, so the child is held inside the attempt, after its first
// directories, until it is killed.
TEST_F(CaptureFiles, AttemptKilledHalfwayLeavesNoMeetingDirectory) {
  const std::string id = session_core::uuid::new_v4();
  const fs::path fifo = fs::path(temp_->path()) / "program.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // In the child, opening the FIFO to hash it blocks until a writer appears, so the child stops
  // inside create_attempt. The parent then kills it from outside.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)create_attempt(storage_, id, session_core::uuid::new_v4(), 7, StartAttestation{true, true, true}, fifo);
    ::_exit(0);
  }
  // Opening the write end returns once the child has opened the read end.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // SIGKILL gives the child no chance to clean up. Whatever it wrote before the FIFO is left
  // exactly as it was at that point.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(writer);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_FALSE(fs::exists(storage_.storage_root / "meetings" / id));
  // The only leftover is under the staging directory, so meetings/ holds nothing that a later scan
  // would find without a record.
  EXPECT_TRUE(fs::is_empty(storage_.storage_root / "meetings"));
  EXPECT_FALSE(fs::is_empty(storage_.storage_root / kMeetingStagingDirectory));
  // The same meeting can still be created afterwards.
  auto again = create_attempt(storage_, id, session_core::uuid::new_v4(), 7, StartAttestation{true, true, true});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(meeting::load_meeting(again->meeting_dir));
}

TEST_F(CaptureFiles, CommitVerifiesEveryFileThenRecordsTheCapture) {
  DigestMap digests;
  const std::string id = session_core::uuid::new_v4();
  const fs::path dir = incomplete_meeting(id, digests);

  // One wrong leg digest is enough to refuse the whole commit, and meeting.json keeps its earlier
  // bytes.
  DigestMap wrong = digests;
  wrong["capture-mic"] = std::string(64, '0');
  const std::string before = read_file(dir / "meeting.json");
  EXPECT_EQ(commit_captured_meeting(dir, wrong).error(), "worker digest does not match the private artifact");
  EXPECT_EQ(read_file(dir / "meeting.json"), before);

  ASSERT_TRUE(commit_captured_meeting(dir, digests));
  auto record = meeting::load_meeting(dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lifecycle, meeting::MeetingLifecycle::Captured);
  EXPECT_EQ(record->retention.state, meeting::AudioState::Retained);
  // The commit sets the record's three capture artifact refs from the given digests and the fixed
  // relative paths.
  EXPECT_EQ(record->artifacts.capture_session, (meeting::ArtifactRef{"capture/session.json", digests["capture-session"]}));
  EXPECT_EQ(record->artifacts.microphone_audio, (meeting::ArtifactRef{"capture/mic.wav", digests["capture-mic"]}));
  EXPECT_EQ(record->artifacts.system_audio, (meeting::ArtifactRef{"capture/system.wav", digests["capture-system"]}));

  const std::string committed = read_file(dir / "meeting.json");
  EXPECT_EQ(commit_captured_meeting(dir, digests).error(), "meeting is not awaiting a finalized capture");
  EXPECT_EQ(read_file(dir / "meeting.json"), committed);
}

// A commit given the storage root hashes the legs as before and remembers
// them: a later check that may prove by identity (as the note view's) reads
// neither, and one that changed is hashed again and refused.
TEST_F(CaptureFiles, ACommitRemembersTheLegsItVerified) {
  namespace av = session_core::audio_verification;
  DigestMap digests;
  const std::string id = session_core::uuid::new_v4();
  const fs::path dir = incomplete_meeting(id, digests);
  const fs::path root = storage_.storage_root;

  // The counters are global across the process, so the test compares differences around each step
  // rather than absolute values.
  const auto before_commit = av::counters();
  ASSERT_TRUE(commit_captured_meeting(dir, digests, root));
  const auto after_commit = av::counters();
  EXPECT_EQ(after_commit.hashed - before_commit.hashed, 2u) << "a commit hashes both legs in full";
  EXPECT_EQ(after_commit.proven - before_commit.proven, 0u);
  // The cache file at the storage root is what lets a later VerificationScope prove a leg without
  // reading it.
  EXPECT_TRUE(fs::is_regular_file(root / av::kCacheFileName));

  auto record = meeting::load_meeting(dir);
  ASSERT_TRUE(record);
  {
    // Inside a scope over this root, each unchanged leg counts as proven, with no hashing: 2
    // proven and 0 hashed.
    const av::VerificationScope view(root, av::ScopeKeeps::AlsoTheRest);
    EXPECT_TRUE(meeting::verify_audio_ref(dir, *record->artifacts.microphone_audio));
    EXPECT_TRUE(meeting::verify_audio_ref(dir, *record->artifacts.system_audio));
  }
  const auto after_view = av::counters();
  EXPECT_EQ(after_view.hashed - after_commit.hashed, 0u);
  EXPECT_EQ(after_view.proven - after_commit.proven, 2u);

  // A leg changed since is not proven: it is hashed and found changed.
  std::string mic = read_file(dir / "capture/mic.wav");
  // Flipping the lowest bit of the last byte changes the content. durable_replace then rewrites
  // the file, so the proof by identity no longer holds.
  mic.back() = static_cast<char>(mic.back() ^ 1);
  ASSERT_TRUE(session_core::storage::durable_replace(dir / "capture/mic.wav", mic));
  {
    const av::VerificationScope view(root, av::ScopeKeeps::AlsoTheRest);
    auto checked = meeting::verify_audio_ref(dir, *record->artifacts.microphone_audio);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, meeting::MeetingError::ArtifactChanged);
  }
  // Exactly one full hash, of the changed mic leg, which was refused as ArtifactChanged.
  EXPECT_EQ(av::counters().hashed - after_view.hashed, 1u);
}

TEST_F(CaptureFiles, OwnershipReceiptIsValidatedAndWrittenOnce) {
  DigestMap digests;
  const fs::path dir = incomplete_meeting(session_core::uuid::new_v4(), digests);
  fs::remove(dir / "ownership.json");
  session_core::supervision::OwnershipReceipt receipt;
  // A receipt left at its defaults is refused, and no file is created.
  EXPECT_EQ(desktop::write_ownership_receipt(dir, receipt).error(), "capture ownership receipt is invalid");
  EXPECT_FALSE(fs::exists(dir / "ownership.json"));
  auto self = inspect_process(::getpid(), storage_.storage_root);
  ASSERT_TRUE(self) << self.error();
  receipt.process_group_id = ::getpgrp();
  receipt.application_build_sha256 = std::string(64, 'a');
  receipt.worker_build_sha256 = std::string(64, 'b');
  receipt.tap_build_sha256 = std::string(64, 'c');
  session_core::supervision::ProcessIdentity leader = *self;
  leader.pid = static_cast<std::uint32_t>(::getpgrp());
  // The children are the process-group leader and this process. When this process leads its own
  // group, they would be the same pid, so it is listed once.
  receipt.children = {leader, *self};
  if (leader.pid == self->pid) receipt.children = {leader};
  ASSERT_TRUE(desktop::write_ownership_receipt(dir, receipt));
  // A receipt that already exists is not overwritten: the second write fails.
  EXPECT_FALSE(desktop::write_ownership_receipt(dir, receipt));
}

TEST(CaptureChecks, ExactDigests) {
  const std::string a(64, 'a');
  // exact_digests returns the map unchanged only when it has exactly these three names, each
  // holding 64 lower-case hex digits.
  const DigestMap good{{"capture-session", a}, {"capture-mic", a}, {"capture-system", a}};
  auto check = [](const DigestMap& map) {
    return exact_digests(map, {"capture-session", "capture-mic", "capture-system"});
  };
  EXPECT_EQ(*check(good), good);
  struct Case {
    const char* name;
    DigestMap map;
  };
  const Case refused[] = {
      {"a fourth name", {{"capture-session", a}, {"capture-mic", a}, {"capture-system", a}, {"extra", a}}},
      {"a missing name", {{"capture-session", a}, {"capture-mic", a}}},
      {"63 digits", {{"capture-session", a}, {"capture-mic", std::string(63, 'a')}, {"capture-system", a}}},
      {"upper case", {{"capture-session", a}, {"capture-mic", std::string(64, 'A')}, {"capture-system", a}}},
      {"another name", {{"capture-session", a}, {"capture-mic", a}, {"capture-sys", a}}},
  };
  for (const auto& c : refused) EXPECT_EQ(check(c.map).error(), "worker artifact digest set is invalid") << c.name;
}

TEST(CaptureChecks, ElapsedSamples) {
  using std::chrono::nanoseconds;
  // At 16 kHz one sample is 62,500 ns. Half a sample (31,250 ns) is refused, as zero is.
  EXPECT_EQ(elapsed_samples(nanoseconds(62500)).value(), 1u);
  EXPECT_EQ(elapsed_samples(nanoseconds(31250)).error(), "capture elapsed time is outside the supported range");
  EXPECT_EQ(elapsed_samples(nanoseconds(0)).error(), "capture elapsed time is outside the supported range");
  // Worked number: 86,400 s × 16,000 = 1,382,400,000 samples is the largest count accepted; one
  // more sample is refused.
  EXPECT_EQ(elapsed_samples(24h).value(), 1'382'400'000u);
  EXPECT_FALSE(elapsed_samples(24h + nanoseconds(62500)));
  // 1.5 s × 16,000 = 24,000 samples.
  EXPECT_EQ(elapsed_samples(1500ms).value(), 24000u);
}

TEST(CaptureChecks, InspectProcess) {
  auto dir = capture_common::testing::TempDir::create("inspect-process");
  ASSERT_TRUE(dir);
  const fs::path root(dir->path());
  auto self = inspect_process(::getpid(), root);
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self->executable_sha256, *sha256_file("/proc/self/exe"));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // After waitpid has reaped the child, its pid names no live process, so inspect_process reports
  // it absent.
  EXPECT_EQ(inspect_process(child, root).error(), "owned process is absent");
  // The boot time the start time counts from was pinned for this boot.
  EXPECT_TRUE(fs::exists(root / std::string(session_core::supervision::kBootClockFileName)));
}

}  // namespace
}  // namespace desktop

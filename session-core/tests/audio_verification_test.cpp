// Remembered audio verifications, seen through the start-up recovery scan:
// an unchanged recording is not read again by a later scan; a changed one,
// a cache file that is damaged, and a clock that moved all mean a full read;
// checks outside the scan always read in full.
#include "audio_verification.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "capture_receipts.hpp"
#include "meeting_fixture.hpp"
#include "recovery.hpp"

namespace {

using namespace meeting_test;
using namespace std::chrono_literals;
namespace recovery = session_core::recovery;
namespace supervision = session_core::supervision;
namespace verification = session_core::audio_verification;
using recovery::QuarantineReason;
using recovery::RecoveryOutcome;

constexpr std::uint64_t kNow = 1'700'000'000;  // before the fixtures' deadline

class NothingRunning final : public supervision::ProcessInspector {
 public:
  session_core::storage::IoResult<supervision::ProcessObservation> inspect(std::uint32_t) const override {
    return supervision::ProcessObservation::absent();
  }
};
class NoSignals final : public supervision::GroupSignaler {
 public:
  session_core::storage::IoResult<void> terminate(std::int32_t) const override { return {}; }
};

// How many recordings a call read in full and how many it took as proven.
struct Reads {
  std::uint64_t hashed = 0;
  std::uint64_t proven = 0;
  friend bool operator==(const Reads&, const Reads&) = default;
};
std::ostream& operator<<(std::ostream& out, const Reads& r) {
  return out << "{hashed " << r.hashed << ", proven " << r.proven << "}";
}
Reads reads_of(const std::function<void()>& run) {
  const auto before = verification::counters();
  run();
  const auto after = verification::counters();
  return {after.hashed - before.hashed, after.proven - before.proven};
}

struct Library {
  TempRoot root;

  recovery::RecoveryReport scan() {
    auto report = recovery::scan_and_recover(session_core::storage::StorageRoot::from_canonical(root.path()), kNow,
                                             NothingRunning{}, NoSignals{}, 50ms);
    EXPECT_TRUE(report) << recovery::display(report.error());
    return report ? *report : recovery::RecoveryReport{};
  }
  Reads scan_reads(std::vector<RecoveryOutcome> expected) {
    recovery::RecoveryReport report;
    const Reads reads = reads_of([&] { report = scan(); });
    std::vector<RecoveryOutcome> outcomes;
    for (const auto& entry : report.entries) outcomes.push_back(entry.outcome);
    EXPECT_EQ(outcomes.size(), expected.size());
    for (std::size_t i = 0; i < std::min(outcomes.size(), expected.size()); ++i) {
      EXPECT_EQ(outcomes[i], expected[i]) << recovery::debug(outcomes[i]);
    }
    return reads;
  }

  // A captured meeting with both legs, settled on disk.
  std::unique_ptr<FixtureMeeting> captured(const std::string& id) {
    auto m = std::make_unique<FixtureMeeting>(root, id);
    m->capture(4000, 3000);
    auto ok = meeting::write_meeting(m->dir(), m->record());
    EXPECT_TRUE(ok);
    wait_until_settled(m->dir());
    return m;
  }

  fs::path cache() const { return root.path() / verification::kCacheFileName; }
};

const RecoveryOutcome kVerified = RecoveryOutcome::of(RecoveryOutcome::CapturedVerified);

// Rewrites the cache file's JSON through `edit`, with a valid digest, so that
// only the edited fields differ from what the scan wrote.
void edit_cache(const fs::path& path, const std::function<void(json::Json&)>& edit) {
  auto value = json::parse_strict(read_file(path));
  ASSERT_TRUE(value);
  value->erase("digest");
  edit(*value);
  (*value)["digest"] = digest::sha256_hex(*json::write_compact(*value));
  ::unlink(path.c_str());
  write_file(path, *json::write_compact(*value));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// ---------------------------------------------------------------------------

TEST(AudioVerification, AnUnchangedRecordingIsReadOnceAcrossScans) {
  Library lib;
  auto a = lib.captured("meeting-a");
  auto b = lib.captured("meeting-b");

  EXPECT_EQ(lib.scan_reads({kVerified, kVerified}), (Reads{4, 0}));
  struct stat st {};
  ASSERT_EQ(::lstat(lib.cache().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(lib.scan_reads({kVerified, kVerified}), (Reads{0, 4}));
  // A third scan still proves them: what a scan proved is remembered again.
  EXPECT_EQ(lib.scan_reads({kVerified, kVerified}), (Reads{0, 4}));

  // Outside the scan every check reads the file (a transcription, a release).
  EXPECT_EQ(reads_of([&] { EXPECT_TRUE(meeting::verify_record_artifacts(a->dir(), a->record())); }),
            (Reads{2, 0}));
}

TEST(AudioVerification, AnOuterScopeCoversTheScanAndWhatFollowsIt) {
  Library lib;
  auto a = lib.captured("meeting-a");
  const auto& mic = *a->record().artifacts.microphone_audio;
  {
    // A scope around the scan, whose own scope then does nothing, and
    // around a check after it.
    const verification::VerificationScope outer(lib.root.path());
    EXPECT_EQ(lib.scan_reads({kVerified}), (Reads{2, 0}));
    EXPECT_EQ(reads_of([&] { EXPECT_TRUE(meeting::verify_audio_ref(a->dir(), mic)); }), (Reads{0, 1}));
  }
  // What the outer scope remembered is in the cache file.
  EXPECT_EQ(lib.scan_reads({kVerified}), (Reads{0, 2}));
  EXPECT_EQ(reads_of([&] { EXPECT_TRUE(meeting::verify_audio_ref(a->dir(), mic)); }), (Reads{1, 0}));
}

// The start-up scan checks the same receipts several times; within one scope
// an unchanged one is read once, a changed one is read again, and nothing of
// this memory outlives the scope.
TEST(AudioVerification, WithinOneScopeAnUnchangedSmallFileIsReadOnce) {
  Library lib;
  auto a = lib.captured("meeting-a");
  const fs::path ownership = a->dir() / "ownership.json";
  const std::string digest = a->record().artifacts.ownership->sha256;
  auto small_reads = [&](const std::function<void()>& run) {
    const auto before = verification::counters();
    run();
    const auto after = verification::counters();
    return std::pair{after.small_hashed - before.small_hashed, after.small_repeated - before.small_repeated};
  };
  auto digest_now = [&] {
    auto ref = meeting::artifact_ref(a->dir(), "ownership.json");
    EXPECT_TRUE(ref);
    return ref ? ref->sha256 : std::string();
  };

  EXPECT_EQ(small_reads([&] {
              const verification::VerificationScope scope(lib.root.path());
              for (int i = 0; i < 3; ++i) EXPECT_EQ(digest_now(), digest);
              struct stat st {};
              ASSERT_EQ(::lstat(ownership.c_str(), &st), 0);
              flip_byte(ownership, 2);
              const timespec times[2] = {st.st_atim, st.st_mtim};
              ASSERT_EQ(::utimensat(AT_FDCWD, ownership.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
              EXPECT_NE(digest_now(), digest) << "a same-size change with its times put back is read again";
            }),
            (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  flip_byte(ownership, 2);
  wait_until_settled(a->dir());
  // A new scope starts with no memory of small files; outside a scope every check reads.
  EXPECT_EQ(small_reads([&] {
              const verification::VerificationScope scope(lib.root.path());
              EXPECT_EQ(digest_now(), digest);
            }),
            (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_EQ(small_reads([&] {
              EXPECT_EQ(digest_now(), digest);
              EXPECT_EQ(digest_now(), digest);
            }),
            (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
}

TEST(AudioVerification, ARecordingWhoseBytesChangedIsReadAgainAndRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"one byte flipped, modification time put back",
       [](const fs::path& wav) {
         struct stat st {};
         ASSERT_EQ(::lstat(wav.c_str(), &st), 0);
         flip_byte(wav, 100);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, wav.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       }},
      {"rewritten in place with the same size, touched",
       [](const fs::path& wav) {
         std::string bytes = read_file(wav);
         bytes[200] = static_cast<char>(bytes[200] ^ 0x01);
         int fd = ::open(wav.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
         ::close(fd);
         ASSERT_EQ(::utimensat(AT_FDCWD, wav.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0);
       }},
      {"replaced by a file of the same size and times",
       [](const fs::path& wav) {
         struct stat st {};
         ASSERT_EQ(::lstat(wav.c_str(), &st), 0);
         std::string bytes = read_file(wav);
         bytes[300] = static_cast<char>(bytes[300] ^ 0x01);
         const fs::path other = wav.parent_path() / "other";
         write_file(other, bytes);
         ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
         fs::rename(other, wav);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    auto m = lib.captured("meeting-a");
    EXPECT_EQ(lib.scan_reads({kVerified}), (Reads{2, 0}));
    const std::uint64_t size = fs::file_size(m->dir() / "capture/mic.wav");
    c.change(m->dir() / "capture/mic.wav");
    ASSERT_EQ(fs::file_size(m->dir() / "capture/mic.wav"), size);
    // The system leg is still proven; the microphone is read and refused.
    EXPECT_EQ(lib.scan_reads({RecoveryOutcome::quarantined(QuarantineReason::ArtifactMismatch)}), (Reads{1, 0}));
    EXPECT_EQ(lib.scan_reads({RecoveryOutcome::quarantined(QuarantineReason::ArtifactMismatch)}), (Reads{1, 0}));
  }
}

TEST(AudioVerification, AClockThatMovedMeansAFullRead) {
  struct Case {
    std::string name;
    std::function<void(json::Json&)> edit;
    Reads expected;
  };
  constexpr std::int64_t kHour = 3600LL * 1'000'000'000;
  const std::vector<Case> cases = {
      {"the wall clock was later when the cache was written",
       [](json::Json& v) {
         v["realtime_ns"] = v["realtime_ns"].get<std::int64_t>() + kHour;
         v["boottime_ns"] = v["boottime_ns"].get<std::int64_t>() + kHour;
       },
       {4, 0}},
      {"the wall clock was set within this boot",
       [](json::Json& v) { v["boottime_ns"] = v["boottime_ns"].get<std::int64_t>() - 5'000'000'000LL; }, {4, 0}},
      {"the boot clock went back within this boot",
       [](json::Json& v) {
         v["realtime_ns"] = v["realtime_ns"].get<std::int64_t>() - kHour;
         v["boottime_ns"] = v["boottime_ns"].get<std::int64_t>() + kHour;
       },
       {4, 0}},
      // Control: an earlier boot's cache is trusted when the clock only moved on.
      {"written in an earlier boot",
       [](json::Json& v) {
         v["boot_id"] = "00000000-0000-0000-0000-000000000000";
         v["realtime_ns"] = v["realtime_ns"].get<std::int64_t>() - kHour;
       },
       {0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    auto a = lib.captured("meeting-a");
    auto b = lib.captured("meeting-b");
    EXPECT_EQ(lib.scan_reads({kVerified, kVerified}), (Reads{4, 0}));
    edit_cache(lib.cache(), c.edit);
    EXPECT_EQ(lib.scan_reads({kVerified, kVerified}), c.expected);
    // The scan wrote a fresh cache, which the next scan trusts.
    EXPECT_EQ(lib.scan_reads({kVerified, kVerified}), (Reads{0, 4}));
  }
}

TEST(AudioVerification, AMissingOrDamagedCacheMeansAFullRead) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& p) { ::unlink(p.c_str()); }},
      {"one byte flipped", [](const fs::path& p) { flip_byte(p, fs::file_size(p) / 2); }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 10); }},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"readable by others", [](const fs::path& p) { ::chmod(p.c_str(), 0644); }},
      {"a link to a copy",
       [](const fs::path& p) {
         const fs::path copy = p.parent_path() / "copy.json";
         fs::copy_file(p, copy);
         ::chmod(copy.c_str(), 0600);
         ::unlink(p.c_str());
         fs::create_symlink(copy, p);
       }},
      {"an entry's digest edited with a matching file digest",
       [](const fs::path& p) {
         edit_cache(p, [](json::Json& v) {
           for (auto& e : v["entries"]) e["sha256"] = std::string(64, 'a');
         });
       }},
      {"an unknown member",
       [](const fs::path& p) { edit_cache(p, [](json::Json& v) { v["extra"] = 1; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    auto a = lib.captured("meeting-a");
    auto b = lib.captured("meeting-b");
    EXPECT_EQ(lib.scan_reads({kVerified, kVerified}), (Reads{4, 0}));
    c.damage(lib.cache());
    EXPECT_EQ(lib.scan_reads({kVerified, kVerified}), (Reads{4, 0}));
  }
}

}  // namespace

// The current-view check by file signature against the full rescan it stands
// in for, on a real storage root: random sequences of edits (content changed
// at the same size with the times put back, files touched, replaced, added,
// removed, made unsafe, meetings added and taken away, the organisation file
// written) must get exactly the rescan's answer, an untouched library must be
// answered without a rescan, and a signature of unsettled times must rescan.
#include "library_currency.hpp"

#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>

#include "library_fixture.hpp"

namespace {

using namespace library_test;
using library_read::LibraryProjection;
using library_read::LibrarySignature;

struct Times {
  timespec atime{};
  timespec mtime{};
};

Times times_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return Times{st.st_atim, st.st_mtim};
}

void put_back(const fs::path& path, const Times& t) {
  const timespec both[2] = {t.atime, t.mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The same bytes but one, at the same size, with access and modification
// times as they were: only the change time tells.
void rewrite_in_place(const fs::path& path) {
  const Times before = times_of(path);
  const std::string bytes = meeting_test::read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  meeting_test::flip_byte(path, bytes.size() / 2);
  put_back(path, before);
}

// Two rebuilds' answers: the same failure, or the same rows, claims,
// unreadable count and organisation.
void expect_same_projection(const library_read::LibraryResult<LibraryProjection>& a,
                            const library_read::LibraryResult<LibraryProjection>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) {
    EXPECT_EQ(a.error(), b.error());
    return;
  }
  EXPECT_EQ(a->unreadable_count(), b->unreadable_count());
  EXPECT_TRUE(a->metadata() == b->metadata());
  ASSERT_EQ(a->rows().size(), b->rows().size());
  for (std::size_t i = 0; i < a->rows().size(); ++i) {
    const auto& x = a->rows()[i];
    const auto& y = b->rows()[i];
    SCOPED_TRACE(x.meeting_id);
    EXPECT_EQ(x.meeting_id, y.meeting_id);
    EXPECT_EQ(x.record_sha256, y.record_sha256);
    EXPECT_EQ(x.attempt_sha256, y.attempt_sha256);
    EXPECT_EQ(x.turns, y.turns);
    EXPECT_EQ(x.claims, y.claims);
    EXPECT_EQ(x.transcript_sha256, y.transcript_sha256);
    EXPECT_EQ(x.transcript_path, y.transcript_path);
    EXPECT_EQ(x.note_sha256, y.note_sha256);
    EXPECT_EQ(x.note_markdown_sha256, y.note_markdown_sha256);
    EXPECT_EQ(x.title, y.title);
    EXPECT_EQ(x.folder_name, y.folder_name);
    EXPECT_EQ(x.folder_id, y.folder_id);
    EXPECT_EQ(x.created_at_epoch_seconds, y.created_at_epoch_seconds);
    EXPECT_EQ(x.claims_unavailable, y.claims_unavailable);
    EXPECT_EQ(x.lifecycle, y.lifecycle);
  }
}

class LibraryCurrencyTest : public ::testing::Test {
 protected:
  storage::StorageRoot root() const { return storage::StorageRoot::from_canonical(tmp().path()); }
  const TempRoot& tmp() const { return current_ ? *current_ : tmp_; }

  void ready_meeting(const std::string& id, std::uint64_t created, const std::string& text) {
    LibraryMeeting m(tmp(), id, created);
    m.set_turns({{text}, {"second turn of " + text}});
    m.make_ready("note of " + id);
    m.write();
  }
  void transcript_meeting(const std::string& id, std::uint64_t created, const std::string& text) {
    LibraryMeeting m(tmp(), id, created);
    m.set_turns({{text}});
    m.write();
  }

  // The regular files below `dir`, in name order.
  static std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_symlink()) continue;
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempRoot tmp_;
  const TempRoot* current_ = nullptr;  // a root of one sequence
  std::shared_ptr<FakeProjector> projector_ = std::make_shared<FakeProjector>();
};

TEST_F(LibraryCurrencyTest, RandomEditSequencesGetTheFullRescansAnswer) {
  for (std::uint32_t seed : {7u, 1234u, 99991u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempRoot fresh;
    current_ = &fresh;
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    ready_meeting("m-alpha", 3000, "alpha budget");
    ready_meeting("m-beta", 2000, "beta review");
    transcript_meeting("m-gamma", 1000, "gamma plans");
    projector_->claims["m-alpha"] = {claim(0, "alpha claim")};
    int added = 0;
    int answered_alone = 0;
    int rebuilt_from_reads = 0;

    for (int step = 0; step < 14; ++step) {
      meeting_test::wait_until_settled(fresh.path());
      if (HasFatalFailure()) return;
      LibrarySignature signature = LibrarySignature::take(fresh.path(), {});
      auto built = LibraryProjection::rebuild_with_projector_excluding(root(), {}, projector_, {});
      ASSERT_TRUE(built) << library_read::diagnostic_code(built.error());
      ASSERT_TRUE(signature.trusted());

      std::vector<std::string> meetings;
      for (const auto& entry : fs::directory_iterator(fresh.meetings())) meetings.push_back(entry.path().filename());
      std::sort(meetings.begin(), meetings.end());
      if (meetings.empty()) {
        ready_meeting("m-again" + std::to_string(step), 500, "again");
        continue;
      }
      const fs::path dir = fresh.meetings() / meetings[pick(meetings.size())];
      std::vector<fs::path> files = fs::is_directory(dir) ? files_below(dir) : std::vector<fs::path>{};
      const int edit = static_cast<int>(pick(10));
      bool must_be_seen = false;  // the edit changed bytes the scan reads
      SCOPED_TRACE("step " + std::to_string(step) + " edit " + std::to_string(edit) + " in " + dir.string());
      switch (edit) {
        case 0: break;  // nothing
        case 1:  // same size, times put back
          if (files.empty()) break;
          rewrite_in_place(files[pick(files.size())]);
          must_be_seen = true;
          break;
        case 2: {  // touched only: same bytes, new times
          if (files.empty()) break;
          ASSERT_EQ(::utimensat(AT_FDCWD, files[pick(files.size())].c_str(), nullptr, 0), 0);
          break;
        }
        case 3: {  // replaced by a copy of itself under a new inode
          if (files.empty()) break;
          const fs::path target = files[pick(files.size())];
          const std::string bytes = meeting_test::read_file(target);
          meeting_test::write_file(target.string() + ".tmp", bytes);
          ASSERT_EQ(::rename((target.string() + ".tmp").c_str(), target.c_str()), 0);
          break;
        }
        case 4:  // a stray file beside the meeting's own
          if (!fs::is_directory(dir)) break;
          meeting_test::write_file(dir / ("stray-" + std::to_string(step)), "x");
          break;
        case 5: {  // made unsafe to read
          if (files.empty()) break;
          ASSERT_EQ(::chmod(files[pick(files.size())].c_str(), 0644), 0);
          break;
        }
        case 6:  // a new meeting
          ready_meeting("m-new" + std::to_string(++added), 4000 + static_cast<std::uint64_t>(step), "new words");
          break;
        case 7:  // a meeting taken away
          fs::rename(dir, fresh.path() / ("gone-" + std::to_string(step)));
          break;
        case 8: {  // the organisation file written, then something of the corpus index beside it
          meeting_test::make_dir(fresh.path() / "library");
          if (pick(2) == 0) {
            meeting_test::write_file(fresh.path() / "library/metadata.json", "{\"not\":\"metadata\"}");
          } else {
            meeting_test::write_file(fresh.path() / "library/corpus.sqlite3-journal", "journal");
          }
          break;
        }
        case 9:  // the same bytes written over in place, with the times put back
          if (files.empty()) break;
          {
            const fs::path target = files[pick(files.size())];
            const Times before = times_of(target);
            const std::string bytes = meeting_test::read_file(target);
            meeting_test::flip_byte(target, 0);
            meeting_test::flip_byte(target, 0);
            put_back(target, before);
            ASSERT_EQ(meeting_test::read_file(target), bytes);
          }
          break;
      }
      if (HasFatalFailure()) return;

      const auto full = built->validate_snapshot_excluding(root(), {});
      const bool alone = signature.unchanged();
      std::optional<library_read::RescanReads> handed;
      const auto by_signature = library_read::is_current_by_signature(*built, root(), {}, signature, handed);
      ASSERT_EQ(by_signature.has_value(), full.has_value());
      if (!full) {
        ASSERT_EQ(by_signature.error(), full.error());
      }
      // A rebuild that starts from the rescan's reads equals a fresh one.
      if (full.has_value()) {
        ASSERT_FALSE(handed.has_value());
      } else if (full.error() == library_read::LibraryReadError::SnapshotStale) {
        ASSERT_TRUE(handed.has_value()) << "a rescan that read everything handed nothing on";
      }
      if (handed) {
        const std::uint64_t reused = library_read::scan_reads_reused();
        auto fresh_build = LibraryProjection::rebuild_with_projector_excluding(root(), {}, projector_, {});
        auto from_reads = LibraryProjection::rebuild_with_claim_source_excluding(
            root(), {}, library_read::ClaimSource::projector(projector_), {}, nullptr, &handed->reads);
        ASSERT_EQ(library_read::scan_reads_reused(), reused + 1);
        expect_same_projection(fresh_build, from_reads);
        ++rebuilt_from_reads;
      }
      if (alone) {
        ++answered_alone;
        ASSERT_TRUE(full.has_value()) << "the signature held over a library that changed";
      }
      if (must_be_seen) {
        ASSERT_FALSE(alone) << "a same-size rewrite with the times put back went unseen";
      }
      if (edit == 0) {
        ASSERT_TRUE(alone) << "an untouched library was rescanned";
      }
    }
    EXPECT_GT(answered_alone, 0);
    EXPECT_GT(rebuilt_from_reads, 0);
    current_ = nullptr;
  }
}

TEST_F(LibraryCurrencyTest, AnUntouchedLibraryIsAnsweredWithoutARescanAndASameSizeChangeIsCaught) {
  ready_meeting("m-alpha", 3000, "alpha budget");
  transcript_meeting("m-gamma", 1000, "gamma plans");
  meeting_test::wait_until_settled(tmp_.path());
  if (HasFatalFailure()) return;
  LibrarySignature signature = LibrarySignature::take(tmp_.path(), {});
  auto built = LibraryProjection::rebuild_with_projector_excluding(root(), {}, projector_, {});
  ASSERT_TRUE(built);

  const std::uint64_t rescans = library_read::currency_rescans();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(library_read::is_current_by_signature(*built, root(), {}, signature));
  EXPECT_EQ(library_read::currency_rescans(), rescans);
  // An active meeting the projection left out is a different view, whatever the files say.
  EXPECT_EQ(library_read::is_current_by_signature(*built, root(), {"m-gamma"}, signature).error(),
            library_read::LibraryReadError::SnapshotStale);

  const auto* gamma = built->row("m-gamma");
  ASSERT_NE(gamma, nullptr);
  rewrite_in_place(tmp_.meetings() / "m-gamma" / *gamma->transcript_path);
  EXPECT_FALSE(signature.unchanged());
  EXPECT_FALSE(library_read::is_current_by_signature(*built, root(), {}, signature));
  EXPECT_EQ(library_read::currency_rescans(), rescans + 1);
}

TEST_F(LibraryCurrencyTest, ASignatureOfUnsettledTimesProvesNothing) {
  ready_meeting("m-alpha", 3000, "alpha budget");
  // A modification time that does not lie clearly before the signature
  // (here: ahead of the clock, so no scheduling delay can settle it).
  timespec ahead{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &ahead), 0);
  ahead.tv_sec += 3600;
  const timespec times[2] = {ahead, ahead};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp_.meetings() / "m-alpha" / "attempt.json").c_str(), times, 0), 0);
  LibrarySignature signature = LibrarySignature::take(tmp_.path(), {});
  auto built = LibraryProjection::rebuild_with_projector_excluding(root(), {}, projector_, {});
  ASSERT_TRUE(built);
  EXPECT_FALSE(signature.trusted());
  EXPECT_FALSE(signature.unchanged());
  const std::uint64_t rescans = library_read::currency_rescans();
  EXPECT_TRUE(library_read::is_current_by_signature(*built, root(), {}, signature));
  EXPECT_EQ(library_read::currency_rescans(), rescans + 1);
}

}  // namespace

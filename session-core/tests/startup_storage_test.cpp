// Start-up's storage steps: what a killed durable write left is gone before
// anything reads the storage, nothing else is touched, and the steps keep
// their order and failure texts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "meeting_fixture.hpp"
#include "startup_fixture.hpp"
#include "uuid.hpp"

namespace {

using namespace meeting_test;
using namespace startup_test;
namespace wt = session_core::write_temporaries;

// Fixed clock value; the step-order test below checks that the trash step receives exactly this
// value through steps.now.
constexpr std::uint64_t kNow = 1'700'000'000;
// Text written into every temporary that must vanish, so the final search for files still holding
// it shows that no copy survived anywhere under the root.
const std::string kSecret = "Secret board title";

// Builds a name in the write-temporary form: a leading dot, the target, a dot, a fresh version-4
// UUID, then ".tmp". For example, "metadata.json" gives ".metadata.json.<uuid>.tmp". Each call
// draws a new UUID, so two temporaries for the same target get different names, as happens below
// for library/metadata.json.
std::string temporary_for(std::string_view target) {
  return "." + std::string(target) + "." + session_core::uuid::new_v4() + ".tmp";
}

// Creates each level of relative under root one component at a time, so every intermediate
// directory goes through make_dir. An empty relative path has no components and creates nothing,
// which the root-level entry of the killed list relies on.
void make_dirs(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    make_dir(at);
  }
}

// Writes a library metadata file naming meeting-1 with the given title, so the test can check that
// the real file survives next to its removed temporary. The title is spliced into the JSON as it
// is, so it must not contain a quote.
void write_metadata(const fs::path& root, const std::string& title) {
  make_dir(root / "library");
  write_file(root / "library/metadata.json",
             R"({"schema":"library-metadata/1","revision":1,"folders":[],"meetings":[{"meeting_id":"meeting-1","title":")" +
                 title + R"("}]})");
}

TEST(StartupStorage, TemporaryNameFormIsExact) {
  const std::string id = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
  // Each case pairs a name with whether it is a write temporary. Each rejected name changes one
  // part of the form: the target is missing, the leading dot is missing, a suffix is added, the
  // hex is uppercase, the version digit is not 4, a dash replaces the dot, the UUID is missing, or
  // the suffix is different.
  const struct {
    std::string name;
    bool temporary;
  } cases[] = {
      {".metadata.json." + id + ".tmp", true},
      {"..audio-verification.json." + id + ".tmp", true},  // a target that is itself hidden
      {".x." + id + ".tmp", true},
      {"." + id + ".tmp", false},  // no target
      {"metadata.json." + id + ".tmp", false},
      {".metadata.json." + id + ".tmp.old", false},
      {".metadata.json.3F2B8C1E-4D5A-4B6C-8D7E-9F0A1B2C3D4E.tmp", false},
      {".metadata.json.3f2b8c1e-4d5a-1b6c-8d7e-9f0a1b2c3d4e.tmp", false},  // version 1
      {".metadata.json-" + id + ".tmp", false},
      {".metadata.json.tmp", false},
      {".mic.wav.partial", false},
  };
  // The name is streamed into each failure so that a mismatch shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(wt::is_write_temporary_name(c.name), c.temporary) << c.name;
}

TEST(StartupStorage, KilledWritesLeaveNoPrivateCopyBehind) {
  TempRoot temp;
  const fs::path root = temp.path();
  FixtureMeeting m(temp, "meeting-1");
  m.capture();
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  write_metadata(root, "Kept title");

  // What a kill inside a durable write leaves, one beside each kind of stored file.
  const std::pair<std::string, std::string> killed[] = {
      {"", "engine-preference.json"},
      {"library", "metadata.json"},
      {"trash", "meeting-9.json"},
      {"deletions", "meeting-9.json"},
      {"restores", "meeting-9.json"},
      {"profile", "local-vocabulary.json"},
      {"diagnostics", "meeting_recovery_failed.json"},
      {"models/model-a", "receipt.json"},
      {"enrollment", "profile.json"},
      {"transcript-retry/op-1", "receipt.json"},
      {"meetings/meeting-1", "speaker-corrections.json"},
      {"meetings/meeting-1", "meeting.json"},
      {"meetings/meeting-1/deletion", "audio-deletion.json"},
      {"meetings/meeting-1/transcription-queue/requests/r1/claims/c1", "claim.json"},
      {"trash/meeting-9/deletion", "audio-deletion.json"},
  };
  // Every path collected here must be gone after start-up. The entries cover the root itself, as
  // the empty directory, and deep nesting, so a cleanup that reached only some directories would
  // fail.
  std::vector<fs::path> planted;
  for (const auto& [dir, target] : killed) {
    make_dirs(root, dir);
    planted.push_back(root / dir / temporary_for(target));
    write_file(planted.back(), kSecret);
  }

  // A directory whose listing takes several reads: temporaries and a walked
  // child wherever they fall in it.
  make_dirs(root, "transcript-retry/op-2");
  // 1500 entries of about 63 bytes each (for example "kept-1499-" plus 48 'k's plus ".json") give
  // roughly 94 KB of names. The 24 temporaries and child directories added after them must be
  // found wherever they land in that listing.
  for (int i = 0; i < 1500; ++i) {
    write_file(root / "transcript-retry/op-2" / ("kept-" + std::to_string(i) + "-" + std::string(48, 'k') + ".json"),
               "kept");
  }
  // Each round plants one temporary directly in op-2 and one inside a new child part-i, so both
  // flat and nested removal are checked by the loop over planted.
  for (int i = 0; i < 24; ++i) {
    planted.push_back(root / "transcript-retry/op-2" / temporary_for("receipt-" + std::to_string(i) + ".json"));
    write_file(planted.back(), kSecret);
    make_dirs(root, fs::path("transcript-retry/op-2") / ("part-" + std::to_string(i)));
    planted.push_back(root / "transcript-retry/op-2" / ("part-" + std::to_string(i)) / temporary_for("part.json"));
    write_file(planted.back(), kSecret);
  }

  // A capture killed while it built its meeting aside, before publishing it.
  make_dirs(root, ".meeting-staging/meeting-2");
  // The staged meeting holds kSecret, so the files_containing check also fails if the staging
  // directory survives.
  write_file(root / ".meeting-staging/meeting-2/meeting.json", kSecret);

  // A create-new write killed between its link and its unlink: the target and
  // the temporary name one file.
  make_dirs(root, "meetings/meeting-1/deletion");
  const fs::path linked_target = root / "meetings/meeting-1/notes-linked.json";
  write_file(linked_target, "linked bytes");
  const fs::path linked_temporary = root / "meetings/meeting-1" / temporary_for("notes-linked.json");
  // The hard link makes linked_temporary and linked_target one inode under two names. Start-up
  // must remove only the temporary name, and the target's bytes are then read back unchanged.
  ASSERT_EQ(::link(linked_target.c_str(), linked_temporary.c_str()), 0);

  // What must stay: no write temporary, not this user's private file, behind
  // a link, or in a live meeting's capture directory (the recovery scan's).
  test_support::TempDir outside("murlo-outside");
  // The outside directory is not under the root. Its victim file and its own well-formed temporary
  // must both survive, so removal never acts on files reached by leaving the root.
  write_file(outside.path() / "victim", "outside bytes");
  const fs::path outside_temporary = outside.path() / temporary_for("metadata.json");
  write_file(outside_temporary, "outside temporary");
  std::vector<fs::path> kept;
  kept.push_back(root / "library" / temporary_for("metadata.json"));
  // A symlink in temporary form that points out of the root must itself stay, and the file it
  // names must keep its bytes.
  ASSERT_EQ(::symlink((outside.path() / "victim").c_str(), kept.back().c_str()), 0);
  kept.push_back(root / "library" / temporary_for("metadata.json"));
  // Mode 0644 makes this well-formed temporary readable by others, so it is not this user's
  // private file and must be kept.
  write_file(kept.back(), "shared", 0644);
  kept.push_back(root / "library/.metadata.json.tmp");
  // This is the form without a UUID, which the name-form test rejects, so it is not a write
  // temporary.
  write_file(kept.back(), "not the form");
  kept.push_back(root / "library" / temporary_for("folder.json"));
  // A directory with a temporary's name is not removed.
  make_dir(kept.back());
  kept.push_back(root / "linked-dir");
  // A symlinked directory inside the root leads to outside_temporary, which must still exist
  // afterwards.
  ASSERT_EQ(::symlink(outside.path().c_str(), kept.back().c_str()), 0);
  // open-dir is 0755, so a well-formed temporary inside it stays because its directory is not
  // private.
  make_dir(root / "open-dir", 0755);
  kept.push_back(root / "open-dir" / temporary_for("x.json"));
  write_file(kept.back(), "in a directory that is not private");
  // The live meeting's capture directory is left for the recovery scan, even for a name in
  // temporary form.
  kept.push_back(m.dir() / "capture" / temporary_for("mic.wav"));
  write_file(kept.back(), "the recovery scan's to judge");

  auto started = run_startup(root, kNow);
  ASSERT_TRUE(started.result) << started.result.error();
  // A clean start records no diagnostic. front() is only evaluated when the vector is non-empty,
  // because gtest builds the failure message only on failure.
  EXPECT_TRUE(started.diagnostics.empty()) << started.diagnostics.front();

  // symlink_status checks the path itself without following links, so a leftover link or
  // hard-linked name still counts as present.
  for (const auto& path : planted) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_FALSE(fs::exists(root / ".meeting-staging/meeting-2"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked_temporary)));
  EXPECT_EQ(read_file(linked_target), "linked bytes");
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(read_file(outside.path() / "victim"), "outside bytes");
  EXPECT_TRUE(fs::exists(outside_temporary));
  // A search of the whole root for kSecret catches any planted copy the path checks might miss.
  EXPECT_TRUE(files_containing(root, kSecret).empty()) << files_containing(root, kSecret).front();
  // The real metadata next to a removed temporary keeps its content.
  EXPECT_NE(read_file(root / "library/metadata.json").find("Kept title"), std::string::npos);
}

// The steps in their order, and each failure's own text and diagnostic.
TEST(StartupStorage, StepsRunInOrderAndFailWithTheirTexts) {
  // Chooses which injected step returns "broken"; None lets every step succeed.
  enum class Fail { None, Deletions, Trash, Transcripts, AfterScan };
  // Each case gives the expected error text, the single diagnostic and the comma-joined order of
  // the steps that ran. For Fail::Trash, deletions and trash run, trash fails, the order stops at
  // "root,message,deletions,trash", the error is the trash text and one diagnostic is recorded.
  // For AfterScan the step's own "broken" is returned as it is, with no diagnostic.
  const struct {
    Fail fail;
    std::string text;
    std::string diagnostic;
    std::string order;
  } cases[] = {
      {Fail::None, "", "", "root,message,deletions,trash,transcripts,after"},
      {Fail::Deletions, "an interrupted meeting deletion requires attention",
       "meeting_deletion_reconciliation_failed: broken", "root,message,deletions"},
      {Fail::Trash, "an interrupted trash move or restore requires attention",
       "meeting_trash_reconciliation_failed: broken", "root,message,deletions,trash"},
      {Fail::Transcripts, "an interrupted transcript deletion requires attention",
       "transcript_deletion_reconciliation_failed: broken", "root,message,deletions,trash,transcripts"},
      {Fail::AfterScan, "broken", "", "root,message,deletions,trash,transcripts,after"},
  };
  for (const auto& c : cases) {
    TempRoot temp;
    std::string order;
    std::vector<std::string> diagnostics;
    // Appends a step name, with a comma after the first, building strings such as
    // "root,message,deletions".
    auto note = [&](std::string_view step) { order += (order.empty() ? "" : ",") + std::string(step); };
    // Only the step that matches the case's Fail value fails.
    auto outcome = [&](Fail here) -> ss::StepResult {
      if (c.fail == here) return std::unexpected(std::string("broken"));
      return {};
    };
    // Returned by steps.coordination; the null case at the end shows that a run without it fails.
    auto coordination = std::make_shared<session_core::meeting_coordination::MeetingStorageCoordination>();
    ss::StartupStorageSteps steps;
    steps.diagnostic = [&](std::string_view code, std::string_view detail) {
      diagnostics.push_back(std::string(code) + ": " + std::string(detail));
    };
    steps.root_ready = [&](const auto&) -> ss::StepResult {
      note("root");
      return {};
    };
    steps.checking_meetings = [&] { note("message"); };
    steps.coordination = [&] { return coordination; };
    steps.now = [] { return kNow; };
    steps.reconcile_meeting_deletions = [&](const auto&, auto&) {
      note("deletions");
      return outcome(Fail::Deletions);
    };
    steps.reconcile_trash = [&](const auto&, auto&, std::uint64_t now) {
      EXPECT_EQ(now, kNow);
      note("trash");
      return outcome(Fail::Trash);
    };
    steps.reconcile_transcript_deletions = [&](const auto&, auto&) {
      note("transcripts");
      return outcome(Fail::Transcripts);
    };
    steps.after_scan = [&](const auto&, const auto&) {
      note("after");
      return outcome(Fail::AfterScan);
    };
    // The resource directory does not exist, and temp.path() is absolute, so the root checks pass
    // and the steps run.
    auto result = ss::run_startup_storage_steps(temp.path(), temp.path() / "no-resources", steps);
    // Labels any failure in this round with its expected order, which identifies the case.
    SCOPED_TRACE(c.order);
    EXPECT_EQ(order, c.order);
    if (c.text.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.text);
    }
    // Each failed reconciliation step leaves exactly one "code: detail" diagnostic; success and an
    // after-scan failure leave none.
    EXPECT_EQ(diagnostics, c.diagnostic.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.diagnostic});
  }

  ss::StartupStorageSteps none;
  // The relative root is refused with the absolute-root text even though none of the steps is set.
  auto relative = ss::run_startup_storage_steps("relative/dir", "/no-resources", none);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "application data root must be absolute");
  TempRoot temp;
  none.checking_meetings = [] {};
  // With coordination returning null, the run fails with kCoordinationUnavailable.
  none.coordination = [] { return nullptr; };
  auto uncoordinated = ss::run_startup_storage_steps(temp.path(), temp.path() / "no-resources", none);
  ASSERT_FALSE(uncoordinated);
  EXPECT_EQ(uncoordinated.error(), ss::kCoordinationUnavailable);
}

}  // namespace

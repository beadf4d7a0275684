// One start-up finishes an interrupted operation of every kind at once: a
// permanent deletion left "staged", a move to the Trash left "trashing", a
// restore left "restoring" and a transcript deletion left "deleting". It runs
// the three reconciliations in order (meeting deletions, the Trash,
// transcript deletions) and then reaches the recovery scan and "ready".
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "deletion_fixture.hpp"
#include "meeting_deletion.hpp"
#include "meeting_trash.hpp"
#include "startup.hpp"
#include "transcript_deletion.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace md = session_core::meeting_deletion;
namespace mt = session_core::meeting_trash;
namespace td = session_core::transcript_deletion;
using deletion_test::FileOrganization;
using deletion_test::MeetingOrganization;
using deletion_test::present;

// The real reconciliations, noted in the order start-up calls them, over an
// organisation kept in files.
class OrderedServices final : public RuntimeServices {
 public:
  explicit OrderedServices(fs::path org_dir) : organization_(std::make_shared<FileOrganization>(std::move(org_dir))) {}
  std::expected<void, std::string> reconcile_pending_meeting_deletions(
      const session_core::storage::StorageRoot& root,
      session_core::meeting_coordination::MeetingStorageCoordination& coordination) override {
    note("meeting deletions");
    return RuntimeServices::reconcile_pending_meeting_deletions(root, coordination);
  }
  std::expected<void, std::string> reconcile_pending_trash(
      const session_core::storage::StorageRoot& root,
      session_core::meeting_coordination::MeetingStorageCoordination& coordination, std::uint64_t now) override {
    note("trash");
    return RuntimeServices::reconcile_pending_trash(root, coordination, now);
  }
  std::expected<void, std::string> reconcile_pending_transcript_deletions(
      const session_core::storage::StorageRoot& root,
      session_core::meeting_coordination::MeetingStorageCoordination& coordination) override {
    note("transcript deletions");
    return RuntimeServices::reconcile_pending_transcript_deletions(root, coordination);
  }
  void start_retention_executor(ApplicationState&, const StorageContext&) override { note("after the recovery scan"); }
  std::shared_ptr<session_core::library_organization::LibraryOrganizationPort> library_organization() override {
    return organization_;
  }
  FileOrganization& organization() { return *organization_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<FileOrganization> organization_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Runs `operation` with a step hook that stops it right after `step`, as a
// crash there would. Each stop uses its own coordination.
template <typename Operation>
void stop_after(std::string_view step, Operation operation) {
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  bool stopped = false;
  try {
    (void)operation(coordination, [&](std::string_view s) {
      if (s == step) {
        stopped = true;
        throw std::runtime_error("stopped");
      }
    });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(stopped) << step;
}

TEST(StartupDeletion, OneStartupFinishesEveryInterruptedOperationInOrder) {
  desktop_test_support::ScratchDir scratch(desktop_test_support::generated_resources().parent_path() /
                                           "startup-deletion-scratch");
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1), 0);
  const fs::path resources = scratch.path() / "resources";
  desktop_test_support::link_tree(desktop_test_support::generated_resources(), resources);
  desktop_test_support::without_catalog_or_helper(resources, "internal-alpha");
  // The data directory is a fixture root, so the meeting fixtures write into it.
  deletion_test::TempRoot data;
  auto root = session_core::storage::StorageRoot::create(data.path(), resources);
  ASSERT_TRUE(root) << session_core::storage::display(root.error());
  auto services = std::make_shared<OrderedServices>(scratch.path() / "organization");
  FileOrganization& org = services->organization();
  const fs::path trash = data.path() / "trash";
  // Captured meetings with an (empty) queue: nothing for the guards to wait
  // for, and no transcript for start-up to reopen.
  auto captured = [&](const std::string& id) {
    deletion_test::FixtureMeeting m(data, id);
    m.capture();
    deletion_test::make_dir(m.dir() / "transcription-queue");
    EXPECT_TRUE(session_core::meeting::write_meeting(m.dir(), m.record()));
    return m.dir();
  };

  const fs::path deleted = captured("meeting-deleted");
  stop_after("receipt-staged-written", [&](auto& coordination, auto hook) {
    return md::remove_meeting_directory(*root, coordination, org, "meeting-deleted", "meetings", hook);
  });
  const fs::path trashed = captured("meeting-trashed");
  org.set("meeting-trashed", {"Trashed title", std::nullopt});
  stop_after("receipt-trashing-written", [&](auto& coordination, auto hook) {
    return mt::trash_meeting_wholly(*root, coordination, org, "meeting-trashed", 1000, hook);
  });
  const fs::path restored = captured("meeting-restored");
  org.set("meeting-restored", {"Restored title", "folder-1"});
  {
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    ASSERT_TRUE(mt::trash_meeting_wholly(*root, coordination, org, "meeting-restored", 1000));
  }
  stop_after("receipt-restoring-written", [&](auto& coordination, auto hook) {
    return mt::restore_meeting_from_trash(*root, coordination, org, "meeting-restored", 2000, hook);
  });
  deletion_test::TranscribedMeeting transcript(data, "meeting-transcript");
  stop_after("receipt-deleting-written", [&](auto& coordination, auto hook) {
    return td::delete_meeting_transcript(*root, coordination, "meeting-transcript", hook);
  });

  desktop_test_support::DesktopApp app(data.path(), resources, std::chrono::seconds(60), services);
  const auto snap = app.start(std::chrono::milliseconds(5));
  EXPECT_EQ(snap["startup"], "ready") << snap.dump();
  EXPECT_EQ(services->calls(), (std::vector<std::string>{"meeting deletions", "trash", "transcript deletions",
                                                         "after the recovery scan"}));

  EXPECT_FALSE(present(deleted));
  EXPECT_EQ(md::load_receipt(data.path() / "deletions/meeting-deleted.json")->state, md::MeetingDeletionState::Removed);
  EXPECT_FALSE(present(trashed));
  EXPECT_EQ(mt::load_receipt(trash / "meeting-trashed.json")->state, mt::TrashEntryState::Trashed);
  EXPECT_FALSE(org.row("meeting-trashed"));
  EXPECT_TRUE(present(restored / "meeting.json"));
  EXPECT_FALSE(present(trash / "meeting-restored.json"));
  EXPECT_EQ(org.row("meeting-restored"), (MeetingOrganization{"Restored title", "folder-1"}));
  EXPECT_TRUE(present(data.path() / "restores/meeting-restored.json"));
  EXPECT_FALSE(present(transcript.dir() / "transcript"));
  auto completed = td::transcript_deletion_completed(*root, "meeting-transcript");
  ASSERT_TRUE(completed) << td::display(completed.error());
  EXPECT_TRUE(*completed);
}

}  // namespace
}  // namespace desktop

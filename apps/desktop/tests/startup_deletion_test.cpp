// One start-up finishes an interrupted operation of every kind at once: a
// permanent deletion left "staged", a move to the Trash left "trashing", a
// restore left "restoring" and a transcript deletion left "deleting". It runs
// the three reconciliations in order (meeting deletions, the Trash,
// transcript deletions) and then reaches the recovery scan and "ready".
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

// The resources start-up runs with here, linked into `scratch` without the
// catalog or helper of "internal-alpha"; XDG_DATA_HOME points into `scratch`.
fs::path startup_resources(const desktop_test_support::ScratchDir& scratch) {
  EXPECT_EQ(::setenv("XDG_DATA_HOME", (scratch.path() / "xdg").c_str(), 1), 0);
  const fs::path resources = scratch.path() / "resources";
  desktop_test_support::link_tree(desktop_test_support::generated_resources(), resources);
  desktop_test_support::without_catalog_or_helper(resources, "internal-alpha");
  return resources;
}

TEST(StartupDeletion, OneStartupFinishesEveryInterruptedOperationInOrder) {
  desktop_test_support::ScratchDir scratch(desktop_test_support::generated_resources().parent_path() /
                                           "startup-deletion-scratch");
  const fs::path resources = startup_resources(scratch);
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

// The diagnostics of `code` in `diagnostics_dir`: each file's text.
std::vector<std::string> diagnostics_of(const fs::path& diagnostics_dir, std::string_view code) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(diagnostics_dir, ec)) {
    const std::string text = desktop_test_support::read_file(entry.path());
    if (text.starts_with("code=" + std::string(code) + "\n")) out.push_back(text);
  }
  return out;
}

// A transcript deletion that can never be finished, and forged Trash receipts
// that name no meeting, stop only themselves: start-up reaches "ready" each
// time, the damaged meetings stay as they are, each start tries them again
// and notes them privately, and the forged receipts are passed over like
// stray files.
TEST(StartupDeletion, ADamagedDeletionOrAForgedTrashReceiptStopsOnlyItself) {
  desktop_test_support::ScratchDir scratch(desktop_test_support::generated_resources().parent_path() /
                                           "startup-deletion-damaged-scratch");
  const fs::path resources = startup_resources(scratch);
  deletion_test::TempRoot data;
  auto root = session_core::storage::StorageRoot::create(data.path(), resources);
  ASSERT_TRUE(root) << session_core::storage::display(root.error());
  // A transcribed meeting with an (empty) queue, so that once its record is
  // back to "captured" nothing is queued for it.
  auto transcribed = [&](const std::string& id) {
    auto m = std::make_unique<deletion_test::TranscribedMeeting>(data, id);
    deletion_test::make_dir(m->dir() / "transcription-queue");
    return m;
  };
  // A fresh deletion whose step hook changes the meeting at `at`; it fails.
  auto delete_changing_at = [&](const std::string& id, std::string_view at, const std::function<void()>& change) {
    session_core::meeting_coordination::MeetingStorageCoordination coordination;
    auto r = td::delete_meeting_transcript(*root, coordination, id, [&](std::string_view step) {
      if (step == at) change();
    });
    EXPECT_FALSE(r) << id;
  };

  auto notes = transcribed("meeting-notes-appeared");
  delete_changing_at(notes->id(), "receipt-deleting-written", [&] { deletion_test::make_dir(notes->dir() / "notes"); });
  auto changed = transcribed("meeting-transcript-changed");
  const fs::path changed_file =
      changed->dir() / session_core::meeting::load_meeting(changed->dir())->artifacts.current_transcript->relative_path;
  delete_changing_at(changed->id(), "receipt-deleting-written",
                     [&] { deletion_test::write_file(changed_file, "changed after the inventory"); });
  // A receipt its own reader refuses (it names a transcript digest none of its
  // artifacts has), beside a record already rewritten.
  auto refused = transcribed("meeting-receipt-refused");
  stop_after("record-rewritten", [&](auto& coordination, auto hook) {
    return td::delete_meeting_transcript(*root, coordination, "meeting-receipt-refused", hook);
  });
  const fs::path refused_receipt = refused->dir() / "deletion/transcript-deletion.json";
  {
    auto value = session_core::json::parse_strict(desktop_test_support::read_file(refused_receipt));
    ASSERT_TRUE(value);
    (*value)["source_transcript_sha256"] = std::string(64, 'b');
    ASSERT_EQ(::unlink(refused_receipt.c_str()), 0);
    deletion_test::write_file(refused_receipt, *session_core::json::write_pretty(*value));
  }
  const std::vector<const deletion_test::TranscribedMeeting*> damaged = {notes.get(), changed.get(), refused.get()};
  std::map<std::string, std::string> receipts;
  std::map<std::string, std::map<std::string, std::string>> staged;
  for (const auto* m : damaged) {
    receipts[m->id()] = desktop_test_support::read_file(m->dir() / "deletion/transcript-deletion.json");
    staged[m->id()] = deletion_test::snapshot_tree(m->dir() / "deletion/transcript-deletion-staged");
  }
  EXPECT_FALSE(staged[notes->id()].empty()) << "the transcript was staged before the deletion stopped";

  // Trash receipts whose id is no meeting id, in each state.
  const fs::path trash = data.path() / "trash";
  deletion_test::make_dir(trash);
  const std::vector<std::pair<std::string, mt::TrashEntryState>> forged = {
      {"..", mt::TrashEntryState::Trashed}, {".", mt::TrashEntryState::Trashing}, {"", mt::TrashEntryState::Restoring}};
  for (const auto& [id, state] : forged) {
    mt::TrashEntryReceipt receipt{id, state, 1, 2, std::nullopt, {}};
    deletion_test::write_file(trash / (id + ".json"), *session_core::json::write_pretty(mt::to_json(receipt)));
  }
  // And one ordinary meeting beside them.
  deletion_test::FixtureMeeting ordinary(data, "meeting-ordinary");
  ordinary.capture();
  deletion_test::make_dir(ordinary.dir() / "transcription-queue");
  ASSERT_TRUE(session_core::meeting::write_meeting(ordinary.dir(), ordinary.record()));

  const fs::path diagnostics = data.path() / "diagnostics";
  for (int start = 1; start <= 2; ++start) {
    auto services = std::make_shared<OrderedServices>(scratch.path() / "organization");
    desktop_test_support::DesktopApp app(data.path(), resources, std::chrono::seconds(60), services);
    const auto snap = app.start(std::chrono::milliseconds(5));
    ASSERT_EQ(snap["startup"], "ready") << "start " << start << ": " << snap.dump();
    // The library opens. (These fixture meetings carry no capture attempt the
    // library reads, so all four count as unreadable here; the library
    // reader's own tests show a deletion left unfinished counting so.)
    auto [listed, library] = app.call("library_snapshot", {{"filter", nullptr}});
    ASSERT_TRUE(listed) << library.dump();
    EXPECT_EQ(library["unavailableCount"], 4) << "start " << start << ": " << library.dump();

    for (const auto* m : damaged) {
      EXPECT_EQ(desktop_test_support::read_file(m->dir() / "deletion/transcript-deletion.json"), receipts[m->id()])
          << m->id() << ": the receipt stays as written";
      EXPECT_EQ(deletion_test::snapshot_tree(m->dir() / "deletion/transcript-deletion-staged"), staged[m->id()])
          << m->id() << ": nothing more is removed";
    }
    const auto quarantined = diagnostics_of(diagnostics, "transcript_deletion_quarantined");
    ASSERT_EQ(quarantined.size(), damaged.size()) << "start " << start;
    for (const auto& text : quarantined) {
      EXPECT_NE(text.find("transcript deletion receipt is malformed"), std::string::npos) << text;
      EXPECT_NE(text.find("count=" + std::to_string(start) + "\n"), std::string::npos) << "each start tries again: " << text;
    }
    for (const auto& [id, state] : forged) {
      EXPECT_TRUE(deletion_test::present(trash / (id + ".json"))) << "\"" << id << "\" is passed over, not acted on";
    }
  }
  EXPECT_TRUE(diagnostics_of(diagnostics, "transcript_deletion_reconciliation_failed").empty());
  EXPECT_TRUE(diagnostics_of(diagnostics, "meeting_trash_reconciliation_failed").empty());
}

}  // namespace
}  // namespace desktop

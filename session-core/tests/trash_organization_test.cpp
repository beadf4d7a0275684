// The Trash on the real library organisation file: the title and folder are
// snapshotted into the trash receipt, forgotten in library/metadata.json, and
// put back by a restore; an unreadable file moves the meeting with no
// snapshot and is never written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "deletion_fixture.hpp"
#include "library_metadata.hpp"
#include "library_organization_file.hpp"
#include "meeting_trash.hpp"

namespace {

using namespace deletion_test;
namespace mt = session_core::meeting_trash;
namespace lm = session_core::library_metadata;

// One folder id serves both the folder entry and the meeting row, so the restored row can be
// matched against the exact id that was snapshotted.
constexpr std::string_view kFolder = "0b7c5f0e-3a1d-4c2e-9f00-1a2b3c4d5e6f";

// The mkdir result is ignored, so an existing library directory is fine; the file is then written
// whole.
void write_metadata(const fs::path& root, const std::string& bytes) {
  ::mkdir((root / "library").c_str(), 0700);
  write_file(root / "library/metadata.json", bytes);
}

// Builds a loadable document at revision 4 with a single folder named Work and a single row for
// meeting-1, titled Kept and filed in kFolder.
std::string document_with_row() {
  return R"({"schema":"library-metadata/1","revision":4,"folders":[{"id":")" + std::string(kFolder) +
         R"(","name":"Work"}],"meetings":[{"meeting_id":"meeting-1","title":"Kept","folder_id":")" +
         std::string(kFolder) + R"("}]})";
}

TEST(TrashOrganization, TitleAndFolderLeaveWithTheMeetingAndComeBackWithIt) {
  TempRoot temp;
  auto root = session_core::storage::StorageRoot::from_canonical(temp.path());
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  session_core::library_organization::MetadataFileOrganization organization;
  FixtureMeeting m(temp, "meeting-1");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  write_metadata(temp.path(), document_with_row());

  // The meeting must be written first so that trashing has something to move; the receipt lands at
  // trash/meeting-1.json.
  auto trashed = mt::trash_meeting_wholly(root, coordination, organization, "meeting-1", 100);
  ASSERT_TRUE(trashed) << mt::display(trashed.error());
  auto receipt = mt::load_receipt(temp.path() / "trash/meeting-1.json");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->organization, (mt::TrashedOrganization{"Kept", std::string(kFolder)}));
  auto state = lm::read_library_metadata(root);
  ASSERT_EQ(state.kind(), lm::MetadataState::Kind::Loaded);
  // The file still loads after the trash, but the meeting's row is gone from it.
  EXPECT_TRUE(state.document()->meetings.empty());

  auto restored = mt::restore_meeting_from_trash(root, coordination, organization, "meeting-1", 200);
  ASSERT_TRUE(restored) << mt::display(restored.error());
  state = lm::read_library_metadata(root);
  ASSERT_EQ(state.kind(), lm::MetadataState::Kind::Loaded);
  ASSERT_EQ(state.document()->meetings.size(), 1u);
  // The restore must rebuild the row with the same id, title and folder that the receipt held.
  EXPECT_EQ(state.document()->meetings[0], (lm::MeetingMetadata{"meeting-1", "Kept", std::string(kFolder)}));
}

TEST(TrashOrganization, AnUnreadableFileMovesTheMeetingWithoutSnapshotAndStaysAsItWas) {
  TempRoot temp;
  auto root = session_core::storage::StorageRoot::from_canonical(temp.path());
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  session_core::library_organization::MetadataFileOrganization organization;
  FixtureMeeting m(temp, "meeting-1");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  // Content that cannot be parsed stands for the unreadable case.
  write_metadata(temp.path(), "not json");

  auto trashed = mt::trash_meeting_wholly(root, coordination, organization, "meeting-1", 100);
  ASSERT_TRUE(trashed) << mt::display(trashed.error());
  auto receipt = mt::load_receipt(temp.path() / "trash/meeting-1.json");
  ASSERT_TRUE(receipt);
  // An empty organization means the meeting moved with no snapshot.
  EXPECT_FALSE(receipt->organization);
  // The unreadable file must come back byte for byte as it was written.
  EXPECT_EQ(read_file(temp.path() / "library/metadata.json"), "not json");
}

}  // namespace

// The organisation file on a real temporary storage root: what the reader
// makes of every kind of file, and what the three changes write.
#include "library_metadata.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "writer_lock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace session_core;
using namespace session_core::library_metadata;
using test_support::read_file;
using test_support::write_file;

// Two fixed folder ids for the tests; a document that lists B before A is refused.
constexpr std::string_view kFolderA = "0b7c5f0e-3a1d-4c2e-9f00-1a2b3c4d5e6f";
constexpr std::string_view kFolderB = "5d0e2a9c-7b41-4e8a-8c3f-2b9d0e1f4a77";

// Each test starts with two meetings, m-1 and m-2, each holding a placeholder "{}" meeting.json,
// and no library directory.
class MetadataTest : public ::testing::Test {
 protected:
  MetadataTest() : root_(storage::StorageRoot::from_canonical(dir_.path())) {
    ::mkdir((dir_.path() / "meetings").c_str(), 0700);
    add_meeting("m-1");
    add_meeting("m-2");
  }

  void add_meeting(const std::string& id) {
    ::mkdir((dir_.path() / "meetings" / id).c_str(), 0700);
    write_file(dir_.path() / "meetings" / id / "meeting.json", "{}");
  }
  fs::path library() const { return dir_.path() / "library"; }
  fs::path file() const { return library() / "metadata.json"; }
  // The library directory is forced back to 0700 before each write, so only the file mode under
  // test varies.
  void write_metadata(const std::string& bytes, mode_t mode = 0600) {
    ::mkdir(library().c_str(), 0700);
    ::chmod(library().c_str(), 0700);
    write_file(file(), bytes, mode);
  }
  // Builds a compact document with the keys in schema, revision, folders, meetings order.
  static std::string doc(std::uint64_t revision, const std::string& folders, const std::string& meetings) {
    return R"({"schema":"library-metadata/1","revision":)" + std::to_string(revision) + R"(,"folders":[)" +
           folders + R"(],"meetings":[)" + meetings + "]}";
  }
  static std::string folder(std::string_view id, const std::string& name) {
    return R"({"id":")" + std::string(id) + R"(","name":")" + name + R"("})";
  }
  // An unavailable state caused by an unsafe object is identified by the root and the reason, not
  // by the file's bytes.
  void expect_reason(const MetadataState& state, UnavailableReason reason) const {
    EXPECT_EQ(state.kind(), MetadataState::Kind::Unavailable);
    EXPECT_EQ(state.identity(), unavailable_identity(root_, reason)) << reason_text(reason);
  }

  test_support::TempDir dir_{"murlo-library-metadata"};
  storage::StorageRoot root_;
};

TEST_F(MetadataTest, AbsentWithoutDirectoryOrFileHasTheFixedIdentity) {
  // Both a missing directory and an empty library directory yield this fixed identity and revision
  // 0.
  const Identity absent = identity("library-metadata/1:absent");
  auto state = read_library_metadata(root_);
  EXPECT_EQ(state.kind(), MetadataState::Kind::Absent);
  EXPECT_EQ(state.identity(), absent);
  EXPECT_EQ(state.revision(), 0u);
  ::mkdir(library().c_str(), 0700);
  state = read_library_metadata(root_);
  EXPECT_EQ(state.kind(), MetadataState::Kind::Absent);
  EXPECT_EQ(state.identity(), absent);
}

TEST_F(MetadataTest, UnsafeObjectsAreUnavailableWithTheirReason) {
  // Each case below is read as UnsafeFile: a file mode of 0644, a symlink, a second hard link, and
  // an extended attribute.
  write_metadata(doc(1, "", ""), 0644);
  expect_reason(read_library_metadata(root_), UnavailableReason::UnsafeFile);

  fs::remove(file());
  write_file(dir_.path() / "elsewhere.json", doc(1, "", ""));
  fs::create_symlink(dir_.path() / "elsewhere.json", file());
  expect_reason(read_library_metadata(root_), UnavailableReason::UnsafeFile);

  fs::remove(file());
  write_metadata(doc(1, "", ""));
  ASSERT_EQ(::link(file().c_str(), (dir_.path() / "second-link").c_str()), 0);
  expect_reason(read_library_metadata(root_), UnavailableReason::UnsafeFile);
  fs::remove(dir_.path() / "second-link");

  // The attribute case runs only where the filesystem accepts user attributes.
  if (::setxattr(file().c_str(), "user.foreign", "x", 1, 0) == 0) {
    expect_reason(read_library_metadata(root_), UnavailableReason::UnsafeFile);
    ::removexattr(file().c_str(), "user.foreign");
  }
  // With every unsafe condition removed, the same file loads.
  EXPECT_EQ(read_library_metadata(root_).kind(), MetadataState::Kind::Loaded);

  ::chmod(library().c_str(), 0750);
  // A group-readable library directory is unsafe even when the file itself is 0600.
  expect_reason(read_library_metadata(root_), UnavailableReason::UnsafeLibrary);
  ::chmod(library().c_str(), 0700);

  fs::rename(library(), dir_.path() / "real-library");
  fs::create_directory_symlink(dir_.path() / "real-library", library());
  // A library directory that is a symlink is refused as well.
  expect_reason(read_library_metadata(root_), UnavailableReason::UnsafeLibrary);
}

TEST_F(MetadataTest, UnavailableIdentityFollowsThePaths) {
  write_metadata(doc(1, "", ""), 0644);
  const Identity before = read_library_metadata(root_).identity();
  // New bytes give a new identity even though the file stays unsafe.
  write_file(file(), doc(2, "", ""), 0644);
  EXPECT_NE(read_library_metadata(root_).identity(), before);
}

TEST_F(MetadataTest, SizeCapIsExactlyOneMebibyte) {
  std::string bytes = doc(3, "", "");
  // Trailing spaces pad the document to exactly kMaxMetadataBytes, which still loads; one more
  // byte is Oversize.
  bytes.resize(kMaxMetadataBytes, ' ');
  write_metadata(bytes);
  auto state = read_library_metadata(root_);
  ASSERT_EQ(state.kind(), MetadataState::Kind::Loaded);
  EXPECT_EQ(state.revision(), 3u);
  write_metadata(bytes + " ");
  expect_reason(read_library_metadata(root_), UnavailableReason::Oversize);
}

TEST_F(MetadataTest, StrictReaderRefusalsKeepTheIdentityOfTheBytes) {
  const std::string good_folder = folder(kFolderA, "Work");
  // Each case breaks one strict rule: key order, an unknown key, a missing field, unsorted folders
  // or meetings, a non-canonical id, a dangling or malformed meeting entry, an untrimmed title,
  // another schema, or a negative revision.
  const std::string cases[] = {
      R"({"revision":1,"schema":"library-metadata/1","folders":[],"meetings":[]})",
      R"({"schema":"library-metadata/1","revision":1,"folders":[],"meetings":[],"extra":1})",
      doc(1, good_folder, R"({"meeting_id":"m-1","title":"T"})"),
      doc(1, folder(kFolderB, "B") + "," + folder(kFolderA, "A"), ""),
      doc(1, folder("0B7C5F0E-3A1D-4C2E-9F00-1A2B3C4D5E6F", "Upper"), ""),
      doc(1, folder("0b7c5f0e-3a1d-1c2e-9f00-1a2b3c4d5e6f", "Version one"), ""),
      doc(1, "", R"({"meeting_id":"m-1","title":null,"folder_id":")" + std::string(kFolderA) + R"("})"),
      doc(1, "", R"({"meeting_id":"m-1","title":"Trailing ","folder_id":null})"),
      doc(1, "", R"({"meeting_id":"m-2","title":"B","folder_id":null},{"meeting_id":"m-1","title":"A","folder_id":null})"),
      R"({"schema":"library-metadata/2","revision":1,"folders":[],"meetings":[]})",
      R"({"schema":"library-metadata/1","revision":-1,"folders":[],"meetings":[]})",
  };
  for (const std::string& bytes : cases) {
    write_metadata(bytes);
    auto state = read_library_metadata(root_);
    EXPECT_EQ(state.kind(), MetadataState::Kind::Unavailable) << bytes;
    // A refusal of the content is identified by the raw bytes, unlike the unsafe-object reasons
    // above.
    EXPECT_EQ(state.identity(), identity(bytes)) << bytes;
  }
}

TEST_F(MetadataTest, PrettyInputInCanonicalOrderLoads) {
  // Whitespace between tokens is accepted as long as keys and lists are in canonical order.
  const std::string bytes = "{\n  \"schema\": \"library-metadata/1\",\n  \"revision\": 7,\n  \"folders\": [\n    {\"id\": \"" +
                            std::string(kFolderA) +
                            "\", \"name\": \"Work\"}\n  ],\n  \"meetings\": [\n    {\"meeting_id\": \"m-1\", "
                            "\"title\": \"Café\", \"folder_id\": \"" +
                            std::string(kFolderA) + "\"}\n  ]\n}\n";
  write_metadata(bytes);
  auto state = read_library_metadata(root_);
  ASSERT_EQ(state.kind(), MetadataState::Kind::Loaded);
  // The identity is of the bytes as stored, not of a re-serialised form.
  EXPECT_EQ(state.identity(), identity(bytes));
  const MetadataDocument& d = *state.document();
  EXPECT_EQ(d.revision, 7u);
  ASSERT_EQ(d.folders.size(), 1u);
  EXPECT_EQ(d.folders[0].name, "Work");
  ASSERT_EQ(d.meetings.size(), 1u);
  EXPECT_EQ(d.meetings[0].title, "Café");
  EXPECT_EQ(d.meetings[0].folder_id, std::string(kFolderA));
}

TEST_F(MetadataTest, LabelRules) {
  EXPECT_TRUE(valid_label("Planning"));
  // 120 characters is the longest label accepted.
  EXPECT_TRUE(valid_label(std::string(120, 'x')));
  EXPECT_FALSE(valid_label(std::string(121, 'x')));
  EXPECT_FALSE(valid_label(""));
  EXPECT_FALSE(valid_label("a/b"));
  EXPECT_FALSE(valid_label("a\\b"));
  EXPECT_FALSE(valid_label("a\u2028b"));
  EXPECT_FALSE(valid_label("a\xC2\x85" "b"));  // U+0085
  // Labels must already be NFC, not merely normalise to NFC.
  EXPECT_FALSE(valid_label("Cafe\u0301"));      // decomposed: not NFC
  EXPECT_FALSE(valid_label("\u00A0lead"));
  // normalized_label trims surrounding whitespace and newlines and composes to NFC, but refuses an
  // interior newline and blank input.
  EXPECT_EQ(normalized_label("  Cafe\u0301 \n"), "Café");
  EXPECT_EQ(normalized_label("\nline\n"), "line");
  EXPECT_EQ(normalized_label("two\nlines"), std::nullopt);
  EXPECT_EQ(normalized_label(" \t "), std::nullopt);
  EXPECT_TRUE(canonical_uuid(kFolderA));
  EXPECT_FALSE(canonical_uuid("0b7c5f0e-3a1d-4c2e-7f00-1a2b3c4d5e6f"));  // variant
}

TEST_F(MetadataTest, SetTitleWritesCompactCanonicalFormAndBumpsRevision) {
  // Revision 0 is the expected revision when no file exists.
  auto change = set_meeting_title(root_, 0, "m-2", std::string("  Cafe\u0301 review "));
  ASSERT_TRUE(change) << static_cast<int>(change.error().kind);
  EXPECT_EQ(*change, (MetadataChange{1, true}));
  // The written form is compact, with keys in canonical order, a normalised title and an explicit
  // null folder.
  EXPECT_EQ(read_file(file()),
            R"({"schema":"library-metadata/1","revision":1,"folders":[],"meetings":[{"meeting_id":"m-2","title":"Café review","folder_id":null}]})");
  struct stat st {};
  ASSERT_EQ(::stat(library().c_str(), &st), 0);
  // A write leaves the library directory at 0700 and the file at 0600.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  change = set_meeting_title(root_, 1, "m-1", std::string("First"));
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, (MetadataChange{2, true}));
  auto state = read_library_metadata(root_);
  ASSERT_EQ(state.kind(), MetadataState::Kind::Loaded);
  ASSERT_EQ(state.document()->meetings.size(), 2u);
  // m-1 sorts before m-2, so the list stays ordered by meeting id.
  EXPECT_EQ(state.document()->meetings[0].meeting_id, "m-1");  // inserted in sorted position
}

TEST_F(MetadataTest, UnchangedTitleWritesNothing) {
  ASSERT_TRUE(set_meeting_title(root_, 0, "m-1", std::string("Same")));
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  // " Same " normalises to the stored title, so the result is {1, false}: the revision is
  // unchanged and nothing is written.
  auto change = set_meeting_title(root_, 1, "m-1", std::string(" Same "));
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, (MetadataChange{1, false}));
  change = set_meeting_title(root_, 1, "m-2", std::nullopt);  // clearing a title that does not exist
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, (MetadataChange{1, false}));
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a write would have renamed a new file in
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// An entry left with neither title nor folder is removed, and the removal still bumps the revision
// to 2.
TEST_F(MetadataTest, ClearingTheTitleOfAnUnfiledMeetingRemovesItsEntry) {
  ASSERT_TRUE(set_meeting_title(root_, 0, "m-1", std::string("Temp")));
  auto change = set_meeting_title(root_, 1, "m-1", std::nullopt);
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, (MetadataChange{2, true}));
  EXPECT_TRUE(read_library_metadata(root_).document()->meetings.empty());
}

TEST_F(MetadataTest, SetTitleRefusals) {
  using K = MetadataError::Kind;
  // Yields nullopt on success and the error kind on refusal.
  auto kind_of = [&](std::uint64_t revision, std::string_view id, std::optional<std::string> title) {
    auto r = set_meeting_title(root_, revision, id, title);
    return r ? std::optional<K>() : std::optional<K>(r.error().kind);
  };
  EXPECT_EQ(kind_of(0, "m-1", std::string(121, 'x')), K::InvalidRequest);
  EXPECT_EQ(kind_of(0, "m-1", std::string("a/b")), K::InvalidRequest);
  EXPECT_EQ(kind_of(0, "m-1", std::string("two\nlines")), K::InvalidRequest);
  // Unknown meeting ids and path-like ids are refused before anything is written.
  EXPECT_EQ(kind_of(0, "no-such", std::string("x")), K::InvalidRequest);
  EXPECT_EQ(kind_of(0, "../m-1", std::string("x")), K::InvalidRequest);
  EXPECT_EQ(kind_of(1, "m-1", std::string("x")), K::RevisionConflict);  // absent file: must be 0
  // None of the refusals above created the library directory.
  EXPECT_FALSE(fs::exists(library()));

  ASSERT_TRUE(set_meeting_title(root_, 0, "m-1", std::string("One")));
  const std::string bytes = read_file(file());
  auto stale = set_meeting_title(root_, 0, "m-1", std::string("Two"));
  ASSERT_FALSE(stale);
  // The conflict reports the current revision, 1, and leaves the file byte for byte.
  EXPECT_EQ(stale.error(), (MetadataError{K::RevisionConflict, 1}));
  EXPECT_EQ(read_file(file()), bytes);

  ::chmod(file().c_str(), 0640);
  // A file the reader finds unsafe is refused as unavailable and is not rewritten.
  EXPECT_EQ(kind_of(1, "m-1", std::string("Two")), K::MetadataUnavailable);
  ::chmod(file().c_str(), 0600);
  EXPECT_EQ(read_file(file()), bytes);

  // A revision at UINT64_MAX cannot be bumped, so the change is refused.
  write_metadata(doc(UINT64_MAX, "", ""));
  EXPECT_EQ(kind_of(UINT64_MAX, "m-1", std::string("x")), K::InvalidRequest);
}

TEST_F(MetadataTest, ForgetAndReinstate) {
  write_metadata(doc(4, folder(kFolderA, "Work"),
                     R"({"meeting_id":"m-1","title":"Kept","folder_id":")" + std::string(kFolderA) +
                         R"("},{"meeting_id":"m-2","title":"Other","folder_id":null})"));
  // A falsy result accompanies both successful writes and no-ops here. Only an unknown meeting or
  // an invalid title gives a truthy result below.
  EXPECT_FALSE(forget_meeting(root_, "m-1"));
  auto state = read_library_metadata(root_);
  ASSERT_EQ(state.kind(), MetadataState::Kind::Loaded);
  // Removing m-1's entry bumps the revision from 4 to 5.
  EXPECT_EQ(state.revision(), 5u);
  ASSERT_EQ(state.document()->meetings.size(), 1u);
  EXPECT_EQ(state.document()->folders.size(), 1u);  // folders carried over unchanged

  const std::string bytes = read_file(file());
  EXPECT_FALSE(forget_meeting(root_, "m-1"));  // no entry: nothing changes
  EXPECT_EQ(read_file(file()), bytes);

  EXPECT_FALSE(reinstate_meeting_organization(root_, "m-1", std::string("Kept"), std::string(kFolderA)));
  state = read_library_metadata(root_);
  // Folder A still exists, so both the title and the folder come back.
  EXPECT_EQ(state.document()->meetings[0], (MeetingMetadata{"m-1", "Kept", std::string(kFolderA)}));

  // A folder that no longer exists: the title comes back alone.
  EXPECT_FALSE(reinstate_meeting_organization(root_, "m-2", std::string("Again"), std::string(kFolderB)));
  state = read_library_metadata(root_);
  EXPECT_EQ(state.document()->meetings[1], (MeetingMetadata{"m-2", "Again", std::nullopt}));

  EXPECT_TRUE(reinstate_meeting_organization(root_, "gone", std::string("x"), std::nullopt));
  EXPECT_TRUE(reinstate_meeting_organization(root_, "m-1", std::string("bad/title"), std::nullopt));
  // Reinstating with neither a title nor a folder is accepted.
  EXPECT_FALSE(reinstate_meeting_organization(root_, "m-1", std::nullopt, std::nullopt));

  // An unreadable file is never overwritten by either change.
  write_metadata("not json");
  EXPECT_FALSE(forget_meeting(root_, "m-1"));
  EXPECT_FALSE(reinstate_meeting_organization(root_, "m-1", std::string("x"), std::nullopt));
  // Text that cannot be parsed is left in place by both forget_meeting and
  // reinstate_meeting_organization.
  EXPECT_EQ(read_file(file()), "not json");
}

TEST_F(MetadataTest, RelativeValidationIdentity) {
  auto state = MetadataState::absent();
  // The derived identity hashes this prefix followed by the 32 raw identity bytes of the previous
  // state.
  std::string text = "library-metadata/1:relative-validation-failed:";
  text.append(reinterpret_cast<const char*>(state.identity().data()), 32);
  auto after = state.unavailable_after_relative_validation();
  EXPECT_EQ(after.kind(), MetadataState::Kind::Unavailable);
  EXPECT_EQ(after.identity(), identity(text));
  // The prefix is 46 bytes, so the hashed text is 78 bytes.
  EXPECT_EQ(text.size(), 46u + 32u);
}

}  // namespace

namespace {

// The title writer exists only with the writer lock, and writes under its root.
TEST(LibraryOrganizationAuthority, SetsTitlesOnTheLockedRoot) {
  test_support::TempDir tmp("murlo-library-authority");
  // Unlike the fixture root, this root is created through StorageRoot::create from data and
  // resources paths.
  auto root = storage::StorageRoot::create(tmp.path() / "data", tmp.path() / "Resources");
  ASSERT_TRUE(root);
  ::mkdir((root->path() / "meetings" / "m-1").c_str(), 0700);
  write_file(root->path() / "meetings" / "m-1" / "meeting.json", "{}");
  auto lock = retention::AppDataWriterLock::acquire(*root);
  ASSERT_TRUE(lock);
  // The authority is constructed only from an acquired writer lock.
  const retention::LibraryOrganizationAuthority authority(*lock);
  auto change = authority.set_meeting_title(0, "m-1", std::string("Weekly"));
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, (MetadataChange{1, true}));
  // The lock does not bypass revision checks; expected revision 0 conflicts with revision 1.
  auto stale = authority.set_meeting_title(0, "m-1", std::string("Other"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), (MetadataError{MetadataError::Kind::RevisionConflict, 1}));
  EXPECT_EQ(read_library_metadata(*root).document()->meetings[0].title, "Weekly");
}

}  // namespace

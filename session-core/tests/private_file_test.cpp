/*
 * Tests the checks that decide whether a file or directory counts as private storage, in two
 * layers. The descriptor layer (require_private_file, require_private_directory,
 * private_object_observation and the Bound types) judges an open descriptor strictly. It wants
 * exact permission bits, one link, the caller as owner, no extended attributes other than an
 * SELinux label, no ACL, a size bound and a regular file. Its revalidation notices a replaced or
 * grown object. The meeting layer reads by path with looser rules, read caps and hashing, and
 * reports through its own MeetingError.
 */
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "meeting_files.hpp"
#include "storage.hpp"
#include "storage_test_support.hpp"

namespace {

using namespace session_core;
using namespace session_core::storage;
using storage_test::TempDir;
using storage_test::write_file;
namespace fs = std::filesystem;

// O_NONBLOCK keeps opening a fifo from waiting for a writer. The returned UniqueFd owns the
// descriptor.
fsx::UniqueFd open_fd(const fs::path& p, int flags = O_RDONLY) {
  return fsx::UniqueFd(::open(p.c_str(), flags | O_CLOEXEC | O_NONBLOCK));
}

// Collapses a result to "ok" or its display text, so each check compares a single string.
std::string check_text(const IoResult<PrivateObjectObservation>& r) { return r ? "ok" : display(r.error()); }

bool running_as_root() { return ::geteuid() == 0; }

// Gives the file a POSIX ACL with a named-user entry.
void add_acl(const fs::path& p) {
  // The access ACL adds a named-user entry beyond owner, group and other. Any failure to set it
  // fails the test with the strerror text instead of skipping.
  acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::---,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  int rc = acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
  ASSERT_EQ(rc, 0) << std::strerror(errno);
}

// Each case turns a private 0600 file of 10 bytes into something the strict
// check must refuse.
TEST(RequirePrivateFile, RefusesEveryUnsafeVariant) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    // Cases that only root can set up fail rather than skip when run unprivileged.
    bool needs_root = false;
  };
  // Each spoil breaks one rule. The bits must be exactly 0600, so set-user-ID fails too. A second
  // link, a foreign owner, a user xattr or an ACL each fail. So does a size above the bound (11
  // bytes against 10, while 10 passed) or a directory instead of a file.
  const Case cases[] = {
      {"mode 0640", [](const fs::path& p) { ::chmod(p.c_str(), 0640); }},
      {"0600 plus set-user-ID", [](const fs::path& p) { ::chmod(p.c_str(), 04600); }},
      {"second hard link", [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".2"); }},
      {"foreign owner", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, true},
      {"extended attribute",
       [](const fs::path& p) { ASSERT_EQ(::setxattr(p.c_str(), "user.murlo", "x", 1, 0), 0); }},
      {"POSIX ACL", [](const fs::path& p) { add_acl(p); }},
      {"one byte over the bound", [](const fs::path& p) { write_file(p, std::string(11, 'a')); }},
      {"directory", [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
         ::chmod(p.c_str(), 0600);
       }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !running_as_root()) {
      ADD_FAILURE() << c.what << " needs root to set up";
      continue;
    }
    TempDir tmp;
    const fs::path p = tmp / "f";
    write_file(p, std::string(10, 'a'));
    auto fine = open_fd(p);
    // The untouched file must pass first, so the refusal that follows comes from that case's spoil
    // alone.
    ASSERT_EQ(check_text(require_private_file(fine.get(), 10)), "ok") << c.what;
    c.spoil(p);
    // A new descriptor is opened after spoil. For the directory case this is required, because the
    // path now names another object.
    auto fd = open_fd(p);
    ASSERT_TRUE(fd) << c.what;
    EXPECT_EQ(check_text(require_private_file(fd.get(), 10)), "private storage object is unsafe or changed")
        << c.what;
  }
}

TEST(RequirePrivateFile, RefusesTheImmutableFlagWhereTheFileSystemHasIt) {
  TempDir tmp;
  const fs::path p = tmp / "f";
  write_file(p, "x");
  // Not every file system or process can set FS_IMMUTABLE_FL, so the test skips rather than fails.
  if (!storage_test::set_immutable(p)) GTEST_SKIP() << "this file system or process cannot set FS_IMMUTABLE_FL";
  auto fd = open_fd(p);
  EXPECT_EQ(check_text(require_private_file(fd.get(), 10)), "private storage object is unsafe or changed");
}

TEST(RequirePrivateFile, AcceptsAnSELinuxLabelAndReturnsTheObservation) {
  TempDir tmp;
  const fs::path p = tmp / "f";
  write_file(p, "12345");
  // 32 is the byte length of the label literal without its terminator.
  if (::setxattr(p.c_str(), "security.selinux", "system_u:object_r:user_home_t:s0", 32, 0) != 0) {
    GTEST_SKIP() << "cannot set security.selinux here: " << std::strerror(errno);
  }
  auto fd = open_fd(p);
  // xattrs_empty still answers true with the label set, so security.selinux is not counted as an
  // extra attribute.
  auto xattrs = xattrs_empty(fd.get());
  ASSERT_TRUE(xattrs);
  EXPECT_TRUE(*xattrs);
  // The observation mirrors fstat for the inode, with size 5, one link, bits 0600, the effective
  // user as owner and a positive birth time.
  auto o = require_private_file(fd.get(), 5);
  ASSERT_TRUE(o) << display(o.error());
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(o->inode, st.st_ino);
  EXPECT_EQ(o->size, 5);
  EXPECT_EQ(o->link_count, 1u);
  EXPECT_EQ(o->mode & 07777, 0600u);
  EXPECT_EQ(o->owner, ::geteuid());
  EXPECT_GT(o->birth_seconds, 0u);
}

// Only exactly 0700 passes: the sticky bit alone (01700) is refused, and so is a regular file
// behind the descriptor. The check rereads the descriptor, so a chmod after opening is seen.
TEST(RequirePrivateDirectory, WantsExactly0700) {
  TempDir tmp;
  fs::create_directory(tmp / "d");
  ::chmod((tmp / "d").c_str(), 0700);
  auto fd = open_fd(tmp / "d", O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(check_text(require_private_directory(fd.get())), "ok");
  ::chmod((tmp / "d").c_str(), 01700);
  EXPECT_EQ(check_text(require_private_directory(fd.get())), "private storage object is unsafe or changed");
  write_file(tmp / "f", "");
  auto file = open_fd(tmp / "f");
  EXPECT_EQ(check_text(require_private_directory(file.get())), "private storage object is unsafe or changed");
}

// An unknown birth time fails with EOPNOTSUPP, and a birth before the epoch is refused as unsafe.
// A known birth shows up in the identity together with the second argument 7. Zero fills the
// fields st leaves unset.
TEST(PrivateObjectObservation, BirthTimeMustBeKnownAndAfterTheEpoch) {
  fsx::FileStatus st;
  st.mode = S_IFREG | 0600;
  auto missing = private_object_observation(st, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_errno(EOPNOTSUPP));
  st.birth = fsx::Timestamp{-1, 0};
  EXPECT_EQ(check_text(private_object_observation(st, 0)), "private storage object is unsafe or changed");
  st.birth = fsx::Timestamp{1700000000, 5};
  auto ok = private_object_observation(st, 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->identity(), (PrivateObjectIdentity{0, 0, 7, 1700000000, 5}));
}

// ---------------------------------------------------------------------------
// Bound objects

struct BoundFixture {
  TempDir tmp;
  fs::path dir;
  // The mode is set with chmod after creation because create_directory's mode is reduced by the
  // umask, and the checks want exactly 0700.
  BoundFixture() : dir(tmp / "root") {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
  }
};

// Opening refuses a symlink as the last component and as an earlier one. A real directory is
// refused once its bits widen to 0750.
TEST(BoundPrivateDirectory, OpensOnlyARealPrivateDirectory) {
  BoundFixture f;
  ASSERT_TRUE(BoundPrivateDirectory::open(f.dir));
  fs::create_directory_symlink(f.dir, f.tmp / "link");
  EXPECT_FALSE(BoundPrivateDirectory::open(f.tmp / "link"));
  EXPECT_FALSE(BoundPrivateDirectory::open(f.tmp / "link" / "."));  // a link along the path
  ::chmod(f.dir.c_str(), 0750);
  auto r = BoundPrivateDirectory::open(f.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "private storage object is unsafe or changed");
}

// open_file takes one child name. Symlinks, files with a second link (even one outside the
// directory), fifos and names with a slash are refused, and a missing child reports not_found.
TEST(BoundPrivateDirectory, OpenFileRefusesLinksAndSpecialFilesAtOnce) {
  BoundFixture f;
  auto dir = BoundPrivateDirectory::open(f.dir);
  ASSERT_TRUE(dir);
  write_file(f.dir / "plain", "");
  EXPECT_TRUE(dir->open_file("plain", true, 0));

  write_file(f.tmp / "outside", "");
  fs::create_symlink(f.tmp / "outside", f.dir / "symlink");
  EXPECT_FALSE(dir->open_file("symlink", false, 0));

  write_file(f.dir / "twice", "");
  fs::create_hard_link(f.dir / "twice", f.tmp / "twice-elsewhere");
  EXPECT_FALSE(dir->open_file("twice", false, 0));

  ASSERT_EQ(::mkfifo((f.dir / "fifo").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(dir->open_file("fifo", false, 0));
  EXPECT_FALSE(dir->open_file("fifo", true, 0));
  // The fifo is refused with either flag value in well under ten seconds, so opening it does not
  // wait for a peer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  auto missing = dir->open_file("missing", false, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(display(dir->open_file("a/b", false, 0).error()), "private child name is invalid");
}

TEST(BoundPrivateDirectory, CreateZeroFileMakesAnEmptyPrivateFileOnce) {
  BoundFixture f;
  auto dir = BoundPrivateDirectory::open(f.dir);
  ASSERT_TRUE(dir);
  // Umask 0277 would drop owner write from an ordinary create. The 0600 result shows
  // create_zero_file sets its mode regardless of the umask.
  const mode_t old = ::umask(0277);
  auto made = dir->create_zero_file(".writer.lock");
  ::umask(old);
  ASSERT_TRUE(made) << display(made.error());
  EXPECT_EQ(storage_test::mode_of(f.dir / ".writer.lock"), 0600u);
  EXPECT_EQ(fs::file_size(f.dir / ".writer.lock"), 0u);
  EXPECT_TRUE(made->revalidate(*dir, 0));
  // A second create never reuses the existing file; it fails with already_exists.
  auto again = dir->create_zero_file(".writer.lock");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists());
}

TEST(BoundPrivateDirectory, ReplacedDirectoryFailsRevalidation) {
  BoundFixture f;
  auto dir = BoundPrivateDirectory::open(f.dir);
  ASSERT_TRUE(dir);
  auto file = dir->create_zero_file("lock");
  ASSERT_TRUE(file);
  ASSERT_TRUE(dir->revalidate());
  // Moving the bound directory away and creating a fresh 0700 one at the same path makes the
  // directory's revalidate fail. A file bound through it fails as well.
  fs::rename(f.dir, f.tmp / "moved-away");
  fs::create_directory(f.dir);
  ::chmod(f.dir.c_str(), 0700);
  auto r = dir->revalidate();
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "private storage object is unsafe or changed");
  EXPECT_FALSE(file->revalidate(*dir, 0));
}

TEST(BoundPrivateFile, ReplacedOrGrownFileFailsRevalidation) {
  BoundFixture f;
  auto dir = BoundPrivateDirectory::open(f.dir);
  ASSERT_TRUE(dir);
  auto file = dir->create_zero_file("lock");
  ASSERT_TRUE(file);
  write_file(f.dir / "lock", "grown");
  // The second argument is the size now allowed. The file grown to 5 bytes fails at 0 and passes
  // at 5.
  EXPECT_FALSE(file->revalidate(*dir, 0));
  EXPECT_TRUE(file->revalidate(*dir, 5));

  fs::rename(f.dir / "lock", f.dir / "old-lock");
  write_file(f.dir / "lock", "grown");
  // A different file renamed into place fails even with the right size, since it is another
  // object.
  auto r = file->revalidate(*dir, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "private storage object is unsafe or changed");
}

TEST(PathBindsDirectory, TellsTheSameDirectoryFromAnother) {
  BoundFixture f;
  fs::create_directory(f.tmp / "other");
  ::chmod((f.tmp / "other").c_str(), 0700);
  auto fd = open_fd(f.dir, O_RDONLY | O_DIRECTORY);
  // The path must name the very directory open on the descriptor. Another private directory gives
  // false.
  EXPECT_EQ(path_binds_directory(f.dir, fd.get()), IoResult<bool>(true));
  EXPECT_EQ(path_binds_directory(f.tmp / "other", fd.get()), IoResult<bool>(false));
  fs::create_directory_symlink(f.dir, f.tmp / "link");
  // A symlink to the same directory is an error rather than a match.
  EXPECT_FALSE(path_binds_directory(f.tmp / "link", fd.get()));
}

// ---------------------------------------------------------------------------
// Meeting-layer reads

std::string meeting_text(const std::expected<std::string, meeting::MeetingError>& r) {
  // Same ok-or-text collapse as check_text, for the meeting error type.
  return r ? "ok" : meeting::display(r.error());
}

TEST(MeetingFiles, ReadPrivateBytesHoldsToItsCap) {
  TempDir tmp;
  write_file(tmp / "exact", std::string(262144, 'a'));
  write_file(tmp / "over", std::string(262145, 'a'));
  // The cap is inclusive: 262144 bytes read in full, one byte more is refused as invalid storage.
  auto exact = meeting::read_private_bytes(tmp / "exact", meeting::kRecordCap);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 262144u);
  EXPECT_EQ(meeting_text(meeting::read_private_bytes(tmp / "over", meeting::kRecordCap)),
            "private meeting storage is invalid");
}

TEST(MeetingFiles, FileThatGrowsAfterTheSizeCheckIsRefused) {
  TempDir tmp;
  const fs::path p = tmp / "growing";
  write_file(p, std::string(100, 'a'));
  // The hook appends 1000 bytes while the read is under way. With cap 100, the 1100 bytes read
  // exceed it and are refused; cap 1100 accepts all of them. The cap therefore applies to what was
  // read, not only to the size seen first.
  meeting::ReadSteps grow{[&] {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << std::string(1000, 'b');
  }};
  EXPECT_EQ(meeting_text(meeting::read_private_bytes(p, 100, grow)), "private meeting storage is invalid");
  // Reset to 100 bytes, since the first run already appended.
  write_file(p, std::string(100, 'a'));
  auto within = meeting::read_private_bytes(p, 1100, grow);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->size(), 1100u);
}

TEST(MeetingFiles, LooserChecksThanTheDescriptorChecks) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string expected;
  };
  // Path reads accept a second link and set-user-ID, which the descriptor checks refuse. They
  // still refuse group or other bits and anything but a regular file. A symlink fails with ELOOP,
  // so the last component is not followed, and a missing file gives the ENOENT text.
  const Case cases[] = {
      {"second hard link",
       [&](const fs::path& p) {
         write_file(p, "x");
         fs::create_hard_link(p, p.string() + ".2");
       },
       "ok"},
      {"set-user-ID", [](const fs::path& p) { write_file(p, "x", 04600); }, "ok"},
      {"mode 0644", [](const fs::path& p) { write_file(p, "x", 0644); }, "private meeting storage is invalid"},
      {"directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0600);
       },
       "private meeting storage is invalid"},
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "private meeting storage is invalid"},
      {"symlink",
       [&](const fs::path& p) {
         write_file(p.string() + ".target", "x");
         fs::create_symlink(p.string() + ".target", p);
       },
       std::error_code(ELOOP, std::system_category()).message()},
      {"missing", [](const fs::path&) {}, std::error_code(ENOENT, std::system_category()).message()},
  };
  // The counter gives each case its own path in the shared directory.
  int i = 0;
  for (const auto& c : cases) {
    const fs::path p = tmp / ("case" + std::to_string(i++));
    c.make(p);
    auto r = meeting::read_private_bytes(p, 100);
    EXPECT_EQ(meeting_text(r), c.expected) << c.what;
    // Only policy refusals map to InvalidStorage; system failures keep their errno message as
    // text.
    if (!r && c.expected.starts_with("private")) {
      EXPECT_EQ(r.error().kind, meeting::MeetingError::InvalidStorage);
    }
  }
}

TEST(MeetingFiles, HashedReadAndStreamingHashAgree) {
  TempDir tmp;
  std::string content;
  // 70000 bytes of i*31 truncated to char: more than 65536 bytes, with varied content.
  for (int i = 0; i < 70000; ++i) content += static_cast<char>(i * 31);
  write_file(tmp / "f", content);
  auto hashed = meeting::read_private_bytes_hashed(tmp / "f", content.size());
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->bytes, content);
  EXPECT_EQ(hashed->sha256, digest::sha256_hex(content));
  auto streamed = meeting::hash_private_file(tmp / "f");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, hashed->sha256);
  // A 0644 file fails the privacy check, so no hash is returned.
  write_file(tmp / "open", content, 0644);
  EXPECT_EQ(meeting_text(meeting::hash_private_file(tmp / "open")), "private meeting storage is invalid");
}

TEST(MeetingFiles, RequirePrivateDirectoryLooksAtTheNineBitsOnly) {
  TempDir tmp;
  fs::create_directory(tmp / "d");
  ::chmod((tmp / "d").c_str(), 01700);
  // Only the nine permission bits count: sticky 01700 passes and 0750 fails. A symlinked path is
  // invalid storage, while a missing path is an Io error.
  EXPECT_TRUE(meeting::require_private_directory(tmp / "d"));
  ::chmod((tmp / "d").c_str(), 0750);
  EXPECT_EQ(meeting::require_private_directory(tmp / "d").error().kind, meeting::MeetingError::InvalidStorage);
  ::chmod((tmp / "d").c_str(), 0700);
  fs::create_directory_symlink(tmp / "d", tmp / "link");
  EXPECT_EQ(meeting::require_private_directory(tmp / "link").error().kind, meeting::MeetingError::InvalidStorage);
  EXPECT_EQ(meeting::require_private_directory(tmp / "missing").error().kind, meeting::MeetingError::Io);
}

TEST(MeetingError, FixedTexts) {
  using meeting::MeetingError;
  // malformed prefixes its detail with a fixed lead-in. from_io and json_message show their
  // message alone. The kinds compare in the order Malformed, ArtifactChanged, then InvalidStorage,
  // Io, Json.
  EXPECT_EQ(meeting::display(MeetingError::malformed("meeting id is invalid")),
            "meeting record is malformed: meeting id is invalid");
  EXPECT_EQ(meeting::display(MeetingError::artifact_changed()), "meeting artifact is missing or changed");
  EXPECT_EQ(meeting::display(MeetingError::invalid_storage()), "private meeting storage is invalid");
  EXPECT_EQ(meeting::display(MeetingError::from_io(IoError::other("path has no parent"))), "path has no parent");
  EXPECT_EQ(meeting::display(MeetingError::json_message("duplicate key")), "duplicate key");
  EXPECT_LT(MeetingError::Malformed, MeetingError::ArtifactChanged);
  EXPECT_LT(MeetingError::InvalidStorage, MeetingError::Io);
  EXPECT_LT(MeetingError::Io, MeetingError::Json);
}

}  // namespace

/*
 * Exercises the fsx file helpers on real files under a fresh temporary directory. The tests cover
 * opening that refuses a symbolic link anywhere in the path, file status (size, link count, mode,
 * birth time, immutability) and extended attributes, and bounded reads with and without a stated
 * size. Each test creates its own TempDir, and everything the test made is deleted with it when
 * the test returns.
 */
#include "fsx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fsx = session_core::fsx;
namespace fs = std::filesystem;

namespace {
// A unique directory per test from mkdtemp, which fills the XXXXXX in place; the destructor
// removes it together with everything below it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/murlo-fsx-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

// The same file must open through its real path. It must fail with ELOOP both through a directory
// link in the middle of the path and through a link as the last component.
TEST(NoFollowOpen, RefusesALinkInAnyComponent) {
  TempDir t;
  fs::create_directories(t.path / "real" / "inner");
  std::string file = (t.path / "real" / "inner" / "f").string();
  { auto fd = fsx::open_at(AT_FDCWD, file, O_WRONLY | O_CREAT, 0600); ASSERT_TRUE(fd.has_value()); }
  fs::create_directory_symlink(t.path / "real", t.path / "link");
  fs::create_symlink(t.path / "real" / "inner" / "f", t.path / "flink");

  EXPECT_TRUE(fsx::open_no_symlinks(AT_FDCWD, file, O_RDONLY).has_value());
  for (auto p : {t.path / "link" / "inner" / "f", t.path / "flink"}) {
    auto r = fsx::open_no_symlinks(AT_FDCWD, p.string(), O_RDONLY);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().value(), ELOOP) << p;
  }
}

TEST(FileStatus, ReportsBirthTimeLinksAndAttributes) {
  TempDir t;
  std::string file = (t.path / "f").string();
  auto fd = fsx::open_at(AT_FDCWD, file, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(fsx::write_all(fd->get(), "hello").has_value());
  ASSERT_TRUE(fsx::full_sync(fd->get()).has_value());
  auto st = fsx::status_fd(fd->get());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->links, 1u);
  EXPECT_EQ(st->mode & 07777, 0600u);
  EXPECT_TRUE(st->birth.has_value());  // ext4 and tmpfs keep one
  EXPECT_FALSE(st->immutable);
  // A second hard link made by path must show up in a fresh status taken through the already open
  // descriptor.
  ASSERT_EQ(link(file.c_str(), (t.path / "g").c_str()), 0);
  EXPECT_EQ(fsx::status_fd(fd->get())->links, 2u);

  EXPECT_TRUE(fsx::list_xattrs(fd->get())->empty());
  ASSERT_EQ(fsetxattr(fd->get(), "user.test", "1", 1, 0), 0);
  auto names = fsx::list_xattrs(fd->get());
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0], "user.test");
  // A file whose only extended attribute is a user one is expected to report no POSIX ACL.
  EXPECT_FALSE(*fsx::has_posix_acl(fd->get()));
}

// With 200000 bytes on disk, a limit of 100001 returns exactly that many bytes; a limit above the
// file size returns the whole contents.
TEST(ReadUpTo, StopsAtTheLimit) {
  TempDir t;
  std::string file = (t.path / "f").string();
  auto fd = fsx::open_at(AT_FDCWD, file, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd.has_value());
  std::string data(200000, 'z');
  ASSERT_TRUE(fsx::write_all(fd->get(), data).has_value());
  lseek(fd->get(), 0, SEEK_SET);
  EXPECT_EQ(fsx::read_up_to(fd->get(), 100001)->size(), 100001u);
  lseek(fd->get(), 0, SEEK_SET);
  EXPECT_EQ(*fsx::read_up_to(fd->get(), 1000000), data);
}

// A stated size only lets the read skip the call that finds the end: whatever
// the file holds when it is read comes back whole, whether the size stated is
// the file's, stale and smaller, stale and larger, or across several chunks.
TEST(ReadUpTo, AStatedSizeNeverCutsWhatTheFileHolds) {
  TempDir t;
  struct Case {
    std::size_t holds;
    std::uint64_t stated;
  };
  // The pairs cover an empty file, an exact size, a stated size below and above the contents, and
  // large files whose stated size equals or falls short of what they hold.
  for (const Case c : {Case{0, 0}, Case{300, 300}, Case{300, 100}, Case{100, 300}, Case{200000, 200000},
                       Case{200000, 65536}, Case{65536, 65536}}) {
    // Each case gets a file name built from its two numbers, so O_EXCL never meets a file left by
    // an earlier case.
    std::string file = (t.path / ("f" + std::to_string(c.holds) + "-" + std::to_string(c.stated))).string();
    auto fd = fsx::open_at(AT_FDCWD, file, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.has_value());
    std::string data(c.holds, 'q');
    // A repeating alphabet rather than one letter, so a read that dropped or repeated a stretch
    // would no longer equal data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(fsx::write_all(fd->get(), data).has_value());
    lseek(fd->get(), 0, SEEK_SET);
    auto read = fsx::read_up_to(fd->get(), 1000000, c.stated);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, data) << c.holds << " bytes, stated " << c.stated;
  }
}

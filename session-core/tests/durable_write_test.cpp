/*
 * Tests durable_replace and durable_create_new, which place whole contents at a target by way of a
 * temporary sibling, along with durable_temp_name and sync_directory. Each case checks the final
 * bytes, the 0600 file mode, link counts and that no temporary is left beside the target. The
 * failing cases covered are a refused path, a rename onto a directory and a write cut short by the
 * file-size limit. The create_parent option decides whether a missing parent is made with mode
 * 0700 or the call fails with not_found.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "storage.hpp"
#include "storage_test_support.hpp"
#include "uuid.hpp"

namespace {

using namespace session_core::storage;
using storage_test::mode_of;
using storage_test::read_file;
using storage_test::temp_siblings;
using storage_test::TempDir;
namespace fs = std::filesystem;

// lstat reads the entry itself without following a symlink; a failed lstat yields 0.
nlink_t links_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

TEST(DurableWrite, ReplaceIntoMissingDirectoryCreatesPrivateDirectoryAndFile) {
  TempDir tmp;
  const fs::path target = tmp / "new" / "meeting.json";
  auto r = durable_replace(target, "{\"a\": 1}");
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(read_file(target), "{\"a\": 1}");
  EXPECT_EQ(mode_of(tmp / "new"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  // One link means no other name, such as a temporary, still refers to the file.
  EXPECT_EQ(links_of(target), 1u);
  EXPECT_EQ(temp_siblings(tmp / "new"), 0);
}

TEST(DurableWrite, ReplaceWithoutCreatingTheParentNeedsAnExistingDirectory) {
  TempDir tmp;
  const fs::path missing = tmp / "gone" / "note.json";
  // With create_parent false, a missing parent gives a not_found error and nothing is created.
  auto refused = durable_replace(missing, "x", DurableReplaceOptions{.create_parent = false});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().not_found()) << display(refused.error());
  EXPECT_FALSE(fs::exists(tmp / "gone"));

  // An existing directory keeps its own mode: nothing is chmod-ed either.
  fs::create_directory(tmp / "kept");
  // The directory is 0750 beforehand and must still be 0750 after the write.
  fs::permissions(tmp / "kept", fs::perms(0750));
  const fs::path target = tmp / "kept" / "note.json";
  ASSERT_TRUE(durable_replace(target, "y", DurableReplaceOptions{.create_parent = false}));
  EXPECT_EQ(read_file(target), "y");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(tmp / "kept"), 0750u);
  EXPECT_EQ(temp_siblings(tmp / "kept"), 0);
}

TEST(DurableWrite, ReplaceSwapsTheWholeContent) {
  TempDir tmp;
  const fs::path target = tmp / "record.json";
  // The old content is longer, so any leftover tail would show up in the read.
  storage_test::write_file(target, "old content that is longer");
  ASSERT_TRUE(durable_replace(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(temp_siblings(tmp.path()), 0);
}

TEST(DurableWrite, CreateNewOntoExistingTargetLeavesItUntouched) {
  TempDir tmp;
  const fs::path target = tmp / "meeting.json";
  storage_test::write_file(target, "original");
  // An existing name makes create_new fail with already_exists instead of overwriting it.
  auto r = durable_create_new(target, "replacement");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().already_exists()) << display(r.error());
  EXPECT_EQ(read_file(target), "original");
  EXPECT_EQ(temp_siblings(tmp.path()), 0);
}

TEST(DurableWrite, CreateNewClaimsAFreshNameWithOneLink) {
  TempDir tmp;
  const fs::path target = tmp / "claim.json";
  ASSERT_TRUE(durable_create_new(target, "mine"));
  EXPECT_EQ(read_file(target), "mine");
  EXPECT_EQ(links_of(target), 1u);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(temp_siblings(tmp.path()), 0);
}

TEST(DurableWrite, FilesArePrivateWhateverTheUmask) {
  TempDir tmp;
  // Umask 0277 would strip owner write, yet both files must end at 0600. The old umask is restored
  // before the asserts, so a failure cannot leak it into later tests.
  const mode_t old = ::umask(0277);
  auto a = durable_replace(tmp / "a.json", "a");
  auto b = durable_create_new(tmp / "b.json", "b");
  ::umask(old);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(mode_of(tmp / "a.json"), 0600u);
  EXPECT_EQ(mode_of(tmp / "b.json"), 0600u);
}

TEST(DurableWrite, TargetWithoutParentIsRefused) {
  // Both functions share one signature, so one loop covers each. "/" and a bare file name both
  // have an empty parent part.
  for (auto* fn : {&durable_replace, &durable_create_new}) {
    for (const char* target : {"/", "bare-name.json"}) {
      auto r = fn(target, "x");
      ASSERT_FALSE(r) << target;
      EXPECT_EQ(display(r.error()), "path has no parent") << target;
    }
  }
}

TEST(DurableWrite, FailedRenameLeavesNoTemporary) {
  TempDir tmp;
  // The target is a non-empty directory, so the final rename fails, and the directory and its
  // child survive.
  fs::create_directories(tmp / "occupied" / "child");
  auto r = durable_replace(tmp / "occupied", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(tmp / "occupied" / "child"));
  EXPECT_EQ(temp_siblings(tmp.path()), 0);
}

// A write cut short by the file-size limit must not leave its temporary behind.
TEST(DurableWrite, FailedWriteLeavesNoTemporaryAndKeepsTheOldFile) {
  TempDir tmp;
  const fs::path target = tmp / "record.json";
  storage_test::write_file(target, "old");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes write fail with EFBIG instead of ending
  // the process. The 16-byte limit is far below the 4096 bytes written. The limit and the handler
  // are restored before any assert.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto replaced = durable_replace(target, std::string(4096, 'x'));
  auto created = durable_create_new(tmp / "other.json", std::string(4096, 'y'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().is_errno(EFBIG)) << display(replaced.error());
  ASSERT_FALSE(created);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(tmp / "other.json"));
  EXPECT_EQ(temp_siblings(tmp.path()), 0);
}

TEST(DurableWrite, TemporaryNameIsHiddenUniqueAndLossy) {
  const std::string name = durable_temp_name("/d/meeting.json");
  ASSERT_TRUE(name.starts_with(".meeting.json.")) << name;
  ASSERT_TRUE(name.ends_with(".tmp")) << name;
  // Offset 14 is the length of ".meeting.json.", so the next 36 characters must be the UUID.
  EXPECT_TRUE(session_core::uuid::is_lower_v4(name.substr(14, 36))) << name;
  EXPECT_NE(name, durable_temp_name("/d/meeting.json"));
  // A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD, in the temporary name.
  EXPECT_TRUE(durable_temp_name("/d/a\xff" "b").starts_with(".a\xEF\xBF\xBD" "b."));
}

TEST(DurableWrite, SyncDirectoryOfAMissingDirectoryFails) {
  TempDir tmp;
  // Syncing an existing directory succeeds; a missing one reports not_found.
  EXPECT_TRUE(sync_directory(tmp.path()));
  auto r = sync_directory(tmp / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found());
}

}  // namespace

/*
 * These tests cover StorageRoot creation and its resolve method, plus the lower path helpers they
 * stand on. Creation refuses relative roots, roots inside the resource directory and a data
 * directory that is a symlink. It reports the canonical location when a parent is linked, and
 * leaves the root and its standard subdirectories at mode 0700. resolve accepts only relative
 * paths that stay inside, with no symlink at any prefix. lexical_absolute, path_components,
 * private_child_name and create_private_dir are checked directly with case tables. Errors are
 * compared by their display text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage.hpp"
#include "storage_test_support.hpp"

namespace {

using namespace session_core::storage;
using storage_test::mode_of;
using storage_test::TempDir;
namespace fs = std::filesystem;

// Maps a result to "ok" or its display text, so case tables can compare success and each failure
// as one string.
std::string error_text(const StorageResult<StorageRoot>& r) { return r ? "ok" : display(r.error()); }
std::string error_text(const StorageResult<fs::path>& r) { return r ? "ok" : display(r.error()); }

TEST(StorageRoot, FreshRootGetsTheStandardDirectoriesAsPrivate) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  auto root = StorageRoot::create(data, tmp / "Resources");
  ASSERT_TRUE(root) << display(root.error());
  EXPECT_EQ(root->path(), data);
  // mode_of masks lstat's mode to the permission bits, so 0700 means owner-only.
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* dir : {"diagnostics", "profile", "meetings", "enrollment", "models"}) {
    EXPECT_TRUE(fs::is_directory(data / dir)) << dir;
    EXPECT_EQ(mode_of(data / dir), 0700u) << dir;
  }
}

// A pre-existing 0755 root and meetings directory are both tightened to 0700.
TEST(StorageRoot, ExistingOpenDirectoryIsBroughtToPrivate) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data / "meetings");
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "meetings").c_str(), 0755), 0);
  ASSERT_TRUE(StorageRoot::create(data, tmp / "Resources"));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "meetings"), 0700u);
}

TEST(StorageRoot, RefusesRelativeAndNestedRootsBeforeCreatingAnything) {
  TempDir tmp;
  const std::string x = (tmp / "x").string();
  // Each case gives the data root, the resource directory and the expected text. The fourth case
  // shows the containment test works on the normalized path: x/Other/../Resources/data reduces to
  // x/Resources/data. The last case shows that equal paths also count as inside.
  struct Case {
    std::string data, resource, expected;
  };
  // The resource directory does not exist: only the lexical test applies.
  const Case cases[] = {
      {"relative/data", x + "/Resources", "application data root must be absolute"},
      {x + "/data", "relative/Resources", "application data root must be absolute"},
      {x + "/Resources/data", x + "/Resources", "application data root may not be inside the source repository"},
      {x + "/Other/../Resources/data", x + "/Resources",
       "application data root may not be inside the source repository"},
      {x + "/Resources", x + "/Resources", "application data root may not be inside the source repository"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(StorageRoot::create(c.data, c.resource)), c.expected) << c.data;
  }
  // Creating nothing means every refusal here happens before any directory is made.
  EXPECT_FALSE(fs::exists(tmp / "x")) << "a refused root must not be created";
}

// "Resourcesdata" shares a string prefix with "Resources" but not a whole component, so
// containment must compare components.
TEST(StorageRoot, SiblingWithCommonPrefixIsNotInsideTheRepository) {
  TempDir tmp;
  fs::create_directories(tmp / "Resources");
  auto root = StorageRoot::create(tmp / "Resourcesdata", tmp / "Resources");
  ASSERT_TRUE(root) << display(root.error());
}

TEST(StorageRoot, DataDirectoryThatIsASymlinkIsRefusedEvenToAPrivateTarget) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  ASSERT_EQ(::chmod((tmp / "real").c_str(), 0700), 0);
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_EQ(error_text(StorageRoot::create(tmp / "link", tmp / "Resources")), "application data path is a symlink");
  // The trailing slash must not cause the link to be followed to its directory.
  EXPECT_EQ(error_text(StorageRoot::create(tmp.path().string() + "/link/", tmp / "Resources")),
            "application data path is a symlink");
}

// A linked ancestor is allowed; path() reports the resolved location tmp/real/data, not the
// spelling that was passed.
TEST(StorageRoot, RootReachedThroughALinkedParentIsCanonical) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  auto root = StorageRoot::create(tmp / "linked" / "data", tmp / "Resources");
  ASSERT_TRUE(root) << display(root.error());
  EXPECT_EQ(root->path(), tmp / "real" / "data");
}

// The lexical test passes because "elsewhere" is not under Resources. Only the canonical path lies
// inside, so the refusal comes after creation, and the created meetings directory is confirmed to
// remain.
TEST(StorageRoot, CanonicalRootInsideResourcesIsRefusedAfterCreation) {
  TempDir tmp;
  fs::create_directories(tmp / "Resources" / "inner");
  fs::create_directory_symlink(tmp / "Resources" / "inner", tmp / "elsewhere");
  auto r = StorageRoot::create(tmp / "elsewhere" / "data", tmp / "Resources");
  EXPECT_EQ(error_text(r), "application data root may not be inside the source repository");
  EXPECT_TRUE(fs::is_directory(tmp / "Resources" / "inner" / "data" / "meetings"));
}

// An empty path gives the root, "." parts are dropped and missing components are allowed. Any ".."
// or absolute path is traversal, even "a/b/..", which would still stay inside.
TEST(StorageRoot, ResolveStaysInsideTheRoot) {
  TempDir tmp;
  auto root = StorageRoot::create(tmp / "data", tmp / "Resources");
  ASSERT_TRUE(root);
  const fs::path base = root->path();
  EXPECT_EQ(*root->resolve(""), base);
  EXPECT_EQ(*root->resolve("meetings/./abc"), base / "meetings" / "abc");
  EXPECT_EQ(*root->resolve("./meetings"), base / "meetings");
  EXPECT_EQ(*root->resolve("meetings/missing/deeper"), base / "meetings" / "missing" / "deeper");
  for (const char* bad : {"meetings/../x", "a/b/..", "..", "/x", "/"}) {
    EXPECT_EQ(error_text(root->resolve(bad)), "application data path contains traversal") << bad;
  }
}

// The symlink check applies to every prefix. It covers a path through the link, the link itself,
// and a dangling link whose target does not exist.
TEST(StorageRoot, ResolveRefusesASymlinkAtAnyPrefix) {
  TempDir tmp;
  auto root = StorageRoot::create(tmp / "data", tmp / "Resources");
  ASSERT_TRUE(root);
  fs::create_directories(tmp / "target");
  fs::create_directory_symlink(tmp / "target", root->path() / "meetings" / "abc");
  EXPECT_EQ(error_text(root->resolve("meetings/abc")), "application data path is a symlink");
  EXPECT_EQ(error_text(root->resolve("meetings/abc/meeting.json")), "application data path is a symlink");
  fs::create_symlink("nowhere", root->path() / "dangling");
  EXPECT_EQ(error_text(root->resolve("dangling")), "application data path is a symlink");
}

// display gives the user-facing text and debug gives the variant name. An I/O error keeps the
// system message, and converting a storage error back to an I/O error keeps its storage text.
TEST(StorageError, DisplayAndDebugForms) {
  EXPECT_EQ(display(StorageError::of(StorageError::EscapedRoot)), "application data path escaped its root");
  EXPECT_EQ(debug(StorageError::of(StorageError::Traversal)), "Traversal");
  auto io = StorageError::from_io(IoError::from_errno(ENOENT));
  EXPECT_EQ(display(io), std::error_code(ENOENT, std::system_category()).message());
  EXPECT_TRUE(debug(io).starts_with("Io(")) << debug(io);
  EXPECT_EQ(display(to_io_error(StorageError::of(StorageError::Traversal))),
            "application data path contains traversal");
}

TEST(LexicalAbsolute, AppliesDotsWithoutTouchingTheFileSystem) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "/.." stays at "/", excess ".." stops at the root, doubled slashes collapse and a trailing
  // slash is dropped.
  const Case cases[] = {{"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"/a/b/../../..", "/"}, {"//a//b/", "/a/b"},
                        {"/", "/"}};
  for (const auto& c : cases) {
    auto r = lexical_absolute(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->string(), c.out) << c.in;
  }
  EXPECT_EQ(display(lexical_absolute("a/b").error()), "application data root must be absolute");
}

TEST(PathComponents, DotSurvivesOnlyAtTheStart) {
  using K = PathComponent;
  // Only the leading "." survives as CurDir; interior dots and the trailing slash add nothing.
  EXPECT_EQ(path_components("./a/./b/"), (std::vector<PathComponent>{{K::CurDir, {}}, {K::Normal, "a"}, {K::Normal, "b"}}));
  // ".." is not applied, so "/a//.." keeps three components.
  EXPECT_EQ(path_components("/a//..").size(), 3u);
  EXPECT_TRUE(starts_with_components("/a/b/c", "/a/b"));
  EXPECT_TRUE(starts_with_components("/a/b", "/a/b/"));
  // Matching is by whole components, so "/a/bc" does not start with "/a/b", while a trailing slash
  // on the prefix is ignored.
  EXPECT_FALSE(starts_with_components("/a/bc", "/a/b"));
}

TEST(PrivateChildName, AcceptsOnePlainName) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // A name is accepted only if it is one plain component. Slashes, ".", "..", an empty name and an
  // embedded NUL are refused, the NUL with its own text. A hidden name such as ".writer.lock" is
  // accepted.
  const Case cases[] = {
      {"a/b", "private child name is invalid"},
      {"..", "private child name is invalid"},
      {".", "private child name is invalid"},
      {"/x", "private child name is invalid"},
      {"", "private child name is invalid"},
      {std::string("a\0b", 3), "private child name contains a nul byte"},
      {".writer.lock", "ok"},
  };
  for (const auto& c : cases) {
    auto r = private_child_name(c.name);
    EXPECT_EQ(r ? std::string("ok") : display(r.error()), c.expected) << c.name;
    if (!r) {
      // Every refusal has the InvalidInput kind, whatever its text.
      EXPECT_EQ(r.error().kind, IoError::InvalidInput);
    }
  }
  // An accepted name is returned unchanged.
  EXPECT_EQ(*private_child_name(".writer.lock"), ".writer.lock");
}

TEST(CreatePrivateDir, RefusesASymlinkAndLeavesItsTargetAlone) {
  TempDir tmp;
  fs::create_directories(tmp / "target");
  ASSERT_EQ(::chmod((tmp / "target").c_str(), 0755), 0);
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  auto r = create_private_dir(tmp / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "private directory may not be a symlink");
  // The target keeping 0755 shows that no mode change was made through the link.
  EXPECT_EQ(mode_of(tmp / "target"), 0755u);
}

// A directory the call creates is private from its first moment (a process
// killed right after the create must not leave an open one behind); one that
// already existed keeps its mode unless it is the named directory.
TEST(CreatePrivateDir, CreatesMissingParentsPrivateAndLeavesExistingOnesAlone) {
  TempDir tmp;
  fs::create_directories(tmp / "open");
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0755), 0);
  // With umask 0022 a plain create would give 0755, so the 0700 results show the modes do not
  // depend on the umask. The old umask is restored at once.
  const mode_t old = ::umask(0022);
  auto r = create_private_dir(tmp / "open" / "a" / "b");
  ::umask(old);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(mode_of(tmp / "open" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(tmp / "open" / "a"), 0700u);
  // The pre-existing "open" directory keeps 0755; only the named directory and the ones the call
  // created are private.
  EXPECT_EQ(mode_of(tmp / "open"), 0755u);
  // Calling again on an existing private directory succeeds.
  ASSERT_TRUE(create_private_dir(tmp / "open" / "a" / "b"));
  storage_test::write_file(tmp / "file", "x");
  // A regular file at the path is refused.
  EXPECT_FALSE(create_private_dir(tmp / "file"));
}

}  // namespace

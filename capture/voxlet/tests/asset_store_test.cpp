/*
 * Exercises AssetStore with a miniature model made in a temporary directory. install copies a
 * source model into a per-locale directory under the store root. installed() then reports that
 * locale only while its copy is complete, byte-for-byte unchanged, free of symlinks and private.
 * Each test creates its own TempDir and store root, so stores never share state. A locale counts
 * only after install has succeeded for it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "asset_store.hpp"
#include "common/testing/process_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using capture_common::testing::TempDir;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A miniature model laid out like the system package's.
voxlet::ModelSource make_source(const fs::path& dir) {
  fs::create_directories(dir / "en-us");
  write(dir / "en-us" / "mdef", "mdef bytes");
  write(dir / "en-us" / "means", "means bytes");
  write(dir / "lm.bin", "language model");
  write(dir / "dict", "hello HH AH L OW\n");
  // ModelSource takes the acoustic-model directory, the language-model file and the dictionary, in
  // that order.
  return voxlet::ModelSource{dir / "en-us", dir / "lm.bin", dir / "dict"};
}

// Keeps the permission and special bits (07777). lstat reports a symlink's own mode, not its
// target's.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(VoxletAssetStore, InstalledCopyIsPrivateAndVerified) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path root = fs::path(dir->path()) / "data" / "app.murlo.voxlet" / "speech-assets";
  const voxlet::AssetStore store(root);
  EXPECT_FALSE(store.installed("en-US"));

  ASSERT_TRUE(store.install("en-US", make_source(fs::path(dir->path()) / "source")));
  auto model = store.installed("en-US");
  ASSERT_TRUE(model) << model.error();
  // The copy is laid out under new names: the acoustic directory becomes acoustic-model, lm.bin
  // becomes language-model.lm.bin and dict becomes dictionary.dict, next to an assets.json
  // receipt.
  EXPECT_EQ(model->acoustic_model, root / "en-US" / "acoustic-model");
  // Every directory from the one above the store root down to acoustic-model must be 0700, so
  // install creates or tightens the parents it makes, not just the locale directory.
  for (const fs::path& d : {root.parent_path(), root, root / "en-US", root / "en-US" / "acoustic-model"}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  for (const char* f : {"assets.json", "language-model.lm.bin", "dictionary.dict", "acoustic-model/mdef"}) {
    EXPECT_EQ(mode_of(root / "en-US" / f), 0600u) << f;
  }
  // No staging directory is left behind.
  std::size_t entries = 0;
  // Exactly one entry, the en-US directory, shows that no staging directory remains.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(VoxletAssetStore, DamagedCopyNoLongerCountsAndReinstallRepairsIt) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path base(dir->path());
  const auto source = make_source(base / "source");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  // "OX" replaces "OW" at the same length, so only a content check catches it. The symlink points
  // at a file with identical bytes, so only the link itself marks the copy as damaged.
  const Case cases[] = {
      {"changed byte", [](const fs::path& l) { write(l / "dictionary.dict", "hello HH AH L OX\n"); }},
      {"file readable by others", [](const fs::path& l) { ::chmod((l / "acoustic-model/mdef").c_str(), 0644); }},
      {"directory open to others", [](const fs::path& l) { ::chmod((l / "acoustic-model").c_str(), 0755); }},
      {"file removed", [](const fs::path& l) { fs::remove(l / "language-model.lm.bin"); }},
      {"receipt removed", [](const fs::path& l) { fs::remove(l / "assets.json"); }},
      {"file replaced by a link",
       [&](const fs::path& l) {
         fs::remove(l / "acoustic-model/means");
         fs::create_symlink(base / "source/en-us/means", l / "acoustic-model/means");
       }},
  };
  for (const Case& c : cases) {
    // &c - cases is the row index, giving each case a fresh store (store-0, store-1, …) so damage
    // never carries over to the next row.
    const voxlet::AssetStore store(base / ("store-" + std::to_string(&c - cases)) / "assets");
    ASSERT_TRUE(store.install("en-US", source)) << c.name;
    c.damage(store.root() / "en-US");
    EXPECT_FALSE(store.installed("en-US")) << c.name;
    // Installing over a damaged copy must make installed() true again, so install does not skip a
    // locale whose existing copy fails verification.
    ASSERT_TRUE(store.install("en-US", source)) << c.name;
    EXPECT_TRUE(store.installed("en-US")) << c.name;
  }
}

// A source with a missing dictionary must fail as a Platform error and leave nothing behind.
TEST(VoxletAssetStore, IncompleteSourceInstallsNothing) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path base(dir->path());
  auto source = make_source(base / "source");
  source.dictionary = base / "source" / "absent.dict";
  const voxlet::AssetStore store(base / "store" / "assets");
  auto installed = store.install("en-US", source);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, voxlet::HelperError::Kind::Platform);
  EXPECT_FALSE(store.installed("en-US"));
  std::size_t entries = 0;
  // directory_iterator throws on a missing path, so this loop also requires that the store root
  // exists after the failed install, with zero entries in it.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.root())) ++entries;
  EXPECT_EQ(entries, 0u);
}

}  // namespace

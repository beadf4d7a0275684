// Pinning the note bridge's packaged files and deciding admission.
#include "note_runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "note_package_fixture.hpp"

namespace {

using namespace note_package_test;
using npp::RuntimeManifestResource;

// Each test gets its own NotePackage; SetUp puts the three packaged resources in place before any
// manifest is read.
class NoteRuntime : public ::testing::Test {
 protected:
  // The interpreter is written at mode 0755 and the bridge as a tiny script; the results of the
  // three put calls feed write_manifests, so both manifests pin exactly these bytes.
  void SetUp() override {
    package.write_manifests(package.put("runtime/python3", "interpreter bytes", 0755),
                            package.put("note/note_bridge.py", "def main_from_fds(*a, **k):\n    return 0\n"),
                            package.put("note/note_validator.py", "# validator\n"));
  }
  // Only success or failure matters here; the verified contents are thrown away.
  bool project_verifies() { return npp::verify_manifest(package.project_manifest(), "project").has_value(); }
  // The catalog loader always yields a copy of the given catalog, so each call judges admission
  // against exactly that catalog.
  bool admissible(const model_store::ModelCatalog& catalog) {
    // Both manifests are read from disk on every call, so any change made with package.put is seen
    // by the next check.
    return npp::note_projector_admissible(package.root(), [&] { return std::optional(catalog); },
                                          package.project_manifest(),
                                          package.generate_manifest());
  }

  NotePackage package;
};

// Verification is byte-exact: the same content in any other spelling, or any bad path, size or
// role, is refused.
TEST_F(NoteRuntime, AManifestIsAcceptedOnlyInItsCanonicalBytes) {
  ASSERT_TRUE(project_verifies());
  // The generate manifest verifies under its own role, marks itself a generator and lists four
  // models. The project manifest is refused under the "generate" role.
  auto verified = npp::verify_manifest(package.generate_manifest(), "generate");
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->generator);
  EXPECT_EQ(verified->models.size(), 4u);
  EXPECT_FALSE(npp::verify_manifest(package.project_manifest(), "generate"));

  const std::string text = package.project_text();
  // Edits only the first occurrence of `from` in a copy of the canonical text; each `from` used
  // below must occur, or find returns npos and replace throws.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  const RuntimeManifestResource validator = {"note/note_validator.py", session_core::digest::sha256_hex("# validator\n")};
  const RuntimeManifestResource runtime = {"runtime/python3", session_core::digest::sha256_hex("interpreter bytes")};
  // Builds a project manifest through canonical_manifest whose only odd part is the given bridge
  // path, so the path alone is on trial.
  auto with_bridge = [&](const std::string& relative) {
    return npp::canonical_manifest("project", runtime, {relative, session_core::digest::sha256_hex("x")}, validator,
                                   {}, {});
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The size case pads with spaces to 1,048,577 bytes, one past 1,048,576; the check below
  // confirms that length. The last case is a project manifest that lists a model.
  const Case refused[] = {
      {"a trailing line feed", text + "\n"},
      {"another indentation", replace("\n  \"role\"", "\n   \"role\"")},
      {"an escape", replace("note-runtime/1", "note-runtime\\/1")},
      {"a bridge path starting with ./", with_bridge("./note/note_bridge.py")},
      {"a bridge path starting with /", with_bridge("/note/note_bridge.py")},
      {"a bridge path with a .. part", with_bridge("note/../note/note_bridge.py")},
      {"1,048,577 bytes", text + std::string(1048577 - text.size(), ' ')},
      {"a project manifest with a model",
       npp::canonical_manifest("project", runtime, runtime, validator, {}, {{"note-generator-config", std::string(64, 'a')}})},
  };
  // Each case overwrites the project manifest on disk and verifies it again; the canonical text is
  // put back after the loop.
  for (const Case& c : refused) {
    package.put(std::string(npp::kProjectManifestName), c.bytes);
    EXPECT_FALSE(project_verifies()) << c.name;
  }
  EXPECT_EQ(std::string(text + std::string(1048577 - text.size(), ' ')).size(), 1048577u);
  // Doubled slashes and inner "." parts pass here (the loader refuses them).
  EXPECT_TRUE(npp::valid_relative_path("note//x.py"));
  EXPECT_TRUE(npp::valid_relative_path("note/./x.py"));

  // Two models sharing a digest under different ids.
  const Json twins = Json::array({Json{{"id", "a"}, {"sha256", std::string(64, 'a')}},
                                  Json{{"id", "b"}, {"sha256", std::string(64, 'a')}}});
  // Two entries with one digest are refused even though their ids differ; either entry on its own
  // parses.
  EXPECT_FALSE(npp::parse_models(twins));
  EXPECT_TRUE(npp::parse_models(Json::array({twins[0]})));

  package.put(std::string(npp::kProjectManifestName), text);
  // Putting back the canonical text makes verification pass again, so each refusal above came from
  // the bytes alone.
  EXPECT_TRUE(project_verifies());
}

TEST_F(NoteRuntime, LinksLooseModesAndChangedFilesAreRefused) {
  // A resource directory reached through a symbolic link.
  const fs::path link = package.resources().parent_path() / "linked";
  // "linked" is a symbolic link to the real resource directory, so the manifest behind it is
  // itself valid; only the link makes it fail.
  ASSERT_EQ(::symlink(package.resources().c_str(), link.c_str()), 0);
  EXPECT_FALSE(npp::verify_manifest(link / std::string(npp::kProjectManifestName), "project"));
  // The manifest itself a link.
  ASSERT_EQ(::symlink(package.project_manifest().c_str(), (package.resources() / "alias.json").c_str()), 0);
  EXPECT_FALSE(npp::verify_manifest(package.resources() / "alias.json", "project"));
  // Group-writable manifest, then a group-writable directory.
  ::chmod(package.project_manifest().c_str(), 0664);
  EXPECT_FALSE(project_verifies());
  ::chmod(package.project_manifest().c_str(), 0644);
  ::chmod(package.resources().c_str(), 0775);
  EXPECT_FALSE(project_verifies());
  ::chmod(package.resources().c_str(), 0755);
  ASSERT_TRUE(project_verifies());

  // Pinned, then changed in place with the same size: the re-check fails. The
  // re-check reads by position and leaves the shared offset where it was.
  auto verified = npp::verify_manifest(package.project_manifest(), "project");
  ASSERT_TRUE(verified);
  // Moves the pinned bridge descriptor off offset 0 so the check below can show require_unchanged
  // did not disturb it.
  ASSERT_EQ(::lseek(verified->bridge.descriptor.get(), 7, SEEK_SET), 7);
  EXPECT_TRUE(verified->require_unchanged());
  EXPECT_EQ(::lseek(verified->bridge.descriptor.get(), 0, SEEK_CUR), 7);
  {
    const fs::path bridge = package.resources() / "note/note_bridge.py";
    std::string bytes = test_support::read_file(bridge);
    // Flipping the lowest bit of the first byte changes the content but not the length. pwrite at
    // offset 0 without O_TRUNC rewrites in place, so size and file identity stay the same.
    bytes[0] ^= 1;
    int fd = ::open(bridge.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), 1, 0), 1);
    ::close(fd);
  }
  // The pinned record sees the change, and a fresh verification also refuses the package.
  EXPECT_FALSE(verified->require_unchanged());
  EXPECT_FALSE(project_verifies());
}

TEST_F(NoteRuntime, RuntimeModelIds) {
  using R = model_store::NoteModelFileRole;
  struct Case {
    R role;
    const char* name;
    const char* id;
  };
  // A weights name "model-X.safetensors" gives "note-generator-weights-X", with dots in X turned
  // into hyphens ("a.b" gives "a-b"). "model.safetensors" and an empty X both give the bare
  // weights id.
  const Case cases[] = {
      {R::Config, "config.json", "note-generator-config"},
      {R::Weights, "model-00001-of-00002.safetensors", "note-generator-weights-00001-of-00002"},
      {R::Weights, "model-a.b.safetensors", "note-generator-weights-a-b"},
      {R::Weights, "model.safetensors", "note-generator-weights"},
      {R::Weights, "model-.safetensors", "note-generator-weights"},
      {R::WeightsIndex, "model.safetensors.index.json", "note-generator-weights-index"},
      {R::Tokenizer, "tokenizer.json", "note-generator-tokenizer"},
      {R::TokenizerConfig, "tokenizer_config.json", "note-generator-tokenizer-config"},
  };
  for (const Case& c : cases) {
    // Only role and name vary between cases; the other fields are left blank and the digest is 64
    // 'a' characters.
    EXPECT_EQ(npp::note_runtime_model_id({c.role, c.name, "", 0, std::string(64, 'a')}), c.id) << c.name;
  }
  // Sorted by id; two files on one id give no list at all.
  auto models = npp::note_runtime_models(package.note_model().files);
  // The fixture model gives four ids. Index 2 is the second weights shard, showing that order
  // follows the id text and not the file list.
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].first, "note-generator-config");
  EXPECT_EQ(models[2].first, "note-generator-weights-00002-of-00002");
  EXPECT_EQ(models[3].first, "note-generator-weights-index");
  // Both files have the Weights role; the expected result is an empty list, not a list with one of
  // them dropped.
  EXPECT_TRUE(npp::note_runtime_models({{R::Weights, "model.safetensors", "", 0, std::string(64, 'a')},
                                        {R::Weights, "other.bin", "", 0, std::string(64, 'b')}})
                  .empty());
}

// Admission needs the model to be installed and the catalog to hold exactly one note model
// matching it; the manifests must also verify.
TEST_F(NoteRuntime, AdmissionNeedsOneMatchingInstalledCatalogModel) {
  EXPECT_FALSE(admissible(package.catalog())) << "the model is not installed";
  package.install_note_model();
  EXPECT_TRUE(admissible(package.catalog()));

  auto twin_differs = package.catalog();
  // The first catalog entry is swapped for a model built from "w1-other", so the catalog no longer
  // matches what is installed.
  twin_differs.note_models[0] = package.note_model("w1-other");
  EXPECT_FALSE(admissible(twin_differs));
  auto two = package.catalog();
  two.note_models.push_back(package.note_model());
  // The same model listed twice under different ids also refuses admission, as does an empty
  // catalog.
  two.note_models[1].id = "notes-twin";
  EXPECT_FALSE(admissible(two));
  EXPECT_FALSE(admissible(model_store::ModelCatalog{}));

  package.put(std::string(npp::kProjectManifestName), package.project_text() + "\n");
  // A single trailing line feed in the project manifest is enough to refuse admission even with
  // the model installed.
  EXPECT_FALSE(admissible(package.catalog()));
}

TEST_F(NoteRuntime, TheStorageRootMustBePrivate) {
  // The storage root passes only while private: 0750 is refused, and a relative path is refused
  // outright.
  EXPECT_TRUE(npp::validate_storage_root(package.storage()));
  ::chmod(package.storage().c_str(), 0750);
  EXPECT_FALSE(npp::validate_storage_root(package.storage()));
  ::chmod(package.storage().c_str(), 0700);
  EXPECT_FALSE(npp::validate_storage_root("relative/data"));
}

}  // namespace

/*
 * Tests loading a runtime manifest, a JSON document of resource paths with SHA-256 digests plus a
 * model list, and verifying it against files on disk through RuntimeManifest::load_and_verify.
 * ManifestFixture builds a fresh resource directory and a valid document in SetUp. Each test edits
 * doc_ and calls load(), which rewrites the manifest file and verifies it, then checks the
 * RuntimeError kind that comes back. The cases cover document shape, schema and admission rules,
 * path and digest text, replaced or linked files, model identifiers, and catalog path joining.
 * ReadyMatch then compares an in-memory manifest with a worker's ready report through
 * matches_ready and its external-model variant.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "json.hpp"
#include "runtime.hpp"
#include "runtime_test_support.hpp"

namespace {

using session_core::json::Json;
using namespace session_core::runtime;
using session_core::protocol::ResourceStatus;
using session_core::protocol::WorkerAdmission;
using session_core::protocol::WorkerReady;
using runtime_test::TempDir;
using runtime_test::write_file;
namespace fs = std::filesystem;

// Hex SHA-256 of an in-memory string, used to build the expected digests written into the
// manifest.
std::string sha(const std::string& bytes) { return session_core::digest::sha256_hex(bytes); }

// Each char is cast to unsigned char before std::toupper, because a negative char value would be
// outside that function's domain. Uppercased digests test that hex case is ignored.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A resource directory with one small file per entry and a manifest that
// names them; tests change the manifest document before writing it.
class ManifestFixture : public ::testing::Test {
 protected:
  // Tests call SetUp again to start over, so remove_all first clears anything an earlier round
  // left in the directory.
  void SetUp() override {
    dir_ = tmp_.path() / "resources";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {"runtime", "runtime/python3"},
             {"worker", "worker-build.json"},
             {"tap", "bin/tapwell"},
             {"encoder", "encoder.identity"},
             {"pryline", "bin/pryline"},
             {"model_catalog", "model-catalog.json"},
             {"voxlet", "bin/voxlet"}}) {
      // Contents follow the key, so tap holds "content of tap\n". Later tests write that same text
      // to other files to give them tap's digest.
      std::string bytes = "content of " + key + "\n";
      write_file(dir_ / name, bytes);
      doc_[key] = Json{{"path", name}, {"sha256", sha(bytes)}};
    }
    write_file(dir_ / "models/m1.bin", "model one");
    write_file(dir_ / "models/m2.bin", "model two");
    // doc_ first held one entry per key; the full document is rebuilt here by reading those
    // entries back out.
    doc_ = Json{{"schema", "app-runtime/3"}, {"admission", "internal-alpha"}, {"runtime", doc_["runtime"]},
                {"worker", doc_["worker"]},   {"tap", doc_["tap"]},                 {"encoder", doc_["encoder"]},
                {"pryline", doc_["pryline"]}, {"model_catalog", doc_["model_catalog"]},
                {"voxlet", doc_["voxlet"]},
                {"models", Json::array({model("m1", "models/m1.bin", "model one"),
                                        model("m2", "models/m2.bin", "model two")})}};
  }

  static Json model(const std::string& id, const std::string& path, const std::string& bytes) {
    return Json{{"id", id}, {"path", path}, {"sha256", sha(bytes)}};
  }

  // Rewrites the file on each call, so every load() sees the current doc_.
  fs::path write_manifest() { return write_text(*session_core::json::write_pretty(doc_)); }
  fs::path write_text(const std::string& text) {
    write_file(manifest(), text);
    return manifest();
  }
  fs::path manifest() const { return dir_ / "app-runtime.json"; }

  RuntimeResult<RuntimeManifest> load() { return RuntimeManifest::load_and_verify(write_manifest()); }

  static RuntimeError::Kind kind_of(const RuntimeResult<RuntimeManifest>& r) {
    // On success this returns the kind cast from 255, which the tests then compare against the
    // error kind they expect.
    return r ? static_cast<RuntimeError::Kind>(255) : r.error().kind;
  }

  TempDir tmp_;
  fs::path dir_;
  Json doc_ = Json::object();
};

TEST_F(ManifestFixture, ValidManifestLoadsWithEveryEntry) {
  auto m = load();
  ASSERT_TRUE(m) << display(m.error());
  EXPECT_EQ(m->schema, RuntimeSchema::V3);
  EXPECT_EQ(m->admission, RuntimeAdmission::InternalAlpha);
  EXPECT_EQ(m->tap.path, "bin/tapwell");
  ASSERT_TRUE(m->voxlet);
  ASSERT_EQ(m->models.size(), 2u);
  EXPECT_EQ(m->models[1].id, "m2");
}

// Three paths that are not regular files: a symlink to a valid manifest, a directory, and a
// missing name. All three fail as InvalidManifest with the same display text.
TEST_F(ManifestFixture, ManifestPathThatIsNoRegularFileIsInvalid) {
  write_manifest();
  fs::create_symlink(manifest(), tmp_ / "link.json");
  fs::create_directory(tmp_ / "app-runtime.json");
  // The directory is created at tmp_/app-runtime.json, beside the resource directory rather than
  // inside it.
  for (const fs::path& path : {tmp_ / "link.json", tmp_ / "app-runtime.json", tmp_ / "missing.json"}) {
    auto r = RuntimeManifest::load_and_verify(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, RuntimeError::InvalidManifest) << path;
    EXPECT_EQ(display(r.error()), "runtime manifest is missing or malformed");
  }
}

TEST_F(ManifestFixture, DocumentsOutsideTheFormatAreInvalid) {
  std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
      {"unknown key", [](Json& d) { d["extra"] = 1; }},
      {"missing encoder", [](Json& d) { d.erase("encoder"); }},
      {"unknown schema", [](Json& d) { d["schema"] = "app-runtime/4"; }},
      {"admission case", [](Json& d) { d["admission"] = "Internal-Alpha"; }},
      {"resource extra key", [](Json& d) { d["tap"]["mode"] = "x"; }},
      {"resource path not text", [](Json& d) { d["tap"]["path"] = 5; }},
      {"models not a list", [](Json& d) { d["models"] = Json::object(); }},
      {"model without id", [](Json& d) { d["models"][0].erase("id"); }},
  };
  for (auto& [name, change] : cases) {
    // Each case restarts from a fresh valid document before applying its single change.
    SetUp();
    change(doc_);
    EXPECT_EQ(kind_of(load()), RuntimeError::InvalidManifest) << name;
  }
  // A key given twice, and trailing text, need the raw bytes.
  SetUp();
  std::string text = *session_core::json::write_pretty(doc_);
  std::string twice = text;
  // Inserts a second "schema" key just after the opening brace. A parser that kept the last value
  // would otherwise accept the document.
  twice.insert(1, "\n  \"schema\": \"app-runtime/3\",");
  EXPECT_EQ(kind_of(RuntimeManifest::load_and_verify(write_text(twice))), RuntimeError::InvalidManifest);
  EXPECT_EQ(kind_of(RuntimeManifest::load_and_verify(write_text(text + " x"))), RuntimeError::InvalidManifest);
  // Leading and trailing whitespace around the document is allowed; only other trailing text is
  // refused.
  EXPECT_TRUE(RuntimeManifest::load_and_verify(write_text(" \n" + text + "\n\t ")));
}

TEST_F(ManifestFixture, SchemaRulesApplyAfterTheRequiredEntries) {
  // "app-runtime/1" with null entries loads.
  doc_["schema"] = "app-runtime/1";
  doc_["model_catalog"] = nullptr;
  doc_.erase("voxlet");
  // Under schema 1, a null catalog and an absent voxlet entry load, and model_catalog_path then
  // yields nothing.
  EXPECT_TRUE(load());
  auto m = load();
  EXPECT_FALSE(RuntimeManifest::model_catalog_path(*m, manifest()));

  // "app-runtime/1" with a catalog is malformed, but a missing runtime file wins.
  SetUp();
  doc_["schema"] = "app-runtime/1";
  doc_.erase("voxlet");
  EXPECT_EQ(kind_of(load()), RuntimeError::InvalidManifest);
  fs::remove(dir_ / "runtime/python3");
  // Removing a resource file turns the error into ResourceChanged, so file verification runs
  // before the schema-1 catalog rule.
  EXPECT_EQ(kind_of(load()), RuntimeError::ResourceChanged);

  // "app-runtime/2" needs a catalog and no speech helper.
  SetUp();
  doc_["schema"] = "app-runtime/2";
  EXPECT_EQ(kind_of(load()), RuntimeError::InvalidManifest);
  // The helper lookup refuses the same schema-2 document that load_and_verify refuses. Once voxlet
  // is removed it succeeds with an empty optional.
  auto helper = RuntimeManifest::verified_voxlet_helper(manifest());
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error().kind, RuntimeError::InvalidManifest);
  doc_.erase("voxlet");
  EXPECT_TRUE(load());
  auto none = RuntimeManifest::verified_voxlet_helper(manifest());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  doc_.erase("model_catalog");
  EXPECT_EQ(kind_of(load()), RuntimeError::InvalidManifest);
}

TEST_F(ManifestFixture, ProductAdmissionIsRefusedButItsHelpersAreServed) {
  doc_["admission"] = "product";
  // load_and_verify refuses product admission, yet read_unverified still parses it even with the
  // tap file gone.
  EXPECT_EQ(kind_of(load()), RuntimeError::InvalidManifest);
  // Read without verification, the admission is what the document says.
  fs::remove(dir_ / "bin/tapwell");
  auto unverified = RuntimeManifest::read_unverified(manifest());
  ASSERT_TRUE(unverified);
  EXPECT_EQ(unverified->admission, RuntimeAdmission::Product);
  write_file(dir_ / "bin/tapwell", "content of tap\n");
  auto helper = RuntimeManifest::verified_voxlet_helper(manifest());
  ASSERT_TRUE(helper);
  ASSERT_TRUE(*helper);
  // The first * unwraps the result and the second the optional. The path is resolved under the
  // canonical resource directory.
  EXPECT_EQ(**helper, fs::canonical(dir_) / "bin/voxlet");
  auto requester = RuntimeManifest::verified_permission_requester(manifest());
  ASSERT_TRUE(requester);
  EXPECT_EQ(requester->kind, PermissionRequester::Pryline);
  EXPECT_EQ(requester->path, fs::canonical(dir_) / "bin/pryline");

  // Under internal-alpha the permission requester switches from pryline to tap.
  doc_["admission"] = "internal-alpha";
  write_manifest();
  requester = RuntimeManifest::verified_permission_requester(manifest());
  ASSERT_TRUE(requester);
  EXPECT_EQ(requester->kind, PermissionRequester::Tap);
  EXPECT_EQ(requester->path, fs::canonical(dir_) / "bin/tapwell");
}

TEST_F(ManifestFixture, UnsafePathsAreRefusedBeforeAnythingIsOpened) {
  // Each of these names an existing file with the right digest; only the
  // text of the path decides.
  write_file(tmp_ / "outside.bin", "content of tap\n");
  write_file(dir_ / "x", "content of tap\n");
  write_file(dir_ / "y", "content of tap\n");
  const std::string outside_abs = (tmp_ / "outside.bin").string();
  // An absolute path, a leading "./", a ".." segment anywhere, and a bare ".." all fail as
  // UnsafeResourcePath, even though each names a file whose digest matches.
  for (const std::string& path :
       {outside_abs, std::string("./x"), std::string("bin/../y"), std::string(".."), std::string("../outside.bin")}) {
    doc_["tap"]["path"] = path;
    auto r = load();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, RuntimeError::UnsafeResourcePath) << path;
    EXPECT_EQ(display(r.error()), "runtime resource path is unsafe");
  }
  write_file(dir_ / "bin/y", "content of tap\n");
  // Repeated slashes and an inner "." segment pass, while "bin/y/" passes the path check but fails
  // later as ResourceChanged.
  for (std::string path : {"bin//y", "bin/./y", "bin/y/"}) {
    doc_["tap"]["path"] = path;
    auto r = load();
    if (path.ends_with("/")) {
      ASSERT_FALSE(r);  // a regular file cannot be named as a directory
      EXPECT_EQ(r.error().kind, RuntimeError::ResourceChanged);
    } else {
      EXPECT_TRUE(r) << path;
    }
  }
}

TEST_F(ManifestFixture, DigestTextRules) {
  const std::string good = doc_["encoder"]["sha256"];
  struct Case {
    std::string digest;
    std::optional<RuntimeError::Kind> kind;
  };
  // The digest text must be 64 hex digits: 63, 65 or a non-hex 'g' are unsafe, and uppercase is
  // accepted. The reversed digest is well-formed but wrong, so it fails as ResourceChanged
  // instead.
  std::vector<Case> cases = {
      {good.substr(0, 63), RuntimeError::UnsafeResourcePath},
      {good + "0", RuntimeError::UnsafeResourcePath},
      {"g" + good.substr(1), RuntimeError::UnsafeResourcePath},
      {upper(good), std::nullopt},
      {std::string(good.rbegin(), good.rend()), RuntimeError::ResourceChanged},
  };
  for (const Case& c : cases) {
    doc_["encoder"]["sha256"] = c.digest;
    auto r = load();
    if (c.kind) {
      ASSERT_FALSE(r) << c.digest;
      EXPECT_EQ(r.error().kind, *c.kind) << c.digest;
    } else {
      EXPECT_TRUE(r) << c.digest;
    }
  }
}

TEST_F(ManifestFixture, ChangedMissingOrLinkedFilesAreRefused) {
  // Changing one byte of a listed file is caught by its digest.
  runtime_test::flip_byte(dir_ / "encoder.identity");
  EXPECT_EQ(kind_of(load()), RuntimeError::ResourceChanged);
  SetUp();
  EXPECT_EQ(display(RuntimeError::of(RuntimeError::ResourceChanged)), "runtime resource is missing or changed");

  // The last piece a link, even to the right file inside the directory.
  fs::rename(dir_ / "bin/tapwell", dir_ / "bin/tapwell.real");
  // The final component is a relative symlink to the correct file inside the directory, and it is
  // still refused.
  fs::create_symlink("tapwell.real", dir_ / "bin/tapwell");
  EXPECT_EQ(kind_of(load()), RuntimeError::ResourceChanged);

  // A directory in place of the file.
  SetUp();
  fs::remove(dir_ / "bin/pryline");
  fs::create_directory(dir_ / "bin/pryline");
  EXPECT_EQ(kind_of(load()), RuntimeError::ResourceChanged);
}

TEST_F(ManifestFixture, LinkedDirectoriesMayNotLeadOutside) {
  write_file(dir_ / "real/tool", "content of tap\n");
  // A symlinked directory that resolves inside the resource directory is accepted. One that
  // resolves outside it is refused as UnsafeResourcePath, not ResourceChanged.
  fs::create_symlink("real", dir_ / "inside");
  doc_["tap"]["path"] = "inside/tool";
  EXPECT_TRUE(load());

  write_file(tmp_ / "elsewhere/tool", "content of tap\n");
  fs::create_symlink(tmp_ / "elsewhere", dir_ / "outside");
  doc_["tap"]["path"] = "outside/tool";
  EXPECT_EQ(kind_of(load()), RuntimeError::UnsafeResourcePath);
}

TEST_F(ManifestFixture, ModelIdentifierRules) {
  write_file(dir_ / "models/any.bin", "any");
  struct Case {
    std::vector<std::string> ids;
    bool ok;
  };
  // Ids of 1 to 128 characters made of letters, digits, '_' and '-' pass, and case matters, so "A"
  // and "a" are distinct. Empty, 129 characters, '.', a space, non-ASCII bytes or a repeated id
  // are refused.
  std::vector<Case> cases = {
      {{std::string(128, 'a')}, true},
      {{"A", "a"}, true},
      {{"with_under-score9"}, true},
      {{""}, false},
      {{std::string(129, 'a')}, false},
      {{"a.b"}, false},
      {{"a b"}, false},
      {{"caf\xC3\xA9"}, false},
      {{"same", "same"}, false},
  };
  for (const Case& c : cases) {
    Json models = Json::array();
    for (const auto& id : c.ids) models.push_back(model(id, "models/any.bin", "any"));
    doc_["models"] = models;
    auto r = load();
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.ids.front();
    // The kind is checked only when the load was expected to fail and did.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind, RuntimeError::InvalidModelIdentifiers);
      EXPECT_EQ(display(r.error()), "runtime model identifiers are invalid or duplicated");
    }
  }
  // A duplicate is seen only after the earlier model's file has verified.
  doc_["models"] = Json::array({model("same", "models/missing.bin", "x"), model("same", "models/any.bin", "any")});
  // The first model's file is missing, so verification stops at ResourceChanged before the
  // duplicate id is compared.
  EXPECT_EQ(kind_of(load()), RuntimeError::ResourceChanged);
  // An empty list is accepted.
  doc_["models"] = Json::array();
  EXPECT_TRUE(load());
}

TEST_F(ManifestFixture, CatalogPathJoinsTheManifestDirectoryAsGiven) {
  auto m = load();
  ASSERT_TRUE(m);
  fs::create_symlink(dir_, tmp_ / "via-link");
  // The catalog path is joined to the manifest's directory exactly as given, keeping the symlinked
  // component unresolved. A bare file name with no directory yields no path.
  auto path = RuntimeManifest::model_catalog_path(*m, tmp_ / "via-link" / "app-runtime.json");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp_ / "via-link" / "model-catalog.json");
  EXPECT_FALSE(RuntimeManifest::model_catalog_path(*m, "app-runtime.json"));
}

TEST(RuntimeFiles, Sha256FileHashesTheWholeFileAndReportsOpenFailures) {
  TempDir tmp;
  // The file is several megabytes plus 17 odd bytes, so the digest matches only if every byte is
  // read.
  std::string big(3 * 1024 * 1024 + 17, 'q');
  write_file(tmp / "big", big);
  auto digest = sha256_file(tmp / "big");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha(big));
  auto missing = sha256_file(tmp / "nothing");
  ASSERT_FALSE(missing);
  // A missing file is reported as a not-found error rather than as a digest.
  EXPECT_TRUE(missing.error().not_found());
}

// --- The ready event against the manifest -------------------------------

class ReadyMatch : public ::testing::Test {
 protected:
  // No files are involved here. Manifest digests are strings of one repeated hex letter, and the
  // ready report echoes them, with the worker build matching the manifest's worker digest.
  void SetUp() override {
    manifest_.admission = RuntimeAdmission::InternalAlpha;
    manifest_.runtime = {"runtime/python3", std::string(64, 'a')};
    manifest_.worker = {"worker-build.json", std::string(64, 'b')};
    manifest_.tap = {"bin/tapwell", std::string(64, 'c')};
    manifest_.models = {{"m1", "models/m1", std::string(64, 'd')}, {"m2", "models/m2", std::string(64, 'e')}};
    ready_.protocol = 2;
    ready_.admission = WorkerAdmission::InternalAlpha;
    ready_.build = std::string(64, 'b');
    ready_.runtime = {"bundled", std::string(64, 'a')};
    ready_.tap = {std::string(64, 'c'), true};
    ready_.models = {{"m1", std::string(64, 'd'), true}, {"m2", std::string(64, 'e'), true}};
  }
  RuntimeManifest manifest_;
  WorkerReady ready_;
};

TEST_F(ReadyMatch, EachFieldMustMatch) {
  EXPECT_TRUE(RuntimeManifest::matches_ready(manifest_, ready_));
  std::vector<std::pair<std::string, std::function<void(WorkerReady&)>>> breaks = {
      {"admission", [](WorkerReady& r) { r.admission = WorkerAdmission::Product; }},
      {"runtime digest", [](WorkerReady& r) { r.runtime.digest = std::string(64, 'f'); }},
      {"runtime digest length", [](WorkerReady& r) { r.runtime.digest += "a"; }},
      {"build", [](WorkerReady& r) { r.build = std::string(64, 'f'); }},
      {"tap unavailable", [](WorkerReady& r) { r.tap.available = false; }},
      {"tap build", [](WorkerReady& r) { r.tap.build = std::string(64, 'f'); }},
      {"one model more", [](WorkerReady& r) { r.models.push_back({"m3", std::string(64, '1'), true}); }},
      {"one model less", [](WorkerReady& r) { r.models.pop_back(); }},
      {"model unavailable", [](WorkerReady& r) { r.models[0].available = false; }},
      {"model id case", [](WorkerReady& r) { r.models[0].id = "M1"; }},
      {"model digest", [](WorkerReady& r) { r.models[1].digest = std::string(64, '0'); }},
  };
  // Each change is applied to a fresh copy, so exactly one field differs from the matching report.
  for (auto& [name, change] : breaks) {
    WorkerReady ready = ready_;
    change(ready);
    EXPECT_FALSE(RuntimeManifest::matches_ready(manifest_, ready)) << name;
  }
}

TEST_F(ReadyMatch, DigestCaseAndModelOrderDoNotMatter) {
  // Digests differ from the manifest only in case, and the model entries are swapped, yet the
  // report still matches.
  ready_.build = upper(ready_.build);
  ready_.runtime.digest = upper(ready_.runtime.digest);
  ready_.tap.build = upper(ready_.tap.build);
  std::swap(ready_.models[0], ready_.models[1]);
  ready_.models[0].digest = upper(ready_.models[0].digest);
  EXPECT_TRUE(RuntimeManifest::matches_ready(manifest_, ready_));
}

TEST_F(ReadyMatch, ExternalModelsMustBeReportedAsWell) {
  std::vector<ExpectedModel> external = {{"whisper-transcript-config", std::string(64, '7')},
                                         {"whisper-transcript-weights", std::string(64, '8')}};
  // The report must list the external models in addition to the manifest's own, in any order.
  EXPECT_FALSE(RuntimeManifest::matches_ready_with_external_models(manifest_, ready_, external));
  ready_.models.push_back({"whisper-transcript-weights", std::string(64, '8'), true});
  ready_.models.push_back({"whisper-transcript-config", std::string(64, '7'), true});
  EXPECT_TRUE(RuntimeManifest::matches_ready_with_external_models(manifest_, ready_, external));
  // With no manifest models, exactly the external ones.
  manifest_.models.clear();
  // With no manifest models, the report must contain exactly the external entries, so the two
  // leftover entries have to be erased first.
  EXPECT_FALSE(RuntimeManifest::matches_ready_with_external_models(manifest_, ready_, external));
  ready_.models.erase(ready_.models.begin(), ready_.models.begin() + 2);
  EXPECT_TRUE(RuntimeManifest::matches_ready_with_external_models(manifest_, ready_, external));
}

TEST_F(ReadyMatch, ARepeatedExpectedModelNeedsAReadyEntryOfItsOwn) {
  // The external pair repeats a manifest model. One ready entry for it plus
  // an entry nobody expects has the right count, but must not match.
  std::vector<ExpectedModel> external = {{"m1", std::string(64, 'd')}};
  ready_.models.push_back({"unexpected", std::string(64, '9'), true});
  // Matching uses up one ready entry per expected model. A single "m1" entry cannot satisfy both
  // the manifest model and the external one.
  EXPECT_FALSE(RuntimeManifest::matches_ready_with_external_models(manifest_, ready_, external));
  // Reported twice, it matches.
  ready_.models.back() = {"m1", upper(std::string(64, 'd')), true};
  EXPECT_TRUE(RuntimeManifest::matches_ready_with_external_models(manifest_, ready_, external));
}

}  // namespace

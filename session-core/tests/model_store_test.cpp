/*
 * Exercises the model catalog and the on-disk model store built on it. CatalogTest writes catalog
 * text to a temporary file and loads it with ModelCatalog::load_and_verify against a SHA-256 pin.
 * It separates malformed input (InvalidCatalog) from well-formed but refused entries
 * (UnsupportedCatalogEntry). StoreTest creates a StorageRoot, loads a two-model catalog and lays
 * out model directories as the installer would, then drives verification, activation, the
 * active-model receipt and removal. Any change to catalog_doc_ must be followed by reload so that
 * catalog_ matches it; note models go through the same store with their own paths, receipts and
 * roles.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "json.hpp"
#include "model_store.hpp"
#include "runtime_test_support.hpp"
#include "storage.hpp"

namespace {

using session_core::json::Json;
using namespace session_core::model_store;
using runtime_test::read_file;
using runtime_test::TempDir;
using runtime_test::write_file;
namespace fs = std::filesystem;
namespace storage = session_core::storage;

// Hex SHA-256 of the bytes; catalog pins, file digests and receipt digests in these tests are all
// produced with it.
std::string sha(const std::string& bytes) { return session_core::digest::sha256_hex(bytes); }
std::string json_text(const Json& value) { return *session_core::json::write_pretty(value); }

// Forty hex digits; the catalog refuses a 39-digit revision and accepts the upper-case form.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kConfigBytes = "{\"decoder\": \"small\"}\n";
const std::string kWeightsBytes = "weights weights weights\n";

// Sizes and digests come from the real bytes, so a directory written with the same bytes passes
// the deep check. The url embeds the revision, which the content rules require.
Json catalog_file(const std::string& role, const std::string& name, const std::string& bytes,
                  const std::string& revision = kRevision) {
  return Json{{"role", role},
              {"name", name},
              {"url", "https://models.example/m/" + revision + "/" + name},
              {"bytes", bytes.size()},
              {"sha256", sha(bytes)}};
}

// Both totals equal the sum of the two file sizes; the content rules reject a model where either
// total differs.
Json speech_model(const std::string& id, const std::string& revision = kRevision) {
  const auto total = kConfigBytes.size() + kWeightsBytes.size();
  return Json{{"id", id},
              {"revision", revision},
              {"title", "Small English"},
              {"detail", "A small model for tests."},
              {"downloadBytes", total},
              {"installedBytes", total},
              {"files", Json::array({catalog_file("config", "config.json", kConfigBytes, revision),
                                     catalog_file("weights", "weights.npz", kWeightsBytes, revision)})}};
}

// Totals are summed from the given entries, so only the file list decides whether the note model
// is accepted.
Json note_model(const std::string& id, std::vector<Json> files) {
  std::uint64_t total = 0;
  for (const Json& f : files) total += f["bytes"].get<std::uint64_t>();
  return Json{{"id", id},
              {"revision", kRevision},
              {"title", "Notes"},
              {"detail", "A note model."},
              {"downloadBytes", total},
              {"installedBytes", total},
              {"files", Json(files)}};
}

// Holds one speech model and no note_models key, which the reader accepts as absent.
Json base_catalog() {
  return Json{{"schema", "murlo-model-catalog/1"}, {"models", Json::array({speech_model("small-en")})}};
}

// Writes the catalog and loads it against its own digest (or the given pin).
class CatalogTest : public ::testing::Test {
 protected:
  // Without a pin, the digest of the exact written text is used, so only the text's contents can
  // fail the load.
  StoreResult<ModelCatalog> load_text(const std::string& text, std::optional<std::string> pin = std::nullopt) {
    write_file(path(), text);
    return ModelCatalog::load_and_verify(path(), pin.value_or(sha(text)));
  }
  StoreResult<ModelCatalog> load(const Json& doc) { return load_text(json_text(doc)); }
  // nullopt for a successful load, otherwise the error kind.
  static std::optional<ModelStoreError::Kind> kind_of(const StoreResult<ModelCatalog>& r) {
    if (r) return std::nullopt;
    return r.error().kind;
  }
  fs::path path() const { return tmp_ / "model-catalog.json"; }
  TempDir tmp_;
};

TEST_F(CatalogTest, ValidCatalogLoadsWithItsEntries) {
  auto catalog = load(base_catalog());
  ASSERT_TRUE(catalog) << display(catalog.error());
  ASSERT_EQ(catalog->models.size(), 1u);
  EXPECT_TRUE(catalog->note_models.empty());
  EXPECT_EQ(catalog->models[0].download_bytes, kConfigBytes.size() + kWeightsBytes.size());
  EXPECT_EQ(catalog->models[0].files[1].role, TranscriptModelFileRole::Weights);
  auto entry = catalog->model("small-en");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)->id, "small-en");
  // Lookup by id is case-sensitive.
  auto missing = catalog->model("SMALL-EN");
  ASSERT_FALSE(missing);
  EXPECT_EQ(display(missing.error()), "selected model is not in the signed catalog");
}

TEST_F(CatalogTest, SizeCapAndDigestPin) {
  std::string text = json_text(base_catalog());
  // Trailing spaces pad the text to exactly kCatalogMaxBytes. The pin is taken from the padded
  // text, so the one extra byte fails on size alone.
  std::string exact = text + std::string(kCatalogMaxBytes - text.size(), ' ');
  EXPECT_TRUE(load_text(exact));
  EXPECT_EQ(kind_of(load_text(exact + " ")), ModelStoreError::InvalidCatalog);

  std::string pin = sha(text);
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An upper-cased pin, one digit short, one digit long, a non-hex digit and another text's digest
  // are all refused, so the pin must match the lower-case hex digest exactly.
  for (const std::string& bad : {upper, pin.substr(1), pin + "0", "z" + pin.substr(1), sha("other")}) {
    auto r = load_text(text, bad);
    EXPECT_EQ(kind_of(r), ModelStoreError::InvalidCatalog) << bad;
  }
  EXPECT_EQ(display(ModelStoreError::of(ModelStoreError::InvalidCatalog)),
            "model catalog is missing, malformed, or changed");

  // A symlink to a valid catalog, a missing file and a directory all give InvalidCatalog rather
  // than an I/O error.
  write_file(tmp_ / "real.json", text);
  fs::create_symlink(tmp_ / "real.json", tmp_ / "link.json");
  EXPECT_EQ(kind_of(ModelCatalog::load_and_verify(tmp_ / "link.json", pin)), ModelStoreError::InvalidCatalog);
  EXPECT_EQ(kind_of(ModelCatalog::load_and_verify(tmp_ / "none.json", pin)), ModelStoreError::InvalidCatalog);
  EXPECT_EQ(kind_of(ModelCatalog::load_and_verify(tmp_.path(), pin)), ModelStoreError::InvalidCatalog);
}

TEST_F(CatalogTest, ReadingRules) {
  Json doc = base_catalog();
  // An empty note_models array is accepted, unlike null below.
  doc["note_models"] = Json::array();
  EXPECT_TRUE(load(doc));

  // Each edit breaks the structure the reader expects: an unknown key on a model, another schema,
  // a missing or mistyped field, an unknown speech role, or a key in the wrong case. All of them
  // give InvalidCatalog, not UnsupportedCatalogEntry.
  std::vector<std::pair<std::string, std::function<void(Json&)>>> malformed = {
      {"sha256 on a model", [](Json& d) { d["models"][0]["sha256"] = sha("x"); }},
      {"schema", [](Json& d) { d["schema"] = "murlo-model-catalog/2"; }},
      {"missing files", [](Json& d) { d["models"][0].erase("files"); }},
      {"negative bytes", [](Json& d) { d["models"][0]["files"][0]["bytes"] = -1; }},
      {"fractional bytes", [](Json& d) { d["models"][0]["files"][0]["bytes"] = 1.5; }},
      {"unknown role", [](Json& d) { d["models"][0]["files"][0]["role"] = "tokenizer"; }},
      {"note_models null", [](Json& d) { d["note_models"] = nullptr; }},
      {"lower-case downloadbytes", [](Json& d) {
         d["models"][0]["downloadbytes"] = d["models"][0]["downloadBytes"];
         d["models"][0].erase("downloadBytes");
       }},
  };
  for (auto& [name, change] : malformed) {
    Json changed = base_catalog();
    change(changed);
    EXPECT_EQ(kind_of(load(changed)), ModelStoreError::InvalidCatalog) << name;
  }
  std::string text = json_text(base_catalog());
  // Inserting a second "schema" member right after the opening brace makes a duplicate key, which
  // the reader refuses even though both values match.
  text.insert(1, "\n  \"schema\": \"murlo-model-catalog/1\",");
  EXPECT_EQ(kind_of(load_text(text)), ModelStoreError::InvalidCatalog);
}

// Each case edits one field of a well-formed catalog, and every refusal must come as
// UnsupportedCatalogEntry. The limits shown are these. Ids have at most 128 ASCII characters and
// no dots, and the revision is 40 digits in either case. Titles have at most 80 bytes and are not
// blank. There are one to eight models, with distinct ids. Each model has one config and one
// weights file, in any order. Urls use https, have at most 2048 bytes, hold the revision and carry
// no query. Sizes are nonzero, and totals equal the sum of the sizes without overflow.
TEST_F(CatalogTest, SpeechModelContentRules) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    bool ok;
  };
  auto model0 = [](Json& d) -> Json& { return d["models"][0]; };
  std::vector<Case> cases = {
      {"id of 128", [&](Json& d) { model0(d)["id"] = std::string(128, 'x'); }, true},
      {"id of 129", [&](Json& d) { model0(d)["id"] = std::string(129, 'x'); }, false},
      {"id with dot", [&](Json& d) { model0(d)["id"] = "a.b"; }, false},
      {"id non-ascii", [&](Json& d) { model0(d)["id"] = "caf\xC3\xA9"; }, false},
      {"upper-case revision", [&](Json& d) { d["models"][0] = speech_model("small-en", "0123456789ABCDEF0123456789ABCDEF01234567"); }, true},
      {"short revision", [&](Json& d) { d["models"][0] = speech_model("small-en", kRevision.substr(1)); }, false},
      {"title of 80", [&](Json& d) { model0(d)["title"] = std::string(80, 't'); }, true},
      {"title of 81 bytes", [&](Json& d) {
         std::string t;
         // 27 euro signs are 27 characters but 81 bytes, so the title limit counts bytes.
         for (int i = 0; i < 27; ++i) t += "\xE2\x82\xAC";
         model0(d)["title"] = t;
       }, false},
      {"title of white space", [&](Json& d) { model0(d)["title"] = " \t\xE3\x80\x80 "; }, false},
      {"detail of 241", [&](Json& d) { model0(d)["detail"] = std::string(241, 'd'); }, false},
      {"no models", [&](Json& d) { d["models"] = Json::array(); }, false},
      {"nine models", [&](Json& d) {
         d["models"] = Json::array();
         for (int i = 0; i < 9; ++i) d["models"].push_back(speech_model("m" + std::to_string(i)));
       }, false},
      {"eight models", [&](Json& d) {
         d["models"] = Json::array();
         for (int i = 0; i < 8; ++i) d["models"].push_back(speech_model("m" + std::to_string(i)));
       }, true},
      {"duplicate id", [&](Json& d) { d["models"].push_back(speech_model("small-en")); }, false},
      {"files swapped", [&](Json& d) {
         std::swap(model0(d)["files"][0], model0(d)["files"][1]);
       }, true},
      {"safetensors weights", [&](Json& d) {
         model0(d)["files"][1] = catalog_file("weights", "weights.safetensors", kWeightsBytes);
       }, true},
      {"two weights", [&](Json& d) {
         model0(d)["files"][0] = catalog_file("weights", "weights.npz", kConfigBytes);
       }, false},
      {"config name case", [&](Json& d) {
         model0(d)["files"][0] = catalog_file("config", "Config.json", kConfigBytes);
       }, false},
      {"http url", [&](Json& d) { model0(d)["files"][0]["url"] = "http://models.example/" + kRevision + "/config.json"; }, false},
      {"upper-case scheme", [&](Json& d) { model0(d)["files"][0]["url"] = "HTTPS://models.example/" + kRevision + "/config.json"; }, false},
      {"url of 2049", [&](Json& d) {
         model0(d)["files"][0]["url"] = "https://" + std::string(2049 - 8 - 41 - 11, 'h') + "/" + kRevision + "config.json";
       }, false},
      {"url of 2048", [&](Json& d) {
         model0(d)["files"][0]["url"] = "https://" + std::string(2048 - 8 - 41 - 11, 'h') + "/" + kRevision + "config.json";
       }, true},
      {"url without revision", [&](Json& d) { model0(d)["files"][0]["url"] = "https://models.example/config.json"; }, false},
      {"url with query", [&](Json& d) { model0(d)["files"][0]["url"] = std::string(model0(d)["files"][0]["url"]) + "?x"; }, false},
      {"zero bytes", [&](Json& d) { model0(d)["files"][0]["bytes"] = 0; }, false},
      {"bad digest", [&](Json& d) { model0(d)["files"][0]["sha256"] = "x"; }, false},
      {"upper-case digest", [&](Json& d) {
         // The catalog accepts a digest in upper-case hex; StoreTest shows that such a digest then
         // fails the deep check.
         std::string s = model0(d)["files"][0]["sha256"];
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         model0(d)["files"][0]["sha256"] = s;
       }, true},
      {"download differs", [&](Json& d) { model0(d)["downloadBytes"] = 1; }, false},
      {"installed differs", [&](Json& d) { model0(d)["installedBytes"] = 9999; }, false},
      {"sum overflows", [&](Json& d) {
         // The config size plus the weights size wraps past UINT64_MAX. Both totals are set to
         // UINT64_MAX, so only the overflow can cause the refusal.
         model0(d)["files"][0]["bytes"] = UINT64_MAX;
         model0(d)["downloadBytes"] = UINT64_MAX;
         model0(d)["installedBytes"] = UINT64_MAX;
       }, false},
  };
  for (const Case& c : cases) {
    Json doc = base_catalog();
    c.change(doc);
    auto r = load(doc);
    if (c.ok) {
      // The message is built only when the check fails, so r.error() is read only on an error.
      EXPECT_TRUE(r) << c.name << ": " << display(r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, ModelStoreError::UnsupportedCatalogEntry) << c.name;
    }
  }
  EXPECT_EQ(display(ModelStoreError::of(ModelStoreError::UnsupportedCatalogEntry)),
            "model catalog contains an unsafe or unsupported entry");
}

// Note models take roles that the speech catalog refuses. A config is required. Two or more shards
// need a weights-index, and a single shard must not have one. At most one tokenizer is allowed,
// and file names are unique. A weights file named model.bin is refused.
TEST_F(CatalogTest, NoteModelRoleRules) {
  const auto cfg = catalog_file("config", "config.json", "c");
  const auto shard1 = catalog_file("weights", "model-00001.safetensors", "w1");
  const auto shard2 = catalog_file("weights", "model-00002.safetensors", "w2");
  const auto index = catalog_file("weights-index", "model.safetensors.index.json", "i");
  const auto tok = catalog_file("tokenizer", "tokenizer.json", "t");
  const auto tokcfg = catalog_file("tokenizer-config", "tokenizer_config.json", "tc");
  struct Case {
    std::string name;
    std::vector<Json> files;
    bool ok;
  };
  std::vector<Case> cases = {
      {"one shard", {cfg, shard1}, true},
      {"one shard with tokenizers", {cfg, shard1, tok, tokcfg}, true},
      {"two shards with index", {cfg, shard1, shard2, index}, true},
      {"two shards without index", {cfg, shard1, shard2}, false},
      {"one shard with index", {cfg, shard1, index}, false},
      {"no config", {shard1}, false},
      {"two tokenizers", {cfg, shard1, tok, catalog_file("tokenizer", "tokenizer.json", "t2")}, false},
      {"same name twice", {cfg, shard1, catalog_file("weights", "model-00001.safetensors", "w1")}, false},
      {"bad shard name", {cfg, catalog_file("weights", "model.bin", "w")}, false},
  };
  for (const Case& c : cases) {
    Json doc = base_catalog();
    doc["note_models"] = Json::array({note_model("notes", c.files)});
    auto r = load(doc);
    // Only success or failure is compared here; the refusal kind is not checked.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
  }
  // A note model may share its id with a speech model; nine are too many.
  Json doc = base_catalog();
  doc["note_models"] = Json::array({note_model("small-en", {cfg, shard1})});
  EXPECT_TRUE(load(doc));
  doc["note_models"] = Json::array();
  for (int i = 0; i < 9; ++i) doc["note_models"].push_back(note_model("n" + std::to_string(i), {cfg, shard1}));
  EXPECT_EQ(kind_of(load(doc)), ModelStoreError::UnsupportedCatalogEntry);
}

// --- The store ------------------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  // The catalog holds small-en at index 0 and other-en at index 1, both at kRevision. An ASSERT
  // failure here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    fs::create_directories(tmp_ / "resources");
    auto root = storage::StorageRoot::create(tmp_ / "data", tmp_ / "resources");
    ASSERT_TRUE(root) << storage::display(root.error());
    root_.emplace(*root);
    catalog_doc_ = base_catalog();
    catalog_doc_["models"].push_back(speech_model("other-en"));
    reload();
  }
  // Re-serialises catalog_doc_ and loads it against its own digest, so edits to the document take
  // effect only after this call.
  void reload() {
    std::string text = json_text(catalog_doc_);
    write_file(tmp_ / "catalog.json", text);
    auto catalog = ModelCatalog::load_and_verify(tmp_ / "catalog.json", sha(text));
    ASSERT_TRUE(catalog) << display(catalog.error());
    catalog_ = *catalog;
  }
  const TranscriptModel& model(std::size_t i = 0) const { return catalog_.models.at(i); }
  // Resolves to <root>/models/<id>/<revision>, as InstallReceiptBytesAreExact shows.
  fs::path model_dir(std::size_t i = 0) const { return root_->path() / model(i).relative_path(); }

  // What the installer leaves: the two files and the receipt.
  void install(std::size_t i = 0) {
    fs::create_directories(model_dir(i));
    write_file(model_dir(i) / "config.json", kConfigBytes);
    write_file(model_dir(i) / "weights.npz", kWeightsBytes);
    // The receipt bytes come from install_receipt_bytes for the same catalog entry, so a fresh
    // install passes both checks.
    write_file(model_dir(i) / "model-install.json", install_receipt_bytes(model(i)));
  }
  // deep adds content hashing to the shallow checks; DirectoryCheckCases shows that a changed byte
  // passes shallow and fails deep.
  std::optional<ModelStoreError::Kind> verify(bool deep, std::size_t i = 0) {
    auto r = verify_model_directory(model_dir(i), model(i), deep);
    if (r) return std::nullopt;
    return r.error().kind;
  }
  fs::path active_path() const { return root_->path() / "models" / "active-model.json"; }

  TempDir tmp_;
  std::optional<storage::StorageRoot> root_;
  Json catalog_doc_;
  ModelCatalog catalog_;
};

// The receipt layout is pinned byte for byte: a two-space indent, keys in the order schema, id,
// revision, files, file entries without their url, and a trailing newline. The free function and
// the member give the same bytes.
TEST_F(StoreTest, InstallReceiptBytesAreExact) {
  const std::string expected =
      "{\n"
      "  \"schema\": \"murlo-model-install/1\",\n"
      "  \"id\": \"small-en\",\n"
      "  \"revision\": \"" + kRevision + "\",\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"role\": \"config\",\n"
      "      \"name\": \"config.json\",\n"
      "      \"bytes\": " + std::to_string(kConfigBytes.size()) + ",\n"
      "      \"sha256\": \"" + sha(kConfigBytes) + "\"\n"
      "    },\n"
      "    {\n"
      "      \"role\": \"weights\",\n"
      "      \"name\": \"weights.npz\",\n"
      "      \"bytes\": " + std::to_string(kWeightsBytes.size()) + ",\n"
      "      \"sha256\": \"" + sha(kWeightsBytes) + "\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(install_receipt_bytes(model()), expected);
  EXPECT_EQ(model().receipt_bytes(), expected);
  EXPECT_EQ(model().relative_path(), fs::path("models/small-en") / kRevision);
  auto files = model().download_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].name, "weights.npz");
  EXPECT_EQ(files[1].bytes, kWeightsBytes.size());
}

TEST_F(StoreTest, InstallActivateAndRefuseRemovalWhileActive) {
  // On a fresh root nothing is active, installed or stored, and each query succeeds with false.
  EXPECT_FALSE(*active_model(*root_, catalog_));
  EXPECT_FALSE(*installed_model(*root_, catalog_));
  EXPECT_FALSE(*model_is_stored(*root_, model()));
  install();
  EXPECT_TRUE(*model_is_stored(*root_, model()));
  EXPECT_FALSE(verify(false));
  EXPECT_FALSE(verify(true));

  // Activation writes a small receipt naming the id and revision with mode 0600, and writing it a
  // second time leaves the same bytes.
  ASSERT_TRUE(activate_model(*root_, model()));
  const std::string active_bytes = "{\n  \"schema\": \"murlo-active-model/1\",\n  \"id\": \"small-en\",\n  \"revision\": \"" +
                                   kRevision + "\"\n}\n";
  EXPECT_EQ(read_file(active_path()), active_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(active_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(activate_model(*root_, model()));  // again: the same bytes
  EXPECT_EQ(read_file(active_path()), active_bytes);

  auto active = active_model(*root_, catalog_);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "small-en");
  auto installed = installed_model(*root_, catalog_);
  ASSERT_TRUE(installed && *installed);
  EXPECT_EQ((*installed)->directory, model_dir());
  EXPECT_EQ((*installed)->receipt, model_dir() / "model-install.json");
  // runtime_models pairs a whisper-transcript- name for each role with that file's catalog digest,
  // in catalog file order.
  auto pairs = (*installed)->runtime_models();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("whisper-transcript-config"), sha(kConfigBytes)));
  EXPECT_EQ(pairs[1], std::make_pair(std::string("whisper-transcript-weights"), sha(kWeightsBytes)));

  // Removing the active model is refused, and its files stay on disk.
  auto refused = remove_inactive_model(*root_, catalog_, "small-en");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ModelStoreError::ActiveModelRemoval);
  EXPECT_EQ(display(refused.error()), "the active model cannot be removed");
  EXPECT_TRUE(fs::exists(model_dir() / "weights.npz"));

  // Another model: not stored gives false; stored and inactive is removed.
  auto absent = remove_inactive_model(*root_, catalog_, "other-en");
  // A model that was never stored gives success with false, not an error.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  install(1);
  auto removed = remove_inactive_model(*root_, catalog_, "other-en");
  ASSERT_TRUE(removed) << display(removed.error());
  EXPECT_TRUE(*removed);
  // Removal deletes the revision directory but leaves the per-id directory in place, now empty.
  EXPECT_FALSE(fs::exists(model_dir(1)));
  EXPECT_TRUE(fs::is_directory(model_dir(1).parent_path()));
  EXPECT_TRUE(fs::is_empty(model_dir(1).parent_path()));

  // An id missing from the catalog is an error, unlike an absent install.
  auto unknown = remove_inactive_model(*root_, catalog_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ModelStoreError::ModelNotInCatalog);

  // Once the other model is active, the first one can go.
  install(1);
  // other-en is installed again because the earlier removal deleted it. Activating it replaces
  // small-en as the active model, which makes small-en removable.
  ASSERT_TRUE(activate_model(*root_, model(1)));
  auto first = remove_inactive_model(*root_, catalog_, "small-en");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
}

// Each case starts from a fresh install, makes one change, and expects a result from both the
// shallow and the deep check. The directory must hold exactly the receipt and the catalog's files
// as regular files, and their sizes must match even in the shallow check. Contents are hashed only
// in the deep check. The receipt must match the catalog entry in everything but file order, parse
// strictly, and fit in kReceiptMaxBytes; trailing white space is allowed.
TEST_F(StoreTest, DirectoryCheckCases) {
  using K = ModelStoreError::Kind;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::optional<K> shallow;
    std::optional<K> deep;
  };
  const std::string receipt = install_receipt_bytes(model());
  // Parses the pristine receipt afresh for each case so that edits do not carry over.
  auto receipt_doc = [&] { return *session_core::json::parse_strict(receipt); };
  std::vector<Case> cases = {
      {"hidden file", [](const fs::path& d) { write_file(d / ".DS_Store", "x"); }, K::InvalidInstalledModel,
       K::InvalidInstalledModel},
      {"subdirectory", [](const fs::path& d) { fs::create_directory(d / "sub"); }, K::InvalidInstalledModel,
       K::InvalidInstalledModel},
      {"missing weights", [](const fs::path& d) { fs::remove(d / "weights.npz"); }, K::InvalidInstalledModel,
       K::InvalidInstalledModel},
      {"missing receipt", [](const fs::path& d) { fs::remove(d / "model-install.json"); }, K::InvalidReceipt,
       K::InvalidReceipt},
      {"one byte short", [](const fs::path& d) { write_file(d / "weights.npz", kWeightsBytes.substr(1)); },
       K::InvalidInstalledModel, K::InvalidInstalledModel},
      {"one byte changed", [](const fs::path& d) { runtime_test::flip_byte(d / "weights.npz", 3); }, std::nullopt,
       K::InvalidInstalledModel},
      {"file is a link to a good copy", [](const fs::path& d) {
         write_file(d.parent_path() / "copy.npz", kWeightsBytes);
         fs::remove(d / "weights.npz");
         fs::create_symlink(d.parent_path() / "copy.npz", d / "weights.npz");
       }, K::InvalidInstalledModel, K::InvalidInstalledModel},
      {"third receipt entry", [&](const fs::path& d) {
         Json doc = receipt_doc();
         // A repeated entry is reported as InvalidInstalledModel, unlike the other receipt edits.
         doc["files"].push_back(doc["files"][0]);
         write_file(d / "model-install.json", json_text(doc));
       }, K::InvalidInstalledModel, K::InvalidInstalledModel},
      {"two config entries", [&](const fs::path& d) {
         Json doc = receipt_doc();
         doc["files"][1] = doc["files"][0];
         write_file(d / "model-install.json", json_text(doc));
       }, K::InvalidReceipt, K::InvalidReceipt},
      {"entries swapped", [&](const fs::path& d) {
         Json doc = receipt_doc();
         std::swap(doc["files"][0], doc["files"][1]);
         write_file(d / "model-install.json", json_text(doc));
       }, std::nullopt, std::nullopt},
      {"weights under config's name", [&](const fs::path& d) {
         Json doc = receipt_doc();
         doc["files"][1]["name"] = "config.json";
         write_file(d / "model-install.json", json_text(doc));
       }, K::InvalidReceipt, K::InvalidReceipt},
      {"receipt bytes differ", [&](const fs::path& d) {
         Json doc = receipt_doc();
         doc["files"][0]["bytes"] = 1;
         write_file(d / "model-install.json", json_text(doc));
       }, K::InvalidReceipt, K::InvalidReceipt},
      {"receipt of another revision", [&](const fs::path& d) {
         Json doc = receipt_doc();
         doc["revision"] = std::string(40, 'f');
         write_file(d / "model-install.json", json_text(doc));
       }, K::InvalidReceipt, K::InvalidReceipt},
      {"receipt padded to 32768", [&](const fs::path& d) {
         write_file(d / "model-install.json", receipt + std::string(kReceiptMaxBytes - receipt.size(), ' '));
       }, std::nullopt, std::nullopt},
      {"receipt of 32769", [&](const fs::path& d) {
         write_file(d / "model-install.json", receipt + std::string(kReceiptMaxBytes + 1 - receipt.size(), ' '));
       }, K::InvalidReceipt, K::InvalidReceipt},
      {"text after the receipt", [&](const fs::path& d) { write_file(d / "model-install.json", receipt + "x"); },
       K::InvalidReceipt, K::InvalidReceipt},
      {"receipt schema", [&](const fs::path& d) {
         Json doc = receipt_doc();
         doc["schema"] = "murlo-model-install/2";
         write_file(d / "model-install.json", json_text(doc));
       }, K::InvalidReceipt, K::InvalidReceipt},
      {"receipt bytes -1", [&](const fs::path& d) {
         Json doc = receipt_doc();
         doc["files"][0]["bytes"] = -1;
         write_file(d / "model-install.json", json_text(doc));
       }, K::InvalidReceipt, K::InvalidReceipt},
  };
  for (const Case& c : cases) {
    // The directory is removed first so that a change such as an added subdirectory cannot leak
    // into the next case.
    fs::remove_all(model_dir());
    install();
    c.change(model_dir());
    EXPECT_EQ(verify(false), c.shallow) << c.name;
    EXPECT_EQ(verify(true), c.deep) << c.name;
  }
  // With the directory gone, even the shallow check fails.
  fs::remove_all(model_dir());
  EXPECT_EQ(verify(false), K::InvalidInstalledModel);
}

// The catalog accepts the upper-case digest and the sizes still match, so the shallow check
// passes. The deep check fails, and activation refuses without writing an active receipt.
TEST_F(StoreTest, UpperCaseCatalogDigestPassesShallowAndFailsDeep) {
  std::string digest = catalog_doc_["models"][0]["files"][1]["sha256"];
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  catalog_doc_["models"][0]["files"][1]["sha256"] = digest;
  reload();
  install();
  EXPECT_EQ(verify(false), std::nullopt);
  EXPECT_EQ(verify(true), ModelStoreError::InvalidInstalledModel);
  auto activated = activate_model(*root_, model());
  ASSERT_FALSE(activated);
  EXPECT_FALSE(fs::exists(active_path()));
}

// A failed activation of another model leaves the current receipt byte for byte.
TEST_F(StoreTest, FailedActivationLeavesTheActiveReceipt) {
  install();
  ASSERT_TRUE(activate_model(*root_, model()));
  const std::string before = read_file(active_path());
  install(1);
  runtime_test::flip_byte(model_dir(1) / "config.json");
  auto r = activate_model(*root_, model(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelStoreError::InvalidInstalledModel);
  EXPECT_EQ(read_file(active_path()), before);
  // The active model's directory deleted by hand.
  fs::remove_all(model_dir());
  // Once the active model's directory is gone, installed_model reports an error rather than no
  // model.
  auto installed = installed_model(*root_, catalog_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, ModelStoreError::InvalidInstalledModel);
}

TEST_F(StoreTest, DamagedActiveReceipts) {
  using K = ModelStoreError::Kind;
  auto active_kind = [&] {
    auto r = active_model(*root_, catalog_);
    return r ? std::optional<K>() : std::optional<K>(r.error().kind);
  };
  // A directory at the receipt path counts as a damaged receipt.
  fs::create_directory(active_path());
  EXPECT_EQ(active_kind(), K::InvalidReceipt);
  fs::remove(active_path());

  // The revision differs from kRevision only in letter case. It is reported as InvalidReceipt, not
  // as a model missing from the catalog.
  write_file(active_path(), "{\"schema\":\"murlo-active-model/1\",\"id\":\"small-en\",\"revision\":\"" +
                                std::string("0123456789ABCDEF0123456789abcdef01234567") + "\"}");
  EXPECT_EQ(active_kind(), K::InvalidReceipt);
  install();
  // Removing a different model is blocked while the active receipt cannot be read.
  auto blocked = remove_inactive_model(*root_, catalog_, "other-en");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, K::InvalidReceipt);

  // A well-formed receipt naming an id absent from the catalog gives ModelNotInCatalog.
  write_file(active_path(), "{\"schema\":\"murlo-active-model/1\",\"id\":\"gone\",\"revision\":\"" + kRevision + "\"}");
  EXPECT_EQ(active_kind(), K::ModelNotInCatalog);

  fs::remove(active_path());
  write_file(tmp_ / "elsewhere.json", "{}");
  // A symlink at the receipt path is refused with an Io error, carrying the storage layer's
  // message.
  fs::create_symlink(tmp_ / "elsewhere.json", active_path());
  auto linked = active_model(*root_, catalog_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, K::Io);
  EXPECT_EQ(display(linked.error()), "application data path is a symlink");
}

TEST_F(StoreTest, StoredQueriesAndNoteModels) {
  // A regular file where the model directory belongs.
  fs::create_directories(model_dir().parent_path());
  // A regular file at the model path is an error for both the stored query and removal.
  write_file(model_dir(), "not a directory");
  auto stored = model_is_stored(*root_, model());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, ModelStoreError::InvalidInstalledModel);
  auto removal = remove_inactive_model(*root_, catalog_, "small-en");
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().kind, ModelStoreError::InvalidInstalledModel);
  fs::remove(model_dir());
  // A directory that would fail the checks still counts as stored.
  fs::create_directories(model_dir());
  // Stored only means the directory exists; verification is separate.
  EXPECT_TRUE(*model_is_stored(*root_, model()));

  EXPECT_EQ(note_model_relative_path("notes", kRevision), fs::path("models/note.d/notes") / kRevision);
  const fs::path note_active = root_->path() / "models" / "active-note-model.json";
  // Deactivating with no note receipt succeeds. A directory at that path is refused, while a
  // regular file is removed whatever it holds.
  EXPECT_TRUE(deactivate_note_model(*root_));
  fs::create_directory(note_active);
  auto refused = deactivate_note_model(*root_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ModelStoreError::InvalidReceipt);
  fs::remove(note_active);
  write_file(note_active, "anything at all");
  EXPECT_TRUE(deactivate_note_model(*root_));
  EXPECT_FALSE(fs::exists(note_active));

  // A stored note model: checked by name, removable once inactive.
  catalog_doc_["note_models"] = Json::array(
      {note_model("notes", {catalog_file("config", "config.json", "c"), catalog_file("weights", "model.safetensors", "w")})});
  reload();
  const NoteModel& note = catalog_.note_models.at(0);
  const fs::path note_dir = root_->path() / note_model_relative_path(note.id, note.revision);
  fs::create_directories(note_dir);
  write_file(note_dir / "config.json", "c");
  write_file(note_dir / "model.safetensors", "w");
  // Weights are listed before config and the deep check still passes, so receipt entry order is
  // free for note models too.
  Json receipt = Json{{"schema", "murlo-note-model-install/1"}, {"id", "notes"}, {"revision", kRevision},
                      {"files", Json::array({Json{{"role", "weights"}, {"name", "model.safetensors"}, {"bytes", 1}, {"sha256", sha("w")}},
                                             Json{{"role", "config"}, {"name", "config.json"}, {"bytes", 1}, {"sha256", sha("c")}}})}};
  write_file(note_dir / "model-install.json", json_text(receipt));
  EXPECT_TRUE(verify_note_model_directory(note_dir, note, true));
  // With the weights entry relabelled as tokenizer, even the shallow check reports InvalidReceipt.
  receipt["files"][0]["role"] = "tokenizer";
  write_file(note_dir / "model-install.json", json_text(receipt));
  auto wrong_role = verify_note_model_directory(note_dir, note, false);
  ASSERT_FALSE(wrong_role);
  EXPECT_EQ(wrong_role.error().kind, ModelStoreError::InvalidReceipt);

  // The note activation is written by hand in the active-note-model format.
  write_file(note_active, "{\"schema\":\"murlo-active-note-model/1\",\"id\":\"notes\",\"revision\":\"" + kRevision + "\"}");
  auto active = active_note_model(*root_, catalog_);
  ASSERT_TRUE(active && *active);
  auto blocked = remove_inactive_note_model(*root_, catalog_, "notes");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ModelStoreError::ActiveModelRemoval);
  // After deactivation the note model is still stored and can now be removed.
  ASSERT_TRUE(deactivate_note_model(*root_));
  EXPECT_TRUE(*note_model_is_stored(*root_, note));
  auto removed = remove_inactive_note_model(*root_, catalog_, "notes");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*note_model_is_stored(*root_, note));
}

// runtime_models follows the order of model.files, not a fixed role order, and returns the digest
// text as given.
TEST(RuntimeModels, FollowCatalogOrder) {
  InstalledTranscriptModel installed;
  installed.model.files = {{TranscriptModelFileRole::Weights, "weights.npz", "u", 1, "W"},
                           {TranscriptModelFileRole::Config, "config.json", "u", 1, "C"}};
  auto pairs = installed.runtime_models();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "whisper-transcript-weights");
  EXPECT_EQ(pairs[0].second, "W");
  EXPECT_EQ(pairs[1].first, "whisper-transcript-config");
}

}  // namespace

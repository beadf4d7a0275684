// A packaged note runtime in a temporary directory: the resource directory
// with its two "note-runtime/1" manifests and the files they name, a catalog
// note model whose runtime files equal the generate manifest's models, and an
// installed copy of that model under a storage root.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "digest.hpp"
#include "json.hpp"
#include "model_store.hpp"
#include "note_runtime.hpp"
#include "storage.hpp"
#include "temp_dir.hpp"

namespace note_package_test {

namespace fs = std::filesystem;
namespace npp = session_core::note_projector_process;
namespace model_store = session_core::model_store;
using session_core::json::Json;

inline const std::string kModelRevision = "0123456789abcdef0123456789abcdef01234567";

class NotePackage {
 public:
  NotePackage() {
    make_dir(resources());
    make_dir(storage(), 0700);
  }

  fs::path resources() const { return dir_.path() / "resources"; }
  fs::path storage() const { return dir_.path() / "data"; }
  fs::path project_manifest() const { return resources() / std::string(npp::kProjectManifestName); }
  fs::path generate_manifest() const { return resources() / std::string(npp::kGenerateManifestName); }
  session_core::storage::StorageRoot root() const {
    return session_core::storage::StorageRoot::from_canonical(storage());
  }

  // Writes a file below the resource directory (parents 0755) and names it.
  npp::RuntimeManifestResource put(const std::string& relative, const std::string& bytes, mode_t mode = 0644) {
    const fs::path path = resources() / relative;
    for (fs::path parent = path.parent_path(); parent != resources(); parent = parent.parent_path()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      ::chmod(parent.c_str(), 0755);
    }
    ::unlink(path.c_str());
    test_support::write_file(path, bytes, mode);
    // The returned pair is the relative name and the lowercase sha256 of exactly the bytes
    // written, the form in which the manifests pin their files.
    return {relative, session_core::digest::sha256_hex(bytes)};
  }
  // The default of 0755 suits executables such as the interpreter copy; the bytes are read whole
  // and go through put, so the copy gets its own digest and a new file.
  npp::RuntimeManifestResource copy(const std::string& relative, const fs::path& source, mode_t mode = 0755) {
    return put(relative, test_support::read_file(source), mode);
  }

  // The two manifests over the given runtime, bridge and validator, with a
  // generator placeholder and the catalog model's runtime files.
  void write_manifests(const npp::RuntimeManifestResource& runtime, const npp::RuntimeManifestResource& bridge,
                       const npp::RuntimeManifestResource& validator) {
    // These are kept so project_text and generate_text can rebuild the same manifest text later
    // without the caller passing the resources again.
    runtime_ = runtime;
    bridge_ = bridge;
    validator_ = validator;
    // The placeholder is rewritten on every call, but only the generate manifest names it; the
    // project manifest passes no generator and no models.
    generator_ = put("note/generator.placeholder", "generation is retired\n");
    put(std::string(npp::kProjectManifestName), project_text());
    put(std::string(npp::kGenerateManifestName), generate_text());
  }
  std::string project_text() const { return npp::canonical_manifest("project", runtime_, bridge_, validator_, {}, {}); }
  std::string generate_text() const {
    std::vector<npp::RuntimeManifestModel> models;
    // The generate manifest's models come from the default catalog model (weights "w1"), so they
    // agree with catalog() and with what install_note_model writes.
    for (const auto& [id, sha] : npp::note_runtime_models(note_model().files)) models.push_back({id, sha});
    return npp::canonical_manifest("generate", runtime_, bridge_, validator_, generator_, models);
  }

  // A catalog note model of two weights shards with their index and a config.
  model_store::NoteModel note_model(const std::string& weights_bytes = "w1") const {
    model_store::NoteModel model;
    model.id = "notes-small";
    model.revision = kModelRevision;
    model.title = "Notes";
    model.detail = "A note model.";
    using R = model_store::NoteModelFileRole;
    // Each file adds its size to download_bytes. With the defaults, "c", "w1", "w2" and "i" give 1
    // + 2 + 2 + 1 = 6 bytes.
    auto file = [&](R role, std::string name, const std::string& bytes) {
      model.download_bytes += bytes.size();
      return model_store::NoteModelFile{role, name, "https://models.example/notes-small/" + kModelRevision + "/" + name,
                                        bytes.size(), session_core::digest::sha256_hex(bytes)};
    };
    // The order here matters: install_note_model pairs these files by index with its own list of
    // contents.
    model.files = {file(R::Config, "config.json", "c"), file(R::Weights, "model-00001-of-00002.safetensors", weights_bytes),
                   file(R::Weights, "model-00002-of-00002.safetensors", "w2"),
                   file(R::WeightsIndex, "model.safetensors.index.json", "i")};
    // The installed size is set equal to the download size, 6 bytes with the defaults.
    model.installed_bytes = model.download_bytes;
    return model;
  }
  model_store::ModelCatalog catalog() const {
    model_store::ModelCatalog catalog;
    catalog.schema = "murlo-model-catalog/1";
    catalog.note_models = {note_model()};
    return catalog;
  }
  // The note model as a "note_models" entry of model-catalog.json.
  Json note_model_json() const {
    // The JSON keys mirror the NoteModel fields in a fixed order, with the role written through
    // role_text, so this entry describes the same model as catalog().
    const model_store::NoteModel model = note_model();
    Json files = Json::array();
    for (const auto& f : model.files) {
      files.push_back(Json{{"role", std::string(model_store::role_text(f.role))}, {"name", f.name}, {"url", f.url},
                           {"bytes", f.bytes}, {"sha256", f.sha256}});
    }
    return Json{{"id", model.id}, {"revision", model.revision}, {"title", model.title}, {"detail", model.detail},
                {"downloadBytes", model.download_bytes}, {"installedBytes", model.installed_bytes}, {"files", files}};
  }

  // The catalog model as an earlier version would have left it installed.
  void install_note_model() { install_note_model(storage()); }
  void install_note_model(const fs::path& storage_root) {
    const model_store::NoteModel model = note_model();
    // The model directory sits below the given root at the path the model store derives from id
    // and revision, so it matches wherever the store looks for kModelRevision.
    const fs::path dir = storage_root / model_store::note_model_relative_path(model.id, model.revision);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Every directory from the model directory up to, but not including, the storage root is set
    // to 0700; the root keeps whatever mode it already has.
    for (fs::path p = dir; p != storage_root; p = p.parent_path()) ::chmod(p.c_str(), 0700);
    Json files = Json::array();
    // These contents follow the order of note_model().files and match its default weights, so each
    // written file has the size and digest recorded in the catalog.
    const std::vector<std::string> contents = {"c", "w1", "w2", "i"};
    for (std::size_t i = 0; i < model.files.size(); ++i) {
      test_support::write_file(dir / model.files[i].name, contents[i]);
      // Unlike the catalog JSON, receipt entries have no url, only role, name, size and digest.
      files.push_back(Json{{"role", std::string(model_store::role_text(model.files[i].role))},
                           {"name", model.files[i].name},
                           {"bytes", model.files[i].bytes},
                           {"sha256", model.files[i].sha256}});
    }
    Json receipt = Json{{"schema", "murlo-note-model-install/1"}, {"id", model.id}, {"revision", model.revision},
                        {"files", files}};
    test_support::write_file(dir / "model-install.json", *session_core::json::write_pretty(receipt));
  }

  // Errors from creating the directories are ignored, and only the last path component is given
  // the mode; any parents created on the way keep the default mode.
  static void make_dir(const fs::path& path, mode_t mode = 0755) {
    std::error_code ec;
    fs::create_directories(path, ec);
    ::chmod(path.c_str(), mode);
  }

 private:
  // Every path the fixture hands out lies below this temporary directory.
  test_support::TempDir dir_{"murlo-note-pkg"};
  // These stay default-constructed until write_manifests runs, so project_text and generate_text
  // depend on it having been called first.
  npp::RuntimeManifestResource runtime_, bridge_, validator_, generator_;
};

}  // namespace note_package_test

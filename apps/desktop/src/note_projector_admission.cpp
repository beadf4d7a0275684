/*
 * Decides whether the process note projector may run and builds it when it may. The path-based
 * overload takes the project and generate manifests from the resource directory and asks the
 * admission check with the storage root and a catalog source. On success it builds the projector
 * with a pinned-executable verifier over the install and resource directories and sends its trace
 * lines to note_trace. The state-based overload draws these inputs from a copy of the storage
 * context.
 */
#include "note_projector_admission.hpp"

#include "app_state.hpp"
#include "model_settings.hpp"
#include "note_projector_process.hpp"
#include "note_trace.hpp"
#include "runtime.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace npp = session_core::note_projector_process;

std::shared_ptr<const session_core::note_projection::NoteProjector> admit_note_projector(
    const session_core::storage::StorageRoot& root, const npp::CatalogSource& catalog, const fs::path& resource_dir,
    const fs::path& install_dir) {
  const fs::path project = resource_dir / std::string(npp::kProjectManifestName);
  const fs::path generate = resource_dir / std::string(npp::kGenerateManifestName);
  // A refusal yields null, and no reason is kept.
  if (!npp::note_projector_admissible(root, catalog, project, generate)) return nullptr;
  auto verifier = std::make_shared<const npp::PinnedExecutableVerifier>(install_dir, resource_dir);
  return std::make_shared<const npp::ProcessNoteProjector>(root.path(), project, std::move(verifier),
                                                           [](std::string_view line) { note_trace(line); });
}

std::shared_ptr<const session_core::note_projection::NoteProjector> admit_note_projector(ApplicationState& state) {
  std::optional<StorageContext> context;
  // The context is copied while the slot is locked; an empty slot gives null.
  if (auto slot = state.storage_context->lock(); slot && **slot) context = (**slot)->clone();
  if (!context) return nullptr;
  const fs::path manifest_path = context->runtime_manifest_path;
  // The catalog is a callable that holds the manifest path by copy and loads and verifies the
  // manifest each time it runs. Any failure, or a build without downloadable note models, gives
  // nullopt.
  auto catalog = [manifest_path]() -> std::optional<session_core::model_store::ModelCatalog> {
    auto manifest = session_core::runtime::RuntimeManifest::load_and_verify(manifest_path);
    if (!manifest) return std::nullopt;
    auto catalog = verified_model_catalog(manifest_path, *manifest);
    if (!catalog || !*catalog) return std::nullopt;
    return std::move(**catalog);
  };
  // Installed, the programs sit beside their resource directory.
  const fs::path install_dir =
      state.note_install_dir.empty() ? context->resource_dir.lexically_normal().parent_path() : state.note_install_dir;
  return admit_note_projector(session_core::storage::StorageRoot::from_canonical(context->storage_root), catalog,
                              context->resource_dir, install_dir);
}

}  // namespace desktop

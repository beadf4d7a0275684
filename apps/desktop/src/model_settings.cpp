/*
 * Loads the signed model catalog that a runtime manifest pins and turns the catalog's speech
 * models into model-setup options. `verified_model_catalog` gives an empty optional when the
 * manifest names no catalog. Otherwise it resolves the catalog's path, lower-cases the pinned
 * digest and hands both to the model store's load-and-verify, turning each failure into text. The
 * option builders only copy fields.
 */
#include "model_settings.hpp"

#include <algorithm>
#include <cctype>

namespace desktop {

namespace model_store = session_core::model_store;
namespace runtime = session_core::runtime;

std::expected<std::optional<model_store::ModelCatalog>, std::string> verified_model_catalog(
    const std::filesystem::path& runtime_manifest_path, const runtime::RuntimeManifest& manifest) {
  if (!manifest.model_catalog) return std::optional<model_store::ModelCatalog>{};
  auto path = runtime::RuntimeManifest::model_catalog_path(manifest, runtime_manifest_path);
  if (!path) return std::unexpected(std::string(kCatalogPathUnavailable));
  // The manifest may spell a digest in either case; the catalog check compares
  // with the lower-case form.
  std::string digest = manifest.model_catalog->sha256;
  // The cast to unsigned char keeps `std::tolower` defined for bytes above 127; "AB12" becomes
  // "ab12", and a digest already in lower case is unchanged.
  std::ranges::transform(digest, digest.begin(), [](unsigned char c) { return std::tolower(c); });
  // Any failure of loading or verifying comes back as the model store's own display text, not a
  // fixed message.
  auto catalog = model_store::ModelCatalog::load_and_verify(*path, digest);
  if (!catalog) return std::unexpected(model_store::display(catalog.error()));
  return std::optional<model_store::ModelCatalog>(std::move(*catalog));
}

ModelSetupOption model_setup_option(const model_store::TranscriptModel& model) {
  // Fields are copied in the order id, title, detail, download size, installed size, which must
  // match the member order of `ModelSetupOption`.
  return ModelSetupOption{model.id, model.title, model.detail, model.download_bytes, model.installed_bytes};
}

std::vector<ModelSetupOption> model_setup_options(const std::vector<model_store::TranscriptModel>& models) {
  std::vector<ModelSetupOption> out;
  out.reserve(models.size());
  for (const auto& model : models) out.push_back(model_setup_option(model));
  return out;
}

}  // namespace desktop

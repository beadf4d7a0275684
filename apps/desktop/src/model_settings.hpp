// The signed model catalog as the runtime manifest pins it, and the speech
// models it lists as the model setup shows them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model_store.hpp"
#include "runtime.hpp"
#include "settings_snapshots.hpp"

namespace desktop {

inline constexpr std::string_view kCatalogPathUnavailable = "the signed model catalog path is unavailable";

// None for a manifest without a `model_catalog` entry; otherwise the catalog
// next to the manifest, verified against the entry's digest, or the model
// store's text.
std::expected<std::optional<session_core::model_store::ModelCatalog>, std::string> verified_model_catalog(
    const std::filesystem::path& runtime_manifest_path, const session_core::runtime::RuntimeManifest& manifest);

// One catalog speech model as a model-setup option.
ModelSetupOption model_setup_option(const session_core::model_store::TranscriptModel& model);
// Every catalog speech model, in catalog order.
std::vector<ModelSetupOption> model_setup_options(const std::vector<session_core::model_store::TranscriptModel>& models);

}  // namespace desktop

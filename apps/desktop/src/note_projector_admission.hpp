// Admitting the note projector for the library: the packaged note runtime,
// the verified model catalog and the installed note model decide whether the
// process projector may run. The desktop layer keeps an admitted projector
// until the next start-up and tries again after a refusal.
#pragma once

#include <filesystem>
#include <memory>

#include "note_projection.hpp"
#include "note_runtime.hpp"
#include "storage.hpp"

namespace desktop {

class ApplicationState;

// The process projector over `resource_dir`'s note runtime manifests, or
// nothing (no reason is kept). The interpreter admission expects this program
// to run from `install_dir`, the directory the resource directory sits in
// when the application is installed.
std::shared_ptr<const session_core::note_projection::NoteProjector> admit_note_projector(
    const session_core::storage::StorageRoot& root, const session_core::note_projector_process::CatalogSource& catalog,
    const std::filesystem::path& resource_dir, const std::filesystem::path& install_dir);

// The same from the application's storage context: its storage root, its
// resource directory, and the catalog its runtime manifest pins.
std::shared_ptr<const session_core::note_projection::NoteProjector> admit_note_projector(ApplicationState& state);

}  // namespace desktop

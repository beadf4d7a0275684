// The first-run marker: once the first-run sheet was dismissed, the empty file
// `first-run-seen.flag` in the storage root keeps it from showing again.
#pragma once

#include <filesystem>

namespace desktop::onboarding {

inline constexpr const char* kFirstRunMarker = "first-run-seen.flag";

// Creates (or empties) the marker as a private file; a symbolic link anywhere
// on the way is refused. Any failure is ignored.
void mark_seen(const std::filesystem::path& storage_root);

}  // namespace desktop::onboarding

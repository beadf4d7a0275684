/*
 * Adapts library/metadata.json to the organisation port, with each call going straight to
 * library_metadata. The class holds no state, so every call reads or changes the file as it is at
 * that moment.
 */
#include "library_organization_file.hpp"

#include "library_metadata.hpp"

namespace session_core::library_organization {

std::optional<MeetingOrganization> MetadataFileOrganization::meeting_row(const storage::StorageRoot& root,
                                                                         std::string_view meeting_id) {
  const auto state = library_metadata::read_library_metadata(root);
  // Absent and Unavailable states both give no row, just like a loaded file without this meeting,
  // so callers cannot tell these cases apart.
  if (state.kind() != library_metadata::MetadataState::Kind::Loaded || !state.document()) return std::nullopt;
  for (const auto& row : state.document()->meetings) {
    // Validation keeps meetings strictly ascending by id, so the first match is the only one.
    if (row.meeting_id == meeting_id) return MeetingOrganization{row.title, row.folder_id};
  }
  return std::nullopt;
}

bool MetadataFileOrganization::forget_meeting(const storage::StorageRoot& root, std::string_view meeting_id) {
  return library_metadata::forget_meeting(root, meeting_id);
}

bool MetadataFileOrganization::reinstate_meeting_organization(const storage::StorageRoot& root,
                                                              std::string_view meeting_id,
                                                              const std::optional<std::string>& title,
                                                              const std::optional<std::string>& folder_id) {
  return library_metadata::reinstate_meeting_organization(root, meeting_id, title, folder_id);
}

}  // namespace session_core::library_organization

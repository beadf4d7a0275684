// The deletion and Trash operations' view of the library organisation kept in
// library/metadata.json: one meeting's row, forgetting it, putting it back.
#pragma once

#include "library_organization_port.hpp"

namespace session_core::library_organization {

class MetadataFileOrganization final : public LibraryOrganizationPort {
 public:
  // The first row of the meeting when the file is loaded; nothing when it is
  // absent, unavailable or has no row for the meeting.
  std::optional<MeetingOrganization> meeting_row(const storage::StorageRoot& root,
                                                 std::string_view meeting_id) override;
  bool forget_meeting(const storage::StorageRoot& root, std::string_view meeting_id) override;
  bool reinstate_meeting_organization(const storage::StorageRoot& root, std::string_view meeting_id,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& folder_id) override;
};

}  // namespace session_core::library_organization

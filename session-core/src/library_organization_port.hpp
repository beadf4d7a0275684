// What the deletion and Trash operations need from the library organisation
// (the per-meeting title and folder kept in library/metadata.json): read one
// meeting's row, forget it, and put it back. The operations call these while
// they hold the library sequence lock, so an implementation must never take
// that lock itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage.hpp"

namespace session_core::library_organization {

// One meeting's organisation row as the library keeps it.
struct MeetingOrganization {
  std::optional<std::string> title;
  std::optional<std::string> folder_id;
  friend bool operator==(const MeetingOrganization&, const MeetingOrganization&) = default;
};

class LibraryOrganizationPort {
 public:
  virtual ~LibraryOrganizationPort() = default;
  // The first row of `meeting_id` when the organisation is readable and holds
  // one; nothing when it is absent, unreadable or has no row for the meeting.
  virtual std::optional<MeetingOrganization> meeting_row(const storage::StorageRoot& root,
                                                         std::string_view meeting_id) = 0;
  // Removes every row of the meeting. True when it failed; an absent or
  // unreadable organisation is left alone and counts as success.
  virtual bool forget_meeting(const storage::StorageRoot& root, std::string_view meeting_id) = 0;
  // Puts a restored meeting's title and folder back. True when it failed.
  virtual bool reinstate_meeting_organization(const storage::StorageRoot& root, std::string_view meeting_id,
                                              const std::optional<std::string>& title,
                                              const std::optional<std::string>& folder_id) = 0;
};

}  // namespace session_core::library_organization

// The start-up reconciliations of interrupted deletions and Trash operations:
// the default steps of RuntimeServices, run in the order start-up calls them
// (meeting deletions, the Trash, transcript deletions) before the recovery scan.
#include "library_organization_file.hpp"
#include "meeting_deletion.hpp"
#include "meeting_trash.hpp"
#include "startup.hpp"
#include "startup_storage.hpp"
#include "transcript_deletion.hpp"

namespace desktop {

// The function-local static is built once, on the first call, and every later call returns that
// same shared instance, so all three reconciliations work through one organization object.
std::shared_ptr<session_core::library_organization::LibraryOrganizationPort> RuntimeServices::library_organization() {
  static const auto file = std::make_shared<session_core::library_organization::MetadataFileOrganization>();
  return file;
}

std::expected<void, std::string> RuntimeServices::reconcile_pending_meeting_deletions(
    const session_core::storage::StorageRoot& root,
    session_core::meeting_coordination::MeetingStorageCoordination& coordination) {
  auto organization = library_organization();
  // The organization is taken fresh from library_organization() on each call, so an override of
  // that method also changes which port these reconciliations use.
  auto done = session_core::meeting_deletion::reconcile_pending_meeting_deletions(root, coordination, *organization);
  // A failure is turned into its display text here, so callers only ever get a string and never
  // the deletion module's error type.
  if (!done) return std::unexpected(session_core::meeting_deletion::display(done.error()));
  return {};
}

std::expected<void, std::string> RuntimeServices::reconcile_pending_trash(
    const session_core::storage::StorageRoot& root,
    session_core::meeting_coordination::MeetingStorageCoordination& coordination, std::uint64_t now_epoch_seconds) {
  auto organization = library_organization();
  // now_epoch_seconds is passed through unchanged; this step is the only one of the three that
  // needs the current time.
  auto done = session_core::meeting_trash::reconcile_pending_trash(root, coordination, *organization, now_epoch_seconds);
  if (!done) return std::unexpected(session_core::meeting_trash::display(done.error()));
  return {};
}

std::expected<void, std::string> RuntimeServices::reconcile_pending_transcript_deletions(
    const session_core::storage::StorageRoot& root,
    session_core::meeting_coordination::MeetingStorageCoordination& coordination) {
  // Unlike the other two steps, this one takes no organization port and returns the storage
  // module's result directly.
  return session_core::startup_storage::reconcile_transcript_deletions(root, coordination);
}

}  // namespace desktop

/*
 * Builds the reply of `preview_list_trash` from the Trash entries listed under a preview clone of
 * the storage root, labelling each entry by its title or, when it has none, by the start of its
 * meeting id. A missing state, a missing root or a failed listing each return the "unavailable"
 * reply with an empty list.
 */
#include "trash_commands.hpp"

#include <utf8proc.h>

#include "app_state.hpp"
#include "meeting_trash.hpp"
#include "storage.hpp"

namespace desktop {

std::string untitled_trash_label(std::string_view meeting_id) {
  std::string label = "Meeting \xC2\xB7 ";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(meeting_id.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(meeting_id.size());
  // The loop counts scalar values, not bytes: each turn copies one whole UTF-8 sequence, so
  // "abcdef0123" gives "abcdef01", and an id of fewer than eight scalars is copied whole.
  for (int taken = 0; taken < 8 && left > 0; ++taken) {
    utf8proc_int32_t scalar = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, left, &scalar);
    // Receipt ids are read as JSON text, so this never happens; stop rather
    // than cut a sequence.
    if (used <= 0) break;
    label.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(used));
    p += used;
    left -= used;
  }
  return label;
}

HandlerResult preview_list_trash_command(const Injected& injected, const NoArgs&) {
  Json reply = Json::object();
  // The reply starts as "unavailable" with no entries so that every early return already has that
  // shape; "ok" is set only after all rows are appended.
  reply["state"] = "unavailable";
  reply["entries"] = Json::array();
  if (injected.state == nullptr) return reply;
  const auto root = preview_storage_clone(*injected.state);
  if (!root) return reply;
  auto listed = session_core::meeting_trash::list_trash_entries(session_core::storage::StorageRoot::from_canonical(*root));
  if (!listed) return reply;
  for (const auto& entry : *listed) {
    Json row = Json::object();
    row["meetingId"] = entry.meeting_id;
    // The fallback applies only when the title is absent; a present but empty title is shown as it
    // is.
    row["label"] = entry.title ? *entry.title : untitled_trash_label(entry.meeting_id);
    row["deletedAtEpochSeconds"] = entry.deleted_at_epoch_seconds;
    row["purgeAfterEpochSeconds"] = entry.purge_after_epoch_seconds;
    reply["entries"].push_back(std::move(row));
  }
  reply["state"] = "ok";
  return reply;
}

}  // namespace desktop

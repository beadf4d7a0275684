/*
 * Implements the meeting lock commands and the token checks that other commands call. Each command
 * resolves a row handle through look_up while it holds the command lock. Unlock and authorize
 * release that lock before asking the device owner and take it again only to write or mint.
 * Locking writes the lock, revokes every outstanding action token and drops the library reader.
 * LibraryReader::with_locked_meeting supplies a handle's meeting id, directory and lock state.
 */
#include "meeting_locks.hpp"

#include "app_state.hpp"
#include "library_commands.hpp"
#include "library_reader.hpp"
#include "operator_confirmation.hpp"
#include "side_documents.hpp"
#include "writer_lock.hpp"

namespace desktop {

namespace fs = std::filesystem;
using error_codes::CommandError;
using library_reader::LockedMeeting;

namespace {

constexpr std::string_view kLibraryUnavailableCode = "meeting-library-unavailable";
constexpr std::string_view kLibraryUnavailable =
    "The local meeting library is unavailable. Reopen the app and try again.";
constexpr std::string_view kViewStaleCode = "view-stale";
constexpr std::string_view kCannotConfirmAction = "That action cannot be confirmed.";
constexpr std::string_view kNotLocked = "This meeting is not locked.";
constexpr std::string_view kDeclined = "Murlo could not confirm it's you. This meeting stays locked.";
constexpr std::string_view kUnavailable =
    "This Mac cannot confirm it's you (no Touch ID or password available). The lock stays on.";

HandlerResult library_unavailable() { return refuse(CommandError::coded(kLibraryUnavailableCode, kLibraryUnavailable)); }
HandlerResult view_stale() { return refuse(CommandError::coded(kViewStaleCode, library_reader::kStaleMessage)); }

Json lock_reply(std::string_view state, const meeting_lock::MeetingLock& lock, std::string_view message) {
  Json out = Json::object();
  out["state"] = state;
  out["lock"] = lock.to_json();
  out["message"] = message;
  return out;
}

Json authorization_reply(std::string_view state, const std::optional<std::string>& token, std::string_view message) {
  Json out = Json::object();
  out["state"] = state;
  // A missing token is sent as JSON null, so every authorization reply carries the same three
  // keys.
  out["token"] = token ? Json(*token) : Json(nullptr);
  out["message"] = message;
  return out;
}

// The row handle's meeting with its lock, looked up under the library
// sequence lock and the reader mutex, both released on return. The handle
// stays usable.
std::optional<LockedMeeting> look_up(ApplicationState& state, const std::string& handle) {
  // Each step can fail and yield none: no coordination, a sequence lock not taken, or a poisoned
  // or empty reader slot. The callers report none as a stale view.
  auto coordination = state.meeting_storage_coordination();
  if (!coordination) return std::nullopt;
  auto sequence = (*coordination)->lock_sequence();
  if (!sequence) return std::nullopt;
  auto slot = state.library_reader.lock();
  if (!slot || !**slot) return std::nullopt;
  return (**slot)->with_locked_meeting(handle);
}

// Only these three exact lowercase words map to a kind; any other word, an empty one included, is
// none.
std::optional<LockedActionKind> kind_of(std::string_view word) {
  if (word == "open") return LockedActionKind::Open;
  if (word == "export") return LockedActionKind::Export;
  if (word == "playback") return LockedActionKind::Playback;
  return std::nullopt;
}

ConfirmationOutcome ask_owner(ApplicationState& state, std::string_view reason) {
  // With no confirmer installed the answer is Unavailable, the same as a device that cannot check.
  if (!state.operator_confirmation) return ConfirmationOutcome::Unavailable;
  return state.operator_confirmation->confirm(reason);
}

}  // namespace

std::optional<std::string> consume_locked_action(ApplicationState& state, const std::optional<std::string>& token,
                                                 LockedActionKind kind) {
  auto tokens = state.locked_action_authority.lock();
  // A poisoned token store spends nothing and answers none, as if no token had been given.
  if (!tokens) return std::nullopt;
  return (*tokens)->consume(token, kind);
}

std::optional<std::string> refuse_locked_meeting(const fs::path& root, std::string_view meeting_id,
                                                 const std::optional<std::string>& authorized) {
  // The checks run in order: an unresolvable directory lets the command through, then an unlocked
  // meeting, then a token spent for this same meeting id. A token spent for another meeting still
  // gets the refusal.
  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(root), meeting_id);
  if (!dir) return std::nullopt;
  if (!meeting_lock::read(*dir).locked) return std::nullopt;
  if (authorized && *authorized == meeting_id) return std::nullopt;
  return std::string(kLockedRefusal);
}

HandlerResult lock_meeting_command(const Injected& in, const HandleArgs& args) {
  ApplicationState& state = *in.state;
  auto command = state.command_lock.lock();
  if (!command) return library_unavailable();
  auto found = look_up(state, args.handle);
  if (!found || !found->dir) return view_stale();
  // The lock is written before the tokens are revoked, so a failed write leaves the tokens and the
  // reader as they were.
  if (auto written = meeting_lock::write(*found->dir, true); !written) return refuse(CommandError::from(written.error()));
  // Every outstanding confirmation was given while the meeting was open to
  // read; none of them may outlive the lock.
  if (auto tokens = state.locked_action_authority.lock()) (*tokens)->revoke_all();
  drop_library_reader(state);
  // The reply reads the lock back from disk, so it reports what was actually written.
  return lock_reply("locked", meeting_lock::read(*found->dir), "This meeting is locked on this Mac.");
}

HandlerResult unlock_meeting_command(const Injected& in, const HandleArgs& args) {
  ApplicationState& state = *in.state;
  std::optional<LockedMeeting> found;
  {
    // The command lock is scoped to the lookup, so it is released before the owner is prompted.
    auto command = state.command_lock.lock();
    if (!command) return library_unavailable();
    found = look_up(state, args.handle);
  }
  if (!found || !found->dir) return view_stale();
  const bool unreadable = found->lock.unreadable;
  // An already unlocked meeting is answered without a prompt and keeps the unreadable flag it was
  // read with.
  if (!found->lock.locked) return lock_reply("unlocked", {false, unreadable}, kNotLocked);

  switch (ask_owner(state, kRemoveLockReason)) {
    case ConfirmationOutcome::Declined:
      // Declined and unavailable both report the meeting as still locked and write nothing.
      return lock_reply("declined", {true, unreadable}, kDeclined);
    case ConfirmationOutcome::Unavailable:
      return lock_reply("unavailable", {true, unreadable}, kUnavailable);
    case ConfirmationOutcome::Confirmed:
      break;
  }
  // The handle is not looked up again, so the directory written is the one found before the
  // prompt.
  auto command = state.command_lock.lock();
  if (!command) return library_unavailable();
  // The meeting may have gone to the Trash while the prompt was up. The lock
  // writer refuses a directory without its meeting record and creates none,
  // so such a meeting is never brought back as an empty shell.
  if (auto written = meeting_lock::write(*found->dir, false); !written) {
    return refuse(CommandError::from(written.error()));
  }
  return lock_reply("unlocked", meeting_lock::read(*found->dir), "This meeting is no longer locked.");
}

HandlerResult authorize_locked_action_command(const Injected& in, const HandleActionArgs& args) {
  ApplicationState& state = *in.state;
  // An unknown action word is refused before any lock is taken.
  const auto kind = kind_of(args.action);
  if (!kind) return refuse(CommandError::from(kCannotConfirmAction));
  std::optional<LockedMeeting> found;
  {
    auto command = state.command_lock.lock();
    if (!command) return library_unavailable();
    found = look_up(state, args.handle);
  }
  // Unlike unlock, a meeting returned without a directory is not stale here; it is judged by the
  // lock it came back with.
  if (!found) return authorization_reply("stale", std::nullopt, library_reader::kStaleMessage);
  if (!found->lock.locked) return authorization_reply("not-locked", std::nullopt, kNotLocked);

  switch (ask_owner(state, reason_for(*kind))) {
    case ConfirmationOutcome::Unavailable:
      return authorization_reply("unavailable", std::nullopt, kUnavailable);
    case ConfirmationOutcome::Declined:
      return authorization_reply("declined", std::nullopt, kDeclined);
    case ConfirmationOutcome::Confirmed:
      break;
  }
  auto tokens = state.locked_action_authority.lock();
  if (!tokens) return library_unavailable();
  // Minting replaces any outstanding token of this kind on any meeting, so only the newest
  // authorization of a kind can be spent.
  return authorization_reply("authorized", (*tokens)->mint(found->meeting_id, *kind), "Confirmed on this Mac.");
}

void wire_meeting_lock_commands(CommandHandlers& h) {
  h.lock_meeting = lock_meeting_command;
  h.unlock_meeting = unlock_meeting_command;
  h.authorize_locked_action = authorize_locked_action_command;
}

}  // namespace desktop

namespace desktop::library_reader {

std::optional<LockedMeeting> LibraryReader::with_locked_meeting(const std::string& handle) const {
  // A handle this reader does not hold, a snapshot that fails to open, or a snapshot that is not
  // an opened meeting each give none.
  auto held = open_handles.find(handle);
  if (held == open_handles.end()) return std::nullopt;
  auto opened = projection_.open_snapshot(held->second);
  if (!opened) return std::nullopt;
  const auto* meeting = std::get_if<session_core::library_read::OpenedMeeting>(&*opened);
  if (meeting == nullptr) return std::nullopt;
  LockedMeeting out{meeting->meeting_id, std::nullopt, {}};
  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(root_),
                                                  meeting->meeting_id);
  // When the directory cannot be resolved, the meeting is still returned, with no dir and the lock
  // it was constructed with.
  if (dir) {
    out.dir = *dir;
    out.lock = meeting_lock::read(*dir);
  }
  return out;
}

}  // namespace desktop::library_reader

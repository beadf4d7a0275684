/*
 * Turns a deletion or restore request from the page into a JSON reply. LibraryReader checks a
 * handle from the current Library view and yields an access record. run_gate puts the common
 * guards in front of that check and always drops the reader afterwards. Each command then hands an
 * authorized meeting id to its manual-delete facade and maps the facade's success flag and index
 * to a state, a sentence and an optional code. Restore skips handles: it checks the Trash listing
 * and then the library's capacity. Every command holds the command lock until it returns.
 */
#include "deletion_commands.hpp"

#include "app_state.hpp"
#include "library_capacity.hpp"
#include "library_commands.hpp"
#include "library_limit.hpp"
#include "library_reader.hpp"
#include "manual_delete_facade.hpp"
#include "meeting_trash.hpp"
#include "retained_audio.hpp"
#include "transcript_deletion.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lr = session_core::library_read;
using library_reader::ActiveIds;
using library_reader::LibraryAudioDeletionAccess;
using library_reader::LibraryAudioRetention;
using library_reader::LibraryReader;
using manual_delete_facade::FacadeAnswer;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;

namespace library_reader {

namespace {

// The refusal for a view that no longer matches the library. It carries no meeting id, so the
// audio command replies without a retention view.
LibraryAudioDeletionAccess stale_deletion() {
  return LibraryAudioDeletionAccess{std::string(kStaleMessage), std::nullopt, "stale", "view-stale"};
}

// Every classification a rule returns goes through here: the meeting id is set and the code is
// left empty.
LibraryAudioDeletionAccess with_meeting(std::string state, std::string_view message, const std::string& meeting_id) {
  return LibraryAudioDeletionAccess{std::string(message), meeting_id, std::move(state), std::nullopt};
}

// The common road of the three deletion authorizations: the current-view
// check, the handle spent with every other handle of the view, the meeting
// opened against the projection; `rule` classifies it.
template <class Rule>
LibraryAudioDeletionAccess authorize_deletion(LibraryReader& reader, std::unordered_map<std::string, LibraryHit>& map,
                                              const std::string& handle, const ActiveIds& active, Rule rule) {
  // A view built against other active meetings is no longer current. Its handles are dropped too,
  // so they cannot be tried again.
  if (!reader.is_current(active)) {
    reader.clear_all_handles();
    return stale_deletion();
  }
  // The hit is copied before clear_all_handles empties the maps, since the iterator would no
  // longer be valid afterwards. One authorization attempt spends every handle of the view,
  // including ones from the other two maps, so repeating the same handle yields "stale".
  std::optional<LibraryHit> hit;
  if (auto found = map.find(handle); found != map.end()) hit = found->second;
  reader.clear_all_handles();
  if (!hit) return stale_deletion();
  // A snapshot that fails to open is stale. So is one that opens as something other than a
  // meeting, which get_if reports as null.
  auto opened = reader.projection().open_snapshot(*hit);
  if (!opened) return stale_deletion();
  const auto* meeting = std::get_if<lr::OpenedMeeting>(&*opened);
  if (meeting == nullptr) return stale_deletion();
  return rule(meeting->meeting_id);
}

}  // namespace

// Any meeting that opens against the projection may be deleted in full. There is no further check
// on its contents.
LibraryAudioDeletionAccess LibraryReader::authorize_meeting_deletion(const std::string& handle,
                                                                     const ActiveIds& active) {
  return authorize_deletion(*this, meeting_deletion_handles, handle, active, [](const std::string& id) {
    return with_meeting("authorized", "The reviewed meeting may be deleted in full.", id);
  });
}

// The transcript counts as present only when the projection row has a transcript digest. Without
// one, a deletion already finished on disk reads as "already-removed", and anything else reads as
// "no-transcript". A null row takes the same path as a row without a digest.
LibraryAudioDeletionAccess LibraryReader::authorize_transcript_deletion(const std::string& handle,
                                                                        const ActiveIds& active) {
  return authorize_deletion(*this, transcript_deletion_handles, handle, active, [this](const std::string& id) {
    const lr::LibraryRow* row = projection_.row(id);
    if (row != nullptr && row->transcript_sha256) {
      return with_meeting("authorized", "The reviewed meeting transcript may be deleted with its generated notes.", id);
    }
    if (transcript_deletion_completed(root_, id)) {
      return with_meeting("already-removed", "This meeting transcript was already deleted.", id);
    }
    return with_meeting("no-transcript", "This meeting has no retained transcript to delete.", id);
  });
}

// The rule maps the meeting's audio-retention state to a classification. Only "retained" is
// authorized. A state outside the four named ones gives "unavailable" with a code and no meeting
// id, so the command replies without a retention view.
LibraryAudioDeletionAccess LibraryReader::authorize_audio_deletion(const std::string& handle, const ActiveIds& active) {
  return authorize_deletion(*this, audio_deletion_handles, handle, active, [this](const std::string& id) {
    const std::string view = read_audio_retention(id).state;
    if (view == "retained") return with_meeting("authorized", "The reviewed meeting recording may be deleted.", id);
    if (view == "not-recorded") {
      return with_meeting("not-recorded", "This meeting has no retained recording to delete.", id);
    }
    if (view == "released") return with_meeting("already-released", "This meeting recording was already deleted.", id);
    if (view == "deleting") return with_meeting("deleting", "This meeting recording is already being deleted.", id);
    return LibraryAudioDeletionAccess{"Recording deletion is unavailable. Reopen Library and try again.", std::nullopt,
                                      "unavailable", "recording-deletion-unavailable"};
  });
}

// Scans the Trash entries under the library root for an exact id match. A listing that fails reads
// the same as an id that is absent: "not-found".
TrashRestoreAccess LibraryReader::authorize_trash_restore(std::string_view meeting_id) const {
  auto listed = session_core::meeting_trash::list_trash_entries(session_core::storage::StorageRoot::from_canonical(root_));
  if (listed) {
    for (const auto& entry : *listed) {
      if (entry.meeting_id == meeting_id) return {"authorized", "This meeting may be restored from Trash."};
    }
  }
  return {"not-found", "This meeting is no longer in Trash."};
}

}  // namespace library_reader

namespace {

// One meeting more than the library can list would make all of them
// unavailable; moving one to the Trash frees a place.
constexpr std::string_view kRestoreLibraryFull =
    "Meetings already holds 100 meetings, the most Murlo can list. Move a meeting to the Trash, then restore this "
    "one.";

// The sentences of one deletion command's own refusals.
struct GateTexts {
  std::string_view unavailable;
  // Only the unavailable refusal carries a code. The other three sentences go out with a null
  // code.
  std::string_view unavailable_code;
  std::string_view setup_recording;
  std::string_view not_ready;
  std::string_view capture_active;
};

// The three sets differ only in the noun they name, so each command's refusals read alike.
constexpr GateTexts kRecordingGate{
    "Recording deletion is unavailable. Reopen Library and try again.", "recording-deletion-unavailable",
    "Finish the setup recording before deleting a recording.",
    "Recording deletion is available after the installation check is ready.",
    "Recording deletion is unavailable while a meeting is active or recovering."};
constexpr GateTexts kTranscriptGate{
    "Transcript deletion is unavailable. Reopen Library and try again.", "transcript-deletion-unavailable",
    "Finish the setup recording before deleting a transcript.",
    "Transcript deletion is available after the installation check is ready.",
    "Transcript deletion is unavailable while a meeting is active or recovering."};
constexpr GateTexts kMeetingGate{
    "Meeting deletion is unavailable. Reopen Library and try again.", "meeting-deletion-unavailable",
    "Finish the setup recording before deleting a meeting.",
    "Meeting deletion is available after the installation check is ready.",
    "Meeting deletion is unavailable while a meeting is active or recovering."};

// Neither helper sets a meeting id. A gate refusal therefore always takes the no-meeting branch of
// the audio command.
LibraryAudioDeletionAccess gate_unavailable(const GateTexts& texts) {
  return {std::string(texts.unavailable), std::nullopt, "unavailable", std::string(texts.unavailable_code)};
}
// The guard refusals ("capture-active", "not-ready") reach the page with a null code.
LibraryAudioDeletionAccess gate_refusal(std::string state, std::string_view message) {
  return {std::string(message), std::nullopt, std::move(state), std::nullopt};
}

using Authorize = LibraryAudioDeletionAccess (LibraryReader::*)(const std::string&, const ActiveIds&);

// The steps every deletion command runs first, with the command lock held by
// the caller: playback stopped, the guards, the authorization against the
// current library, and the reader dropped whatever it said.
LibraryAudioDeletionAccess run_gate(ApplicationState& state, const GateTexts& texts, const std::string& handle,
                                    Authorize authorize, bool needs_root) {
  // Playback owned by the application stops before any guard runs, so it stops even when the
  // request is then refused.
  stop_owned_audio_playback(state);
  // A setup recording in progress is refused before the model is locked. Its sentence differs from
  // the one for an active meeting.
  if (sitting_task_active(state)) return gate_refusal("capture-active", texts.setup_recording);
  {
    // The model lock sits in its own block, so it is released before the storage locks below are
    // taken.
    auto model = state.model.lock();
    if (!model) return gate_unavailable(texts);
    if ((*model)->reducer.startup != StartupState::Ready) return gate_refusal("not-ready", texts.not_ready);
    const CaptureState capture = (*model)->reducer.capture;
    // Only Idle and TranscriptReady let a deletion proceed. Every other capture state counts as a
    // meeting that is active or recovering.
    if (capture != CaptureState::Idle && capture != CaptureState::TranscriptReady) {
      return gate_refusal("capture-active", texts.capture_active);
    }
  }
  // Only recording deletion sets needs_root. It needs a storage root clone before any
  // authorization is tried.
  if (needs_root && !preview_storage_clone(state)) return gate_unavailable(texts);

  LibraryAudioDeletionAccess access;
  {
    // The locks are taken in this order: coordination, sequence, then the reader slot. The active
    // meeting ids are read under the sequence lock, and the current-view check compares against
    // them.
    auto coordination = state.meeting_storage_coordination();
    if (!coordination) return gate_unavailable(texts);
    auto sequence = (*coordination)->lock_sequence();
    if (!sequence) return gate_unavailable(texts);
    auto active = sequence->active_meeting_ids();
    if (!active) return gate_unavailable(texts);
    auto slot = state.library_reader.lock();
    // Both a slot that cannot be locked and a slot holding no reader give "unavailable". In those
    // two cases no handle is spent.
    if (!slot || !**slot) return gate_unavailable(texts);
    // Calls the chosen authorization through the member pointer on the reader held in the slot.
    access = ((**slot).get()->*authorize)(handle, *active);
  }
  {
    // The slot is locked again after the first lock is released, and the reader is reset whatever
    // the result. The page must reopen Library before trying again. If this lock fails, the
    // outcome already computed is discarded and the command reports "unavailable".
    auto slot = state.library_reader.lock();
    if (!slot) return gate_unavailable(texts);
    (*slot)->reset();
  }
  return access;
}

// When there is no code, "code" is written as JSON null rather than left out, so every reply has
// the same three keys.
Json meeting_deletion_reply(std::string_view state, std::string_view message, std::optional<std::string_view> code) {
  Json out = Json::object();
  out["state"] = state;
  out["message"] = message;
  out["code"] = code ? Json(std::string(*code)) : Json(nullptr);
  return out;
}

// Replies straight from an access record, which is used for refusals, stale views and
// non-authorized classifications.
Json meeting_deletion_reply(const LibraryAudioDeletionAccess& access) {
  Json out = Json::object();
  out["state"] = access.state;
  out["message"] = access.message;
  out["code"] = access.code ? Json(*access.code) : Json(nullptr);
  return out;
}

// The audio reply adds "audioRetention": the meeting's retention JSON when a view exists,
// otherwise null.
Json audio_deletion_reply(std::string_view state, const std::optional<LibraryAudioRetention>& view,
                          std::string_view message, const std::optional<std::string>& code) {
  Json out = Json::object();
  out["state"] = state;
  out["audioRetention"] = view ? view->to_json() : Json(nullptr);
  out["message"] = message;
  out["code"] = code ? Json(*code) : Json(nullptr);
  return out;
}

// The meeting's audio-retention view after a release, read under the
// sequence lock; none while the meeting is active or the library cannot be
// reached.
std::optional<LibraryAudioRetention> preview_delete_meeting_audio_for(ApplicationState& state,
                                                                      const std::string& meeting_id) {
  // The active-meeting check runs while the sequence lock is held. The retention view is therefore
  // never read for a meeting that is active at that moment, and in that case the reply carries
  // null.
  const auto root = preview_storage_clone(state);
  if (!root) return std::nullopt;
  auto coordination = state.meeting_storage_coordination();
  if (!coordination) return std::nullopt;
  auto sequence = (*coordination)->lock_sequence();
  if (!sequence) return std::nullopt;
  auto active = sequence->active_meeting_ids();
  if (!active || active->contains(meeting_id)) return std::nullopt;
  return library_reader::read_audio_retention(*root, meeting_id);
}

}  // namespace

// The command lock is held until return, so only one deletion or restore command runs at a time.
// If the lock cannot be taken, the gate is skipped and the reply is "unavailable".
HandlerResult preview_delete_meeting_audio_command(const Injected& in, const HandleArgs& args) {
  ApplicationState& state = *in.state;
  auto command = state.command_lock.lock();
  const LibraryAudioDeletionAccess access = command
                                                ? run_gate(state, kRecordingGate, args.handle,
                                                           &LibraryReader::authorize_audio_deletion, true)
                                                : gate_unavailable(kRecordingGate);
  // When no meeting id is known (stale, unavailable or a guard refusal), the reply has no
  // retention view to show.
  if (!access.meeting_id) return audio_deletion_reply(access.state, std::nullopt, access.message, access.code);
  const std::string& id = *access.meeting_id;
  // A classified but non-authorized meeting, such as "not-recorded" or "released", is replied to
  // with its current retention view and no deletion is attempted.
  if (access.state != "authorized") {
    return audio_deletion_reply(access.state, preview_delete_meeting_audio_for(state, id), access.message,
                                access.code);
  }

  // The confirmation flag is always true here, because recording deletion asks the page for no
  // confirmation.
  const FacadeAnswer answer =
      manual_delete_facade::ManualAudioDeletionFacade::delete_audio(state.storage_coordination, id, true);
  // These defaults are the failure reply. Each branch below overrides only the parts it changes.
  std::string_view reply_state = "unavailable";
  std::string_view message = "Recording deletion could not complete. Reopen Library and try again.";
  std::optional<std::string> code = "recording-deletion-failed";
  if (answer.success) {
    code.reset();
    // On success, index 0 means the deletion was deferred for an active meeting, 1 means released
    // now, and 2 means an interrupted deletion was finished. Any other index counts as already
    // released.
    switch (answer.index) {
      case 0:
        reply_state = "deferred-active";
        message = "Recording deletion was deferred because this meeting is still active.";
        break;
      case 1:
        reply_state = "released";
        message = "The meeting recording was permanently deleted from this Mac.";
        break;
      case 2:
        reply_state = "released";
        message = "The interrupted recording deletion was recovered and completed.";
        break;
      default:
        reply_state = "already-released";
        message = "This meeting recording was already deleted.";
        break;
    }
  } else if (answer.index == 2) {
    reply_state = "action-in-progress";
    message = "Another action for this meeting is in progress. Reopen Library and try again.";
    code = "meeting-action-in-progress";
  }
  // The retention view is read after the facade has run, so the reply shows the state that results
  // from the deletion.
  return audio_deletion_reply(reply_state, preview_delete_meeting_audio_for(state, id), message, code);
}

// Unlike the audio command, this one passes the page's confirmation through. An unconfirmed
// request comes back as failure index 0.
HandlerResult preview_delete_meeting_transcript_command(const Injected& in, const HandleConfirmedArgs& args) {
  ApplicationState& state = *in.state;
  auto command = state.command_lock.lock();
  const LibraryAudioDeletionAccess access =
      command ? run_gate(state, kTranscriptGate, args.handle, &LibraryReader::authorize_transcript_deletion, false)
              : gate_unavailable(kTranscriptGate);
  // Only an authorized access that carries an id reaches the facade. Every other access is replied
  // to as it stands.
  if (access.state != "authorized" || !access.meeting_id) return meeting_deletion_reply(access);

  const FacadeAnswer answer = manual_delete_facade::TranscriptDeletionFacade::delete_transcript(
      state.storage_coordination, *access.meeting_id, args.confirmed);
  // Success indexes follow the same pattern as the audio command: deferred, done now, interrupted
  // work recovered, or already done.
  if (answer.success) {
    switch (answer.index) {
      case 0:
        return meeting_deletion_reply("deferred-active",
                                      "Transcript deletion was deferred because this meeting is still active.",
                                      std::nullopt);
      case 1:
        return meeting_deletion_reply(
            "removed", "The transcript and generated notes were permanently deleted from this Mac.", std::nullopt);
      case 2:
        return meeting_deletion_reply("removed", "The interrupted transcript deletion was recovered and completed.",
                                      std::nullopt);
      default:
        return meeting_deletion_reply("already-removed", "This meeting transcript was already deleted.", std::nullopt);
    }
  }
  // Failure indexes: 0 asks for confirmation, 2 means another action on the meeting is in
  // progress, 3 means no transcript, and 4 means the meeting itself is gone. Everything else is
  // "transcript-deletion-failed".
  switch (answer.index) {
    case 0:
      return meeting_deletion_reply(
          "confirmation-required",
          "Deleting a transcript removes its generated notes permanently. Confirm to continue.", std::nullopt);
    case 2:
      return meeting_deletion_reply("action-in-progress",
                                    "Another action for this meeting is in progress. Reopen Library and try again.",
                                    "meeting-action-in-progress");
    case 3:
      return meeting_deletion_reply("no-transcript", "This meeting has no retained transcript to delete.",
                                    std::nullopt);
    case 4:
      return meeting_deletion_reply("already-removed", "This meeting was already deleted.", std::nullopt);
    default:
      return meeting_deletion_reply("unavailable",
                                    "Transcript deletion could not complete. Reopen Library and try again.",
                                    "transcript-deletion-failed");
  }
}

// Deleting a meeting moves it to the Trash. The current epoch seconds from the application clock
// go to the facade with the confirmation.
HandlerResult preview_delete_meeting_command(const Injected& in, const HandleConfirmedArgs& args) {
  ApplicationState& state = *in.state;
  auto command = state.command_lock.lock();
  const LibraryAudioDeletionAccess access =
      command ? run_gate(state, kMeetingGate, args.handle, &LibraryReader::authorize_meeting_deletion, false)
              : gate_unavailable(kMeetingGate);
  if (access.state != "authorized" || !access.meeting_id) return meeting_deletion_reply(access);

  const FacadeAnswer answer = manual_delete_facade::MeetingTrashFacade::trash_meeting(
      state.storage_coordination, *access.meeting_id, args.confirmed, now_epoch_seconds(state.clock()));
  constexpr std::string_view kCouldNotComplete =
      "Moving this meeting to Trash could not complete. Reopen Library and try again.";
  if (answer.success) {
    switch (answer.index) {
      case 0:
        return meeting_deletion_reply(
            "deferred-active", "Moving this meeting to Trash was deferred because it is still active.", std::nullopt);
      case 1:
        return meeting_deletion_reply("trashed",
                                      "The meeting moved to Trash. It stays recoverable there for 30 days, then Murlo "
                                      "removes it permanently and it cannot be recovered.",
                                      std::nullopt);
      case 2:
        return meeting_deletion_reply("trashed", "The interrupted move to Trash was recovered and completed.",
                                      std::nullopt);
      default:
        return meeting_deletion_reply("already-trashed", "This meeting is already in Trash.", std::nullopt);
    }
  }
  // Failure index 3 means the meeting is already in the Trash. Any other unlisted failure replies
  // "unavailable" with a null code.
  switch (answer.index) {
    case 0:
      return meeting_deletion_reply(
          "confirmation-required",
          "Deleting a meeting moves it to Trash for 30 days, then removes it permanently. Confirm to continue.",
          std::nullopt);
    case 2:
      return meeting_deletion_reply("action-in-progress",
                                    "Another action for this meeting is in progress. Reopen Library and try again.",
                                    "meeting-action-in-progress");
    case 3:
      return meeting_deletion_reply("already-trashed", "This meeting is already in Trash.", std::nullopt);
    default:
      return meeting_deletion_reply("unavailable", kCouldNotComplete, std::nullopt);
  }
}

// Restore replies carry only a state and a message, with no code key.
HandlerResult restore_meeting_from_trash_command(const Injected& in, const TrashMeetingArgs& args) {
  ApplicationState& state = *in.state;
  auto reply = [](std::string_view reply_state, std::string_view message) -> HandlerResult {
    Json out = Json::object();
    out["state"] = reply_state;
    out["message"] = message;
    return out;
  };
  const auto refused = [&] { return reply("unavailable", "Restore is unavailable. Reopen Trash and try again."); };
  // A meetings/ already over the limit lists nothing, so the Trash is no way
  // to free a place there: the sentence names the folder and the numbers.
  const auto library_full = [&](const std::filesystem::path& root) {
    // When meetings/ is already over the limit, the refusal is built from the root and the count
    // held there. Otherwise the fixed sentence about making room applies.
    if (auto held = library_limit::meetings_over_limit(root)) {
      return reply("library-full", library_limit::refusal(root, *held, ", then restore this one."));
    }
    return reply("library-full", kRestoreLibraryFull);
  };

  auto command = state.command_lock.lock();
  // Without the command lock, nothing is checked and the reply is simply "unavailable".
  if (!command) return refused();
  // A recording that was just accepted takes its place before its directory
  // exists; under the command lock no other one can start meanwhile.
  std::set<std::string> arriving{args.meeting_id};
  {
    auto capture = state.capture_task.lock();
    if (!capture) return refused();
    // A recording already accepted counts toward capacity even though its directory may not exist
    // yet.
    if (auto& task = **capture; task) arriving.insert(task->meeting_id);
  }
  library_reader::TrashRestoreAccess access;
  {
    auto coordination = state.meeting_storage_coordination();
    if (!coordination) return refused();
    auto sequence = (*coordination)->lock_sequence();
    if (!sequence) return refused();
    auto active = sequence->active_meeting_ids();
    if (!active) return refused();
    // Meetings that are active under the sequence lock join the arriving set, so places_taken
    // counts them along with the meeting being restored.
    arriving.insert(active->begin(), active->end());
    auto slot = state.library_reader.lock();
    if (!slot) return refused();
    if (!**slot) {
      // No library was listed: one over the limit is why, and reopening
      // Trash would not change that.
      const auto root = preview_storage_clone(state);
      // If the root cannot be cloned, or it is not over the limit, the reply is the plain refusal.
      if (root && library_limit::meetings_over_limit(*root)) return library_full(*root);
      return refused();
    }
    // Restore checks only the Trash listing and spends no view handle.
    access = (**slot)->authorize_trash_restore(args.meeting_id);
  }
  {
    // As in run_gate, the reader is dropped after the check whatever the outcome.
    auto slot = state.library_reader.lock();
    if (!slot) return refused();
    (*slot)->reset();
  }
  // Only an id the Trash lists now reaches the retention core.
  if (access.state != "authorized") return reply(access.state, access.message);
  const auto root = preview_storage_clone(state);
  if (!root) return refused();
  // The capacity check counts places taken plus the arriving set. If the count cannot be made, the
  // check is skipped and the restore goes ahead.
  auto taken = session_core::library_capacity::places_taken(session_core::storage::StorageRoot::from_canonical(*root),
                                                            arriving);
  if (taken && session_core::library_capacity::over_capacity(*taken)) return library_full(*root);

  // Restore needs no confirmation; it gets the meeting id and the current epoch seconds.
  const FacadeAnswer answer = manual_delete_facade::MeetingRestoreFacade::restore_meeting(
      state.storage_coordination, args.meeting_id, now_epoch_seconds(state.clock()));
  constexpr std::string_view kCouldNotComplete = "Restore could not complete. Reopen Trash and try again.";
  // Success index 0 is a plain restore. Any other success index is an interrupted restore that was
  // completed.
  if (answer.success) {
    if (answer.index == 0) return reply("restored", "The meeting was restored from Trash. It is back in Meetings.");
    return reply("restored",
                 "The interrupted restore was recovered and completed. The meeting is back in Meetings.");
  }
  // Failures 1 and 4 both mean the meeting has left the Trash. 2 means its place is already taken,
  // 3 means it is being removed permanently, and 6 means the library is full. Any other index is a
  // generic refusal.
  switch (answer.index) {
    case 1:
    case 4: return reply("not-found", "This meeting is no longer in Trash.");
    case 2:
      return reply("unavailable",
                   "Murlo could not restore this meeting because a meeting already occupies its place. Reopen Trash "
                   "and try again.");
    case 3: return reply("unavailable", "This meeting is being permanently removed and can no longer be restored.");
    case 6: return library_full(*root);
    default: return reply("unavailable", kCouldNotComplete);
  }
}

// Installs the four deletion and restore handlers above and the three retained-audio playback
// handlers into the command table.
void wire_deletion_and_playback_commands(CommandHandlers& h) {
  h.preview_delete_meeting_audio = preview_delete_meeting_audio_command;
  h.preview_delete_meeting_transcript = preview_delete_meeting_transcript_command;
  h.preview_delete_meeting = preview_delete_meeting_command;
  h.restore_meeting_from_trash_command = restore_meeting_from_trash_command;
  h.library_play_retained_audio = library_play_retained_audio_command;
  h.library_stop_retained_audio = library_stop_retained_audio_command;
  h.library_retained_audio_playback_status = library_retained_audio_playback_status_command;
}

}  // namespace desktop

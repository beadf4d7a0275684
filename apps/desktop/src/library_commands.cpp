/*
 * Serves the desktop library commands: a filtered library snapshot, renaming a meeting, and
 * reading or saving the operator note and meeting context. A snapshot comes from the cached
 * LibraryReader in the application state, or from a new reader built under the meeting sequence
 * lock and put back in the cache. A title change that alters anything empties that cache, so the
 * next snapshot is rebuilt. Locks are taken in a fixed order: storage context, then writer
 * coordination, then the sequence lock, then the reader slot. The first two are each released
 * before the next is taken. wire_library_commands puts each handler into the CommandHandlers
 * table.
 */
#include "library_commands.hpp"

#include <sys/stat.h>

#include "app_state.hpp"
#include "library_limit.hpp"
#include "library_reader.hpp"
#include "note_projection.hpp"
#include "note_projector_admission.hpp"
#include "onboarding.hpp"
#include "side_documents.hpp"
#include "writer_lock.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lr = session_core::library_read;
using library_reader::LibraryReader;
using library_reader::LibrarySnapshot;

namespace {

// A regular file, or a symbolic link to one: only existence matters.
bool marker_present(const std::optional<fs::path>& root, std::string_view name) {
  // stat follows links, so a link to a regular file counts as present, while a directory, a broken
  // link or an empty root counts as absent.
  if (!root) return false;
  struct stat st {};
  return ::stat((*root / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Adds two flags to the snapshot JSON. With no storage root, firstRunSheetSeen is true, so the
// first-run sheet is not offered when there is nowhere to keep its marker.
Json snapshot_reply(ApplicationState& state, const LibrarySnapshot& snapshot) {
  Json out = snapshot.to_json();
  out["searchProbeEnabled"] = marker_present(preview_storage_clone(state), kSearchProbeMarker);
  const auto root = preview_storage_clone(state);
  out["firstRunSheetSeen"] = !root || marker_present(root, onboarding::kFirstRunMarker);
  return out;
}

// The reason is a short code. It is recorded as a diagnostic and compared with kCapacityExceeded.
struct Refusal {
  std::string_view reason;
};

// The code the rebuild gives through diagnostic_code when meetings/ holds more than the library
// can list.
constexpr std::string_view kCapacityExceeded = "rebuild-capacity-exceeded";

// The snapshot itself; a Refusal names why the library could not be reached.
std::expected<LibrarySnapshot, Refusal> take_snapshot(ApplicationState& state, const LibrarySnapshotArgs& args,
                                                      bool rebuild) {
  // The root is copied out and the storage-context guard is released at the end of the block,
  // before the coordination lock is taken.
  fs::path root;
  {
    auto context = state.storage_context->lock();
    if (!context) return std::unexpected(Refusal{"storage-lock-poisoned"});
    // A poisoned lock and a context not yet set up give different reasons, so the diagnostic can
    // tell them apart.
    if (!context->operator*().has_value()) return std::unexpected(Refusal{"storage-not-ready"});
    root = (**context)->storage_root;
  }
  std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> coordination;
  {
    auto writer = state.storage_coordination->lock();
    if (!writer) return std::unexpected(Refusal{"writer-lock-poisoned"});
    if (!**writer) return std::unexpected(Refusal{"writer-lock-missing"});
    coordination = (**writer)->coordination();
  }
  // Held until the snapshot is taken: no meeting changes between scan and reply.
  auto sequence = coordination->lock_sequence();
  if (!sequence) return std::unexpected(Refusal{"sequence-lock-poisoned"});
  auto active = sequence->active_meeting_ids();
  if (!active) return std::unexpected(Refusal{"active-meetings-lock-poisoned"});
  // A request with no filter gets a default-constructed one.
  const library_reader::LibraryFilterArgs filter = args.filter.value_or(library_reader::LibraryFilterArgs{});

  std::optional<lr::RescanReads> rescanned;
  {
    using ReaderGuard = RoleMutex<std::shared_ptr<LibraryReader>>::Guard;
    // A poisoned reader lock blocks a plain read. An explicit rebuild clears the poison, because
    // the old reader is reset before anything else reads it.
    auto cached = [&]() -> std::expected<ReaderGuard, Refusal> {
      auto guard = state.library_reader.lock();
      if (guard) return std::move(*guard);
      if (!rebuild) return std::unexpected(Refusal{"cache-lock-poisoned"});
      // Whatever the failed holder left is thrown away below, never used.
      return state.library_reader.lock_clearing_poison();
    }();
    if (!cached) return std::unexpected(cached.error());
    auto& slot = **cached;
    // Worked case, rebuild=false with a cached reader: a "fresh" snapshot returns at once. A
    // "stale" one keeps the reader's rescan reads and falls through to the rebuild. With an empty
    // slot, it rebuilds with no rescan reads.
    if (!rebuild && slot) {
      LibrarySnapshot snapshot = slot->snapshot_filtered(*active, filter);
      if (snapshot.state != "stale") return snapshot;
      // Read just now, under the sequence lock still held.
      rescanned = slot->take_rescan_reads();
    }
    // The slot is emptied before its guard is dropped. If the rebuild below fails, the cache stays
    // empty and the next call rebuilds again.
    slot.reset();
  }

  // The rebuild runs while the sequence lock is still held, so the active meeting ids stay the
  // ones it scanned.
  auto built = LibraryReader::rebuild_with_projector(root, *active, admitted_note_projector(state), std::move(rescanned));
  if (!built) return std::unexpected(Refusal{lr::diagnostic_code(built.error())});
  auto reader = std::make_shared<LibraryReader>(std::move(*built));
  LibrarySnapshot snapshot = reader->snapshot_filtered(*active, filter);
  // If the reader lock is poisoned here, the new snapshot is thrown away and the call is refused.
  auto slot = state.library_reader.lock();
  if (!slot) return std::unexpected(Refusal{"cache-reinstall-lock-poisoned"});
  **slot = std::move(reader);
  return snapshot;
}

}  // namespace

// Does nothing when the storage context is poisoned or not ready, when the diagnostics directory
// is empty, or when no diagnostic writer is set. Example: reason "reader-refused" with
// explicit_refresh true writes "reader-refused explicit-refresh".
void record_library_unavailable(ApplicationState& state, std::string_view reason, bool explicit_refresh) {
  fs::path dir;
  {
    auto context = state.storage_context->lock();
    if (!context || !context->operator*().has_value()) return;
    dir = (**context)->diagnostics_dir;
  }
  if (dir.empty() || !state.diagnostic_writer()) return;
  const std::string detail = std::string(reason) + (explicit_refresh ? " explicit-refresh" : " ordinary-refresh");
  state.diagnostic_writer()(dir, "library_unavailable", detail);
}

// A cached projector is returned as is. Otherwise one is admitted and cached. If admission fails,
// an UnavailableProjector is returned without being cached. If the cache lock is poisoned, the
// admitted projector is still returned, just not kept.
std::shared_ptr<const session_core::note_projection::NoteProjector> admitted_note_projector(ApplicationState& state) {
  if (auto cached = state.note_projector.lock(); cached && **cached) return **cached;
  // A refusal is not kept: the next rebuild tries again.
  auto admitted = admit_note_projector(state);
  if (!admitted) return std::make_shared<session_core::note_projection::UnavailableProjector>();
  if (auto slot = state.note_projector.lock()) **slot = admitted;
  return admitted;
}

// Empties the cached reader so the next snapshot rebuilds. When the lock is poisoned, nothing is
// dropped.
void drop_library_reader(ApplicationState& state) {
  if (auto slot = state.library_reader.lock()) (*slot)->reset();
}

// The reply is always a snapshot, never a refusal. A failure becomes the unavailable snapshot plus
// a diagnostic. A cached stale snapshot always leads to a rebuild, so a "stale" state here comes
// from a rebuilt reader.
HandlerResult library_snapshot_command(const Injected& in, const LibrarySnapshotArgs& args) {
  ApplicationState& state = *in.state;
  const bool rebuild = args.rebuild.value_or(false);
  auto taken = take_snapshot(state, args, rebuild);
  LibrarySnapshot snapshot;
  if (taken) {
    snapshot = std::move(*taken);
    if (snapshot.state == "stale") record_library_unavailable(state, "rebuilt-snapshot-stale", rebuild);
    if (snapshot.state == "unavailable") record_library_unavailable(state, "reader-refused", rebuild);
  } else {
    record_library_unavailable(state, taken.error().reason, rebuild);
    snapshot = library_reader::unavailable_snapshot();
    // Reopening the app cannot help a meetings/ that holds more than the
    // library can list: the sentence says how many and how to come back.
    if (taken.error().reason == kCapacityExceeded) {
      // The capacity message replaces the default one only when both the storage root and a count
      // of held meetings are available.
      if (const auto root = preview_storage_clone(state)) {
        if (auto held = library_limit::meetings_over_limit(*root)) {
          snapshot.message = library_limit::library_message(*root, *held);
        }
      }
    }
  }
  return snapshot_reply(state, snapshot);
}

// --- Title ---------------------------------------------------------------------

namespace library_organization {

namespace {
constexpr std::string_view kRenamingUnavailable = "Renaming is unavailable. Reopen the app and try again.";
constexpr std::string_view kSetupRecording = "Finish the setup recording before changing folders or titles.";
}  // namespace

// Empty optionals become JSON null, so every key is always present in the reply.
Json OrganizationResponse::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["revision"] = revision ? Json(*revision) : Json(nullptr);
  out["changed"] = changed;
  out["folderId"] = folder_id ? Json(*folder_id) : Json(nullptr);
  out["currentRevision"] = current_revision ? Json(*current_revision) : Json(nullptr);
  out["message"] = message;
  return out;
}

OrganizationResponse unavailable(std::string_view message) {
  OrganizationResponse out;
  out.state = "unavailable";
  out.message = std::string(message);
  return out;
}

// On success, an unchanged name still counts as "ok" but gets a message saying so. A write failure
// is reported to the page as "unavailable", the same state used for refusals.
OrganizationResponse from_result(
    const std::expected<session_core::library_metadata::MetadataChange, session_core::library_metadata::MetadataError>&
        result) {
  using Kind = session_core::library_metadata::MetadataError::Kind;
  OrganizationResponse out;
  if (result) {
    out.state = "ok";
    out.revision = result->revision;
    out.changed = result->changed;
    out.message = result->changed ? "" : "That was already the name.";
    return out;
  }
  switch (result.error().kind) {
    case Kind::InvalidRequest:
      out.state = "invalid-request";
      out.message =
          "That name cannot be used. Names are up to 120 characters and cannot contain slashes or line breaks.";
      break;
    case Kind::MetadataUnavailable:
      out.state = "metadata-unavailable";
      out.message =
          "Your folders and titles could not be read, so nothing was changed. Your recordings and transcripts are "
          "not affected.";
      break;
    case Kind::RevisionConflict:
      out.state = "revision-conflict";
      // currentRevision is set only on a conflict, so the page can retry against that revision.
      out.current_revision = result.error().current_revision;
      out.message = "Your folders changed somewhere else. Reload Meetings and try again.";
      break;
    case Kind::WriteFailed:
      out.state = "unavailable";
      out.message = "That change could not be saved. Nothing was written.";
      break;
  }
  return out;
}

}  // namespace library_organization

// The command lock is held for the whole rename. A setup recording in progress, a poisoned lock or
// a missing writer each give an "unavailable" reply rather than a refusal.
HandlerResult library_set_meeting_title_command(const Injected& in, const SetMeetingTitleArgs& args) {
  ApplicationState& state = *in.state;
  auto command = state.command_lock.lock();
  if (!command) return library_organization::unavailable(library_organization::kRenamingUnavailable).to_json();
  if (sitting_task_active(state)) {
    return library_organization::unavailable(library_organization::kSetupRecording).to_json();
  }
  std::shared_ptr<session_core::retention::AppDataWriterLock> writer;
  {
    auto slot = state.storage_coordination->lock();
    if (!slot || !**slot) {
      return library_organization::unavailable(library_organization::kRenamingUnavailable).to_json();
    }
    // The writer is copied out so the coordination guard can be released before the metadata
    // write.
    writer = **slot;
  }
  const session_core::retention::LibraryOrganizationAuthority authority(*writer);
  auto reply = library_organization::from_result(
      authority.set_meeting_title(args.expected_revision, args.meeting_id, args.title));
  // Only a real change empties the reader cache. A rename to the same name keeps the cached
  // reader.
  if (reply.changed) drop_library_reader(state);
  return reply.to_json();
}

// --- Operator notes and meeting context -------------------------------------------

namespace {

HandlerResult library_unavailable_refusal() {
  return refuse(error_codes::CommandError::coded(
      "meeting-library-unavailable", "The local meeting library is unavailable. Reopen the app and try again."));
}

// Resolves the open meeting's directory, refuses with its sentence on failure, and otherwise
// returns what the reader gives for that directory.
template <class Read>
HandlerResult read_live(const Injected& in, Read read) {
  auto dir = current_meeting_dir(*in.state);
  if (!dir) return refuse(dir.error());
  return read(*dir).to_json();
}

// Writes the text and then reads it back, so the reply holds what is now stored rather than the
// request text.
template <class Write, class Read>
HandlerResult save_live(const Injected& in, const TextArgs& args, Write write, Read read) {
  auto dir = current_meeting_dir(*in.state);
  if (!dir) return refuse(dir.error());
  if (auto written = write(*dir, args.text); !written) return refuse(written.error());
  return read(*dir).to_json();
}

}  // namespace

// The meeting id and the storage root come from two separate locks, each released before the next
// is taken. The errors are sentences for the page.
std::expected<fs::path, std::string> current_meeting_dir(ApplicationState& state) {
  std::string meeting_id;
  {
    auto model = lock_or_panic(state.model);
    if (!model->meeting_id) return std::unexpected(std::string("There is no meeting open."));
    meeting_id = *model->meeting_id;
  }
  fs::path root;
  {
    auto context = lock_or_panic(*state.storage_context);
    if (!context->has_value()) return std::unexpected(std::string("Local storage is unavailable."));
    root = (*context)->storage_root;
  }
  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(root), meeting_id);
  if (!dir) return std::unexpected(error_text(dir.error()));
  return *dir;
}

// The sequence lock and the reader slot stay held for the whole save, so the handle is checked
// against the same active meetings the reader uses. A note read back as unreadable gets no new
// handle, and the reply carries null instead.
HandlerResult library_save_operator_note_command(const Injected& in, const HandleTextArgs& args) {
  ApplicationState& state = *in.state;
  auto coordination = state.meeting_storage_coordination();
  if (!coordination) return library_unavailable_refusal();
  auto sequence = (*coordination)->lock_sequence();
  if (!sequence) return library_unavailable_refusal();
  auto active = sequence->active_meeting_ids();
  if (!active) return library_unavailable_refusal();
  auto slot = state.library_reader.lock();
  if (!slot || !**slot) return library_unavailable_refusal();
  LibraryReader& reader = ***slot;

  auto saved = reader.open_operator_note_bound(args.handle, *active, args.text);
  if (!saved) return refuse(saved.error());
  const auto& [meeting_id, note] = *saved;
  std::optional<std::string> next;
  if (!note.unreadable) next = reader.retain_operator_note_handle(meeting_id);
  Json out = Json::object();
  out["operatorNote"] = note.to_json();
  out["operatorNoteHandle"] = next ? Json(*next) : Json(nullptr);
  out["message"] = "Your notes were saved on this Mac.";
  return out;
}

// The four library commands go in directly. The note and context pairs share read_live and
// save_live with their own read and write functions.
void wire_library_commands(CommandHandlers& h) {
  h.library_snapshot = library_snapshot_command;
  h.library_set_meeting_title = library_set_meeting_title_command;
  h.library_save_operator_note = library_save_operator_note_command;
  h.library_open_note = library_open_note_command;
  h.operator_note = [](const Injected& in, const NoArgs&) { return read_live(in, operator_note::read); };
  h.meeting_context = [](const Injected& in, const NoArgs&) { return read_live(in, meeting_context::read); };
  h.save_operator_note = [](const Injected& in, const TextArgs& args) {
    return save_live(in, args, operator_note::write, operator_note::read);
  };
  h.save_meeting_context = [](const Injected& in, const TextArgs& args) {
    return save_live(in, args, meeting_context::write, meeting_context::read);
  };
}

}  // namespace desktop

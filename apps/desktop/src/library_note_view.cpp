// The note view of a library meeting and the reader operations it calls: the
// audio-retention view, the playback and deletion handle mints.
#include <sys/stat.h>

#include <limits>

#include "app_state.hpp"
#include "audio_verification.hpp"
#include "capture_receipts.hpp"
#include "library_commands.hpp"
#include "library_reader.hpp"
#include "meeting_files.hpp"
#include "retained_audio.hpp"
#include "transcript_deletion.hpp"
#include "unicode_text.hpp"
#include "uuid.hpp"
#include "writer_lock.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lr = session_core::library_read;
namespace mt = session_core::meeting;
using session_core::capture_quality::CapturePauseProjection;

namespace library_reader {

namespace {

Json optional_string(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<fs::path> meeting_dir_of(const fs::path& root, std::string_view meeting_id) {
  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(root), meeting_id);
  if (!dir) return std::nullopt;
  // Resolves the meeting's directory under the canonical root; whatever error the resolver reports
  // is dropped, and callers treat an empty result as "unavailable".
  return *dir;
}

// Only state, message and meeting id are set; every handle, claim and nested view keeps its
// default, so a refusal exposes nothing of the meeting.
LibraryNoteResponse refusal(std::string state, std::string_view message, std::string meeting_id) {
  LibraryNoteResponse out;
  out.state = std::move(state);
  out.message = std::string(message);
  out.meeting_id = std::move(meeting_id);
  return out;
}

}  // namespace

// The fallback view for audio: state "unavailable", policy "unknown", and no deadline or byte
// count.
LibraryAudioRetention LibraryAudioRetention::unavailable() {
  return LibraryAudioRetention{"unavailable", "unknown", std::nullopt, std::nullopt,
                               "Audio retention details are unavailable. Reopen Library and try again."};
}

// An absent deadline or byte count is written as JSON null, so both keys are always present.
Json LibraryAudioRetention::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["policy"] = policy;
  out["deadlineEpochSeconds"] = deadline_epoch_seconds ? Json(*deadline_epoch_seconds) : Json(nullptr);
  out["retainedBytes"] = retained_bytes ? Json(*retained_bytes) : Json(nullptr);
  out["message"] = message;
  return out;
}

// "located" is fixed because spans only ever hold slices that were found in a turn. locatorCount
// is the claim's full locator count, so it can be larger than the number of spans when
// open_note_current skipped some.
Json LibraryClaim::to_json() const {
  Json out = Json::object();
  out["handle"] = handle;
  out["ordinal"] = ordinal;
  out["claimType"] = claim_type;
  out["claim"] = claim;
  out["evidenceState"] = "located";
  out["locatorCount"] = locator_count;
  Json list = Json::array();
  for (const auto& span : spans) {
    Json s = Json::object();
    s["sourceTurnIndex"] = span.source_turn_index;
    s["start"] = span.start;
    s["end"] = span.end;
    s["text"] = span.text;
    list.push_back(std::move(s));
  }
  out["spans"] = std::move(list);
  return out;
}

// Every handle key is always written, as null when that handle was not minted for this view. The
// nested views serialize themselves.
Json LibraryNoteResponse::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["transcriptHandle"] = optional_string(transcript_handle);
  out["operatorNoteHandle"] = optional_string(operator_note_handle);
  out["audioDeletionHandle"] = optional_string(audio_deletion_handle);
  out["microphonePlaybackHandle"] = optional_string(microphone_playback_handle);
  out["systemPlaybackHandle"] = optional_string(system_playback_handle);
  out["transcriptDeletionHandle"] = optional_string(transcript_deletion_handle);
  out["meetingDeletionHandle"] = optional_string(meeting_deletion_handle);
  out["meetingId"] = meeting_id;
  out["regenerationSourceSha256"] = optional_string(regeneration_source_sha256);
  out["noteGenerationAvailable"] = note_generation_available;
  out["noteGenerationUnavailableReason"] = optional_string(note_generation_unavailable_reason);
  Json claim_list = Json::array();
  for (const auto& claim : claims) claim_list.push_back(claim.to_json());
  out["claims"] = std::move(claim_list);
  out["audioRetention"] = audio_retention.to_json();
  out["capturePauses"] = capture_pauses.to_json();
  out["operatorNote"] = operator_note.to_json();
  out["meetingContext"] = meeting_context.to_json();
  Json cited = Json::array();
  for (const auto& c : turns_cited) {
    Json t = Json::object();
    t["turn"] = c.turn;
    t["claimOrdinals"] = c.claim_ordinals;
    cited.push_back(std::move(t));
  }
  out["turnsCited"] = std::move(cited);
  out["lock"] = lock.to_json();
  out["lockToken"] = optional_string(lock_token);
  out["canConfirmOperator"] = can_confirm_operator;
  out["message"] = message;
  return out;
}

// An empty meeting id is passed when the meeting could not yet be identified from the handle.
LibraryNoteResponse LibraryReader::stale_note(std::string meeting_id) {
  return refusal("stale", kStaleMessage, std::move(meeting_id));
}
LibraryNoteResponse LibraryReader::unavailable_note(std::string meeting_id) {
  return refusal("unavailable", kUnavailableMessage, std::move(meeting_id));
}

// Loads the meeting record fresh from disk. A directory that cannot be resolved or a record that
// will not load gives the unavailable view rather than an error.
LibraryAudioRetention read_audio_retention(const fs::path& root, std::string_view meeting_id) {
  auto dir = meeting_dir_of(root, meeting_id);
  if (!dir) return LibraryAudioRetention::unavailable();
  auto record = mt::load_meeting(*dir);
  if (!record) return LibraryAudioRetention::unavailable();
  return audio_retention_of(*dir, *record);
}

// The policy comes from the retention rule alone: a delete-after rule reads as "scheduled" with
// the record's next deletion time, and any other rule reads as "manual". The state then comes from
// the audio state, and each state runs its own artifact check before it is reported.
LibraryAudioRetention audio_retention_of(const fs::path& dir, const mt::MeetingRecord& loaded) {
  const mt::MeetingRecord* record = &loaded;
  LibraryAudioRetention out;
  if (const auto* after = record->retention.rule.as_delete_after()) {
    (void)after;
    out.policy = "scheduled";
    out.deadline_epoch_seconds = record->retention.next_deletion_at_epoch_seconds;
  } else {
    out.policy = "manual";
  }
  switch (record->retention.state) {
    case mt::AudioState::NeverCreated:
      out.state = "not-recorded";
      out.message = "This meeting has no retained audio.";
      break;
    case mt::AudioState::Retained: {
      if (!mt::verify_record_artifacts(dir, *record)) return LibraryAudioRetention::unavailable();
      std::uint64_t total = 0;
      // The legs are summed by their on-disk sizes. A leg the record lacks adds nothing, so a
      // microphone-only meeting with a 1000-byte leg reports 1000. lstat sizes the path itself
      // without following a symlink.
      for (const auto* leg : {&record->artifacts.microphone_audio, &record->artifacts.system_audio}) {
        if (!*leg) continue;
        auto path = mt::resolve_artifact(dir, (*leg)->relative_path);
        struct stat st {};
        if (!path || ::lstat(path->c_str(), &st) != 0) return LibraryAudioRetention::unavailable();
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Guards the sum. If adding this leg would pass the uint64 maximum, the whole view becomes
        // unavailable instead of wrapping to a small number.
        if (total > std::numeric_limits<std::uint64_t>::max() - size) return LibraryAudioRetention::unavailable();
        total += size;
      }
      out.state = "retained";
      out.retained_bytes = total;
      out.message = "Meeting audio is retained on this Mac.";
      break;
    }
    case mt::AudioState::Deleting:
      // A deleting meeting is checked with verify_record_static_artifacts, not the full artifact
      // check the other states use.
      if (!mt::verify_record_static_artifacts(dir, *record)) return LibraryAudioRetention::unavailable();
      out.state = "deleting";
      out.message = "Meeting audio deletion is already in progress.";
      break;
    case mt::AudioState::Released:
      if (!mt::verify_record_artifacts(dir, *record)) return LibraryAudioRetention::unavailable();
      out.state = "released";
      out.message = "Meeting audio was deleted. The transcript, note, and evidence remain.";
      break;
  }
  return out;
}

bool transcript_deletion_completed(const fs::path& root, std::string_view meeting_id) {
  // A check that fails reads as "not deleted".
  auto done = session_core::transcript_deletion::transcript_deletion_completed(
      session_core::storage::StorageRoot::from_canonical(root), meeting_id);
  // True only when the check ran and reported completion. An error counts as not deleted.
  return done && *done;
}

LibraryAudioRetention LibraryReader::read_audio_retention(std::string_view meeting_id) const {
  return library_reader::read_audio_retention(root_, meeting_id);
}

// Yields a track only while the audio is Retained and the record's artifacts verify. The returned
// reference can itself be empty when that track was never recorded.
std::optional<mt::ArtifactRef> LibraryReader::retained_audio_artifact(std::string_view meeting_id,
                                                                     AudioTrack track) const {
  auto dir = meeting_dir_of(root_, meeting_id);
  if (!dir) return std::nullopt;
  auto record = mt::load_meeting(*dir);
  if (!record || record->retention.state != mt::AudioState::Retained) return std::nullopt;
  if (!mt::verify_record_artifacts(*dir, *record)) return std::nullopt;
  return track == AudioTrack::Microphone ? record->artifacts.microphone_audio : record->artifacts.system_audio;
}

std::optional<std::string> LibraryReader::retain_audio_playback_handle(std::string_view meeting_id, AudioTrack track,
                                                                       const std::optional<mt::ArtifactRef>& leg,
                                                                       const ActiveIds& active) {
  // A meeting that is being recorded now, or a track with no artifact, gets no playback handle.
  // Each call mints a new UUID bound to a fresh meeting hit, the artifact and the track.
  if (active.contains(std::string(meeting_id)) || !leg) return std::nullopt;
  auto hit = projection_.meeting_handle(meeting_id);
  if (!hit) return std::nullopt;
  std::string handle = session_core::uuid::new_v4();
  playback_handles.emplace(handle, RetainedAudioPlaybackHandle{*hit, *leg, track});
  return handle;
}

// Unlike playback, this handle is minted even when the meeting is active. The only refusal is a
// meeting the projection cannot seal.
std::optional<std::string> LibraryReader::retain_meeting_deletion_handle(std::string_view meeting_id) {
  auto hit = projection_.meeting_handle(meeting_id);
  if (!hit) return std::nullopt;
  std::string handle = session_core::uuid::new_v4();
  meeting_deletion_handles.emplace(handle, *hit);
  return handle;
}

LibraryNoteResponse LibraryReader::open_note(const std::string& handle, const ActiveIds& active,
                                             const std::optional<std::string>& authorized) {
  // If the projection no longer matches the active meetings, every handle issued so far is voided
  // and the page gets a stale view with no meeting id.
  if (!is_current(active)) {
    clear_all_handles();
    return stale_note("");
  }
  return open_note_current(handle, active, authorized);
}

LibraryNoteResponse LibraryReader::open_note_current(const std::string& handle, const ActiveIds& active,
                                                     const std::optional<std::string>& authorized) {
  auto found = open_handles.find(handle);
  if (found == open_handles.end()) {
    clear_all_handles();
    return stale_note("");
  }
  // The hit is copied before clear_all_handles, which empties open_handles and so invalidates
  // `found`. Opening a note spends the handle it came from and every other handle the page held;
  // this view mints anew those it needs.
  const LibraryHit hit = found->second;
  clear_all_handles();

  auto opened = projection_.open_snapshot(hit);
  if (!opened) return stale_note("");
  const auto* meeting = std::get_if<lr::OpenedMeeting>(&*opened);
  // Only a meeting handle opens a note. A claim or transcript handle reads as stale.
  if (meeting == nullptr) return stale_note("");
  const std::string meeting_id = meeting->meeting_id;

  // The lock decides before anything of the meeting's content is read.
  const auto dir = meeting_dir_of(root_, meeting_id);
  const meeting_lock::MeetingLock lock = dir ? meeting_lock::read(*dir) : meeting_lock::MeetingLock{};
  // `authorized` is the meeting id bound to the lock token consumed by the command, so only a
  // token minted for this meeting gets past the lock. The refusal still offers deletion and the
  // lock state.
  if (lock.locked && authorized != meeting_id) {
    LibraryNoteResponse out = refusal("locked", "This meeting is locked on this Mac.", meeting_id);
    out.meeting_deletion_handle = retain_meeting_deletion_handle(meeting_id);
    out.lock = lock;
    return out;
  }

  const lr::LibraryRow* row = projection_.row(meeting_id);
  if (row == nullptr) return stale_note(meeting_id);
  // Copied: sealing hits below must not leave us reading through a stale pointer.
  const auto lifecycle = row->lifecycle;
  const auto transcript_sha256 = row->transcript_sha256;
  const bool claims_unavailable = row->claims_unavailable;
  const std::vector<lr::StoredTurn> turns = row->turns;

  LibraryNoteResponse out;
  out.meeting_id = meeting_id;
  out.lock = lock;
  if (mt::bears_transcript(lifecycle)) {
    out.regeneration_source_sha256 = transcript_sha256;
  }

  // The record is loaded and its legs checked once for the whole view. Leg
  // checks go through the remembered verifications: a leg whose identity
  // proves it unchanged is not read again, a changed one is hashed and
  // refused, and what this view proves is remembered beside the rest.
  const session_core::audio_verification::VerificationScope remembered_audio(
      root_, session_core::audio_verification::ScopeKeeps::AlsoTheRest);
  // The record is loaded at most once. If it fails to load, audio retention shows unavailable,
  // capture pauses keep their default, and the notes are still read from the directory.
  std::optional<mt::MeetingRecord> record;
  if (dir) {
    if (auto loaded = mt::load_meeting(*dir)) record = std::move(*loaded);
  }
  out.audio_retention = record ? audio_retention_of(*dir, *record) : LibraryAudioRetention::unavailable();
  if (dir) {
    if (record) {
      if (auto pauses = session_core::capture_quality::project_capture_pauses(*dir, *record)) {
        out.capture_pauses = std::move(*pauses);
      }
    }
    out.operator_note = operator_note::read(*dir);
    out.meeting_context = meeting_context::read(*dir);
  }

  // An operator-note handle is minted only when the note could be read. An unreadable note stays
  // view-only.
  if (!out.operator_note.unreadable) out.operator_note_handle = retain_operator_note_handle(meeting_id);
  // State "retained" is set only by audio_retention_of on a loaded record. That makes `record->`
  // below valid, since the unavailable fallback carries a different state.
  if (out.audio_retention.state == "retained") {
    if (auto meeting_hit = projection_.meeting_handle(meeting_id)) {
      std::string deletion = session_core::uuid::new_v4();
      audio_deletion_handles.emplace(deletion, *meeting_hit);
      out.audio_deletion_handle = std::move(deletion);
    }
    // "retained" means the record's legs were just verified: the handles
    // name them as the record does, without a second check of the view or
    // of the audio.
    out.microphone_playback_handle =
        retain_audio_playback_handle(meeting_id, AudioTrack::Microphone, record->artifacts.microphone_audio, active);
    out.system_playback_handle =
        retain_audio_playback_handle(meeting_id, AudioTrack::System, record->artifacts.system_audio, active);
  }
  // Transcript deletion is offered only while the row still records a transcript hash.
  if (transcript_sha256) {
    if (auto meeting_hit = projection_.meeting_handle(meeting_id)) {
      std::string deletion = session_core::uuid::new_v4();
      transcript_deletion_handles.emplace(deletion, *meeting_hit);
      out.transcript_deletion_handle = std::move(deletion);
    }
  }
  out.meeting_deletion_handle = retain_meeting_deletion_handle(meeting_id);

  // Mints an ordinary open handle on the meeting itself. This is the transcript handle for the
  // summary-failed and transcript-only views, while the note views use retain_transcript_handle.
  auto row_handle = [&]() -> std::optional<std::string> {
    auto meeting_hit = projection_.meeting_handle(meeting_id);
    if (!meeting_hit) return std::nullopt;
    return retain_handle(*meeting_hit);
  };

  // The lifecycle picks the view's state and message. Every case sets state, and it falls to
  // "transcript-only" for lifecycles not named here.
  switch (lifecycle) {
    case mt::MeetingLifecycle::SummaryFailed:
      out.state = "summary-failed";
      out.message = "A note was not produced. Retained transcript text remains available.";
      if (transcript_sha256) out.transcript_handle = row_handle();
      break;
    case mt::MeetingLifecycle::Ready:
      // With claims marked unavailable, no claim is read. The page gets only the transcript handle
      // and a fixed explanation.
      if (claims_unavailable) {
        out.state = "saved-note-unreadable";
        out.message =
            "Murlo no longer includes AI notes, so it can't show this meeting's saved AI draft. The draft is still "
            "saved on this Mac, and nothing is needed from you.";
        out.transcript_handle = retain_transcript_handle(meeting_id);
        break;
      }
      {
        auto claim_hits = projection_.note_claims(meeting_id);
        // A claim list, or any single claim, that cannot be opened turns the whole view stale. A
        // partial note is never returned.
        if (!claim_hits) return stale_note(meeting_id);
        std::vector<std::pair<std::uint32_t, std::uint64_t>> citations;
        for (const auto& claim_hit : *claim_hits) {
          LibraryClaim claim;
          // Each claim gets its own open handle, so the page can open that claim later.
          claim.handle = retain_handle(claim_hit);
          auto opened_claim = projection_.open_snapshot(claim_hit);
          if (!opened_claim) return stale_note(meeting_id);
          const auto* c = std::get_if<lr::OpenedClaim>(&*opened_claim);
          if (c == nullptr) return stale_note(meeting_id);
          claim.ordinal = c->claim_ordinal;
          claim.claim_type = std::string(session_core::note_projection::claim_type_name(c->claim_type));
          claim.claim = c->text;
          claim.locator_count = c->locators.size();
          // Every locator adds a (turn index, claim ordinal) citation, even when its span is then
          // skipped. For example, claim 2 citing turn 5 adds (5, 2).
          for (const auto& locator : c->locators) {
            citations.emplace_back(locator.source_turn_index, c->claim_ordinal);
            const lr::StoredTurn* turn = nullptr;
            // The search does not stop at the first match, so when two stored turns share an index
            // the later one is used.
            for (const auto& t : turns) {
              if (t.source_turn_index == locator.source_turn_index) turn = &t;
            }
            // A span is dropped when its turn is missing or withheld, its range is empty or
            // inverted (start 4, end 4), or lr::scalar_slice cannot cut it. For example, start 4
            // and end 10 cut that range out of the turn's text.
            if (turn == nullptr || turn->withheld || locator.start >= locator.end) continue;
            auto text = lr::scalar_slice(turn->text, locator.start, locator.end);
            if (!text) continue;
            claim.spans.push_back(
                LibraryClaimSpan{locator.source_turn_index, locator.start, locator.end, std::move(*text)});
          }
          out.claims.push_back(std::move(claim));
        }
        out.turns_cited = turns_cited(citations);
        out.state = "note";
        out.message = "Claim words can be opened against their exact transcript locators.";
        out.transcript_handle = retain_transcript_handle(meeting_id);
      }
      break;
    case mt::MeetingLifecycle::RecoveredInterrupted:
      out.state = "recovered-interrupted";
      // No transcript handle is offered here. Only the message changes, depending on whether the
      // audio was already released.
      out.message = out.audio_retention.state == "released"
                        ? "This recording was interrupted before it could be transcribed. Its audio has since been "
                          "deleted."
                        : "This recording was interrupted before it could be transcribed. Any retained audio remains "
                          "available.";
      break;
    default:
      out.state = "transcript-only";
      // Three outcomes: a transcript hash gives an open handle; otherwise a completed transcript
      // deletion or simply no transcript selects the message.
      if (transcript_sha256) {
        out.message = "No admitted note is available. Retained transcript text remains available.";
        out.transcript_handle = row_handle();
      } else if (transcript_deletion_completed(root_, meeting_id)) {
        out.message =
            "The transcript and generated notes were permanently deleted. Any retained recording and your personal "
            "notes remain.";
      } else {
        out.message = "No transcript was created for this retained meeting.";
      }
      break;
  }
  return out;
}

}  // namespace library_reader

HandlerResult library_open_note_command(const Injected& in, const HandleLockTokenArgs& args) {
  using library_reader::LibraryReader;
  ApplicationState& state = *in.state;
  // Without the command lock the page gets an unavailable view, and no lock token is consumed.
  auto command = state.command_lock.lock();
  if (!command) return LibraryReader::unavailable_note("").to_json();
  // Owned playback is stopped before the reader is touched, since opening a note voids the handles
  // the page held.
  stop_owned_audio_playback(state);

  std::optional<std::string> authorized;
  // The token is spent whether or not the open succeeds. If the authority cannot be locked,
  // `authorized` stays empty, so a locked meeting is refused.
  if (auto tokens = state.locked_action_authority.lock()) {
    authorized = (*tokens)->consume(args.lock_token, LockedActionKind::Open);
  }

  // The steps run in order: coordination, lock sequence, active meeting ids, then the reader slot.
  // Any failure gives an unavailable view with no meeting id, and the reader slot is released when
  // the lambda returns.
  library_reader::LibraryNoteResponse view = [&] {
    auto coordination = state.meeting_storage_coordination();
    if (!coordination) return LibraryReader::unavailable_note("");
    auto sequence = (*coordination)->lock_sequence();
    if (!sequence) return LibraryReader::unavailable_note("");
    auto active = sequence->active_meeting_ids();
    if (!active) return LibraryReader::unavailable_note("");
    auto slot = state.library_reader.lock();
    if (!slot || !**slot) return LibraryReader::unavailable_note("");
    return (**slot)->open_note(args.handle, *active, authorized);
  }();

  // Operator confirmation is offered only when a confirmer exists and reports itself available.
  view.can_confirm_operator = state.operator_confirmation && state.operator_confirmation->available();
  // Note generation is always reported unavailable, whatever the view's state.
  view.note_generation_available = false;
  view.note_generation_unavailable_reason = "Automatic note generation is no longer available.";
  // A locked meeting that was opened through a valid token gets a fresh Open token bound to its
  // id, so the page can open it again. A refused "locked" view gets none.
  if (view.lock.locked && view.state != "locked") {
    if (auto tokens = state.locked_action_authority.lock()) {
      view.lock_token = (*tokens)->mint(view.meeting_id, LockedActionKind::Open);
    }
  }
  return view.to_json();
}

}  // namespace desktop

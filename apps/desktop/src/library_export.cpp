// The export of one library meeting: the reader's export view, which binds
// the meeting and its claims to the page's handle, and the command around it.
#include <utility>

#include "app_state.hpp"
#include "library_commands.hpp"
#include "library_reader.hpp"
#include "meeting_export.hpp"
#include "meeting_locks.hpp"
#include "note_projection.hpp"

namespace desktop {

namespace lr = session_core::library_read;
using error_codes::CommandError;
using meeting_export::ExportClaim;
using meeting_export::ExportClaimLocator;
using meeting_export::ExportInput;
using meeting_export::ExportOutcome;

namespace library_reader {

std::expected<ExportOutcome, CommandError> LibraryReader::open_export_bound(const std::string& handle,
                                                                            const ActiveIds& active,
                                                                            const ExportStep& step) {
  const auto refusal = std::unexpected(CommandError::coded(kMeetingChangedCode, kMeetingChangedMessage));
  if (!is_current(active)) {
    clear_all_handles();
    return refusal;
  }
  auto hit = take_open_handle(handle);
  if (!hit) {
    clear_all_handles();
    return refusal;
  }
  open_handles.clear();
  auto opened = projection_.open_snapshot(*hit);
  if (!opened) return refusal;
  std::string meeting_id;
  if (const auto* meeting = std::get_if<lr::OpenedMeeting>(&*opened)) {
    meeting_id = meeting->meeting_id;
  } else if (const auto* transcript = std::get_if<lr::OpenedTranscript>(&*opened)) {
    meeting_id = transcript->meeting_id;
  } else {
    return refusal;
  }
  if (active.contains(meeting_id)) return refusal;
  const lr::LibraryRow* row = projection_.row(meeting_id);
  if (row == nullptr) return refusal;

  // Reading the claims empties the projection's hit map, so the note view's
  // remaining handles would stay dead after a failed export; sealing the
  // meeting again, whatever happens below, brings them back.
  struct Reseal {
    const lr::LibraryProjection& projection;
    const std::string& meeting_id;
    ~Reseal() { (void)projection.meeting_handle(meeting_id); }
  } reseal{projection_, meeting_id};

  ExportInput input;
  input.root = root_;
  input.meeting_id = meeting_id;
  input.title = row->title ? row->title : row->derived_title();
  input.created_at_epoch_seconds = row->created_at_epoch_seconds;
  input.claims_unavailable = row->claims_unavailable;
  if (row->lifecycle == session_core::meeting::MeetingLifecycle::Ready) {
    auto claims = projection_.note_claims(meeting_id);
    if (!claims) return refusal;
    const auto storage_root = session_core::storage::StorageRoot::from_canonical(root_);
    for (const LibraryHit& claim_hit : *claims) {
      auto claim_opened = projection_.open_snapshot(claim_hit);
      if (!claim_opened) return refusal;
      const auto* claim = std::get_if<lr::OpenedClaim>(&*claim_opened);
      if (claim == nullptr) return refusal;
      ExportClaim out;
      out.text = claim->text;
      out.claim_type = std::string(session_core::note_projection::claim_type_name(claim->claim_type));
      out.ordinal = claim->claim_ordinal;
      for (std::size_t i = 0; i < claim->locators.size(); ++i) {
        auto evidence = projection_.open_claim_evidence_excluding(storage_root, claim_hit, i, excluded_);
        if (!evidence) return refusal;
        out.locators.push_back(ExportClaimLocator{std::move(evidence->text), evidence->source_turn_index});
      }
      input.claims.push_back(std::move(out));
    }
  }
  auto exported = step(input);
  if (!exported) return std::unexpected(CommandError::from(exported.error()));
  return std::move(*exported);
}

}  // namespace library_reader

HandlerResult library_export_meeting_command(const Injected& in, const HandleLockTokenArgs& args) {
  ApplicationState& state = *in.state;
  // Spent before the library is read: a failed export uses it up all the same.
  const std::optional<std::string> authorized = consume_locked_action(state, args.lock_token, LockedActionKind::Export);
  const auto unavailable = [] {
    return refuse(CommandError::coded("meeting-library-unavailable",
                                      "The local meeting library is unavailable. Reopen the app and try again."));
  };

  ExportOutcome outcome;
  std::optional<std::string> transcript_file_handle;
  {
    auto coordination = state.meeting_storage_coordination();
    if (!coordination) return unavailable();
    auto sequence = (*coordination)->lock_sequence();
    if (!sequence) return unavailable();
    auto active = sequence->active_meeting_ids();
    if (!active) return unavailable();
    auto slot = state.library_reader.lock();
    if (!slot || !**slot) return unavailable();
    library_reader::LibraryReader& reader = ***slot;
    const auto root = reader.root();
    auto exported = reader.open_export_bound(args.handle, *active, [&](const ExportInput& input) {
      using Result = std::expected<ExportOutcome, std::string>;
      if (auto locked = refuse_locked_meeting(root, input.meeting_id, authorized)) return Result(std::unexpected(*locked));
      return meeting_export::export_meeting(input);
    });
    if (!exported) return refuse(exported.error());
    outcome = std::move(*exported);
    transcript_file_handle = reader.retain_transcript_handle(outcome.meeting_id);
  }
  // The library is released first: a file manager may take its time, and
  // nothing of the library depends on it.
  // Whether the folder could be shown is not reported: the export is done.
  if (state.default_opener) (void)state.default_opener->open(outcome.folder);

  Json withheld = Json::array();
  for (const auto& sentence : outcome.withheld) withheld.push_back(sentence);
  Json out = Json::object();
  out["state"] = "exported";
  out["withheld"] = std::move(withheld);
  out["transcriptFileHandle"] = transcript_file_handle ? Json(*transcript_file_handle) : Json(nullptr);
  out["message"] = "Exported to a folder next to this meeting on this Mac.";
  return out;
}

}  // namespace desktop

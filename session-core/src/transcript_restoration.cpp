/*
 * Builds, checks and reads back the three restoration records (request, result and transcript
 * view) and the worker's arguments, then judges how they fit together. Each record has a
 * validate() that checks it alone, a canonical_bytes() that writes it through
 * detail::write_canonical, and a reader that takes bytes through detail::read_record against a
 * fixed key list and schema. The readers do not call validate(), so callers run it themselves.
 * validate_restoration_join and validate_restore_worker_join tie records to each other.
 * classify_restoration_recovery places a stored request, and its result if any, against the
 * meeting's current lifecycle, transcript and note.
 */
#include "transcript_restoration.hpp"

#include <algorithm>
#include <limits>

namespace session_core::operations {

namespace {

using json::Json;
using json::JsonError;

using detail::json_fail;
using detail::kDigestMessage;
using detail::refuse;

// Shared by the result and view validators whenever strictly_ascending rejects their index list.
constexpr std::string_view kIndicesMessage =
    "restored turn indices must be nonempty, unique, and sorted";
// One message covers every parent-view mismatch: another meeting, another base, a digest other
// than the request source, or a turn already restored.
constexpr std::string_view kParentRefused = "parent transcript view cannot accept this restoration";

// A single pass proves nonempty, unique and sorted together: an empty list fails, and because
// equal neighbours fail the <= test, {1,3,3} fails at i=2 while {0,2,5} passes.
bool strictly_ascending(const std::vector<std::uint32_t>& indices) {
  if (indices.empty()) return false;
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] <= indices[i - 1]) return false;
  }
  return true;
}

// Writes the indices in their given order without sorting; the validators decide whether that
// order is acceptable.
Json indices_json(const std::vector<std::uint32_t>& indices) {
  Json out = Json::array();
  for (std::uint32_t i : indices) out.push_back(i);
  return out;
}

// Rejects any value the Json type does not hold as an unsigned number, such as negatives or
// fractions, and any value above 4294967295 (for example 4294967296). The key is used only in the
// error message.
std::expected<std::uint32_t, JsonError> as_u32(const Json& value, std::string_view key) {
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return json_fail("\"" + std::string(key) + "\" must hold unsigned 32-bit integers");
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// Keeps elements in stored order and stops at the first bad one. An empty or unsorted array still
// reads here; validate() is what rejects it.
std::expected<std::vector<std::uint32_t>, JsonError> read_indices(const Json& object) {
  auto array = json::get_array(object, "restored_source_turn_indices");
  if (!array) return std::unexpected(array.error());
  std::vector<std::uint32_t> out;
  for (const Json& v : **array) {
    auto i = as_u32(v, "restored_source_turn_indices");
    if (!i) return std::unexpected(i.error());
    out.push_back(*i);
  }
  return out;
}

// Only a named wrapper, so every digest field is read the same way.
std::expected<std::string, JsonError> read_text(const Json& object, std::string_view key) {
  return json::get_string(object, key);
}

// The meeting still shows the state the request was made from.
bool at_source_state(const TranscriptRestorationRequest& request,
                     meeting::MeetingLifecycle lifecycle, std::string_view current,
                     const std::optional<meeting::NoteRevisionRef>& current_note) {
  // The transcript must still be the one the request was made against.
  if (current != request.source_transcript_sha256) return false;
  // With no prior note, the meeting must have no note at all and be either TranscriptReady or
  // SummaryFailed.
  if (!request.prior_note) {
    return !current_note && (lifecycle == meeting::MeetingLifecycle::TranscriptReady ||
                             lifecycle == meeting::MeetingLifecycle::SummaryFailed);
  }
  // With a prior note, the meeting must be Ready and hold exactly that note.
  return lifecycle == meeting::MeetingLifecycle::Ready && current_note == request.prior_note;
}

}  // namespace

Check TranscriptRestorationRequest::validate() const {
  // A time of zero is refused, so a default-built request never passes.
  if (requested_at_epoch_seconds == 0) return refuse("request time must be positive");
  if (!is_digest(source_transcript_sha256)) return refuse(kDigestMessage);
  // Without a prior note, the digest check above is all there is.
  if (!prior_note) return {};
  if (auto ok = validate_note(*prior_note); !ok) return ok;
  // A note made from another transcript cannot be the note this restoration started from.
  if (prior_note->source_transcript_sha256 != source_transcript_sha256) {
    return refuse("prior note binds another transcript");
  }
  return {};
}

Check TranscriptRestorationResult::validate() const {
  for (const std::string* d :
       {&source_transcript_sha256, &base_transcript_sha256, &parent_transcript_sha256}) {
    if (!is_digest(*d)) return refuse(kDigestMessage);
  }
  // The view's path must be derived from its own digest, so a digest d must sit at "transcript/" +
  // d + ".json" and nowhere else.
  if (!is_digest(view.sha256) || view.relative_path != "transcript/" + view.sha256 + ".json") {
    return refuse("transcript view is invalid");
  }
  // A result always extends the request's source, so its parent and source digests must be equal.
  if (parent_transcript_sha256 != source_transcript_sha256) {
    return refuse("restoration result parent differs from request source");
  }
  if (!strictly_ascending(restored_source_turn_indices)) return refuse(kIndicesMessage);
  return {};
}

// Checks only digests and indices; the meeting id is compared later in validate_restoration_join.
Check TranscriptView::validate() const {
  if (!is_digest(base_transcript_sha256) || !is_digest(parent_transcript_sha256)) {
    return refuse(kDigestMessage);
  }
  if (!strictly_ascending(restored_source_turn_indices)) return refuse(kIndicesMessage);
  return {};
}

Check TranscriptRestoreWorkerArgs::validate() const {
  // Any turn index, including 0, is accepted here; whether it is already restored is judged
  // against the parent view.
  if (!is_digest(source_transcript_sha256)) return refuse(kDigestMessage);
  return {};
}

Json TranscriptRestoreWorkerArgs::to_json() const {
  Json out = Json::object();
  out["meeting_id"] = uuid_text(meeting_id);
  out["source_transcript_sha256"] = source_transcript_sha256;
  out["source_turn_index"] = source_turn_index;
  return out;
}

// ---------------------------------------------------------------------------

std::expected<std::string, std::string> canonical_bytes(const TranscriptRestorationRequest& r) {
  // The record head carries the schema and both ids. prior_note is then written as null when
  // absent, which the reader below accepts.
  Json out = detail::record_head(kRestorationRequestSchema, r.operation_id, r.meeting_id);
  out["requested_at_epoch_seconds"] = r.requested_at_epoch_seconds;
  out["source_transcript_sha256"] = r.source_transcript_sha256;
  out["source_turn_index"] = r.source_turn_index;
  out["prior_note"] = r.prior_note ? detail::to_json(*r.prior_note) : Json(nullptr);
  return detail::write_canonical(out);
}

std::expected<std::string, std::string> canonical_bytes(const TranscriptRestorationResult& r) {
  Json out = detail::record_head(kRestorationResultSchema, r.operation_id, r.meeting_id);
  out["source_transcript_sha256"] = r.source_transcript_sha256;
  out["view"] = meeting::to_json(r.view);
  out["base_transcript_sha256"] = r.base_transcript_sha256;
  out["parent_transcript_sha256"] = r.parent_transcript_sha256;
  out["restored_source_turn_indices"] = indices_json(r.restored_source_turn_indices);
  return detail::write_canonical(out);
}

// A view has no operation id, so its head is built here with only the schema and meeting id.
std::expected<std::string, std::string> canonical_bytes(const TranscriptView& r) {
  Json out = Json::object();
  out["schema"] = kTranscriptViewSchema;
  out["meeting_id"] = uuid_text(r.meeting_id);
  out["base_transcript_sha256"] = r.base_transcript_sha256;
  out["parent_transcript_sha256"] = r.parent_transcript_sha256;
  out["restored_source_turn_indices"] = indices_json(r.restored_source_turn_indices);
  return detail::write_canonical(out);
}

std::expected<TranscriptRestorationRequest, JsonError> read_restoration_request(
    std::string_view bytes) {
  // The required list and the optional list go to read_record together with the expected schema,
  // and only prior_note is optional.
  auto o = detail::read_record(bytes,
                               {"schema", "operation_id", "meeting_id",
                                "requested_at_epoch_seconds", "source_transcript_sha256",
                                "source_turn_index"},
                               {"prior_note"}, kRestorationRequestSchema);
  if (!o) return std::unexpected(o.error());
  TranscriptRestorationRequest r;
  auto ids = detail::read_ids(*o);
  if (!ids) return std::unexpected(ids.error());
  auto at = json::get_u64(*o, "requested_at_epoch_seconds");
  if (!at) return std::unexpected(at.error());
  auto source = read_text(*o, "source_transcript_sha256");
  if (!source) return std::unexpected(source.error());
  // at() is reached only after read_record has accepted the record with this key listed as
  // required.
  auto index = as_u32(o->at("source_turn_index"), "source_turn_index");
  if (!index) return std::unexpected(index.error());
  // A prior_note that is null is read the same as one that is absent: the request then has no
  // prior note.
  if (auto it = o->find("prior_note"); it != o->end() && !it->is_null()) {
    auto note = detail::note_from_json(*it);
    if (!note) return std::unexpected(note.error());
    r.prior_note = std::move(*note);
  }
  // Fields are set only after every read has succeeded, so a failed read never returns a
  // half-filled request.
  r.operation_id = ids->operation_id;
  r.meeting_id = ids->meeting_id;
  r.requested_at_epoch_seconds = *at;
  r.source_transcript_sha256 = std::move(*source);
  r.source_turn_index = *index;
  return r;
}

std::expected<TranscriptRestorationResult, JsonError> read_restoration_result(
    std::string_view bytes) {
  auto o = detail::read_record(bytes,
                               {"schema", "operation_id", "meeting_id", "source_transcript_sha256",
                                "view", "base_transcript_sha256", "parent_transcript_sha256",
                                "restored_source_turn_indices"},
                               {}, kRestorationResultSchema);
  if (!o) return std::unexpected(o.error());
  TranscriptRestorationResult r;
  auto ids = detail::read_ids(*o);
  if (!ids) return std::unexpected(ids.error());
  auto view = meeting::artifact_ref_from_json(o->at("view"));
  if (!view) return std::unexpected(view.error());
  // Reads the three digest strings into their fields through pointers and stops at the first
  // failure.
  for (auto [key, field] :
       {std::pair{"source_transcript_sha256", &r.source_transcript_sha256},
        std::pair{"base_transcript_sha256", &r.base_transcript_sha256},
        std::pair{"parent_transcript_sha256", &r.parent_transcript_sha256}}) {
    auto v = read_text(*o, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto indices = read_indices(*o);
  if (!indices) return std::unexpected(indices.error());
  r.operation_id = ids->operation_id;
  r.meeting_id = ids->meeting_id;
  r.view = std::move(*view);
  r.restored_source_turn_indices = std::move(*indices);
  return r;
}

std::expected<TranscriptView, JsonError> read_transcript_view(std::string_view bytes) {
  auto o = detail::read_record(bytes,
                               {"schema", "meeting_id", "base_transcript_sha256",
                                "parent_transcript_sha256", "restored_source_turn_indices"},
                               {}, kTranscriptViewSchema);
  if (!o) return std::unexpected(o.error());
  TranscriptView r;
  // The meeting id is read alone here because a view carries no operation id for read_ids.
  auto meeting_id = detail::read_uuid(*o, "meeting_id");
  if (!meeting_id) return std::unexpected(meeting_id.error());
  auto base = read_text(*o, "base_transcript_sha256");
  if (!base) return std::unexpected(base.error());
  auto parent = read_text(*o, "parent_transcript_sha256");
  if (!parent) return std::unexpected(parent.error());
  auto indices = read_indices(*o);
  if (!indices) return std::unexpected(indices.error());
  r.meeting_id = *meeting_id;
  r.base_transcript_sha256 = std::move(*base);
  r.parent_transcript_sha256 = std::move(*parent);
  r.restored_source_turn_indices = std::move(*indices);
  return r;
}

// ---------------------------------------------------------------------------

Check validate_restoration_join(const TranscriptRestorationRequest& request,
                                const std::optional<TranscriptView>& parent_view,
                                const TranscriptView& view,
                                const TranscriptRestorationResult& result) {
  // Each record is checked alone first, so the comparisons below can assume well-formed digests
  // and sorted indices.
  if (auto ok = request.validate(); !ok) return ok;
  if (auto ok = view.validate(); !ok) return ok;
  if (auto ok = result.validate(); !ok) return ok;

  // Ids, source, base, parent and indices must match across all three records; the view's parent
  // must also be the request's source.
  const bool agree = request.operation_id == result.operation_id &&
                     request.meeting_id == view.meeting_id &&
                     request.meeting_id == result.meeting_id &&
                     request.source_transcript_sha256 == result.source_transcript_sha256 &&
                     view.parent_transcript_sha256 == request.source_transcript_sha256 &&
                     view.base_transcript_sha256 == result.base_transcript_sha256 &&
                     view.parent_transcript_sha256 == result.parent_transcript_sha256 &&
                     view.restored_source_turn_indices == result.restored_source_turn_indices;
  if (!agree) return refuse("restoration request, view, and result disagree");
  // The result names the view by digest, so the digest that digest_pretty computes over this view
  // must equal result.view.sha256.
  auto view_digest = digest_pretty(view);
  if (!view_digest) return std::unexpected(view_digest.error());
  if (*view_digest != result.view.sha256) {
    return refuse("restoration request, view, and result disagree");
  }

  std::vector<std::uint32_t> expected;
  // The parent view must be the request's source itself: same meeting and base, and its own digest
  // must equal the source digest.
  if (parent_view) {
    if (auto ok = parent_view->validate(); !ok) return ok;
    if (parent_view->meeting_id != request.meeting_id ||
        parent_view->base_transcript_sha256 != view.base_transcript_sha256) {
      return refuse(kParentRefused);
    }
    auto parent_digest = digest_pretty(*parent_view);
    if (!parent_digest || *parent_digest != request.source_transcript_sha256) {
      return refuse(kParentRefused);
    }
    const auto& held = parent_view->restored_source_turn_indices;
    // The requested turn must not already be restored in the parent, so duplicates cannot appear.
    if (std::find(held.begin(), held.end(), request.source_turn_index) != held.end()) {
      return refuse(kParentRefused);
    }
    // For example, if the parent holds {2,7} and the request restores turn 4, the expected list is
    // {2,4,7}.
    expected = held;
    expected.push_back(request.source_turn_index);
    std::sort(expected.begin(), expected.end());
  } else {
    // With no parent view, the source must be the base transcript, and only the requested turn may
    // be restored.
    if (view.base_transcript_sha256 != request.source_transcript_sha256) {
      return refuse("first restoration does not start from the base transcript");
    }
    expected = {request.source_turn_index};
  }
  // Exact equality means the new view adds the requested turn and nothing else.
  if (view.restored_source_turn_indices != expected) {
    return refuse("successor transcript view must add exactly the requested turn");
  }
  return {};
}

Check validate_restore_worker_digests(const std::map<std::string, std::string>& digests,
                                      std::string_view source_transcript_sha256) {
  // After validate_exact_digests has checked the names, the at() calls on the map here and in the
  // worker join cannot miss.
  if (auto ok = validate_exact_digests(digests, kRestoreWorkerDigestNames); !ok) return ok;
  if (digests.at("parent-transcript") != source_transcript_sha256) {
    return refuse("worker restoration parent differs from request source");
  }
  return {};
}

Check validate_restore_worker_join(const std::map<std::string, std::string>& digests,
                                   const TranscriptRestorationRequest& request,
                                   const std::optional<TranscriptView>& parent_view,
                                   const TranscriptView& view,
                                   const TranscriptRestorationResult& result) {
  // The map is checked first, then the records, then the map against the records.
  if (auto ok = validate_restore_worker_digests(digests, request.source_transcript_sha256); !ok) {
    return ok;
  }
  if (auto ok = validate_restoration_join(request, parent_view, view, result); !ok) return ok;
  // The worker's base, parent and transcript digests must name the view's base, the view's parent
  // and the result's view digest.
  if (digests.at("base-transcript") != view.base_transcript_sha256 ||
      digests.at("parent-transcript") != view.parent_transcript_sha256 ||
      digests.at("transcript") != result.view.sha256) {
    return refuse("worker restoration digests disagree with authoritative artifacts");
  }
  return {};
}

std::expected<RestorationRecovery, std::string> classify_restoration_recovery(
    const TranscriptRestorationRequest& request,
    const std::optional<TranscriptRestorationResult>& result, meeting::MeetingLifecycle lifecycle,
    std::string_view current_transcript_sha256,
    const std::optional<meeting::NoteRevisionRef>& current_note) {
  if (auto ok = request.validate(); !ok) return std::unexpected(ok.error());
  // A non-digest current transcript is refused before any state is compared.
  if (!is_digest(current_transcript_sha256)) return refuse(kDigestMessage);
  const bool at_source =
      at_source_state(request, lifecycle, current_transcript_sha256, current_note);
  // With no result stored, the only acceptable state is the unchanged source state.
  if (!result) {
    if (at_source) return RestorationRecovery::AwaitingResult;
    return refuse("restoration request no longer matches meeting state");
  }
  if (auto ok = result->validate(); !ok) return std::unexpected(ok.error());
  // A stored result must belong to this request: same operation, meeting and source.
  if (result->operation_id != request.operation_id || result->meeting_id != request.meeting_id ||
      result->source_transcript_sha256 != request.source_transcript_sha256) {
    return refuse("restoration request and result disagree");
  }
  // The result exists but the meeting has not moved yet.
  if (at_source) return RestorationRecovery::AwaitingMeetingUpdate;
  // The meeting already shows the new view as TranscriptReady with no note, so only the commit is
  // left.
  if (!current_note && lifecycle == meeting::MeetingLifecycle::TranscriptReady &&
      current_transcript_sha256 == result->view.sha256) {
    return RestorationRecovery::AwaitingCommit;
  }
  // Any other combination is refused rather than guessed at.
  return refuse("restoration recovery state is ambiguous");
}

}  // namespace session_core::operations

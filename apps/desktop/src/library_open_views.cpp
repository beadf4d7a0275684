// The reader's transcript, evidence and search views.
#include <variant>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "library_open.hpp"
#include "meeting_locks.hpp"
#include "meeting_files.hpp"
#include "writer_lock.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lr = session_core::library_read;
namespace mt = session_core::meeting;
using error_codes::CommandError;

namespace {

// Byte limit handed to read_private_bytes when the transcript file is read for its digest; it
// equals 16 MiB (2^24).
constexpr std::uint64_t kTranscriptFileCap = 16777216;
constexpr std::string_view kOpeningTranscript = "Opening the retained canonical transcript.";
constexpr std::string_view kWithheldTranscript = "A voice check withheld that matching turn from transcript text.";

// Works for any optional field of a reply, whether string, turn index or offset: an empty one
// becomes JSON null, so every key is still written.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Copies the active ids into a sorted set, the form open_claim_evidence_excluding takes; duplicate
// ids collapse into one entry.
std::set<std::string> ordered(const library_reader::ActiveIds& active) {
  return std::set<std::string>(active.begin(), active.end());
}

session_core::storage::StorageRoot storage_root_of(const fs::path& root) {
  return session_core::storage::StorageRoot::from_canonical(root);
}

CommandError transcript_changed() { return CommandError::coded(kTranscriptChangedCode, kTranscriptChangedMessage); }

// Two references match only when both the relative path and the digest agree. An absent current
// reference never matches, so a meeting whose transcript was removed counts as changed.
bool same_reference(const std::optional<mt::ArtifactRef>& current, const mt::ArtifactRef& expected) {
  return current && current->relative_path == expected.relative_path && current->sha256 == expected.sha256;
}

}  // namespace

// The record is loaded and compared, the bytes are read and hashed, then the record is loaded
// again and the file's reference rebuilt. A rewrite between any two steps shows up as a mismatch,
// and the same "transcript-changed" error is returned for each mismatch. Read and parse failures
// return their own text instead.
std::expected<fs::path, CommandError> verified_transcript_file(const fs::path& storage_root,
                                                               std::string_view meeting_id,
                                                               const mt::ArtifactRef& expected) {
  auto dir = session_core::retention::meeting_dir(storage_root_of(storage_root), meeting_id);
  if (!dir) return std::unexpected(CommandError::from(error_text(dir.error())));
  auto before = mt::load_meeting(*dir);
  if (!before) return std::unexpected(CommandError::from(error_text(before.error())));
  // Compared before the path is resolved, so a stale reference never leads to a read of a file
  // that is no longer current.
  if (!same_reference(before->artifacts.current_transcript, expected)) return std::unexpected(transcript_changed());
  auto path = mt::resolve_artifact(*dir, expected.relative_path);
  if (!path) return std::unexpected(CommandError::from(error_text(path.error())));
  auto bytes = mt::read_private_bytes(*path, kTranscriptFileCap);
  if (!bytes) return std::unexpected(CommandError::from(error_text(bytes.error())));
  // The bytes just read must hash to the digest the caller holds; the record alone cannot show
  // that the file on disk still has those contents.
  if (session_core::digest::sha256_hex(*bytes) != expected.sha256) return std::unexpected(transcript_changed());
  // Loaded again after reading, so a record that moved on while the bytes were read is refused
  // even when the bytes happened to match.
  auto after = mt::load_meeting(*dir);
  if (!after) return std::unexpected(CommandError::from(error_text(after.error())));
  if (!same_reference(after->artifacts.current_transcript, expected)) return std::unexpected(transcript_changed());
  // Rebuilt from the file on disk for the same relative path and compared once more; only after
  // all three checks pass is the path returned.
  auto now = mt::artifact_ref(*dir, expected.relative_path);
  if (!now) return std::unexpected(CommandError::from(error_text(now.error())));
  if (!same_reference(*now, expected)) return std::unexpected(transcript_changed());
  return *path;
}

namespace library_reader {

namespace {

// No meeting id and no transcript, so granted() is false; the "view-stale" code travels through
// to_error into the file command's refusal.
LibraryTranscriptAccess stale_access() {
  return LibraryTranscriptAccess{std::string(kStaleMessage), std::nullopt, std::nullopt, "stale", "view-stale"};
}

// Steps shared by the transcript and evidence views: the view must be
// current and hold the handle, which is spent; the other open handles are
// voided with it. A refusal empties all six maps.
std::optional<LibraryHit> take_for_view(LibraryReader& reader, const std::string& handle, const ActiveIds& active) {
  if (!reader.is_current(active)) {
    reader.clear_all_handles();
    return std::nullopt;
  }
  auto hit = reader.take_open_handle(handle);
  if (!hit) {
    reader.clear_all_handles();
    return std::nullopt;
  }
  // On success only open_handles is emptied here; the refusal paths above call clear_all_handles
  // instead.
  reader.open_handles.clear();
  return hit;
}

// A transcript hit grants its own transcript, and a meeting hit grants its transcript when it has
// one. A withheld hit gets its own state and no ids. Every other hit, including a claim or a
// meeting without a transcript, answers stale.
LibraryTranscriptAccess transcript_access(LibraryReader& reader, const std::string& handle, const ActiveIds& active) {
  auto hit = take_for_view(reader, handle, active);
  if (!hit) return stale_access();
  auto opened = reader.projection().open_snapshot(*hit);
  if (!opened) return stale_access();
  LibraryTranscriptAccess access;
  if (const auto* t = std::get_if<lr::OpenedTranscript>(&*opened)) {
    access = LibraryTranscriptAccess{std::string(kOpeningTranscript), t->meeting_id, t->transcript, "transcript", {}};
  } else if (const auto* m = std::get_if<lr::OpenedMeeting>(&*opened); m != nullptr && m->transcript) {
    access = LibraryTranscriptAccess{std::string(kOpeningTranscript), m->meeting_id, m->transcript, "transcript", {}};
  } else if (std::holds_alternative<lr::OpenedWithheld>(*opened)) {
    // Not granted and carries no code, so to_error turns it into an uncoded error with the
    // withheld sentence.
    return LibraryTranscriptAccess{std::string(kWithheldTranscript), std::nullopt, std::nullopt, "withheld", {}};
  } else {
    return stale_access();
  }
  // A hit that opened is still refused as stale when its meeting is in the active set passed in by
  // the caller.
  if (active.contains(*access.meeting_id)) return stale_access();
  return access;
}

// A reply that carries only its state and message.
template <typename Reply>
Reply state_reply(std::string state, std::string_view message) {
  // Every field other than state and message keeps its default, so optional fields stay empty and
  // counts stay zero.
  Reply out;
  out.state = std::move(state);
  out.message = std::string(message);
  return out;
}

LibrarySearchResponse search_reply(std::string state, std::string_view message) {
  return state_reply<LibrarySearchResponse>(std::move(state), message);
}

// The fields an evidence reply and an opened search result share: where in
// which transcript the page is sent, and the handle that opens it. The keys
// keep their order; evidence adds its text before the message.
template <typename Reply>
Json located_reply_json(const Reply& reply, const std::optional<std::string>* text = nullptr) {
  // A null text pointer leaves the "text" key out entirely; that is how the search-open reply is
  // built. Evidence passes its field, so its "text" is present and null when empty.
  Json out = Json::object();
  out["state"] = reply.state;
  out["transcriptHandle"] = optional_json(reply.transcript_handle);
  out["meetingId"] = optional_json(reply.meeting_id);
  out["sourceTurnIndex"] = optional_json(reply.source_turn_index);
  out["start"] = optional_json(reply.start);
  out["end"] = optional_json(reply.end);
  if (text != nullptr) out["text"] = optional_json(*text);
  out["message"] = reply.message;
  return out;
}

}  // namespace

// Coded only when the access carried a code; the withheld refusal has none and becomes a plain
// message error.
CommandError LibraryTranscriptAccess::to_error() const {
  return code ? CommandError::coded(*code, message) : CommandError::from(message);
}

// A refusal keeps the whole access, so the command can answer with its state word and sentence. A
// failed load still returns a value, with the error in loaded; the command turns that into
// "stale". The digest comes from the granted reference, not from the loaded projection.
std::expected<BoundTranscript, LibraryTranscriptAccess> open_transcript_bound(LibraryReader& reader,
                                                                              const std::string& handle,
                                                                              const ActiveIds& active) {
  auto access = transcript_access(reader, handle, active);
  if (!access.granted()) return std::unexpected(std::move(access));
  return BoundTranscript{
      *access.meeting_id, access.transcript->sha256,
      load_bound_preview_transcript_projection(storage_root_of(reader.root()), *access.meeting_id,
                                               *access.transcript)};
}

std::expected<VerifiedTranscriptFile, CommandError> open_transcript_file_bound(
    LibraryReader& reader, const std::string& handle, const ActiveIds& active,
    const std::optional<std::string>& authorized) {
  auto access = transcript_access(reader, handle, active);
  if (!access.granted()) return std::unexpected(access.to_error());
  // Checked before the file is verified, so a locked meeting's transcript is not read unless
  // `authorized` names it.
  if (auto refusal = refuse_locked_meeting(reader.root(), *access.meeting_id, authorized)) {
    return std::unexpected(CommandError::from(*refusal));
  }
  auto path = verified_transcript_file(reader.root(), *access.meeting_id, *access.transcript);
  if (!path) return std::unexpected(path.error());
  return VerifiedTranscriptFile{*access.meeting_id, std::move(*path)};
}

// --- Evidence ------------------------------------------------------------------

LibraryEvidenceResponse LibraryEvidenceResponse::stale() {
  return state_reply<LibraryEvidenceResponse>("stale", kStaleMessage);
}

LibraryEvidenceResponse LibraryEvidenceResponse::unavailable() {
  return state_reply<LibraryEvidenceResponse>("unavailable", kUnavailableMessage);
}

Json LibraryEvidenceResponse::to_json() const {
  return located_reply_json(*this, &text);
}

// Spends the handle through take_for_view, then asks the projection for the cited locator while
// excluding the active meetings. Any refusal answers stale. On success the reply carries a fresh
// transcript handle for the evidence's meeting, minted after the open handles were voided.
LibraryEvidenceResponse open_evidence(LibraryReader& reader, const std::string& handle, std::uint64_t locator_ordinal,
                                      const ActiveIds& active) {
  auto hit = take_for_view(reader, handle, active);
  if (!hit) return LibraryEvidenceResponse::stale();
  auto evidence = reader.projection().open_claim_evidence_excluding(storage_root_of(reader.root()), *hit,
                                                                    static_cast<std::size_t>(locator_ordinal),
                                                                    ordered(active));
  if (!evidence) return LibraryEvidenceResponse::stale();
  LibraryEvidenceResponse out;
  out.state = "evidence";
  out.message = "Exact text from the retained transcript locator.";
  out.meeting_id = evidence->meeting_id;
  out.source_turn_index = evidence->source_turn_index;
  out.start = evidence->start;
  out.end = evidence->end;
  out.text = evidence->text;
  out.transcript_handle = reader.retain_transcript_handle(evidence->meeting_id);
  return out;
}

// --- Search --------------------------------------------------------------------

Json LibrarySearchResult::to_json() const {
  // Every key is always written, with absent values as null, so each result has the same shape
  // whatever its kind.
  Json out = Json::object();
  out["handle"] = handle;
  out["kind"] = kind;
  out["meetingId"] = meeting_id;
  out["text"] = optional_json(text);
  out["sourceTurnIndex"] = optional_json(source_turn_index);
  out["start"] = optional_json(start);
  out["end"] = optional_json(end);
  out["claimOrdinal"] = optional_json(claim_ordinal);
  out["transcriptAvailable"] = transcript_available;
  return out;
}

// totalMatches comes from the search's own total and can exceed the number of listed results,
// because claims left out still count.
Json LibrarySearchResponse::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  Json list = Json::array();
  for (const auto& r : results) list.push_back(r.to_json());
  out["results"] = std::move(list);
  out["totalMatches"] = total_matches;
  out["unavailableCount"] = unavailable_count;
  out["message"] = message;
  return out;
}

LibrarySearchResponse stale_search() { return search_reply("stale", kStaleMessage); }
LibrarySearchResponse unavailable_search() { return search_reply("unavailable", kUnavailableMessage); }

LibrarySearchResponse search(LibraryReader& reader, std::string_view query, const ActiveIds& active,
                             lr::LibraryProjection::SearchClaims claims) {
  // A snapshot that is no longer current voids every handle and answers stale without searching.
  if (!reader.is_current(active)) {
    reader.clear_all_handles();
    return stale_search();
  }
  // Handles from any earlier view are voided, so after this call only the hits of this search can
  // be opened.
  reader.clear_all_handles();
  const lr::LibraryProjection& projection = reader.projection();
  std::set<std::string> locked;
  // Meetings whose lock is on are collected from every row and passed as exclusions, so they yield
  // no hit.
  for (const auto& row : projection.rows()) {
    if (meeting_lock_of(reader.root(), row.meeting_id).locked) locked.insert(row.meeting_id);
  }
  auto found = projection.search_filtered_excluding(query, lr::LibraryFilter{}, locked, claims);
  if (!found) {
    if (found.error() == lr::LibraryReadError::InvalidRequest) {
      // InvalidRequest is the only search error that gets its own state; every other error answers
      // stale.
      return search_reply("invalid", "Enter at least two characters to search retained text.");
    }
    return stale_search();
  }

  LibrarySearchResponse out;
  for (const LibraryHit& hit : found->hits) {
    LibrarySearchResult result;
    // The handle is minted before the hit is opened; a hit that fails to open turns the whole
    // reply stale.
    result.handle = reader.retain_handle(hit);
    auto opened = projection.open_snapshot(hit);
    if (!opened) return stale_search();
    if (const auto* c = std::get_if<lr::OpenedClaim>(&*opened)) {
      result.kind = "claim";
      result.meeting_id = c->meeting_id;
      result.text = c->text;
      result.claim_ordinal = c->claim_ordinal;
      result.transcript_available = true;
    } else if (const auto* t = std::get_if<lr::OpenedTranscript>(&*opened)) {
      result.kind = "transcript";
      result.meeting_id = t->meeting_id;
      result.text = t->excerpt;
      result.source_turn_index = t->source_turn_index;
      result.start = t->start;
      result.end = t->end;
      result.transcript_available = true;
    } else if (const auto* w = std::get_if<lr::OpenedWithheld>(&*opened)) {
      result.kind = "withheld";
      result.meeting_id = w->meeting_id;
      result.source_turn_index = w->source_turn_index;
    } else {
      const auto& m = std::get<lr::OpenedMeeting>(*opened);
      result.kind = "meeting";
      result.meeting_id = m.meeting_id;
      // The title when there is one, otherwise the folder name.
      result.text = m.title ? m.title : m.folder_name;
      const lr::LibraryRow* row = projection.row(m.meeting_id);
      // A meeting result says a transcript is available only when its row records a transcript
      // digest; claim and transcript results always say true and withheld results false.
      result.transcript_available = row != nullptr && row->transcript_sha256.has_value();
    }
    out.results.push_back(std::move(result));
  }
  // The unreadable count comes from the projection as a whole, not from this query. For example, a
  // total of 3 with 2 unreadable gives "results-incomplete" and "… 2 could not be searched."
  out.unavailable_count = projection.unreadable_count();
  const std::string unreadable = std::to_string(out.unavailable_count);
  // What the search found decides, not what is offered: claims left out
  // before the cut still count.
  if (found->total > 0) {
    // Left at zero in both no-match branches below.
    out.total_matches = found->total;
    if (out.unavailable_count == 0) {
      out.state = "results";
      out.message = "Exact results from the current library snapshot.";
    } else {
      out.state = "results-incomplete";
      out.message = "Exact results from readable meetings. " + unreadable + " could not be searched.";
    }
  } else if (out.unavailable_count == 0) {
    out.state = "no-results";
    out.message = "No retained text matched that search.";
  } else {
    out.state = "incomplete";
    out.message = "No match was found among readable meetings. " + unreadable + " could not be searched.";
  }
  return out;
}

// --- Opening a search result ---------------------------------------------------------

Json LibrarySearchOpenResponse::to_json() const { return located_reply_json(*this); }

LibrarySearchOpenResponse stale_search_open() { return state_reply<LibrarySearchOpenResponse>("stale", kStaleMessage); }

namespace {
// Voids every handle, then mints the one the reply carries, for the same hit.
LibrarySearchOpenResponse retain_search_open(LibraryReader& reader, const LibraryHit& hit,
                                             LibrarySearchOpenResponse reply) {
  // Voids every handle, including the one just used, then mints a new one for the same hit, so the
  // reply's handle reopens exactly this result.
  reader.clear_all_handles();
  reply.transcript_handle = reader.retain_handle(hit);
  return reply;
}
}  // namespace

LibrarySearchOpenResponse open_search_result(LibraryReader& reader, const std::string& handle,
                                             const ActiveIds& active) {
  // The contains check also keeps the at() call below from throwing on an unknown handle.
  if (!reader.is_current(active) || !reader.open_handles.contains(handle)) {
    reader.clear_all_handles();
    return stale_search_open();
  }
  // Copied by value because clear_all_handles empties the map on the next line.
  const LibraryHit hit = reader.open_handles.at(handle);
  reader.clear_all_handles();
  auto opened = reader.projection().open_snapshot(hit);
  if (!opened) return stale_search_open();
  // The lock is checked at open time, so a meeting locked after the search answers stale even
  // though its result was offered.
  auto locked = [&](const std::string& meeting_id) { return meeting_lock_of(reader.root(), meeting_id).locked; };

  LibrarySearchOpenResponse out;
  if (const auto* t = std::get_if<lr::OpenedTranscript>(&*opened)) {
    // Handles were already voided above, so a refusal here leaves no open handle.
    if (locked(t->meeting_id)) return stale_search_open();
    out.state = "transcript";
    out.meeting_id = t->meeting_id;
    out.source_turn_index = t->source_turn_index;
    out.start = t->start;
    out.end = t->end;
    out.message = "Opening the exact retained transcript turn that matched.";
    return retain_search_open(reader, hit, std::move(out));
  }
  if (const auto* w = std::get_if<lr::OpenedWithheld>(&*opened)) {
    if (locked(w->meeting_id)) return stale_search_open();
    out.state = "withheld";
    out.meeting_id = w->meeting_id;
    out.source_turn_index = w->source_turn_index;
    out.message = "A voice check withheld this matching turn. It is not shown as transcript text.";
    return retain_search_open(reader, hit, std::move(out));
  }
  if (const auto* m = std::get_if<lr::OpenedMeeting>(&*opened)) {
    if (locked(m->meeting_id)) return stale_search_open();
    out.meeting_id = m->meeting_id;
    if (m->transcript) {
      out.state = "meeting";
      out.message = "Opening this retained meeting's canonical transcript.";
      return retain_search_open(reader, hit, std::move(out));
    }
    // No handle is minted, so after this reply no handle of the reader is open.
    out.state = "metadata-only";
    out.message = "No transcript was created for this retained meeting.";
    return out;
  }
  // Any other hit, such as a claim result, opens as stale here.
  return stale_search_open();
}

}  // namespace library_reader

}  // namespace desktop

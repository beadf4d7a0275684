/*
 * Builds the pages' library snapshot from one library projection and mints the single-use handles
 * that stand for its rows. A reader is rebuilt from a fresh scan, or from the reads of a rescan
 * that just found a change, and that rebuild also syncs the corpus index. Each view calls
 * is_current before it touches the projection, and any view that is not current empties the handle
 * maps. snapshot_filtered gathers per-row values, reuses duration and lock facts while the
 * signature serial is unchanged, fetches note previews, and only then mints row handles. Free
 * helpers read WAV header lengths, cut previews and group turn citations.
 */
#include "library_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

#include "capture_receipts.hpp"
#include "corpus_index.hpp"
#include "meeting.hpp"
#include "meeting_files.hpp"
#include "meeting_title.hpp"
#include "unicode_text.hpp"
#include "uuid.hpp"
#include "writer_lock.hpp"

namespace desktop::library_reader {

namespace fs = std::filesystem;
namespace lr = session_core::library_read;
using session_core::meeting::MeetingLifecycle;

namespace {

// A process-wide tally of row-fact reads in every reader; relaxed ordering is enough because
// nothing is ordered against it.
std::atomic<std::uint64_t> g_row_fact_reads{0};

// An empty optional becomes JSON null, so the key is still written.
Json optional_string(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Only state and message are set: no rows, zero counts, no revision and no folders.
LibrarySnapshot refusal(std::string state, std::string_view message) {
  LibrarySnapshot out;
  out.state = std::move(state);
  out.message = std::string(message);
  return out;
}

// The reader keeps the active ids as an ordered set, which is_current later compares against a
// fresh ActiveIds.
std::set<std::string> ordered(const ActiveIds& active) { return std::set<std::string>(active.begin(), active.end()); }

std::string number(std::uint64_t n) { return std::to_string(n); }

// Reads little-endian fields of a WAV header.
std::uint32_t le32(const unsigned char* p) {
  // Lowest byte first: bytes 01 02 00 00 give 0x0201, that is 513.
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
// The bytes are promoted to int before the shift, so no bit is lost before the cast narrows the
// result.
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

// Assumes a 44-byte canonical header with the data chunk right after it. A failed resolve, open,
// stat or read, a tag mismatch or a zero byte rate all give none.
std::optional<std::uint64_t> leg_seconds(const fs::path& meeting_dir, const session_core::meeting::ArtifactRef& ref) {
  auto path = session_core::meeting::resolve_artifact(meeting_dir, ref.relative_path);
  if (!path) return std::nullopt;
  auto fd = session_core::meeting::open_private_file(*path);
  if (!fd) return std::nullopt;
  struct stat st {};
  // A file shorter than the header cannot hold one, and this check keeps the subtraction in the
  // return from wrapping.
  if (::fstat(fd->get(), &st) != 0 || st.st_size < 44) return std::nullopt;
  std::array<unsigned char, 44> h{};
  std::size_t got = 0;
  while (got < h.size()) {
    // Reads at the running offset and retries on EINTR; short reads loop, and end of file or any
    // other error gives none.
    const ssize_t n = ::pread(fd->get(), h.data() + got, h.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  auto tag = [&](std::size_t at, std::string_view want) {
    return std::string_view(reinterpret_cast<const char*>(h.data()) + at, 4) == want;
  };
  // The tags are checked at fixed offsets, so a file with any other chunk placed before "data" is
  // rejected.
  if (!tag(0, "RIFF") || !tag(8, "WAVE") || !tag(12, "fmt ") || !tag(36, "data")) return std::nullopt;
  const std::uint64_t rate = le32(h.data() + 24);
  const std::uint64_t channels = le16(h.data() + 22);
  const std::uint64_t bits = le16(h.data() + 34);
  // In 64 bits: a rate times a frame size in 32 bits can wrap to zero.
  const std::uint64_t bytes_per_second = rate * ((bits / 8) * channels);
  if (bytes_per_second == 0) return std::nullopt;
  // Example: 16-bit stereo at 48000 Hz is 2*2*48000 = 192000 bytes per second, so a 1920044-byte
  // file gives (1920044-44)/192000 = 10; the division truncates.
  return (static_cast<std::uint64_t>(st.st_size) - 44) / bytes_per_second;
}

// Copies a projection row into the corpus index's row form, including each turn's index, ordinal,
// text and withheld flag.
session_core::corpus_index::DerivedRow corpus_row(const lr::LibraryRow& row) {
  session_core::corpus_index::DerivedRow out;
  out.meeting_id = row.meeting_id;
  out.lifecycle = row.lifecycle;
  out.created_at_epoch_seconds = row.created_at_epoch_seconds;
  out.meeting_record_sha256 = row.record_sha256;
  out.attempt_sha256 = row.attempt_sha256;
  out.transcript_sha256 = row.transcript_sha256;
  out.transcript_relative_path = row.transcript_path;
  out.note_json_sha256 = row.note_sha256;
  out.note_markdown_sha256 = row.note_markdown_sha256;
  out.title = row.title;
  out.folder = row.folder_name;
  out.turns.reserve(row.turns.size());
  for (const auto& turn : row.turns) {
    out.turns.push_back(session_core::corpus_window::CorpusTurn{turn.source_turn_index, turn.ordinal, turn.text,
                                                                turn.withheld});
  }
  return out;
}

}  // namespace

// Every optional field is written as null when absent, so the pages always receive all eleven
// keys.
Json LibrarySnapshotRow::to_json() const {
  Json out = Json::object();
  out["handle"] = handle;
  out["meetingId"] = meeting_id;
  out["label"] = optional_string(label);
  out["labelSource"] = label_source;
  out["folderId"] = optional_string(folder_id);
  out["createdAtEpochSeconds"] = created_at_epoch_seconds;
  out["transcriptAvailable"] = transcript_available;
  out["notePreview"] = optional_string(note_preview);
  out["locked"] = locked;
  out["durationSeconds"] = duration_seconds ? Json(*duration_seconds) : Json(nullptr);
  out["recovery"] = optional_string(recovery);
  return out;
}

// Folders become objects with id and name, in projection order.
Json LibrarySnapshot::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  Json row_list = Json::array();
  for (const auto& row : rows) row_list.push_back(row.to_json());
  out["rows"] = std::move(row_list);
  out["unavailableCount"] = unavailable_count;
  out["metadataRevision"] = metadata_revision ? Json(*metadata_revision) : Json(nullptr);
  Json folder_list = Json::array();
  for (const auto& folder : folders) {
    Json f = Json::object();
    f["id"] = folder.id;
    f["name"] = folder.name;
    folder_list.push_back(std::move(f));
  }
  out["folders"] = std::move(folder_list);
  out["total"] = total;
  out["shown"] = shown;
  out["filterActive"] = filter_active;
  out["message"] = message;
  return out;
}

LibrarySnapshot stale_snapshot() { return refusal("stale", kStaleMessage); }
LibrarySnapshot unavailable_snapshot() { return refusal("unavailable", kUnavailableMessage); }

// Unfiled wins when a folder id is also given. A title that trims to nothing sets no title filter,
// so an all-blank search leaves the filter empty.
lr::LibraryFilter to_filter(const LibraryFilterArgs& args) {
  lr::LibraryFilter filter;
  if (args.unfiled.value_or(false)) {
    filter.folder = lr::LibraryFilter::UnfiledOnly{};
  } else if (args.folder_id) {
    filter.folder = *args.folder_id;
  }
  if (args.title) {
    std::string trimmed = session_core::unicode_text::trim_white_space(*args.title);
    if (!trimmed.empty()) filter.title_text = std::move(trimmed);
  }
  filter.start_epoch_seconds = args.start_epoch_seconds;
  filter.end_epoch_seconds = args.end_epoch_seconds;
  return filter;
}

lr::LibraryResult<LibraryReader> LibraryReader::rebuild_with_projector(
    const fs::path& root, const ActiveIds& active,
    std::shared_ptr<const session_core::note_projection::NoteProjector> projector,
    std::optional<lr::RescanReads> rescanned) {
  const auto storage_root = session_core::storage::StorageRoot::from_canonical(root);
  // Active meetings are excluded from the projection and remembered, so a later change in that set
  // makes the view stale.
  std::set<std::string> excluded = ordered(active);
  // Taken before the scan reads, so that a change during it shows later; the
  // rescan's own was taken before its reads.
  auto signature = rescanned ? std::move(rescanned->signature) : lr::LibrarySignature::take(root, excluded);
  // With a rescan, its reads stand in for reading each meeting again.
  auto projection = lr::LibraryProjection::rebuild_with_claim_source_excluding(
      storage_root, lr::RebuildLimits{}, lr::ClaimSource::projector(std::move(projector)), excluded, nullptr,
      rescanned ? &rescanned->reads : nullptr);
  // A failed projection returns its error unchanged, and no corpus sync runs.
  if (!projection) return std::unexpected(projection.error());

  // The corpus index follows the projection; locked meetings stay out of it.
  // It is derived data: any failure here waits for the next rebuild.
  if (auto index = session_core::corpus_index::CorpusIndex::open(storage_root)) {
    // Starts from the active ids and adds every locked row, so neither kind reaches the index.
    std::set<std::string> leave_out = excluded;
    for (const auto& row : projection->rows()) {
      if (meeting_lock_of(root, row.meeting_id).locked) leave_out.insert(row.meeting_id);
    }
    std::vector<session_core::corpus_index::DerivedRow> rows;
    rows.reserve(projection->rows().size());
    // Every row is converted, and leave_out tells the sync which ones to skip; the sync's result
    // is ignored.
    for (const auto& row : projection->rows()) rows.push_back(corpus_row(row));
    (void)index->sync_if_changed_excluding(rows, leave_out);
  }
  return LibraryReader(root, std::move(*projection), std::move(excluded), std::move(signature));
}

// Drops any rescan reads left from an earlier check first, so take_rescan_reads returns only this
// call's. The active ids must match excluded_ as sets: the same size, and each one contained. Then
// the signature check decides, and it may renew signature_ and fill rescanned_, which are mutable
// for this reason.
bool LibraryReader::is_current(const ActiveIds& active) const {
  rescanned_.reset();
  if (active.size() != excluded_.size()) return false;
  for (const auto& id : active) {
    if (!excluded_.contains(id)) return false;
  }
  // The rescan's answer, without rescanning when nothing it reads changed.
  return lr::is_current_by_signature(projection_, session_core::storage::StorageRoot::from_canonical(root_), excluded_,
                                     signature_, rescanned_)
      .has_value();
}

// Operator-note handles are emptied only here, never by clear_non_note_handles.
void LibraryReader::clear_all_handles() {
  clear_non_note_handles();
  operator_note_handles.clear();
}

void LibraryReader::clear_non_note_handles() {
  open_handles.clear();
  audio_deletion_handles.clear();
  playback_handles.clear();
  transcript_deletion_handles.clear();
  meeting_deletion_handles.clear();
}

// Sums all six maps.
std::size_t LibraryReader::handle_count() const {
  return open_handles.size() + operator_note_handles.size() + audio_deletion_handles.size() +
         playback_handles.size() + transcript_deletion_handles.size() + meeting_deletion_handles.size();
}

// Each handle is a fresh v4 UUID text; on a repeated key, emplace would keep the older entry.
std::string LibraryReader::retain_handle(const LibraryHit& hit) {
  std::string handle = session_core::uuid::new_v4();
  open_handles.emplace(handle, hit);
  return handle;
}

// Only a row that records a transcript hash gets a handle, and it lands in open_handles like a row
// handle.
std::optional<std::string> LibraryReader::retain_transcript_handle(std::string_view meeting_id) {
  const auto* row = projection_.row(meeting_id);
  if (row == nullptr || !row->transcript_sha256) return std::nullopt;
  auto hit = projection_.meeting_handle(meeting_id);
  if (!hit) return std::nullopt;
  return retain_handle(*hit);
}

std::optional<std::string> LibraryReader::retain_operator_note_handle(std::string_view meeting_id) {
  auto hit = projection_.meeting_handle(meeting_id);
  if (!hit) return std::nullopt;
  std::string handle = session_core::uuid::new_v4();
  operator_note_handles.emplace(handle, *hit);
  return handle;
}

namespace {
// Moves the value out and erases the entry, so each handle can be spent only once.
template <class Map>
std::optional<typename Map::mapped_type> take(Map& map, const std::string& handle) {
  auto it = map.find(handle);
  if (it == map.end()) return std::nullopt;
  auto value = std::move(it->second);
  map.erase(it);
  return value;
}
}  // namespace

std::optional<LibraryHit> LibraryReader::take_open_handle(const std::string& handle) {
  return take(open_handles, handle);
}
std::optional<LibraryHit> LibraryReader::take_operator_note_handle(const std::string& handle) {
  return take(operator_note_handles, handle);
}

// Both paths empty every handle map, so handles from earlier views stop working whether or not
// this view is current.
LibrarySnapshot LibraryReader::snapshot_filtered(const ActiveIds& active, const LibraryFilterArgs& args) {
  if (!is_current(active)) {
    clear_all_handles();
    return stale_snapshot();
  }
  clear_all_handles();
  const lr::LibraryFilter filter = to_filter(args);
  // shown counts these filtered rows, while total counts every projection row.
  const std::vector<const lr::LibraryRow*> rows = projection_.filtered_rows(filter);

  // Every per-row value first: the preview opens note claims, which empties
  // the projection's hit map, so no row hit may be sealed before they are done.
  struct Pending {
    // The lifecycle is kept beside the row because the recovery label is only decided after the
    // hits are sealed.
    LibrarySnapshotRow row;
    MeetingLifecycle lifecycle;
  };
  std::vector<Pending> pending;
  pending.reserve(rows.size());
  for (const lr::LibraryRow* row : rows) {
    LibrarySnapshotRow out;
    out.meeting_id = row->meeting_id;
    // Falls back on the derived title when the row has no title of its own; label_source records
    // which source was used.
    const auto label = session_core::meeting_title::label(row->title, row->derived_title());
    out.label = label.text;
    out.label_source = std::string(session_core::meeting_title::source_name(label.source));
    out.folder_id = row->folder_id;
    out.created_at_epoch_seconds = row->created_at_epoch_seconds;
    out.transcript_available = row->transcript_sha256.has_value();
    pending.push_back(Pending{std::move(out), row->lifecycle});
  }
  // The duration and the lock come from files below the meeting's directory,
  // which the signature covers: while the check above keeps answering with the
  // signature these facts were read under, none of those files has changed.
  if (row_facts_serial_ != signature_.serial()) {
    // A new serial means the signature was renewed after a rescan, so the cached facts may
    // describe changed files and are dropped.
    row_facts_.clear();
    row_facts_serial_ = signature_.serial();
  }
  for (auto& p : pending) {
    auto known = row_facts_.find(p.row.meeting_id);
    if (known == row_facts_.end()) {
      g_row_fact_reads.fetch_add(1, std::memory_order_relaxed);
      // Reading the facts touches the meeting's record, both audio headers and its lock.
      RowFacts facts{recording_duration_seconds(root_, p.row.meeting_id),
                     meeting_lock_of(root_, p.row.meeting_id).locked};
      known = row_facts_.emplace(p.row.meeting_id, facts).first;
    }
    p.row.duration_seconds = known->second.duration_seconds;
    p.row.locked = known->second.locked;
  }
  for (auto& p : pending) {
    // Locked meetings get no preview, so their note claims are never opened here.
    if (!p.row.locked) p.row.note_preview = note_preview_for(projection_, p.row.meeting_id);
  }

  LibrarySnapshot snapshot;
  for (auto& p : pending) {
    // Runs only after every preview, because opening claims empties the projection's hit map. A
    // missing hit for any row turns the whole reply into the unavailable snapshot.
    auto hit = projection_.meeting_handle(p.row.meeting_id);
    if (!hit) return unavailable_snapshot();
    p.row.handle = retain_handle(*hit);
    // Only these two lifecycles carry a recovery label; every other row leaves recovery null.
    if (p.lifecycle == MeetingLifecycle::RecoveredInterrupted || p.lifecycle == MeetingLifecycle::SummaryFailed) {
      p.row.recovery = std::string(session_core::meeting::stored_name(p.lifecycle));
    }
    snapshot.rows.push_back(std::move(p.row));
  }
  for (const auto& folder : projection_.folders()) snapshot.folders.push_back(LibraryFolder{folder.id, folder.name});
  snapshot.unavailable_count = projection_.unreadable_count();
  // Counts and the revision come from the whole projection, not from the filtered rows.
  snapshot.metadata_revision = projection_.metadata().revision();
  snapshot.total = projection_.rows().size();
  snapshot.shown = rows.size();
  snapshot.filter_active = !filter.is_empty();

  // Example: a filter that shows 3 of 10 with 2 unreadable gives state "populated-incomplete" and
  // the message "Showing 3 of 10 retained meetings."
  const std::uint64_t unreadable = snapshot.unavailable_count;
  if (snapshot.shown > 0) {
    snapshot.state = unreadable > 0 ? "populated-incomplete" : "populated";
    if (snapshot.filter_active) {
      snapshot.message = "Showing " + number(snapshot.shown) + " of " + number(snapshot.total) + " retained meetings.";
    } else if (unreadable == 0) {
      snapshot.message = "Retained meetings are available.";
    } else {
      snapshot.message = "Retained meetings are available. " + number(unreadable) + " could not be read.";
    }
  } else if (snapshot.filter_active && snapshot.total > 0) {
    // Some meetings exist, but none matches the filter.
    snapshot.state = unreadable > 0 ? "incomplete" : "empty";
    snapshot.message = "No meeting matches this filter. " + number(snapshot.total) + " are retained.";
  } else if (unreadable > 0) {
    // Nothing is readable, and no filter explains the empty list.
    snapshot.state = "incomplete";
    snapshot.message = number(unreadable) + " retained meeting(s) could not be read.";
  } else {
    snapshot.state = "empty";
    snapshot.message = "No retained meetings are available.";
  }
  return snapshot;
}

// Every refusal here uses the same coded error, so the page cannot tell a stale view from a spent
// handle.
std::expected<std::pair<std::string, TextDocument>, error_codes::CommandError> LibraryReader::open_operator_note_bound(
    const std::string& handle, const ActiveIds& active, std::string_view text) {
  const auto refusal = error_codes::CommandError::coded(kMeetingChangedCode, kMeetingChangedMessage);
  if (!is_current(active)) {
    clear_all_handles();
    return std::unexpected(refusal);
  }
  // The handle is spent here, so any later refusal still uses it up.
  auto hit = take_operator_note_handle(handle);
  if (!hit) {
    clear_all_handles();
    return std::unexpected(refusal);
  }
  auto opened = projection_.open_snapshot(*hit);
  // Refusals from this point on leave the other maps intact.
  if (!opened) return std::unexpected(refusal);
  const auto* meeting = std::get_if<lr::OpenedMeeting>(&*opened);
  // A meeting that became active after the handle was minted is refused.
  if (meeting == nullptr || active.contains(meeting->meeting_id)) return std::unexpected(refusal);
  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(root_),
                                                  meeting->meeting_id);
  // Errors from resolving the directory or writing the note carry no code, only their sentence.
  if (!dir) return std::unexpected(error_codes::CommandError::from(error_text(dir.error())));
  if (auto written = operator_note::write(*dir, text); !written) {
    return std::unexpected(error_codes::CommandError::from(written.error()));
  }
  // The note is read back after the write, so the reply shows what is stored now.
  return std::pair{meeting->meeting_id, operator_note::read(*dir)};
}

meeting_lock::MeetingLock meeting_lock_of(const fs::path& root, std::string_view meeting_id) {
  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(root), meeting_id);
  // A default lock, which reads as unlocked.
  if (!dir) return {};
  return meeting_lock::read(*dir);
}

std::optional<std::uint64_t> recording_duration_seconds(const fs::path& root, std::string_view meeting_id) {
  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(root), meeting_id);
  if (!dir) return std::nullopt;
  auto record = session_core::meeting::load_meeting(*dir);
  if (!record) return std::nullopt;
  std::optional<std::uint64_t> longest;
  // Either leg may be absent. The longer of the legs that read wins, and none means that no leg
  // could be read.
  for (const auto* leg : {&record->artifacts.microphone_audio, &record->artifacts.system_audio}) {
    if (!*leg) continue;
    // Example: a 12-second microphone leg and a 15-second system leg give 15.
    if (auto seconds = leg_seconds(*dir, **leg)) longest = std::max(longest.value_or(0), *seconds);
  }
  return longest;
}

// Relaxed load; this is only a tally.
std::uint64_t row_fact_reads() { return g_row_fact_reads.load(std::memory_order_relaxed); }

std::string preview_text(std::string_view claim_text) {
  using session_core::unicode_text::is_white_space;
  // Trims whitespace at both ends by Unicode scalar, not by byte.
  auto trim = [](std::u32string s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_white_space(s[b])) ++b;
    while (e > b && is_white_space(s[e - 1])) --e;
    return s.substr(b, e - b);
  };
  std::u32string text = trim(session_core::unicode_text::scalars(claim_text));
  // Keeps the first sentence: a '.', '!' or '?' followed by whitespace. For example, "Agreed. Next
  // steps" becomes "Agreed."; a terminator at the very end does not count.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if ((text[i] == U'.' || text[i] == U'!' || text[i] == U'?') && is_white_space(text[i + 1])) {
      text = trim(text.substr(0, i + 1));
      break;
    }
  }
  constexpr std::size_t kMax = 140;
  if (text.size() <= kMax) return session_core::unicode_text::to_utf8(text);
  // Cuts after the last whitespace within the first 140 scalars. If there is none, the text is cut
  // hard at 140.
  std::size_t cut = kMax;
  for (std::size_t i = kMax; i > 0; --i) {
    if (is_white_space(text[i - 1])) {
      cut = i;
      break;
    }
  }
  std::u32string shortened = text.substr(0, cut);
  while (!shortened.empty() && is_white_space(shortened.back())) shortened.pop_back();
  // The trailing whitespace was removed above, then a fixed UTF-8 suffix is appended to mark the
  // cut.
  return session_core::unicode_text::to_utf8(shortened) + "\xE2\x80\xA6";
}

// Claims are opened in order and non-summary ones are skipped. The first summary gives the
// preview, and any failed open gives none.
std::optional<std::string> note_preview_for(const lr::LibraryProjection& projection, std::string_view meeting_id) {
  auto claims = projection.note_claims(meeting_id);
  if (!claims) return std::nullopt;
  for (const auto& hit : *claims) {
    auto opened = projection.open_snapshot(hit);
    if (!opened) return std::nullopt;
    const auto* claim = std::get_if<lr::OpenedClaim>(&*opened);
    if (claim == nullptr || claim->claim_type != session_core::note_projection::ClaimType::Summary) continue;
    return preview_text(claim->text);
  }
  return std::nullopt;
}

// Example: (3,7), (1,2), (3,2), (3,7) gives turn 1 with [2] and turn 3 with [2,7]. The std::map
// and std::set put turns and ordinals in ascending order and drop duplicates.
std::vector<TurnCitation> turns_cited(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& pairs) {
  std::map<std::uint32_t, std::set<std::uint64_t>> grouped;
  for (const auto& [turn, ordinal] : pairs) grouped[turn].insert(ordinal);
  std::vector<TurnCitation> out;
  for (const auto& [turn, ordinals] : grouped) {
    out.push_back(TurnCitation{turn, std::vector<std::uint64_t>(ordinals.begin(), ordinals.end())});
  }
  return out;
}

}  // namespace desktop::library_reader

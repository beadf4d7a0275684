/*
 * Keeps a file-backed transcription queue inside each meeting directory: every request is a
 * directory of write-once JSON receipts (request, claims with their releases, result, terminal,
 * commit) whose presence marks how far the request has gone. Each change first checks that the
 * meeting's recorded capture hashes still match the request, then writes one receipt, reports a
 * named step to the optional hook, and reloads the item from disk so the caller sees what was
 * stored. New request and claim directories are built in a staging directory and published by
 * rename, so a reader never sees one half-built. Loading an item re-checks the receipts against
 * each other. Discovery walks every meeting's queue to list items, captured meetings with no
 * queue, and damaged entries, and can answer for one meeting or for all meetings at once.
 */
#include "transcription_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "fsx.hpp"
#include "meeting_files.hpp"
#include "staged_directory.hpp"

namespace session_core::transcription_queue {

namespace fs = std::filesystem;
using Error = TranscriptionQueueError;
using Kind = TranscriptionQueueErrorKind;

namespace {

// Layout of one request directory: request.json at its top, one subdirectory per claim under
// claims/ holding claim.json and, once released, claim-release.json, plus the optional
// result.json, terminal.json and commit.json.
constexpr std::string_view kRequestFile = "request.json";
constexpr std::string_view kClaimsDir = "claims";
constexpr std::string_view kClaimFile = "claim.json";
constexpr std::string_view kReleaseFile = "claim-release.json";
constexpr std::string_view kResultFile = "result.json";
constexpr std::string_view kTerminalFile = "terminal.json";
constexpr std::string_view kCommitFile = "commit.json";

// Small adapters that wrap each lower-layer error in the queue's error type, so every function
// below can return them directly as a failed QueueResult.
std::unexpected<Error> err(Kind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> malformed(std::string_view reason) {
  return std::unexpected(Error::malformed(reason));
}
std::unexpected<Error> meeting_err(const meeting::MeetingError& e) {
  return std::unexpected(Error::from_meeting(e));
}
std::unexpected<Error> io_err(storage::IoError e) {
  return std::unexpected(Error::from_io(std::move(e)));
}
std::unexpected<Error> io_code(std::error_code ec) {
  return io_err(storage::IoError::from_code(ec));
}

// The status of an entry without following a final link.
std::expected<fsx::FileStatus, std::error_code> examine(const fs::path& path) {
  return fsx::status_path_nofollow(AT_FDCWD, path.string());
}

bool is_directory(const fsx::FileStatus& st) { return S_ISDIR(st.mode); }
bool is_regular(const fsx::FileStatus& st) { return S_ISREG(st.mode); }

// A JSON reader failure is reported as a JSON error that carries the reader's message; a record
// that parses is moved out unchanged.
template <typename Record, typename Reader>
QueueResult<Record> parse_receipt(const std::string& bytes, Reader reader) {
  auto record = reader(bytes);
  if (!record) return std::unexpected(Error::from_json(record.error().message));
  return std::move(*record);
}

// A required receipt: any failure of the private read, including a missing file, is passed on as a
// meeting error before any parsing.
template <typename Record, typename Reader>
QueueResult<Record> read_receipt(const fs::path& path, Reader reader) {
  auto bytes = meeting::read_private_bytes(path, kReceiptCap);
  if (!bytes) return meeting_err(bytes.error());
  return parse_receipt<Record>(*bytes, reader);
}

// A receipt that may be absent: not found is none, other examine errors Io.
// The read is tried first and its open answers "not found"; any other failure
// is judged by a look at the name, as a look before the read would have.
template <typename Record, typename Reader>
QueueResult<std::optional<Record>> read_optional_receipt(const fs::path& path, Reader reader) {
  // The read comes first, so a present receipt costs one open; only a failed read pays for the
  // extra status look.
  auto bytes = meeting::read_private_bytes(path, kReceiptCap);
  if (!bytes) {
    if (bytes.error().io && bytes.error().io->not_found()) return std::optional<Record>{};
    auto st = examine(path);
    if (!st) {
      if (st.error() == std::errc::no_such_file_or_directory) return std::optional<Record>{};
      return io_code(st.error());
    }
    // The name is there (or examine could tell nothing new), so the read's own failure stands.
    return meeting_err(bytes.error());
  }
  auto record = parse_receipt<Record>(*bytes, reader);
  if (!record) return std::unexpected(record.error());
  return std::optional<Record>{std::move(*record)};
}

// Serializes the record canonically and writes it to a path that is expected to be new; an
// existing receipt is never overwritten here, which is why callers check presence first when a
// step may repeat.
template <typename Record>
QueueResult<void> write_receipt(const fs::path& path, const Record& record) {
  auto bytes = canonical(record);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = storage::durable_create_new(path, *bytes); !written) {
    return io_err(written.error());
  }
  return {};
}

// A listed directory entry: its name and its status (not following links).
struct Entry {
  std::string name;
  fs::path path;
  fsx::FileStatus status;
};

// Lists a directory whole; any listing or examine error is Io. The directory
// is opened as a directory_iterator opens it (a final link followed) and its
// failures carry the same generic error codes; each entry is examined beside
// the open directory.
QueueResult<std::vector<Entry>> list_entries(const fs::path& dir, bool sorted) {
  // Open and listing errors are re-made in the generic category, so callers compare them the same
  // way whatever layer produced them.
  auto listing_error = [](std::error_code ec) { return io_code(std::error_code(ec.value(), std::generic_category())); };
  auto fd = fsx::open_at(AT_FDCWD, dir.native(), O_RDONLY | O_DIRECTORY);
  if (!fd) return listing_error(fd.error());
  auto names = fsx::list_names(fd->get());
  if (!names) return listing_error(names.error());
  std::vector<Entry> out;
  out.reserve(names->size());
  for (std::string& name : *names) {
    // Examining relative to the open directory descriptor ties each status to the directory that
    // was listed, even if the path is renamed during the loop.
    auto st = fsx::status_path_nofollow(fd->get(), name);
    if (!st) return io_code(st.error());
    fs::path path = dir / name;
    out.push_back(Entry{std::move(name), std::move(path), *st});
  }
  // Sorting by name fixes the order of discovery; for example meetings "a1" and "b2" are always
  // walked a1 first, which decides whose refusal is met first.
  if (sorted) {
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }
  return out;
}

// The ".DS_Store" files a Mac copy may bring along are skipped; any other
// entry that is not a directory is foreign.
QueueResult<bool> skip_or_refuse_non_directory(const Entry& entry) {
  if (is_directory(entry.status)) return false;
  // Only a regular .DS_Store is skipped; a directory of that name passes the first test, and a
  // link with that name is refused.
  if (entry.name == ".DS_Store" && is_regular(entry.status)) return true;
  return err(Kind::StorageInvalid);
}

QueueResult<void> require_dir(const fs::path& path) {
  if (auto ok = meeting::require_private_directory(path); !ok) return meeting_err(ok.error());
  return {};
}

// The same check on the status an `existing` look took, so that a directory
// found is not looked at twice.
QueueResult<void> require_dir(const fsx::FileStatus& status) {
  if (auto ok = meeting::require_private_directory(status); !ok) return meeting_err(ok.error());
  return {};
}

// The status of an entry that is there and is not a link (what `path_exists`
// answers true for); none otherwise.
std::optional<fsx::FileStatus> existing(const fs::path& path) {
  // Any examine failure, not only "not found", counts as absent here, as does a symbolic link, so
  // a link is never followed into a queue or claims directory.
  auto st = examine(path);
  if (!st || S_ISLNK(st->mode)) return std::nullopt;
  return *st;
}

// A meeting may take new work only while it is captured and its audio is still retained; after a
// commit moves it on, load_source refuses it.
bool eligible(const meeting::MeetingRecord& record) {
  return record.lifecycle == meeting::MeetingLifecycle::Captured &&
         record.retention.state == meeting::AudioState::Retained;
}

// A queued request's directories and its cross-checked receipts.
struct LocatedItem {
  LocatedRequest located;
  TranscriptionQueueItem item;
};

// Finds which meeting holds the request, then loads and cross-checks its receipts; either failure
// is returned unchanged.
QueueResult<LocatedItem> locate_item(const TranscriptionQueue& queue, const Uuid& request_id) {
  auto located = queue.locate(request_id);
  if (!located) return std::unexpected(located.error());
  auto item = queue.load_item(located->request_dir, request_id);
  if (!item) return std::unexpected(item.error());
  return LocatedItem{std::move(*located), std::move(*item)};
}

// The meeting record as stored, with the request's capture still bound to it.
QueueResult<meeting::MeetingRecord> load_bound_meeting(const fs::path& meeting_dir,
                                                       const TranscriptionRequest& request) {
  // Unlike load_source this does not require eligibility, so it also works after a commit has
  // moved the meeting past the captured state.
  auto record = meeting::load_meeting(meeting_dir);
  if (!record) return meeting_err(record.error());
  if (auto ok = verify_source(meeting_dir, *record, request); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*record);
}

}  // namespace

// ---------------------------------------------------------------------------

bool path_exists(const fs::path& path) { return existing(path).has_value(); }

// commit.json is optional: a missing file yields none, and a present one must parse as a commit
// record.
QueueResult<std::optional<TranscriptionCommit>> read_optional_json(const fs::path& path) {
  return read_optional_receipt<TranscriptionCommit>(path, read_commit);
}

// First checks the meeting's own recorded artifacts against its files, then requires that the
// session and both audio hashes in the record equal the ones the request was made for; a missing
// artifact or any differing hash gives ItemMissingOrChanged.
QueueResult<void> verify_source(const fs::path& meeting_dir, const meeting::MeetingRecord& record,
                                const TranscriptionRequest& request) {
  if (auto ok = meeting::verify_record_artifacts(meeting_dir, record); !ok) {
    return meeting_err(ok.error());
  }
  const auto& a = record.artifacts;
  if (!a.capture_session || !a.microphone_audio || !a.system_audio ||
      a.capture_session->sha256 != request.capture_session_sha256 ||
      a.microphone_audio->sha256 != request.microphone_audio_sha256 ||
      a.system_audio->sha256 != request.system_audio_sha256) {
    return err(Kind::ItemMissingOrChanged);
  }
  return {};
}

TranscriptionQueue::TranscriptionQueue(storage::StorageRoot root, StepHook step_hook)
    : root_(std::move(root)), step_hook_(std::move(step_hook)) {}

// The hook, when set, is called after each durable write with a fixed step name such as
// "claim-staged", letting a caller act at each point between two writes.
void TranscriptionQueue::step(std::string_view name) const {
  if (step_hook_) step_hook_(name);
}

// Shared tail of the single-receipt steps (result, terminal, commit): the receipt is written, the
// hook runs, then the whole item is reloaded so the reply also passes the receipts' cross-checks.
template <typename Record>
QueueResult<TranscriptionQueueItem> TranscriptionQueue::write_step(const fs::path& request_dir,
                                                                   std::string_view file,
                                                                   const Record& record,
                                                                   std::string_view step_name,
                                                                   const Uuid& request_id) const {
  if (auto written = write_receipt(request_dir / file, record); !written) {
    return std::unexpected(written.error());
  }
  step(step_name);
  return load_item(request_dir, request_id);
}

// The meetings directory is resolved through the storage root; a refusal there becomes a storage
// error.
QueueResult<fs::path> TranscriptionQueue::meetings_dir() const {
  auto path = root_.resolve(fs::path(storage::kMeetingsDir));
  if (!path) return std::unexpected(Error::from_storage(path.error()));
  return std::move(*path);
}

// Requests are found by their directory name alone, so the walk order does not matter and no
// listing sort is needed; the first meeting whose queue holds a non-link entry named by the id
// wins.
QueueResult<LocatedRequest> TranscriptionQueue::locate(const Uuid& request_id) const {
  auto meetings = meetings_dir();
  if (!meetings) return std::unexpected(meetings.error());
  auto entries = list_entries(*meetings, /*sorted=*/false);
  if (!entries) return std::unexpected(entries.error());
  const std::string id = uuid_text(request_id);
  for (const Entry& entry : *entries) {
    if (!is_directory(entry.status)) continue;
    fs::path candidate = entry.path / kQueueDirectory / id;
    if (path_exists(candidate)) return LocatedRequest{candidate, entry.path};
  }
  // A request in no meeting's queue is reported as malformed rather than as a separate not-found
  // kind.
  return malformed("request not found");
}

namespace {

// load_item once the request directory has passed its check.
QueueResult<TranscriptionQueueItem> read_checked_item(const fs::path& request_dir, const Uuid& request_id) {
  // request.json is required and must name the same id as its directory, so a directory renamed
  // onto another id is refused.
  auto request = read_receipt<TranscriptionRequest>(request_dir / kRequestFile, read_request);
  if (!request) return std::unexpected(request.error());
  if (request->request_id != request_id) return malformed("request identifier");

  TranscriptionQueueItem item{std::move(*request), {}, {}, {}, {}};

  const fs::path claims = request_dir / kClaimsDir;
  // The claims directory is optional; when present it must be a private directory, and each of its
  // subdirectories is one claim.
  if (auto claims_status = existing(claims)) {
    if (auto ok = require_dir(*claims_status); !ok) return std::unexpected(ok.error());
    auto entries = list_entries(claims, /*sorted=*/false);
    if (!entries) return std::unexpected(entries.error());
    for (const Entry& entry : *entries) {
      auto skip = skip_or_refuse_non_directory(entry);
      if (!skip) return std::unexpected(skip.error());
      if (*skip) continue;
      auto claim = read_receipt<TranscriptionClaim>(entry.path / kClaimFile, read_claim);
      if (!claim) return std::unexpected(claim.error());
      if (claim->request_id != request_id) return malformed("claim request identifier");
      // A claim with a matching release is finished and does not count; a release naming another
      // request or claim makes the whole item malformed.
      auto release = read_optional_receipt<TranscriptionClaimRelease>(entry.path / kReleaseFile,
                                                                      read_claim_release);
      if (!release) return std::unexpected(release.error());
      if (*release) {
        if ((*release)->request_id != request_id || (*release)->claim_id != claim->claim_id) {
          return malformed("claim release identifier");
        }
        continue;
      }
      // At most one unreleased claim may exist; a second one, for example after two workers raced,
      // makes the item malformed instead of picking one.
      if (item.live_claim) return malformed("multiple live claims");
      item.live_claim = std::move(*claim);
    }
  }

  auto result = read_optional_receipt<TranscriptionResult>(request_dir / kResultFile, read_result);
  if (!result) return std::unexpected(result.error());
  item.result = std::move(*result);
  auto terminal =
      read_optional_receipt<TranscriptionTerminal>(request_dir / kTerminalFile, read_terminal);
  if (!terminal) return std::unexpected(terminal.error());
  item.terminal = std::move(*terminal);
  auto commit = read_optional_json(request_dir / kCommitFile);
  if (!commit) return std::unexpected(commit.error());
  item.commit = std::move(*commit);

  // Receipt combinations are checked after all reads: a commit needs a result, a result cannot sit
  // beside a Failed terminal, and a result with a terminal cannot also have a commit. A result
  // with a terminal of another kind and no commit is allowed.
  if (!item.result && item.commit) return malformed("commit without result");
  if (item.result && item.terminal && item.terminal->kind == TranscriptionTerminalKind::Failed) {
    return malformed("result and ordinary terminal both present");
  }
  if (item.result && item.terminal && item.commit) {
    return malformed("commit and terminal both present");
  }
  return item;
}

}  // namespace

QueueResult<TranscriptionQueueItem> TranscriptionQueue::load_item(const fs::path& request_dir,
                                                                  const Uuid& request_id) const {
  // The request directory must pass the private-directory check before any receipt inside it is
  // read.
  if (auto ok = require_dir(request_dir); !ok) return std::unexpected(ok.error());
  return read_checked_item(request_dir, request_id);
}

// Variant for discovery, which already holds the directory's status from its listing and so avoids
// a second look.
QueueResult<TranscriptionQueueItem> TranscriptionQueue::load_item(const fs::path& request_dir,
                                                                  const fsx::FileStatus& request_dir_status,
                                                                  const Uuid& request_id) const {
  if (auto ok = require_dir(request_dir_status); !ok) return std::unexpected(ok.error());
  return read_checked_item(request_dir, request_id);
}

// Used before new work is accepted: the meeting must be eligible and its capture must still match
// the request.
QueueResult<meeting::MeetingRecord> TranscriptionQueue::load_source(
    const fs::path& meeting_dir, const TranscriptionRequest& request) const {
  auto record = meeting::load_meeting(meeting_dir);
  if (!record) return meeting_err(record.error());
  if (!eligible(*record)) return err(Kind::MeetingNotEligible);
  if (auto ok = verify_source(meeting_dir, *record, request); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*record);
}

namespace {

// An unfinished item's sources still match its meeting's files, and so does
// an admitted result's transcript.
QueueResult<void> verify_unfinished(const fs::path& meeting_dir, const meeting::MeetingRecord& record,
                                    const TranscriptionQueueItem& item) {
  // A source mismatch is returned as is; for an admitted result the stored transcript must also
  // still match its reference.
  if (auto ok = verify_source(meeting_dir, record, item.request); !ok) return ok;
  if (item.result) {
    if (auto ok = meeting::verify_artifact_ref(meeting_dir, item.result->transcript); !ok) {
      return meeting_err(ok.error());
    }
  }
  return {};
}

}  // namespace

// Strict discovery fails the whole answer on the first damaged entry.
QueueResult<QueueDiscovery> TranscriptionQueue::discover() const { return discover_items(DiscoveryMode::Strict); }

// Skipping discovery records damaged entries in skipped and goes on.
QueueResult<QueueDiscovery> TranscriptionQueue::discover_verified() const {
  return discover_items(DiscoveryMode::SkipUnverified);
}

// Focused discovery returns only items whose request names this meeting, and fails only on damage
// that concerns it.
QueueResult<QueueDiscovery> TranscriptionQueue::discover_for_meeting(std::string_view meeting_id) const {
  return discover_items(DiscoveryMode::Focused, meeting_id);
}

QueueResult<QueueDiscovery> TranscriptionQueue::discover_items(DiscoveryMode mode, std::string_view focus) const {
  const bool focused = mode == DiscoveryMode::Focused;
  auto meetings = meetings_dir();
  if (!meetings) return std::unexpected(meetings.error());
  // The meetings directory itself must be present and private; this is checked in every mode and
  // fails the whole answer.
  if (auto ok = require_dir(*meetings); !ok) return std::unexpected(ok.error());
  // Sorted listings make the order of items and skipped entries, and the first refusal met, the
  // same on each pass.
  auto entries = list_entries(*meetings, /*sorted=*/true);
  if (!entries) return std::unexpected(entries.error());

  QueueDiscovery out;
  for (const Entry& entry : *entries) {
    // A stray file or link beside the meetings is no meeting's work: it is
    // passed over in every mode, so that one such entry cannot stop the
    // background transcription of every meeting (start-up's recovery scan
    // still stops on it at the next start).
    if (!is_directory(entry.status)) continue;
    // Reusing the listed status avoids a second look at the meeting directory.
    auto record = meeting::load_meeting(entry.path, entry.status);
    if (!record) continue;  // an unreadable meeting is left out with its queue
    // Focused on another meeting, only a readable item whose request names
    // the focus can concern it; this meeting's own damage stays its own.
    const bool own = !focused || entry.name == focus;

    const fs::path queue = entry.path / kQueueDirectory;
    // A missing queue or a link in its place both count as no queue.
    const std::optional<fsx::FileStatus> queue_status = existing(queue);
    if (!queue_status) {
      // A captured meeting with no queue is reported only for its own answer, so a focused answer
      // never lists other meetings here.
      if (own && record->lifecycle == meeting::MeetingLifecycle::Captured) {
        out.unqueued_captured_meetings.push_back(entry.name);
      }
      continue;
    }
    // Either the whole answer fails, or the entry is set aside (skipping, or
    // passed over when it cannot concern the focus).
    auto refuse = [&](Error error, std::optional<std::string> request_dir, std::optional<TranscriptionQueueItem> item,
                      bool concerns_focus) -> QueueResult<void> {
      // When focused, damage is fatal only if it lies in the focus's own meeting or in an item
      // that names the focus; other damage is passed over silently rather than recorded.
      if (focused) {
        if (own || concerns_focus) return std::unexpected(std::move(error));
        return {};
      }
      // Outside focus, Strict stops here and SkipUnverified records which meeting, which request
      // directory and, if it loaded, which item was set aside.
      if (mode == DiscoveryMode::Strict) return std::unexpected(std::move(error));
      out.skipped.push_back(
          SkippedQueueEntry{entry.name, std::move(request_dir), std::move(item), std::move(error)});
      return {};
    };
    // Checking and listing the queue as one step means a non-private queue and an unlistable one
    // are refused the same way.
    auto requests = [&]() -> QueueResult<std::vector<Entry>> {
      if (auto ok = require_dir(*queue_status); !ok) return std::unexpected(ok.error());
      return list_entries(queue, /*sorted=*/true);
    }();
    if (!requests) {
      if (auto ok = refuse(requests.error(), std::nullopt, std::nullopt, false); !ok) {
        return std::unexpected(ok.error());
      }
      continue;
    }
    for (const Entry& request_entry : *requests) {
      // A stray file inside a queue is refused like other queue damage, while a regular .DS_Store
      // is passed over.
      auto skip_request = skip_or_refuse_non_directory(request_entry);
      if (!skip_request) {
        if (auto ok = refuse(skip_request.error(), request_entry.name, std::nullopt, false); !ok) {
          return std::unexpected(ok.error());
        }
        continue;
      }
      if (*skip_request) continue;
      // A request directory's name must parse as a UUID; the parsed id is then required to match
      // request.json.
      auto id = parse_uuid(request_entry.name);
      if (!id) {
        if (auto ok = refuse(Error::malformed("request directory id"), request_entry.name, std::nullopt, false); !ok) {
          return std::unexpected(ok.error());
        }
        continue;
      }
      // A load failure cannot say whom the request names, so it concerns a focused answer only
      // through its own meeting.
      auto item = load_item(request_entry.path, request_entry.status, *id);
      if (!item) {
        if (auto ok = refuse(item.error(), request_entry.name, std::nullopt, false); !ok) {
          return std::unexpected(ok.error());
        }
        continue;
      }
      // A request normally names its own meeting, but the check is on the request's meeting_id, so
      // an item found under another meeting can still name the focus.
      const bool names_focus = focused && item->request.meeting_id == focus;
      // Items that neither name the focus nor sit in its meeting are dropped before the costly
      // hash checks.
      if (focused && !names_focus && !own) continue;
      // A finished request is only cross-checked: its audio may since have
      // been released and its transcript deleted, and re-hashing every kept
      // recording on each pass would make discovery cost grow without bound.
      if (item->unfinished()) {
        // Unfinished items are checked against the meeting that holds them, not the meeting they
        // name.
        auto verified = verify_unfinished(entry.path, *record, *item);
        if (!verified) {
          // A failed check passes the loaded item along, so a set-aside item whose receipts read
          // can still be seen by claim's single-claim rule.
          if (auto ok = refuse(verified.error(), request_entry.name, std::move(*item), names_focus); !ok) {
            return std::unexpected(ok.error());
          }
          continue;
        }
      }
      // In the focus's own meeting, items naming another meeting were verified (so their damage
      // counts) but are not returned.
      if (focused && !names_focus) continue;
      out.items.push_back(std::move(*item));
    }
  }
  return out;
}

// A meeting the walk never reached, such as one with no queue that is not captured, gets an empty,
// successful answer.
QueueResult<QueueDiscovery> MeetingDiscoveries::for_meeting(std::string_view meeting_id) const {
  if (auto found = answers.find(meeting_id); found != answers.end()) return found->second;
  return QueueDiscovery{};
}

// The walk of discover_items, once for every focus: what refuses a focused
// answer (its own queue's damage, a damaged item naming it) refuses that
// meeting's answer here, and only the first such refusal in the walk's order
// counts, as it ends a focused walk.
QueueResult<MeetingDiscoveries> TranscriptionQueue::discover_for_each_meeting() const {
  auto meetings = meetings_dir();
  if (!meetings) return std::unexpected(meetings.error());
  if (auto ok = require_dir(*meetings); !ok) return std::unexpected(ok.error());
  auto entries = list_entries(*meetings, /*sorted=*/true);
  if (!entries) return std::unexpected(entries.error());

  MeetingDiscoveries out;
  // Returns the stored answer for a meeting id, creating an empty successful one on first use.
  auto answer = [&](const std::string& id) -> QueueResult<QueueDiscovery>& {
    return out.answers.try_emplace(id, QueueDiscovery{}).first->second;
  };
  auto refuse = [&](const std::string& id, const Error& error) {
    // Only an answer that is still successful is overwritten, so the first refusal reached in the
    // sorted walk is the one kept.
    if (auto& a = answer(id)) a = std::unexpected(error);
  };
  for (const Entry& entry : *entries) {
    if (!is_directory(entry.status)) continue;
    auto record = meeting::load_meeting(entry.path, entry.status);
    // As in discover_items, an unreadable meeting and its queue are left out of every answer.
    if (!record) continue;
    const fs::path queue = entry.path / kQueueDirectory;
    const std::optional<fsx::FileStatus> queue_status = existing(queue);
    if (!queue_status) {
      if (record->lifecycle == meeting::MeetingLifecycle::Captured) {
        // The unqueued captured meeting is added only while its own answer is not yet refused.
        if (auto& a = answer(entry.name)) a->unqueued_captured_meetings.push_back(entry.name);
      }
      continue;
    }
    auto requests = [&]() -> QueueResult<std::vector<Entry>> {
      if (auto ok = require_dir(*queue_status); !ok) return std::unexpected(ok.error());
      return list_entries(queue, /*sorted=*/true);
    }();
    if (!requests) {
      refuse(entry.name, requests.error());
      continue;
    }
    for (const Entry& request_entry : *requests) {
      auto skip_request = skip_or_refuse_non_directory(request_entry);
      if (!skip_request) {
        refuse(entry.name, skip_request.error());
        continue;
      }
      if (*skip_request) continue;
      auto id = parse_uuid(request_entry.name);
      if (!id) {
        refuse(entry.name, Error::malformed("request directory id"));
        continue;
      }
      auto item = load_item(request_entry.path, request_entry.status, *id);
      if (!item) {
        refuse(entry.name, item.error());
        continue;
      }
      if (item->unfinished()) {
        auto verified = verify_unfinished(entry.path, *record, *item);
        if (!verified) {
          refuse(entry.name, verified.error());
          // A verification failure refuses both the meeting holding the item and the meeting the
          // request names, matching the two focused walks it would stop.
          refuse(item->request.meeting_id, verified.error());
          continue;
        }
      }
      // The item goes to the answer of the meeting its request names, and is dropped when that
      // answer has already been refused.
      if (auto& a = answer(item->request.meeting_id)) a->items.push_back(std::move(*item));
    }
  }
  return out;
}

// Accepting the same request twice returns the stored item; a different request under the same id
// is a RequestConflict.
QueueResult<TranscriptionQueueItem> TranscriptionQueue::enqueue(
    const TranscriptionRequest& request) const {
  if (auto ok = validate_request(request); !ok) return std::unexpected(ok.error());
  // The meeting directory comes from the request's meeting_id under the storage root, so the
  // root's resolution rules apply to that id.
  auto meeting_dir = root_.resolve(fs::path(storage::kMeetingsDir) / request.meeting_id);
  if (!meeting_dir) return std::unexpected(Error::from_storage(meeting_dir.error()));
  if (auto ok = require_dir(*meeting_dir); !ok) return std::unexpected(ok.error());
  // Only the check matters here; the loaded record is discarded, and the meeting is read again
  // after publishing.
  if (auto source = load_source(*meeting_dir, request); !source) {
    return std::unexpected(source.error());
  }

  const fs::path queue = *meeting_dir / kQueueDirectory;
  const std::string id = uuid_text(request.request_id);
  const fs::path request_dir = queue / id;
  const fs::path staging_parent = *meeting_dir / kQueueStagingDirectory;

  auto bytes = canonical(request);
  if (!bytes) return std::unexpected(bytes.error());

  // Two attempts: a concurrent enqueue of the same meeting may publish the
  // queue directory between our look and our rename.
  for (int attempt = 0;; ++attempt) {
    // A link in place of the queue counts as absent, so the first-request path is taken and its
    // rename meets whatever is there.
    const bool queue_exists = path_exists(queue);
    if (queue_exists) {
      // The present queue still goes through create_private_dir, and a failure there ends the
      // enqueue as an Io error.
      if (auto made = storage::create_private_dir(queue); !made) return io_err(made.error());
      if (path_exists(request_dir)) {
        auto item = load_item(request_dir, request.request_id);
        if (!item) return std::unexpected(item.error());
        // Comparison uses the request's eq, so only an equal request makes a repeat enqueue
        // succeed.
        if (!item->request.eq(request)) return err(Kind::RequestConflict);
        return item;
      }
    }

    // The request directory (and, for the first request, the queue directory
    // around it) is built aside and renamed in whole.
    auto stage = staging::create_stage(staging_parent);
    if (!stage) return io_err(stage.error());
    // With a queue present, the stage itself becomes the request directory; otherwise the stage
    // stands for the whole queue and the request directory is built inside it. For request id R
    // and no queue, stage/R/request.json is renamed as queue/R/request.json in one step.
    const fs::path staged_request_dir = queue_exists ? *stage : *stage / id;
    auto built = [&]() -> storage::IoResult<void> {
      if (!queue_exists) {
        if (auto made = storage::create_private_dir(staged_request_dir); !made) return made;
      }
      if (auto written = storage::durable_create_new(staged_request_dir / kRequestFile, *bytes);
          !written) {
        return written;
      }
      // Only the nested layout syncs the inner directory that holds request.json.
      if (!queue_exists) return storage::sync_directory(staged_request_dir);
      return {};
    }();
    if (!built) {
      (void)staging::remove_tree(*stage);
      return io_err(built.error());
    }
    step("request-staged");
    // The rename target is queue/<id> when the queue exists, else the queue directory itself.
    auto published = staging::publish(*stage, queue_exists ? request_dir : queue);
    if (!published) {
      (void)staging::remove_tree(*stage);
      // Only the first attempt retries on "already exists": the second pass sees the queue (or the
      // request) that a concurrent enqueue published. A second clash is returned as an Io error.
      if (published.error().already_exists() && attempt == 0) continue;
      return io_err(published.error());
    }
    // The staging parent is handed to discard_staging_parent only after a successful publish; a
    // failed one removes just its own stage.
    staging::discard_staging_parent(staging_parent);
    step("request-published");
    break;
  }

  // The meeting is re-read and its hashes rechecked after publishing; a mismatch fails the call,
  // and the request that was just published stays in the queue.
  if (auto record = load_bound_meeting(*meeting_dir, request); !record) {
    return std::unexpected(record.error());
  }
  return load_item(request_dir, request.request_id);
}

// Only one unfinished item across all meetings may hold a live claim at a time; this call adds a
// new claim directory to the request.
QueueResult<TranscriptionQueueItem> TranscriptionQueue::claim(const Uuid& request_id,
                                                              std::string_view worker,
                                                              std::uint64_t claimed_at) const {
  // The worker identity must be 1 to 256 bytes long: 256 is accepted, 0 or 257 is malformed.
  if (worker.empty() || worker.size() > 256) return malformed("worker identity");
  // A damaged meeting elsewhere must not stop this claim; a set-aside item
  // whose receipts still read keeps counting for the single-claim rule.
  auto discovery = discover_verified();
  if (!discovery) return std::unexpected(discovery.error());
  // Another request's live claim counts only while that request is unfinished; the request being
  // claimed is checked after it is loaded.
  auto other_claim = [&](const TranscriptionQueueItem& other) {
    return other.request.request_id != request_id && other.live_claim && other.unfinished();
  };
  for (const auto& other : discovery->items) {
    if (other_claim(other)) return err(Kind::AnotherActiveClaim);
  }
  for (const auto& skipped : discovery->skipped) {
    if (skipped.item && other_claim(*skipped.item)) return err(Kind::AnotherActiveClaim);
  }
  auto found = locate_item(*this, request_id);
  if (!found) return std::unexpected(found.error());
  auto& [located, item] = *found;
  // The source is checked before the finished and claimed tests, so a changed meeting is reported
  // ahead of them.
  if (auto source = load_source(located.meeting_dir, item.request); !source) {
    return std::unexpected(source.error());
  }
  // A finished request gives ItemTerminal before its live claim is looked at.
  if (!item.unfinished()) return err(Kind::ItemTerminal);
  if (item.live_claim) return err(Kind::AnotherActiveClaim);

  TranscriptionClaim claim;
  claim.request_id = request_id;
  claim.claim_id = new_uuid();
  claim.worker_runtime_identity = std::string(worker);
  claim.claimed_at_epoch_seconds = claimed_at;

  const fs::path claims = located.request_dir / kClaimsDir;
  // Only the claims directory is created in place; the claim directory with claim.json inside is
  // staged and renamed, since every claim directory must hold a readable claim.json for the item
  // to load.
  if (auto made = storage::create_private_dir(claims); !made) return io_err(made.error());
  auto stage = staging::create_stage(located.meeting_dir / kQueueStagingDirectory);
  if (!stage) return io_err(stage.error());
  if (auto written = write_receipt(*stage / kClaimFile, claim); !written) {
    (void)staging::remove_tree(*stage);
    return std::unexpected(written.error());
  }
  step("claim-staged");
  if (auto published = staging::publish(*stage, claims / uuid_text(claim.claim_id)); !published) {
    (void)staging::remove_tree(*stage);
    return io_err(published.error());
  }
  // Staging leftovers from this meeting are handed to discard_staging_parent only after the claim
  // is published.
  staging::discard_staging_parent(located.meeting_dir / kQueueStagingDirectory);
  step("claim-published");
  // The reloaded item now shows the new claim as its live claim.
  return load_item(located.request_dir, request_id);
}

QueueResult<TranscriptionQueueItem> TranscriptionQueue::release_claim(
    const Uuid& request_id, const Uuid& claim_id, std::uint64_t released_at) const {
  auto found = locate_item(*this, request_id);
  if (!found) return std::unexpected(found.error());
  auto& [located, item] = *found;
  // Leftover claims of finished requests can always be released, and so can
  // those of admitted results: after a commit interrupted between its meeting
  // write and commit.json the meeting is no longer "captured", and refusing
  // the release there would stop every later recovery pass.
  if (item.unfinished() && !item.result) {
    if (auto source = load_source(located.meeting_dir, item.request); !source) {
      return std::unexpected(source.error());
    }
  }
  // Releasing needs a live claim, and it must be the one named; an already released claim is no
  // longer live, so it fails here.
  if (!item.live_claim) return malformed("claim missing");
  if (item.live_claim->claim_id != claim_id) return malformed("claim identifier");

  const fs::path release_path =
      located.request_dir / kClaimsDir / uuid_text(claim_id) / kReleaseFile;
  // Writing only when the release file is absent keeps a second release from failing on the
  // existing receipt; the call then just returns the current item.
  if (!path_exists(release_path)) {
    TranscriptionClaimRelease release;
    release.request_id = request_id;
    release.claim_id = claim_id;
    release.released_at_epoch_seconds = released_at;
    if (auto written = write_receipt(release_path, release); !written) {
      return std::unexpected(written.error());
    }
    step("release-written");
  }
  return load_item(located.request_dir, request_id);
}

QueueResult<TranscriptionQueueItem> TranscriptionQueue::admit_result(
    const Uuid& request_id, std::string_view bytes, const meeting::ArtifactRef& transcript,
    std::uint64_t produced_at) const {
  // The transcript must be 1 to kTranscriptCap bytes; empty input is malformed.
  if (bytes.empty() || bytes.size() > kTranscriptCap) return malformed("transcript size");
  auto found = locate_item(*this, request_id);
  if (!found) return std::unexpected(found.error());
  auto& [located, item] = *found;
  if (auto source = load_source(located.meeting_dir, item.request); !source) {
    return std::unexpected(source.error());
  }
  if (!item.unfinished()) return err(Kind::ItemTerminal);
  const std::string sha = digest::sha256_hex(bytes);
  // The bytes must hash to the reference's own sha256, so the reference cannot describe other
  // content than what is stored.
  if (sha != transcript.sha256) return err(Kind::ItemMissingOrChanged);
  if (auto ok = verify_transcript_ref(transcript); !ok) return std::unexpected(ok.error());

  const fs::path& meeting_dir = located.meeting_dir;
  if (auto made = storage::create_private_dir(meeting_dir / meeting::kTranscriptDirectory); !made) {
    return io_err(made.error());
  }
  // The reference's relative path is resolved inside the meeting directory through the meeting
  // layer's rules.
  auto file = meeting::resolve_artifact(meeting_dir, transcript.relative_path);
  if (!file) return meeting_err(file.error());
  // An existing transcript must equal the new bytes exactly, so a repeated admission after an
  // earlier stop reuses the file, while different bytes give ItemMissingOrChanged.
  if (path_exists(*file)) {
    auto existing = meeting::read_private_bytes(*file, kTranscriptCap);
    if (!existing) return meeting_err(existing.error());
    if (*existing != bytes) return err(Kind::ItemMissingOrChanged);
  } else {
    const fs::path parent = file->parent_path();
    // A resolved file with no parent path is refused as invalid storage before anything is
    // created.
    if (parent.empty()) return err(Kind::StorageInvalid);
    if (auto made = storage::create_private_dir(parent); !made) return io_err(made.error());
    if (auto written = storage::durable_create_new(*file, bytes); !written) {
      return io_err(written.error());
    }
    step("transcript-stored");
  }
  // The stored file is verified against the reference whether it was just written or already
  // there.
  if (auto ok = meeting::verify_artifact_ref(meeting_dir, transcript); !ok) {
    return meeting_err(ok.error());
  }

  TranscriptionResult result;
  result.request_id = request_id;
  result.meeting_id = item.request.meeting_id;
  result.transcript = transcript;
  result.result_sha256 = sha;
  result.produced_at_epoch_seconds = produced_at;
  // If result.json exists already, writing it new is expected to fail, which keeps the first
  // admitted result.
  return write_step(located.request_dir, kResultFile, result, "result-written", request_id);
}

QueueResult<TranscriptionQueueItem> TranscriptionQueue::fail(const Uuid& request_id,
                                                             TranscriptionTerminalKind kind,
                                                             std::uint64_t at) const {
  auto found = locate_item(*this, request_id);
  if (!found) return std::unexpected(found.error());
  auto& [located, item] = *found;
  // The capture must still match, but eligibility is not required, so a failure can still be
  // recorded after the meeting has moved on.
  if (auto record = load_bound_meeting(located.meeting_dir, item.request); !record) {
    return std::unexpected(record.error());
  }
  // After a commit no terminal may be written.
  if (item.commit) return err(Kind::AlreadyCommitted);
  // A Failed terminal cannot follow a result; other terminal kinds can, and read_checked_item
  // allows that pair while no commit exists.
  if (kind == TranscriptionTerminalKind::Failed && item.result) {
    return malformed("ordinary failure cannot follow an admitted result");
  }
  if (item.terminal) {
    // Repeating the same terminal kind returns the stored item; a different kind is a
    // RequestConflict.
    if (item.terminal->kind == kind) return std::move(item);
    return err(Kind::RequestConflict);
  }
  TranscriptionTerminal terminal;
  terminal.request_id = request_id;
  terminal.kind = kind;
  terminal.at_epoch_seconds = at;
  return write_step(located.request_dir, kTerminalFile, terminal, "terminal-written", request_id);
}

QueueResult<TranscriptionQueueItem> TranscriptionQueue::commit(const Uuid& request_id,
                                                               std::uint64_t committed_at) const {
  auto found = locate_item(*this, request_id);
  if (!found) return std::unexpected(found.error());
  auto& [located, item] = *found;
  // A commit needs an admitted result; the transcript must still match its reference before
  // anything is written.
  if (!item.result) return err(Kind::ResultMissing);
  const TranscriptionResult& result = *item.result;
  const fs::path& meeting_dir = located.meeting_dir;

  auto record = load_bound_meeting(meeting_dir, item.request);
  if (!record) return std::unexpected(record.error());
  if (auto ok = meeting::verify_artifact_ref(meeting_dir, result.transcript); !ok) {
    return meeting_err(ok.error());
  }
  if (item.commit) {
    // A repeat commit of the same result, matched by result_sha256, returns the stored item.
    if (item.commit->result_sha256 == result.result_sha256) return std::move(item);
    return err(Kind::RequestConflict);
  }
  if (item.terminal) return err(Kind::ItemTerminal);

  // The meeting moves from captured to transcript-ready, records the transcript, and keeps its
  // audio marked retained.
  if (record->lifecycle == meeting::MeetingLifecycle::Captured) {
    meeting::MeetingRecord next = *record;
    next.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    next.artifacts.current_transcript = result.transcript;
    next.retention.state = meeting::AudioState::Retained;
    if (auto written = meeting::write_meeting(meeting_dir, next); !written) {
      return meeting_err(written.error());
    }
    step("meeting-written");
  } else if (record->lifecycle == meeting::MeetingLifecycle::TranscriptReady &&
             record->artifacts.current_transcript == result.transcript) {
    // An earlier commit stopped after its meeting write; finish it.
  } else {
    // Any other meeting state, including transcript-ready with a different transcript, refuses the
    // commit.
    return err(Kind::MeetingNotEligible);
  }

  // The meeting file is read back after the write so the commit records the hash of the bytes
  // actually on disk, whether written now or by the stopped earlier commit.
  auto meeting_bytes =
      meeting::read_private_bytes(meeting_dir / meeting::kMeetingFileName, kReceiptCap);
  if (!meeting_bytes) {
    // A read failure with an IoError is reported as Io; any other is reported as a meeting error.
    if (meeting_bytes.error().io) return io_err(*meeting_bytes.error().io);
    return meeting_err(meeting_bytes.error());
  }
  TranscriptionCommit commit;
  commit.request_id = request_id;
  commit.meeting_id = item.request.meeting_id;
  commit.result_sha256 = result.result_sha256;
  commit.committed_meeting_sha256 = digest::sha256_hex(*meeting_bytes);
  commit.committed_at_epoch_seconds = committed_at;
  return write_step(located.request_dir, kCommitFile, commit, "commit-written", request_id);
}

// Removes each meeting's staging directory left by interrupted enqueues or claims; staged content
// never holds published receipts, so removing it loses no queue state.
QueueResult<void> TranscriptionQueue::remove_staging_leftovers() const {
  auto meetings = meetings_dir();
  if (!meetings) return std::unexpected(meetings.error());
  // With no meetings directory there is nothing to clean, and that is success.
  if (!path_exists(*meetings)) return {};
  auto entries = list_entries(*meetings, /*sorted=*/false);
  if (!entries) return std::unexpected(entries.error());
  for (const Entry& entry : *entries) {
    if (!is_directory(entry.status)) continue;
    const fs::path staging = entry.path / kQueueStagingDirectory;
    if (!path_exists(staging)) continue;
    // The first removal failure stops the pass, so later meetings keep their leftovers until the
    // next call.
    if (auto removed = staging::remove_tree(staging); !removed) return io_err(removed.error());
  }
  return {};
}

}  // namespace session_core::transcription_queue

// The commands that open what the library lists: the transcript view, the
// transcript file (of a library meeting and of the meeting on the recording
// surface), claim evidence, and search across meetings behind its marker
// file, with the search usage log.
//
// Lock order: a lock token is spent first (alone), then the library sequence
// lock, then the reader mutex. The default opener is started only after both
// are released: xdg-open may keep a viewer in the foreground for as long as
// the file is shown, and no library command may wait on it meanwhile.
#include <fcntl.h>
#include <sys/stat.h>

#include "app_state.hpp"
#include "fsx.hpp"
#include "library_commands.hpp"
#include "library_open.hpp"
#include "meeting_locks.hpp"

namespace desktop {

namespace fs = std::filesystem;
using error_codes::CommandError;
using library_reader::LibraryReader;

namespace {

constexpr std::string_view kPreviewLibraryUnavailable =
    "The local Preview library is unavailable. Reopen the app and try again.";
constexpr std::string_view kProbeDisabled = "Search across meetings is not enabled.";

// The marker counts when it is a regular file (a link to one included).
bool search_probe_enabled(const fs::path& root) {
  struct stat st {};
  return ::stat((root / kSearchProbeMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The library as the views need it: the active meetings, read under the held
// sequence lock, and the cached reader under its mutex. Both guards live as
// long as this value; none when any step fails.
class LibraryAccess {
 public:
  static std::optional<LibraryAccess> take(ApplicationState& state) {
    auto coordination = state.meeting_storage_coordination();
    if (!coordination) return std::nullopt;
    auto sequence = (*coordination)->lock_sequence();
    if (!sequence) return std::nullopt;
    auto active = sequence->active_meeting_ids();
    if (!active) return std::nullopt;
    auto slot = state.library_reader.lock();
    if (!slot || !**slot) return std::nullopt;
    return LibraryAccess(std::move(*coordination), std::move(*sequence), std::move(*active), std::move(*slot));
  }

  LibraryReader& reader() { return **slot_; }
  const library_reader::ActiveIds& active() const { return active_; }

 private:
  using Coordination = session_core::meeting_coordination::MeetingStorageCoordination;
  using Sequence = session_core::meeting_coordination::MeetingStorageSequence;
  using Slot = RoleMutex<std::shared_ptr<LibraryReader>>::Guard;

  LibraryAccess(std::shared_ptr<Coordination> coordination, Sequence sequence, library_reader::ActiveIds active,
                Slot slot)
      : coordination_(std::move(coordination)),
        sequence_(std::move(sequence)),
        active_(std::move(active)),
        slot_(std::move(slot)) {}

  // Declared in lock order, so they are released in the reverse order.
  std::shared_ptr<Coordination> coordination_;
  Sequence sequence_;
  library_reader::ActiveIds active_;
  Slot slot_;
};

// Shows a verified file; the caller holds no library lock.
std::expected<void, CommandError> open_in_default_application(ApplicationState& state, const fs::path& path) {
  if (!state.default_opener || !state.default_opener->open(path)) {
    return std::unexpected(CommandError::from(kCouldNotOpenTranscript));
  }
  return {};
}

Json transcript_reply(std::string_view state, std::string_view message) {
  Json out = Json::object();
  out["state"] = state;
  out["meetingId"] = nullptr;
  out["transcriptFileHandle"] = nullptr;
  out["currentTranscriptSha256"] = nullptr;
  out["turns"] = Json::array();
  out["speakerSuggestions"] = speaker_suggestion::SuggestionsRead::none().to_json();
  out["warnings"] = Json::array();
  out["message"] = message;
  return out;
}

}  // namespace

namespace search_probe {

void record(const fs::path& storage_root, std::string_view event, const session_core::clock::Clock& clock) {
  const std::int64_t ms = clock.now_unix_ms();
  Json line = Json::object();
  line["ts_epoch_ms"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  line["event"] = event;
  // Not a private file: the ordinary mode of the process (0666 less the
  // umask). It only ever grows, and a link in its place is refused rather
  // than followed. The search runs on the main thread, so the open may not
  // wait: a FIFO there would block it until a reader came, and with it the
  // window. Whatever is not a regular file once open gets no line.
  auto fd = session_core::fsx::open_no_symlinks(AT_FDCWD, (storage_root / kSearchProbeLog).string(),
                                                O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
  if (!fd) return;
  auto status = session_core::fsx::status_fd(fd->get());
  if (!status || !S_ISREG(status->mode)) return;
  (void)session_core::fsx::write_all(fd->get(), line.dump() + "\n");
}

}  // namespace search_probe

HandlerResult library_open_transcript_command(const Injected& in, const HandleArgs& args) {
  auto access = LibraryAccess::take(*in.state);
  if (!access) return transcript_reply("unavailable", kPreviewLibraryUnavailable);
  LibraryReader& reader = access->reader();
  auto bound = library_reader::open_transcript_bound(reader, args.handle, access->active());
  if (!bound) return transcript_reply(bound.error().state, bound.error().message);
  if (!bound->loaded) {
    return transcript_reply("stale", "That transcript is no longer available. Reopen Library and try again.");
  }
  Json out = transcript_reply("transcript", "Retained transcript from this Preview meeting.");
  out["meetingId"] = bound->meeting_id;
  out["transcriptFileHandle"] = optional_json(reader.retain_transcript_handle(bound->meeting_id));
  out["currentTranscriptSha256"] = bound->transcript_sha256;
  Json turns = Json::array();
  for (const auto& turn : bound->loaded->turns) turns.push_back(turn.to_json());
  out["turns"] = std::move(turns);
  out["speakerSuggestions"] = bound->loaded->speaker_suggestions.to_json();
  out["warnings"] = bound->loaded->warnings;
  return out;
}

HandlerResult library_open_transcript_file_command(const Injected& in, const HandleLockTokenArgs& args) {
  ApplicationState& state = *in.state;
  // Showing the file outside the application is authorized like an export.
  const std::optional<std::string> authorized = consume_locked_action(state, args.lock_token, LockedActionKind::Export);
  fs::path path;
  std::optional<std::string> next;
  {
    auto access = LibraryAccess::take(state);
    if (!access) {
      return refuse(CommandError::coded("meeting-library-unavailable",
                                        "The local meeting library is unavailable. Reopen the app and try again."));
    }
    auto file = library_reader::open_transcript_file_bound(access->reader(), args.handle, access->active(), authorized);
    if (!file) return refuse(file.error());
    // Minted before the locks go: the reply's handle belongs to this view.
    next = access->reader().retain_transcript_handle(file->meeting_id);
    path = std::move(file->path);
  }
  if (auto opened = open_in_default_application(state, path); !opened) return refuse(opened.error());
  Json out = Json::object();
  out["transcriptFileHandle"] = optional_json(next);
  return out;
}

HandlerResult open_current_transcript_file_command(const Injected& in, const NoArgs&) {
  ApplicationState& state = *in.state;
  std::string meeting_id;
  std::string digest;
  {
    auto model = lock_or_panic(state.model);
    if (model->reducer.capture != session_core::reducer::CaptureState::TranscriptReady || !model->meeting_id ||
        !model->current_transcript_sha256) {
      return refuse(CommandError::from("There is no finished transcript open."));
    }
    meeting_id = *model->meeting_id;
    digest = *model->current_transcript_sha256;
  }
  fs::path root;
  {
    auto context = lock_or_panic(*state.storage_context);
    if (!context->has_value()) return refuse(CommandError::from("Local storage is unavailable."));
    root = (*context)->storage_root;
  }
  auto coordination = state.meeting_storage_coordination();
  if (!coordination) return refuse(CommandError::from(coordination.error()));
  fs::path path;
  {
    const auto unavailable = CommandError::coded(
        "transcript-unavailable", "The local transcript is unavailable. Reopen the meeting and try again.");
    auto sequence = (*coordination)->lock_sequence();
    if (!sequence) return refuse(unavailable);
    if (!sequence->active_meeting_ids()) return refuse(unavailable);
    auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(root),
                                                    meeting_id);
    if (!dir) return refuse(CommandError::from(error_text(dir.error())));
    auto record = session_core::meeting::load_meeting(*dir);
    if (!record) return refuse(CommandError::from(error_text(record.error())));
    const auto& current = record->artifacts.current_transcript;
    if (!current) return refuse(CommandError::from("That meeting has no current transcript."));
    if (current->sha256 != digest) {
      return refuse(CommandError::coded(kTranscriptChangedCode, kTranscriptChangedMessage));
    }
    auto verified = verified_transcript_file(root, meeting_id, *current);
    if (!verified) return refuse(verified.error());
    path = std::move(*verified);
  }
  if (auto opened = open_in_default_application(state, path); !opened) return refuse(opened.error());
  return Json(nullptr);
}

HandlerResult preview_library_search_command(const Injected& in, const QueryArgs& args) {
  ApplicationState& state = *in.state;
  const auto root = preview_storage_clone(state);
  if (!root) return library_reader::unavailable_search().to_json();
  if (!search_probe_enabled(*root)) {
    library_reader::LibrarySearchResponse disabled;
    disabled.state = "probe-disabled";
    disabled.message = std::string(kProbeDisabled);
    return disabled.to_json();
  }
  search_probe::record(*root, "invoked", state.clock());

  library_reader::LibrarySearchResponse reply = [&] {
    auto coordination = state.meeting_storage_coordination();
    if (!coordination) return library_reader::unavailable_search();
    auto sequence = (*coordination)->lock_sequence();
    if (!sequence) return library_reader::unavailable_search();
    auto active = sequence->active_meeting_ids();
    if (!active) return library_reader::unavailable_search();
    auto slot = state.library_reader.lock();
    if (!slot || !**slot) return library_reader::unavailable_search();
    // Claims are dropped before the cut to 100, so claims of newer meetings
    // cannot crowd out an older transcript that matched.
    return library_reader::search(***slot, args.query, *active,
                                  session_core::library_read::LibraryProjection::SearchClaims::LeftOut);
  }();

  // Note claims are searched but not offered to the pages.
  std::erase_if(reply.results, [](const auto& r) {
    return r.kind != "meeting" && r.kind != "withheld" && r.kind != "transcript";
  });
  if ((reply.state == "results" || reply.state == "results-incomplete") && reply.results.empty()) {
    if (reply.unavailable_count > 0) {
      reply.state = "incomplete";
      reply.message = "No retained transcript, title, or folder match was found among readable meetings. " +
                      std::to_string(reply.unavailable_count) + " could not be searched.";
    } else {
      reply.state = "no-results";
      reply.message = "No retained transcript, title, or folder matched that search.";
    }
  }
  return reply.to_json();
}

HandlerResult preview_library_open_search_result_command(const Injected& in, const HandleArgs& args) {
  ApplicationState& state = *in.state;
  library_reader::LibrarySearchOpenResponse refusal;
  const auto root = preview_storage_clone(state);
  if (!root) {
    refusal.state = "unavailable";
    refusal.message = std::string(kPreviewLibraryUnavailable);
    return refusal.to_json();
  }
  if (!search_probe_enabled(*root)) {
    refusal.state = "probe-disabled";
    refusal.message = std::string(kProbeDisabled);
    return refusal.to_json();
  }
  search_probe::record(*root, "opened", state.clock());
  auto access = LibraryAccess::take(state);
  if (!access) {
    refusal.state = "unavailable";
    refusal.message = std::string(kPreviewLibraryUnavailable);
    return refusal.to_json();
  }
  return library_reader::open_search_result(access->reader(), args.handle, access->active()).to_json();
}

HandlerResult preview_library_open_evidence_command(const Injected& in, const EvidenceArgs& args) {
  auto access = LibraryAccess::take(*in.state);
  if (!access) return library_reader::LibraryEvidenceResponse::unavailable().to_json();
  return library_reader::open_evidence(access->reader(), args.handle, args.locator_ordinal, access->active())
      .to_json();
}

void wire_library_open_commands(CommandHandlers& h) {
  h.library_open_transcript = library_open_transcript_command;
  h.library_open_transcript_file = library_open_transcript_file_command;
  h.open_current_transcript_file = open_current_transcript_file_command;
  h.preview_library_search = preview_library_search_command;
  h.preview_library_open_search_result = preview_library_open_search_result_command;
  h.preview_library_open_evidence = preview_library_open_evidence_command;
}

}  // namespace desktop

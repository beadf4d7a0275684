/*
 * Implements the two review commands that change how a meeting's transcript page reads: speaker
 * name corrections and the local vocabulary of phrase replacements. Both run through
 * with_review_guards. It holds the command lock and refuses during a setup task or when start-up
 * is not ready or capture is not idle. It then takes the meeting's lease and checks that the
 * stored current transcript still has the digest the page showed. The speaker body appends a
 * correction and reads the labels back to verify it. The vocabulary body either lists entries or
 * changes the store through a before-save hook that builds the answering sheet with applied turn
 * counts.
 */
#include "review_commands.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app_state.hpp"
#include "meeting.hpp"
#include "meeting_coordination.hpp"
#include "speaker_correction.hpp"
#include "storage.hpp"
#include "transcript_projection.hpp"
#include "uuid.hpp"
#include "writer_lock.hpp"

namespace desktop {
namespace {

namespace lv = session_core::local_vocabulary;
namespace meeting = session_core::meeting;
using error_codes::CommandError;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;

constexpr std::string_view kStorageUnavailable = "Local meeting storage is unavailable. Reopen the app and try again.";
constexpr std::string_view kNoRetainedTranscript = "This meeting no longer has a retained transcript.";

// The "-unavailable" strings are registered codes rather than sentences; GuardTexts passes them on
// for poisoned locks.
constexpr std::string_view kCorrectionUnavailable = "speaker-correction-unavailable";
constexpr std::string_view kSpeakerSetupRecording = "Finish the setup recording before correcting a speaker name.";
constexpr std::string_view kSpeakerCurrentRecording = "Finish the current recording before correcting a speaker name.";
constexpr std::string_view kCorrectionNotVerified = "The saved speaker correction could not be verified.";
constexpr std::string_view kLibraryNotRefreshed = "The meeting was corrected, but the library could not refresh.";

constexpr std::string_view kVocabularyUnavailable = "vocabulary-unavailable";
constexpr std::string_view kVocabularySetupRecording = "Finish the setup recording before changing local vocabulary.";
constexpr std::string_view kVocabularyCurrentRecording =
    "Finish the current recording before changing local vocabulary.";
constexpr std::string_view kPhrasesRefused = "Use two different single-line phrases, up to 256 characters each.";
constexpr std::string_view kEntryGone = "That replacement is no longer available. Reopen Vocabulary and try again.";
constexpr std::string_view kSourceTaken =
    "That Before phrase already has a replacement. Edit the existing row instead.";
constexpr std::string_view kTooManyEntries = "You can save up to 256 local replacements.";
constexpr std::string_view kVocabularyTooLarge = "Your saved vocabulary is over its 256 KB limit. Nothing changed.";

// What the two commands word differently in the steps they share.
struct GuardTexts {
  // This registered code is used when the command lock or the model lock cannot be taken.
  std::string_view unavailable_code;
  std::string_view setup_recording;
  std::string_view current_recording;
  // True only for the vocabulary command. In that case the record's own meeting id must also equal
  // the requested one, not just the transcript digest.
  bool check_record_id;
};

// The meeting the guards let a command work on.
struct ReviewContext {
  // The canonical storage root from the preview clone. The vocabulary store opens here, not in the
  // meeting folder.
  std::filesystem::path storage_root;
  std::filesystem::path meeting_dir;
  std::string meeting_id;  // lower-case hyphenated
  // The record's current transcript, already matched against the digest the page sent.
  meeting::ArtifactRef transcript;
};

// Runs `body` after the steps both commands share: the command lock (held to
// the end), no setup or meeting recording, a storage root, the meeting's lease
// (held to the end, released before the command lock) and its record naming
// the transcript the page shows.
template <class Body>
auto with_review_guards(ApplicationState& state, const GuardTexts& texts, const Uuid& meeting_id,
                        const std::string& source_transcript_sha256, Body&& body)
    -> decltype(body(std::declval<const ReviewContext&>())) {
  // The command lock is held for the whole call, body included, so no other command-lock holder
  // runs between these checks and the write.
  auto command = state.command_lock.lock();
  if (!command) return std::unexpected(CommandError::registered(texts.unavailable_code));
  if (sitting_task_active(state)) return std::unexpected(CommandError::from(texts.setup_recording));
  {
    // The model lock is confined to this block, so it is released before the lease is taken or any
    // file is read. Start-up must be ready as well as capture idle, which is stricter than the
    // retry commands' check.
    auto model = state.model.lock();
    if (!model) return std::unexpected(CommandError::registered(texts.unavailable_code));
    const auto& reducer = (*model)->reducer;
    if (reducer.startup != StartupState::Ready || reducer.capture != CaptureState::Idle) {
      return std::unexpected(CommandError::from(texts.current_recording));
    }
  }
  auto root = preview_storage_clone(state);
  if (!root) return std::unexpected(CommandError::from(kStorageUnavailable));
  auto coordination = state.meeting_storage_coordination();
  if (!coordination) return std::unexpected(CommandError::from(coordination.error()));

  // The directory and transcript are filled in as each later check passes, so the body never
  // receives a partly filled context.
  ReviewContext context{*root, {}, meeting_id.text(), {}};
  auto lease = (*coordination)->acquire(context.meeting_id);
  if (!lease) return std::unexpected(CommandError::registered("meeting-action-in-use"));

  // The meeting directory is resolved only after the lease is held, so the record read below
  // belongs to the leased state.
  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(*root),
                                                  context.meeting_id);
  if (!dir) return std::unexpected(CommandError::from(error_text(dir.error())));
  context.meeting_dir = std::move(*dir);
  auto record = meeting::load_meeting(context.meeting_dir);
  if (!record) return std::unexpected(CommandError::from(error_text(record.error())));
  if (!record->artifacts.current_transcript) return std::unexpected(CommandError::from(kNoRetainedTranscript));
  // Both mismatches give the same registered refusal. The digest comparison is exact, so any
  // change to the current transcript since the page loaded refuses the command.
  if ((texts.check_record_id && record->meeting_id != context.meeting_id) ||
      record->artifacts.current_transcript->sha256 != source_transcript_sha256) {
    return std::unexpected(CommandError::registered("transcript-changed-retry"));
  }
  context.transcript = *record->artifacts.current_transcript;
  // The context is handed over as const, so the body cannot alter what the guards checked.
  return body(std::as_const(context));
}

std::expected<RetryTranscriptProjection, CommandError> project(const ReviewContext& context) {
  // Loads the current transcript with stored corrections applied, using the same last argument the
  // retry comparison uses for the current side.
  auto projection =
      load_transcript_projection_with_corrections(context.meeting_dir, context.meeting_id, context.transcript, true);
  if (!projection) return std::unexpected(CommandError::from(projection.error()));
  return std::move(*projection);
}

// The refusal for a failure to read the stored vocabulary before any change.
// Nothing the page sent can be at fault yet, so every failure of the stored
// document (including its own phrase, duplicate and count rules) reads as
// "could not be read", and an oversized file keeps its own sentence.
CommandError stored_vocabulary_error(const lv::LocalVocabularyError& error) {
  switch (error.kind) {
    case lv::LocalVocabularyErrorKind::FileTooLarge:
    case lv::LocalVocabularyErrorKind::ProjectionTooLarge:
      return local_vocabulary_error(error);
    default:
      return CommandError::registered("vocabulary-read-failed");
  }
}

}  // namespace

// --- Speaker names ----------------------------------------------------------

Json SpeakerCorrectionResponse::to_json() const {
  Json out = Json::object();
  out["operationId"] = operation_id;
  out["appliedTurnCount"] = applied_turn_count;
  out["message"] = message;
  return out;
}

// For example, 1 gives "Speaker name updated for 1 transcript turn." and 3 gives "...3 transcript
// turns.". The speaker command never passes 0, because a zero count is refused before this is
// built.
std::string speaker_correction_message(std::uint64_t count) {
  return "Speaker name updated for " + std::to_string(count) + " transcript " + (count == 1 ? "turn" : "turns") +
         ". The retained transcript was not changed.";
}

// Callers read a true result as a failed refresh and refuse, even though their change is already
// stored.
bool drop_cached_library_reader(ApplicationState& state) { return with_preview_library_invalidated(state); }

std::expected<SpeakerCorrectionResponse, CommandError> correct_speaker_name_for(ApplicationState& state,
                                                                                const CorrectSpeakerNameArgs& args) {
  namespace sc = speaker_correction;
  // The last field is false, so the speaker command checks only the transcript digest, not the
  // record's meeting id.
  const GuardTexts texts{kCorrectionUnavailable, kSpeakerSetupRecording, kSpeakerCurrentRecording, false};
  return with_review_guards(
      state, texts, args.meeting_id, args.source_transcript_sha256,
      [&](const ReviewContext& context) -> std::expected<SpeakerCorrectionResponse, CommandError> {
        auto projection = project(context);
        if (!projection) return std::unexpected(projection.error());
        // Only turns that are not withheld and carry the requested source speaker are counted.
        // With none, the command refuses before anything is normalized or written.
        std::uint64_t count = 0;
        for (const TranscriptTurn& turn : projection->turns) {
          if (!turn.withheld && turn.source_speaker == args.source_speaker) ++count;
        }
        if (count == 0) return std::unexpected(CommandError::registered("speaker-group-unavailable"));

        auto name = sc::normalize_replacement(args.replacement);
        if (!name) return std::unexpected(CommandError::from(name.error()));
        // The id is generated as text and parsed back into the stored form. The same text is
        // returned to the page as operationId.
        const std::string operation_id = session_core::uuid::new_v4();
        sc::StoredCorrection correction;
        correction.operation_id = *session_core::uuid::parse(operation_id);
        correction.source_transcript_sha256 = args.source_transcript_sha256;
        correction.source_speaker = args.source_speaker;
        correction.replacement = *name;
        correction.applied_at_epoch_seconds = now_epoch_seconds(state.clock());
        // Once append succeeds, the correction is stored. Any refusal later in this body leaves it
        // in place.
        if (auto appended = sc::append(context.meeting_dir, args.meeting_id.bytes, std::move(correction)); !appended) {
          return std::unexpected(CommandError::from(appended.error()));
        }

        // The stored file must now give the group the name the page asked for.
        auto labels = sc::current_labels(context.meeting_dir, args.meeting_id.bytes, args.source_transcript_sha256);
        if (!labels) return std::unexpected(CommandError::from(kCorrectionNotVerified));
        const auto entry = labels->find(args.source_speaker);
        // If the normalized name equals the group's own source label, the correction is a reset,
        // so the labels must hold no entry for that speaker. Otherwise the entry must exist and
        // equal the name exactly.
        const bool verified = *name == sc::source_label(args.source_speaker)
                                  ? entry == labels->end()
                                  : entry != labels->end() && entry->second == *name;
        if (!verified) return std::unexpected(CommandError::from(kCorrectionNotVerified));

        // A failed refresh comes after a verified write, which is why its sentence says the
        // meeting was corrected.
        if (drop_cached_library_reader(state)) return std::unexpected(CommandError::from(kLibraryNotRefreshed));
        return SpeakerCorrectionResponse{operation_id, count, speaker_correction_message(count)};
      });
}

// --- Local vocabulary -------------------------------------------------------

Json LocalVocabularySheetResponse::to_json() const {
  // Entries keep the order they were given in; their applied counts come from
  // local_vocabulary_sheet_response.
  Json list = Json::array();
  for (const auto& entry : entries) {
    Json item = Json::object();
    item["id"] = entry.id;
    item["sourcePhrase"] = entry.source_phrase;
    item["preferredReplacement"] = entry.preferred_replacement;
    item["enabled"] = entry.enabled;
    item["appliedTurnCount"] = entry.applied_turn_count;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["entries"] = std::move(list);
  return out;
}

lv::VocabularyResult<LocalVocabularySheetResponse> local_vocabulary_sheet_response(
    const std::vector<lv::LocalVocabularyEntry>& entries, const std::vector<TranscriptTurn>& turns) {
  // Only enabled entries are projected. Each enabled id is seeded with 0, so an entry with no
  // matches still reads 0.
  std::vector<lv::LocalVocabularyEntry> enabled;
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& entry : entries) {
    if (!entry.enabled) continue;
    enabled.push_back(entry);
    counts.emplace(entry.id, 0);
  }
  // With nothing enabled, the turns are not read at all. Withheld turns never count. Each match
  // adds one, so a turn that matches an entry twice adds 2.
  if (!enabled.empty()) {
    for (const TranscriptTurn& turn : turns) {
      if (turn.withheld) continue;
      auto projected = lv::LocalVocabularyStore::project_with_entries(turn.text, enabled);
      // One failed projection fails the whole sheet; no partial counts are returned.
      if (!projected) return std::unexpected(projected.error());
      for (const auto& match : projected->matches) ++counts[match.entry_id];
    }
  }
  LocalVocabularySheetResponse sheet;
  sheet.entries.reserve(entries.size());
  // For example, A enabled with 3 matches and B disabled gives A 3 and B 0. A disabled entry
  // always reports 0.
  for (const auto& entry : entries) {
    const auto found = counts.find(entry.id);
    sheet.entries.push_back({entry.id, entry.source_phrase, entry.preferred_replacement, entry.enabled,
                             entry.enabled && found != counts.end() ? found->second : 0});
  }
  return sheet;
}

CommandError local_vocabulary_error(const lv::LocalVocabularyError& error) {
  using Kind = lv::LocalVocabularyErrorKind;
  // Storage and document faults map to the registered read failure. Faults in the page's own input
  // map to their sentences.
  switch (error.kind) {
    case Kind::StorageUnsafe:
    case Kind::InvalidDocument:
    case Kind::Io:
    case Kind::Serialization:
      return CommandError::registered("vocabulary-read-failed");
    case Kind::InvalidText:
      return CommandError::from(kPhrasesRefused);
    case Kind::EntryNotFound:
      return CommandError::from(kEntryGone);
    case Kind::DuplicateSource:
      return CommandError::from(kSourceTaken);
    case Kind::TooManyEntries:
      return CommandError::from(kTooManyEntries);
    case Kind::FileTooLarge:
      return CommandError::from(kVocabularyTooLarge);
    case Kind::ProjectionTooLarge:
      break;
  }
  // ProjectionTooLarge, and any kind the switch does not return for, ends here.
  return CommandError::registered("vocabulary-check-unsafe");
}

std::expected<LocalVocabularySheetResponse, CommandError> local_vocabulary_command(
    ApplicationState& state, const Uuid& meeting_id, const std::string& source_transcript_sha256,
    const VocabularyChange& change) {
  // The last field is true, so the vocabulary command also requires the record's meeting id to
  // match the requested one.
  const GuardTexts texts{kVocabularyUnavailable, kVocabularySetupRecording, kVocabularyCurrentRecording, true};
  return with_review_guards(
      state, texts, meeting_id, source_transcript_sha256,
      [&](const ReviewContext& context) -> std::expected<LocalVocabularySheetResponse, CommandError> {
        auto projection = project(context);
        if (!projection) return std::unexpected(projection.error());
        const auto& turns = projection->turns;

        // The store is opened at the storage root with no meeting id, so only the applied counts
        // depend on this meeting's turns.
        auto store = lv::LocalVocabularyStore::open(session_core::storage::StorageRoot::from_canonical(
            context.storage_root));
        // Errors reading the store go through stored_vocabulary_error, because nothing the page
        // sent has been applied yet.
        if (!store) return std::unexpected(stored_vocabulary_error(store.error()));
        auto listed = store->list();
        if (!listed) return std::unexpected(stored_vocabulary_error(listed.error()));

        // A list request answers from the stored entries and writes nothing.
        if (change.kind == VocabularyChange::Kind::None) {
          auto sheet = local_vocabulary_sheet_response(*listed, turns);
          if (!sheet) return std::unexpected(local_vocabulary_error(sheet.error()));
          return std::move(*sheet);
        }

        // The sheet is built from the document the change would store, and the
        // change is stored only when that succeeds: a sheet that fails after
        // a saved change would answer "Nothing changed" for a change that
        // stays.
        std::optional<LocalVocabularySheetResponse> sheet;
        const lv::BeforeSave build_sheet =
            [&](const std::vector<lv::LocalVocabularyEntry>& would_be) -> lv::VocabularyResult<void> {
          auto built = local_vocabulary_sheet_response(would_be, turns);
          if (!built) return std::unexpected(built.error());
          sheet = std::move(*built);
          return {};
        };
        // A default-constructed result means success; only a failing store call replaces it with
        // an error.
        lv::VocabularyResult<void> done;
        switch (change.kind) {
          case VocabularyChange::Kind::Add:
            if (auto added = store->add(change.source_phrase, change.preferred_replacement, build_sheet); !added) {
              done = std::unexpected(added.error());
            }
            break;
          case VocabularyChange::Kind::Edit:
            if (auto edited = store->edit(change.id, change.source_phrase, change.preferred_replacement, build_sheet);
                !edited) {
              done = std::unexpected(edited.error());
            }
            break;
          case VocabularyChange::Kind::SetEnabled:
            if (auto set = store->set_enabled(change.id, change.enabled, build_sheet); !set) {
              done = std::unexpected(set.error());
            }
            break;
          case VocabularyChange::Kind::Delete:
            done = store->delete_entry(change.id, build_sheet);
            break;
          case VocabularyChange::Kind::None:
            break;
        }
        // Errors from the change itself go through local_vocabulary_error, so a refused phrase, a
        // taken source or too many entries keep their own sentences here, unlike during the first
        // read.
        if (!done) return std::unexpected(local_vocabulary_error(done.error()));
        // A change that succeeded without ever running the hook leaves no sheet. That is refused
        // rather than answered with an empty list.
        if (!sheet) return std::unexpected(CommandError::registered("vocabulary-check-unsafe"));
        return std::move(*sheet);
      });
}

void wire_review_commands(CommandHandlers& h) {
  // One generic lambda serves both response types, turning an error into a refusal and a value
  // into its JSON.
  auto answer = [](auto result) -> HandlerResult {
    if (!result) return refuse(result.error());
    return result->to_json();
  };
  h.correct_speaker_name = [answer](const Injected& in, const CorrectSpeakerNameArgs& a) -> HandlerResult {
    return answer(correct_speaker_name_for(*in.state, a));
  };
  h.local_vocabulary_list = [answer](const Injected& in, const TranscriptArgs& a) -> HandlerResult {
    // List passes an empty change. The body writes only for Add, Edit, SetEnabled and Delete.
    return answer(local_vocabulary_command(*in.state, a.meeting_id, a.source_transcript_sha256, {}));
  };
  h.local_vocabulary_add = [answer](const Injected& in, const VocabularyAddArgs& a) -> HandlerResult {
    // Fields a kind does not use are left empty or false. The body reads the enabled flag only for
    // SetEnabled.
    VocabularyChange change{VocabularyChange::Kind::Add, {}, a.source_phrase, a.preferred_replacement, false};
    return answer(local_vocabulary_command(*in.state, a.meeting_id, a.source_transcript_sha256, change));
  };
  h.local_vocabulary_edit = [answer](const Injected& in, const VocabularyEditArgs& a) -> HandlerResult {
    VocabularyChange change{VocabularyChange::Kind::Edit, a.id.text(), a.source_phrase, a.preferred_replacement,
                            false};
    return answer(local_vocabulary_command(*in.state, a.meeting_id, a.source_transcript_sha256, change));
  };
  h.local_vocabulary_set_enabled = [answer](const Injected& in, const VocabularySetEnabledArgs& a) -> HandlerResult {
    VocabularyChange change{VocabularyChange::Kind::SetEnabled, a.id.text(), {}, {}, a.enabled};
    return answer(local_vocabulary_command(*in.state, a.meeting_id, a.source_transcript_sha256, change));
  };
  h.local_vocabulary_delete = [answer](const Injected& in, const VocabularyDeleteArgs& a) -> HandlerResult {
    VocabularyChange change{VocabularyChange::Kind::Delete, a.id.text(), {}, {}, false};
    return answer(local_vocabulary_command(*in.state, a.meeting_id, a.source_transcript_sha256, change));
  };
}

}  // namespace desktop

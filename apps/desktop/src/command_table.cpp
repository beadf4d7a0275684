// The command table: the 61 commands the pages call, each with where it runs,
// its failure form, its handler slot and the values it reads, and the
// readers of those values. It names every subsystem's argument types, so it
// sits above them with the command wiring; the dispatcher's mechanics run it.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "app_state.hpp"
#include "dispatcher.hpp"

namespace desktop {
namespace {

// --- Reading one argument value by its type --------------------------------

using Failure = std::optional<std::string>;

// Runs `reader` on the JSON value and returns its error text unchanged on failure. `out` is
// assigned only on success, so a failed read leaves the caller's member as it was.
template <class T, class Reader>
Failure assign(const Json& value, T& out, Reader reader) {
  auto read = reader(value);
  if (!read) return read.error();
  out = std::move(*read);
  return std::nullopt;
}

// One overload per argument type; read_body_arg picks the reader by overload resolution on the
// member's type. An argument struct that gains a member of a new type will not compile in the
// table until an overload for that type is added here.
Failure read_value(const Json& v, std::string& out) { return assign(v, out, read_string); }
Failure read_value(const Json& v, bool& out) { return assign(v, out, read_bool); }
Failure read_value(const Json& v, std::uint64_t& out) { return assign(v, out, read_u64); }
Failure read_value(const Json& v, std::uint32_t& out) { return assign(v, out, read_u32); }
Failure read_value(const Json& v, Uuid& out) { return assign(v, out, read_uuid); }
Failure read_value(const Json& v, TranscriptionEngine& out) { return assign(v, out, engine_from_json); }
Failure read_value(const Json& v, StartAttestation& out) { return assign(v, out, StartAttestation::from_json); }
Failure read_value(const Json& v, JourneyTiming& out) { return assign(v, out, JourneyTiming::from_json); }
Failure read_value(const Json& v, SpeakerAnalysisRequest& out) {
  return assign(v, out, SpeakerAnalysisRequest::from_json);
}
Failure read_value(const Json& v, library_reader::LibraryFilterArgs& out) {
  return assign(v, out, library_reader::LibraryFilterArgs::from_json);
}

// Tells std::optional members apart from required ones, so read_body_arg can treat an absent key
// or JSON null as "no value" instead of as a missing argument.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads the body argument `key` into `out` (a required or an optional type).
template <class T>
Failure read_body_arg(const Body& body, std::string_view key, std::string_view command, T& out) {
  // A bytes payload has no keys, so this fails for every key, optional ones included. Commands
  // whose steps read no body key, such as the NoArgs rows, never get here and accept a bytes
  // payload.
  if (body.is_bytes) {
    return invalid_args_text(key, command,
                             "command " + std::string(command) + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload");
  }
  // A body that is not an object, for example an array, finds no key at all. Required keys then
  // report as missing, and optional ones read as absent.
  const Json* value = nullptr;
  if (body.value.is_object()) {
    const auto it = body.value.find(std::string(key));
    if (it != body.value.end()) value = &*it;
  }
  // For an optional member, an absent key and a present JSON null both reset it. For example
  // {"filter": null} and {} give the same empty filter. The value is read into a temporary, so
  // `out` changes only after the whole read succeeds.
  if constexpr (is_optional<T>::value) {
    if (value == nullptr || value->is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type present{};
    // The reader's own detail, for example "missing field `headphones`" from a record reader, is
    // wrapped with the key and command name by invalid_args_text.
    if (Failure failure = read_value(*value, present)) return invalid_args_text(key, command, *failure);
    out = std::move(present);
    return std::nullopt;
  } else {
    // Only an absent key counts as missing here. A present null is handed on to the type's reader,
    // which decides whether null is acceptable.
    if (value == nullptr) {
      return invalid_args_text(key, command,
                               "command " + std::string(command) + " missing required key " + std::string(key));
    }
    if (Failure failure = read_value(*value, out)) return invalid_args_text(key, command, *failure);
    return std::nullopt;
  }
}

// --- The steps of one command: body arguments and injected values ----------

template <class A, class T>
auto arg(T A::*member, std::string_view key) {
  // Builds one table step that reads body key `key` into member `member` of the argument struct.
  // Table keys are string literals, so the captured string_view stays valid for the life of the
  // program.
  return [member, key](const Body& body, const Injected&, std::string_view command, A& args) -> Failure {
    return read_body_arg(body, key, command, args.*member);
  };
}

// The refusal text for a managed value that was not provided, naming the field and the command.
Failure not_managed(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// The application state, looked up as managed state.
template <class A>
auto state() {
  // Only checks that the state pointer is set and writes nothing into the argument struct; the
  // handler later reaches the state through Injected. This check is what lets handlers use
  // in.state without a null test.
  return [](const Body&, const Injected& in, std::string_view command, A&) -> Failure {
    return in.state ? std::nullopt : not_managed("state", command);
  };
}
// The product operation facade, looked up as managed state.
template <class A>
auto facade() {
  // The same presence check as state(), for the facade pointer; the failure text names "facade".
  return [](const Body&, const Injected& in, std::string_view command, A&) -> Failure {
    return in.facade ? std::nullopt : not_managed("facade", command);
  };
}
// The application handle: taken from the calling webview, it cannot fail.
template <class A>
auto app() {
  // Always succeeds, so its position in a row never changes which error a call gets.
  return [](const Body&, const Injected&, std::string_view, A&) -> Failure { return std::nullopt; };
}

// Produces one table row: the name, where it runs, its failure form, a probe reporting whether the
// handler slot is filled, and the invoker that reads the arguments and calls the handler. `name`
// is captured as a view, so it must be a literal or otherwise outlive the table.
template <class A, class... Steps>
CommandEntry command(std::string_view name, Runs runs, FailForm fails, Handler<A> CommandHandlers::*handler, Steps... steps) {
  return CommandEntry{
      name, runs, fails, [handler](const CommandHandlers& h) { return static_cast<bool>(h.*handler); },
      [name, handler, steps...](const Body& body, const Injected& in, const CommandHandlers& h) -> HandlerResult {
        // Default-constructed arguments; each member is filled only by its own step, so a row that
        // omits a member's step hands that member to the handler at its default.
        A args{};
        Failure failure;
        // In table order; the first value that cannot be read answers the call.
        (void)(... || (failure = steps(body, in, name, args)).has_value());
        // Argument and managed-state failures go back as a plain JSON string, whatever the row's
        // failure form.
        if (failure) return std::unexpected(Json(*failure));
        const auto& handle = h.*handler;
        // The empty-slot check comes after argument reading, so a malformed call to an unwired
        // command reports the argument problem first, and a well-formed one gets not_wired_text.
        if (!handle) return refuse(not_wired_text(name));
        // The handler receives the injected values and the fully read arguments; its result is the
        // call's answer.
        return handle(in, args);
      }};
}

// One-letter aliases keep each row on few lines: M and T for where a command runs, plus the three
// failure forms.
constexpr Runs M = Runs::Main;
constexpr Runs T = Runs::Task;
constexpr FailForm None = FailForm::None;
constexpr FailForm Sentence = FailForm::Sentence;
constexpr FailForm Coded = FailForm::Coded;
using H = CommandHandlers;

// --- The command table, one group of commands at a time --------------------
// Each row: name, where it runs, its failure form, its handler slot, and its
// values in the handler's parameter order.

// The desktop shell's own commands.
void add_desktop_shell_commands(std::vector<CommandEntry>& t) {
  using N = NoArgs;
  // Needs only managed state, and its handler locks in.state->model directly, which is safe only
  // because this state step ran first.
  t.push_back(command<N>("app_snapshot", M, None, &H::app_snapshot, state<N>()));
  t.push_back(command<N>("open_settings_window", M, Sentence, &H::open_settings_window, app<N>()));
  t.push_back(command<N>("retry_startup", M, Sentence, &H::retry_startup, app<N>()));
}

// Capture and transcription control: recording, speaker analysis, first-run
// permissions, the speech engine and the speech, speaker and note models.
void add_capture_and_transcription_commands(std::vector<CommandEntry>& t) {
  using N = NoArgs;
  {
    using A = StartMeetingArgs;
    // Steps follow the handler's parameter order: the app handle, then retentionDays, attestation
    // and journeyTiming. attestation and journeyTiming go through the StartAttestation and
    // JourneyTiming readers, which take an object or a positional array.
    t.push_back(command<A>("start_meeting", M, Sentence, &H::start_meeting, app<A>(),
                           arg(&A::retention_days, "retentionDays"), arg(&A::attestation, "attestation"),
                           arg(&A::journey_timing, "journeyTiming")));
  }
  t.push_back(command<N>("pause_meeting", M, Sentence, &H::pause_meeting, app<N>()));
  t.push_back(command<N>("resume_meeting", M, Sentence, &H::resume_meeting, app<N>()));
  t.push_back(command<N>("stop_meeting", M, Sentence, &H::stop_meeting, app<N>()));
  t.push_back(command<N>("dismiss_meeting", M, Sentence, &H::dismiss_meeting, app<N>()));
  {
    using A = SpeakerAnalysisArgs;
    // The body argument comes before the state check here. A call missing "request" on an app with
    // no managed state therefore reports the missing key, not the unmanaged state.
    t.push_back(command<A>("analyze_speakers", T, Sentence, &H::analyze_speakers, arg(&A::request, "request"),
                           state<A>()));
  }
  t.push_back(command<N>("first_run_permissions", T, None, &H::first_run_permissions, state<N>()));
  t.push_back(command<N>("first_run_request_microphone", T, None, &H::first_run_request_microphone, state<N>()));
  t.push_back(
      command<N>("first_run_request_system_audio", T, None, &H::first_run_request_system_audio, state<N>()));
  t.push_back(command<N>("get_transcription_engine_settings", M, Sentence, &H::get_transcription_engine_settings,
                         app<N>()));
  {
    using A = EngineArgs;
    t.push_back(command<A>("select_transcription_engine", M, Sentence, &H::select_transcription_engine, app<A>(),
                           arg(&A::engine, "engine")));
  }
  t.push_back(command<N>("install_voxlet_assets", M, Sentence, &H::install_voxlet_assets, app<N>()));
  t.push_back(command<N>("transcript_model_settings", M, Sentence, &H::transcript_model_settings, state<N>()));
  {
    using A = ModelIdArgs;
    t.push_back(command<A>("install_transcript_model", M, Sentence, &H::install_transcript_model, app<A>(),
                           arg(&A::model_id, "modelId")));
    // Needs both state and facade; with neither managed, the failure names state because its step
    // comes first.
    t.push_back(command<A>("remove_transcript_model", M, Sentence, &H::remove_transcript_model,
                           arg(&A::model_id, "modelId"), state<A>(), facade<A>()));
  }
  t.push_back(command<N>("nemotron_model_settings", M, Sentence, &H::nemotron_model_settings, state<N>()));
  t.push_back(command<N>("install_nemotron_model", M, Sentence, &H::install_nemotron_model, app<N>()));
  t.push_back(command<N>("note_model_settings", M, Sentence, &H::note_model_settings, state<N>()));
  {
    using A = ModelIdArgs;
    t.push_back(command<A>("install_note_model", M, Sentence, &H::install_note_model, app<A>(),
                           arg(&A::model_id, "modelId")));
    t.push_back(command<A>("remove_note_model", M, Sentence, &H::remove_note_model, arg(&A::model_id, "modelId"),
                           state<A>(), facade<A>()));
  }
}

// The web user interface's own command.
void add_web_user_interface_commands(std::vector<CommandEntry>& t) {
  using N = NoArgs;
  t.push_back(command<N>("dismiss_first_run_sheet", M, None, &H::dismiss_first_run_sheet, state<N>()));
}

// The library and meeting views: snapshots, opening, playback, locks, export,
// side documents, deletion, Trash and search.
void add_library_and_meeting_view_commands(std::vector<CommandEntry>& t) {
  using N = NoArgs;
  {
    using A = LibrarySnapshotArgs;
    // The filter reader accepts an object, a positional array or null. With LibraryFilterArgs,
    // every filter key is itself optional and unknown keys are rejected.
    t.push_back(command<A>("library_snapshot", T, None, &H::library_snapshot, arg(&A::filter, "filter"),
                           arg(&A::rebuild, "rebuild"), state<A>()));
  }
  {
    using A = HandleLockTokenArgs;
    // These four rows share HandleLockTokenArgs, so each reads "handle" and then "lockToken"
    // before checking state; they differ in where they run and in failure form.
    t.push_back(command<A>("library_open_note", T, None, &H::library_open_note, arg(&A::handle, "handle"),
                           arg(&A::lock_token, "lockToken"), state<A>()));
    t.push_back(command<A>("library_open_transcript_file", M, Coded, &H::library_open_transcript_file,
                           arg(&A::handle, "handle"), arg(&A::lock_token, "lockToken"), state<A>()));
    t.push_back(command<A>("library_play_retained_audio", T, None, &H::library_play_retained_audio,
                           arg(&A::handle, "handle"), arg(&A::lock_token, "lockToken"), state<A>()));
    t.push_back(command<A>("library_export_meeting", T, Coded, &H::library_export_meeting, arg(&A::handle, "handle"),
                           arg(&A::lock_token, "lockToken"), state<A>()));
  }
  {
    using A = HandleArgs;
    t.push_back(command<A>("library_open_transcript", T, None, &H::library_open_transcript,
                           arg(&A::handle, "handle"), state<A>()));
    t.push_back(command<A>("lock_meeting", T, Coded, &H::lock_meeting, arg(&A::handle, "handle"), state<A>()));
    t.push_back(command<A>("unlock_meeting", T, Coded, &H::unlock_meeting, arg(&A::handle, "handle"), state<A>()));
    t.push_back(command<A>("preview_delete_meeting_audio", T, None, &H::preview_delete_meeting_audio,
                           arg(&A::handle, "handle"), state<A>()));
    t.push_back(command<A>("preview_library_open_search_result", M, None, &H::preview_library_open_search_result,
                           arg(&A::handle, "handle"), state<A>()));
  }
  // Reads no body keys at all; it relies on the state alone to know which transcript is current.
  t.push_back(command<N>("open_current_transcript_file", M, Coded, &H::open_current_transcript_file, state<N>()));
  t.push_back(command<N>("library_stop_retained_audio", M, None, &H::library_stop_retained_audio, state<N>()));
  t.push_back(command<N>("library_retained_audio_playback_status", M, None,
                         &H::library_retained_audio_playback_status, state<N>()));
  {
    using A = SetMeetingTitleArgs;
    // expectedRevision is read before meetingId and title, matching the handler's parameter order
    // rather than the key order a page might send.
    t.push_back(command<A>("library_set_meeting_title", M, None, &H::library_set_meeting_title,
                           arg(&A::expected_revision, "expectedRevision"), arg(&A::meeting_id, "meetingId"),
                           arg(&A::title, "title"), state<A>()));
  }
  {
    using A = HandleTextArgs;
    t.push_back(command<A>("library_save_operator_note", T, Coded, &H::library_save_operator_note,
                           arg(&A::handle, "handle"), arg(&A::text, "text"), state<A>()));
  }
  {
    using A = HandleActionArgs;
    t.push_back(command<A>("authorize_locked_action", T, Coded, &H::authorize_locked_action,
                           arg(&A::handle, "handle"), arg(&A::action, "action"), state<A>()));
  }
  t.push_back(command<N>("operator_note", T, Sentence, &H::operator_note, state<N>()));
  t.push_back(command<N>("meeting_context", T, Sentence, &H::meeting_context, state<N>()));
  {
    using A = TextArgs;
    // Here the state check runs before the body argument, the reverse of most rows. An unmanaged
    // state is reported even when "text" is also missing.
    t.push_back(command<A>("save_operator_note", T, Sentence, &H::save_operator_note, state<A>(),
                           arg(&A::text, "text")));
    t.push_back(command<A>("save_meeting_context", T, Sentence, &H::save_meeting_context, state<A>(),
                           arg(&A::text, "text")));
  }
  {
    using A = HandleConfirmedArgs;
    t.push_back(command<A>("preview_delete_meeting", T, None, &H::preview_delete_meeting, arg(&A::handle, "handle"),
                           arg(&A::confirmed, "confirmed"), state<A>()));
    t.push_back(command<A>("preview_delete_meeting_transcript", T, None, &H::preview_delete_meeting_transcript,
                           arg(&A::handle, "handle"), arg(&A::confirmed, "confirmed"), state<A>()));
  }
  t.push_back(command<N>("preview_list_trash", M, None, &H::preview_list_trash, state<N>()));
  {
    using A = TrashMeetingArgs;
    // The name keeps its "_command" suffix because rows are matched on this exact string, and the
    // access list in context.cpp uses the same spelling.
    t.push_back(command<A>("restore_meeting_from_trash_command", T, None, &H::restore_meeting_from_trash_command,
                           arg(&A::meeting_id, "meetingId"), state<A>()));
  }
  {
    using A = QueryArgs;
    t.push_back(command<A>("preview_library_search", M, None, &H::preview_library_search, arg(&A::query, "query"),
                           state<A>()));
  }
  {
    using A = EvidenceArgs;
    t.push_back(command<A>("preview_library_open_evidence", M, None, &H::preview_library_open_evidence,
                           arg(&A::handle, "handle"), arg(&A::locator_ordinal, "locatorOrdinal"), state<A>()));
  }
}

// Transcript review and corrections: speaker names, the local vocabulary,
// transcript retry, note regeneration and withheld-turn restoration.
void add_transcript_review_commands(std::vector<CommandEntry>& t) {
  {
    using A = CorrectSpeakerNameArgs;
    // Reads four body keys, meetingId, sourceTranscriptSha256, sourceSpeaker and replacement, then
    // state; the first missing one is the only one reported.
    t.push_back(command<A>("correct_speaker_name", M, Coded, &H::correct_speaker_name,
                           arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"),
                           arg(&A::source_speaker, "sourceSpeaker"), arg(&A::replacement, "replacement"),
                           state<A>()));
  }
  {
    using A = TranscriptArgs;
    t.push_back(command<A>("local_vocabulary_list", M, Coded, &H::local_vocabulary_list,
                           arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"), state<A>()));
    t.push_back(command<A>("transcript_retry_start", T, Coded, &H::transcript_retry_start,
                           arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"), facade<A>(), state<A>()));
    t.push_back(command<A>("transcript_retry_pending", M, Coded, &H::transcript_retry_pending,
                           arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"), facade<A>(), state<A>()));
    // Still reads both keys and checks facade and state, though the handler wired for it refuses
    // every call. A malformed call gets an argument error, and a well-formed one gets the
    // retirement sentence.
    t.push_back(command<A>("regenerate_note", T, Sentence, &H::regenerate_note, arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"), facade<A>(), state<A>()));
  }
  {
    using A = VocabularyAddArgs;
    t.push_back(command<A>("local_vocabulary_add", M, Coded, &H::local_vocabulary_add,
                           arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"),
                           arg(&A::source_phrase, "sourcePhrase"),
                           arg(&A::preferred_replacement, "preferredReplacement"), state<A>()));
  }
  {
    using A = VocabularyEditArgs;
    t.push_back(command<A>("local_vocabulary_edit", M, Coded, &H::local_vocabulary_edit,
                           arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"), arg(&A::id, "id"),
                           arg(&A::source_phrase, "sourcePhrase"),
                           arg(&A::preferred_replacement, "preferredReplacement"), state<A>()));
  }
  {
    using A = VocabularySetEnabledArgs;
    t.push_back(command<A>("local_vocabulary_set_enabled", M, Coded, &H::local_vocabulary_set_enabled,
                           arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"), arg(&A::id, "id"),
                           arg(&A::enabled, "enabled"), state<A>()));
  }
  {
    using A = VocabularyDeleteArgs;
    t.push_back(command<A>("local_vocabulary_delete", M, Coded, &H::local_vocabulary_delete,
                           arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"), arg(&A::id, "id"),
                           state<A>()));
  }
  {
    using A = RetryDecideArgs;
    // operationId sits between meetingId and sourceTranscriptSha256 because steps follow the
    // handler's parameter order; candidateTranscriptSha256 and decision come last.
    t.push_back(command<A>("transcript_retry_decide", M, Coded, &H::transcript_retry_decide,
                           arg(&A::meeting_id, "meetingId"), arg(&A::operation_id, "operationId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"),
                           arg(&A::candidate_transcript_sha256, "candidateTranscriptSha256"),
                           arg(&A::decision, "decision"), facade<A>(), state<A>()));
  }
  {
    using A = RestoreWithheldTurnArgs;
    // sourceTurnIndex is read by the reader overload matching the member's declared type.
    t.push_back(command<A>("restore_withheld_turn", T, Sentence, &H::restore_withheld_turn,
                           arg(&A::meeting_id, "meetingId"),
                           arg(&A::source_transcript_sha256, "sourceTranscriptSha256"),
                           arg(&A::source_turn_index, "sourceTurnIndex"), facade<A>(), state<A>()));
  }
}

// The whole table, sorted by name for the dispatcher's match.
std::vector<CommandEntry> build_table() {
  // Rows are appended group by group and then sorted by name, so table order is alphabetical
  // whatever order the groups add them in.
  std::vector<CommandEntry> t;
  add_desktop_shell_commands(t);
  add_capture_and_transcription_commands(t);
  add_web_user_interface_commands(t);
  add_library_and_meeting_view_commands(t);
  add_transcript_review_commands(t);
  std::sort(t.begin(), t.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
  return t;
}

const std::vector<CommandEntry>& table() {
  // Built on the first call only, since function-local static initialisation runs once even under
  // concurrent first calls. It is heap-allocated and never freed, so the table stays usable during
  // static destruction.
  static const std::vector<CommandEntry>* entries = new std::vector<CommandEntry>(build_table());
  return *entries;
}

}  // namespace

// Reports each table row through table_infos, which is given the handler set so the slot probes
// can say which commands are wired.
std::vector<CommandInfo> command_infos(const CommandHandlers& handlers) { return table_infos(table(), handlers); }

// Hands the call, the app and the handler set to the dispatcher's mechanics together with this
// table, and returns its result unchanged.
bool dispatch_command(Call& call, AppHandle& app, const CommandHandlers& handlers) {
  return dispatch_in_table(table(), call, app, handlers);
}

}  // namespace desktop

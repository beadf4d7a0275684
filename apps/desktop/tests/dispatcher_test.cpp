/*
 * Exercises the desktop shell's command dispatcher through a test harness: the size, threading and
 * failure forms of the command table, which commands this build wires, how each command's JSON or
 * byte body is decoded into handler arguments, and the exact refusal texts. It also covers the
 * shell's window permission check, event subscriptions and a few commands the shell answers
 * itself. Most tests build a CommandHandlers table, often all_reaching where every handler answers
 * "reached", hand it to ShellHarness, and then call either dispatch, which goes straight to the
 * dispatcher, or invoke, which first passes the permission check. command_cases is the shared
 * catalogue of one valid body and one wrongly typed value per key for each command. Its key order
 * must follow the order in which the dispatcher reads keys, because the refusal names the first
 * key that fails.
 */
#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "context.hpp"
#include "onboarding.hpp"
#include "shell_harness.hpp"

namespace desktop {
namespace {

using testing::Answer;
using testing::ShellHarness;
namespace fs = std::filesystem;

// Every handler built by reach returns this string, so seeing it as the answer proves that
// decoding accepted the body and the handler actually ran.
constexpr std::string_view kReached = "reached";

// Attaches to every slot a handler that answers "reached".
template <class... A>
void reach(CommandHandlers& h, Handler<A> CommandHandlers::*... slots) {
  ((h.*slots = [](const Injected&, const A&) -> HandlerResult { return Json(std::string(kReached)); }), ...);
}

// Gives every listed command slot a kReached handler, so argument decoding can be tested apart
// from any real command behaviour.
CommandHandlers all_reaching() {
  using H = CommandHandlers;
  CommandHandlers h;
  // A slot left out of this list stays unset, and the dispatcher answers an unset slot as not
  // available in this build. EveryCommandReachesItsHandlerWithValidArguments would then fail for
  // that command.
  reach(h, &H::app_snapshot, &H::open_settings_window, &H::retry_startup, &H::start_meeting, &H::pause_meeting,
        &H::resume_meeting, &H::stop_meeting, &H::dismiss_meeting, &H::analyze_speakers, &H::first_run_permissions,
        &H::first_run_request_microphone, &H::first_run_request_system_audio, &H::get_transcription_engine_settings,
        &H::select_transcription_engine, &H::install_voxlet_assets, &H::transcript_model_settings,
        &H::install_transcript_model, &H::remove_transcript_model, &H::nemotron_model_settings,
        &H::install_nemotron_model, &H::note_model_settings, &H::install_note_model, &H::remove_note_model,
        &H::dismiss_first_run_sheet, &H::library_snapshot, &H::library_open_note, &H::library_open_transcript,
        &H::library_open_transcript_file, &H::open_current_transcript_file, &H::library_play_retained_audio,
        &H::library_stop_retained_audio, &H::library_retained_audio_playback_status, &H::library_set_meeting_title,
        &H::library_save_operator_note, &H::library_export_meeting, &H::lock_meeting, &H::unlock_meeting,
        &H::authorize_locked_action, &H::operator_note, &H::meeting_context, &H::save_operator_note,
        &H::save_meeting_context, &H::preview_delete_meeting, &H::preview_delete_meeting_transcript,
        &H::preview_delete_meeting_audio, &H::preview_list_trash, &H::restore_meeting_from_trash_command,
        &H::preview_library_search, &H::preview_library_open_evidence, &H::preview_library_open_search_result,
        &H::correct_speaker_name, &H::local_vocabulary_list, &H::local_vocabulary_add, &H::local_vocabulary_edit,
        &H::local_vocabulary_set_enabled, &H::local_vocabulary_delete, &H::transcript_retry_start,
        &H::transcript_retry_pending, &H::transcript_retry_decide, &H::restore_withheld_turn, &H::regenerate_note);
  return h;
}

// A lowercase, hyphenated UUID. The UUID normalisation test expects handlers to see exactly this
// text whatever accepted form was sent.
const std::string kUuid = "6f1d2a8e-3c4b-4d5e-8f90-a1b2c3d4e5f6";
// 64 characters, the length of a hex SHA-256 digest. It is passed wherever a transcript hash
// argument is read.
const std::string kSha = std::string(64, 'a');

// For each command: a body with every argument valid, and its body keys in
// the order they are read, each with a value of the wrong JSON type.
struct CommandCase {
  // The command name exactly as it is dispatched; matching is exact, as MatchesNamesExactly shows.
  std::string name;
  // A body the command accepts. Tests copy it and change one key at a time, so it must reach the
  // handler as it stands.
  Json valid;
  // Keys are listed in the order the dispatcher reads them, and the byte-body refusal names the
  // first one. A key may appear here but be absent from valid, such as lockToken or sourceSpeaker;
  // such keys must then be in kOptionalKeys.
  std::vector<std::pair<std::string, Json>> keys;  // key -> a wrongly typed value
};

// Returns 61 cases: the explicit list of commands that read body arguments, followed by the
// argument-free commands, each with an empty object and no keys.
std::vector<CommandCase> command_cases() {
  // All three fields are needed; DetailsFollowTheReadersWording shows that dropping operatorAlone
  // is refused.
  const Json attestation = {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}};
  // Non-negative integers, because these fields decode as u64 and a negative value is refused.
  const Json timing = {{"t0EpochMs", 1}, {"t1EpochMs", 2}, {"t2EpochMs", 3}};
  const Json request = {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}};
  // Several wrong values are out of range or unparsable rather than of the wrong JSON type.
  // Examples are locatorOrdinal -1 for an unsigned field, meetingId "nope" failing UUID parsing,
  // and sourceTurnIndex 4294967296, which is one past the largest u32. Some meetingId values are
  // accepted as plain text ("not-a-uuid", "any text"), while the vocabulary and retry commands
  // parse them as UUIDs.
  std::vector<CommandCase> cases = {
      {"start_meeting",
       {{"retentionDays", 7}, {"attestation", attestation}, {"journeyTiming", timing}},
       {{"retentionDays", "7"}, {"attestation", 5}, {"journeyTiming", "x"}}},
      {"analyze_speakers", {{"request", request}}, {{"request", true}}},
      {"select_transcription_engine", {{"engine", "whisper"}}, {{"engine", 1}}},
      {"install_transcript_model", {{"modelId", "m"}}, {{"modelId", 1}}},
      {"remove_transcript_model", {{"modelId", "m"}}, {{"modelId", false}}},
      {"install_note_model", {{"modelId", "m"}}, {{"modelId", Json::array()}}},
      {"remove_note_model", {{"modelId", "m"}}, {{"modelId", Json::object()}}},
      {"library_open_note", {{"handle", "h"}, {"lockToken", "t"}}, {{"handle", 1}, {"lockToken", 5}}},
      {"library_open_transcript", {{"handle", "h"}}, {{"handle", 1}}},
      {"library_open_transcript_file", {{"handle", "h"}}, {{"handle", 1}, {"lockToken", true}}},
      {"library_play_retained_audio", {{"handle", "h"}}, {{"handle", 1}, {"lockToken", 1.5}}},
      {"library_set_meeting_title",
       {{"expectedRevision", 3}, {"meetingId", "not-a-uuid"}, {"title", "T"}},
       {{"expectedRevision", "3"}, {"meetingId", 1}, {"title", 5}}},
      {"library_save_operator_note", {{"handle", "h"}, {"text", "t"}}, {{"handle", 1}, {"text", 1}}},
      {"library_export_meeting", {{"handle", "h"}}, {{"handle", 1}, {"lockToken", 1}}},
      {"lock_meeting", {{"handle", "h"}}, {{"handle", 1}}},
      {"unlock_meeting", {{"handle", "h"}}, {{"handle", 1}}},
      {"authorize_locked_action", {{"handle", "h"}, {"action", "export"}}, {{"handle", 1}, {"action", 1}}},
      {"save_operator_note", {{"text", "t"}}, {{"text", 1}}},
      {"save_meeting_context", {{"text", "t"}}, {{"text", 1}}},
      {"preview_delete_meeting", {{"handle", "h"}, {"confirmed", false}}, {{"handle", 1}, {"confirmed", "yes"}}},
      {"preview_delete_meeting_transcript",
       {{"handle", "h"}, {"confirmed", true}},
       {{"handle", 1}, {"confirmed", 1}}},
      {"preview_delete_meeting_audio", {{"handle", "h"}}, {{"handle", 1}}},
      {"restore_meeting_from_trash_command", {{"meetingId", "any text"}}, {{"meetingId", 1}}},
      {"preview_library_search", {{"query", "q"}}, {{"query", 1}}},
      {"preview_library_open_evidence",
       {{"handle", "h"}, {"locatorOrdinal", 0}},
       {{"handle", 1}, {"locatorOrdinal", -1}}},
      {"preview_library_open_search_result", {{"handle", "h"}}, {{"handle", 1}}},
      {"correct_speaker_name",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}, {"replacement", "Ada"}},
       {{"meetingId", "nope"}, {"sourceTranscriptSha256", 1}, {"sourceSpeaker", 1}, {"replacement", 1}}},
      {"local_vocabulary_list",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}},
       {{"meetingId", 1}, {"sourceTranscriptSha256", 1}}},
      {"local_vocabulary_add",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}, {"sourcePhrase", "a"}, {"preferredReplacement", "b"}},
       {{"meetingId", 1}, {"sourceTranscriptSha256", 1}, {"sourcePhrase", 1}, {"preferredReplacement", 1}}},
      {"local_vocabulary_edit",
       {{"meetingId", kUuid},
        {"sourceTranscriptSha256", kSha},
        {"id", kUuid},
        {"sourcePhrase", "a"},
        {"preferredReplacement", "b"}},
       {{"meetingId", 1}, {"sourceTranscriptSha256", 1}, {"id", "x"}, {"sourcePhrase", 1}, {"preferredReplacement", 1}}},
      {"local_vocabulary_set_enabled",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}, {"id", kUuid}, {"enabled", true}},
       {{"meetingId", 1}, {"sourceTranscriptSha256", 1}, {"id", 1}, {"enabled", 1}}},
      {"local_vocabulary_delete",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}, {"id", kUuid}},
       {{"meetingId", 1}, {"sourceTranscriptSha256", 1}, {"id", 1}}},
      {"transcript_retry_start",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}},
       {{"meetingId", 1}, {"sourceTranscriptSha256", 1}}},
      {"transcript_retry_pending",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}},
       {{"meetingId", 1}, {"sourceTranscriptSha256", 1}}},
      {"transcript_retry_decide",
       {{"meetingId", kUuid},
        {"operationId", kUuid},
        {"sourceTranscriptSha256", kSha},
        {"candidateTranscriptSha256", kSha},
        {"decision", "keep-current"}},
       {{"meetingId", 1},
        {"operationId", 1},
        {"sourceTranscriptSha256", 1},
        {"candidateTranscriptSha256", 1},
        {"decision", 1}}},
      {"restore_withheld_turn",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}, {"sourceTurnIndex", 3}},
       {{"meetingId", 1}, {"sourceTranscriptSha256", 1}, {"sourceTurnIndex", 4294967296ULL}}},
      {"regenerate_note",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}},
       {{"meetingId", 1}, {"sourceTranscriptSha256", 1}}},
      {"library_snapshot",
       {{"filter", {{"title", "x"}}}, {"rebuild", true}},
       {{"filter", "x"}, {"rebuild", "yes"}}},
  };
  // These commands read no body keys. Their case therefore only checks that an empty object and a
  // raw byte body are both accepted.
  for (const char* name :
       {"app_snapshot", "open_settings_window", "retry_startup", "pause_meeting", "resume_meeting", "stop_meeting",
        "dismiss_meeting", "first_run_permissions", "first_run_request_microphone", "first_run_request_system_audio",
        "get_transcription_engine_settings", "install_voxlet_assets", "transcript_model_settings",
        "nemotron_model_settings", "install_nemotron_model", "note_model_settings", "dismiss_first_run_sheet",
        "open_current_transcript_file", "library_stop_retained_audio", "library_retained_audio_playback_status",
        "operator_note", "meeting_context", "preview_list_trash"}) {
    cases.push_back({name, Json::object(), {}});
  }
  return cases;
}

// Keys whose absence is accepted. For these, the missing-key check expects the handler to be
// reached instead of a refusal; every other key in command_cases is required.
const std::set<std::string> kOptionalKeys = {"lockToken", "title", "sourceSpeaker", "filter", "rebuild"};

// Checks counts over the table built from an empty handler set: 61 commands, none wired, 37 on the
// main thread, and failure forms split 20 + 16 + 25 = 61.
TEST(CommandTable, HasTheSixtyOneCommandsWithTheirThreadsAndFailureForms) {
  // A default CommandHandlers has every slot empty, so each entry's wired flag must be false.
  const auto infos = command_infos(CommandHandlers{});
  ASSERT_EQ(infos.size(), 61u);
  int main = 0, none = 0, coded = 0, sentence = 0;
  for (const auto& info : infos) {
    // Each comparison yields a bool that adds as 0 or 1, so these lines count the commands of each
    // kind.
    main += info.runs == Runs::Main;
    none += info.fails == FailForm::None;
    coded += info.fails == FailForm::Coded;
    sentence += info.fails == FailForm::Sentence;
    EXPECT_FALSE(info.wired);
  }
  // Playback and the recording's release hash whole audio legs: they run on
  // the task runtime.
  EXPECT_EQ(main, 37);
  EXPECT_EQ(61 - main, 24);
  EXPECT_EQ(none, 20);
  EXPECT_EQ(coded, 16);
  EXPECT_EQ(sentence, 25);
  // Keeps the catalogue in step with the table: a command added without a case in command_cases
  // fails here.
  EXPECT_EQ(command_cases().size(), 61u);
}

// wired_handlers is this build's real table. The expected set names all 61 commands grouped by
// area, so an arm that loses or gains wiring shows up as a set difference.
TEST(CommandTable, ThisBuildWiresTheShellsOwnArms) {
  std::set<std::string_view> wired;
  for (const auto& info : command_infos(wired_handlers())) {
    if (info.wired) wired.insert(info.name);
  }
  // The set comparison is exact. Adding a command to the table means adding its name here once its
  // arm is wired.
  EXPECT_EQ(wired, (std::set<std::string_view>{"app_snapshot", "dismiss_first_run_sheet", "note_model_settings", "retry_startup", "open_settings_window",
                                               "regenerate_note", "start_meeting", "pause_meeting", "resume_meeting",
                                               "stop_meeting", "dismiss_meeting", "first_run_permissions",
                                               "first_run_request_microphone", "first_run_request_system_audio",
                                               "get_transcription_engine_settings", "select_transcription_engine",
                                               "install_voxlet_assets",
                                               // speech and note models
                                               "transcript_model_settings", "install_transcript_model",
                                               "remove_transcript_model", "install_note_model", "remove_note_model",
                                               "correct_speaker_name", "local_vocabulary_list", "local_vocabulary_add",
                                               "local_vocabulary_edit", "local_vocabulary_set_enabled",
                                               "local_vocabulary_delete", "preview_list_trash",
                                               // speaker analysis
                                               "nemotron_model_settings", "install_nemotron_model",
                                               "analyze_speakers",

                                               // library views
                                               "library_snapshot", "library_set_meeting_title",
                                               "library_save_operator_note", "operator_note", "meeting_context",
                                               "save_operator_note", "save_meeting_context", "library_open_note",
                                               "library_open_transcript", "library_open_transcript_file",
                                               "open_current_transcript_file", "preview_library_search",
                                               "preview_library_open_search_result",
                                               "preview_library_open_evidence",
                                               // meeting locks and export
                                               "lock_meeting", "unlock_meeting", "authorize_locked_action",
                                               "library_export_meeting",
                                               // transcript retry
                                               "transcript_retry_start", "transcript_retry_pending",
                                               "transcript_retry_decide",
                                               // retained audio, deletion and Trash
                                               "library_play_retained_audio", "library_stop_retained_audio",
                                               "library_retained_audio_playback_status",
                                               "preview_delete_meeting_audio", "preview_delete_meeting_transcript",
                                               "preview_delete_meeting", "restore_meeting_from_trash_command",
                                               // withheld-turn restoration
                                               "restore_withheld_turn"}));
}

// No command of the table answers that it is not available in this build.
TEST(CommandTable, EveryCommandIsWired) {
  // Streams the command name so a failure says which command is unwired.
  for (const auto& info : command_infos(wired_handlers())) EXPECT_TRUE(info.wired) << info.name;
}

// Sends each command its valid body through the dispatcher alone. Success with the value kReached
// shows every argument decoded and the handler ran.
TEST(ArgumentDecoding, EveryCommandReachesItsHandlerWithValidArguments) {
  ShellHarness shell(all_reaching());
  for (const auto& c : command_cases()) {
    const Answer answer = shell.dispatch(c.name, c.valid);
    // error_text is streamed so a decoding refusal shows its full wording on failure.
    EXPECT_TRUE(answer.ok) << c.name << ": " << answer.error_text();
    EXPECT_EQ(answer.value, kReached) << c.name;
  }
}

// For each key: removing it must give the missing-key refusal, or success if the key is optional.
// Replacing it with a wrong value must give a refusal starting with the frame for that key and
// command. Finally, a raw byte body is sent.
TEST(ArgumentDecoding, EveryRequiredKeyHasItsMissingKeyRefusalAndEveryKeyItsWrongTypeRefusal) {
  ShellHarness shell(all_reaching());
  for (const auto& c : command_cases()) {
    for (const auto& [key, wrong] : c.keys) {
      // For start_meeting and retentionDays this is "invalid args `retentionDays` for command
      // `start_meeting`: ".
      const std::string frame = "invalid args `" + key + "` for command `" + c.name + "`: ";
      Json body = c.valid;
      // Erasing a key that valid never held leaves the body unchanged. That is why such keys must
      // be optional, or the missing check would fail.
      body.erase(key);
      const Answer missing = shell.dispatch(c.name, body);
      if (kOptionalKeys.contains(key)) {
        EXPECT_TRUE(missing.ok) << c.name << " " << key << " is optional";
      } else {
        // The missing-key detail repeats the command and key after the frame, e.g. "command
        // lock_meeting missing required key handle".
        EXPECT_EQ(missing.error_text(), frame + "command " + c.name + " missing required key " + key);
      }
      body = c.valid;
      // Only the prefix is checked for wrong values, because the detail depends on the value.
      // DetailsFollowTheReadersWording checks full texts for a sample.
      body[key] = wrong;
      const Answer mistyped = shell.dispatch(c.name, body);
      ASSERT_FALSE(mistyped.ok) << c.name << " " << key;
      // rfind(frame, 0) equals 0 only when the text starts with frame.
      EXPECT_EQ(mistyped.error_text().rfind(frame, 0), 0u) << mistyped.error_text();
    }
    // Every command with body arguments refuses a raw byte body; the others take it.
    const Answer bytes = shell.dispatch(c.name, Body::bytes("\x01\x02"));
    if (c.keys.empty()) {
      EXPECT_TRUE(bytes.ok) << c.name;
    } else {
      // The refusal names the first key in read order; reordering keys in a case breaks this
      // expectation.
      const auto& key = c.keys.front().first;
      EXPECT_EQ(bytes.error_text(), "invalid args `" + key + "` for command `" + c.name + "`: command " + c.name +
                                        " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
  }
}

// Compares whole refusal texts, or their beginnings, with the decoder's wording for a chosen set
// of bodies.
TEST(ArgumentDecoding, DetailsFollowTheReadersWording) {
  ShellHarness shell(all_reaching());
  struct Case {
    std::string name;
    Json body;
    std::string expected;  // the full text, or its beginning when it ends in "..."
  };
  const Json attestation = {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}};
  const Json timing = {{"t0EpochMs", 1}, {"t1EpochMs", 2}, {"t2EpochMs", 3}};
  const std::string start = "invalid args `retentionDays` for command `start_meeting`: ";
  // A struct argument may also arrive as an array of its fields in order, such as attestation as
  // three booleans, journeyTiming as {1,2,3} or request as ["m","s"]. A wrong length is refused.
  // Unknown top-level keys like "x" are ignored, unknown fields inside attestation or filter are
  // refused, and the extra field in the analyze_speakers request is accepted. A null lockToken
  // counts as absent. 4294967295 passes as u32 while 4294967296 does not. engine variants are
  // matched case-sensitively, as a string or as a single-key object. Where several keys are wrong,
  // the first in read order is reported: the first case reports the missing retentionDays even
  // though attestation is also wrong, and the transcript_retry_decide case reports the bad
  // meetingId before anything else.
  const std::vector<Case> cases = {
      {"start_meeting", {{"attestation", 5}}, start + "command start_meeting missing required key retentionDays"},
      {"start_meeting", {{"retentionDays", -1}}, start + "invalid value: integer `-1`, expected u64"},
      {"start_meeting", {{"retentionDays", "7"}}, start + "invalid type: string \"7\", expected u64"},
      {"start_meeting", {{"retentionDays", 7.0}}, start + "invalid type: floating point..."},
      {"start_meeting",
       {{"retentionDays", 7}, {"attestation", {{"participantsConsented", true}, {"headphones", true}}}},
       "invalid args `attestation` for command `start_meeting`: missing field `operatorAlone`"},
      {"start_meeting",
       {{"retentionDays", 7}, {"attestation", {{"participantsConsented", true}, {"extra", 1}}}},
       "invalid args `attestation` for command `start_meeting`: unknown field `extra`, expected one of "
       "`participantsConsented`, `headphones`, `operatorAlone`"},
      {"start_meeting",
       {{"retentionDays", 7}, {"attestation", Json::array({true, true})}},
       "invalid args `attestation` for command `start_meeting`: invalid length 2, expected struct StartAttestation "
       "with 3 elements"},
      {"start_meeting",
       {{"retentionDays", 7}, {"attestation", attestation}, {"journeyTiming", {{"t0EpochMs", -5}}}},
       "invalid args `journeyTiming` for command `start_meeting`: invalid value: integer `-5`, expected u64"},
      {"start_meeting",
       {{"retentionDays", 7}, {"attestation", attestation}, {"journeyTiming", "soon"}},
       "invalid args `journeyTiming` for command `start_meeting`: invalid type: string \"soon\", expected struct "
       "JourneyTiming"},
      {"start_meeting",
       {{"retentionDays", 7}, {"attestation", Json::array({true, false, true})}, {"journeyTiming", {1, 2, 3}}},
       std::string(kReached)},
      {"start_meeting", {{"retentionDays", 7}, {"attestation", attestation}, {"journeyTiming", timing}, {"x", 1}},
       std::string(kReached)},
      {"library_open_note", {{"handle", "h"}, {"lockToken", nullptr}}, std::string(kReached)},
      {"library_open_note",
       {{"handle", "h"}, {"lockToken", 5}},
       "invalid args `lockToken` for command `library_open_note`: invalid type: integer `5`, expected a string"},
      {"local_vocabulary_list",
       {{"meetingId", "12345"}, {"sourceTranscriptSha256", kSha}},
       "invalid args `meetingId` for command `local_vocabulary_list`: UUID parsing failed: ..."},
      {"restore_withheld_turn",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}, {"sourceTurnIndex", 4294967296ULL}},
       "invalid args `sourceTurnIndex` for command `restore_withheld_turn`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"restore_withheld_turn",
       {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}, {"sourceTurnIndex", 4294967295ULL}},
       std::string(kReached)},
      {"transcript_retry_decide",
       {{"meetingId", "bad"}, {"operationId", kUuid}, {"decision", 7}},
       "invalid args `meetingId` for command `transcript_retry_decide`: UUID parsing failed: ..."},
      {"library_set_meeting_title", {{"expectedRevision", 1}, {"meetingId", "m"}}, std::string(kReached)},
      {"library_set_meeting_title",
       {{"expectedRevision", 1}, {"meetingId", "m"}, {"title", 5}},
       "invalid args `title` for command `library_set_meeting_title`: invalid type: integer `5`, expected a string"},
      {"library_snapshot", Json::object(), std::string(kReached)},
      {"library_snapshot", {{"filter", Json::array({nullptr, true, 1, 2, "t"})}}, std::string(kReached)},
      {"library_snapshot",
       {{"filter", {{"folder", "f"}}}},
       "invalid args `filter` for command `library_snapshot`: unknown field `folder`, expected one of `folderId`, "
       "`unfiled`, `startEpochSeconds`, `endEpochSeconds`, `title`"},
      {"library_snapshot",
       {{"filter", Json::array({nullptr, true})}},
       "invalid args `filter` for command `library_snapshot`: invalid length 2, expected struct LibraryFilterArgs "
       "with 5 elements"},
      {"analyze_speakers",
       {{"request", {{"meetingId", "m"}, {"sourceTranscriptSha256", "s"}, {"other", 1}}}},
       std::string(kReached)},
      {"analyze_speakers", {{"request", Json::array({"m", "s"})}}, std::string(kReached)},
      {"analyze_speakers",
       {{"request", {{"meetingId", "m"}}}},
       "invalid args `request` for command `analyze_speakers`: missing field `sourceTranscriptSha256`"},
      {"select_transcription_engine", {{"engine", {{"whisper", nullptr}}}}, std::string(kReached)},
      {"select_transcription_engine",
       {{"engine", "Whisper"}},
       "invalid args `engine` for command `select_transcription_engine`: unknown variant `Whisper`, expected "
       "`apple-native` or `whisper`"},
      {"select_transcription_engine",
       {{"engine", {{"whisper", nullptr}, {"apple-native", nullptr}}}},
       "invalid args `engine` for command `select_transcription_engine`: invalid value: ..."},
  };
  for (const auto& c : cases) {
    const Answer answer = shell.dispatch(c.name, c.body);
    // On success the handler's answer, kReached, is taken as text, so one expected field serves
    // both successes and refusals.
    const std::string got = answer.ok ? answer.value.get<std::string>() : answer.error_text();
    // An expected text ending in "..." is a prefix: its last three characters are dropped and got
    // must start with the rest.
    if (c.expected.ends_with("...")) {
      EXPECT_EQ(got.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << c.body.dump() << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.body.dump();
    }
  }
}

// Sends four accepted spellings of the same UUID: uppercase, without hyphens, in braces, and with
// a urn:uuid: prefix. The handler records the text it receives each time.
TEST(ArgumentDecoding, UuidArgumentsAcceptTheUsualFormsAndReachTheHandlerNormalised) {
  CommandHandlers h;
  std::vector<std::string> seen;
  h.local_vocabulary_list = [&seen](const Injected&, const TranscriptArgs& args) -> HandlerResult {
    seen.push_back(args.meeting_id.text());
    // The return value is irrelevant here; only the recorded meeting ids are checked.
    return Json(nullptr);
  };
  ShellHarness shell(h);
  for (const std::string form : {"6F1D2A8E-3C4B-4D5E-8F90-A1B2C3D4E5F6", "6f1d2a8e3c4b4d5e8f90a1b2c3d4e5f6",
                                 "{6f1d2a8e-3c4b-4d5e-8f90-a1b2c3d4e5f6}",
                                 "urn:uuid:6f1d2a8e-3c4b-4d5e-8f90-a1b2c3d4e5f6"}) {
    EXPECT_TRUE(shell.dispatch("local_vocabulary_list", {{"meetingId", form}, {"sourceTranscriptSha256", kSha}}).ok)
        << form;
  }
  // All four sends must be recorded as kUuid, so the handler always sees the lowercase hyphenated
  // form whatever spelling arrived.
  EXPECT_EQ(seen, std::vector<std::string>(4, kUuid));
}

TEST(Dispatcher, MatchesNamesExactly) {
  ShellHarness shell(all_reaching());
  // Case, leading or trailing spaces, a prefix and the empty name each fail lookup. dispatch
  // reports that with "<not matched>" rather than a refusal from any handler.
  for (const std::string name : {"App_snapshot", "app_snapshot ", "app_snap", " app_snapshot", ""}) {
    EXPECT_EQ(shell.dispatch(name).error_text(), "<not matched>") << "'" << name << "'";
  }
  EXPECT_TRUE(shell.dispatch("app_snapshot").ok);
}

// Uses the harness's default handlers. app_snapshot reads no arguments, so unrelated keys, even a
// mistyped retentionDays, and a byte body are all accepted.
TEST(Dispatcher, AppSnapshotIgnoresUnrelatedKeysAndBytes) {
  ShellHarness shell;
  const Answer with_keys = shell.dispatch("app_snapshot", {{"unrelated", 1}, {"retentionDays", "x"}});
  ASSERT_TRUE(with_keys.ok) << with_keys.error_text();
  EXPECT_EQ(with_keys.value["startup"], "shell-rendered");
  // Checks the serialised text, not just the parsed value, so the field order with startup first
  // and admission second is part of the contract.
  EXPECT_EQ(with_keys.text.rfind("{\"startup\":\"shell-rendered\",\"admission\":\"internal-alpha\",", 0), 0u);
  EXPECT_TRUE(shell.dispatch("app_snapshot", Body::bytes("raw")).ok);
}

// Unsets one slot of the real table. The command answers that it is unavailable, and the matching
// snapshots before and after show that the refused call changed no visible state.
TEST(Dispatcher, UnwiredCommandsSaySoAndChangeNothing) {
  CommandHandlers handlers = wired_handlers();
  handlers.install_nemotron_model = nullptr;
  ShellHarness shell(handlers);
  const Json before = shell.dispatch("app_snapshot").value;
  const Answer answer = shell.dispatch("install_nemotron_model");
  EXPECT_EQ(answer.error_text(), "The command install_nemotron_model is not available in this build yet.");
  EXPECT_EQ(shell.dispatch("app_snapshot").value, before);
}

// operator_note records whether it ran on the main thread, and preview_list_trash returns the same
// check as its value. The first must run off the main thread and the second on it.
TEST(Dispatcher, AsynchronousCommandsRunOffTheMainThread) {
  CommandHandlers h;
  // Starts true, so the expectation below fails unless the handler ran and found itself off the
  // main thread.
  std::atomic<bool> on_main{true};
  // The handlers capture this pointer by reference before the harness exists. It is set right
  // after construction and is read only when a handler runs.
  ShellHarness* harness = nullptr;
  h.operator_note = [&](const Injected&, const NoArgs&) -> HandlerResult {
    on_main = harness->main.on_main_thread();
    return Json({{"text", "n"}, {"unreadable", false}});
  };
  h.preview_list_trash = [&](const Injected&, const NoArgs&) -> HandlerResult {
    return Json(harness->main.on_main_thread());
  };
  ShellHarness shell(h);
  harness = &shell;
  EXPECT_TRUE(shell.dispatch("operator_note").ok);
  EXPECT_FALSE(on_main.load());
  EXPECT_EQ(shell.dispatch("preview_list_trash").value, true);
}

// A coded refusal rejects with an object carrying the registered code and its message, not a bare
// sentence. The message text comes from the registration of "view-stale".
TEST(Dispatcher, CodedRefusalsRejectWithTheObject) {
  CommandHandlers h;
  h.lock_meeting = [](const Injected&, const HandleArgs&) -> HandlerResult {
    return refuse(error_codes::CommandError::registered("view-stale"));
  };
  ShellHarness shell(h);
  const Answer answer = shell.dispatch("lock_meeting", {{"handle", "h"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value.dump(),
            R"({"code":"view-stale","message":"That view is no longer current. Reopen it and try again."})");
}

// A lone 0xFF byte is not valid UTF-8, so the JSON writer cannot produce text for the result. The
// rejection carries the writer's message, and only its non-emptiness is checked.
TEST(Dispatcher, ResultThatCannotBeSerialisedRejectsWithTheWritersText) {
  CommandHandlers h;
  h.preview_list_trash = [](const Injected&, const NoArgs&) -> HandlerResult { return Json(std::string("\xff")); };
  ShellHarness shell(h);
  const Answer answer = shell.dispatch("preview_list_trash");
  ASSERT_FALSE(answer.ok);
  EXPECT_FALSE(answer.error_text().empty());
}

TEST(Dispatcher, UnmanagedStateIsReportedWithTheFieldName) {
  // A harness built without managed state refuses commands that need it, naming the field `state`.
  // This holds both for an argument-free command and for one whose modelId decodes first.
  ShellHarness shell(wired_handlers(), /*manage_state=*/false);
  EXPECT_EQ(shell.dispatch("app_snapshot").error_text(),
            "state not managed for field `state` on command `app_snapshot`. You must call `.manage()` before using "
            "this command");
  EXPECT_EQ(shell.dispatch("remove_transcript_model", {{"modelId", "m"}}).error_text(),
            "state not managed for field `state` on command `remove_transcript_model`. You must call `.manage()` "
            "before using this command");
}

// Throwing while the model lock's guard is held leaves that lock poisoned. app_snapshot then fails
// with the lock's role name instead of reading the model.
TEST(Dispatcher, PoisonedModelLockFailsAppSnapshotWithTheRoleName) {
  ShellHarness shell;
  try {
    // The guard is alive when the exception leaves this block, which is what marks the lock
    // poisoned.
    auto guard = shell.state.model.lock();
    throw std::runtime_error("failed while publishing");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(shell.dispatch("app_snapshot").error_text(), "application model lock is poisoned");
}

// A handler that panics becomes a rejection carrying the panic's message. The following
// app_snapshot succeeding shows the dispatcher keeps serving afterwards.
TEST(Dispatcher, HandlerThatPanicsRejectsAndTheShellGoesOn) {
  CommandHandlers h = wired_handlers();
  h.preview_list_trash = [](const Injected&, const NoArgs&) -> HandlerResult { panic("trash listing broke"); };
  ShellHarness shell(h);
  EXPECT_EQ(shell.dispatch("preview_list_trash").error_text(), "trash listing broke");
  EXPECT_TRUE(shell.dispatch("app_snapshot").ok);
}

// Called twice from the settings window to show the same refusal each time, with nothing changing
// between calls.
TEST(ShellArms, NoteModelSettingsAlwaysRejectsWithTheRetirementSentence) {
  ShellHarness shell;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(shell.invoke("note_model_settings", Json::object(), "settings").error_text(),
              "Automatic note generation is no longer available.");
  }
}

// Valid arguments get the retirement sentence, but a malformed meetingId gets the decoding refusal
// instead. Arguments are therefore decoded before the retired arm answers.
TEST(ShellArms, RegenerateNoteIsRetiredButReadsItsArgumentsFirst) {
  ShellHarness shell;
  EXPECT_EQ(shell.invoke("regenerate_note", {{"meetingId", kUuid}, {"sourceTranscriptSha256", kSha}}).error_text(),
            "Automatic note generation is no longer available.");
  const Answer malformed = shell.invoke("regenerate_note", {{"meetingId", "x"}, {"sourceTranscriptSha256", kSha}});
  EXPECT_EQ(malformed.error_text().rfind(
                "invalid args `meetingId` for command `regenerate_note`: UUID parsing failed: ", 0),
            0u);
}

// With no storage context the command succeeds with null and writes nothing. Once a root is set,
// it writes an empty marker readable and writable by the owner only. It truncates a marker that
// has content, and it leaves the target of a symlink at the marker's name untouched.
TEST(ShellArms, DismissFirstRunSheetWritesAnEmptyMarkerOnceTheRootIsKnown) {
  // The process id keeps the directory distinct between concurrent test runs; it is cleared and
  // recreated so leftovers from an earlier run cannot affect the checks.
  const fs::path root = fs::temp_directory_path() / ("desktop-dismiss-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ShellHarness shell;
  const Answer before = shell.invoke("dismiss_first_run_sheet");
  EXPECT_TRUE(before.ok);
  EXPECT_EQ(before.text, "null");
  EXPECT_FALSE(fs::exists(root / onboarding::kFirstRunMarker));

  **shell.state.storage_context->lock() = StorageContext::from(root, "/opt/res");
  EXPECT_EQ(shell.invoke("dismiss_first_run_sheet").text, "null");
  ASSERT_TRUE(fs::exists(root / onboarding::kFirstRunMarker));
  EXPECT_EQ(fs::file_size(root / onboarding::kFirstRunMarker), 0u);
  // Masking with perms::all drops any set-id or sticky bits before comparing with owner read plus
  // owner write.
  EXPECT_EQ(fs::status(root / onboarding::kFirstRunMarker).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The temporary stream writes "stray" and closes at the end of the statement, so the file holds
  // five bytes before the next call.
  std::ofstream(root / onboarding::kFirstRunMarker) << "stray";
  EXPECT_EQ(shell.invoke("dismiss_first_run_sheet").text, "null");
  EXPECT_EQ(fs::file_size(root / onboarding::kFirstRunMarker), 0u);

  // A link planted at the marker's name is not followed.
  fs::remove(root / onboarding::kFirstRunMarker);
  std::ofstream(root / "elsewhere") << "keep";
  // The marker's name now points at elsewhere; writing through the link would change that file's
  // size.
  fs::create_symlink(root / "elsewhere", root / onboarding::kFirstRunMarker);
  EXPECT_EQ(shell.invoke("dismiss_first_run_sheet").text, "null");
  // 4 bytes is the length of "keep", so elsewhere was neither truncated nor overwritten.
  EXPECT_EQ(fs::file_size(root / "elsewhere"), 4u);
}

// invoke applies a per-window allow list before the dispatcher sees the call. app_snapshot is
// allowed from main but not settings, and transcript_model_settings is not allowed from main.
// Names outside the table are refused from both windows, and a misspelt name is refused here
// rather than reaching "<not matched>". An unknown window, or a call that is not embedded, is
// refused even for an allowed command.
TEST(ShellCalls, PermissionCheckComesBeforeTheDispatcher) {
  ShellHarness shell(all_reaching());
  EXPECT_EQ(shell.invoke("app_snapshot", Json::object(), "settings").error_text(),
            "Command app_snapshot not allowed by ACL");
  EXPECT_EQ(shell.invoke("app_snapshot", Json::object(), "main").value, kReached);
  EXPECT_EQ(shell.invoke("transcript_model_settings", Json::object(), "main").error_text(),
            "Command transcript_model_settings not allowed by ACL");
  for (const std::string window : {"main", "settings"}) {
    EXPECT_EQ(shell.invoke("corpus_search", Json::object(), window).error_text(),
              "Command corpus_search not allowed by ACL");
    EXPECT_EQ(shell.invoke("refresh_current_transcript", Json::object(), window).error_text(),
              "Command refresh_current_transcript not allowed by ACL");
  }
  EXPECT_EQ(shell.invoke("app_snapshott").error_text(), "Command app_snapshott not allowed by ACL");
  EXPECT_EQ(shell.invoke("app_snapshot", Json::object(), "other").error_text(),
            "Command app_snapshot not allowed by ACL");
  EXPECT_EQ(shell.invoke("app_snapshot", Body::json(Json::object()), "main", /*embedded=*/false).error_text(),
            "Command app_snapshot not allowed by ACL");
}

// Only the main window may subscribe. Its subscription id comes back from listen and is passed to
// the delivery callback with each matching event. Unsubscribed events are not delivered, unlisten
// stops delivery, and window dragging is allowed from main only.
TEST(ShellCalls, OnlyTheMainPageSubscribesToEventsAndReceivesThem) {
  ShellHarness shell;
  std::vector<std::pair<std::uint64_t, std::string>> delivered;
  // delivered is read under the same mutex the delivery callback takes.
  std::mutex mutex;
  // attach_window registers the page's delivery callback and returns a generation that
  // detach_window needs later.
  const auto generation = shell.events.attach_window("main", [&](std::uint64_t id, std::string_view event, const Json&) {
    std::lock_guard lock(mutex);
    delivered.emplace_back(id, std::string(event));
  });
  EXPECT_EQ(shell.invoke("plugin:event|listen", {{"event", "menu:stop"}}, "settings").error_text(),
            "Command plugin:event|listen not allowed by ACL");
  const Answer listened = shell.invoke("plugin:event|listen", {{"event", "menu:stop"}}, "main");
  ASSERT_TRUE(listened.ok) << listened.error_text();
  // The listen answer is the subscription id that deliveries carry and unlisten takes.
  const auto id = listened.value.get<std::uint64_t>();

  shell.events.emit(events::kMenuStop, nullptr);
  // No subscription exists for this event, so it must not reach the callback.
  shell.events.emit(events::kMenuNewRecording, nullptr);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], std::make_pair(id, std::string("menu:stop")));
  }
  EXPECT_TRUE(shell.invoke("plugin:event|unlisten", {{"event", "menu:stop"}, {"eventId", id}}, "main").ok);
  shell.events.emit(events::kMenuStop, nullptr);
  EXPECT_EQ(delivered.size(), 1u);

  EXPECT_TRUE(shell.invoke("plugin:window|start_dragging", Json::object(), "main").ok);
  EXPECT_EQ(shell.windows.dragged, std::vector<std::string>{"main"});
  EXPECT_EQ(shell.invoke("plugin:window|start_dragging", Json::object(), "settings").error_text(),
            "Command plugin:window|start_dragging not allowed by ACL");
  // Detaches with the generation from attach_window, ending this page's delivery.
  shell.events.detach_window("main", generation);
}

// A reload: the new page attaches its delivery and subscribes before the old
// page's connection is noticed to have ended. The late detach of the old
// delivery must neither take the new page's subscriptions with it nor leave
// the old page's behind.
TEST(ShellCalls, AReloadedPageKeepsItsSubscriptionsWhenTheOldDeliveryEndsLate) {
  ShellHarness shell;
  std::vector<std::pair<std::string, std::uint64_t>> delivered;
  const auto old_page = shell.events.attach_window("main", [&](std::uint64_t id, std::string_view, const Json&) {
    delivered.emplace_back("old", id);
  });
  // A subscription made while the old page's delivery is attached.
  const auto old_id = shell.events.listen("main", "note-capture-hotkey");
  const auto new_page = shell.events.attach_window("main", [&](std::uint64_t id, std::string_view, const Json&) {
    delivered.emplace_back("new", id);
  });
  const auto new_id = shell.events.listen("main", "note-capture-hotkey");
  // The old page's detach arrives after the new page has attached and subscribed. Its generation
  // must match only the old attachment.
  shell.events.detach_window("main", old_page);

  shell.events.emit(events::kNoteCaptureHotkey, nullptr);
  EXPECT_EQ(delivered, (std::vector<std::pair<std::string, std::uint64_t>>{{"new", new_id}}));
  // The old subscription was dropped with its page, so unlistening it finds nothing and returns
  // false.
  EXPECT_FALSE(shell.events.unlisten("main", old_id));

  shell.events.detach_window("main", new_page);
  // After the new page detaches, the event has no delivery left, so the count stays at one.
  shell.events.emit(events::kNoteCaptureHotkey, nullptr);
  EXPECT_EQ(delivered.size(), 1u);
}

}  // namespace
}  // namespace desktop

// The handlers of the 61 commands: one slot per command with its argument
// record. A subsystem attaches its handler by assigning the slot in
// `wired_handlers()` (command_wiring.cpp); an empty slot answers that the
// command is not available yet.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_records.hpp"
#include "error_codes.hpp"
#include "json.hpp"
#include "settings_snapshots.hpp"
#include "value_reader.hpp"

namespace desktop {

class ApplicationState;
class AppHandle;
namespace product_facade {
class ProductOperationFacade;
}

// A handler's answer: the JSON result, or the rejection value (a sentence as
// a JSON string, or a CommandError object).
using HandlerResult = std::expected<Json, Json>;

inline HandlerResult refuse(std::string_view sentence) { return std::unexpected(Json(std::string(sentence))); }
inline HandlerResult refuse(const error_codes::CommandError& error) { return std::unexpected(error.to_json()); }

// The values the shell injects. Each command reads only those its table row
// names; those are never null when its handler runs.
struct Injected {
  ApplicationState* state = nullptr;
  product_facade::ProductOperationFacade* facade = nullptr;
  AppHandle* app = nullptr;
};

template <class Args>
using Handler = std::function<HandlerResult(const Injected&, const Args&)>;

// --- Argument records, one per shape of body arguments --------------------
struct NoArgs {};
struct StartMeetingArgs {
  std::uint64_t retention_days = 0;
  StartAttestation attestation;
  JourneyTiming journey_timing;
};
struct SpeakerAnalysisArgs {
  SpeakerAnalysisRequest request;
};
struct EngineArgs {
  TranscriptionEngine engine = TranscriptionEngine::AppleNative;
};
struct ModelIdArgs {
  std::string model_id;
};
struct LibrarySnapshotArgs {
  std::optional<library_reader::LibraryFilterArgs> filter;
  std::optional<bool> rebuild;
};
struct HandleArgs {
  std::string handle;
};
struct HandleLockTokenArgs {
  std::string handle;
  std::optional<std::string> lock_token;
};
struct SetMeetingTitleArgs {
  std::uint64_t expected_revision = 0;
  std::string meeting_id;  // a plain string: the handler checks it
  std::optional<std::string> title;
};
struct HandleTextArgs {
  std::string handle;
  std::string text;
};
struct HandleActionArgs {
  std::string handle;
  std::string action;
};
struct TextArgs {
  std::string text;
};
struct HandleConfirmedArgs {
  std::string handle;
  bool confirmed = false;
};
struct TrashMeetingArgs {
  std::string meeting_id;  // a plain string: the handler checks it
};
struct QueryArgs {
  std::string query;
};
struct EvidenceArgs {
  std::string handle;
  std::uint64_t locator_ordinal = 0;
};
struct CorrectSpeakerNameArgs {
  Uuid meeting_id;
  std::string source_transcript_sha256;
  std::optional<std::string> source_speaker;
  std::string replacement;
};
struct TranscriptArgs {
  Uuid meeting_id;
  std::string source_transcript_sha256;
};
struct VocabularyAddArgs {
  Uuid meeting_id;
  std::string source_transcript_sha256;
  std::string source_phrase;
  std::string preferred_replacement;
};
struct VocabularyEditArgs {
  Uuid meeting_id;
  std::string source_transcript_sha256;
  Uuid id;
  std::string source_phrase;
  std::string preferred_replacement;
};
struct VocabularySetEnabledArgs {
  Uuid meeting_id;
  std::string source_transcript_sha256;
  Uuid id;
  bool enabled = false;
};
struct VocabularyDeleteArgs {
  Uuid meeting_id;
  std::string source_transcript_sha256;
  Uuid id;
};
struct RetryDecideArgs {
  Uuid meeting_id;
  Uuid operation_id;
  std::string source_transcript_sha256;
  std::string candidate_transcript_sha256;
  std::string decision;
};
struct RestoreWithheldTurnArgs {
  Uuid meeting_id;
  std::string source_transcript_sha256;
  std::uint32_t source_turn_index = 0;
};

struct CommandHandlers {
  // Desktop shell
  Handler<NoArgs> app_snapshot;
  Handler<NoArgs> open_settings_window;
  Handler<NoArgs> retry_startup;
  // Capture and transcription control
  Handler<StartMeetingArgs> start_meeting;
  Handler<NoArgs> pause_meeting;
  Handler<NoArgs> resume_meeting;
  Handler<NoArgs> stop_meeting;
  Handler<NoArgs> dismiss_meeting;
  Handler<SpeakerAnalysisArgs> analyze_speakers;
  Handler<NoArgs> first_run_permissions;
  Handler<NoArgs> first_run_request_microphone;
  Handler<NoArgs> first_run_request_system_audio;
  Handler<NoArgs> get_transcription_engine_settings;
  Handler<EngineArgs> select_transcription_engine;
  Handler<NoArgs> install_voxlet_assets;
  Handler<NoArgs> transcript_model_settings;
  Handler<ModelIdArgs> install_transcript_model;
  Handler<ModelIdArgs> remove_transcript_model;
  Handler<NoArgs> nemotron_model_settings;
  Handler<NoArgs> install_nemotron_model;
  Handler<NoArgs> note_model_settings;
  Handler<ModelIdArgs> install_note_model;
  Handler<ModelIdArgs> remove_note_model;
  // Web user interface
  Handler<NoArgs> dismiss_first_run_sheet;
  // Library and meeting views
  Handler<LibrarySnapshotArgs> library_snapshot;
  Handler<HandleLockTokenArgs> library_open_note;
  Handler<HandleArgs> library_open_transcript;
  Handler<HandleLockTokenArgs> library_open_transcript_file;
  Handler<NoArgs> open_current_transcript_file;
  Handler<HandleLockTokenArgs> library_play_retained_audio;
  Handler<NoArgs> library_stop_retained_audio;
  Handler<NoArgs> library_retained_audio_playback_status;
  Handler<SetMeetingTitleArgs> library_set_meeting_title;
  Handler<HandleTextArgs> library_save_operator_note;
  Handler<HandleLockTokenArgs> library_export_meeting;
  Handler<HandleArgs> lock_meeting;
  Handler<HandleArgs> unlock_meeting;
  Handler<HandleActionArgs> authorize_locked_action;
  Handler<NoArgs> operator_note;
  Handler<NoArgs> meeting_context;
  Handler<TextArgs> save_operator_note;
  Handler<TextArgs> save_meeting_context;
  Handler<HandleConfirmedArgs> preview_delete_meeting;
  Handler<HandleConfirmedArgs> preview_delete_meeting_transcript;
  Handler<HandleArgs> preview_delete_meeting_audio;
  Handler<NoArgs> preview_list_trash;
  Handler<TrashMeetingArgs> restore_meeting_from_trash_command;
  Handler<QueryArgs> preview_library_search;
  Handler<EvidenceArgs> preview_library_open_evidence;
  Handler<HandleArgs> preview_library_open_search_result;
  // Transcript review and corrections
  Handler<CorrectSpeakerNameArgs> correct_speaker_name;
  Handler<TranscriptArgs> local_vocabulary_list;
  Handler<VocabularyAddArgs> local_vocabulary_add;
  Handler<VocabularyEditArgs> local_vocabulary_edit;
  Handler<VocabularySetEnabledArgs> local_vocabulary_set_enabled;
  Handler<VocabularyDeleteArgs> local_vocabulary_delete;
  Handler<TranscriptArgs> transcript_retry_start;
  Handler<TranscriptArgs> transcript_retry_pending;
  Handler<RetryDecideArgs> transcript_retry_decide;
  Handler<RestoreWithheldTurnArgs> restore_withheld_turn;
  Handler<TranscriptArgs> regenerate_note;
};

// Every handler wired in this build; the others stay empty.
CommandHandlers wired_handlers();

// The refusal of a command whose handler is not wired yet.
std::string not_wired_text(std::string_view command);

}  // namespace desktop

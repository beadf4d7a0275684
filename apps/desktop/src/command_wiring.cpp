// The one place where handlers are attached to command names. A subsystem
// that implements a command assigns its slot here.
#include "app_handle.hpp"
#include "app_state.hpp"
#include "command_handlers.hpp"
#include "deletion_commands.hpp"
#include "engine_commands.hpp"
#include "first_run.hpp"
#include "library_commands.hpp"
#include "library_open.hpp"
#include "meeting_export.hpp"
#include "meeting_locks.hpp"
#include "nemotron_model.hpp"
#include "note_models.hpp"
#include "onboarding.hpp"
#include "product_facade.hpp"
#include "recording_commands.hpp"
#include "retry_commands.hpp"
#include "review_commands.hpp"
#include "speaker_analysis.hpp"
#include "speech_assets.hpp"
#include "speech_models.hpp"
#include "startup.hpp"
#include "trash_commands.hpp"
#include "withheld_turn_restoration.hpp"

namespace desktop {
// The refusal sentence that the table's invoker returns when a command's handler slot is empty.
std::string not_wired_text(std::string_view command) {
  return "The command " + std::string(command) + " is not available in this build yet.";
}

// Slots are filled one by one, some directly and some in groups by the wire_* helpers. A slot
// nobody fills stays empty, and its command answers with not_wired_text instead of running.
CommandHandlers wired_handlers() {
  CommandHandlers h;

  // Holds the model lock for the length of the snapshot call. in.state is non-null here because
  // the table's state step refuses the call first when no state is managed.
  h.app_snapshot = [](const Injected& in, const NoArgs&) -> HandlerResult {
    auto model = lock_or_panic(in.state->model);
    return model->snapshot().to_json();
  };
  h.retry_startup = retry_startup_command;
  h.first_run_permissions = first_run_permissions_command;
  h.first_run_request_microphone = first_run_request_microphone_command;
  h.first_run_request_system_audio = first_run_request_system_audio_command;
  h.get_transcription_engine_settings = get_transcription_engine_settings_command;
  h.select_transcription_engine = select_transcription_engine_command;
  h.install_voxlet_assets = install_voxlet_assets_command;
  h.nemotron_model_settings = nemotron_model_settings_command;
  h.install_nemotron_model = install_nemotron_model_command;
  h.analyze_speakers = analyze_speakers_command;
  wire_recording_commands(h);
  wire_review_commands(h);
  wire_retry_commands(h);
  h.preview_list_trash = preview_list_trash_command;
  wire_library_commands(h);
  wire_library_open_commands(h);
  wire_meeting_lock_commands(h);
  h.library_export_meeting = library_export_meeting_command;
  wire_deletion_and_playback_commands(h);
  h.restore_withheld_turn = restore_withheld_turn_command;

  h.transcript_model_settings = transcript_model_settings_command;
  h.install_transcript_model = install_transcript_model_command;
  h.remove_transcript_model = remove_transcript_model_command;
  // Note generation is retired: the settings page still asks, and is told so.
  h.note_model_settings = note_model_settings_command;
  h.install_note_model = install_note_model_command;
  h.remove_note_model = remove_note_model_command;
  // Refuses every call with the fixed retirement sentence, so the transcript arguments the table
  // reads are never used.
  h.regenerate_note = [](const Injected&, const TranscriptArgs&) -> HandlerResult {
    return refuse(product_facade::sentence(product_facade::ProductOperationError::NoteGenerationRetired));
  };

  // Shows the one Settings window, creating it when it does not exist.
  h.open_settings_window = [](const Injected& in, const NoArgs&) -> HandlerResult {
    // A failure to show the window is passed straight back as the refusal; success answers JSON
    // null.
    auto shown = in.app->windows().show_settings_window();
    if (!shown) return refuse(shown.error());
    return Json(nullptr);
  };

  h.dismiss_first_run_sheet = [](const Injected& in, const NoArgs&) -> HandlerResult {
    // Marks onboarding as seen only when a storage root can be obtained. Without one it does
    // nothing, and the call still answers null, so dismissing the sheet never fails.
    if (auto root = preview_storage_clone(*in.state)) onboarding::mark_seen(*root);
    return Json(nullptr);
  };

  return h;
}

}  // namespace desktop

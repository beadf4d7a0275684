/*
 * Holds the two window configurations, the page content security policy and the command access
 * list. The access list is one fixed table of command names, each flagged for the main window, the
 * settings window, both or neither. From it the code derives the allow and deny permission
 * identifiers, the two window capabilities and a grant lookup. Each derived table is built on
 * first use from a function-local static and never freed, so any later call order works.
 * call_allowed answers each call from the grant table, which maps each permission back to the
 * command it names.
 */
#include "context.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace desktop::context {
namespace {

constexpr WindowConfig kMain{"main", "index.html", "Murlo", true, 1080, 900, 900, 600, true};
constexpr WindowConfig kSettings{"settings", "settings.html", "Murlo Settings", false, 720, 720, 560, 480, false};

constexpr bool Y = true;
constexpr bool N = false;

// Rows are name, main-window flag and settings-window flag. A row with neither flag still gets
// allow and deny permission identifiers, but no capability lists it, so call_allowed rejects it in
// every window.
constexpr std::array<CommandGrant, 82> kCommands{{
    {"analyze_speakers", Y, N},
    {"app_snapshot", Y, N},
    {"authorize_locked_action", Y, N},
    {"corpus_embed_pending", N, N},
    {"corpus_search", N, N},
    {"correct_speaker_name", Y, N},
    {"dismiss_first_run_sheet", Y, N},
    {"dismiss_meeting", Y, N},
    {"first_run_permissions", Y, Y},
    {"first_run_request_microphone", Y, Y},
    {"first_run_request_system_audio", Y, Y},
    {"get_desktop_layout", N, N},
    {"get_transcription_engine_settings", Y, Y},
    {"install_nemotron_model", N, Y},
    {"install_note_model", N, Y},
    {"install_transcript_model", Y, Y},
    {"install_voxlet_assets", Y, Y},
    {"library_assign_meeting_folder", N, N},
    {"library_create_folder", N, N},
    {"library_delete_folder", N, N},
    {"library_export_meeting", Y, N},
    {"library_open_note", Y, N},
    {"library_open_transcript", Y, N},
    {"library_open_transcript_file", Y, N},
    {"library_play_retained_audio", Y, N},
    {"library_rename_folder", N, N},
    {"library_retained_audio_playback_status", Y, N},
    {"library_save_operator_note", Y, N},
    {"library_set_meeting_title", Y, N},
    {"library_snapshot", Y, N},
    {"library_stop_retained_audio", Y, N},
    {"local_vocabulary_add", Y, N},
    {"local_vocabulary_delete", Y, N},
    {"local_vocabulary_edit", Y, N},
    {"local_vocabulary_list", Y, N},
    {"local_vocabulary_set_enabled", Y, N},
    {"lock_meeting", Y, N},
    {"meeting_context", Y, N},
    {"nemotron_model_settings", N, Y},
    {"note_model_settings", N, Y},
    {"open_current_transcript_file", Y, N},
    {"open_settings_window", Y, N},
    {"operator_note", Y, N},
    {"pause_meeting", Y, N},
    {"preview_delete_meeting", Y, N},
    {"preview_delete_meeting_audio", Y, N},
    {"preview_delete_meeting_transcript", Y, N},
    {"preview_enrollment_build_profile", N, N},
    {"preview_enrollment_operating_points", N, N},
    {"preview_enrollment_start_sitting", N, N},
    {"preview_enrollment_stop_sitting", N, N},
    {"preview_enrollment_surface", N, N},
    {"preview_library_open_evidence", Y, N},
    {"preview_library_open_note", N, N},
    {"preview_library_open_search_result", Y, N},
    {"preview_library_open_transcript", N, N},
    {"preview_library_search", Y, N},
    {"preview_library_snapshot", N, N},
    {"preview_list_trash", Y, N},
    {"preview_profile_preserve_legacy", N, N},
    {"preview_profile_reset", N, N},
    {"preview_profile_snapshot", N, N},
    {"preview_retention_overview", N, N},
    {"refresh_current_transcript", N, N},
    {"regenerate_note", Y, N},
    {"remove_note_model", N, Y},
    {"remove_transcript_model", N, Y},
    {"restore_meeting_from_trash_command", Y, N},
    {"restore_withheld_turn", Y, N},
    {"resume_meeting", Y, N},
    {"retry_startup", Y, N},
    {"save_meeting_context", Y, N},
    {"save_operator_note", Y, N},
    {"select_transcription_engine", Y, Y},
    {"set_desktop_layout", N, N},
    {"start_meeting", Y, N},
    {"stop_meeting", Y, N},
    {"transcript_model_settings", N, Y},
    {"transcript_retry_decide", Y, N},
    {"transcript_retry_pending", Y, N},
    {"transcript_retry_start", Y, N},
    {"unlock_meeting", Y, N},
}};

// Turns "first_run_permissions" into "first-run-permissions", the form used inside permission
// identifiers.
std::string hyphenated(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The permissions the application defines: identifier -> the commands it
// allows (deny permissions allow nothing; no capability grants them).
struct Permission {
  // The command name this permission refers to, viewing a kCommands literal.
  std::string_view command;
  // True for an allow-* identifier, false for a deny-* one.
  bool allows;
};

// Maps "allow-x-y" and "deny-x-y" to command "x_y", so a permission string can be traced back to
// its command. emplace keeps the first entry if two identifiers ever coincide.
const std::unordered_map<std::string, Permission>& permission_table() {
  static const auto* table = [] {
    auto* out = new std::unordered_map<std::string, Permission>();
    for (const auto& command : kCommands) {
      out->emplace(allow_permission(command.name), Permission{command.name, true});
      out->emplace(deny_permission(command.name), Permission{command.name, false});
    }
    return out;
  }();
  return *table;
}

// Grant table built from the capabilities as the build would: name -> the
// window labels of every capability that grants it (one entry per capability).
const std::unordered_map<std::string, std::vector<std::string_view>>& grant_table() {
  // Each permission of each capability is resolved. Allow ids become their command name, for
  // example "allow-app-snapshot" becomes "app_snapshot". Deny ids are skipped, and other strings
  // such as the event permissions are kept as they are. A command flagged for both windows ends up
  // with both window labels in its list.
  static const auto* table = [] {
    auto* out = new std::unordered_map<std::string, std::vector<std::string_view>>();
    for (const auto& capability : capabilities()) {
      for (const auto& permission : capability.permissions) {
        std::string name = permission;
        if (const auto it = permission_table().find(permission); it != permission_table().end()) {
          if (!it->second.allows) continue;
          name = std::string(it->second.command);
        }
        (*out)[name].push_back(capability.window);
      }
    }
    return out;
  }();
  return *table;
}

}  // namespace

const WindowConfig& main_window() { return kMain; }
const WindowConfig& settings_window() { return kSettings; }

// Every source is limited to the page's own origin, except that connections may also go to the IPC
// scheme and the given origin. Objects, base URIs, framing and form posts are blocked outright.
std::string content_security_policy(std::string_view ipc_origin) {
  std::string out;
  out += "default-src 'self'; ";
  out += "script-src 'self'; ";
  out += "style-src 'self'; ";
  out += "img-src 'self' data:; ";
  out += "connect-src ";
  out += kIpcScheme;
  out += ' ';
  out += ipc_origin;
  out += "; ";
  out += "font-src 'self'; ";
  out += "object-src 'none'; ";
  out += "base-uri 'none'; ";
  out += "frame-ancestors 'none'; ";
  out += "form-action 'none'";
  return out;
}

std::span<const CommandGrant> commands() { return kCommands; }

std::string allow_permission(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission(std::string_view command) { return "deny-" + hyphenated(command); }

const std::vector<Capability>& capabilities() {
  static const auto* list = [] {
    // Each capability collects allow ids for its flagged commands in kCommands order. Only the
    // main window also gets the event listen, unlisten and start-dragging permissions.
    Capability main{"main-window", kMainWindow, {}};
    Capability settings{"settings-window", kSettingsWindow, {}};
    for (const auto& command : kCommands) {
      if (command.main) main.permissions.push_back(allow_permission(command.name));
      if (command.settings) settings.permissions.push_back(allow_permission(command.name));
    }
    for (std::string_view op : {kEventListen, kEventUnlisten, kStartDragging}) {
      main.permissions.emplace_back(op);
    }
    return new std::vector<Capability>{std::move(main), std::move(settings)};
  }();
  return *list;
}

bool call_allowed(std::string_view name, std::string_view window_label, bool page_is_embedded) {
  // A page that is not embedded is rejected before any lookup, whatever the command or window.
  if (!page_is_embedded) return false;
  const auto& table = grant_table();
  const auto it = table.find(std::string(name));
  if (it == table.end()) return false;
  // The window label must appear in the command's list; for example install_nemotron_model is
  // flagged only for settings, so a call from the main window returns false.
  return std::find(it->second.begin(), it->second.end(), window_label) != it->second.end();
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// Counts distinct granted names, which include the raw event and dragging permission strings as
// well as command names.
std::size_t grant_table_size() { return grant_table().size(); }

}  // namespace desktop::context

/*
 * Holds the fixed table of refusal codes the desktop layer shares with the pages, and builds
 * structured refusals from it. Every coded `CommandError` points its code at a table entry's own
 * string, so a refusal never refers to caller memory, and equality compares code text and message.
 * `find` is the single lookup that `coded` and `registered` share. The `error_text` overloads turn
 * error values from other layers into display text without changing it.
 */
#include "error_codes.hpp"

#include <array>

namespace desktop {
namespace error_codes {
namespace {

using enum RecoveryClass;

// The 26 codes are all distinct, so `find` has one answer for each. One code is `ViewStale`, three
// are `LibraryUnavailable` and the other 22 are `SelectedMeeting`; the array size must change with
// the entry count.
constexpr std::array<RegistryEntry, 26> kRegistry{{
    {"view-stale", ViewStale, "That view is no longer current. Reopen it and try again."},
    {"library-unavailable", LibraryUnavailable,
     "The local library is unavailable. Reopen the app and try again."},
    {"preview-library-unavailable", LibraryUnavailable,
     "The local Preview library is unavailable. Reopen the app and try again."},
    {"meeting-library-unavailable", LibraryUnavailable,
     "The local meeting library is unavailable. Reopen the app and try again."},
    {"transcript-unavailable", SelectedMeeting,
     "The local transcript is unavailable. Reopen the meeting and try again."},
    {"transcript-changed", SelectedMeeting, "That transcript changed. Reopen the meeting and try again."},
    {"vocabulary-check-unsafe", SelectedMeeting,
     "Murlo could not safely check this transcript against local vocabulary. Nothing changed. Reopen the "
     "meeting and try again."},
    {"vocabulary-read-failed", SelectedMeeting,
     "Your saved vocabulary could not be read. Nothing changed. Reopen the meeting and try again."},
    {"vocabulary-unavailable", SelectedMeeting, "Vocabulary is unavailable. Reopen the meeting and try again."},
    {"meeting-action-in-use", SelectedMeeting,
     "Another action is using this meeting. Reopen it and try again."},
    {"transcript-changed-retry", SelectedMeeting, "The transcript changed. Reopen the meeting and try again."},
    {"speaker-correction-unavailable", SelectedMeeting,
     "Speaker correction is unavailable. Reopen the meeting and try again."},
    {"speaker-group-unavailable", SelectedMeeting,
     "That speaker group is no longer available. Reopen the meeting and try again."},
    {"retry-quality-evidence-changed", SelectedMeeting,
     "Recording-quality evidence changed while opening this retry. Reopen the meeting and try again."},
    {"retry-device-evidence-changed", SelectedMeeting,
     "Recording-device evidence changed while opening this retry. Reopen the meeting and try again."},
    {"retry-pause-evidence-changed", SelectedMeeting,
     "Pause evidence changed while opening this retry. Reopen the meeting and try again."},
    {"retry-candidate-changed", SelectedMeeting, "The retry candidate changed. Reopen the meeting and try again."},
    {"retained-audio-unavailable", SelectedMeeting, "Retained audio is unavailable. Reopen Library and try again."},
    {"recording-deletion-unavailable", SelectedMeeting,
     "Recording deletion is unavailable. Reopen Library and try again."},
    {"audio-retention-unavailable", SelectedMeeting,
     "Audio retention details are unavailable. Reopen Library and try again."},
    {"meeting-changed-unavailable", SelectedMeeting,
     "This meeting changed or is no longer available. Reopen it and try again."},
    {"meeting-action-in-progress", SelectedMeeting,
     "Another action for this meeting is in progress. Reopen Library and try again."},
    {"recording-deletion-failed", SelectedMeeting,
     "Recording deletion could not complete. Reopen Library and try again."},
    {"transcript-deletion-unavailable", SelectedMeeting,
     "Transcript deletion is unavailable. Reopen Library and try again."},
    {"transcript-deletion-failed", SelectedMeeting,
     "Transcript deletion could not complete. Reopen Library and try again."},
    {"meeting-deletion-unavailable", SelectedMeeting,
     "Meeting deletion is unavailable. Reopen Library and try again."},
}};

}  // namespace

// A view of the static table: it stays valid for the whole program, and entries come in table
// order.
std::span<const RegistryEntry> registry() { return kRegistry; }

// Linear scan that compares contents, not addresses, so any buffer holding the same text matches.
// It returns a pointer into the static table, or null for an unknown or empty code.
const RegistryEntry* find(std::string_view code) {
  for (const auto& entry : kRegistry) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// A codeless refusal whose message owns a copy of `text`.
CommandError CommandError::from(std::string_view text) { return CommandError{std::nullopt, std::string(text)}; }

// When `code` is not registered, the refusal carries no code (JSON null) but keeps the message.
// For example, `coded("nope", "x")` gives `{null, "x"}`. The registry sentence is never looked at
// here; `message` is used exactly as passed.
CommandError CommandError::coded(std::string_view code, std::string_view message) {
  // Keep the code as the registry's own constant, never as the caller's buffer.
  const RegistryEntry* entry = find(code);
  return CommandError{entry ? std::optional<std::string_view>(entry->code) : std::nullopt,
                      std::string(message)};
}

// An unknown code does not fail. It becomes a codeless refusal whose message is the code text
// itself, so `registered("nope")` gives `{null, "nope"}`.
CommandError CommandError::registered(std::string_view code) {
  const RegistryEntry* entry = find(code);
  if (entry == nullptr) return from(code);
  // Both fields come from the table; the message is copied into an owned string.
  return CommandError{entry->code, std::string(entry->message)};
}

// Always writes both keys; an absent code is written as JSON null rather than left out.
session_core::json::Json CommandError::to_json() const {
  session_core::json::Json out = session_core::json::Json::object();
  out["code"] = code ? session_core::json::Json(std::string(*code)) : session_core::json::Json(nullptr);
  out["message"] = message;
  return out;
}

}  // namespace error_codes

// Each overload returns the error's own message, or the display function of the layer that owns
// the type.
std::string error_text(const std::error_code& error) { return error.message(); }
std::string error_text(const session_core::json::JsonError& error) { return error.message; }
std::string error_text(const session_core::storage::StorageError& error) {
  return session_core::storage::display(error);
}
std::string error_text(const session_core::storage::IoError& error) { return session_core::storage::display(error); }
std::string error_text(const session_core::meeting::MeetingError& error) {
  return session_core::meeting::display(error);
}
std::string error_text(const session_core::runtime::RuntimeError& error) {
  return session_core::runtime::display(error);
}
std::string error_text(const session_core::model_store::ModelStoreError& error) {
  return session_core::model_store::display(error);
}

}  // namespace desktop

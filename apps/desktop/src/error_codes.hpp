// Structured command refusals and the registry of codes the desktop layer
// shares with the pages. A code is part of the contract with the pages (they
// pick their recovery action from it); its sentence is only shown.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "json.hpp"
#include "meeting_error.hpp"
#include "model_store.hpp"
#include "runtime.hpp"
#include "storage.hpp"

namespace desktop {
namespace error_codes {

// How the pages recover from a code.
enum class RecoveryClass { ViewStale, LibraryUnavailable, SelectedMeeting };

struct RegistryEntry {
  std::string_view code;
  RecoveryClass recovery;
  std::string_view message;
};

// The 26 codes, each with its one sentence.
std::span<const RegistryEntry> registry();
// The entry of a code, or null when the registry has no such code.
const RegistryEntry* find(std::string_view code);

// A structured refusal: {"code": <registry code or null>, "message": ...}.
struct CommandError {
  std::optional<std::string_view> code;  // always a registry code when present
  std::string message;

  // No code; the sentence as given.
  static CommandError from(std::string_view text);
  // A registry code with the sentence the caller passes (its registry sentence).
  static CommandError coded(std::string_view code, std::string_view message);
  // A registry code with its registry sentence; the code must be registered.
  static CommandError registered(std::string_view code);

  session_core::json::Json to_json() const;
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

}  // namespace error_codes

// The display text of an error value, unchanged. Overloads for the error types
// the desktop layer turns into messages; owners of further error types add
// theirs next to the type.
std::string error_text(const std::error_code& error);
std::string error_text(const session_core::json::JsonError& error);
std::string error_text(const session_core::storage::StorageError& error);
std::string error_text(const session_core::storage::IoError& error);
std::string error_text(const session_core::meeting::MeetingError& error);
std::string error_text(const session_core::runtime::RuntimeError& error);
std::string error_text(const session_core::model_store::ModelStoreError& error);
inline std::string error_text(std::string_view text) { return std::string(text); }

}  // namespace desktop

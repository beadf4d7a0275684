// The transcript review commands that change a meeting's side data without
// touching its transcript: naming a speaker group (`correct_speaker_name`) and
// the five commands of the local vocabulary sheet.
//
// All six run on the main thread under the command lock, refuse while a setup
// or meeting recording runs, hold the meeting's storage lease for their whole
// run, and act only on the transcript the page says it shows: the page sends
// the digest it was given, and a different current transcript is refused
// before anything else is read. Every refusal changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "command_handlers.hpp"
#include "error_codes.hpp"
#include "json.hpp"
#include "local_vocabulary.hpp"
#include "transcript_document.hpp"

namespace desktop {

class ApplicationState;

// --- Speaker names ----------------------------------------------------------

struct SpeakerCorrectionResponse {
  std::string operation_id;
  std::uint64_t applied_turn_count = 0;
  std::string message;

  // {operationId, appliedTurnCount, message}
  Json to_json() const;
};

// "Speaker name updated for N transcript turn(s). The retained transcript was not changed."
std::string speaker_correction_message(std::uint64_t count);

std::expected<SpeakerCorrectionResponse, error_codes::CommandError> correct_speaker_name_for(
    ApplicationState& state, const CorrectSpeakerNameArgs& args);

// Drops the cached library reader so that the next library snapshot builds a
// new one and the handles the old one gave out go stale. True when the
// reader slot's lock is poisoned (nothing dropped).
bool drop_cached_library_reader(ApplicationState& state);

// --- Local vocabulary -------------------------------------------------------

struct LocalVocabularyEntryResponse {
  std::string id;
  std::string source_phrase;
  std::string preferred_replacement;
  bool enabled = false;
  std::uint64_t applied_turn_count = 0;
};

struct LocalVocabularySheetResponse {
  std::vector<LocalVocabularyEntryResponse> entries;

  // {"entries": [{id, sourcePhrase, preferredReplacement, enabled, appliedTurnCount}, ...]}
  Json to_json() const;
};

// The sheet of `entries` (in their order) over `turns`: each entry with the
// number of replacements it makes in the turns that are not withheld (0 when
// disabled). Fails as the store's projection fails (a turn or its projected
// text over 1 MiB).
session_core::local_vocabulary::VocabularyResult<LocalVocabularySheetResponse> local_vocabulary_sheet_response(
    const std::vector<session_core::local_vocabulary::LocalVocabularyEntry>& entries,
    const std::vector<TranscriptTurn>& turns);

// The refusal the pages see for a failure of the vocabulary store.
error_codes::CommandError local_vocabulary_error(const session_core::local_vocabulary::LocalVocabularyError& error);

// The change one vocabulary command makes (none for the list).
struct VocabularyChange {
  enum class Kind { None, Add, Edit, SetEnabled, Delete };
  Kind kind = Kind::None;
  std::string id;
  std::string source_phrase;
  std::string preferred_replacement;
  bool enabled = false;
};

std::expected<LocalVocabularySheetResponse, error_codes::CommandError> local_vocabulary_command(
    ApplicationState& state, const Uuid& meeting_id, const std::string& source_transcript_sha256,
    const VocabularyChange& change);

// Attaches `correct_speaker_name` and the five `local_vocabulary_*` commands.
void wire_review_commands(CommandHandlers& handlers);

}  // namespace desktop

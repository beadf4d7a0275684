// Opening what the library snapshot lists, beyond the note view: a meeting's
// transcript (in the window, or its file in the default application), the
// exact text a note claim cites, exact search across meetings and opening one
// result. Each view spends or voids handles of the reader (library_reader.hpp)
// and answers a refusal as an ordinary reply with a state word and a sentence.
//
// The views run under the reader mutex after the library sequence lock, like
// every reader operation. Nothing that shows a file outside the application
// runs under them: the file views only verify and name the file, and the
// commands start the opener after both locks are released.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "command_handlers.hpp"
#include "error_codes.hpp"
#include "json.hpp"
#include "library_reader.hpp"
#include "meeting.hpp"
#include "transcript_projection.hpp"

namespace desktop {

class ApplicationState;

inline constexpr std::string_view kSearchProbeLog = "search-probe-log.jsonl";
inline constexpr std::string_view kTranscriptChangedCode = "transcript-changed";
inline constexpr std::string_view kTranscriptChangedMessage = "That transcript changed. Reopen the meeting and try again.";
inline constexpr std::string_view kCouldNotOpenTranscript = "Murlo could not open this transcript file.";

namespace library_reader {

// The reader's answer to a transcript handle: granted exactly when both the
// meeting id and the transcript are present.
struct LibraryTranscriptAccess {
  std::string message;
  std::optional<std::string> meeting_id;
  std::optional<session_core::meeting::ArtifactRef> transcript;
  std::string state;
  std::optional<std::string> code;

  bool granted() const { return meeting_id.has_value() && transcript.has_value(); }
  error_codes::CommandError to_error() const;
};

struct LibraryEvidenceResponse {
  std::string state;  // evidence, stale, unavailable
  std::optional<std::string> transcript_handle;
  std::optional<std::string> meeting_id;
  std::optional<std::uint32_t> source_turn_index;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  std::optional<std::string> text;
  std::string message;
  static LibraryEvidenceResponse stale();
  static LibraryEvidenceResponse unavailable();
  Json to_json() const;
};

struct LibrarySearchResult {
  std::string handle;
  std::string kind;  // claim, transcript, withheld, meeting
  std::string meeting_id;
  std::optional<std::string> text;
  std::optional<std::uint32_t> source_turn_index;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  std::optional<std::uint64_t> claim_ordinal;
  bool transcript_available = false;
  Json to_json() const;
};

struct LibrarySearchResponse {
  std::string state;  // results, results-incomplete, no-results, incomplete, invalid, stale, unavailable, probe-disabled
  std::vector<LibrarySearchResult> results;
  std::uint64_t total_matches = 0;
  std::uint64_t unavailable_count = 0;
  std::string message;
  Json to_json() const;
};
LibrarySearchResponse stale_search();
LibrarySearchResponse unavailable_search();

struct LibrarySearchOpenResponse {
  std::string state;  // transcript, withheld, meeting, metadata-only, stale, unavailable, probe-disabled
  std::optional<std::string> transcript_handle;
  std::optional<std::string> meeting_id;
  std::optional<std::uint32_t> source_turn_index;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  std::string message;
  Json to_json() const;
};
LibrarySearchOpenResponse stale_search_open();

// The in-app transcript view of a granted handle.
struct BoundTranscript {
  std::string meeting_id;
  std::string transcript_sha256;
  std::expected<LibraryTranscriptResult, std::string> loaded;
};
std::expected<BoundTranscript, LibraryTranscriptAccess> open_transcript_bound(LibraryReader& reader,
                                                                              const std::string& handle,
                                                                              const ActiveIds& active);

// The file view of a granted handle: the meeting and its verified transcript
// file, for the caller to open once it has released the library locks. A
// locked meeting passes only when `authorized` (the meeting of a spent
// "export" token) names it.
struct VerifiedTranscriptFile {
  std::string meeting_id;
  std::filesystem::path path;
};
std::expected<VerifiedTranscriptFile, error_codes::CommandError> open_transcript_file_bound(
    LibraryReader& reader, const std::string& handle, const ActiveIds& active,
    const std::optional<std::string>& authorized);

LibraryEvidenceResponse open_evidence(LibraryReader& reader, const std::string& handle, std::uint64_t locator_ordinal,
                                      const ActiveIds& active);
// With `claims` LeftOut no claim result is offered, and claims take none of
// the 100 places; `totalMatches` and the state still count them, so a search
// that found only claims answers "results" with no result left.
LibrarySearchResponse search(
    LibraryReader& reader, std::string_view query, const ActiveIds& active,
    session_core::library_read::LibraryProjection::SearchClaims claims =
        session_core::library_read::LibraryProjection::SearchClaims::Kept);
LibrarySearchOpenResponse open_search_result(LibraryReader& reader, const std::string& handle,
                                             const ActiveIds& active);

}  // namespace library_reader

// The meeting's current transcript file, checked against `expected` (the
// record before and after reading, and the bytes' digest): its absolute path,
// or "transcript-changed" when anything no longer matches, or the failure's
// own text.
std::expected<std::filesystem::path, error_codes::CommandError> verified_transcript_file(
    const std::filesystem::path& storage_root, std::string_view meeting_id,
    const session_core::meeting::ArtifactRef& expected);

namespace search_probe {
// Appends {"ts_epoch_ms":…,"event":…} and a line feed to the usage log. Never fails.
void record(const std::filesystem::path& storage_root, std::string_view event,
            const session_core::clock::Clock& clock = session_core::clock::system_clock());
}  // namespace search_probe

HandlerResult library_open_transcript_command(const Injected& in, const HandleArgs& args);
HandlerResult library_open_transcript_file_command(const Injected& in, const HandleLockTokenArgs& args);
HandlerResult open_current_transcript_file_command(const Injected& in, const NoArgs& args);
HandlerResult preview_library_search_command(const Injected& in, const QueryArgs& args);
HandlerResult preview_library_open_search_result_command(const Injected& in, const HandleArgs& args);
HandlerResult preview_library_open_evidence_command(const Injected& in, const EvidenceArgs& args);

// Attaches the commands above.
void wire_library_open_commands(CommandHandlers& h);

}  // namespace desktop

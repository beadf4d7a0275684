// The read side of stored transcript revisions.
//
// A meeting's transcript revision `transcript/<sha256>.json` is either a base
// "capture-transcript/1" written by the transcription worker, or a
// "transcript-view/1" (operations::TranscriptView) that restores withheld base
// turns and names its base and its parent by digest. A chain is a view, its
// parent, that parent's parent and so on down to the base.
//
// The walk proves every revision against its digest, reads each at most once,
// and is bounded: at most 20000 views, at most 4 MiB of view documents in all,
// 16 MiB per file, a base of at most 20000 turns of at most 100000 bytes of
// text. It only reads; nothing is written, created or removed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "meeting.hpp"
#include "meeting_coordination.hpp"
#include "operation_store.hpp"
#include "transcript_restoration.hpp"

namespace session_core::transcript_restoration {

enum class TranscriptArtifactError : std::uint8_t {
  Missing,
  UnsafeOrChanged,
  ContractMalformed,
  ChainCyclic,
  ChainTooDeep,
  RestoresUnwithheldTurn,
  NotOneTurnSuccessor,
};
// "transcript artifact is missing", ... (fixed, lower case, no final period).
std::string_view display(TranscriptArtifactError error);

// The error of a withheld-turn restoration (transcript_restoration_coordinator.hpp),
// declared here because the canonical helpers below already answer with it.
// It has no display text of its own: the desktop layer turns it into a
// sentence; `describe` names it for diagnostics and test output.
namespace restoration_error {
struct Lease {
  meeting_coordination::MeetingCoordinationError error;
};
struct Meeting {
  meeting::MeetingError error;
};
struct Store {
  operation_store::OperationStoreError error;
};
struct Contract {
  std::string message;
};
struct Worker {
  bool worker_reported_failure = false;
};
struct Artifact {
  TranscriptArtifactError error;
};
struct StateConflict {
  std::string message;
};
struct Interrupted {
  std::uint8_t phase = 0;
};
struct MeetingPath {};
}  // namespace restoration_error

using TranscriptRestorationError =
    std::variant<restoration_error::Lease, restoration_error::Meeting, restoration_error::Store,
                 restoration_error::Contract, restoration_error::Worker, restoration_error::Artifact,
                 restoration_error::StateConflict, restoration_error::Interrupted, restoration_error::MeetingPath>;

// "StateConflict: meeting current transcript changed", "Interrupted(3)", ...
std::string describe(const TranscriptRestorationError& error);

inline constexpr std::string_view kContractNotSerializable = "contract cannot be serialized";

// The exact bytes meeting.json holds for `record` (pretty JSON, two-space
// indentation, no final line break); StateConflict "contract cannot be
// serialized" when the record cannot be written.
std::expected<std::string, TranscriptRestorationError> canonical_bytes(const meeting::MeetingRecord& record);
// SHA-256 (lower-case hexadecimal) of a stored restoration record's canonical
// bytes, failing as canonical_bytes does.
std::expected<std::string, TranscriptRestorationError> digest_canonical(
    const operations::TranscriptRestorationRequest& request);
std::expected<std::string, TranscriptRestorationError> digest_canonical(
    const operations::TranscriptRestorationResult& result);

inline constexpr std::size_t kMaxChainViews = 20000;
inline constexpr std::uint64_t kMaxChainViewBytes = 4194304;
inline constexpr std::size_t kMaxBaseTurns = 20000;
inline constexpr std::size_t kMaxBaseTurnTextBytes = 100000;
inline constexpr std::uint64_t kMaxRevisionBytes = 16777216;

struct InspectedTranscriptRevision {
  std::string transcript_sha256;       // the asked-for revision
  std::string base_transcript_sha256;  // equals transcript_sha256 for a base
  std::vector<std::uint32_t> restored_source_turn_indices;  // strictly ascending; empty for a base
  std::optional<operations::TranscriptView> tip_view;      // the revision's own view
  std::set<std::uint32_t> withheld_turn_indices;           // base turns whose "gated" is true
};

struct ResolvedStoredTranscript {
  InspectedTranscriptRevision revision;
  std::string base_transcript_bytes;  // exactly as read
};

// Fetches the bytes of one revision by digest (the walk hashes them itself).
using TranscriptRevisionReader =
    std::function<std::expected<std::string, TranscriptArtifactError>(std::string_view digest)>;

// Reads `transcript/<digest>.json` of the meeting directory as a private file
// of at most 16 MiB whose bytes hash to the digest. Missing when the file is
// not there; UnsafeOrChanged for anything that cannot be trusted.
std::expected<std::string, TranscriptArtifactError> read_revision(const std::filesystem::path& meeting_dir,
                                                                  std::string_view digest);

// The walk from `digest` down to its base and back up, checking every view.
std::expected<ResolvedStoredTranscript, TranscriptArtifactError> inspect_revision_chain(
    const TranscriptRevisionReader& reader, const operations::Uuid& meeting_id, std::string_view digest);

// The walk with the caller's reader.
std::expected<ResolvedStoredTranscript, TranscriptArtifactError> resolve_stored_transcript_with(
    const TranscriptRevisionReader& reader, const operations::Uuid& meeting_id, std::string_view digest);

// The walk over the meeting directory, where the caller already holds the
// asked-for revision's bytes: those are used once instead of a second read
// (and still hashed), every other revision comes from read_revision.
std::expected<ResolvedStoredTranscript, TranscriptArtifactError> resolve_stored_transcript_primed(
    const std::filesystem::path& meeting_dir, const operations::Uuid& meeting_id, std::string_view digest,
    std::string primed_bytes);

// What the restoration coordinator asks of stored revisions.
class TranscriptArtifactInspector {
 public:
  virtual ~TranscriptArtifactInspector() = default;
  virtual std::expected<InspectedTranscriptRevision, TranscriptArtifactError> inspect_revision(
      const std::filesystem::path& meeting_dir, const operations::Uuid& meeting_id,
      std::string_view digest) const = 0;
};

// The walk over the meeting directory through read_revision, without the base bytes.
class StoredTranscriptArtifactInspector final : public TranscriptArtifactInspector {
 public:
  std::expected<InspectedTranscriptRevision, TranscriptArtifactError> inspect_revision(
      const std::filesystem::path& meeting_dir, const operations::Uuid& meeting_id,
      std::string_view digest) const override;
};

}  // namespace session_core::transcript_restoration

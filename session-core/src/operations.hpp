// Product operation contracts: the versioned records a meeting-changing
// operation leaves in the operation store, and their pure validators.
//
// Every record here has one canonical byte form, the only form the store keeps
// and accepts: pretty JSON with two-space indentation, keys in declared order,
// optional keys left out as each record says, strings escaped only where JSON
// requires it (quotation mark, backslash, U+0000-U+001F; the solidus, U+007F
// and everything else as UTF-8), and no line break after the final brace.
// The digest of a record is the SHA-256 of those bytes.
//
// Validators return nothing or the fixed message of the first rule that fails.
// Readers refuse unknown, repeated and missing keys (each record says which
// keys may be missing), values of the wrong JSON type and enumeration strings
// outside their list.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "meeting.hpp"
#include "vocabulary_range.hpp"

namespace session_core::operations {

// An operation or meeting id, written as lower-case hyphenated text.
using Uuid = std::array<std::uint8_t, 16>;
std::string uuid_text(const Uuid& id);

// A validator's fixed message.
using Check = std::expected<void, std::string>;

// ---------------------------------------------------------------------------
// Vocabulary

enum class ProductOperationKind { RestoreWithheldTurn, GenerateNote, TranscriptRetry };
enum class ProductOperationOutcome { TranscriptRestored, NoteAccepted, NoteRejected };
enum class NoteGenerationStatus { Accepted, Rejected };
enum class NoteGenerationFailureCode { NoteRejected, ModelUnavailable, OperationInterrupted };
enum class NoteGenerationRequestSchema { V1, V2 };  // "note-generation-request/1", "/2"
enum class NoteGenerationResultSchema { V1 };       // "note-generation-result/1"

std::string_view stored_name(ProductOperationKind value);
std::string_view stored_name(ProductOperationOutcome value);
std::string_view stored_name(NoteGenerationStatus value);
std::string_view stored_name(NoteGenerationFailureCode value);
std::string_view stored_name(NoteGenerationRequestSchema value);

// 64 characters of 0-9 and a-f.
bool is_digest(std::string_view text);

// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string digest_bytes(std::string_view bytes);

// The note revision rule: both files named by their digests under "notes",
// and a lower-case source digest ("note revision is invalid").
Check validate_note(const meeting::NoteRevisionRef& note);

// ---------------------------------------------------------------------------
// Note-generation contracts

struct SpeakerLabelOverride {
  std::optional<std::string> source_speaker;  // null, "Me" or "Them"
  std::string replacement;
  friend bool operator==(const SpeakerLabelOverride&, const SpeakerLabelOverride&) = default;
};

// At most 3, groups unique in the order null, "Me", "Them", replacements of 1
// to 80 bytes, trimmed, without control characters.
Check validate_speaker_label_overrides(const std::vector<SpeakerLabelOverride>& overrides);

struct NoteGenerationRequest {
  NoteGenerationRequestSchema schema = NoteGenerationRequestSchema::V2;
  Uuid operation_id{};
  Uuid meeting_id{};
  std::uint64_t requested_at_epoch_seconds = 0;
  std::string source_transcript_sha256;
  std::vector<SpeakerLabelOverride> speaker_label_overrides;                  // written when not empty
  std::vector<local_vocabulary::VocabularyRangeReplacement> vocabulary_replacements;  // likewise
  std::optional<meeting::NoteRevisionRef> prior_note;                          // written when present
  std::optional<std::string> pre_meeting_context;                              // written when present

  Check validate() const;
  friend bool operator==(const NoteGenerationRequest&, const NoteGenerationRequest&) = default;
};

struct NoteGenerationResult {
  NoteGenerationResultSchema schema = NoteGenerationResultSchema::V1;
  Uuid operation_id{};
  Uuid meeting_id{};
  std::string source_transcript_sha256;
  NoteGenerationStatus status = NoteGenerationStatus::Rejected;
  std::optional<meeting::NoteRevisionRef> note;
  std::optional<NoteGenerationFailureCode> failure_code;

  Check validate() const;
  friend bool operator==(const NoteGenerationResult&, const NoteGenerationResult&) = default;
};

// The arguments of the transcript retry commands.
struct TranscriptRetryUiArgs {
  Uuid meeting_id{};
  std::string source_transcript_sha256;
  Check validate() const;
};

// ---------------------------------------------------------------------------
// The terminal commit "meeting-operation-commit/1"

struct MeetingOperationCommit {
  Uuid operation_id{};
  Uuid meeting_id{};
  ProductOperationKind kind = ProductOperationKind::RestoreWithheldTurn;
  ProductOperationOutcome outcome = ProductOperationOutcome::TranscriptRestored;
  std::string request_sha256;
  std::string result_sha256;
  std::string committed_meeting_sha256;
  std::uint64_t committed_at_epoch_seconds = 0;
  meeting::MeetingLifecycle lifecycle = meeting::MeetingLifecycle::TranscriptReady;
  std::string current_transcript_sha256;
  std::optional<meeting::NoteRevisionRef> current_note;

  // Digests, time, note binding, then the table of valid kind, outcome,
  // lifecycle and note combinations.
  Check validate() const;
  friend bool operator==(const MeetingOperationCommit&, const MeetingOperationCommit&) = default;
};

// Binds a commit to the meeting record it committed and to the exact bytes of
// that meeting.json (read back from storage by the caller).
Check validate_commit_meeting(const MeetingOperationCommit& commit,
                              const meeting::MeetingRecord& record, std::string_view meeting_bytes);

// A worker's digest map must hold exactly the three expected names, each with
// a lower-case digest.
Check validate_exact_digests(const std::map<std::string, std::string>& digests,
                             const std::array<std::string_view, 3>& expected_names);

// ---------------------------------------------------------------------------
// Canonical bytes and readers

std::expected<std::string, std::string> canonical_bytes(const NoteGenerationRequest& record);
std::expected<std::string, std::string> canonical_bytes(const NoteGenerationResult& record);
std::expected<std::string, std::string> canonical_bytes(const MeetingOperationCommit& record);

// digest_bytes of the canonical bytes, or "contract cannot be serialized".
template <typename Record>
std::expected<std::string, std::string> digest_pretty(const Record& record) {
  auto bytes = canonical_bytes(record);
  if (!bytes) return std::unexpected(std::string("contract cannot be serialized"));
  return digest_bytes(*bytes);
}

std::expected<NoteGenerationRequest, json::JsonError> read_note_generation_request(
    std::string_view bytes);
std::expected<NoteGenerationResult, json::JsonError> read_note_generation_result(
    std::string_view bytes);
std::expected<MeetingOperationCommit, json::JsonError> read_meeting_operation_commit(
    std::string_view bytes);

// Shared by the restoration contracts: pieces of the canonical form.
namespace detail {
inline constexpr std::string_view kDigestMessage = "digest must be lowercase SHA-256";

// The failure values of validators (a fixed message) and of readers.
std::unexpected<std::string> refuse(std::string_view message);
std::unexpected<json::JsonError> json_fail(std::string text);

json::Json to_json(const meeting::NoteRevisionRef& note);
std::expected<meeting::NoteRevisionRef, json::JsonError> note_from_json(const json::Json& value);
std::expected<Uuid, json::JsonError> read_uuid(const json::Json& object, std::string_view key);
std::expected<json::Json, json::JsonError> parse_object(std::string_view bytes);
std::expected<void, json::JsonError> read_schema(const json::Json& object,
                                                 std::string_view expected);
std::expected<std::string, std::string> write_canonical(const json::Json& value);

// The opening members every operation record starts with, in their order.
json::Json record_head(std::string_view schema, const Uuid& operation_id, const Uuid& meeting_id);

// One record object: parsed strictly, exactly `required` plus any of
// `optional` keys, and the fixed `schema`; the first failure in that order.
std::expected<json::Json, json::JsonError> read_record(
    std::string_view bytes, std::initializer_list<std::string_view> required,
    std::initializer_list<std::string_view> optional, std::string_view schema);

struct RecordIds {
  Uuid operation_id{};
  Uuid meeting_id{};
};
// "operation_id", then "meeting_id".
std::expected<RecordIds, json::JsonError> read_ids(const json::Json& object);
}  // namespace detail

}  // namespace session_core::operations

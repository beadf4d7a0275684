/*
 * Converts product operation records (note-generation requests and results, and meeting operation
 * commits) between in-memory structs and one canonical pretty-printed JSON form, and checks their
 * rules of meaning. Each writer starts from a shared head of schema, operation_id and meeting_id,
 * adds its fields and serializes through write_canonical. Each reader parses strictly, checks the
 * key set, reads every field into locals and only then fills the struct, so a failure returns an
 * error and never a half-read record. Readers check shape only; the validate methods and
 * validate_commit_meeting check digests, times, overlays and how a commit agrees with the
 * meeting's exact bytes.
 */
#include "operations.hpp"

#include <limits>

#include "digest.hpp"
#include "uuid.hpp"

namespace session_core::operations {

namespace {

using json::Json;
using json::JsonError;

// Result type of the JSON readers in this file; a failure carries a JsonError with the message
// text.
template <typename T>
using Read = std::expected<T, JsonError>;

using detail::json_fail;
using detail::kDigestMessage;
using detail::refuse;

// Fixed texts shared by the checks and records below; the two schema names are what the writers
// emit and what read_record demands back.
constexpr std::string_view kNoteMessage = "note revision is invalid";
constexpr std::string_view kCommitSchema = "meeting-operation-commit/1";
constexpr std::string_view kResultSchema = "note-generation-result/1";

// Decodes one UTF-8 code point starting at `i`; the input is valid UTF-8
// (every string here came through the strict reader or was built in memory).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* length) {
  // Decodes one code point from the lead byte's payload plus six bits per continuation byte.
  // Example: "é" is C3 A9, so (0x03 << 6) | 0x29 = 0xE9 with length 2. Past the end of the string,
  // cont yields 0 instead of reading out of range.
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3f : 0;
  };
  if (c < 0x80) {
    *length = 1;
    return c;
  }
  if ((c & 0xe0) == 0xc0) {
    *length = 2;
    return static_cast<char32_t>((c & 0x1f) << 6 | cont(1));
  }
  if ((c & 0xf0) == 0xe0) {
    *length = 3;
    return static_cast<char32_t>((c & 0x0f) << 12 | cont(1) << 6 | cont(2));
  }
  *length = 4;
  return static_cast<char32_t>((c & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3));
}

// The set tested: ASCII tab through carriage return and space, plus U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// The text equals itself with Unicode white space trimmed from both ends.
bool is_trimmed(std::string_view text) {
  // Empty text counts as trimmed; callers that need non-empty text test that separately, as the
  // speaker overlay check does first.
  if (text.empty()) return true;
  std::size_t length = 0;
  if (is_white_space(decode_at(text, 0, &length))) return false;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point.
  // Example: "Ann" followed by C2 A0 starts at A0, steps back to C2, decodes U+00A0, and so the
  // text is not trimmed.
  std::size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xc0) == 0x80) --last;
  return !is_white_space(decode_at(text, last, &length));
}

// Reads the member as an unsigned 64-bit value and then narrows it; 4294967296 and above is
// refused with a message naming the key.
Read<std::uint32_t> read_u32(const Json& object, std::string_view key) {
  auto v = json::get_u64(object, key);
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    return json_fail("\"" + std::string(key) + "\" does not fit in 32 bits");
  }
  return static_cast<std::uint32_t>(*v);
}

// Matches the text against stored_name of each candidate in turn, so reading accepts exactly the
// names the writers produce; any other text fails with a message naming the key.
template <typename Enum, std::size_t N>
Read<Enum> read_enum(const Json& object, std::string_view key,
                     const std::array<Enum, N>& values) {
  auto text = json::get_string(object, key);
  if (!text) return std::unexpected(text.error());
  for (Enum v : values) {
    if (stored_name(v) == *text) return v;
  }
  return json_fail("\"" + std::string(key) + "\" has an unknown value");
}

// A key that may be missing or null (both read as absent).
const Json* optional_member(const Json& object, std::string_view key) {
  // Both a missing key and an explicit null return nullptr, so callers treat the two forms alike.
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Always writes all five fields; vocabulary_from_json requires every one of them back.
Json vocabulary_json(const local_vocabulary::VocabularyRangeReplacement& r) {
  Json out = Json::object();
  out["turn"] = r.turn;
  out["char_start"] = r.char_start;
  out["char_end"] = r.char_end;
  out["source_sha256"] = r.source_sha256;
  out["replacement"] = r.replacement;
  return out;
}

// Checks the key set first, then reads each field (the three positions narrowed to 32 bits) before
// filling the struct.
Read<local_vocabulary::VocabularyRangeReplacement> vocabulary_from_json(const Json& v) {
  if (auto k = json::require_keys(v, {"turn", "char_start", "char_end", "source_sha256",
                                      "replacement"});
      !k) {
    return std::unexpected(k.error());
  }
  local_vocabulary::VocabularyRangeReplacement r;
  auto turn = read_u32(v, "turn");
  if (!turn) return std::unexpected(turn.error());
  auto start = read_u32(v, "char_start");
  if (!start) return std::unexpected(start.error());
  auto end = read_u32(v, "char_end");
  if (!end) return std::unexpected(end.error());
  auto source = json::get_string(v, "source_sha256");
  if (!source) return std::unexpected(source.error());
  auto replacement = json::get_string(v, "replacement");
  if (!replacement) return std::unexpected(replacement.error());
  r.turn = *turn;
  r.char_start = *start;
  r.char_end = *end;
  r.source_sha256 = std::move(*source);
  r.replacement = std::move(*replacement);
  return r;
}

// replacement is required and source_speaker is optional; an absent or null source_speaker reads
// as no source group.
Read<SpeakerLabelOverride> override_from_json(const Json& v) {
  if (auto k = json::require_keys(v, {"replacement"}, {"source_speaker"}); !k) {
    return std::unexpected(k.error());
  }
  SpeakerLabelOverride o;
  auto source = json::get_optional_string(v, "source_speaker");
  if (!source) return std::unexpected(source.error());
  auto replacement = json::get_string(v, "replacement");
  if (!replacement) return std::unexpected(replacement.error());
  o.source_speaker = std::move(*source);
  o.replacement = std::move(*replacement);
  return o;
}

// An array member that may be missing (read as empty) but not null.
template <typename T, typename Reader>
Read<std::vector<T>> optional_array(const Json& object, std::string_view key, Reader reader) {
  // A missing key yields an empty list, which matches the writers leaving out empty lists; a
  // present null is not an array and fails. The first element that fails to read ends the read
  // with its error.
  std::vector<T> out;
  auto it = object.find(std::string(key));
  if (it == object.end()) return out;
  if (!it->is_array()) return json_fail("\"" + std::string(key) + "\" must be an array");
  for (const Json& element : *it) {
    auto value = reader(element);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

Read<std::optional<meeting::NoteRevisionRef>> optional_note(const Json& object,
                                                            std::string_view key) {
  // Missing or null means no note; anything else must parse as a full note reference, otherwise
  // the read fails.
  const Json* value = optional_member(object, key);
  if (!value) return std::optional<meeting::NoteRevisionRef>{};
  auto note = detail::note_from_json(*value);
  if (!note) return std::unexpected(note.error());
  return std::optional<meeting::NoteRevisionRef>{std::move(*note)};
}

bool notes_equal(const std::optional<meeting::NoteRevisionRef>& a,
                 const std::optional<meeting::NoteRevisionRef>& b) {
  // Two empty optionals compare equal; an empty one never equals a filled one.
  return a == b;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string uuid_text(const Uuid& id) { return uuid::format(id); }

std::string_view stored_name(ProductOperationKind value) {
  switch (value) {
    case ProductOperationKind::RestoreWithheldTurn: return "restore-withheld-turn";
    case ProductOperationKind::GenerateNote: return "generate-note";
    case ProductOperationKind::TranscriptRetry: return "transcript-retry";
  }
  return "";
}

std::string_view stored_name(ProductOperationOutcome value) {
  switch (value) {
    case ProductOperationOutcome::TranscriptRestored: return "transcript-restored";
    case ProductOperationOutcome::NoteAccepted: return "note-accepted";
    case ProductOperationOutcome::NoteRejected: return "note-rejected";
  }
  return "";
}

std::string_view stored_name(NoteGenerationStatus value) {
  // Any status other than Accepted is written as "rejected".
  return value == NoteGenerationStatus::Accepted ? "accepted" : "rejected";
}

std::string_view stored_name(NoteGenerationFailureCode value) {
  switch (value) {
    case NoteGenerationFailureCode::NoteRejected: return "note-rejected";
    case NoteGenerationFailureCode::ModelUnavailable: return "model-unavailable";
    case NoteGenerationFailureCode::OperationInterrupted: return "operation-interrupted";
  }
  return "";
}

std::string_view stored_name(NoteGenerationRequestSchema value) {
  // V1 maps to "note-generation-request/1" and any other value to "/2"; the request reader maps
  // these names back through read_enum.
  return value == NoteGenerationRequestSchema::V1 ? "note-generation-request/1"
                                                  : "note-generation-request/2";
}

bool is_digest(std::string_view text) { return digest::is_lower_hex64(text); }

std::string digest_bytes(std::string_view bytes) { return digest::sha256_hex(bytes); }

// A note passes only when its JSON and Markdown refs are digest-named in the notes directory with
// the "json" and "md" extensions and its source transcript digest is well formed.
Check validate_note(const meeting::NoteRevisionRef& note) {
  if (!meeting::validate_digest_named_ref(note.json, meeting::kNotesDirectory, "json") ||
      !meeting::validate_digest_named_ref(note.markdown, meeting::kNotesDirectory, "md") ||
      !is_digest(note.source_transcript_sha256)) {
    return refuse(kNoteMessage);
  }
  return {};
}

// Each entry has a group: 0 with no source speaker, 1 for "Me", 2 for "Them". Groups must strictly
// increase, so each occurs at most once and in that order. Example: [Me, none] gives group 1 and
// then 0, and 0 <= 1 is refused.
Check validate_speaker_label_overrides(const std::vector<SpeakerLabelOverride>& overrides) {
  if (overrides.size() > 3) return refuse("speaker label overlay has too many source groups");
  int previous = -1;
  for (const SpeakerLabelOverride& o : overrides) {
    int group = 0;
    if (o.source_speaker) {
      if (*o.source_speaker == "Me") {
        group = 1;
      } else if (*o.source_speaker == "Them") {
        group = 2;
      } else {
        return refuse("speaker label overlay names an unknown source group");
      }
    }
    if (group <= previous) {
      return refuse("speaker label overlay source groups are not unique and ordered");
    }
    previous = group;
    // The replacement must be 1 to 80 bytes long (bytes, not characters), trimmed, and free of
    // control characters.
    if (o.replacement.empty() || o.replacement.size() > 80 || !is_trimmed(o.replacement) ||
        local_vocabulary::has_control_character(o.replacement)) {
      return refuse("speaker label overlay replacement is invalid");
    }
  }
  return {};
}

// Checks run in a fixed order and the first failure is returned: time, digest, speaker overlay,
// vocabulary overlay, pre-meeting context, then the prior note.
Check NoteGenerationRequest::validate() const {
  if (requested_at_epoch_seconds == 0) return refuse("request time must be positive");
  if (!is_digest(source_transcript_sha256)) return refuse(kDigestMessage);
  if (auto ok = validate_speaker_label_overrides(speaker_label_overrides); !ok) return ok;
  if (!local_vocabulary::vocabulary_range_replacements_are_valid(vocabulary_replacements)) {
    return refuse("vocabulary replacement overlay is invalid");
  }
  if (pre_meeting_context) {
    const std::string& c = *pre_meeting_context;
    bool control = false;
    // Scans bytes: tab and newline are allowed, while C0 controls, DEL, and the two-byte UTF-8
    // forms C2 80 to C2 9F (U+0080–U+009F) are refused.
    for (std::size_t i = 0; i < c.size() && !control; ++i) {
      const auto byte = static_cast<unsigned char>(c[i]);
      if (byte == '\t' || byte == '\n') continue;
      control = byte < 0x20 || byte == 0x7f ||
                (byte == 0xc2 && i + 1 < c.size() &&
                 static_cast<unsigned char>(c[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(c[i + 1]) <= 0x9f);
    }
    // The context must also be 1 to 16384 bytes long.
    if (c.empty() || c.size() > 16384 || control) return refuse("pre-meeting context is invalid");
  }
  if (!prior_note) return {};
  // Only the /2 request schema may carry a prior note, and that note must be bound to the same
  // transcript the request reads.
  if (schema == NoteGenerationRequestSchema::V1) {
    return refuse("request/1 cannot replace a prior note");
  }
  if (auto ok = validate_note(*prior_note); !ok) return ok;
  if (prior_note->source_transcript_sha256 != source_transcript_sha256) {
    return refuse("prior note binds another transcript");
  }
  return {};
}

Check NoteGenerationResult::validate() const {
  if (!is_digest(source_transcript_sha256)) return refuse(kDigestMessage);
  constexpr std::string_view disagree = "note result status, note, and failure code disagree";
  // Rejected needs a failure code and no note; Accepted needs a note and no failure code, and that
  // note must be bound to this result's transcript.
  if (status == NoteGenerationStatus::Rejected) {
    if (!failure_code || note) return refuse(disagree);
    return {};
  }
  if (failure_code || !note) return refuse(disagree);
  if (auto ok = validate_note(*note); !ok) return ok;
  if (note->source_transcript_sha256 != source_transcript_sha256) {
    return refuse("accepted note binds another transcript");
  }
  return {};
}

Check TranscriptRetryUiArgs::validate() const {
  if (!is_digest(source_transcript_sha256)) return refuse(kDigestMessage);
  return {};
}

// All four digests must be well-formed lower-case hex and the commit time nonzero; a current note
// must be valid and bound to the current transcript.
Check MeetingOperationCommit::validate() const {
  for (const std::string* d : {&request_sha256, &result_sha256, &committed_meeting_sha256,
                               &current_transcript_sha256}) {
    if (!is_digest(*d)) return refuse(kDigestMessage);
  }
  if (committed_at_epoch_seconds == 0) return refuse("commit time must be positive");
  if (current_note) {
    if (auto ok = validate_note(*current_note); !ok) return ok;
    if (current_note->source_transcript_sha256 != current_transcript_sha256) {
      return refuse("committed note binds another transcript");
    }
  }
  using K = ProductOperationKind;
  using O = ProductOperationOutcome;
  using L = meeting::MeetingLifecycle;
  const bool note = current_note.has_value();
  // Only these four combinations of kind, outcome, lifecycle and note presence are accepted.
  // Example: GenerateNote with NoteRejected passes with lifecycle Ready only when a note is
  // present, and with SummaryFailed only when it is absent. No row names TranscriptRetry, so its
  // commits are refused here.
  const bool row =
      (kind == K::RestoreWithheldTurn && outcome == O::TranscriptRestored &&
       lifecycle == L::TranscriptReady && !note) ||
      (kind == K::GenerateNote && outcome == O::NoteAccepted && lifecycle == L::Ready && note) ||
      (kind == K::GenerateNote && outcome == O::NoteRejected && lifecycle == L::Ready && note) ||
      (kind == K::GenerateNote && outcome == O::NoteRejected && lifecycle == L::SummaryFailed &&
       !note);
  if (!row) return refuse("commit outcome, lifecycle, and note pointer disagree");
  return {};
}

Check validate_commit_meeting(const MeetingOperationCommit& commit,
                              const meeting::MeetingRecord& record,
                              std::string_view meeting_bytes) {
  // Validates the commit alone first, then the record against the commit's meeting id, before
  // comparing them.
  if (auto ok = commit.validate(); !ok) return ok;
  const std::string meeting_id = uuid_text(commit.meeting_id);
  if (!record.validate(meeting_id)) return refuse("committed meeting is invalid");
  auto parsed = meeting::parse_meeting(meeting_bytes);
  if (!parsed) return refuse("committed meeting bytes are invalid");
  auto canonical = meeting::canonical_text(record);
  if (!canonical) return refuse("committed meeting cannot be serialized");
  if (!record.artifacts.current_transcript) return refuse("committed meeting lacks a transcript");
  // The bytes must parse back to the record, equal its canonical text exactly and hash to
  // committed_meeting_sha256. The record must also match the commit's meeting id, lifecycle,
  // transcript digest and note, and carry no pending storage operation.
  const bool agree = *parsed == record && *canonical == meeting_bytes &&
                     digest_bytes(meeting_bytes) == commit.committed_meeting_sha256 &&
                     record.meeting_id == meeting_id && record.lifecycle == commit.lifecycle &&
                     record.artifacts.current_transcript->sha256 ==
                         commit.current_transcript_sha256 &&
                     notes_equal(record.artifacts.current_note, commit.current_note) &&
                     !record.pending_storage_operation;
  if (!agree) return refuse("commit receipt disagrees with exact meeting bytes");
  return {};
}

Check validate_exact_digests(const std::map<std::string, std::string>& digests,
                             const std::array<std::string_view, 3>& expected_names) {
  // Map keys are unique, so exactly three entries, each of them an expected name, means the key
  // set equals the three names when those names are distinct. Every value must also be a digest.
  if (digests.size() != 3) return refuse("worker digest result has the wrong keys");
  for (std::string_view name : expected_names) {
    if (!digests.contains(std::string(name))) return refuse("worker digest result has the wrong keys");
  }
  for (const auto& [name, value] : digests) {
    if (!is_digest(value)) return refuse(kDigestMessage);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Shared pieces of the canonical form

namespace detail {

// Wraps a validation message as the error of a Check.
std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}
// Wraps text as a JsonError, the error that the readers return.
std::unexpected<JsonError> json_fail(std::string text) {
  return std::unexpected(JsonError{std::move(text)});
}

Json to_json(const meeting::NoteRevisionRef& note) {
  Json out = Json::object();
  out["json"] = meeting::to_json(note.json);
  out["markdown"] = meeting::to_json(note.markdown);
  out["source_transcript_sha256"] = note.source_transcript_sha256;
  return out;
}

// value.at cannot fail on these keys because require_keys has just checked them; all fields are
// read before the struct is filled.
Read<meeting::NoteRevisionRef> note_from_json(const Json& value) {
  if (auto k = json::require_keys(value, {"json", "markdown", "source_transcript_sha256"}); !k) {
    return std::unexpected(k.error());
  }
  meeting::NoteRevisionRef note;
  auto j = meeting::artifact_ref_from_json(value.at("json"));
  if (!j) return std::unexpected(j.error());
  auto md = meeting::artifact_ref_from_json(value.at("markdown"));
  if (!md) return std::unexpected(md.error());
  auto source = json::get_string(value, "source_transcript_sha256");
  if (!source) return std::unexpected(source.error());
  note.json = std::move(*j);
  note.markdown = std::move(*md);
  note.source_transcript_sha256 = std::move(*source);
  return note;
}

Read<Uuid> read_uuid(const Json& object, std::string_view key) {
  auto text = json::get_string(object, key);
  if (!text) return std::unexpected(text.error());
  auto id = uuid::parse(*text);
  // A string that is not a parsable UUID fails with a message naming the key.
  if (!id) return json_fail("\"" + std::string(key) + "\" is not a UUID");
  return *id;
}

Read<Json> parse_object(std::string_view bytes) {
  // Strict parsing, and the top-level value must be an object.
  auto value = json::parse_strict(bytes);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return json_fail("expected a JSON object");
  return std::move(*value);
}

std::expected<void, JsonError> read_schema(const Json& object, std::string_view expected) {
  auto schema = json::get_string(object, "schema");
  if (!schema) return std::unexpected(schema.error());
  // The schema must equal the expected text exactly; the message quotes the text that was
  // expected.
  if (*schema != expected) return json_fail("\"schema\" must be \"" + std::string(expected) + "\"");
  return {};
}

// A serializer failure becomes its plain message string, the error type of the canonical_bytes
// functions.
std::expected<std::string, std::string> write_canonical(const Json& value) {
  auto bytes = json::write_pretty(value);
  if (!bytes) return std::unexpected(bytes.error().message);
  return std::move(*bytes);
}

// Every record begins with these three keys; the ids are written through uuid_text.
Json record_head(std::string_view schema, const Uuid& operation_id, const Uuid& meeting_id) {
  Json out = Json::object();
  out["schema"] = schema;
  out["operation_id"] = uuid_text(operation_id);
  out["meeting_id"] = uuid_text(meeting_id);
  return out;
}

// Parse, check the key set, then check the schema, in that order. The request reader does not use
// this helper because it accepts two schema values through read_enum.
Read<Json> read_record(std::string_view bytes, std::initializer_list<std::string_view> required,
                       std::initializer_list<std::string_view> optional, std::string_view schema) {
  auto o = parse_object(bytes);
  if (!o) return std::unexpected(o.error());
  if (auto k = json::require_keys(*o, required, optional); !k) return std::unexpected(k.error());
  if (auto s = read_schema(*o, schema); !s) return std::unexpected(s.error());
  return std::move(*o);
}

Read<RecordIds> read_ids(const Json& object) {
  // The two ids are read in order and the first failure is returned.
  auto op = read_uuid(object, "operation_id");
  if (!op) return std::unexpected(op.error());
  auto meeting_id = read_uuid(object, "meeting_id");
  if (!meeting_id) return std::unexpected(meeting_id.error());
  return RecordIds{*op, *meeting_id};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Canonical writers

std::expected<std::string, std::string> canonical_bytes(const NoteGenerationRequest& r) {
  Json out = detail::record_head(stored_name(r.schema), r.operation_id, r.meeting_id);
  out["requested_at_epoch_seconds"] = r.requested_at_epoch_seconds;
  out["source_transcript_sha256"] = r.source_transcript_sha256;
  // Empty lists and absent optional fields are left out instead of written as null or []. The
  // reader turns a missing list back into an empty one, so the record reads back the same.
  if (!r.speaker_label_overrides.empty()) {
    Json list = Json::array();
    for (const auto& o : r.speaker_label_overrides) {
      Json item = Json::object();
      // An override with no source speaker is written as null, which override_from_json reads back
      // as absent.
      item["source_speaker"] = o.source_speaker ? Json(*o.source_speaker) : Json(nullptr);
      item["replacement"] = o.replacement;
      list.push_back(std::move(item));
    }
    out["speaker_label_overrides"] = std::move(list);
  }
  if (!r.vocabulary_replacements.empty()) {
    Json list = Json::array();
    for (const auto& v : r.vocabulary_replacements) list.push_back(vocabulary_json(v));
    out["vocabulary_replacements"] = std::move(list);
  }
  if (r.prior_note) out["prior_note"] = detail::to_json(*r.prior_note);
  if (r.pre_meeting_context) out["pre_meeting_context"] = *r.pre_meeting_context;
  return detail::write_canonical(out);
}

std::expected<std::string, std::string> canonical_bytes(const NoteGenerationResult& r) {
  Json out = detail::record_head(kResultSchema, r.operation_id, r.meeting_id);
  out["source_transcript_sha256"] = r.source_transcript_sha256;
  out["status"] = stored_name(r.status);
  // note and failure_code are always present and written as null when empty; the reader treats
  // null as absent through optional_member.
  out["note"] = r.note ? detail::to_json(*r.note) : Json(nullptr);
  out["failure_code"] = r.failure_code ? Json(stored_name(*r.failure_code)) : Json(nullptr);
  return detail::write_canonical(out);
}

std::expected<std::string, std::string> canonical_bytes(const MeetingOperationCommit& r) {
  Json out = detail::record_head(kCommitSchema, r.operation_id, r.meeting_id);
  out["kind"] = stored_name(r.kind);
  out["outcome"] = stored_name(r.outcome);
  out["request_sha256"] = r.request_sha256;
  out["result_sha256"] = r.result_sha256;
  out["committed_meeting_sha256"] = r.committed_meeting_sha256;
  out["committed_at_epoch_seconds"] = r.committed_at_epoch_seconds;
  // The lifecycle is written with the meeting module's own names and read back with
  // lifecycle_from_stored_name.
  out["lifecycle"] = meeting::stored_name(r.lifecycle);
  out["current_transcript_sha256"] = r.current_transcript_sha256;
  out["current_note"] = r.current_note ? detail::to_json(*r.current_note) : Json(nullptr);
  return detail::write_canonical(out);
}

// ---------------------------------------------------------------------------
// Readers

std::expected<NoteGenerationRequest, JsonError> read_note_generation_request(
    std::string_view bytes) {
  auto o = detail::parse_object(bytes);
  if (!o) return std::unexpected(o.error());
  // Five keys are required and four are optional; the optional ones may be missing, matching what
  // the request writer leaves out.
  if (auto k = json::require_keys(*o,
                                  {"schema", "operation_id", "meeting_id",
                                   "requested_at_epoch_seconds", "source_transcript_sha256"},
                                  {"speaker_label_overrides", "vocabulary_replacements",
                                   "prior_note", "pre_meeting_context"});
      !k) {
    return std::unexpected(k.error());
  }
  NoteGenerationRequest r;
  // The schema is read as an enum, so both "/1" and "/2" are accepted here; whether the fields
  // suit that schema is checked by validate().
  auto schema = read_enum(*o, "schema",
                          std::array{NoteGenerationRequestSchema::V1, NoteGenerationRequestSchema::V2});
  if (!schema) return std::unexpected(schema.error());
  r.schema = *schema;
  auto ids = detail::read_ids(*o);
  if (!ids) return std::unexpected(ids.error());
  // The request time is kept as a 64-bit value with no 32-bit limit; validate() refuses zero.
  auto at = json::get_u64(*o, "requested_at_epoch_seconds");
  if (!at) return std::unexpected(at.error());
  auto source = json::get_string(*o, "source_transcript_sha256");
  if (!source) return std::unexpected(source.error());
  auto overrides = optional_array<SpeakerLabelOverride>(*o, "speaker_label_overrides",
                                                        override_from_json);
  if (!overrides) return std::unexpected(overrides.error());
  auto vocabulary = optional_array<local_vocabulary::VocabularyRangeReplacement>(
      *o, "vocabulary_replacements", vocabulary_from_json);
  if (!vocabulary) return std::unexpected(vocabulary.error());
  auto prior = optional_note(*o, "prior_note");
  if (!prior) return std::unexpected(prior.error());
  auto context = json::get_optional_string(*o, "pre_meeting_context");
  if (!context) return std::unexpected(context.error());
  r.operation_id = ids->operation_id;
  r.meeting_id = ids->meeting_id;
  r.requested_at_epoch_seconds = *at;
  r.source_transcript_sha256 = std::move(*source);
  r.speaker_label_overrides = std::move(*overrides);
  r.vocabulary_replacements = std::move(*vocabulary);
  r.prior_note = std::move(*prior);
  r.pre_meeting_context = std::move(*context);
  return r;
}

std::expected<NoteGenerationResult, JsonError> read_note_generation_result(
    std::string_view bytes) {
  auto o = detail::read_record(
      bytes, {"schema", "operation_id", "meeting_id", "source_transcript_sha256", "status"},
      {"note", "failure_code"}, kResultSchema);
  if (!o) return std::unexpected(o.error());
  NoteGenerationResult r;
  auto ids = detail::read_ids(*o);
  if (!ids) return std::unexpected(ids.error());
  auto source = json::get_string(*o, "source_transcript_sha256");
  if (!source) return std::unexpected(source.error());
  auto status = read_enum(*o, "status",
                          std::array{NoteGenerationStatus::Accepted, NoteGenerationStatus::Rejected});
  if (!status) return std::unexpected(status.error());
  auto note = optional_note(*o, "note");
  if (!note) return std::unexpected(note.error());
  // The failure code is read only when present and non-null; otherwise the field stays empty.
  if (optional_member(*o, "failure_code")) {
    auto code = read_enum(*o, "failure_code",
                          std::array{NoteGenerationFailureCode::NoteRejected,
                                     NoteGenerationFailureCode::ModelUnavailable,
                                     NoteGenerationFailureCode::OperationInterrupted});
    if (!code) return std::unexpected(code.error());
    r.failure_code = *code;
  }
  r.operation_id = ids->operation_id;
  r.meeting_id = ids->meeting_id;
  r.source_transcript_sha256 = std::move(*source);
  r.status = *status;
  r.note = std::move(*note);
  return r;
}

std::expected<MeetingOperationCommit, JsonError> read_meeting_operation_commit(
    std::string_view bytes) {
  auto o = detail::read_record(
      bytes,
      {"schema", "operation_id", "meeting_id", "kind", "outcome", "request_sha256",
       "result_sha256", "committed_meeting_sha256", "committed_at_epoch_seconds", "lifecycle",
       "current_transcript_sha256"},
      {"current_note"}, kCommitSchema);
  if (!o) return std::unexpected(o.error());
  MeetingOperationCommit r;
  auto ids = detail::read_ids(*o);
  if (!ids) return std::unexpected(ids.error());
  auto kind = read_enum(*o, "kind",
                        std::array{ProductOperationKind::RestoreWithheldTurn,
                                   ProductOperationKind::GenerateNote,
                                   ProductOperationKind::TranscriptRetry});
  if (!kind) return std::unexpected(kind.error());
  auto outcome = read_enum(*o, "outcome",
                           std::array{ProductOperationOutcome::TranscriptRestored,
                                      ProductOperationOutcome::NoteAccepted,
                                      ProductOperationOutcome::NoteRejected});
  if (!outcome) return std::unexpected(outcome.error());
  // The four digest strings are read into their fields through pointers; the first missing or
  // non-string key ends the read, and whether each string is a digest is left to validate().
  for (auto [key, field] : {std::pair{"request_sha256", &r.request_sha256},
                            std::pair{"result_sha256", &r.result_sha256},
                            std::pair{"committed_meeting_sha256", &r.committed_meeting_sha256},
                            std::pair{"current_transcript_sha256", &r.current_transcript_sha256}}) {
    auto v = json::get_string(*o, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto at = json::get_u64(*o, "committed_at_epoch_seconds");
  if (!at) return std::unexpected(at.error());
  auto lifecycle_text = json::get_string(*o, "lifecycle");
  if (!lifecycle_text) return std::unexpected(lifecycle_text.error());
  // Unknown lifecycle text gets a fixed message, since the meeting lookup returns no error of its
  // own.
  auto lifecycle = meeting::lifecycle_from_stored_name(*lifecycle_text);
  if (!lifecycle) return json_fail("\"lifecycle\" has an unknown value");
  auto note = optional_note(*o, "current_note");
  if (!note) return std::unexpected(note.error());
  r.operation_id = ids->operation_id;
  r.meeting_id = ids->meeting_id;
  r.kind = *kind;
  r.outcome = *outcome;
  r.committed_at_epoch_seconds = *at;
  r.lifecycle = *lifecycle;
  r.current_note = std::move(*note);
  return r;
}

}  // namespace session_core::operations

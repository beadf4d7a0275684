/*
 * Reads, checks and writes the "meeting/2" record kept in each meeting directory. Parsing goes
 * from strict JSON through read_record and its helpers, which check only form: keys, types and
 * known names. MeetingRecord::validate then checks meaning against the directory's name, in a
 * fixed order where the first failure wins: identity, policy digest, retention rule, the fixed
 * path of every reference, the artifacts each lifecycle allows, audio state and pending operation.
 * Loading first requires the directory to be a 0700 directory that is not a link. Writing
 * validates before it serialises, and it replaces the file only when both succeed.
 */
#include "meeting.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <fcntl.h>

#include "digest.hpp"
#include "fsx.hpp"
#include "meeting_files.hpp"
#include "storage.hpp"
#include "utf8_text.hpp"

namespace session_core::meeting {
namespace {

using json::Json;
using json::JsonError;

// read_record accepts only this exact schema text, and to_json always writes it.
constexpr std::string_view kSchemaName = "meeting/2";
// The policy schema and the two rule kinds make up the text that retention_policy_sha256 hashes,
// so changing any of them changes the digest. Every stored record would then fail step 2 of
// validate.
constexpr std::string_view kPolicySchemaName = "audio-retention-policy/1";
constexpr std::string_view kDeleteAfterKind = "delete-after";
constexpr std::string_view kUntilManualDeletionKind = "until-manual-deletion";

// Pairs the name stored in the record with the enumerator's name for the same lifecycle.
struct LifecycleName {
  std::string_view stored;
  std::string_view enumerator;
};
// Entry i stands for the MeetingLifecycle whose value is i, both when stored_name indexes this
// table and when lifecycle_from_stored_name casts the index back. The order must therefore follow
// the enum's order.
constexpr std::array<LifecycleName, 7> kLifecycleNames{{
    {"incomplete", "Incomplete"},
    {"captured", "Captured"},
    {"transcript-ready", "TranscriptReady"},
    {"transcription-failed", "TranscriptionFailed"},
    {"summary-failed", "SummaryFailed"},
    {"ready", "Ready"},
    {"recovered-interrupted", "RecoveredInterrupted"},
}};

// Indexed by AudioState value, through enum_from when reading and stored_name when writing, so the
// order follows that enum's.
constexpr std::array<std::string_view, 4> kAudioStateNames{"never-created", "retained", "deleting",
                                                           "released"};
// Indexed by PendingStorageOperation value, in the same way as the audio state names.
constexpr std::array<std::string_view, 2> kPendingNames{"audio-deletion/1", "transcript-deletion/1"};

// Wraps a fixed message as a malformed-record error. Every semantic check below reports through
// it.
std::unexpected<MeetingError> fail(std::string_view fixed_text) {
  return std::unexpected(MeetingError::malformed(std::string(fixed_text)));
}

// --- reading -------------------------------------------------------------

// Prefixes a reader message with where in the record it arose.
std::unexpected<JsonError> at(std::string_view where, const JsonError& error) {
  // Nested calls stack their prefixes; for example, a bad note reference reads "artifacts:
  // current_note: ..." by the time it leaves read_record.
  return std::unexpected(JsonError{std::string(where) + ": " + error.message});
}

// Reads `key` as a string and returns the position of the matching name, cast to T. A missing or
// non-string member reports get_string's error. An unlisted string reports both the value and the
// key.
template <typename T>
std::expected<T, JsonError> enum_from(const Json& object, std::string_view key,
                                      std::span<const std::string_view> names) {
  auto text = json::get_string(object, key);
  if (!text) return std::unexpected(text.error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*text == names[i]) return static_cast<T>(i);
  }
  return std::unexpected(JsonError{"unknown value \"" + *text + "\" for \"" + std::string(key) + "\""});
}

// A missing member and a JSON null both give an empty optional, which is how to_json's nulls read
// back. Any other value must be a complete reference, and its errors are prefixed with the key.
std::expected<std::optional<ArtifactRef>, JsonError> optional_ref(const Json& object,
                                                                 std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<ArtifactRef>{};
  auto ref = artifact_ref_from_json(*it);
  if (!ref) return at(key, ref.error());
  return std::optional<ArtifactRef>{std::move(*ref)};
}

// A missing key reports json::member's error without a prefix. A malformed reference is prefixed
// with the key.
std::expected<ArtifactRef, JsonError> required_ref(const Json& object, std::string_view key) {
  auto m = json::member(object, key);
  if (!m) return std::unexpected(m.error());
  auto ref = artifact_ref_from_json(**m);
  if (!ref) return at(key, ref.error());
  return *ref;
}

// Only the kind selects the variant. For "delete-after", the key check allows just "kind" and
// "seconds", and seconds must be an unsigned 64-bit integer. Zero is accepted here and rejected
// later by validate.
std::expected<AudioRetentionRule, JsonError> read_rule(const Json& value) {
  if (!value.is_object()) return std::unexpected(JsonError{"expected a JSON object"});
  auto kind = json::get_string(value, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == kDeleteAfterKind) {
    if (auto keys = json::require_keys(value, {"kind", "seconds"}); !keys) {
      return std::unexpected(keys.error());
    }
    auto seconds = json::get_u64(value, "seconds");
    if (!seconds) return std::unexpected(seconds.error());
    return AudioRetentionRule::delete_after(*seconds);
  }
  // This variant has no members of its own; anything beside "kind" is ignored.
  if (*kind == kUntilManualDeletionKind) return AudioRetentionRule::until_manual_deletion();
  // Any kind other than the two known ones is rejected, and the error carries the kind text.
  return std::unexpected(JsonError{"unknown retention rule kind \"" + *kind + "\""});
}

// The key check is given three required keys and two optional ones. Only form is read here.
// Whether the digest matches the rule, whether a deadline fits the rule, and whether the state
// fits the receipt are all left to validate.
std::expected<AudioRetention, JsonError> read_retention(const Json& value) {
  if (auto keys = json::require_keys(value, {"rule", "policy_sha256", "state"},
                                     {"next_deletion_at_epoch_seconds", "deletion_receipt"});
      !keys) {
    return std::unexpected(keys.error());
  }
  // Fields are filled one at a time, and the first failing read returns at once, so a partly
  // filled record never escapes.
  AudioRetention retention;
  auto rule = read_rule(value.at("rule"));
  if (!rule) return at("rule", rule.error());
  retention.rule = std::move(*rule);
  auto policy = json::get_string(value, "policy_sha256");
  if (!policy) return std::unexpected(policy.error());
  retention.policy_sha256 = std::move(*policy);
  auto deadline = json::get_optional_u64(value, "next_deletion_at_epoch_seconds");
  if (!deadline) return std::unexpected(deadline.error());
  retention.next_deletion_at_epoch_seconds = *deadline;
  // Mapped by position in kAudioStateNames, so an unknown state name is an error here rather than
  // in validate.
  auto state = enum_from<AudioState>(value, "state", kAudioStateNames);
  if (!state) return std::unexpected(state.error());
  retention.state = *state;
  auto receipt = optional_ref(value, "deletion_receipt");
  if (!receipt) return std::unexpected(receipt.error());
  retention.deletion_receipt = std::move(*receipt);
  return retention;
}

// All three members are required. Their digests and paths are not checked here;
// NoteRevisionRef::validate does that.
std::expected<NoteRevisionRef, JsonError> read_note(const Json& value) {
  if (auto keys = json::require_keys(value, {"json", "markdown", "source_transcript_sha256"}); !keys) {
    return std::unexpected(keys.error());
  }
  NoteRevisionRef note;
  auto json_ref = required_ref(value, "json");
  if (!json_ref) return std::unexpected(json_ref.error());
  note.json = std::move(*json_ref);
  auto markdown = required_ref(value, "markdown");
  if (!markdown) return std::unexpected(markdown.error());
  note.markdown = std::move(*markdown);
  auto source = json::get_string(value, "source_transcript_sha256");
  if (!source) return std::unexpected(source.error());
  note.source_transcript_sha256 = std::move(*source);
  return note;
}

// Only "attempt" is required. Each of the other references is left empty when it is missing or
// null.
std::expected<MeetingArtifacts, JsonError> read_artifacts(const Json& value) {
  if (auto keys = json::require_keys(value, {"attempt"},
                                     {"ownership", "capture_session", "microphone_audio",
                                      "system_audio", "current_transcript", "current_note"});
      !keys) {
    return std::unexpected(keys.error());
  }
  MeetingArtifacts artifacts;
  auto attempt = required_ref(value, "attempt");
  if (!attempt) return std::unexpected(attempt.error());
  artifacts.attempt = std::move(*attempt);
  // Pairs each key with the field it fills, so the five plain optional references share one read
  // loop. current_note has its own shape and is read apart from them.
  const std::pair<std::string_view, std::optional<ArtifactRef>*> slots[] = {
      {"ownership", &artifacts.ownership},
      {"capture_session", &artifacts.capture_session},
      {"microphone_audio", &artifacts.microphone_audio},
      {"system_audio", &artifacts.system_audio},
      {"current_transcript", &artifacts.current_transcript},
  };
  for (const auto& [key, slot] : slots) {
    auto ref = optional_ref(value, key);
    if (!ref) return std::unexpected(ref.error());
    *slot = std::move(*ref);
  }
  // A missing or null note leaves current_note empty, just as optional_ref treats a missing
  // reference.
  auto note = value.find("current_note");
  if (note != value.end() && !note->is_null()) {
    auto parsed = read_note(*note);
    if (!parsed) return at("current_note", parsed.error());
    artifacts.current_note = std::move(*parsed);
  }
  return artifacts;
}

// The key check is given five required members and one optional member. The schema is checked
// before anything else is read, so a record of another schema fails with "unsupported meeting
// schema" rather than with a later field's error.
std::expected<MeetingRecord, JsonError> read_record(const Json& root) {
  if (auto keys = json::require_keys(
          root, {"schema", "meeting_id", "lifecycle", "retention", "artifacts"},
          {"pending_storage_operation"});
      !keys) {
    return std::unexpected(keys.error());
  }
  MeetingRecord record;
  auto schema = json::get_string(root, "schema");
  if (!schema) return std::unexpected(schema.error());
  if (*schema != kSchemaName) {
    return std::unexpected(JsonError{"unsupported meeting schema \"" + *schema + "\""});
  }
  auto id = json::get_string(root, "meeting_id");
  if (!id) return std::unexpected(id.error());
  record.meeting_id = std::move(*id);
  auto lifecycle_text = json::get_string(root, "lifecycle");
  if (!lifecycle_text) return std::unexpected(lifecycle_text.error());
  // Unlike audio state, the lifecycle is looked up through the public name table, and an unknown
  // name is reported with its text.
  auto lifecycle = lifecycle_from_stored_name(*lifecycle_text);
  if (!lifecycle) {
    return std::unexpected(JsonError{"unknown lifecycle \"" + *lifecycle_text + "\""});
  }
  record.lifecycle = *lifecycle;
  auto retention = read_retention(root.at("retention"));
  if (!retention) return at("retention", retention.error());
  record.retention = std::move(*retention);
  auto artifacts = read_artifacts(root.at("artifacts"));
  if (!artifacts) return at("artifacts", artifacts.error());
  record.artifacts = std::move(*artifacts);
  auto pending = root.find("pending_storage_operation");
  // Null counts as no pending operation. Any other value is looked up again by key through
  // enum_from, so a non-string value also fails.
  if (pending != root.end() && !pending->is_null()) {
    auto op = enum_from<PendingStorageOperation>(root, "pending_storage_operation", kPendingNames);
    if (!op) return std::unexpected(op.error());
    record.pending_storage_operation = *op;
  }
  return record;
}

// --- writing -------------------------------------------------------------

Json rule_json(const AudioRetentionRule& rule) {
  // A delete-after rule gives {"kind","seconds"}, and any other rule gives {"kind"} alone, which
  // matches what read_rule accepts.
  Json out = Json::object();
  if (const auto* after = rule.as_delete_after()) {
    out["kind"] = std::string(kDeleteAfterKind);
    out["seconds"] = after->seconds;
  } else {
    out["kind"] = std::string(kUntilManualDeletionKind);
  }
  return out;
}

Json optional_ref_json(const std::optional<ArtifactRef>& ref) {
  // An absent reference is written as JSON null rather than left out, so to_json always emits
  // every key. optional_ref reads the null back as absent.
  return ref ? to_json(*ref) : Json(nullptr);
}

// --- checks --------------------------------------------------------------

bool valid_digest(std::string_view text) { return digest::is_lower_hex64(text); }

// True only for the two promoted (final) audio paths.
bool is_final_audio_path(std::string_view path) {
  return path == kMicrophoneFinalPath || path == kSystemFinalPath;
}
// True only for the two partial audio paths that a recovered, interrupted capture may leave.
bool is_partial_audio_path(std::string_view path) {
  return path == kMicrophonePartialPath || path == kSystemPartialPath;
}

// True when either audio channel is referenced.
bool some_audio(const MeetingArtifacts& a) { return a.microphone_audio || a.system_audio; }

// Which references a lifecycle requires (true), forbids (false) or ignores (nullopt).
struct Shape {
  // Each flag says whether a lifecycle requires a reference (true), forbids it (false) or does not
  // care (nullopt).
  std::optional<bool> ownership, capture_session, microphone_audio, system_audio,
      current_transcript, current_note;
  std::string_view failure;
};

// A flag of nullopt accepts either case. For example, Incomplete passes with or without ownership,
// but it fails as soon as capture_session is present.
bool shape_holds(const MeetingArtifacts& a, const Shape& s) {
  auto fits = [](const std::optional<bool>& want, bool present) { return !want || *want == present; };
  return fits(s.ownership, a.ownership.has_value()) &&
         fits(s.capture_session, a.capture_session.has_value()) &&
         fits(s.microphone_audio, a.microphone_audio.has_value()) &&
         fits(s.system_audio, a.system_audio.has_value()) &&
         fits(s.current_transcript, a.current_transcript.has_value()) &&
         fits(s.current_note, a.current_note.has_value());
}

// Checks which references each lifecycle may hold. Incomplete holds nothing but possibly
// ownership. Captured and TranscriptionFailed hold ownership, capture and both audio channels.
// TranscriptReady and SummaryFailed add the transcript, and Ready adds the note as well.
std::expected<void, MeetingError> check_lifecycle_shape(const MeetingRecord& record) {
  const MeetingArtifacts& a = record.artifacts;
  using L = MeetingLifecycle;
  constexpr std::nullopt_t any = std::nullopt;
  switch (record.lifecycle) {
    case L::Incomplete:
      if (!shape_holds(a, {any, false, false, false, false, false, {}})) {
        return fail("incomplete meeting points to committed artifacts");
      }
      return {};
    case L::Captured:
    case L::TranscriptionFailed:
      if (!shape_holds(a, {true, true, true, true, false, false, {}})) {
        return fail("invalid captured meeting artifacts");
      }
      return {};
    case L::TranscriptReady:
    case L::SummaryFailed:
      if (!shape_holds(a, {true, true, true, true, true, false, {}})) {
        return fail("invalid transcript-ready artifacts");
      }
      return {};
    case L::Ready:
      if (!shape_holds(a, {true, true, true, true, true, true, {}})) {
        return fail("invalid ready meeting artifacts");
      }
      // Both are present here because the Ready shape required them. The note must have been made
      // from the very transcript that is now current.
      if (a.current_note->source_transcript_sha256 != a.current_transcript->sha256) {
        return fail("note binds another transcript");
      }
      return {};
    case L::RecoveredInterrupted:
      if (a.current_transcript || a.current_note) {
        return fail("interrupted meeting points to derived artifacts");
      }
      // Capture receipt and audio come together or not at all; for example, a receipt with no
      // audio fails, and so does audio with no receipt.
      if (a.capture_session.has_value() != some_audio(a)) {
        return fail("interrupted audio and its capture receipt disagree");
      }
      return validate_interrupted_audio_family(a);
  }
  // Reached only for a lifecycle value outside the named enumerators.
  return {};
}

// Checks the audio state against the references, the receipt and the pending operation.
// NeverCreated allows no audio, no receipt and no pending operation of either kind. Retained needs
// audio and no audio deletion in progress. Deleting needs audio and a pending audio deletion. None
// of these three may hold a receipt.
std::expected<void, MeetingError> check_audio_state(const MeetingRecord& record) {
  const AudioRetention& r = record.retention;
  const bool audio = some_audio(record.artifacts);
  const bool audio_deletion_pending =
      record.pending_storage_operation == PendingStorageOperation::AudioDeletion;
  switch (r.state) {
    case AudioState::NeverCreated:
      if (record.pending_storage_operation || audio || r.deletion_receipt) {
        return fail("invalid never-created audio state");
      }
      return {};
    case AudioState::Retained:
      if (!audio || audio_deletion_pending || r.deletion_receipt) {
        return fail("invalid retained audio state");
      }
      return {};
    case AudioState::Deleting:
      if (!audio || !audio_deletion_pending || r.deletion_receipt) {
        return fail("invalid deleting audio state");
      }
      return {};
    case AudioState::Released:
      // The receipt is required and checked before anything else. Released still needs an audio
      // reference, and no audio deletion may be pending.
      if (!r.deletion_receipt) return fail("released audio lacks a receipt");
      if (auto ok = validate_ref(*r.deletion_receipt, kDeletionReceiptPath); !ok) return ok;
      if (!audio || audio_deletion_pending) return fail("invalid released audio state");
      return {};
  }
  return {};
}

// The last component of a directory path as text, or nothing when there is no
// plain last component or it is not UTF-8.
std::optional<std::string> directory_name(const std::filesystem::path& dir) {
  // Takes the last component as split by storage::path_components, and it must be of the Normal
  // kind. The result is the name that validate compares with meeting_id.
  const auto components = storage::path_components(dir);
  if (components.empty() || components.back().kind != storage::PathComponent::Normal) {
    return std::nullopt;
  }
  std::string name = components.back().name;
  if (!utf8_text::is_valid(name)) return std::nullopt;
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view stored_name(MeetingLifecycle lifecycle) {
  // Indexes the table by the enum's value without a range check, so the value must be one of the
  // seven enumerators.
  return kLifecycleNames[static_cast<std::size_t>(lifecycle)].stored;
}

std::string_view enumerator_name(MeetingLifecycle lifecycle) {
  return kLifecycleNames[static_cast<std::size_t>(lifecycle)].enumerator;
}

// Linear search of the seven stored names. An unknown name gives nullopt, and read_record turns
// that into an error.
std::optional<MeetingLifecycle> lifecycle_from_stored_name(std::string_view name) {
  for (std::size_t i = 0; i < kLifecycleNames.size(); ++i) {
    if (kLifecycleNames[i].stored == name) return static_cast<MeetingLifecycle>(i);
  }
  return std::nullopt;
}

std::string_view stored_name(AudioState state) {
  return kAudioStateNames[static_cast<std::size_t>(state)];
}

std::string_view stored_name(PendingStorageOperation operation) {
  return kPendingNames[static_cast<std::size_t>(operation)];
}

// Accepts 1 to 128 ASCII letters, digits, underscores or hyphens; for example, "meeting_01"
// passes, while "a b" and an empty text fail.
bool valid_opaque_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The compact policy text is {"schema", "rule"}. Its SHA-256 is what a record stores as
// policy_sha256, and validate recomputes it from the rule, so this text must stay byte-for-byte
// stable.
std::string retention_policy_text(const AudioRetentionRule& rule) {
  Json policy = Json::object();
  policy["schema"] = std::string(kPolicySchemaName);
  policy["rule"] = rule_json(rule);
  // Only ASCII names and integers: serialising cannot fail.
  return json::write_compact(policy).value_or(std::string());
}

// Lower-case hex SHA-256 of the policy text. Step 2 of validate compares it with the stored value.
std::string retention_policy_sha256(const AudioRetentionRule& rule) {
  return digest::sha256_hex(retention_policy_text(rule));
}

// Writes the two members that artifact_ref_from_json requires.
json::Json to_json(const ArtifactRef& reference) {
  Json out = Json::object();
  out["relative_path"] = reference.relative_path;
  out["sha256"] = reference.sha256;
  return out;
}

// Checks only that both members are present and are strings. The path's role and the digest's form
// are left to the validate_* functions.
std::expected<ArtifactRef, json::JsonError> artifact_ref_from_json(const json::Json& value) {
  if (auto keys = json::require_keys(value, {"relative_path", "sha256"}); !keys) {
    return std::unexpected(keys.error());
  }
  auto path = json::get_string(value, "relative_path");
  if (!path) return std::unexpected(path.error());
  auto sha = json::get_string(value, "sha256");
  if (!sha) return std::unexpected(sha.error());
  return ArtifactRef{std::move(*path), std::move(*sha)};
}

// Builds the whole record. Every optional member is written as an explicit null rather than left
// out, so read_record accepts everything this writes.
json::Json to_json(const MeetingRecord& record) {
  Json retention = Json::object();
  retention["rule"] = rule_json(record.retention.rule);
  retention["policy_sha256"] = record.retention.policy_sha256;
  retention["next_deletion_at_epoch_seconds"] =
      record.retention.next_deletion_at_epoch_seconds
          ? Json(*record.retention.next_deletion_at_epoch_seconds)
          : Json(nullptr);
  retention["state"] = std::string(stored_name(record.retention.state));
  retention["deletion_receipt"] = optional_ref_json(record.retention.deletion_receipt);

  const MeetingArtifacts& a = record.artifacts;
  Json artifacts = Json::object();
  artifacts["attempt"] = to_json(a.attempt);
  artifacts["ownership"] = optional_ref_json(a.ownership);
  artifacts["capture_session"] = optional_ref_json(a.capture_session);
  artifacts["microphone_audio"] = optional_ref_json(a.microphone_audio);
  artifacts["system_audio"] = optional_ref_json(a.system_audio);
  artifacts["current_transcript"] = optional_ref_json(a.current_transcript);
  if (a.current_note) {
    Json note = Json::object();
    note["json"] = to_json(a.current_note->json);
    note["markdown"] = to_json(a.current_note->markdown);
    note["source_transcript_sha256"] = a.current_note->source_transcript_sha256;
    artifacts["current_note"] = std::move(note);
  } else {
    artifacts["current_note"] = nullptr;
  }

  Json out = Json::object();
  out["schema"] = std::string(kSchemaName);
  out["meeting_id"] = record.meeting_id;
  out["lifecycle"] = std::string(stored_name(record.lifecycle));
  out["retention"] = std::move(retention);
  out["artifacts"] = std::move(artifacts);
  out["pending_storage_operation"] =
      record.pending_storage_operation
          ? Json(std::string(stored_name(*record.pending_storage_operation)))
          : Json(nullptr);
  return out;
}

// Serialises without validating; write_meeting validates first. A failure of the JSON writer
// becomes a MeetingError.
std::expected<std::string, MeetingError> canonical_text(const MeetingRecord& record) {
  auto text = json::write_pretty(to_json(record));
  if (!text) return std::unexpected(MeetingError::from_json(text.error()));
  return std::move(*text);
}

// Strict parse followed by the form checks only. The result is not yet bound to a directory name;
// parse_named_meeting adds that.
std::expected<MeetingRecord, MeetingError> parse_meeting(std::string_view bytes) {
  auto root = json::parse_strict(bytes);
  if (!root) return std::unexpected(MeetingError::from_json(root.error()));
  auto record = read_record(*root);
  if (!record) return std::unexpected(MeetingError::from_json(record.error()));
  return std::move(*record);
}

// ---------------------------------------------------------------------------
// Validation

std::expected<void, MeetingError> validate_ref(const ArtifactRef& reference,
                                               std::string_view expected_path) {
  // The path must equal the one path fixed for this role, and the digest must be 64 lower-case hex
  // characters.
  if (reference.relative_path != expected_path) return fail("artifact path does not match its role");
  if (!valid_digest(reference.sha256)) return fail("invalid sha256");
  return {};
}

// The final path always fits. The partial path fits only when partial_allowed is set, which
// validate does only for RecoveredInterrupted.
std::expected<void, MeetingError> validate_audio_ref(const ArtifactRef& reference,
                                                     std::string_view final_path,
                                                     std::string_view partial_path,
                                                     bool partial_allowed) {
  const bool path_ok = reference.relative_path == final_path ||
                       (partial_allowed && reference.relative_path == partial_path);
  if (!path_ok) return fail("audio artifact path does not match its role");
  if (!valid_digest(reference.sha256)) return fail("invalid sha256");
  return {};
}

// The digest is checked first, so a bad digest reports "invalid sha256" rather than a path
// mismatch. The path must then be exactly "<directory>/<sha256>.<extension>".
std::expected<void, MeetingError> validate_digest_named_ref(const ArtifactRef& reference,
                                                            std::string_view directory,
                                                            std::string_view extension) {
  if (!valid_digest(reference.sha256)) return fail("invalid sha256");
  std::string expected;
  expected.reserve(directory.size() + reference.sha256.size() + extension.size() + 2);
  expected.append(directory).append("/").append(reference.sha256).append(".").append(extension);
  if (reference.relative_path != expected) return fail("artifact path does not match its role");
  return {};
}

// Both note files must sit in the notes directory, each named by its own digest. The source
// transcript digest is only checked for form here; check_lifecycle_shape ties it to the current
// transcript for Ready.
std::expected<void, MeetingError> NoteRevisionRef::validate() const {
  if (auto ok = validate_digest_named_ref(json, kNotesDirectory, "json"); !ok) return ok;
  if (auto ok = validate_digest_named_ref(markdown, kNotesDirectory, "md"); !ok) return ok;
  if (!valid_digest(source_transcript_sha256)) return fail("invalid sha256");
  return {};
}

// Counts final and partial names across the two channels. Two finals, any partials alone, or no
// audio pass. A final mixed with a partial fails, and so does a lone final, such as a final
// microphone file with no system audio at all.
std::expected<void, MeetingError> validate_interrupted_audio_family(
    const MeetingArtifacts& artifacts) {
  int finals = 0;
  int partials = 0;
  for (const auto* slot : {&artifacts.microphone_audio, &artifacts.system_audio}) {
    if (!*slot) continue;
    if (is_final_audio_path((*slot)->relative_path)) ++finals;
    if (is_partial_audio_path((*slot)->relative_path)) ++partials;
  }
  if (finals > 0 && partials > 0) return fail("interrupted audio mixes final and partial names");
  if (finals == 1) return fail("final audio is not a complete promoted pair");
  return {};
}

std::expected<void, MeetingError> MeetingRecord::validate(std::string_view directory_name) const {
  // 1. Identity.
  if (!valid_opaque_id(directory_name) || meeting_id != directory_name) {
    // Also fails when the directory name is not a valid opaque id, even if the record carries that
    // same name.
    return fail("meeting identifier mismatch");
  }
  // 2. Policy digest.
  if (retention_policy_sha256(retention.rule) != retention.policy_sha256) {
    // The stored digest must be the one computed from the rule as it stands, so a rule edited
    // without its digest is rejected.
    return fail("retention policy digest mismatch");
  }
  // 3. Rule and deadline.
  if (retention.rule.is_until_manual_deletion()) {
    // A record kept until manual deletion may not carry a deletion deadline.
    if (retention.next_deletion_at_epoch_seconds) return fail("manual retention has a deadline");
  } else if (retention.rule.as_delete_after()->seconds == 0 ||
             !retention.next_deletion_at_epoch_seconds) {
    // A delete-after rule needs a non-zero number of seconds and a deadline. The deadline's value
    // itself is not compared with anything.
    return fail("invalid automatic retention rule");
  }
  // 4-10. Every reference in its one fixed place.
  const MeetingArtifacts& a = artifacts;
  // The attempt reference is the only one that every record must hold.
  if (auto ok = validate_ref(a.attempt, kAttemptPath); !ok) return ok;
  if (a.ownership) {
    if (auto ok = validate_ref(*a.ownership, kOwnershipPath); !ok) return ok;
  }
  if (a.capture_session) {
    if (auto ok = validate_ref(*a.capture_session, kCaptureSessionPath); !ok) return ok;
  }
  // Partial audio names are allowed only for a recovered, interrupted meeting. Any other lifecycle
  // needs final names.
  const bool partial_allowed = lifecycle == MeetingLifecycle::RecoveredInterrupted;
  if (a.microphone_audio) {
    if (auto ok = validate_audio_ref(*a.microphone_audio, kMicrophoneFinalPath,
                                     kMicrophonePartialPath, partial_allowed);
        !ok) {
      return ok;
    }
  }
  if (a.system_audio) {
    if (auto ok = validate_audio_ref(*a.system_audio, kSystemFinalPath, kSystemPartialPath,
                                     partial_allowed);
        !ok) {
      return ok;
    }
  }
  // The transcript file must be named by its own digest inside the transcript directory.
  if (a.current_transcript) {
    if (auto ok = validate_digest_named_ref(*a.current_transcript, kTranscriptDirectory, "json"); !ok) {
      return ok;
    }
  }
  if (a.current_note) {
    if (auto ok = a.current_note->validate(); !ok) return ok;
  }
  // 11. Lifecycle shape.
  if (auto ok = check_lifecycle_shape(*this); !ok) return ok;
  // 12. Audio state.
  if (auto ok = check_audio_state(*this); !ok) return ok;
  // 13. Pending transcript deletion.
  if (pending_storage_operation == PendingStorageOperation::TranscriptDeletion &&
      (lifecycle != MeetingLifecycle::Captured || a.current_transcript || a.current_note)) {
    // A pending transcript deletion is allowed only for a Captured meeting that holds no
    // transcript and no note.
    return fail("invalid pending transcript deletion state");
  }
  return {};
}

// ---------------------------------------------------------------------------
// The file

namespace {

// The meeting directory itself: a private directory, not a link, with a
// meeting's name, which the record must carry.
std::expected<std::string, MeetingError> checked_meeting_name(const std::filesystem::path& meeting_dir,
                                                              const fsx::FileStatus& status) {
  // The permission bits must be exactly 0700; for example, 0750 fails. The status is taken without
  // following links, so a symbolic link fails the directory test.
  if (!S_ISDIR(status.mode) || (status.mode & 0777) != 0700) {
    return std::unexpected(MeetingError::invalid_storage());
  }
  // The directory's mode is checked before its name, so bad permissions report invalid storage
  // even when the name is also bad.
  auto name = directory_name(meeting_dir);
  if (!name) return fail("meeting directory name is invalid");
  return std::move(*name);
}

// Takes the directory's own status without following a final symbolic link, then applies the same
// checks.
std::expected<std::string, MeetingError> checked_meeting_name(const std::filesystem::path& meeting_dir) {
  auto status = fsx::status_path_nofollow(AT_FDCWD, meeting_dir.string());
  if (!status) return std::unexpected(MeetingError::from_io(storage::IoError::from_code(status.error())));
  return checked_meeting_name(meeting_dir, *status);
}

// Parses, then binds the record to the directory it came from by validating it against that name.
std::expected<MeetingRecord, MeetingError> parse_named_meeting(std::string_view bytes, std::string_view name) {
  auto record = parse_meeting(bytes);
  if (!record) return std::unexpected(record.error());
  if (auto ok = record->validate(name); !ok) return std::unexpected(ok.error());
  return std::move(*record);
}

}  // namespace

// Takes the directory's status itself, without following links, then loads as the overload below
// does.
std::expected<MeetingRecord, MeetingError> load_meeting(const std::filesystem::path& meeting_dir) {
  auto status = fsx::status_path_nofollow(AT_FDCWD, meeting_dir.string());
  if (!status) return std::unexpected(MeetingError::from_io(storage::IoError::from_code(status.error())));
  return load_meeting(meeting_dir, *status);
}

// Uses the caller's status of the directory rather than taking it again. The record file is read
// with a cap of kMeetingRecordCap bytes.
std::expected<MeetingRecord, MeetingError> load_meeting(const std::filesystem::path& meeting_dir,
                                                        const fsx::FileStatus& directory_status) {
  auto name = checked_meeting_name(meeting_dir, directory_status);
  if (!name) return std::unexpected(name.error());
  auto bytes = read_private_bytes(meeting_dir / kMeetingFileName, kMeetingRecordCap);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_named_meeting(*bytes, *name);
}

// Bytes over the cap count as invalid storage, not a malformed record, just as an oversized file
// does when reading.
std::expected<MeetingRecord, MeetingError> load_meeting_from_bytes(const std::filesystem::path& meeting_dir,
                                                                   std::string_view bytes) {
  auto name = checked_meeting_name(meeting_dir);
  if (!name) return std::unexpected(name.error());
  if (bytes.size() > kMeetingRecordCap) return std::unexpected(MeetingError::invalid_storage());
  return parse_named_meeting(bytes, *name);
}

// Takes the name from the path alone, without checking the directory's mode. Validation and
// serialisation both come before durable_replace, so a failure of either leaves the existing file
// as it was.
std::expected<void, MeetingError> write_meeting(const std::filesystem::path& meeting_dir,
                                                const MeetingRecord& record) {
  const auto name = directory_name(meeting_dir);
  if (!name) return fail("meeting directory name is invalid");
  if (auto ok = record.validate(*name); !ok) return ok;
  auto text = canonical_text(record);
  if (!text) return std::unexpected(text.error());
  auto written = storage::durable_replace(meeting_dir / kMeetingFileName, *text);
  if (!written) return std::unexpected(MeetingError::from_io(written.error()));
  return {};
}

}  // namespace session_core::meeting

/*
 * Reads and checks the capture receipts and the capture attempt stored with a meeting, and
 * verifies the meeting's files against the digests in its record. Artifact paths from the record
 * go through resolve_artifact, which refuses unsafe paths and requires each directory on the way
 * to pass the private-directory check. The file is then opened privately and digested.
 * verify_record_artifacts runs the static checks first: attempt, ownership, capture receipt, an
 * interruption check for recovered meetings, transcript and note. It then runs the audio checks
 * and stops at the first failure. For interrupted meetings, the receipt's artifact list is
 * compared by position with one rebuilt from the record by receipt_artifacts.
 */
#include "capture_receipts.hpp"


#include <algorithm>
#include <array>

#include "audio_verification.hpp"
#include "digest.hpp"
#include "fsx.hpp"
#include "meeting_files.hpp"
#include "storage.hpp"
#include "utf8_text.hpp"
#include "uuid.hpp"

namespace session_core::meeting {
namespace {

using json::Json;
using json::JsonError;

// Both stored_name and the status reader index this table by the numeric value of
// CaptureSessionStatus, so its order must follow the enum's order.
constexpr std::array<std::string_view, 4> kSessionStatusNames{"incomplete", "complete", "failed",
                                                              "abandoned"};
// Every expected artifact entry carries this mode, so a receipt listing any other mode for a file
// fails the match.
constexpr std::string_view kPrivateMode = "0600";

// Returns the unexpected value directly, so any function whose error type is MeetingError can
// write return fail(...).
std::unexpected<MeetingError> fail(std::string_view fixed_text) {
  return std::unexpected(MeetingError::malformed(std::string(fixed_text)));
}

std::unexpected<MeetingError> json_fail(const JsonError& error) {
  return std::unexpected(MeetingError::from_json(error));
}

std::unexpected<MeetingError> json_fail(std::string message) {
  return std::unexpected(MeetingError::json_message(std::move(message)));
}

// A missing or non-string member reports get_string's error. A string with any other value reports
// the key and the fixed value it must hold.
std::expected<void, MeetingError> require_fixed_string(const Json& object, std::string_view key,
                                                       std::string_view expected) {
  auto text = json::get_string(object, key);
  if (!text) return json_fail(text.error());
  if (*text != expected) {
    return json_fail("\"" + std::string(key) + "\" must be \"" + std::string(expected) + "\"");
  }
  return {};
}

std::expected<std::vector<CaptureReceiptArtifact>, MeetingError> read_artifact_list(
    const Json& object) {
  auto list = json::get_array(object, "artifacts");
  if (!list) return json_fail(list.error());
  std::vector<CaptureReceiptArtifact> out;
  // The artifacts member must be an array. Its entries keep the receipt's order, which
  // receipt_artifacts_match later compares by position.
  out.reserve((*list)->size());
  for (const Json& entry : **list) {
    // The first entry that fails stops the read, with the key error prefixed by "artifacts: ".
    if (auto keys = json::require_keys(entry, {"name", "bytes", "sha256", "mode"}); !keys) {
      return json_fail(JsonError{"artifacts: " + keys.error().message});
    }
    CaptureReceiptArtifact artifact;
    auto name = json::get_string(entry, "name");
    if (!name) return json_fail(name.error());
    auto bytes = json::get_u64(entry, "bytes");
    if (!bytes) return json_fail(bytes.error());
    auto sha = json::get_string(entry, "sha256");
    if (!sha) return json_fail(sha.error());
    auto mode = json::get_string(entry, "mode");
    if (!mode) return json_fail(mode.error());
    out.push_back({std::move(*name), *bytes, std::move(*sha), std::move(*mode)});
  }
  return out;
}

// A member set to null is treated as missing. A present member is returned as a copy.
std::optional<Json> optional_section(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

// The last plain component of a relative path, when it is UTF-8.
std::optional<std::string> last_component(std::string_view relative) {
  // For "capture/mic.wav" this gives "mic.wav". A path whose last component is not of the Normal
  // kind, or whose name is not valid UTF-8, gives nothing.
  const auto components = storage::path_components(std::filesystem::path(std::string(relative)));
  if (components.empty() || components.back().kind != storage::PathComponent::Normal) {
    return std::nullopt;
  }
  if (!utf8_text::is_valid(components.back().name)) return std::nullopt;
  return components.back().name;
}

bool hidden_capture_name(const std::optional<ArtifactRef>& ref) {
  // "capture/." plus at least one more byte: both partial names, and any other
  // hidden file of the capture directory.
  return ref && ref->relative_path.size() > 8 && ref->relative_path.starts_with("capture/.");
}

// Microphone audio comes first, then system audio. The pointers refer into the record and are
// valid only while it is. An empty result means the record holds no audio.
std::vector<const ArtifactRef*> present_audio(const MeetingRecord& record) {
  std::vector<const ArtifactRef*> audio;
  if (record.artifacts.microphone_audio) audio.push_back(&*record.artifacts.microphone_audio);
  if (record.artifacts.system_audio) audio.push_back(&*record.artifacts.system_audio);
  return audio;
}

// The content check of a "recovered-interrupted" meeting's capture receipt.
std::expected<void, MeetingError> check_interruption(const std::filesystem::path& meeting_dir,
                                                     const MeetingRecord& record) {
  const bool audio = !present_audio(record).empty();
  const auto& receipt_ref = record.artifacts.capture_session;
  // A record with neither audio nor a receipt passes. Audio without a receipt, or a receipt
  // without audio, is refused.
  if (!receipt_ref) {
    if (audio) return fail("interrupted audio lacks its capture receipt");
    return {};
  }
  if (!audio) return fail("interruption receipt has no retained audio");

  // One read both verifies and yields the bytes that are parsed, so a receipt
  // swapped after the check cannot be the one that is read.
  auto read = read_verified_artifact(meeting_dir, *receipt_ref, kCaptureReceiptCap);
  if (!read) return std::unexpected(read.error());
  // Size is judged only after the digest matched, so a changed receipt is reported as changed even
  // when it is also too large.
  if (read->over_cap(kCaptureReceiptCap)) return std::unexpected(MeetingError::invalid_storage());
  auto value = json::parse_strict(read->bytes);
  if (!value) return json_fail(value.error());
  // A non-object and an object without a string schema get the same message.
  if (!value->is_object()) return fail("capture receipt lacks a schema");
  auto schema_it = value->find("schema");
  if (schema_it == value->end() || !schema_it->is_string()) {
    return fail("capture receipt lacks a schema");
  }
  const std::string schema = schema_it->get<std::string>();

  // Files are read and sizes compared only while audio is retained. Otherwise the rebuilt list
  // carries zero sizes, and only names, digests and modes must match.
  const bool retained = record.retention.state == AudioState::Retained;
  auto expected = receipt_artifacts(meeting_dir, record, retained);
  if (!expected) return std::unexpected(expected.error());

  // An interruption receipt must also name this meeting. A different id counts as a changed
  // artifact, not a malformed one.
  if (schema == kCaptureInterruptionSchema) {
    auto receipt = read_capture_interruption_receipt(*value);
    if (!receipt) return std::unexpected(receipt.error());
    if (receipt->meeting_id != record.meeting_id) {
      return std::unexpected(MeetingError::artifact_changed());
    }
    if (!receipt_artifacts_match(receipt->artifacts, *expected, retained)) {
      return std::unexpected(MeetingError::artifact_changed());
    }
    return {};
  }
  // A full session receipt is also accepted for an interrupted meeting, but only when it describes
  // a complete acquisition whose audio references are not hidden capture names.
  if (schema == kCaptureSessionSchema) {
    auto receipt = read_capture_session_receipt(*value);
    if (!receipt) return std::unexpected(receipt.error());
    if (!is_complete_canonical_acquisition(*receipt, record)) {
      return fail("capture session is not a complete canonical acquisition");
    }
    if (!receipt_artifacts_match(receipt->artifacts, *expected, retained)) {
      return std::unexpected(MeetingError::artifact_changed());
    }
    return {};
  }
  return fail("capture receipt schema is not recognized");
}

}  // namespace

// The status's numeric value indexes the table directly, so it must be one of the four listed
// statuses.
std::string_view stored_name(CaptureSessionStatus status) {
  return kSessionStatusNames[static_cast<std::size_t>(status)];
}

// ---------------------------------------------------------------------------
// Receipts

std::expected<CaptureSessionReceipt, MeetingError> read_capture_session_receipt(
    const json::Json& value) {
  // The three optional sections are taken as they stand; their content is not checked here.
  if (auto keys = json::require_keys(value,
                                     {"schema", "status", "started_at", "finalized_at", "health",
                                      "reconciliation", "artifacts"},
                                     {"quality", "microphone", "pauses"});
      !keys) {
    return json_fail(keys.error());
  }
  if (auto ok = require_fixed_string(value, "schema", kCaptureSessionSchema); !ok) {
    return std::unexpected(ok.error());
  }
  CaptureSessionReceipt receipt;
  auto status = json::get_string(value, "status");
  if (!status) return json_fail(status.error());
  // The status must match one of the four names exactly. Its position in the table becomes the
  // enum value, so "failed" becomes 2.
  auto known = std::find(kSessionStatusNames.begin(), kSessionStatusNames.end(), *status);
  if (known == kSessionStatusNames.end()) {
    return json_fail("unknown capture session status \"" + *status + "\"");
  }
  receipt.status = static_cast<CaptureSessionStatus>(known - kSessionStatusNames.begin());
  // These four members are kept as raw JSON of any type. is_complete_canonical_acquisition is what
  // checks their types.
  receipt.started_at = value.at("started_at");
  receipt.finalized_at = value.at("finalized_at");
  receipt.health = value.at("health");
  receipt.quality = optional_section(value, "quality");
  receipt.microphone = optional_section(value, "microphone");
  receipt.pauses = optional_section(value, "pauses");
  receipt.reconciliation = value.at("reconciliation");
  auto artifacts = read_artifact_list(value);
  if (!artifacts) return std::unexpected(artifacts.error());
  receipt.artifacts = std::move(*artifacts);
  return receipt;
}

std::expected<CaptureInterruptionReceipt, MeetingError> read_capture_interruption_receipt(
    const json::Json& value) {
  if (auto keys = json::require_keys(value, {"schema", "status", "reason", "meeting_id", "artifacts"});
      !keys) {
    return json_fail(keys.error());
  }
  // All three fixed strings must match, so only receipts in the form that to_json writes are
  // accepted.
  if (auto ok = require_fixed_string(value, "schema", kCaptureInterruptionSchema); !ok) return std::unexpected(ok.error());
  if (auto ok = require_fixed_string(value, "status", "interrupted"); !ok) return std::unexpected(ok.error());
  if (auto ok = require_fixed_string(value, "reason", "fresh-process-recovery"); !ok) return std::unexpected(ok.error());
  CaptureInterruptionReceipt receipt;
  auto id = json::get_string(value, "meeting_id");
  if (!id) return json_fail(id.error());
  receipt.meeting_id = std::move(*id);
  auto artifacts = read_artifact_list(value);
  if (!artifacts) return std::unexpected(artifacts.error());
  receipt.artifacts = std::move(*artifacts);
  return receipt;
}

json::Json to_json(const CaptureReceiptArtifact& artifact) {
  Json out = Json::object();
  out["name"] = artifact.name;
  out["bytes"] = artifact.bytes;
  out["sha256"] = artifact.sha256;
  out["mode"] = artifact.mode;
  return out;
}

json::Json to_json(const CaptureInterruptionReceipt& receipt) {
  Json artifacts = Json::array();
  for (const auto& artifact : receipt.artifacts) artifacts.push_back(to_json(artifact));
  Json out = Json::object();
  // Writes the same fixed schema, status and reason that read_capture_interruption_receipt
  // demands, so a written receipt reads back.
  out["schema"] = std::string(kCaptureInterruptionSchema);
  out["status"] = "interrupted";
  out["reason"] = "fresh-process-recovery";
  out["meeting_id"] = receipt.meeting_id;
  out["artifacts"] = std::move(artifacts);
  return out;
}

std::expected<std::string, MeetingError> interruption_receipt_text(
    const CaptureInterruptionReceipt& receipt) {
  // Errors from the JSON writer become MeetingError in the same way as parse errors.
  auto text = json::write_pretty(to_json(receipt));
  if (!text) return json_fail(text.error());
  return std::move(*text);
}

bool is_complete_canonical_acquisition(const CaptureSessionReceipt& receipt,
                                       const MeetingRecord& record) {
  // Requires a complete status, string timestamps, object health and reconciliation, and no audio
  // reference under a hidden capture name. An absent audio reference never counts as hidden.
  return receipt.status == CaptureSessionStatus::Complete && receipt.started_at.is_string() &&
         receipt.finalized_at.is_string() && receipt.health.is_object() &&
         receipt.reconciliation.is_object() &&
         !hidden_capture_name(record.artifacts.microphone_audio) &&
         !hidden_capture_name(record.artifacts.system_audio);
}

// ---------------------------------------------------------------------------
// Artifacts

std::expected<std::filesystem::path, MeetingError> resolve_artifact(
    const std::filesystem::path& meeting_dir, std::string_view relative) {
  // A NUL byte would end the name the kernel sees early, so the path would
  // name another file than the one the record binds.
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) {
    // Also refuses a leading slash, so the relative path cannot replace meeting_dir when the
    // components are joined onto it.
    return fail("artifact path is unsafe");
  }
  // Every component must be of the Normal kind, so only plain names are joined onto meeting_dir.
  const auto components = storage::path_components(std::filesystem::path(std::string(relative)));
  for (const auto& component : components) {
    if (component.kind != storage::PathComponent::Normal) return fail("artifact path is unsafe");
  }
  std::filesystem::path resolved = meeting_dir;
  for (std::size_t i = 0; i < components.size(); ++i) {
    resolved /= components[i].name;
    // Each directory between meeting_dir and the last component must pass
    // require_private_directory. The last component is left to the caller's private open, so for
    // "capture/mic.wav" only meeting_dir/capture is checked here.
    if (i + 1 < components.size()) {
      if (auto ok = require_private_directory(resolved); !ok) return std::unexpected(ok.error());
    }
  }
  return resolved;
}

std::expected<std::uint64_t, MeetingError> verify_audio_ref(const std::filesystem::path& meeting_dir,
                                                            const ArtifactRef& reference) {
  // One open gives both the digest and the size, so the two describe the same file.
  auto path = resolve_artifact(meeting_dir, reference.relative_path);
  if (!path) return std::unexpected(path.error());
  fsx::FileStatus opened;
  auto fd = open_private_file(*path, &opened);
  if (!fd) return std::unexpected(fd.error());
  // A read failure becomes an I/O error and a digest mismatch becomes a changed artifact, so the
  // caller can tell the two apart.
  auto checked = audio_verification::check_file(fd->get(), reference.sha256, &opened);
  if (!checked) return std::unexpected(MeetingError::from_io(storage::IoError::from_code(checked.error())));
  if (!checked->matches) return std::unexpected(MeetingError::artifact_changed());
  return checked->size;
}

std::expected<ArtifactRef, MeetingError> artifact_ref(const std::filesystem::path& meeting_dir,
                                                      std::string_view relative) {
  auto path = resolve_artifact(meeting_dir, relative);
  if (!path) return std::unexpected(path.error());
  fsx::FileStatus opened;
  auto fd = open_private_file(*path, &opened);
  if (!fd) return std::unexpected(fd.error());
  // Within one scan, a receipt checked again unchanged is not read again.
  auto sha = audio_verification::small_file_digest(fd->get(), &opened);
  if (!sha) return std::unexpected(MeetingError::from_io(storage::IoError::from_code(sha.error())));
  // The reference keeps the relative path as given, not the resolved path, so it compares directly
  // with the record's reference.
  return ArtifactRef{std::string(relative), std::move(*sha)};
}

std::expected<void, MeetingError> verify_artifact_ref(const std::filesystem::path& meeting_dir,
                                                      const ArtifactRef& reference) {
  auto actual = artifact_ref(meeting_dir, reference.relative_path);
  if (!actual) return std::unexpected(actual.error());
  // Only the digests are compared. The path is the record's own, so it cannot differ.
  if (actual->sha256 != reference.sha256) return std::unexpected(MeetingError::artifact_changed());
  return {};
}

std::expected<VerifiedArtifactBytes, MeetingError> read_verified_artifact(
    const std::filesystem::path& meeting_dir, const ArtifactRef& reference, std::uint64_t cap) {
  auto path = resolve_artifact(meeting_dir, reference.relative_path);
  if (!path) return std::unexpected(path.error());
  auto fd = open_private_file(*path);
  if (!fd) return std::unexpected(fd.error());

  // The whole file goes through the digest so that a changed file is reported
  // as changed even when it also grew past the cap; only the first cap bytes
  // are kept.
  digest::Sha256 hasher;
  std::string kept;
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = fsx::read_up_to(fd->get(), digest::kMeetingChunk);
    if (!chunk) return std::unexpected(MeetingError::from_io(storage::IoError::from_code(chunk.error())));
    if (chunk->empty()) break;
    hasher.update(*chunk);
    // Only the first cap bytes are kept. With a cap of 5 and one 8-byte chunk, 5 bytes are kept
    // and total becomes 8, so the caller can tell the file was larger than the cap.
    if (total < cap) {
      const std::uint64_t room = cap - total;
      kept.append(*chunk, 0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk->size())));
    }
    total += chunk->size();
    // A short chunk ended at the end of the file: another read would only find that end again.
    if (chunk->size() < digest::kMeetingChunk) break;
  }
  // The digest is checked before returning, so no bytes are handed out from a file that differs
  // from its reference.
  if (hasher.finish_hex() != reference.sha256) {
    return std::unexpected(MeetingError::artifact_changed());
  }
  return VerifiedArtifactBytes{std::move(kept), total};
}

std::expected<std::vector<CaptureReceiptArtifact>, MeetingError> receipt_artifacts(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record, bool verify_files) {
  std::vector<CaptureReceiptArtifact> entries;
  for (const ArtifactRef* reference : present_audio(record)) {
    auto name = last_component(reference->relative_path);
    if (!name) return fail("audio artifact name is invalid");
    std::uint64_t bytes = 0;
    // When files are not verified, bytes stays 0, and only the name, digest and mode of each entry
    // carry meaning.
    if (verify_files) {
      auto size = verify_audio_ref(meeting_dir, *reference);
      if (!size) return std::unexpected(size.error());
      bytes = *size;
    }
    entries.push_back({std::move(*name), bytes, reference->sha256, std::string(kPrivateMode)});
  }
  // Sorted by name so the list lines up, position by position, with a receipt that lists its
  // artifacts in name order. The stable sort keeps microphone before system audio when names tie.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CaptureReceiptArtifact& a, const CaptureReceiptArtifact& b) {
                     return a.name < b.name;
                   });
  return entries;
}

bool receipt_artifacts_match(const std::vector<CaptureReceiptArtifact>& receipt,
                             const std::vector<CaptureReceiptArtifact>& expected,
                             bool compare_sizes) {
  // Lists are compared by position, so the receipt must list its artifacts in the same name order
  // as the rebuilt list.
  if (receipt.size() != expected.size()) return false;
  for (std::size_t i = 0; i < receipt.size(); ++i) {
    const auto& got = receipt[i];
    const auto& want = expected[i];
    if (got.name != want.name || got.sha256 != want.sha256 || got.mode != want.mode) return false;
    // The receipt's own size must reach the minimum WAV size even when sizes are not compared with
    // the files.
    if (got.bytes < kMinimumWavBytes) return false;
    if (compare_sizes && got.bytes != want.bytes) return false;
  }
  return true;
}

std::expected<void, MeetingError> verify_record_static_artifacts(
    const std::filesystem::path& meeting_dir, const MeetingRecord& record) {
  const MeetingArtifacts& a = record.artifacts;
  // Checks run in a fixed order and stop at the first failure: attempt, ownership, capture
  // receipt, interruption content, transcript, note. The error returned is the first one met in
  // that order.
  if (auto ok = verify_artifact_ref(meeting_dir, a.attempt); !ok) return ok;
  if (a.ownership) {
    if (auto ok = verify_artifact_ref(meeting_dir, *a.ownership); !ok) return ok;
  }
  if (a.capture_session) {
    if (auto ok = verify_artifact_ref(meeting_dir, *a.capture_session); !ok) return ok;
  }
  // Runs after the receipt's own digest check. check_interruption then reads the receipt again
  // through its digest before parsing it.
  if (record.lifecycle == MeetingLifecycle::RecoveredInterrupted) {
    if (auto ok = check_interruption(meeting_dir, record); !ok) return ok;
  }
  if (a.current_transcript) {
    if (auto ok = verify_artifact_ref(meeting_dir, *a.current_transcript); !ok) return ok;
  }
  if (a.current_note) {
    // Both the JSON and the Markdown form of the current note must match.
    if (auto ok = verify_artifact_ref(meeting_dir, a.current_note->json); !ok) return ok;
    if (auto ok = verify_artifact_ref(meeting_dir, a.current_note->markdown); !ok) return ok;
  }
  return {};
}

std::expected<void, MeetingError> verify_record_artifacts(const std::filesystem::path& meeting_dir,
                                                          const MeetingRecord& record) {
  if (auto ok = verify_record_static_artifacts(meeting_dir, record); !ok) return ok;
  return verify_record_audio_artifacts(meeting_dir, record);
}

std::expected<void, MeetingError> verify_record_audio_artifacts(const std::filesystem::path& meeting_dir,
                                                                const MeetingRecord& record) {
  // Audio files are verified only while audio is retained, so a deleting or released meeting skips
  // them.
  if (record.retention.state == AudioState::Retained) {
    for (const ArtifactRef* audio : present_audio(record)) {
      if (auto ok = verify_audio_ref(meeting_dir, *audio); !ok) return std::unexpected(ok.error());
    }
  }
  // When present, the deletion receipt is verified whatever the audio state.
  if (record.retention.deletion_receipt) {
    if (auto ok = verify_artifact_ref(meeting_dir, *record.retention.deletion_receipt); !ok) {
      return ok;
    }
  }
  return {};
}

namespace {

// The members of an attempt and of its attestation in their stored order,
// which is also the order of their array forms.
constexpr std::array<std::string_view, 8> kAttemptKeys = {"schema",
                                                           "meeting_id",
                                                           "attempt_id",
                                                           "created_at_epoch_seconds",
                                                           "application_build_sha256",
                                                           "participant_notice_version",
                                                           "operator_attestation",
                                                           "retention_policy_sha256"};
constexpr std::array<std::string_view, 3> kAttestationKeys = {"participantsConsented", "headphones",
                                                              "operatorAlone"};

// An array of exactly the listed members becomes the object with those keys
// in that order; the object rules then read both forms alike. Anything else
// is left as it is.
template <std::size_t N>
void members_as_object(json::Json& value, const std::array<std::string_view, N>& keys) {
  // An array of another length, or any non-array, is left as it is, so the object checks that
  // follow refuse it.
  if (!value.is_array() || value.size() != N) return;
  json::Json object = json::Json::object();
  for (std::size_t i = 0; i < N; ++i) object[std::string(keys[i])] = std::move(value[i]);
  value = std::move(object);
}

}  // namespace

std::expected<CaptureAttempt, std::string> parse_capture_attempt(std::string_view bytes, AttemptForms forms) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return std::unexpected(parsed.error().message);
  // Positional arrays are converted only when the caller asks for ObjectsOrArrays; otherwise only
  // the object form passes.
  const bool arrays = forms == AttemptForms::ObjectsOrArrays;
  if (arrays) {
    members_as_object(*parsed, kAttemptKeys);
    // The attestation is converted only when the root is now an object holding it, so a root that
    // stayed an array is refused just below.
    if (parsed->is_object() && parsed->contains("operator_attestation")) {
      members_as_object((*parsed)["operator_attestation"], kAttestationKeys);
    }
  }
  if (!parsed->is_object()) {
    return std::unexpected(std::string("invalid type for the capture attempt: expected an object"));
  }
  const json::Json& root = *parsed;
  // All eight members are required whichever form was written.
  if (auto keys = json::require_keys(root, {"schema", "meeting_id", "attempt_id", "created_at_epoch_seconds",
                                            "application_build_sha256", "participant_notice_version",
                                            "operator_attestation", "retention_policy_sha256"});
      !keys) {
    return std::unexpected(keys.error().message);
  }
  CaptureAttempt attempt;
  // The six string members are read in turn, and the first one missing or not a string ends the
  // parse with its message.
  for (auto [key, field] : {std::pair{"schema", &attempt.schema}, std::pair{"meeting_id", &attempt.meeting_id},
                            std::pair{"attempt_id", &attempt.attempt_id},
                            std::pair{"application_build_sha256", &attempt.application_build_sha256},
                            std::pair{"participant_notice_version", &attempt.participant_notice_version},
                            std::pair{"retention_policy_sha256", &attempt.retention_policy_sha256}}) {
    auto value = json::get_string(root, key);
    if (!value) return std::unexpected(value.error().message);
    *field = std::move(*value);
  }
  auto created = json::get_u64(root, "created_at_epoch_seconds");
  if (!created) return std::unexpected(created.error().message);
  // When arrays are allowed, the number must also be held as an unsigned value; passing get_u64
  // alone is not enough there.
  if (arrays && !root.at("created_at_epoch_seconds").is_number_unsigned()) {
    return std::unexpected(std::string("\"created_at_epoch_seconds\" must be written without a sign"));
  }
  attempt.created_at_epoch_seconds = *created;
  auto attestation = json::get_object(root, "operator_attestation");
  if (!attestation) return std::unexpected(attestation.error().message);
  if (auto keys = json::require_keys(**attestation, {"participantsConsented", "headphones", "operatorAlone"}); !keys) {
    return std::unexpected(keys.error().message);
  }
  // Each attestation member must be a boolean. The values are only copied here;
  // attempt_matches_meeting judges them.
  for (auto [key, field] : {std::pair{"participantsConsented", &attempt.participants_consented},
                            std::pair{"headphones", &attempt.headphones},
                            std::pair{"operatorAlone", &attempt.operator_alone}}) {
    auto value = json::get_bool(**attestation, key);
    if (!value) return std::unexpected(value.error().message);
    *field = *value;
  }
  return attempt;
}

bool attempt_matches_meeting(const CaptureAttempt& attempt, std::string_view meeting_id,
                             std::string_view retention_policy_sha256) {
  // Every condition must hold: the fixed schema and notice version, this meeting and this
  // retention-policy digest, an attempt id that uuid::parse accepts, a build digest that passes
  // is_lower_hex64, and all three attestation flags true.
  return attempt.schema == kCaptureAttemptSchema && attempt.meeting_id == meeting_id &&
         uuid::parse(attempt.attempt_id).has_value() && digest::is_lower_hex64(attempt.application_build_sha256) &&
         attempt.participant_notice_version == kParticipantNoticeVersion && attempt.participants_consented &&
         attempt.headphones && attempt.operator_alone &&
         attempt.retention_policy_sha256 == retention_policy_sha256;
}

}  // namespace session_core::meeting

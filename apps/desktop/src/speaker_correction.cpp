/*
 * Reads, checks, folds and appends the per-meeting speaker-corrections document. `read_document`
 * sorts the file into Absent, Valid or Unusable in four steps: lstat, a capped private read, a
 * strict parse of the structure, then the value rules. `current_labels` folds the valid operations
 * of one transcript digest into a label map. `append` checks the new correction, reads the current
 * document, and refuses when it is unusable, full or already holds that operation id. It then
 * encodes the whole document and durably replaces the file inside an existing private directory.
 * `normalize_replacement` serves both writing and the read rules, so a stored replacement must
 * already be in normalized form.
 */
#include "speaker_correction.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include <utf8proc.h>

#include "digest.hpp"
#include "json.hpp"
#include "meeting_files.hpp"
#include "storage.hpp"
#include "uuid.hpp"

namespace desktop::speaker_correction {
namespace {

using session_core::json::Json;

constexpr std::string_view kSchemaName = "speaker-corrections/1";
constexpr std::size_t kMaxReplacementBytes = 80;

// Exactly the Unicode White_Space code points; U+200B and other zero-width characters are not
// among them.
bool is_white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// C0 controls, DEL and C1 controls. Tab is both white space and control, so it is trimmed at the
// ends but refused inside a name.
bool is_control(utf8proc_int32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Only null, "Me" and "Them" can be corrected; any other source speaker is refused on write and
// invalidates a stored document.
bool correctable(const SourceSpeaker& speaker) {
  return !speaker || *speaker == "Me" || *speaker == "Them";
}

// A non-string value or a string that does not parse as a UUID gives no id.
std::optional<Uuid> parse_uuid(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return session_core::uuid::parse(value.get_ref<const std::string&>());
}

// The reading rules: every key but source_speaker required, nothing else.
std::optional<StoredCorrection> parse_operation(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (!session_core::json::require_keys(
          value, {"operation_id", "source_transcript_sha256", "replacement", "applied_at_epoch_seconds"},
          {"source_speaker"})) {
    return std::nullopt;
  }
  StoredCorrection correction;
  auto id = parse_uuid(value["operation_id"]);
  if (!id) return std::nullopt;
  correction.operation_id = *id;
  auto digest = session_core::json::get_string(value, "source_transcript_sha256");
  if (!digest) return std::nullopt;
  correction.source_transcript_sha256 = std::move(*digest);
  // A failure to read the optional key rejects the entry; otherwise its possibly-null value
  // becomes the source speaker.
  auto speaker = session_core::json::get_optional_string(value, "source_speaker");
  if (!speaker) return std::nullopt;
  correction.source_speaker = std::move(*speaker);
  auto replacement = session_core::json::get_string(value, "replacement");
  if (!replacement) return std::nullopt;
  correction.replacement = std::move(*replacement);
  // A zero time passes here and is refused later by the document rules.
  auto applied = session_core::json::get_u64(value, "applied_at_epoch_seconds");
  if (!applied) return std::nullopt;
  correction.applied_at_epoch_seconds = *applied;
  return correction;
}

// Checks only structure and types; value rules are left to `document_rules_hold`. Any bad entry
// rejects the whole document.
std::optional<StoredCorrections> parse_document(std::string_view bytes) {
  auto parsed = session_core::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  if (!session_core::json::require_keys(root, {"schema", "meeting_id", "operations"})) return std::nullopt;
  auto schema = session_core::json::get_string(root, "schema");
  if (!schema || *schema != kSchemaName) return std::nullopt;
  StoredCorrections document;
  auto meeting_id = parse_uuid(root["meeting_id"]);
  if (!meeting_id) return std::nullopt;
  document.meeting_id = *meeting_id;
  auto operations = session_core::json::get_array(root, "operations");
  if (!operations) return std::nullopt;
  // Bounded before the entries are copied out; the rule itself is checked below.
  if ((*operations)->size() > kMaxOperations) return std::nullopt;
  document.operations.reserve((*operations)->size());
  for (const Json& value : **operations) {
    auto operation = parse_operation(value);
    if (!operation) return std::nullopt;
    document.operations.push_back(std::move(*operation));
  }
  return document;
}

// Any single breach makes the whole document Unusable. The replacement must equal its own
// normalized form, so a stored " Ana" fails because normalizing gives "Ana".
bool document_rules_hold(const StoredCorrections& document, const Uuid& meeting_id) {
  if (document.meeting_id != meeting_id) return false;
  if (document.operations.size() > kMaxOperations) return false;
  std::set<Uuid> seen;
  for (const StoredCorrection& operation : document.operations) {
    if (!seen.insert(operation.operation_id).second) return false;
    if (!session_core::digest::is_lower_hex64(operation.source_transcript_sha256)) return false;
    if (!correctable(operation.source_speaker)) return false;
    if (operation.applied_at_epoch_seconds == 0) return false;
    auto normalized = normalize_replacement(operation.replacement);
    if (!normalized || *normalized != operation.replacement) return false;
  }
  return true;
}

// A null speaker is written as JSON null, so every encoded entry carries the key.
Json speaker_json(const SourceSpeaker& speaker) { return speaker ? Json(*speaker) : Json(nullptr); }

}  // namespace

// Null reads as "Unattributed"; any text is returned as it is.
std::string source_label(const SourceSpeaker& speaker) {
  return speaker ? *speaker : std::string(kUnattributedLabel);
}

ReadOutcome read_document(const std::filesystem::path& meeting_dir, const Uuid& meeting_id) {
  const std::filesystem::path path = meeting_dir / kCorrectionsFileName;
  // Only a file that is not there counts as "no corrections". Any other
  // failure to look at it (a permission problem, a loop of links, an I/O
  // error) must not read as absence: the next append would then start a new
  // document and replace every saved correction with it.
  struct stat status {};
  // lstat does not follow a symbolic link, so a dangling link counts as present rather than Absent
  // and is left to the private read to judge.
  if (::lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? ReadOutcome{ReadOutcome::State::Absent, {}}
                           : ReadOutcome{ReadOutcome::State::Unusable, {}};
  }
  auto bytes = session_core::meeting::read_private_bytes(path, kCorrectionsCap);
  if (!bytes) return {ReadOutcome::State::Unusable, {}};
  auto document = parse_document(*bytes);
  if (!document || !document_rules_hold(*document, meeting_id)) return {ReadOutcome::State::Unusable, {}};
  return {ReadOutcome::State::Valid, std::move(*document)};
}

std::expected<LabelMap, CorrectionsUnreadable> current_labels(const std::filesystem::path& meeting_dir,
                                                              const Uuid& meeting_id,
                                                              std::string_view transcript_sha256) {
  // A malformed digest fails before the file is looked at.
  if (!session_core::digest::is_lower_hex64(transcript_sha256)) return std::unexpected(CorrectionsUnreadable{});
  ReadOutcome outcome = read_document(meeting_dir, meeting_id);
  if (outcome.state == ReadOutcome::State::Unusable) return std::unexpected(CorrectionsUnreadable{});
  LabelMap labels;
  // Operations are applied oldest first and only for this digest. For "Me" set to "Ana", then to
  // "Me", then to "Bo", the map ends with Me→Bo. Without the last step the entry is erased, since
  // "Me" is its source label.
  for (const StoredCorrection& operation : outcome.document.operations) {
    if (operation.source_transcript_sha256 != transcript_sha256) continue;
    if (operation.replacement == source_label(operation.source_speaker)) {
      labels.erase(operation.source_speaker);
    } else {
      labels[operation.source_speaker] = operation.replacement;
    }
  }
  return labels;
}

std::expected<std::string, std::string> normalize_replacement(std::string_view text) {
  const auto refused = [] { return std::unexpected(std::string(kNameRefused)); };
  // Code points with their byte offsets, so trimming keeps the inner bytes as they are.
  struct CodePoint {
    utf8proc_int32_t value;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<CodePoint> points;
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t value = 0;
    const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                       static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
    // A negative count means invalid UTF-8, such as a lone 0xC3 byte; any such sequence refuses
    // the whole name.
    if (used <= 0) return refused();
    points.push_back({value, offset, offset + static_cast<std::size_t>(used)});
    offset += static_cast<std::size_t>(used);
  }
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && is_white_space(points[first].value)) ++first;
  while (last > first && is_white_space(points[last - 1].value)) --last;
  // An empty or all-white-space name is refused.
  if (first == last) return refused();
  const std::size_t begin = points[first].begin;
  const std::size_t end = points[last - 1].end;
  // The limit counts UTF-8 bytes of the trimmed range: 80 ASCII letters pass, but 27 three-byte
  // characters (81 bytes) are refused.
  if (end - begin > kMaxReplacementBytes) return refused();
  // Only the kept range is checked, since control characters that are also white space were
  // trimmed from the ends.
  for (std::size_t i = first; i < last; ++i) {
    if (is_control(points[i].value)) return refused();
  }
  // The inner bytes are returned unchanged, with no Unicode normalization, so composed and
  // decomposed spellings stay distinct.
  return std::string(text.substr(begin, end - begin));
}

std::expected<std::string, std::string> encode(const StoredCorrections& document) {
  Json root = Json::object();
  root["schema"] = std::string(kSchemaName);
  root["meeting_id"] = session_core::uuid::format(document.meeting_id);
  Json operations = Json::array();
  for (const StoredCorrection& operation : document.operations) {
    Json entry = Json::object();
    entry["operation_id"] = session_core::uuid::format(operation.operation_id);
    entry["source_transcript_sha256"] = operation.source_transcript_sha256;
    entry["source_speaker"] = speaker_json(operation.source_speaker);
    entry["replacement"] = operation.replacement;
    entry["applied_at_epoch_seconds"] = operation.applied_at_epoch_seconds;
    operations.push_back(std::move(entry));
  }
  root["operations"] = std::move(operations);
  auto bytes = session_core::json::write_compact(root);
  // `append` replaces this message with kNotSaved.
  if (!bytes) return std::unexpected(bytes.error().message);
  return std::move(*bytes);
}

std::expected<void, std::string> append(const std::filesystem::path& meeting_dir, const Uuid& meeting_id,
                                        StoredCorrection correction) {
  // A malformed digest, uncorrectable speaker or zero time refuses before the file is read; a
  // refused name passes on its own sentence.
  if (!session_core::digest::is_lower_hex64(correction.source_transcript_sha256) ||
      !correctable(correction.source_speaker) || correction.applied_at_epoch_seconds == 0) {
    return std::unexpected(std::string(kNoLongerValid));
  }
  auto normalized = normalize_replacement(correction.replacement);
  if (!normalized) return std::unexpected(normalized.error());
  correction.replacement = std::move(*normalized);

  // Absent starts a new document for this meeting id; Unusable refuses so a damaged file is never
  // overwritten.
  ReadOutcome outcome = read_document(meeting_dir, meeting_id);
  if (outcome.state == ReadOutcome::State::Unusable) return std::unexpected(std::string(kUnreadable));
  StoredCorrections document;
  if (outcome.state == ReadOutcome::State::Valid) {
    document = std::move(outcome.document);
  } else {
    document.meeting_id = meeting_id;
  }
  // With 999 stored operations the new one makes 1000; at 1000 the next is refused.
  if (document.operations.size() >= kMaxOperations) return std::unexpected(std::string(kTooMany));
  for (const StoredCorrection& operation : document.operations) {
    // Re-sending an operation with an id already stored refuses instead of adding it twice.
    if (operation.operation_id == correction.operation_id) {
      return std::unexpected(std::string(kAlreadyRecorded));
    }
  }
  document.operations.push_back(std::move(correction));

  auto bytes = encode(document);
  if (!bytes) return std::unexpected(std::string(kNotSaved));
  // The durable replacement would create a missing directory; a correction
  // belongs in an existing private meeting directory only.
  if (!session_core::meeting::require_private_directory(meeting_dir)) {
    return std::unexpected(std::string(kNotSaved));
  }
  // The whole encoded document replaces the file; on any refusal before this line the file is left
  // untouched.
  if (!session_core::storage::durable_replace(meeting_dir / kCorrectionsFileName, *bytes)) {
    return std::unexpected(std::string(kNotSaved));
  }
  return {};
}

}  // namespace desktop::speaker_correction

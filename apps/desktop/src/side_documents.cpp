/*
 * Reads and writes a meeting's small side records (the lock flag, the operator note and the
 * meeting context) as JSON files in the meeting directory. Reads go through read_record, which
 * demands a size-capped private file with the expected schema. A file that exists but fails any
 * check is reported as unreadable rather than absent. Writes go through replace_in_meeting_dir,
 * which only replaces a file inside a directory that still holds the meeting file.
 */
#include "side_documents.hpp"

#include <sys/stat.h>

#include "meeting.hpp"
#include "meeting_files.hpp"
#include "storage.hpp"

namespace desktop {

namespace fs = std::filesystem;
using session_core::json::Json;

namespace {

// Whether anything is at `path` (a dangling or live symbolic link counts).
bool present(const fs::path& path) {
  // lstat does not follow links, so a dangling link counts as present and is then read as
  // unreadable instead of missing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_plain(const fs::path& path, mode_t type) {
  struct stat st {};
  // Tests the link itself, so a symbolic link to a directory or file does not pass.
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// The parsed object of a private file that exists; nothing when it cannot be
// read, is too large or is not exactly {"schema": <schema>, <value_key>: …}.
std::optional<Json> read_record(const fs::path& path, std::uint64_t cap, std::string_view schema,
                                std::string_view value_key) {
  auto bytes = session_core::meeting::read_private_bytes(path, cap);
  if (!bytes) return std::nullopt;
  auto parsed = session_core::json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (!session_core::json::require_keys(*parsed, {"schema", value_key})) return std::nullopt;
  auto stored_schema = session_core::json::get_string(*parsed, "schema");
  if (!stored_schema || *stored_schema != schema) return std::nullopt;
  return std::move(*parsed);
}

TextDocument read_text(const TextDocumentKind& kind, const fs::path& meeting_dir) {
  const fs::path path = meeting_dir / kind.file_name;
  // No file gives the default document; a file that fails any check gives empty text marked
  // unreadable.
  if (!present(path)) return {};
  auto record = read_record(path, kind.read_cap, kind.schema, "text");
  if (!record) return TextDocument{"", true};
  auto text = session_core::json::get_string(*record, "text");
  if (!text) return TextDocument{"", true};
  return TextDocument{std::move(*text), false};
}

std::expected<void, std::string> write_text(const TextDocumentKind& kind, const fs::path& meeting_dir,
                                            std::string_view text) {
  // The length check comes first. After it, an existing document that reads as unreadable is not
  // overwritten, so a write never replaces a file the reader could not make sense of.
  if (text.size() > kind.text_limit) return std::unexpected(std::string(kind.too_long));
  if (read_text(kind, meeting_dir).unreadable) return std::unexpected(std::string(kind.not_replaced));
  Json record = Json::object();
  record["schema"] = std::string(kind.schema);
  record["text"] = std::string(text);
  auto bytes = session_core::json::write_compact(record);
  if (!bytes || !side_documents::replace_in_meeting_dir(meeting_dir, kind.file_name, *bytes)) {
    return std::unexpected(std::string(kind.save_failed));
  }
  return {};
}

}  // namespace

bool side_documents::replace_in_meeting_dir(const fs::path& meeting_dir, std::string_view file_name,
                                            std::string_view bytes) {
  // Both checks use lstat, so a linked directory or a linked meeting file refuses the write.
  // create_parent false keeps durable_replace from making a directory that is gone.
  if (!is_plain(meeting_dir, S_IFDIR)) return false;
  if (!is_plain(meeting_dir / session_core::meeting::kMeetingFileName, S_IFREG)) return false;
  return session_core::storage::durable_replace(meeting_dir / file_name, bytes,
                                                session_core::storage::DurableReplaceOptions{.create_parent = false})
      .has_value();
}

Json TextDocument::to_json() const {
  Json out = Json::object();
  out["text"] = text;
  out["unreadable"] = unreadable;
  return out;
}

Json meeting_lock::MeetingLock::to_json() const {
  Json out = Json::object();
  out["locked"] = locked;
  out["unreadable"] = unreadable;
  return out;
}

meeting_lock::MeetingLock meeting_lock::read(const fs::path& meeting_dir) {
  const fs::path path = meeting_dir / kFileName;
  if (!present(path)) return {};
  // A lock file that exists but cannot be read counts as locked and unreadable, so a damaged lock
  // does not unlock the meeting.
  constexpr MeetingLock kUnreadable{true, true};
  auto record = read_record(path, kReadCap, kLockSchema, "locked");
  if (!record) return kUnreadable;
  auto locked = session_core::json::get_bool(*record, "locked");
  if (!locked) return kUnreadable;
  return MeetingLock{*locked, false};
}

std::string meeting_lock::serialize(bool locked) {
  // Built by hand as {"schema":"<kLockSchema>","locked":true} or false, the shape read expects.
  return "{\"schema\":\"" + std::string(kLockSchema) + "\",\"locked\":" + (locked ? "true" : "false") + "}";
}

std::expected<void, std::string> meeting_lock::write(const fs::path& meeting_dir, bool locked) {
  // Every write failure, including a failed directory check, maps to the single kSaveFailed text.
  if (!side_documents::replace_in_meeting_dir(meeting_dir, kFileName, serialize(locked))) {
    return std::unexpected(std::string(kSaveFailed));
  }
  return {};
}

operator_note::OperatorNote operator_note::read(const fs::path& meeting_dir) { return read_text(kKind, meeting_dir); }
std::expected<void, std::string> operator_note::write(const fs::path& meeting_dir, std::string_view text) {
  return write_text(kKind, meeting_dir, text);
}

meeting_context::MeetingContext meeting_context::read(const fs::path& meeting_dir) {
  return read_text(kKind, meeting_dir);
}
std::expected<void, std::string> meeting_context::write(const fs::path& meeting_dir, std::string_view text) {
  return write_text(kKind, meeting_dir, text);
}

}  // namespace desktop

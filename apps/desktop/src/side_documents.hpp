// The small documents that sit beside a meeting record in its directory: the
// lock flag, the user's own notes and the prepared meeting context.
//
// Each is one compact JSON object {"schema":…, <value>} read whole as a private
// file under a cap. Readers never fail: a missing file is the empty/unlocked
// value, a file that cannot be read or parsed is reported as unreadable (and
// an unreadable lock counts as locked). Writers refuse to write over an
// unreadable document and never create the meeting directory: a save that
// arrives after its meeting moved to the Trash, or before the meeting record
// exists, is refused instead of leaving an empty meeting directory behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json.hpp"

namespace desktop {

namespace side_documents {

// Replaces `file_name` in `meeting_dir` with `bytes` when the directory (not a
// symbolic link) holds its meeting record; false otherwise or when the write
// fails. The directory is never created.
bool replace_in_meeting_dir(const std::filesystem::path& meeting_dir, std::string_view file_name,
                            std::string_view bytes);

}  // namespace side_documents

namespace meeting_lock {

inline constexpr std::string_view kFileName = "meeting-lock.json";
inline constexpr std::string_view kLockSchema = "meeting-lock/1";
inline constexpr std::uint64_t kReadCap = 4096;
inline constexpr std::string_view kSaveFailed = "That lock could not be saved.";

struct MeetingLock {
  bool locked = false;
  bool unreadable = false;
  // {locked, unreadable}
  session_core::json::Json to_json() const;
  friend bool operator==(const MeetingLock&, const MeetingLock&) = default;
};

MeetingLock read(const std::filesystem::path& meeting_dir);
// The compact record: 41 bytes locked, 42 unlocked.
std::string serialize(bool locked);
std::expected<void, std::string> write(const std::filesystem::path& meeting_dir, bool locked);

}  // namespace meeting_lock

// The two text documents share one shape; only names, caps and sentences differ.
struct TextDocumentKind {
  std::string_view file_name;
  std::string_view schema;
  std::uint64_t read_cap;
  std::uint64_t text_limit;
  std::string_view too_long;
  std::string_view not_replaced;
  std::string_view save_failed;
};

// What a reader hands on: the stored text (or empty) and whether a file that
// exists could not be read.
struct TextDocument {
  std::string text;
  bool unreadable = false;
  // {text, unreadable}
  session_core::json::Json to_json() const;
  friend bool operator==(const TextDocument&, const TextDocument&) = default;
};

namespace operator_note {

inline constexpr TextDocumentKind kKind{
    "operator-note.json",
    "operator-note/1",
    2097152,
    262144,
    "That note is too long to save.",
    "This meeting's note could not be read, so it was not replaced.",
    "That note could not be saved.",
};
using OperatorNote = TextDocument;

OperatorNote read(const std::filesystem::path& meeting_dir);
std::expected<void, std::string> write(const std::filesystem::path& meeting_dir, std::string_view text);

}  // namespace operator_note

namespace meeting_context {

inline constexpr TextDocumentKind kKind{
    "meeting-context.json",
    "meeting-context/1",
    65536,
    16384,
    "That context is too long to save.",
    "This meeting's context could not be read, so it was not replaced.",
    "That context could not be saved.",
};
using MeetingContext = TextDocument;

MeetingContext read(const std::filesystem::path& meeting_dir);
std::expected<void, std::string> write(const std::filesystem::path& meeting_dir, std::string_view text);

}  // namespace meeting_context

}  // namespace desktop

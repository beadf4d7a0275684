// The corpus index: `library/corpus.sqlite3` ("corpus-index/2"), a derived
// SQLite mirror of the readable meetings of the library (one row per meeting,
// its turns, and its visible words cut into 128-word windows with their
// digests and source ranges), plus a table of per-window vectors that this
// version only prunes.
//
// It is never the source of truth. A synchronisation hashes what the index
// mirrors and rewrites everything, in one transaction, only when that digest
// differs from the one stored after the last complete rewrite; a failed
// rewrite rolls back and leaves the previous rows and digest. A vector
// survives a rewrite exactly when its window comes back with the same text.
//
// The connection is used by one thread at a time (SQLite's own connection
// mutex is off); nothing else opens the file. Every value is a bound
// parameter.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_window.hpp"
#include "meeting.hpp"
#include "storage.hpp"

struct sqlite3;

namespace session_core::corpus_index {

inline constexpr std::string_view kCorpusSchema = "corpus-index/2";
inline constexpr std::int64_t kAppliedMigration = 2;
inline constexpr std::string_view kLibraryDir = "library";
inline constexpr std::string_view kCorpusFileName = "corpus.sqlite3";

// What the index needs of one readable meeting of the library projection, in
// the projection's row order. The library rows carry all of it; an adapter
// copies the fields over one to one.
struct DerivedRow {
  std::string meeting_id;
  meeting::MeetingLifecycle lifecycle = meeting::MeetingLifecycle::Incomplete;
  std::uint64_t created_at_epoch_seconds = 0;  // from attempt.json
  std::string meeting_record_sha256;           // digest of meeting.json
  std::string attempt_sha256;                  // digest of attempt.json
  std::optional<std::string> transcript_sha256;
  std::optional<std::string> transcript_relative_path;
  std::optional<std::string> note_json_sha256;
  std::optional<std::string> note_markdown_sha256;
  std::optional<std::string> title;   // custom title
  std::optional<std::string> folder;  // name of the folder it is filed in
  std::vector<corpus_window::CorpusTurn> turns;  // transcript order, withheld ones included
};

enum class CorpusIndexErrorKind {
  StorageUnavailable,  // the library directory cannot be resolved, created or inspected
  UnsafeFile,          // directory or file not private, mode not settable, journal mode not DELETE
  NewerSchema,         // an applied migration above 2
  InvalidRow,          // a lifecycle without a stored name, a value out of range, a window not rebuildable
  Sqlite,              // any failure SQLite reports
};

struct CorpusIndexError {
  CorpusIndexErrorKind kind = CorpusIndexErrorKind::Sqlite;
  std::string detail;  // SQLite's or the system's message, when there is one
};

// The kind's name, with the detail in parentheses when there is one.
std::string debug(const CorpusIndexError& error);

template <typename T>
using CorpusResult = std::expected<T, CorpusIndexError>;

struct ReplaceCounts {
  std::uint64_t meetings = 0;
  std::uint64_t turns = 0;
  std::uint64_t windows = 0;
  friend bool operator==(const ReplaceCounts&, const ReplaceCounts&) = default;
};

// Unchanged, or Replaced with what was written.
struct SyncOutcome {
  enum Kind { Unchanged, Replaced };
  Kind kind = Unchanged;
  ReplaceCounts counts;
};

// The stored lifecycle text ("transcript-ready", ...); InvalidRow for a value
// that has none.
CorpusResult<std::string_view> lifecycle_name(meeting::MeetingLifecycle lifecycle);

// The corpus digest: SHA-256 over "corpus-index/2" and, per row not excluded,
// eight fields each led by 0x1F (an absent field is 0x1F 0x00), then 0x1E.
std::string corpus_digest(const std::vector<DerivedRow>& rows, const std::set<std::string>& excluded);

class CorpusIndex {
 public:
  // Makes sure `library` is a 0700 directory, refuses a corpus file that is
  // not a regular 0600 file, opens it without following a link (creating it
  // 0600), sets the pragmas, reads back journal mode DELETE, and migrates.
  static CorpusResult<CorpusIndex> open(const storage::StorageRoot& root);

  CorpusIndex(CorpusIndex&&) noexcept = default;
  CorpusIndex& operator=(CorpusIndex&&) noexcept = default;
  ~CorpusIndex();

  // Rewrites only when the corpus digest differs from the stored one, then
  // stores the new digest after the commit.
  CorpusResult<SyncOutcome> sync_if_changed_excluding(const std::vector<DerivedRow>& rows,
                                                      const std::set<std::string>& excluded);
  // Rewrites every table but the vectors in one transaction, prunes vectors
  // whose window did not come back unchanged, and leaves the digest NULL.
  CorpusResult<ReplaceCounts> replace_from_projection_excluding(const std::vector<DerivedRow>& rows,
                                                                const std::set<std::string>& excluded);
  // Brings the schema to migration 2: nothing when current, NewerSchema above,
  // everything dropped and recreated below, created when unknown.
  CorpusResult<void> migrate();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  CorpusIndex(std::unique_ptr<sqlite3, Close> db, std::filesystem::path path)
      : db_(std::move(db)), path_(std::move(path)) {}

  std::unique_ptr<sqlite3, Close> db_;
  std::filesystem::path path_;
};

}  // namespace session_core::corpus_index

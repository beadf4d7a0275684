/*
 * Keeps a rebuildable SQLite index of the library's meetings, their turns, and the corpus windows
 * and segments derived from those turns. open checks the library directory and the database file,
 * opens the file without following a link, forces the delete journal and then migrates the schema,
 * so every other method runs on a current schema. sync_if_changed_excluding hashes the rows it is
 * given and, only when that hash differs from the one stored in index_identity, rewrites every
 * table except the vectors in one transaction. Window vectors survive a rewrite only where a
 * window with the same meeting, index and text digest is rebuilt.
 */
#include "corpus_index.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "digest.hpp"
#include "fsx.hpp"

namespace session_core::corpus_index {

namespace {

namespace fs = std::filesystem;
using Kind = CorpusIndexErrorKind;

std::unexpected<CorpusIndexError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(CorpusIndexError{kind, std::move(detail)});
}
// A null handle means SQLite could not allocate the connection at all, so there is no message to
// read from it.
std::unexpected<CorpusIndexError> sqlite_failure(sqlite3* db) {
  return fail(Kind::Sqlite, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Every statement uses IF NOT EXISTS, so running it on a file that already has the tables changes
// nothing. corpus_window_segment and corpus_window_vector carry no foreign key, so deleting a
// meeting does not cascade to them and their rows must be removed explicitly.
constexpr std::string_view kCreateScript = R"sql(
CREATE TABLE IF NOT EXISTS index_identity (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  schema TEXT NOT NULL,
  sqlite_version TEXT NOT NULL,
  applied_migration INTEGER NOT NULL,
  corpus_digest TEXT
);
CREATE TABLE IF NOT EXISTS meeting (
  meeting_id TEXT PRIMARY KEY,
  created_at_epoch_seconds INTEGER NOT NULL,
  lifecycle TEXT NOT NULL,
  meeting_record_sha256 TEXT NOT NULL,
  attempt_sha256 TEXT NOT NULL,
  transcript_sha256 TEXT,
  transcript_relative_path TEXT,
  note_json_sha256 TEXT,
  note_markdown_sha256 TEXT,
  title TEXT,
  folder TEXT
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS meeting_created_at ON meeting (created_at_epoch_seconds DESC, meeting_id ASC);
CREATE INDEX IF NOT EXISTS meeting_folder ON meeting (folder);
CREATE TABLE IF NOT EXISTS turn (
  meeting_id TEXT NOT NULL REFERENCES meeting (meeting_id) ON DELETE CASCADE,
  turn_index INTEGER NOT NULL,
  visible_index INTEGER,
  gated INTEGER NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY (meeting_id, turn_index)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS corpus_window (
  meeting_id TEXT NOT NULL REFERENCES meeting (meeting_id) ON DELETE CASCADE,
  window_index INTEGER NOT NULL,
  word_count INTEGER NOT NULL,
  text_sha256 TEXT NOT NULL,
  PRIMARY KEY (meeting_id, window_index)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS corpus_window_segment (
  meeting_id TEXT NOT NULL,
  window_index INTEGER NOT NULL,
  segment_index INTEGER NOT NULL,
  source_turn_index INTEGER NOT NULL,
  original_scalar_start INTEGER NOT NULL,
  original_scalar_end INTEGER NOT NULL,
  PRIMARY KEY (meeting_id, window_index, segment_index)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS corpus_window_vector (
  meeting_id TEXT NOT NULL,
  window_index INTEGER NOT NULL,
  embedder TEXT NOT NULL,
  text_sha256 TEXT NOT NULL,
  vector BLOB NOT NULL,
  PRIMARY KEY (meeting_id, window_index, embedder)
) WITHOUT ROWID;
)sql";

// Drops children before parents; run only when the stored migration is older, and it takes the
// stored vectors with it.
constexpr std::string_view kDropScript = R"sql(
DROP TABLE IF EXISTS corpus_window_vector;
DROP TABLE IF EXISTS corpus_window_segment;
DROP TABLE IF EXISTS corpus_window;
DROP TABLE IF EXISTS turn;
DROP TABLE IF EXISTS meeting;
DROP TABLE IF EXISTS index_identity;
)sql";

// Deletes each stored vector whose meeting, window index and text digest no longer match a window
// row, so a vector for unchanged window text keeps its embedding across a rewrite.
constexpr std::string_view kPruneVectors = R"sql(
DELETE FROM corpus_window_vector WHERE NOT EXISTS (
  SELECT 1 FROM corpus_window AS w
  WHERE w.meeting_id = corpus_window_vector.meeting_id
    AND w.window_index = corpus_window_vector.window_index
    AND w.text_sha256 = corpus_window_vector.text_sha256)
)sql";

// One prepared statement, finalised on destruction.
class Statement {
 public:
  // On failure the partly prepared handle is finalised (finalising null does nothing) and the
  // connection's message is returned.
  static CorpusResult<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return sqlite_failure(db);
    }
    return Statement(db, stmt);
  }
  // The moved-from object is left with a null statement, so its destructor's finalise does
  // nothing; assignment is deleted so a live statement is never overwritten.
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }

  CorpusResult<void> bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement runs.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
      return sqlite_failure(db_);
    }
    return {};
  }
  CorpusResult<void> bind_optional_text(int index, const std::optional<std::string>& text) {
    if (!text) return bind_null(index);
    return bind_text(index, *text);
  }
  CorpusResult<void> bind_int(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return sqlite_failure(db_);
    return {};
  }
  CorpusResult<void> bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return sqlite_failure(db_);
    return {};
  }
  // Runs a statement that returns no rows, then makes it ready for new values.
  CorpusResult<void> run() {
    const int rc = sqlite3_step(stmt_);
    // Anything but SQLITE_DONE, a returned row included, is a failure; the message is read before
    // the reset, and the bindings are left as they were.
    if (rc != SQLITE_DONE) {
      auto error = sqlite_failure(db_);
      sqlite3_reset(stmt_);
      return error;
    }
    sqlite3_reset(stmt_);
    // Clearing the bindings sets every parameter back to NULL, so a value from the previous row
    // cannot carry into a parameter the next row leaves unbound.
    sqlite3_clear_bindings(stmt_);
    return {};
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

CorpusResult<void> exec(sqlite3* db, std::string_view script) {
  // Copied because sqlite3_exec needs a NUL-terminated string and a string_view does not promise
  // one; a multi-statement script runs in order and stops at its first error.
  const std::string sql(script);
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_failure(db);
  return {};
}

// A stored integer must fit SQLite's signed 64 bits.
CorpusResult<std::int64_t> as_int(std::uint64_t value) {
  // For example 2^63 is one past the largest int64 and is refused as InvalidRow instead of being
  // stored as a negative number.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(Kind::InvalidRow, "value out of range");
  }
  return static_cast<std::int64_t>(value);
}

// Returns early with the error of any std::expected expression; the if-initialiser keeps each
// result scoped to its own check. Undefined at the end of this file.
#define CORPUS_TRY(expr)                                 \
  do {                                                   \
    if (auto try_result = (expr); !try_result) {         \
      return std::unexpected(std::move(try_result.error())); \
    }                                                    \
  } while (false)

// The prepared inserts of one rewrite, reused for every row.
struct Inserts {
  Statement meeting;
  Statement turn;
  Statement window;
  Statement segment;
};

// Prepares the four inserts once per rewrite; on the first failure its error is returned and the
// statements already prepared are finalised as they go out of scope.
CorpusResult<Inserts> prepare_inserts(sqlite3* db) {
  auto meeting = Statement::prepare(
      db,
      "INSERT INTO meeting (meeting_id, created_at_epoch_seconds, lifecycle, meeting_record_sha256, "
      "attempt_sha256, transcript_sha256, transcript_relative_path, note_json_sha256, note_markdown_sha256, title, "
      "folder) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!meeting) return std::unexpected(meeting.error());
  auto turn = Statement::prepare(
      db, "INSERT INTO turn (meeting_id, turn_index, visible_index, gated, text) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!turn) return std::unexpected(turn.error());
  auto window = Statement::prepare(
      db, "INSERT INTO corpus_window (meeting_id, window_index, word_count, text_sha256) VALUES (?1, ?2, ?3, ?4)");
  if (!window) return std::unexpected(window.error());
  auto segment = Statement::prepare(
      db,
      "INSERT INTO corpus_window_segment (meeting_id, window_index, segment_index, source_turn_index, "
      "original_scalar_start, original_scalar_end) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!segment) return std::unexpected(segment.error());
  return Inserts{std::move(*meeting), std::move(*turn), std::move(*window), std::move(*segment)};
}

CorpusResult<void> insert_row(Inserts& ins, const DerivedRow& row, ReplaceCounts& counts) {
  auto lifecycle = lifecycle_name(row.lifecycle);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  auto created = as_int(row.created_at_epoch_seconds);
  if (!created) return std::unexpected(created.error());

  auto& m = ins.meeting;
  CORPUS_TRY(m.bind_text(1, row.meeting_id));
  CORPUS_TRY(m.bind_int(2, *created));
  CORPUS_TRY(m.bind_text(3, *lifecycle));
  CORPUS_TRY(m.bind_text(4, row.meeting_record_sha256));
  CORPUS_TRY(m.bind_text(5, row.attempt_sha256));
  CORPUS_TRY(m.bind_optional_text(6, row.transcript_sha256));
  CORPUS_TRY(m.bind_optional_text(7, row.transcript_relative_path));
  CORPUS_TRY(m.bind_optional_text(8, row.note_json_sha256));
  CORPUS_TRY(m.bind_optional_text(9, row.note_markdown_sha256));
  CORPUS_TRY(m.bind_optional_text(10, row.title));
  CORPUS_TRY(m.bind_optional_text(11, row.folder));
  CORPUS_TRY(m.run());
  ++counts.meetings;

  for (const auto& turn : row.turns) {
    auto index = as_int(turn.source_turn_index);
    if (!index) return std::unexpected(index.error());
    auto& t = ins.turn;
    CORPUS_TRY(t.bind_text(1, row.meeting_id));
    CORPUS_TRY(t.bind_int(2, *index));
    if (turn.visible_index) {
      auto visible = as_int(*turn.visible_index);
      if (!visible) return std::unexpected(visible.error());
      CORPUS_TRY(t.bind_int(3, *visible));
    } else {
      CORPUS_TRY(t.bind_null(3));
    }
    // The turn's withheld flag is what the gated column stores, as 1 or 0.
    CORPUS_TRY(t.bind_int(4, turn.withheld ? 1 : 0));
    CORPUS_TRY(t.bind_text(5, turn.text));
    CORPUS_TRY(t.run());
    ++counts.turns;
  }

  // Windows and their texts are recomputed from the turns here rather than taken from the row;
  // texts runs in step with windows, index for index.
  const auto windows = corpus_window::windows(row.turns);
  const auto texts = corpus_window::window_texts(windows, row.turns);
  for (std::size_t n = 0; n < windows.size(); ++n) {
    const auto& window = windows[n];
    const auto& text = texts[n];
    // A single window whose text cannot be rebuilt fails the whole row, and with it the whole
    // rewrite.
    if (!text) return fail(Kind::InvalidRow, "window text cannot be rebuilt");
    auto window_index = as_int(window.window_index);
    if (!window_index) return std::unexpected(window_index.error());
    auto& w = ins.window;
    CORPUS_TRY(w.bind_text(1, row.meeting_id));
    CORPUS_TRY(w.bind_int(2, *window_index));
    CORPUS_TRY(w.bind_int(3, window.word_count));
    // This digest of the rebuilt text is what kPruneVectors compares against, so an unchanged
    // window keeps its stored vectors.
    CORPUS_TRY(w.bind_text(4, corpus_window::window_digest(*text)));
    CORPUS_TRY(w.run());
    for (std::size_t i = 0; i < window.segments.size(); ++i) {
      const auto& segment = window.segments[i];
      auto source = as_int(segment.source_turn_index);
      auto start = as_int(segment.start);
      auto end = as_int(segment.end);
      if (!source || !start || !end) return fail(Kind::InvalidRow, "value out of range");
      auto& s = ins.segment;
      CORPUS_TRY(s.bind_text(1, row.meeting_id));
      CORPUS_TRY(s.bind_int(2, *window_index));
      // segment_index is the segment's position within its window, counting from 0.
      CORPUS_TRY(s.bind_int(3, static_cast<std::int64_t>(i)));
      CORPUS_TRY(s.bind_int(4, *source));
      CORPUS_TRY(s.bind_int(5, *start));
      CORPUS_TRY(s.bind_int(6, *end));
      CORPUS_TRY(s.run());
    }
    // Only windows are counted; segments add nothing to the counts.
    ++counts.windows;
  }
  return {};
}

// Each field is preceded by 0x1F and an absent field adds one NUL byte, so an absent title (0x1F
// 0x00) hashes differently from a present empty one (0x1F alone).
void feed_field(digest::Sha256& hash, const std::optional<std::string_view>& field) {
  hash.update("\x1F");
  if (field) {
    hash.update(*field);
  } else {
    hash.update(std::string_view("\0", 1));
  }
}
std::optional<std::string_view> view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// debug indexes this by the numeric value of CorpusIndexErrorKind, so the order here must follow
// that enum's.
constexpr std::array<std::string_view, 5> kKindNames = {"StorageUnavailable", "UnsafeFile", "NewerSchema",
                                                        "InvalidRow", "Sqlite"};

}  // namespace

// Gives the kind name, with the detail in parentheses when there is one, e.g. InvalidRow(value out
// of range).
std::string debug(const CorpusIndexError& error) {
  std::string out(kKindNames[static_cast<std::size_t>(error.kind)]);
  if (!error.detail.empty()) out += "(" + error.detail + ")";
  return out;
}

CorpusResult<std::string_view> lifecycle_name(meeting::MeetingLifecycle lifecycle) {
  // Enumerator values past RecoveredInterrupted, such as one cast from an out-of-range integer,
  // are refused before stored_name sees them.
  if (static_cast<unsigned>(lifecycle) > static_cast<unsigned>(meeting::MeetingLifecycle::RecoveredInterrupted)) {
    return fail(Kind::InvalidRow, "lifecycle has no stored name");
  }
  return meeting::stored_name(lifecycle);
}

// Starts from the schema name so a schema change changes every digest; each row not excluded feeds
// its meeting id, record and attempt digests, transcript and note digests, title and folder, ended
// by 0x1E. Rows that differ only in other fields give the same digest, and rows are taken in the
// given order, so reordering them changes it.
std::string corpus_digest(const std::vector<DerivedRow>& rows, const std::set<std::string>& excluded) {
  digest::Sha256 hash;
  hash.update(kCorpusSchema);
  for (const auto& row : rows) {
    if (excluded.contains(row.meeting_id)) continue;
    feed_field(hash, std::string_view(row.meeting_id));
    feed_field(hash, std::string_view(row.meeting_record_sha256));
    feed_field(hash, std::string_view(row.attempt_sha256));
    feed_field(hash, view(row.transcript_sha256));
    feed_field(hash, view(row.note_json_sha256));
    feed_field(hash, view(row.note_markdown_sha256));
    feed_field(hash, view(row.title));
    feed_field(hash, view(row.folder));
    hash.update("\x1E");
  }
  return hash.finish_hex();
}

// sqlite3_close_v2 defers the actual close until any statements still open are finalised.
void CorpusIndex::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

CorpusIndex::~CorpusIndex() = default;

// Checks in order: the library directory exists or is created and is a real 0700 directory; a
// corpus file already present must be a regular 0600 file, its absence is fine, and any other stat
// error is StorageUnavailable.
CorpusResult<CorpusIndex> CorpusIndex::open(const storage::StorageRoot& root) {
  auto library = root.resolve(fs::path(kLibraryDir));
  if (!library) return fail(Kind::StorageUnavailable, storage::display(library.error()));
  if (auto made = storage::create_private_dir(*library); !made) {
    return fail(Kind::StorageUnavailable, storage::display(made.error()));
  }
  auto dir = fsx::status_path_nofollow(AT_FDCWD, library->native());
  if (!dir) return fail(Kind::StorageUnavailable, dir.error().message());
  if (!S_ISDIR(dir->mode) || (dir->mode & 0777) != 0700) return fail(Kind::UnsafeFile, "library directory");

  const fs::path path = *library / kCorpusFileName;
  auto existing = fsx::status_path_nofollow(AT_FDCWD, path.native());
  if (existing) {
    if (!S_ISREG(existing->mode) || (existing->mode & 0777) != 0600) return fail(Kind::UnsafeFile, "corpus file");
  } else if (existing.error() != std::errc::no_such_file_or_directory) {
    return fail(Kind::StorageUnavailable, existing.error().message());
  }

  // NOFOLLOW: a link put in place after the check above is refused, not opened.
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The unique_ptr takes the handle even when the open fails, since SQLite can return a handle
  // that must still be closed; the failure message is read from it before it closes.
  std::unique_ptr<sqlite3, Close> db(raw);
  if (rc != SQLITE_OK) return sqlite_failure(raw);
  sqlite3_extended_result_codes(raw, 1);

  // The bits are set on a descriptor that did not follow a link, never by path.
  auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(Kind::UnsafeFile, fd.error().message());
  auto st = fsx::status_fd(fd->get());
  // O_NONBLOCK keeps the open from waiting on a FIFO at the path; this descriptor check then
  // refuses anything but a regular file.
  if (!st || !S_ISREG(st->mode)) return fail(Kind::UnsafeFile, "corpus file");
  // A file SQLite has just created gets mode 0600 here; an existing one has already passed the
  // 0600 check.
  if (::fchmod(fd->get(), 0600) != 0) return fail(Kind::UnsafeFile, fsx::last_error().message());

  // foreign_keys makes the parent checks and ON DELETE CASCADE take effect; secure_delete
  // overwrites deleted content.
  if (auto ok = exec(raw, "PRAGMA journal_mode = DELETE; PRAGMA secure_delete = ON; PRAGMA foreign_keys = ON;");
      !ok) {
    return std::unexpected(ok.error());
  }
  {
    // Scoped: a statement left open would lock the tables the migration drops.
    auto mode = Statement::prepare(raw, "PRAGMA journal_mode");
    if (!mode) return std::unexpected(mode.error());
    if (sqlite3_step(mode->get()) != SQLITE_ROW) return sqlite_failure(raw);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mode->get(), 0));
    // Setting journal_mode does not fail when the change is refused, so the mode is read back and
    // any answer but delete is UnsafeFile.
    if (text == nullptr || sqlite3_stricmp(text, "delete") != 0) return fail(Kind::UnsafeFile, "journal mode");
  }

  // Migration runs before the index is returned, so every caller gets a current schema or an
  // error.
  CorpusIndex index(std::move(db), path);
  if (auto migrated = index.migrate(); !migrated) return std::unexpected(migrated.error());
  return index;
}

// Reads the stored migration number: equal returns at once, greater is NewerSchema with nothing
// touched, smaller drops every table first. A missing identity row or a non-integer value is
// treated like a new file, and the create script runs over whatever tables already exist.
CorpusResult<void> CorpusIndex::migrate() {
  sqlite3* db = db_.get();
  bool current = false;
  bool older = false;
  {
    auto query = Statement::prepare(db, "SELECT applied_migration FROM index_identity WHERE id = 0");
    // A missing table fails the prepare: the schema is unknown, nothing is dropped.
    if (query && sqlite3_step(query->get()) == SQLITE_ROW &&
        sqlite3_column_type(query->get(), 0) == SQLITE_INTEGER) {
      const auto applied = sqlite3_column_int64(query->get(), 0);
      if (applied == kAppliedMigration) current = true;
      if (applied > kAppliedMigration) return fail(Kind::NewerSchema);
      if (applied < kAppliedMigration) older = true;
    }
  }
  if (current) return {};
  if (older) CORPUS_TRY(exec(db, kDropScript));
  CORPUS_TRY(exec(db, kCreateScript));
  // Leaving corpus_digest out of the replace stores it as NULL, so the first sync after a
  // migration always rewrites.
  auto identity = Statement::prepare(
      db, "INSERT OR REPLACE INTO index_identity (id, schema, sqlite_version, applied_migration) VALUES (?1, ?2, ?3, ?4)");
  if (!identity) return std::unexpected(identity.error());
  CORPUS_TRY(identity->bind_int(1, 0));
  CORPUS_TRY(identity->bind_text(2, kCorpusSchema));
  CORPUS_TRY(identity->bind_text(3, sqlite3_libversion()));
  CORPUS_TRY(identity->bind_int(4, kAppliedMigration));
  return identity->run();
}

// Any difference from the stored digest, or a NULL or missing one, leads to a full rewrite.
// Excluding a meeting id that appears in rows changes the digest, so that meeting is dropped from
// the index on the next sync.
CorpusResult<SyncOutcome> CorpusIndex::sync_if_changed_excluding(const std::vector<DerivedRow>& rows,
                                                                 const std::set<std::string>& excluded) {
  sqlite3* db = db_.get();
  const std::string digest = corpus_digest(rows, excluded);
  {
    auto stored = Statement::prepare(db, "SELECT corpus_digest FROM index_identity WHERE id = 0");
    if (!stored) return std::unexpected(stored.error());
    const int rc = sqlite3_step(stored->get());
    if (rc == SQLITE_ROW && sqlite3_column_type(stored->get(), 0) == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stored->get(), 0));
      if (text != nullptr && digest == text) return SyncOutcome{SyncOutcome::Unchanged, {}};
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      return sqlite_failure(db);
    }
  }
  auto counts = replace_from_projection_excluding(rows, excluded);
  if (!counts) return std::unexpected(counts.error());
  // The new digest is written only after the rewrite has committed; if this update fails the
  // digest stays NULL and the next sync rewrites again.
  auto update = Statement::prepare(db, "UPDATE index_identity SET corpus_digest = ?1 WHERE id = 0");
  if (!update) return std::unexpected(update.error());
  CORPUS_TRY(update->bind_text(1, digest));
  CORPUS_TRY(update->run());
  return SyncOutcome{SyncOutcome::Replaced, *counts};
}

// Replaces every meeting, turn, window and segment in one transaction, skipping excluded meeting
// ids and leaving vectors only where kPruneVectors keeps them.
CorpusResult<ReplaceCounts> CorpusIndex::replace_from_projection_excluding(const std::vector<DerivedRow>& rows,
                                                                           const std::set<std::string>& excluded) {
  sqlite3* db = db_.get();
  auto rewrite = [&]() -> CorpusResult<ReplaceCounts> {
    CORPUS_TRY(exec(db, "BEGIN DEFERRED"));
    // Deletes children before parents; corpus_window_vector is not cleared here, so matching
    // vectors can survive the prune.
    CORPUS_TRY(exec(db,
                    "DELETE FROM corpus_window_segment; DELETE FROM corpus_window; DELETE FROM turn; "
                    "DELETE FROM meeting;"));
    // The inserts are prepared after the deletes and finalised when the lambda returns, before any
    // rollback below.
    auto inserts = prepare_inserts(db);
    if (!inserts) return std::unexpected(inserts.error());
    ReplaceCounts counts;
    for (const auto& row : rows) {
      if (excluded.contains(row.meeting_id)) continue;
      CORPUS_TRY(insert_row(*inserts, row, counts));
    }
    CORPUS_TRY(exec(db, kPruneVectors));
    // Cleared inside the transaction, so a committed rewrite whose digest update later fails is
    // still seen as changed.
    CORPUS_TRY(exec(db, "UPDATE index_identity SET corpus_digest = NULL WHERE id = 0"));
    CORPUS_TRY(exec(db, "COMMIT"));
    return counts;
  };
  auto counts = rewrite();
  // A failed COMMIT may already have ended the transaction; roll back only one
  // that is still open.
  if (!counts && sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
  return counts;
}

#undef CORPUS_TRY

}  // namespace session_core::corpus_index

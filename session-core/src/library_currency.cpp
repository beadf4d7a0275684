/*
 * Takes a stat-based signature of every path a library rebuild reads, and uses it to skip rescans.
 * take records meetings/, each candidate meeting directory walked to a bounded depth and size, and
 * the library directory with its metadata file. It marks itself untrusted when any part cannot be
 * listed or any compared time stamp is too close to the moment it was taken. unchanged re-stats
 * each recorded path. When that fails, is_current_by_signature falls back to
 * validate_snapshot_excluding, counts the rescan, and keeps a renewed signature only when the
 * rescan agrees.
 */
#include "library_currency.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "library_metadata.hpp"
#include "meeting.hpp"
#include "storage.hpp"
#include "utf8_text.hpp"

namespace session_core::library_read {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// As for remembered audio: a time stamp must lie this far before the
// signature was taken, two seconds where the file system keeps whole seconds.
constexpr std::int64_t kFineTick = 10'000'000;
constexpr std::int64_t kCoarseTick = 2 * kSecond;
// A meeting directory is a handful of files; a tree far beyond that is not
// worth recording, and one that deep is not a meeting.
constexpr std::size_t kMaxPathsPerMeeting = 4096;
constexpr int kMaxDepth = 8;

// Process-wide counters: g_rescans feeds currency_rescans, and g_serials gives each taken
// signature a distinct serial.
std::atomic<std::uint64_t> g_rescans{0};
std::atomic<std::uint64_t> g_serials{0};

std::int64_t to_ns(const fsx::Timestamp& t) { return t.seconds * kSecond + t.nanoseconds; }

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

PathSignature signature_of(const fsx::FileStatus& st) {
  return PathSignature{st.device, st.inode, st.mode, st.uid, st.size, st.modified, st.changed};
}

// A signature is settled only when both of its times lie more than one tick before it was taken.
// If both nanosecond parts are zero, the tick is 2 s: a change at 100 s is unsettled for a
// signature taken at 101.5 s (100 + 2 > 101.5) and settled for one taken at 102.5 s.
bool settled(const PathSignature& s, std::int64_t taken_ns) {
  const bool whole_seconds = s.changed.nanoseconds == 0 && s.modified.nanoseconds == 0;
  const std::int64_t tick = whole_seconds ? kCoarseTick : kFineTick;
  return to_ns(s.changed) + tick < taken_ns && to_ns(s.modified) + tick < taken_ns;
}

// For identity-only paths, only device, inode, mode and owner are compared, so size and time
// changes do not count as a change; an absent path stays absent.
std::optional<PathSignature> comparable(const std::optional<PathSignature>& s, bool identity_only) {
  if (!s || !identity_only) return s;
  PathSignature out = *s;
  out.size = 0;
  out.modified = {};
  out.changed = {};
  return out;
}

// Lists one directory open on `fd`; false when it cannot be read whole.
bool list_names(int fd, std::vector<std::string>& names) {
  // The descriptor is duplicated because fdopendir takes ownership and closedir closes it; the
  // caller's own descriptor stays open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    // A null entry with errno still zero ends a complete listing; otherwise the read failed part
    // way through and the listing cannot be used.
    if (entry == nullptr) return errno == 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

}  // namespace

LibrarySignature LibrarySignature::take(const fs::path& root, const std::set<std::string>& excluded) {
  LibrarySignature out;
  // Adding 1 makes the first serial 1, so 0 never names a taking.
  out.serial_ = g_serials.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::int64_t taken = now_ns();
  bool listable = true;

  // Appends one entry per path. A path that fails with ENOENT is recorded as absent, so a later
  // appearance counts as a change; any other status failure makes the whole signature untrusted.
  auto record = [&](const fs::path& path, bool identity_only) -> std::optional<fsx::FileStatus> {
    auto st = fsx::status_path_nofollow(AT_FDCWD, path.native());
    if (!st) {
      if (st.error().value() == ENOENT) {
        out.paths_.push_back(Recorded{path.native(), std::nullopt, identity_only});
      } else {
        listable = false;
      }
      return std::nullopt;
    }
    out.paths_.push_back(Recorded{path.native(), signature_of(*st), identity_only});
    return *st;
  };

  // A directory and everything below it, without following links.
  std::size_t budget = 0;
  auto walk = [&](auto& self, const fs::path& dir, int depth) -> void {
    if (!listable) return;
    // Past depth 8, or past the 4096-entry budget of one meeting, trust is given up rather than
    // keeping a partial tree that could miss a change.
    if (depth > kMaxDepth || budget == 0) {
      listable = false;
      return;
    }
    auto fd = fsx::open_at(AT_FDCWD, dir.native(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
    if (!fd) {
      listable = false;
      return;
    }
    std::vector<std::string> names;
    if (!list_names(fd->get(), names)) {
      listable = false;
      return;
    }
    for (const std::string& name : names) {
      if (budget == 0) {
        listable = false;
        return;
      }
      --budget;
      auto st = record(dir / name, false);
      if (!listable) return;
      // Only real directories are entered; status is taken without following links, so a link to a
      // directory is recorded but never walked.
      if (st && S_ISDIR(st->mode)) self(self, dir / name, depth + 1);
    }
  };

  const fs::path meetings = root / storage::kMeetingsDir;
  auto meetings_status = record(meetings, false);
  if (meetings_status && S_ISDIR(meetings_status->mode)) {
    auto fd = fsx::open_at(AT_FDCWD, meetings.native(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
    std::vector<std::string> names;
    if (!fd || !list_names(fd->get(), names)) listable = false;
    for (const std::string& name : names) {
      if (!listable) break;
      // The entries the rebuild inspects; the others it only counts by name,
      // which the directory's own signature covers.
      if (!utf8_text::is_valid(name) || !meeting::valid_opaque_id(name) || excluded.contains(name)) continue;
      // Each meeting gets a fresh budget, counted across its whole tree.
      auto st = record(meetings / name, false);
      if (st && S_ISDIR(st->mode)) {
        budget = kMaxPathsPerMeeting;
        walk(walk, meetings / name, 1);
      }
    }
  }

  // The organisation file. Its directory also holds the corpus index, whose
  // writes change the directory's times but nothing the rebuild reads.
  const fs::path library = root / library_metadata::kLibraryDir;
  // Identity only, because writes to the corpus index move this directory's times.
  record(library, true);
  record(library / library_metadata::kMetadataFileName, false);

  // Trust needs a complete listing and every compared signature settled; identity-only entries are
  // exempt because their times are never compared.
  out.trusted_ = listable;
  for (const Recorded& r : out.paths_) {
    if (!out.trusted_) break;
    if (r.signature && !r.identity_only && !settled(*r.signature, taken)) out.trusted_ = false;
  }
  return out;
}

bool LibrarySignature::unchanged() const {
  if (!trusted_) return false;
  for (const Recorded& r : paths_) {
    auto st = fsx::status_path_nofollow(AT_FDCWD, r.path);
    std::optional<PathSignature> now;
    if (st) {
      now = signature_of(*st);
    } else if (st.error().value() != ENOENT) {
      return false;
    }
    if (comparable(now, r.identity_only) != comparable(r.signature, r.identity_only)) return false;
  }
  return true;
}

LibraryResult<void> is_current_by_signature(const LibraryProjection& projection, const storage::StorageRoot& root,
                                            const std::set<std::string>& excluded, LibrarySignature& signature) {
  std::optional<RescanReads> unused;
  return is_current_by_signature(projection, root, excluded, signature, unused);
}

LibraryResult<void> is_current_by_signature(const LibraryProjection& projection, const storage::StorageRoot& root,
                                            const std::set<std::string>& excluded, LibrarySignature& signature,
                                            std::optional<RescanReads>& handed) {
  handed.reset();
  // An exclusion set that differs from the projection's is stale whatever the file system shows.
  if (excluded != projection.excluded()) return std::unexpected(LibraryReadError::SnapshotStale);
  if (signature.unchanged()) return {};
  g_rescans.fetch_add(1, std::memory_order_relaxed);
  // Taken before the rescan reads, as at the build.
  LibrarySignature renewed = LibrarySignature::take(root.path(), excluded);
  ScanReads reads;
  auto current = projection.validate_snapshot_excluding(root, excluded, &reads);
  if (current) {
    // The rescan agreed, so the renewed signature, taken before the rescan read anything, replaces
    // the old one. On disagreement the old one stays, and the next check rescans again.
    signature = std::move(renewed);
  } else if (reads.complete) {
    // A complete rescan that disagreed hands its reads and signature to the caller, so a rebuild
    // can reuse them.
    handed = RescanReads{std::move(reads), std::move(renewed)};
  }
  return current;
}

std::uint64_t currency_rescans() { return g_rescans.load(std::memory_order_relaxed); }

}  // namespace session_core::library_read

// Whether a library projection is still current, answered at the cost of a
// stat of every file it was built from instead of a rescan.
//
// Before a rebuild reads anything, `LibrarySignature::take` records what the
// file system says (device, inode, mode, owner, size, modification and change
// times in nanoseconds) about every path the rebuild can read: `meetings/`,
// each meeting directory it will inspect with everything below it, and the
// organisation file with its directory. A directory's times change whenever
// an entry is added, removed or renamed in it, so an unchanged directory has
// the same entries; a file rewritten in place changes its change time even
// when its size and modification time are put back.
//
// `is_current_by_signature` takes the projection as current when every path
// still shows exactly what was recorded. Anything else (a changed, appeared or
// vanished path, or a signature too fresh to trust) falls back to the full
// rescan and comparison, whose answer is the answer; a rescan that agrees
// renews the signature. So the answer is always the full rescan's.
//
// A time stamp within one file-system tick of the moment the signature was
// taken cannot tell a later write in the same tick apart, so such a signature
// proves nothing and every check rescans until a renewed one settles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fsx.hpp"
#include "library_read.hpp"

namespace session_core::library_read {

struct PathSignature {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::int64_t size = 0;
  fsx::Timestamp modified;
  fsx::Timestamp changed;
  friend bool operator==(const PathSignature&, const PathSignature&) = default;
};

class LibrarySignature {
 public:
  // Records the paths a rebuild of `root` leaving out `excluded` would read.
  // Call it before the rebuild.
  static LibrarySignature take(const std::filesystem::path& root, const std::set<std::string>& excluded);

  // Every recorded path shows what it showed, and the signature was settled.
  bool unchanged() const;
  // Whether a check can rely on it at all (false: too fresh, or unlistable).
  bool trusted() const { return trusted_; }
  std::size_t path_count() const { return paths_.size(); }
  // Unique to this taking (never 0): facts read from the recorded files while
  // a check keeps answering "unchanged" with the same serial are still what
  // those files say, because none of them has changed since it was taken.
  std::uint64_t serial() const { return serial_; }

 private:
  struct Recorded {
    std::string path;
    std::optional<PathSignature> signature;  // none: the path did not exist
    bool identity_only = false;              // directories whose times the rebuild ignores
  };
  std::vector<Recorded> paths_;
  bool trusted_ = false;
  std::uint64_t serial_ = 0;
};

// The current-view check: `signature` must have been taken before
// `projection` was built (or renewed by this function). Same answer as
// `projection.validate_snapshot_excluding(root, excluded)`.
LibraryResult<void> is_current_by_signature(const LibraryProjection& projection, const storage::StorageRoot& root,
                                            const std::set<std::string>& excluded, LibrarySignature& signature);

// What a rescan that found the library changed read, with the signature taken
// before it read: a rebuild right after can start from here.
struct RescanReads {
  ScanReads reads;
  LibrarySignature signature;
};
// The same check; when it rescans and the answer is not current, the rescan's
// complete reads go to `handed`.
LibraryResult<void> is_current_by_signature(const LibraryProjection& projection, const storage::StorageRoot& root,
                                            const std::set<std::string>& excluded, LibrarySignature& signature,
                                            std::optional<RescanReads>& handed);

// Process-wide count of full rescans this check fell back to, for tests and
// benchmarks.
std::uint64_t currency_rescans();

}  // namespace session_core::library_read

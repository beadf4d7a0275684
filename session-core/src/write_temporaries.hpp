// What a durable write killed half-way leaves beside its target: the private
// temporary ".<name>.<uuid>.tmp" (storage.cpp). It holds a full copy of the
// record being written (a title, a folder, a vocabulary phrase, a speaker's
// name), so a kill must not keep that copy on disk after the user deleted the
// record itself. Start-up clears these files once no writer of the previous
// run can still be using one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage.hpp"

namespace session_core::write_temporaries {

// True when `name` has the exact form of a durable write's temporary: a dot, a
// non-empty target name, a dot, a lower-case version-4 UUID and ".tmp".
bool is_write_temporary_name(std::string_view name);

struct SweepFailure {
  std::filesystem::path path;  // the directory or file that could not be handled
  std::string detail;          // the operating system's text
};

struct SweepReport {
  std::vector<std::filesystem::path> removed;
  // Each failure stops only its own entry; the sweep goes on with the rest.
  std::vector<SweepFailure> failures;
};

// Removes every write temporary under the root: regular files of the name
// form above that this user owns with mode 0600, in any private directory of
// the root, reached without following a symbolic link. Left alone: a live
// meeting's capture/ directory, where an orphaned capture worker of the
// previous run may still be writing until the recovery scan has stopped it
// (the scan clears that directory's temporaries itself), and anything that is
// not a private directory of this user. Unlinking a temporary's name never
// removes data a second link still names (a kill between the link and the
// unlink of a create-new write leaves the target and the temporary as two
// names of one file). Call it only while the writer lock is held and no
// worker of this process runs.
SweepReport sweep_write_temporaries(const storage::StorageRoot& root);

}  // namespace session_core::write_temporaries

// The scratch folders the transcription worker leaves in the data root.
//
// Every worker process keeps its speech copies, recogniser answers and
// unpacked model files in <data root>/scratch/<uuid>/ and holds an exclusive
// flock(2) on that folder for as long as it, or a program it started, runs
// (runtime/worker/scratch.py). A folder whose lock is free belongs to nobody
// alive: a killed worker left it. Workers remove such folders when they start,
// but the application may keep running for days without starting one, so a
// copy of a meeting's speech would outlive the release of that meeting's
// audio. Every release therefore sweeps them first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage.hpp"

namespace desktop::worker_scratch {

// The worker's scratch parent, directly under the data root.
inline constexpr std::string_view kScratchDir = "scratch";

struct SweepFailure {
  std::string name;    // the entry of the scratch parent (or the parent itself)
  std::string detail;  // the operating system's text
};

struct SweepReport {
  std::vector<std::string> removed;
  // Each failure stops only its own entry; the sweep goes on with the rest.
  std::vector<SweepFailure> failures;
};

// Removes every entry of <root>/scratch that no running process holds: a
// folder whose lock can be taken without waiting, with everything in it, and
// anything that is not a folder. A folder whose lock is held is left alone.
// No symbolic link is followed: a link is removed as itself, and a linked
// scratch parent is not swept at all. A missing scratch parent is nothing to
// do. Safe beside running workers: the lock protocol is theirs.
SweepReport sweep_unheld_scratch(const session_core::storage::StorageRoot& root);

}  // namespace desktop::worker_scratch

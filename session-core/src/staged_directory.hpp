// Directories that appear whole or not at all.
//
// A directory that must never be seen without its first file (a queue request
// without request.json, an operation without its request) is built under a
// staging name outside the directories readers walk, flushed, and then renamed
// into place without replacing anything. A crash before the rename leaves only
// a staging leftover, which start-up removes before any reader or writer runs;
// a crash after it leaves the finished directory.
#pragma once

#include <filesystem>
#include <functional>

#include "storage.hpp"

namespace session_core::staging {

// Creates a fresh private directory <staging_parent>/<random uuid> (the parent
// is created 0700 when missing) and returns its path.
storage::IoResult<std::filesystem::path> create_stage(const std::filesystem::path& staging_parent);

// Renames `from` to `to` without ever replacing an existing `to` (EEXIST then),
// and flushes the parent directories of both (the parent of `from` only while
// it exists: another writer may discard it as soon as it is empty).
// `renamed` runs right after the rename (tests stand in for that writer there).
storage::IoResult<void> publish(const std::filesystem::path& from, const std::filesystem::path& to,
                                const std::function<void()>& renamed = {});

// rename(2) that fails with EEXIST instead of replacing an existing target.
storage::IoResult<void> rename_noreplace(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// Removes the staging parent when it is empty, so a finished publication
// leaves nothing behind; errors are ignored.
void discard_staging_parent(const std::filesystem::path& staging_parent);

// Removes `path` and everything under it, following no symbolic link (a link
// is removed as itself). A missing path is success.
storage::IoResult<void> remove_tree(const std::filesystem::path& path);

}  // namespace session_core::staging

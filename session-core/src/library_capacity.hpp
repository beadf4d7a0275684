// How many meetings the library can hold, and how many places are taken.
//
// The library lists at most `kMaxMeetings` meeting directories of meetings/;
// with one more, no rebuild succeeds and every meeting becomes unavailable,
// with no control left in the window to move one out. So whatever adds a
// meeting directory (a new recording, a restore from the Trash) counts the
// places first and refuses rather than cross the limit. Moving a meeting to
// the Trash takes its directory out of meetings/ and frees its place.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <system_error>

#include "storage.hpp"

namespace session_core::library_capacity {

// The library scan's own limit on candidate meeting directories.
inline constexpr std::size_t kMaxMeetings = 100;

// Whether `entry`, read from the open meetings/ directory `dir_fd`, is one
// the library scan takes as a candidate: a valid meeting id whose entry is
// itself a directory (a link is not followed). The error is that of the
// status call where the directory entry gives no type.
std::expected<bool, std::error_code> takes_a_place(int dir_fd, const dirent& entry);

// The meetings that take a place: each name in meetings/ that the library
// scan would take as a candidate (a valid meeting id whose entry is itself a
// directory, a link not followed), together with `arriving` (meetings on
// their way in whose directory may not exist yet), each counted once. An
// unreadable meetings/ is an I/O error; a missing one holds nothing.
storage::IoResult<std::set<std::string>> places_taken(const storage::StorageRoot& root,
                                                      const std::set<std::string>& arriving = {});

// True when the places taken are more than the library can list.
inline bool over_capacity(const std::set<std::string>& taken) { return taken.size() > kMaxMeetings; }

}  // namespace session_core::library_capacity

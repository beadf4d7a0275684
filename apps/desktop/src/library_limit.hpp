// A meetings/ folder that already holds more meetings than the library can
// list (left by an earlier build, copied back from a backup or brought by a
// sync). No rebuild succeeds then, so the window lists nothing and no meeting
// can be moved to the Trash from it; reopening the app does not change that.
// The way back is to move meeting folders out of meetings/ by hand. These are
// the sentences that say so, with the folder and the numbers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library_capacity.hpp"
#include "storage.hpp"

namespace desktop::library_limit {

// How many meetings meetings/ holds when that is more than the library can
// list; nothing when it holds no more, or cannot be counted.
inline std::optional<std::size_t> meetings_over_limit(const std::filesystem::path& storage_root) {
  namespace capacity = session_core::library_capacity;
  auto taken = capacity::places_taken(session_core::storage::StorageRoot::from_canonical(storage_root));
  if (!taken || !capacity::over_capacity(*taken)) return std::nullopt;
  return taken->size();
}

namespace detail {

inline std::string held_sentence(const std::filesystem::path& storage_root, std::size_t held) {
  const std::filesystem::path folder = storage_root / session_core::storage::kMeetingsDir;
  return "The meetings folder " + folder.string() + " holds " + std::to_string(held) + " meetings, more than the " +
         std::to_string(session_core::library_capacity::kMaxMeetings) + " Murlo can list.";
}

inline std::string move_out(std::size_t count) {
  return "Move " + std::to_string(count) + (count == 1 ? " meeting folder" : " meeting folders") +
         " or more out of that folder";
}

}  // namespace detail

// The unavailable library's sentence: nothing is lost, and moving meeting
// folders out brings the list back at the next Check again.
inline std::string library_message(const std::filesystem::path& storage_root, std::size_t held) {
  return detail::held_sentence(storage_root, held) + " Nothing was deleted, but none can be listed. " +
         detail::move_out(held - session_core::library_capacity::kMaxMeetings) + ", then choose Check again.";
}

// A refusal of something that adds a meeting (`then` ends the sentence): one
// place must stay free for it.
inline std::string refusal(const std::filesystem::path& storage_root, std::size_t held, std::string_view then) {
  return detail::held_sentence(storage_root, held) + " " +
         detail::move_out(held + 1 - session_core::library_capacity::kMaxMeetings) + std::string(then);
}

}  // namespace desktop::library_limit

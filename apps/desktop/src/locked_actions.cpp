/*
 * Keeps at most one outstanding token per action kind. Minting overwrites that slot, and consuming
 * erases it only when the given token matches exactly.
 */
#include "locked_actions.hpp"

#include "uuid.hpp"

namespace desktop {

std::string LockedActionAuthority::mint(std::string_view meeting_id, LockedActionKind kind) {
  std::string token = session_core::uuid::new_v4();
  outstanding_[kind] = Outstanding{token, std::string(meeting_id)};
  return token;
}

std::optional<std::string> LockedActionAuthority::consume(const std::optional<std::string>& token,
                                                          LockedActionKind kind) {
  if (!token) return std::nullopt;
  auto it = outstanding_.find(kind);
  // A wrong token returns none and leaves the outstanding one usable.
  if (it == outstanding_.end() || it->second.token != *token) return std::nullopt;
  std::string meeting_id = std::move(it->second.meeting_id);
  outstanding_.erase(it);
  return meeting_id;
}

}  // namespace desktop

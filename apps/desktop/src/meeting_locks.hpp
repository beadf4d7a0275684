// Locking a meeting on this device, removing the lock after the device owner
// confirms, and confirming one action on a locked meeting: the commands, and
// the two checks the opening, export and playback commands make.
//
// Locking asks nothing (it only takes access away). Everything else asks the
// device owner, and never while a lock of ours is held: the prompt may stay up
// for as long as the owner likes. A confirmation for an action yields a token
// good for one command of that kind on that one meeting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command_handlers.hpp"
#include "locked_actions.hpp"

namespace desktop {

class ApplicationState;

inline constexpr std::string_view kLockedRefusal = "This meeting is locked on this Mac. Confirm it's you to continue.";

// Spends a token of `kind`: the meeting it was issued for, or none (no token,
// another token, or a poisoned token store).
std::optional<std::string> consume_locked_action(ApplicationState& state, const std::optional<std::string>& token,
                                                 LockedActionKind kind);

// None when the command may go ahead on `meeting_id`: its directory cannot be
// resolved (the caller's own read then fails), it is not locked, or
// `authorized` (the meeting of a token the caller spent) is this meeting.
// Otherwise the locked refusal.
std::optional<std::string> refuse_locked_meeting(const std::filesystem::path& root, std::string_view meeting_id,
                                                 const std::optional<std::string>& authorized);

HandlerResult lock_meeting_command(const Injected& in, const HandleArgs& args);
HandlerResult unlock_meeting_command(const Injected& in, const HandleArgs& args);
HandlerResult authorize_locked_action_command(const Injected& in, const HandleActionArgs& args);

// Attaches the three lock commands.
void wire_meeting_lock_commands(CommandHandlers& h);

}  // namespace desktop

// The device-owner check on Linux: polkit, asked through its own command-line
// client so that no D-Bus or GLib code runs inside the application.
//
// Each reason text is one polkit action (installed from
// apps/desktop/polkit/org.murlo.desktop.policy into polkit's system actions
// directory; polkit reads no other). Every action asks the session's own
// user for their password ("auth_self"), so whoever sits at the device proves
// they are its owner; nothing is ever remembered between prompts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "locked_actions.hpp"

namespace desktop {

// The four reasons a confirmation is asked for, as the prompt words them.
inline constexpr std::string_view kOpenReason = "open a locked meeting on this Mac";
inline constexpr std::string_view kExportReason = "export a locked meeting on this Mac";
inline constexpr std::string_view kPlaybackReason = "play a locked meeting's saved audio on this Mac";
inline constexpr std::string_view kRemoveLockReason = "remove the lock from a meeting on this Mac";

struct PolkitAction {
  std::string_view reason;
  std::string_view action_id;
};
inline constexpr PolkitAction kPolkitActions[] = {
    {kOpenReason, "org.murlo.desktop.open-locked-meeting"},
    {kExportReason, "org.murlo.desktop.export-locked-meeting"},
    {kPlaybackReason, "org.murlo.desktop.play-locked-meeting"},
    {kRemoveLockReason, "org.murlo.desktop.remove-meeting-lock"},
};

// The polkit action of a reason text; none for any other text.
std::optional<std::string_view> polkit_action_for(std::string_view reason);

// The reason text of a locked-action kind.
std::string_view reason_for(LockedActionKind kind);

// Where the polkit clients live. Only tests name other programs (stand-ins
// that answer with a chosen exit status); the application uses the defaults.
struct PolkitPrograms {
  std::string pkcheck = "/usr/bin/pkcheck";
  std::string pkaction = "/usr/bin/pkaction";
};

class DeviceOwnerConfirmation final : public ConfirmsOperator {
 public:
  DeviceOwnerConfirmation() = default;
  explicit DeviceOwnerConfirmation(PolkitPrograms programs) : programs_(std::move(programs)) {}

  // Asks polkit whether this process may perform the reason's action, letting
  // the session's authentication agent prompt for as long as the user needs:
  // authorized → Confirmed; refused or dismissed → Declined; no agent, polkit
  // unreachable, the action not installed, or the client missing → Unavailable.
  ConfirmationOutcome confirm(std::string_view reason) override;
  // polkit answers and knows every one of the four actions.
  bool available() override;

 private:
  PolkitPrograms programs_;
};

}  // namespace desktop

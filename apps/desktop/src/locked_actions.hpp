// Single-use tokens that let one action through on a locked meeting, and the
// seam of the device-owner confirmation that grants them.
//
// At most one token per kind is outstanding for the whole application; a new
// one replaces it, and a token works once. Nothing is stored on disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

enum class LockedActionKind : std::uint8_t { Open, Export, Playback };

class LockedActionAuthority {
 public:
  // A fresh token for `meeting_id`; an outstanding token of this kind is dropped.
  std::string mint(std::string_view meeting_id, LockedActionKind kind);
  // The meeting id the token was issued for, spending it; none for no token,
  // nothing outstanding or another token (which leaves the outstanding one).
  std::optional<std::string> consume(const std::optional<std::string>& token, LockedActionKind kind);
  void revoke_all() { outstanding_.clear(); }

 private:
  struct Outstanding {
    std::string token;
    std::string meeting_id;
  };
  std::map<LockedActionKind, Outstanding> outstanding_;
};

enum class ConfirmationOutcome : std::uint8_t { Confirmed, Declined, Unavailable };

// The device-owner check.
class ConfirmsOperator {
 public:
  virtual ~ConfirmsOperator() = default;
  // Blocks until the answer is known.
  virtual ConfirmationOutcome confirm(std::string_view reason) = 0;
  // Whether this device can perform the check at all.
  virtual bool available() = 0;
};

// Until the system check is built: nothing can be confirmed.
class UnavailableConfirmation final : public ConfirmsOperator {
 public:
  ConfirmationOutcome confirm(std::string_view) override { return ConfirmationOutcome::Unavailable; }
  bool available() override { return false; }
};

}  // namespace desktop

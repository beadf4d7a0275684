// The desktop side of the speech helper `voxlet`: run it as a short-lived
// child with a bound on its life, and read the one capability record it
// leaves in a private file. Every outcome (the child cannot start, hangs,
// fails or writes a bad record) becomes a Capability; nothing here returns an
// error. Stateless; takes no lock. The caller blocks for the child's run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "settings_snapshots.hpp"
#include "spawn.hpp"

namespace desktop::voxlet {

namespace spawn = session_core::spawn;

// In this order; the texts are what the engine settings show the pages.
enum class CapabilityState : std::uint8_t { Ready, AssetsRequired, Unavailable, Installing, Failed };

// "ready", "assets-required", "unavailable", "installing", "failed".
std::string_view state_text(CapabilityState state);

inline constexpr std::string_view kAssetIdentity = "os-managed";
inline constexpr std::string_view kRecordSchema = "voxlet-capability/1";
inline constexpr std::uint64_t kRecordMaxBytes = 16384;
inline constexpr std::chrono::seconds kProbeBound{30};
inline constexpr std::chrono::seconds kInstallBound{1800};

inline constexpr std::string_view kProbeNotChecked = "Apple Speech could not be checked on this Mac.";
inline constexpr std::string_view kProbeUnavailable = "Apple Speech is unavailable on this Mac.";
inline constexpr std::string_view kInvalidRecord = "Apple Speech did not return a valid capability result.";
inline constexpr std::string_view kUnsupportedRecord = "Apple Speech returned an unsupported capability result.";
inline constexpr std::string_view kAssetsNotPrepared = "Apple Speech assets could not be prepared.";

// What the application knows about on-device speech for one locale.
struct Capability {
  std::string locale;
  std::string asset_identity{kAssetIdentity};
  std::string os_version;             // empty when no valid record was read
  std::optional<std::string> reason;  // absent in state Ready
  CapabilityState state = CapabilityState::Unavailable;

  // The value held before the first probe: "en-US", "Apple Speech has not been checked yet.".
  static Capability not_checked() {
    Capability c;
    c.locale = std::string(kSpeechLocale);
    c.reason = std::string(kAppleNotCheckedReason);
    return c;
  }
  bool ready() const { return state == CapabilityState::Ready; }
  friend bool operator==(const Capability&, const Capability&) = default;
};

// The record "voxlet-capability/1" as read from the child's output file.
struct CapabilityDocument {
  std::string schema;
  std::string state;
  std::optional<std::string> reason;  // absent or null
  std::string locale;
  std::string os_version;
  std::string asset_identity;
};

// Unavailable with `reason`, an empty operating system version and "os-managed".
Capability unavailable(std::string_view locale, std::string_view reason);

// Runs `command` with all three standard streams on the null device, polling
// every 50 ms. True when it exited with status 0; false when it failed or was
// still running at the bound (it is then killed with SIGKILL and reaped). The
// spawn's (or the poll's) error otherwise.
std::expected<bool, std::error_code> run_bounded(spawn::Command command, std::chrono::milliseconds bound);

// "--capabilities --locale L --out <root>/.voxlet-capability-<uuid>.json",
// bounded to 30 s (`bound` exists for tests); the output file is removed after.
Capability probe(const std::filesystem::path& helper, const std::filesystem::path& storage_root,
                 std::string_view locale, std::chrono::milliseconds bound = kProbeBound);

// "--install-assets --locale L --out <root>/.voxlet-install-<uuid>.json",
// bounded to 1800 s; any failure is Failed "Apple Speech assets could not be prepared.".
Capability install_assets(const std::filesystem::path& helper, const std::filesystem::path& storage_root,
                          std::string_view locale, std::chrono::milliseconds bound = kInstallBound);

// Reads and checks the record at `output` for `locale`: a private (no group or
// other bits) regular file of at most 16384 bytes, reached without a symbolic
// link, holding exactly the six keys.
Capability parse(const std::filesystem::path& output, std::string_view locale);

}  // namespace desktop::voxlet

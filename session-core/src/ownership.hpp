// The ownership receipt of a recording and the reaping of its process group
// after a crash.
//
// While a recording runs, the main worker leads a process group and the
// capture helper joins it; `ownership.json` ("capture-ownership/1") names that
// group and the exact processes in it. After a crash, recovery signals the
// recorded group only when every recorded process that is still alive is
// provably the recorded one (same pid, start time, executable path and
// executable digest) and at least one of them is still in the recorded group.
// A reused pid or an identity that cannot be established stops it from
// signalling anything. Only SIGTERM is ever sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage.hpp"

namespace session_core::supervision {

// Who a process is. Equal when all four fields are: paths component by
// component, digests as exact text.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time_epoch_seconds = 0;
  std::string executable_path;
  std::string executable_sha256;  // 64 lower-case hexadecimal digits

  friend bool operator==(const ProcessIdentity& a, const ProcessIdentity& b);
};

inline constexpr std::string_view kOwnershipSchema = "capture-ownership/1";

// `ownership.json` of a meeting directory.
struct OwnershipReceipt {
  std::string schema{kOwnershipSchema};
  std::int32_t process_group_id = 0;
  std::string application_build_sha256;
  std::string worker_build_sha256;
  std::string tap_build_sha256;
  std::vector<ProcessIdentity> children;  // the main worker (pid == group) first

  // The content rules: a positive group led by one of the children, lower-case
  // digests, distinct non-zero pids with start times and absolute paths.
  bool validate() const;
};

// The refusal texts.
inline constexpr std::string_view kReceiptMalformedText = "capture ownership receipt is malformed";
inline constexpr std::string_view kReceiptInvalidText = "capture ownership receipt is invalid";

// Reads receipt bytes: every key required, none unknown or repeated, numbers
// in their field's range written as plain integers. Types only; the content
// rules are `validate`. The error is of the invalid-data kind.
storage::IoResult<OwnershipReceipt> parse_ownership_receipt(std::string_view bytes);
// The stored form: two-space pretty JSON in declared key order, no final line feed.
std::string ownership_receipt_bytes(const OwnershipReceipt& receipt);
// Writes `ownership.json` once: an invalid receipt is refused ("capture
// ownership receipt is invalid") and an existing file fails with EEXIST.
storage::IoResult<void> write_ownership_receipt(const std::filesystem::path& path,
                                                const OwnershipReceipt& receipt);

// What one inspection of a pid found.
struct ProcessObservation {
  enum Kind : std::uint8_t { Absent, Live, Unavailable };
  Kind kind = Absent;
  std::optional<ProcessIdentity> identity;   // set exactly when Live
  std::optional<pid_t> process_group_id;     // the live process's group, when known

  static ProcessObservation absent() { return {Absent, std::nullopt, std::nullopt}; }
  static ProcessObservation unavailable() { return {Unavailable, std::nullopt, std::nullopt}; }
  static ProcessObservation live(ProcessIdentity identity, std::optional<pid_t> group) {
    return {Live, std::move(identity), group};
  }
};

// Who is behind a pid.
class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  virtual storage::IoResult<ProcessObservation> inspect(std::uint32_t pid) const = 0;
};

// Sends SIGTERM to one process group.
class GroupSignaler {
 public:
  virtual ~GroupSignaler() = default;
  virtual storage::IoResult<void> terminate(std::int32_t process_group_id) const = 0;
};

// The boot time start times are counted from, fixed once per boot. /proc/stat's
// btime is derived from the wall clock and moves whenever the clock is stepped
// (an NTP correction), which would make a live recorded process look changed.
// The first reading under a boot id (/proc/sys/kernel/random/boot_id) is kept
// in the private file `pin_file` ({"boot_id", "boot_time_epoch_seconds"}) and
// every later reading under the same boot id returns it; another boot id
// replaces the file.
inline constexpr std::string_view kBootClockFileName = ".boot-clock.json";
storage::IoResult<std::uint64_t> pinned_boot_time(const std::filesystem::path& pin_file);
// The same with the boot id and the current btime given (tests).
storage::IoResult<std::uint64_t> pinned_boot_time(const std::filesystem::path& pin_file, std::string_view boot_id,
                                                  std::uint64_t current_btime);

// Linux: kill(pid, 0) probes the pid (EPERM means it exists); /proc/<pid>/stat
// gives the start time (ticks since boot plus the boot time: the pinned one
// when a pin file is given, else /proc/stat's current btime) and
// the process group; /proc/<pid>/exe gives the executable path and, opened and
// hashed in 1 MiB reads, its digest. A process that has ended (a zombie, or
// one already on its exit path) counts as absent.
// Stateless.
class SystemProcessInspector final : public ProcessInspector {
 public:
  SystemProcessInspector() = default;
  // Start times count from the boot time pinned in `boot_pin_file`.
  explicit SystemProcessInspector(std::filesystem::path boot_pin_file) : boot_pin_file_(std::move(boot_pin_file)) {}
  storage::IoResult<ProcessObservation> inspect(std::uint32_t pid) const override;

 private:
  std::filesystem::path boot_pin_file_;
};

// Linux: kill(-group, SIGTERM); ESRCH counts as delivered. A group id below 2
// is refused, because kill(-1) would reach every process we may signal.
// Stateless.
class SystemGroupSignaler final : public GroupSignaler {
 public:
  storage::IoResult<void> terminate(std::int32_t process_group_id) const override;
};

enum class RecoveryCompletion : std::uint8_t { NothingRunning, Terminated, Uncertain, StillRunning };
std::string_view completion_text(RecoveryCompletion completion);

// Signals the recorded group once when a recorded process still runs and is
// provably the recorded one: NothingRunning, Terminated or Uncertain.
storage::IoResult<RecoveryCompletion> recover_owned_group(const OwnershipReceipt& receipt,
                                                          const ProcessInspector& inspector,
                                                          const GroupSignaler& signaler);

// As recover_owned_group, then waits up to `timeout` (10 ms steps) for every
// recorded process to be gone: Terminated, StillRunning or Uncertain. Only
// NothingRunning and Terminated mean that no recorded process is left.
storage::IoResult<RecoveryCompletion> recover_owned_group_and_wait(const OwnershipReceipt& receipt,
                                                                   const ProcessInspector& inspector,
                                                                   const GroupSignaler& signaler,
                                                                   std::chrono::milliseconds timeout);

}  // namespace session_core::supervision

/*
 * Stores and checks the ownership receipt, identifies live processes from /proc, and sends SIGTERM
 * to a crashed recording's process group. A receipt is written once with write_ownership_receipt
 * and read back with parse_ownership_receipt; recovery checks it with validate before anything
 * else. SystemProcessInspector::inspect builds a ProcessIdentity from a kill probe, two reads of
 * /proc/<pid>/stat around the executable link and digest, and a boot time that may come from the
 * shared pin file. recover_owned_group runs one inspect_children pass and signals only when a
 * verified child still sits in the recorded group; the waiting variant then repeats passes until
 * the children are gone or time runs out.
 */
#include "ownership.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <set>
#include <thread>

#include "digest.hpp"
#include "fsx.hpp"
#include "json.hpp"
#include "spawn.hpp"

namespace session_core::supervision {
namespace {

using json::Json;

// Every parse or recovery refusal uses this one fixed text, so a caller cannot tell which rule
// failed.
storage::IoError malformed() { return storage::IoError::other(std::string(kReceiptMalformedText)); }

std::optional<ProcessIdentity> read_identity(const Json& value) {
  if (!json::require_keys(value, {"pid", "start_time_epoch_seconds", "executable_path", "executable_sha256"})) {
    return std::nullopt;
  }
  auto pid = json::get_u64(value, "pid");
  auto start = json::get_u64(value, "start_time_epoch_seconds");
  auto path = json::get_string(value, "executable_path");
  auto sha = json::get_string(value, "executable_sha256");
  // The range check comes before the narrowing cast, so 4294967297 is refused instead of becoming
  // pid 1.
  if (!pid || *pid > UINT32_MAX || !start || !path || !sha) return std::nullopt;
  return ProcessIdentity{static_cast<std::uint32_t>(*pid), *start, *path, *sha};
}

// Reads a whole small /proc file.
std::optional<std::string> read_proc_file(const std::string& path) {
  auto fd = fsx::open_at(AT_FDCWD, path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = fsx::read_up_to(fd->get(), 64 * 1024);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The whole text must be the number: "12\n" or "12 " fails because `end` stops short. Unsigned
// types refuse a leading '-', and any type refuses a leading '+'.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat this layer needs. The command name (field 2)
// may hold spaces and parentheses, so the fields are counted after its last ")".
struct ProcStat {
  char state = '?';
  pid_t process_group_id = 0;
  std::uint64_t flags = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The last ")" is used because the command name may itself contain ")". In "7 (a) b) S 1 7" the
  // search lands after "b", and the state read is S.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Spaces and newlines both separate fields, and runs of them yield no empty fields.
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = std::string_view(*text).substr(close + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  // At least 20 fields are needed so that fields[19], the start time in clock ticks since boot,
  // exists.
  if (fields.size() < 20) return std::nullopt;
  auto group = parse_number<pid_t>(fields[2]);            // field 5
  auto flags = parse_number<std::uint64_t>(fields[6]);     // field 9
  auto ticks = parse_number<std::uint64_t>(fields[19]);    // field 22
  // A state longer than one character means the line did not split as expected, so the whole read
  // is refused.
  if (fields[0].size() != 1 || !group || !flags || !ticks) return std::nullopt;
  return ProcStat{fields[0][0], *group, *flags, *ticks};
}

std::optional<std::uint64_t> boot_time_seconds() {
  auto text = read_proc_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view view(*text);
  // The leading newline makes the match start at the beginning of a line. The offset of 7 below is
  // the length of "\nbtime ".
  std::size_t at = view.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  view = view.substr(at + 7);
  return parse_number<std::uint64_t>(view.substr(0, view.find('\n')));
}

// The size bound given to the private-file check, and one less than the number of bytes read from
// the pin.
constexpr std::uint64_t kBootPinCap = 4096;

std::optional<std::string> current_boot_id() {
  auto text = read_proc_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

storage::IoResult<std::uint64_t> pinned_boot_time(const std::filesystem::path& pin_file, std::string_view boot_id,
                                                  std::uint64_t current_btime) {
  if (boot_id.empty()) return std::unexpected(storage::IoError::invalid_input("boot id is empty"));
  // Symlinks are not followed, and O_NONBLOCK keeps the open from hanging if a FIFO sits at the
  // path.
  auto fd = fsx::open_no_symlinks(AT_FDCWD, pin_file.native(), O_RDONLY | O_NONBLOCK);
  if (fd) {
    // A pin that is not a private file of ours, or does not read, is replaced.
    if (storage::require_private_file(fd->get(), static_cast<std::int64_t>(kBootPinCap))) {
      if (auto bytes = fsx::read_up_to(fd->get(), kBootPinCap + 1)) {
        auto value = json::parse_strict(*bytes);
        if (value && value->is_object() && json::require_keys(*value, {"boot_id", "boot_time_epoch_seconds"})) {
          auto id = json::get_string(*value, "boot_id");
          auto pinned = json::get_u64(*value, "boot_time_epoch_seconds");
          // The pin is kept only under the same boot id. With pin {"A",1000}: current id A and
          // btime 1003 gives 1000; id B rewrites the pin as {"B",1003} and gives 1003. Any other
          // failure in this block also falls through to a rewrite.
          if (id && pinned && *id == boot_id) return *pinned;
        }
      }
    }
  } else if (fd.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(storage::IoError::from_code(fd.error()));
  }
  Json pin = Json::object();
  pin["boot_id"] = std::string(boot_id);
  pin["boot_time_epoch_seconds"] = current_btime;
  auto text = json::write_compact(pin);
  if (!text) return std::unexpected(storage::IoError::other("boot clock pin could not be written"));
  if (auto wrote = storage::durable_replace(pin_file, *text); !wrote) return std::unexpected(wrote.error());
  return current_btime;
}

// Both current readings are required, even when an existing pin would make the btime unnecessary.
storage::IoResult<std::uint64_t> pinned_boot_time(const std::filesystem::path& pin_file) {
  auto id = current_boot_id();
  auto btime = boot_time_seconds();
  if (!id || !btime) return std::unexpected(storage::IoError::other("the boot clock is unavailable"));
  return pinned_boot_time(pin_file, *id, *btime);
}

namespace {

std::optional<std::string> executable_path(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink writes no terminator and truncates silently. A result that fills the whole buffer may
  // be cut short, so it is refused, and so are -1 and 0.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Hashed through /proc/<pid>/exe, the very file the process runs, in bounded
// reads (an executable can be large, and a renamed path would hash another file).
std::optional<std::string> executable_digest(std::uint32_t pid) {
  // Opening through the exe link hashes the running image even if its path was renamed or
  // replaced.
  auto fd = fsx::open_at(AT_FDCWD, "/proc/" + std::to_string(pid) + "/exe", O_RDONLY);
  if (!fd) return std::nullopt;
  auto hex = digest::sha256_fd_hex(fd->get(), digest::kResourceChunk);
  if (!hex) return std::nullopt;
  return std::move(*hex);
}

// PF_EXITING of the kernel's process flags: set as the process enters its
// exit path, from which it never returns to run code of its own.
constexpr std::uint64_t kProcessExiting = 0x4;

// An ended process: a zombie waiting for its parent, or one already on its
// way out. Between those two moments the executable link is already gone,
// which must not be mistaken for an identity that cannot be established.
bool has_ended(const ProcStat& stat) {
  // 'Z' is a zombie and 'X' or 'x' a dead task. The exiting flag catches a process that is still
  // on its way out.
  return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x' || (stat.flags & kProcessExiting) != 0;
}

// After a failed lookup: Absent when the process has meanwhile ended or gone,
// Unavailable when it still runs.
ProcessObservation settle_failed_lookup(std::uint32_t pid) {
  auto now = read_proc_stat(pid);
  // With stat readable, its state decides. Without it, only kill's ESRCH proves the pid is gone;
  // success or EPERM means it still runs and leaves the lookup Unavailable.
  if (now ? has_ended(*now) : ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    return ProcessObservation::absent();
  }
  return ProcessObservation::unavailable();
}

// One pass over the children: the first Uncertain or error ends it. `running`
// counts the verified live children, `in_group` those still in the group.
struct Pass {
  std::optional<RecoveryCompletion> verdict;  // Uncertain, when found
  std::size_t running = 0;
  std::size_t in_group = 0;
};

// An inspector error aborts the whole pass. Absent children are skipped, so a receipt whose
// processes have all exited yields running 0.
storage::IoResult<Pass> inspect_children(const OwnershipReceipt& receipt, const ProcessInspector& inspector) {
  Pass pass;
  for (const ProcessIdentity& child : receipt.children) {
    auto seen = inspector.inspect(child.pid);
    if (!seen) return std::unexpected(seen.error());
    switch (seen->kind) {
      case ProcessObservation::Absent:
        continue;
      case ProcessObservation::Unavailable:
        pass.verdict = RecoveryCompletion::Uncertain;
        return pass;
      case ProcessObservation::Live:
        // A Live observation that lacks an identity or differs in any field (pid reuse, a new
        // start time, another binary) makes the outcome Uncertain and stops the pass.
        if (!seen->identity || !(*seen->identity == child)) {
          pass.verdict = RecoveryCompletion::Uncertain;
          return pass;
        }
        ++pass.running;
        // A group that could not be read counts as not in the group.
        if (seen->process_group_id && *seen->process_group_id == receipt.process_group_id) ++pass.in_group;
        continue;
    }
  }
  return pass;
}

}  // namespace

// Paths compare through storage::path_components, so two spellings that split into the same
// components are equal. Digests compare as exact text.
bool operator==(const ProcessIdentity& a, const ProcessIdentity& b) {
  return a.pid == b.pid && a.start_time_epoch_seconds == b.start_time_epoch_seconds &&
         storage::path_components(a.executable_path) == storage::path_components(b.executable_path) &&
         a.executable_sha256 == b.executable_sha256;
}

bool OwnershipReceipt::validate() const {
  if (process_group_id < 1) return false;
  for (const std::string* digest : {&application_build_sha256, &worker_build_sha256, &tap_build_sha256}) {
    if (!digest::is_lower_hex64(*digest)) return false;
  }
  if (children.empty()) return false;
  bool leader = false;
  std::set<std::uint32_t> pids;
  for (const ProcessIdentity& child : children) {
    if (child.pid == 0 || child.start_time_epoch_seconds == 0) return false;
    // The set insert rejects a second child with the same pid.
    if (!pids.insert(child.pid).second) return false;
    if (child.executable_path.empty() || child.executable_path.front() != '/') return false;
    if (!digest::is_lower_hex64(child.executable_sha256)) return false;
    // Both sides are widened to signed 64 bits, so neither is converted to the other's type. At
    // least one child must have a pid equal to the group id.
    if (static_cast<std::int64_t>(child.pid) == process_group_id) leader = true;
  }
  return leader;
}

storage::IoResult<OwnershipReceipt> parse_ownership_receipt(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return std::unexpected(malformed());
  const Json& root = *doc;
  if (!json::require_keys(root, {"schema", "process_group_id", "application_build_sha256", "worker_build_sha256",
                                 "tap_build_sha256", "children"})) {
    return std::unexpected(malformed());
  }
  auto schema = json::get_string(root, "schema");
  auto group = json::get_i64(root, "process_group_id");
  auto app = json::get_string(root, "application_build_sha256");
  auto worker = json::get_string(root, "worker_build_sha256");
  auto tap = json::get_string(root, "tap_build_sha256");
  auto children = json::get_array(root, "children");
  // Only types and ranges are checked here. A group outside int32 is refused before the cast, and
  // an empty children array still parses (validate rejects it).
  if (!schema || *schema != kOwnershipSchema || !group || *group < INT32_MIN || *group > INT32_MAX || !app ||
      !worker || !tap || !children) {
    return std::unexpected(malformed());
  }
  OwnershipReceipt receipt;
  receipt.process_group_id = static_cast<std::int32_t>(*group);
  receipt.application_build_sha256 = *app;
  receipt.worker_build_sha256 = *worker;
  receipt.tap_build_sha256 = *tap;
  for (const Json& entry : **children) {
    auto identity = read_identity(entry);
    if (!identity) return std::unexpected(malformed());
    receipt.children.push_back(std::move(*identity));
  }
  return receipt;
}

std::string ownership_receipt_bytes(const OwnershipReceipt& receipt) {
  Json children = Json::array();
  for (const ProcessIdentity& child : receipt.children) {
    Json entry = Json::object();
    entry["pid"] = child.pid;
    entry["start_time_epoch_seconds"] = child.start_time_epoch_seconds;
    entry["executable_path"] = child.executable_path;
    entry["executable_sha256"] = child.executable_sha256;
    children.push_back(std::move(entry));
  }
  Json root = Json::object();
  root["schema"] = receipt.schema;
  root["process_group_id"] = receipt.process_group_id;
  root["application_build_sha256"] = receipt.application_build_sha256;
  root["worker_build_sha256"] = receipt.worker_build_sha256;
  root["tap_build_sha256"] = receipt.tap_build_sha256;
  root["children"] = std::move(children);
  // A path that is not UTF-8 cannot be stored; the writer's validate and its
  // create-new write then refuse an empty text.
  auto text = json::write_pretty(root);
  // A write failure yields an empty string, which callers treat as the refusal signal.
  return text ? std::move(*text) : std::string();
}

storage::IoResult<void> write_ownership_receipt(const std::filesystem::path& path, const OwnershipReceipt& receipt) {
  // A receipt that fails validation and one that cannot be serialized both end as empty bytes and
  // the same invalid text.
  const std::string bytes = receipt.validate() ? ownership_receipt_bytes(receipt) : std::string();
  if (bytes.empty()) return std::unexpected(storage::IoError::other(std::string(kReceiptInvalidText)));
  // Creation must be new, so a receipt already on disk is never overwritten.
  return storage::durable_create_new(path, bytes);
}

storage::IoResult<ProcessObservation> SystemProcessInspector::inspect(std::uint32_t pid) const {
  if (pid == 0) return std::unexpected(storage::IoError::invalid_input("process identifier must be positive"));
  if (pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::unexpected(storage::IoError::invalid_input("process identifier exceeds the platform range"));
  }
  // EPERM means the pid exists but belongs to someone else, so inspection continues. Any error
  // other than ESRCH or EPERM is returned as is.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == ESRCH) return ProcessObservation::absent();
    if (errno != EPERM) return std::unexpected(storage::IoError::last_errno());
  }
  auto before = read_proc_stat(pid);
  if (!before) return settle_failed_lookup(pid);
  if (has_ended(*before)) return ProcessObservation::absent();
  std::optional<std::uint64_t> boot;
  // A failed pin read or write is not returned; it leaves `boot` empty, which makes the result
  // Unavailable.
  if (boot_pin_file_.empty()) {
    boot = boot_time_seconds();
  } else if (auto pinned = pinned_boot_time(boot_pin_file_)) {
    boot = *pinned;
  }
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_second <= 0) return ProcessObservation::unavailable();
  auto path = executable_path(pid);
  if (!path) return settle_failed_lookup(pid);
  auto digest = executable_digest(pid);
  if (!digest) return settle_failed_lookup(pid);
  // The pid may have been reused while the executable was read: the start
  // time must not have moved, or the pieces may belong to two processes.
  auto after = read_proc_stat(pid);
  if (!after) return settle_failed_lookup(pid);
  // A moved start tick means the pid was reused while the executable was read. The two halves may
  // then describe different processes, so nothing is vouched for.
  if (after->start_ticks != before->start_ticks) return ProcessObservation::unavailable();
  if (has_ended(*after)) return ProcessObservation::absent();

  // For boot 1000, start_ticks 2550 and 100 ticks per second, the start time is 1000 + 25 = 1025;
  // integer division drops the half second.
  ProcessIdentity identity{pid, *boot + before->start_ticks / static_cast<std::uint64_t>(ticks_per_second),
                           std::move(*path), std::move(*digest)};
  // The group comes from the later read, the one taken after the identity was confirmed.
  return ProcessObservation::live(std::move(identity), after->process_group_id);
}

storage::IoResult<void> SystemGroupSignaler::terminate(std::int32_t process_group_id) const {
  // Groups 0 and 1 are refused here, even though validate accepts a group id of 1.
  if (process_group_id < 2) {
    return std::unexpected(storage::IoError::invalid_input("process group identifier must be greater than 1"));
  }
  auto sent = spawn::signal_group(static_cast<pid_t>(process_group_id), SIGTERM);
  if (!sent) return std::unexpected(storage::IoError::from_code(sent.error()));
  return {};
}

std::string_view completion_text(RecoveryCompletion completion) {
  switch (completion) {
    case RecoveryCompletion::NothingRunning:
      return "nothing-running";
    case RecoveryCompletion::Terminated:
      return "terminated";
    case RecoveryCompletion::Uncertain:
      return "uncertain";
    case RecoveryCompletion::StillRunning:
      return "still-running";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

storage::IoResult<RecoveryCompletion> recover_owned_group(const OwnershipReceipt& receipt,
                                                          const ProcessInspector& inspector,
                                                          const GroupSignaler& signaler) {
  // An invalid receipt is reported with the malformed text, not the invalid text used when
  // writing.
  if (!receipt.validate()) return std::unexpected(malformed());
  auto pass = inspect_children(receipt, inspector);
  if (!pass) return std::unexpected(pass.error());
  if (pass->verdict) return *pass->verdict;
  if (pass->running == 0) return RecoveryCompletion::NothingRunning;
  // The recorded group id may have been freed and taken by an unrelated group
  // even though a recorded process lives on elsewhere; signal it only while a
  // verified recorded process is still a member.
  if (pass->in_group == 0) return RecoveryCompletion::Uncertain;
  if (auto sent = signaler.terminate(receipt.process_group_id); !sent) return std::unexpected(sent.error());
  return RecoveryCompletion::Terminated;
}

storage::IoResult<RecoveryCompletion> recover_owned_group_and_wait(const OwnershipReceipt& receipt,
                                                                   const ProcessInspector& inspector,
                                                                   const GroupSignaler& signaler,
                                                                   std::chrono::milliseconds timeout) {
  auto first = recover_owned_group(receipt, inspector, signaler);
  // Only a Terminated result goes on to wait. Errors, NothingRunning and Uncertain are returned
  // straight away.
  if (!first || *first != RecoveryCompletion::Terminated) return first;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto pass = inspect_children(receipt, inspector);
    if (!pass) return std::unexpected(pass.error());
    // A child whose pid was reused by another process after exit now looks Live with a different
    // identity. That yields Uncertain, not Terminated.
    if (pass->verdict) return *pass->verdict;
    if (pass->running == 0) return RecoveryCompletion::Terminated;
    // The deadline is checked after each pass, so even a zero timeout inspects the children once
    // more after the signal.
    if (std::chrono::steady_clock::now() >= deadline) return RecoveryCompletion::StillRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace session_core::supervision
